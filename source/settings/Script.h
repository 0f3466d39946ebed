// Conventions the program applies to what its Lua scripts give it.
#pragma once

#include <cstdint>
#include <string>

namespace Script {

// A script number as an integer: nearest, ties to even; out of range, infinite or NaN gives INT32_MIN.
std::int32_t RoundToInteger(double value);

// An interpreter message with its leading "chunk:line:" position written as "chunk(line): error:".
std::string PositionedMessage(const char* message);

}  // namespace Script
