#include "settings/Script.h"

#include <lua.hpp>

#include <cctype>
#include <cmath>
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
// A settings or material script is a few table assignments; this many instructions is far beyond it.
constexpr int kInstructionsPerCheck = 1000000;
constexpr int kChecksBeforeGivingUp = 20;
int checks = 0;

void CountHook(lua_State* L, lua_Debug* where) {
    if (++checks < kChecksBeforeGivingUp) return;
    checks = 0;
    lua_getinfo(L, "Sl", where);  // the position, as the interpreter's own errors give it
    lua_pushfstring(L, "%s:%d: the script runs too long (an endless loop?)", where->short_src, where->currentline);
    lua_error(L);
}
}  // namespace

void LimitRunTime(lua_State* L) {
    checks = 0;
    lua_sethook(L, CountHook, LUA_MASKCOUNT, kInstructionsPerCheck);
}

}  // namespace Script
