// Fault injection and the call log: how the harness makes a named platform call fail and watches the
// order of creations, releases and bindings. Both are off unless the harness turns them on.
#pragma once

#include <functional>
#include <map>
#include <string>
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

}  // namespace standin
