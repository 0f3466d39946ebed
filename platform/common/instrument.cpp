/*
 * Keeps the process-wide records the harness works with: which calls must fail and how often each
 * was made, the call log, and the unsupported features met. Platform code reports through
 * ShouldFail, LogCall and ReportUnsupported; the harness sets rules beforehand and takes the lists
 * afterwards. Faults and log share one lock and the gaps have another, while the COM object
 * counters are plain atomics.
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

// Built on first use, so code that runs before main in another file still finds it ready.
Instrumentation& State() {
    static Instrumentation state;
    return state;
}

}  // namespace

void SetFaults(std::vector<FaultRule> rules) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.rules = std::move(rules);
    // Counts restart with the rules, so a rule's fromCall is measured from this moment and not
    // from process start.
    s.calls.clear();
}

void ClearFaults() { SetFaults({}); }

// Every call is counted, even one no rule names. With fromCall 3, a once rule fails only the third
// call, and a lasting rule fails the third and all after it.
bool ShouldFail(const char* call) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto counted = s.calls.find(std::string_view(call));
    if (counted == s.calls.end()) counted = s.calls.emplace(call, 0).first;
    const int n = ++counted->second;
    if (s.observer) s.observer(call);
    for (const FaultRule& rule : s.rules) {
        if (rule.call != call) continue;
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
    // The log is emptied on switching off as well as on, so take it before disabling.
    s.log.clear();
}

// Relaxed order is enough, because LogCall tests the flag again under the lock.
bool CallLogEnabled() { return State().logEnabled.load(std::memory_order_relaxed); }

void LogCall(const std::string& entry) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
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
struct Gaps {
    std::mutex mutex;
    std::set<std::pair<UnsupportedId, std::string>> told;
    std::vector<UnsupportedRecord> records;
};
Gaps& TheGaps() {
    static Gaps gaps;
    return gaps;
}
}  // namespace

const char* UnsupportedText(UnsupportedId id) {
    // The list macro expands to one case per entry, so an id added to the list gets its text here
    // without an edit.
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
    // The key leaves out the call, so the same gap met in a second call is dropped. Taking the
    // records does not clear this set; only ForgetUnsupported lets a gap be told again.
    if (!gaps.told.insert({id, detail}).second) return;
    gaps.records.push_back({id, where ? where : "", detail});
    std::fprintf(stderr, "standin: unsupported: %s\n", gaps.records.back().Message().c_str());
}

std::vector<UnsupportedRecord> TakeUnsupported() {
    Gaps& gaps = TheGaps();
    std::lock_guard<std::mutex> lock(gaps.mutex);
    std::vector<UnsupportedRecord> out;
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
std::atomic<int> objectSerial{0};
}  // namespace

int LiveObjects() { return liveObjects.load(); }
void CountObject(int delta) { liveObjects += delta; }
void ResetObjectIds() { objectSerial = 0; }
// The serial is shared by all kinds: a texture made right after device #1 is #2, though it is the
// first texture.
std::string NextObjectId(const char* kind) { return std::string(kind) + "#" + std::to_string(++objectSerial); }

}  // namespace standin
