// Fault injection and the call log: how the harness makes a named platform call fail and watches the
// order of creations, releases and bindings. Both are off unless the harness turns them on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/unsupported.h"

namespace standin {

struct FaultRule {
    std::string call;   // e.g. "CreateWindowExA", "IDirect3D9::CreateDevice"
    int fromCall = 1;   // the first call (1-based) that fails
    bool once = true;   // only that call fails; otherwise every call from it on
};

void SetFaults(std::vector<FaultRule> rules);
void ClearFaults();
// Counts a call of `call`; true when the harness asked for this call to fail.
bool ShouldFail(const char* call);
// Every call that can be made to fail, with how often it was made since the last SetFaults.
std::map<std::string, int> FaultableCalls();
// Told of every call that can be made to fail, before it is decided; empty for none. It runs under the
// instrumentation's lock, so it must not call back into it.
void SetCallObserver(std::function<void(const char* call)> observer);

void EnableCallLog(bool enabled);
// Calls made every frame test this before they build an entry, so that a frame allocates nothing.
bool CallLogEnabled();
void LogCall(const std::string& entry);
std::vector<std::string> TakeCallLog();

// The call recorder: platform calls that report themselves, each with its arguments by name and its
// result, for the frame inspector. Off unless a recorder is set; then the calls build their records.
struct RecordedCall {
    std::uint64_t sequence = 0;  // order in which the calls began (a call made inside another comes after it)
    int depth = 0;               // calls of the platform still running on this thread when it began
    std::string call;            // "IDirect3DDevice9::DrawIndexedPrimitive", "PeekMessageA", ...
    std::vector<std::pair<std::string, std::string>> arguments;
    std::string result;
};
// Told of each call as it returns. Called on the thread that made the call, outside any lock.
void SetCallRecorder(std::function<void(RecordedCall&&)> recorder);
// One relaxed load: true while a recorder is set.
bool CallRecording();
// The sequence number of the last recorded call begun (0 before any).
std::uint64_t LastCallBegun();
// Text of an HRESULT: its name where it is one the platform returns, else its hex value.
std::string ResultName(long result);

// The record of one call, made when the call begins; inert (one load) when nothing records.
class CallRecord {
public:
    explicit CallRecord(const char* call);
    ~CallRecord();
    CallRecord(const CallRecord&) = delete;
    CallRecord& operator=(const CallRecord&) = delete;
    explicit operator bool() const { return active_; }

    CallRecord& Arg(const char* name, std::string value);
    CallRecord& Arg(const char* name, const char* value) { return Arg(name, std::string(value ? value : "null")); }
    CallRecord& Arg(const char* name, double value);
    CallRecord& Arg(const char* name, float value) { return Arg(name, static_cast<double>(value)); }
    template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    CallRecord& Arg(const char* name, T value) {
        return active_ ? Arg(name, std::to_string(value)) : *this;
    }
    // Hexadecimal, for flags and colours.
    CallRecord& Hex(const char* name, unsigned long long value);
    // Records the call with its HRESULT and hands the result back.
    long Result(long result);
    // Records the call with a result of another kind.
    void Done(std::string result);
    template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    T Returns(T result) {
        if (active_) Done(std::to_string(result));
        return result;
    }

private:
    bool active_;
    bool done_ = false;
    std::optional<RecordedCall> entry_;  // made only while a recorder listens
};

}  // namespace standin
