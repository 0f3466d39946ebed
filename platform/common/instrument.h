// Fault injection and the call log: how the harness makes a named platform call fail and watches the
// order of creations, releases and bindings. Both are off unless the harness turns them on.
#pragma once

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

void EnableCallLog(bool enabled);
// Calls made every frame test this before they build an entry, so that a frame allocates nothing.
bool CallLogEnabled();
void LogCall(const std::string& entry);
std::vector<std::string> TakeCallLog();

}  // namespace standin
