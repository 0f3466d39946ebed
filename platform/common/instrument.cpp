#include "common/instrument.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>

namespace standin {
namespace {

struct Instrumentation {
    std::mutex mutex;
    std::vector<FaultRule> rules;
    std::map<std::string, int> calls;
    bool logEnabled = false;
    std::vector<std::string> log;
};

Instrumentation& State() {
    static Instrumentation state;
    return state;
}

}  // namespace

void SetFaults(std::vector<FaultRule> rules) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.rules = std::move(rules);
    s.calls.clear();
}

void ClearFaults() { SetFaults({}); }

bool ShouldFail(const char* call) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.rules.empty()) return false;
    const int n = ++s.calls[call];
    for (const FaultRule& rule : s.rules) {
        if (rule.call != call) continue;
        if (rule.once ? n == rule.fromCall : n >= rule.fromCall) return true;
    }
    return false;
}

void EnableCallLog(bool enabled) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.logEnabled = enabled;
    s.log.clear();
}

bool CallLogEnabled() {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.logEnabled;
}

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

// Each distinct gap is told once, so a call made every frame does not flood the output.
void ReportUnsupported(const char* what) {
    static std::mutex mutex;
    static std::set<std::string> told;
    std::lock_guard<std::mutex> lock(mutex);
    if (told.insert(what).second) std::fprintf(stderr, "standin: unsupported: %s\n", what);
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
std::string NextObjectId(const char* kind) { return std::string(kind) + "#" + std::to_string(++objectSerial); }

}  // namespace standin
