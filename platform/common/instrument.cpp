/*
 * Holds the process-wide state behind fault injection, the call log, the call recorder and the
 * list of unsupported features met, and at its end the counters ComObject uses for live objects
 * and ids. Faults and log share one mutex; the recorder and the gaps have their own. A CallRecord
 * takes a sequence number and a depth when a call begins and passes the finished entry to the
 * recorder when it ends. The observer runs with the lock held, the recorder after it is let go.
 */
#include "common/instrument.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

namespace standin {
namespace {

struct Instrumentation {
    std::mutex mutex;
    std::vector<FaultRule> rules;
    std::map<std::string, int, std::less<>> calls;  // found by the caller's text: no allocation per call
    std::atomic<bool> logEnabled{false};  // read without the lock on every logged call
    std::function<void(const char*)> observer;
    std::vector<std::string> log;
};

// Built on first use, so a call made while other static objects are being constructed still finds
// it ready.
Instrumentation& State() {
    static Instrumentation state;
    return state;
}

}  // namespace

void SetFaults(std::vector<FaultRule> rules) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.rules = std::move(rules);
    // Counting restarts with the rules, so fromCall 1 means the first call after this point and
    // not the first in the process.
    s.calls.clear();
}

void ClearFaults() { SetFaults({}); }

bool ShouldFail(const char* call) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto counted = s.calls.find(std::string_view(call));
    if (counted == s.calls.end()) counted = s.calls.emplace(call, 0).first;
    // Counted even when no rule names the call, which is how FaultableCalls learns the names that
    // exist.
    const int n = ++counted->second;
    if (s.observer) s.observer(call);
    for (const FaultRule& rule : s.rules) {
        if (rule.call != call) continue;
        // With fromCall 3, a once rule fails the third call alone; otherwise the third, the fourth
        // and all later ones fail until the rules are replaced.
        if (rule.once ? n == rule.fromCall : n >= rule.fromCall) return true;
    }
    return false;
}

std::map<std::string, int> FaultableCalls() {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return {s.calls.begin(), s.calls.end()};
}

void SetCallObserver(std::function<void(const char* call)> observer) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.observer = std::move(observer);
}

void EnableCallLog(bool enabled) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.logEnabled = enabled;
    // Emptied when switching off as well as on, so entries must be taken before the log is
    // disabled.
    s.log.clear();
}

bool CallLogEnabled() { return State().logEnabled.load(std::memory_order_relaxed); }

void LogCall(const std::string& entry) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Tested again under the lock, because ComObject calls this without asking CallLogEnabled
    // first and the flag may have changed since a caller did.
    if (s.logEnabled) s.log.push_back(entry);
}

std::vector<std::string> TakeCallLog() {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<std::string> out;
    out.swap(s.log);
    return out;
}

namespace {
struct Recorder {
    std::mutex mutex;
    std::atomic<bool> on{false};
    std::function<void(RecordedCall&&)> recorder;
    std::atomic<std::uint64_t> sequence{0};
};
Recorder& TheRecorder() {
    static Recorder recorder;
    return recorder;
}
// Kept per thread, so a call running on one thread does not deepen the calls of another.
thread_local int recordDepth = 0;
}  // namespace

void SetCallRecorder(std::function<void(RecordedCall&&)> recorder) {
    Recorder& r = TheRecorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.recorder = std::move(recorder);
    // An empty function turns recording off; the flag lets CallRecording answer without the mutex.
    r.on = static_cast<bool>(r.recorder);
}

bool CallRecording() { return TheRecorder().on.load(std::memory_order_relaxed); }

std::uint64_t LastCallBegun() { return TheRecorder().sequence.load(); }

std::string ResultName(long result) {
    // Where long has 64 bits a failing HRESULT may arrive sign-extended; cutting it to 32 bits
    // lets it match the cases below.
    switch (static_cast<std::uint32_t>(result)) {
        case 0x00000000u: return "D3D_OK";
        case 0x8876086Cu: return "D3DERR_INVALIDCALL";
        case 0x8876086Au: return "D3DERR_NOTAVAILABLE";
        case 0x88760868u: return "D3DERR_DEVICELOST";
        case 0x8876017Cu: return "D3DERR_OUTOFVIDEOMEMORY";
        case 0x88760866u: return "D3DERR_NOTFOUND";
        case 0x8007000Eu: return "E_OUTOFMEMORY";
        case 0x80004005u: return "E_FAIL";
        default: break;
    }
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
    return text;
}

