#include "settings/Script.h"

#include <windows.h>

#include <lua.hpp>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Script {

std::int32_t RoundToInteger(double value) {
    if (!std::isfinite(value)) return INT32_MIN;
    const double rounded = std::nearbyint(value);  // the default rounding mode: ties to even
    if (rounded < -2147483648.0 || rounded > 2147483647.0) return INT32_MIN;
    return static_cast<std::int32_t>(rounded);
}

std::string PositionedMessage(const char* message) {
    if (!message) return "(no message)";
    // The position is the first ":<digits>: " in the message; chunk names hold no such sequence.
    for (const char* colon = std::strchr(message, ':'); colon; colon = std::strchr(colon + 1, ':')) {
        const char* digits = colon + 1;
        const char* end = digits;
        while (std::isdigit(static_cast<unsigned char>(*end))) ++end;
        if (end == digits || end[0] != ':' || end[1] != ' ') continue;
        return std::string(message, colon) + "(" + std::string(digits, end) + "): error: " + (end + 2);
    }
    return message;
}

namespace {

// How often a run looks at the clock: a few milliseconds of work at most.
constexpr int kInstructionsPerCheck = 100000;

Budget& BudgetOf(lua_State* L) {
    void* data = nullptr;
    lua_getallocf(L, &data);
    return *static_cast<Budget*>(data);
}

// Lua's allocator contract over realloc and free, refusing what would take the state past the cap.
void* CappedAllocate(void* data, void* block, std::size_t oldSize, std::size_t newSize) {
    Budget& budget = *static_cast<Budget*>(data);
    const std::size_t old = block ? oldSize : 0;
    if (newSize == 0) {
        std::free(block);
        budget.used -= old;
        return nullptr;
    }
    if (newSize > old && newSize - old > kMemoryCap - budget.used) return nullptr;
    void* moved = std::realloc(block, newSize);
    if (moved) budget.used = budget.used - old + newSize;
    return moved;
}

int Panic(lua_State* L) {
    std::fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n", lua_tostring(L, -1));
    return 0;
}

void CountHook(lua_State* L, lua_Debug* where) {
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - BudgetOf(L).runStarted;
    if (spent.count() < kRunSeconds) return;
    lua_getinfo(L, "Sl", where);  // the position, as the interpreter's own errors give it
    lua_pushfstring(L, "%s:%d: the script runs too long (an endless loop?)", where->short_src, where->currentline);
    lua_error(L);
}

}  // namespace

lua_State* NewState(Budget& budget) {
    lua_State* L = lua_newstate(CappedAllocate, &budget);
    if (!L) return nullptr;
    lua_atpanic(L, Panic);
    lua_sethook(L, CountHook, LUA_MASKCOUNT, kInstructionsPerCheck);
    return L;
}

void StartRun(lua_State* L) { BudgetOf(L).runStarted = std::chrono::steady_clock::now(); }

bool IsSpecialFile(const char* path) {
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DEVICE);
}

std::string SpecialFileMessage(const char* path) { return std::string("cannot open ") + path + ": not a regular file"; }

}  // namespace Script
