// settings.ini as the program reads it: values, conversions, messages and retries, with real files.
#include <gtest/gtest.h>
#include <lua.hpp>

#include <climits>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "testing/testing.h"

namespace {

using standin::testing::RunOptions;
using standin::testing::RunResult;

// What a run shows of its settings: the size the window was created with, the mode the device was
// asked for, and the messages on the way.
struct Outcome {
    int width, height;
    bool windowed;
    std::vector<standin::testing::MessageBoxRecord> boxes;
};

// Runs the program for one frame in a folder whose settings.ini holds `settings` (none when null).
Outcome RunWithSettings(const char* settings) {
    testsupport::RunFolder folder;
    // Null and an empty string are different cases: null leaves the folder without the file, while
    // an empty string writes a file that sets nothing.
    if (settings) folder.Write("settings.ini", settings);
    RunOptions options;
    options.folder = folder.Path();
    const RunResult result = standin::testing::Run(options);
    EXPECT_TRUE(result.loaded) << result.loadError;
    EXPECT_EQ(result.exitCode, 0);
    // Zeroed first, so a run that made no window reports a size of 0 by 0.
    Outcome outcome{};
    if (!result.windows.empty()) outcome.width = result.windows[0].width, outcome.height = result.windows[0].height;
    // Windowed is a Windows BOOL, an int, so it is compared with FALSE to get a real bool.
    outcome.windowed = result.presentParameters.Windowed != FALSE;
    outcome.boxes = result.messageBoxes;
    return outcome;
}

struct ValueCase {
    const char* settings;
    int width, height;
    // The opposite sense of Outcome::windowed, as the script's own key is fullscreen.
    bool fullScreen;
};

// A null settings pointer must not be streamed as a string, so it is printed as a phrase.
void PrintTo(const ValueCase& c, std::ostream* out) { *out << (c.settings ? c.settings : "(no file)"); }

class SettingsValues : public testing::TestWithParam<ValueCase> {};

TEST_P(SettingsValues, ReachTheWindowAsConverted) {
    const ValueCase& c = GetParam();
    const Outcome outcome = RunWithSettings(c.settings);
    EXPECT_EQ(outcome.width, c.width);
    EXPECT_EQ(outcome.height, c.height);
    EXPECT_EQ(outcome.windowed, !c.fullScreen);
    // Only a settings file that cannot give a device reports anything, and never about the settings.
    for (const auto& box : outcome.boxes) EXPECT_STRNE(box.caption.c_str(), "No User Settings") << box.text;
}

// Numbers round to the nearest integer, ties to even: 800.5 gives 800 and 801.5 gives 802. Strings
// that Lua can read as numbers count, with spaces or in hexadecimal; other strings, booleans,
// tables and nil give 0. NaN and what does not fit an int give INT_MIN: 2147483647.5 rounds to
// 2147483648, one too many, while 2147483647.4 still gives INT_MAX. Fullscreen goes by Lua truth,
// where only false and nil are false, so 0 and 'false' turn it on. A leading #! line or UTF-8 byte
// order mark is skipped.
INSTANTIATE_TEST_SUITE_P(
    Conversions, SettingsValues,
    testing::Values(ValueCase{nullptr, 640, 480, false},  // no file: the defaults, silently
                    ValueCase{"", 0, 0, false},           // a file that sets nothing gives zero sizes
                    ValueCase{"width = 800 height = 600", 800, 600, false},
                    ValueCase{"width = 800.5 height = 801.5", 800, 802, false},  // ties go to even
                    ValueCase{"width = 2.5 height = -0.5", 2, 0, false},
                    ValueCase{"width = 20.7 height = -20.7", 21, -21, false},
                    ValueCase{"width = ' 1024 ' height = '0x400'", 1024, 1024, false},
                    ValueCase{"width = '1024px' height = true", 0, 0, false},
                    ValueCase{"width = {} height = 'abc'", 0, 0, false},
                    ValueCase{"width = 1e10 height = -1e10", INT_MIN, INT_MIN, false},
                    ValueCase{"width = 0/0 height = 1/0", INT_MIN, INT_MIN, false},
                    ValueCase{"width = 2147483647.4 height = 2147483647.5", INT_MAX, INT_MIN, false},
                    ValueCase{"width = -2147483648.5 height = -2147483649", INT_MIN, INT_MIN, false},
                    ValueCase{"Width = 800 HEIGHT = 600", 0, 0, false},  // keys are case-sensitive
                    ValueCase{"local w = 800 width = w height = 100 * 6", 800, 600, false},
                    ValueCase{"width = w height = 480", 0, 480, false},  // an unassigned global is nil
                    ValueCase{"width = 640 height = 480 return 1, 2", 640, 480, false},
                    ValueCase{"width = 320 height = 240 fullscreen = false", 320, 240, false},
                    ValueCase{"width = 320 height = 240 fullscreen = nil", 320, 240, false},
                    ValueCase{"width = 320 height = 240 fullscreen = 0", 320, 240, true},
                    ValueCase{"width = 320 height = 240 fullscreen = 'false'", 320, 240, true},
                    ValueCase{"#!/usr/bin/env lua\nwidth = 300 height = 200", 300, 200, false},
                    ValueCase{"\xEF\xBB\xBFwidth = 300 height = 200", 300, 200, false}));

struct ErrorCase {
    const char* name;
    const char* settings;
    // The whole message, compared exactly, with the line of the script in parentheses.
    const char* text;
};

void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

class SettingsErrors : public testing::TestWithParam<ErrorCase> {};

// A broken file is reported at every query, three from the shell and three from the device, and the
// program goes on with the defaults.
TEST_P(SettingsErrors, ShowTheirMessageAtEveryQuery) {
    const ErrorCase& c = GetParam();
    const Outcome outcome = RunWithSettings(c.settings);
    // The count is exact, so a query added to or dropped from the program changes it.
    ASSERT_EQ(outcome.boxes.size(), 6u);
    for (const auto& box : outcome.boxes) {
        // No box has an owner, not even those shown once the window exists.
        EXPECT_EQ(box.owner, nullptr);
        EXPECT_EQ(box.caption, "No User Settings");
        EXPECT_EQ(box.text, c.text);
        // The Windows constant is a signed long, so the cast keeps the comparison between unsigned
        // values.
        EXPECT_EQ(box.type, static_cast<UINT>(MB_ICONERROR));
    }
    // The defaults hold for all three settings, even when the script assigned a width before it
    // failed.
    EXPECT_EQ(outcome.width, 640);
    EXPECT_EQ(outcome.height, 480);
    EXPECT_TRUE(outcome.windowed);
}

// The text begins with "Syntax error" when the script does not compile and with "Error" when it
// fails while running. The doubled = stands on the third line, hence settings.ini(3). The script
// gets no standard library, so math is an ordinary unassigned global. A loop without end is
// stopped and reported like any other run-time error, which is what lets that case finish.
INSTANTIATE_TEST_SUITE_P(
    Messages, SettingsErrors,
    testing::Values(
        ErrorCase{"Syntax", "width = 640\nheight = 480\nwidth = = 3\n",
                  "Syntax error in settings.ini: settings.ini(3): error: unexpected symbol near '='"},
        ErrorCase{"LibraryCall", "width = math.floor(800.7)",
                  "Error in settings.ini: settings.ini(1): error: attempt to index global 'math' (a nil value)"},
        // What ran before the error is not kept: the width stays 640.
        ErrorCase{"ValuesBeforeTheError", "width = 800\nheight = nil + 1\n",
                  "Error in settings.ini: settings.ini(2): error: attempt to perform arithmetic on a nil value"},
        ErrorCase{"EndlessLoop", "width = 800\nwhile true do end\n",
                  "Error in settings.ini: settings.ini(2): error: the script runs too long (an endless loop?)"},
        ErrorCase{"UnfinishedString", "width = 'abc\n", "Syntax error in settings.ini: settings.ini(1): error: "
                                                        "unfinished string near ''abc'"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

TEST(SettingsFile, ThatIsAFolderIsReportedAsUnreadable) {
    testsupport::RunFolder folder;
    // A folder under the file's name exists but cannot be read as a file, which tells this case
    // from a missing file, where the defaults apply silently.
    folder.MakeFolder("settings.ini");
    RunOptions options;
    options.folder = folder.Path();
    const RunResult result = standin::testing::Run(options);
    // Fatal, because the checks below index the first box.
    ASSERT_EQ(result.messageBoxes.size(), 6u);
    EXPECT_EQ(result.messageBoxes[0].caption, "No User Settings");
    EXPECT_EQ(result.messageBoxes[0].text,
              "User settings file settings.ini exists but couldn't be opened or read: "
              "cannot read settings.ini: Is a directory");
    EXPECT_EQ(result.exitCode, 0);
}

// Compiles `source` with the real Lua library; with `innerFunction`, the function the chunk returns.
std::string Precompiled(const char* source, bool innerFunction) {
    lua_State* L = luaL_newstate();
    std::string chunk;
    // lua_dump writes the function on top of the stack. That is the compiled chunk itself or,
    // after the call, the one function it returned. When compiling or running fails nothing is
    // dumped, and the callers take the empty string as a failure.
    if (luaL_loadstring(L, source) == LUA_OK && (!innerFunction || lua_pcall(L, 0, 1, 0) == LUA_OK)) {
        // Lua hands over the binary in pieces, so each is appended; returning 0 tells it to go on.
        // The lambda captures nothing, as it must convert to a plain function pointer, and the
        // string travels through the data argument.
        lua_dump(L, [](lua_State*, const void* p, size_t size, void* out) {
            static_cast<std::string*>(out)->append(static_cast<const char*>(p), size);
            return 0;
        }, &chunk);
    }
    lua_close(L);
    return chunk;
}

// Takes a std::string because a binary chunk holds zero bytes, at which a C string would end.
RunResult RunWithSettingsFile(const std::string& content) {
    testsupport::RunFolder folder;
    folder.Write("settings.ini", content);
    RunOptions options;
    options.folder = folder.Path();
    return standin::testing::Run(options);
}

// A precompiled chunk of a function without upvalues has no _ENV to give a table to.
TEST(SettingsFile, PrecompiledChunkWithoutEnvironmentIsRefused) {
    // The inner function only returns a constant. It uses no global and so has no upvalue, whereas
    // the chunk around it would carry _ENV.
    const std::string chunk = Precompiled("return function() return 1 end", true);
    ASSERT_FALSE(chunk.empty());
    const RunResult result = RunWithSettingsFile(chunk);
    ASSERT_EQ(result.messageBoxes.size(), 6u);
    EXPECT_EQ(result.messageBoxes[0].text,
              "Internal error setting the Lua environment for settings.ini... This should never happen");
}

TEST(SettingsFile, PrecompiledChunkRuns) {
    // The chunk itself is dumped here. It assigns globals and keeps _ENV as its upvalue, so the
    // program can give it a table and read both sizes back.
    const std::string chunk = Precompiled("width = 400 height = 300", false);
    ASSERT_FALSE(chunk.empty());
    const RunResult result = RunWithSettingsFile(chunk);
    EXPECT_TRUE(result.messageBoxes.empty());
    ASSERT_FALSE(result.windows.empty());
    EXPECT_EQ(result.windows[0].width, 400);
    EXPECT_EQ(result.windows[0].height, 300);
}

// Each run loads the program afresh: a failed first run leaves nothing behind for the next.
TEST(SettingsFile, EveryRunStartsFromTheDefaults) {
    // The order matters: 800 kept from this run would show up in the next one, which has no file
    // and must give 640.
    EXPECT_EQ(RunWithSettings("width = 800 height = 600").width, 800);
    EXPECT_EQ(RunWithSettings(nullptr).width, 640);
}

}  // namespace
