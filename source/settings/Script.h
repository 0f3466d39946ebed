// Conventions the program applies to what its Lua scripts give it.
#pragma once

#include <cstdint>
#include <string>

struct lua_State;

namespace Script {

// A script number as an integer: nearest, ties to even; out of range, infinite or NaN gives INT32_MIN.
std::int32_t RoundToInteger(double value);

// An interpreter message with its leading "chunk:line:" position written as "chunk(line): error:".
std::string PositionedMessage(const char* message);

// Makes a script that runs away (an endless loop) fail with an error instead of hanging the program.
void LimitRunTime(lua_State* L);

}  // namespace Script