// Whether this call is recorded is settled here once. A recorder set or removed while the call
// runs does not change it, so the depth raised here is lowered exactly once, in Done.
CallRecord::CallRecord(const char* call) : active_(CallRecording()) {
    if (!active_) return;
    entry_.emplace();
    entry_->sequence = ++TheRecorder().sequence;
    entry_->depth = recordDepth++;
    entry_->call = call;
}

CallRecord::~CallRecord() {
    // A call that leaves without giving a result is still recorded, with an empty one, and the
    // thread's depth is restored.
    if (active_ && !done_) Done("");
}

CallRecord& CallRecord::Arg(const char* name, std::string value) {
    if (active_) entry_->arguments.emplace_back(name, std::move(value));
    return *this;
}

CallRecord& CallRecord::Arg(const char* name, double value) {
    if (!active_) return *this;
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return Arg(name, std::string(text));
}

CallRecord& CallRecord::Hex(const char* name, unsigned long long value) {
    if (!active_) return *this;
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", value);
    return Arg(name, std::string(text));
}

long CallRecord::Result(long result) {
    if (active_ && !done_) Done(ResultName(result));
    return result;
}

void CallRecord::Done(std::string result) {
    if (!active_ || done_) return;
    done_ = true;
    --recordDepth;
    entry_->result = std::move(result);
    Recorder& r = TheRecorder();
    std::function<void(RecordedCall&&)> recorder;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        // Copied so that it can be called with the lock released: a recorder may then call
        // SetCallRecorder itself without deadlock. A call ending on another thread may still reach
        // the old recorder just after it was replaced.
        recorder = r.recorder;
    }
    if (recorder) recorder(std::move(*entry_));
}

namespace {
struct Gaps {
    std::mutex mutex;
    // Keyed by gap and detail but not by the place, so the same gap met in two calls is kept with
    // the first one's name.
    std::set<std::pair<UnsupportedId, std::string>> told;
    std::vector<UnsupportedRecord> records;
};
Gaps& TheGaps() {
    static Gaps gaps;
    return gaps;
}
}  // namespace

const char* UnsupportedText(UnsupportedId id) {
    switch (id) {
#define STANDIN_UNSUPPORTED_TEXT(name, text) \
    case UnsupportedId::name: return text;
        STANDIN_UNSUPPORTED(STANDIN_UNSUPPORTED_TEXT)
#undef STANDIN_UNSUPPORTED_TEXT
    }
    return "unknown gap";
}

const char* UnsupportedName(UnsupportedId id) {
    switch (id) {
#define STANDIN_UNSUPPORTED_NAME(name, text) \
    case UnsupportedId::name: return #name;
        STANDIN_UNSUPPORTED(STANDIN_UNSUPPORTED_NAME)
#undef STANDIN_UNSUPPORTED_NAME
    }
    return "Unknown";
}

std::string UnsupportedRecord::Message() const {
    std::string message = where + ": " + UnsupportedText(id);
    if (!detail.empty()) message += " (" + detail + ")";
    return message;
}

void ReportUnsupported(UnsupportedId id, const char* where, const std::string& detail) {
    Gaps& gaps = TheGaps();
    std::lock_guard<std::mutex> lock(gaps.mutex);
    if (!gaps.told.insert({id, detail}).second) return;
    gaps.records.push_back({id, where ? where : "", detail});
    std::fprintf(stderr, "standin: unsupported: %s\n", gaps.records.back().Message().c_str());
}

std::vector<UnsupportedRecord> TakeUnsupported() {
    Gaps& gaps = TheGaps();
    std::lock_guard<std::mutex> lock(gaps.mutex);
    std::vector<UnsupportedRecord> out;
    // Only the records are handed over. The told set stays, so a gap already taken is not reported
    // again until ForgetUnsupported.
    out.swap(gaps.records);
    return out;
}

void ForgetUnsupported() {
    Gaps& gaps = TheGaps();
    std::lock_guard<std::mutex> lock(gaps.mutex);
    gaps.told.clear();
    gaps.records.clear();
}

}  // namespace standin

#include "common/com.h"

namespace standin {
namespace {
std::atomic<int> liveObjects{0};
// One serial serves all kinds of object: a device made first is #1 and a shader made next is #2.
// Resetting it leaves the ids of living objects as they are, so a later object can repeat one.
std::atomic<int> objectSerial{0};
}  // namespace

int LiveObjects() { return liveObjects.load(); }
void CountObject(int delta) { liveObjects += delta; }
void ResetObjectIds() { objectSerial = 0; }
std::string NextObjectId(const char* kind) { return std::string(kind) + "#" + std::to_string(++objectSerial); }

}  // namespace standin
