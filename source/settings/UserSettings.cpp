/*
 * Runs the settings file as a Lua chunk in a short-lived state and copies three values from it
 * into file-level variables. The chunk's environment is an empty table, so the globals it assigns
 * become that table's fields, which are read back once the run succeeds. Each getter triggers the
 * load first; a success is remembered, while a failure shows a message box and leaves the next
 * call to try again. A missing file counts as success and keeps the defaults.
 */
#include "settings/UserSettings.h"

#include <windows.h>

#include <lua.hpp>

#include <string>

#include "ContentFormat.h"
#include "settings/Script.h"

namespace UserSettings {
namespace {

const char* const kFileName = ContentFormat::kSettingsFile;
const char* const kCaption = "No User Settings";

std::int32_t width = 640;
std::int32_t height = 480;
bool fullScreen = false;
bool initialized = false;

void ShowError(const std::string& text) { MessageBoxA(nullptr, text.c_str(), kCaption, MB_ICONERROR); }

// Takes the interpreter's message from the top of the stack.
std::string PopMessage(lua_State* L) {
    // The text is copied into a std::string before the pop, because Lua may collect the string
    // once it leaves the stack.
    std::string message = Script::PositionedMessage(lua_tostring(L, -1));
    lua_pop(L, 1);
    return message;
}

// Reads the stack top without popping it. Lua also converts numeric strings, so "800" gives 800;
// nil, as for a key the file never sets, gives 0 rather than the default.
std::int32_t ToInteger(lua_State* L) {
    int isNumber = 0;
    const lua_Number value = lua_tonumberx(L, -1, &isNumber);
    return isNumber ? Script::RoundToInteger(value) : 0;
}

}  // namespace

// Loads settings.ini as a chunk whose _ENV is the table on top of the stack and runs it.
bool LoadUserSettingsFile(lua_State* L, bool& fileLoaded) {
    fileLoaded = false;
    if (Script::IsSpecialFile(kFileName)) {
        ShowError(std::string("User settings file ") + kFileName + " exists but couldn't be opened or read: " +
                  Script::SpecialFileMessage(kFileName));
        return false;
    }
    const int loadStatus = luaL_loadfile(L, kFileName);
    if (loadStatus != LUA_OK) {
        const std::string message = PopMessage(L);
        if (loadStatus == LUA_ERRFILE) {
            // LUA_ERRFILE covers both an absent and an unreadable file, so the attributes tell
            // them apart. fileLoaded is still false here, which makes the caller skip reading the
            // table.
            if (GetFileAttributesA(kFileName) == INVALID_FILE_ATTRIBUTES) return true;  // no file: defaults
            ShowError(std::string("User settings file ") + kFileName + " exists but couldn't be opened or read: " +
                      message);
        } else if (loadStatus == LUA_ERRSYNTAX) {
            ShowError(std::string("Syntax error in ") + kFileName + ": " + message);
        } else {
            ShowError("Error loading user settings file: " + message);
        }
        return false;
    }
    fileLoaded = true;

    // The stack is now table, chunk, copy of table. lua_setupvalue pops the copy and stores it as
    // the chunk's first upvalue, _ENV; on failure it pops nothing, hence the two pops below.
    lua_pushvalue(L, -2);
    if (!lua_setupvalue(L, -2, 1)) {
        ShowError(std::string("Internal error setting the Lua environment for ") + kFileName +
                  "... This should never happen");
        lua_pop(L, 2);
        return false;
    }

    // Started after loading, so that parsing the file does not use up the run's time.
    Script::StartRun(L);
    const int runStatus = lua_pcall(L, 0, 0, 0);
    if (runStatus != LUA_OK) {
        const std::string message = PopMessage(L);
        if (runStatus == LUA_ERRRUN) ShowError(std::string("Error in ") + kFileName + ": " + message);
        else ShowError("Error processing user settings file: " + message);
        return false;
    }
    return true;
}

// Takes height, width and fullscreen from the table on top of the stack.
bool ReadUserSettingsTable(lua_State* L) {
    lua_getfield(L, -1, ContentFormat::kSettingsHeightKey);
    height = ToInteger(L);
    lua_pop(L, 1);

    lua_getfield(L, -1, ContentFormat::kSettingsWidthKey);
    width = ToInteger(L);
    lua_pop(L, 1);

    lua_getfield(L, -1, ContentFormat::kSettingsFullscreenKey);
    // Lua truth applies: only nil and false are false, so a value of 0 turns full screen on.
    fullScreen = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return true;
}

namespace {

bool MakeAttempt() {
    Script::Budget budget;
    lua_State* L = Script::NewState(budget);
    if (!L) {
        ShowError("Failed to create a new Lua state");
        return false;
    }
    lua_newtable(L);  // the chunk's environment

    bool fileLoaded = false;
    bool succeeded = LoadUserSettingsFile(L, fileLoaded);
    if (succeeded && fileLoaded) succeeded = ReadUserSettingsTable(L);

    // Every path through the loader leaves just the environment table, so this pop must empty the
    // stack.
    lua_pop(L, 1);
    const int left = lua_gettop(L);
    if (left != 0) {
        ShowError("There are still " + std::to_string(left) +
                  " items in the Lua stack when the Lua state is being closed");
        succeeded = false;
    }
    lua_close(L);
    return succeeded;
}

}  // namespace

bool InitializeIfNecessary() {
    if (initialized) return true;
    initialized = MakeAttempt();
    return initialized;
}

std::int32_t GetWidth() {
    InitializeIfNecessary();
    return width;
}

std::int32_t GetHeight() {
    InitializeIfNecessary();
    return height;
}

bool IsFullScreenModeEnabled() {
    InitializeIfNecessary();
    return fullScreen;
}

}  // namespace UserSettings
