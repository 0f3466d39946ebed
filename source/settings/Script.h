// Conventions the program applies to what its Lua scripts give it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

struct lua_State;

namespace Script {

// A script number as an integer: nearest, ties to even; out of range, infinite or NaN gives INT32_MIN.
std::int32_t RoundToInteger(double value);

// An interpreter message with its leading "chunk:line:" position written as "chunk(line): error:".
std::string PositionedMessage(const char* message);

// What one script state may use: memory up to kMemoryCap in all, and kRunSeconds of wall-clock time
// for each run. A script that goes beyond either fails with an error, as any run error, instead of
// taking the machine's memory or hanging the program. The budget must outlive its state.
constexpr std::size_t kMemoryCap = std::size_t(256) << 20;
constexpr double kRunSeconds = 5.0;

struct Budget {
    std::size_t used = 0;  // bytes the state holds now
    std::chrono::steady_clock::time_point runStarted{};
};

// A state as luaL_newstate makes one (no library opened, the same panic function), over `budget`.
lua_State* NewState(Budget& budget);

// Starts the wall-clock allowance of one run of a script in `L`.
void StartRun(lua_State* L);

// Whether `path` names something that is neither a file nor a folder (a FIFO, a device): opening or
// reading it would leave the program blocked for ever, so it is refused before it is opened.
bool IsSpecialFile(const char* path);

// The loader's words for such a path, as Lua gives them for one it cannot open.
std::string SpecialFileMessage(const char* path);

}  // namespace Script
