// The capture tool: the frames it writes, the key script, the messages it passes on and the command
// lines it refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "testing/testing.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using tooltest::RunTool;

// Starts the capture program with chosen arguments and settings and judges it by its exit code,
// its two output streams and the PNG files it leaves. Tests of frames build a run folder and a
// separate output folder, call RunTool, check the exit code and then decode the files with
// ReadPng. One test also draws the same frames inside the test process and compares pixel by
// pixel; the terminal test goes through RunOnTerminal instead. Command lines that must be refused
// sit in a table behind a parameterized test. Exit code 1 stands for no frame or no program, 2 for
// usage, 3 for folders and files, 5 for a crash or timeout.
struct Png {
    int width = 0, height = 0, channels = 0;
    std::vector<unsigned char> rgb;
};

// A file that cannot be decoded gives an empty rgb, which callers can take as the sign of failure.
// The last argument of stbi_load asks for three bytes a pixel whatever the file holds, so rgb is
// packed RGB, while channels keeps the file's own count.
Png ReadPng(const std::string& path) {
    Png png;
    unsigned char* data = stbi_load(path.c_str(), &png.width, &png.height, &png.channels, 3);
    if (data) {
        // The cast comes first so that the whole product is worked out in std::size_t. A 160 by
        // 120 frame gives 160 * 120 * 3 = 57600 bytes.
        png.rgb.assign(data, data + static_cast<std::size_t>(png.width) * png.height * 3);
        stbi_image_free(data);
    }
    return png;
}

// A run folder with the build's data and a settings.ini of the given window size.
struct SizedRunFolder : testsupport::RunFolder {
    SizedRunFolder(int width, int height) {
        Write("settings.ini", "width = " + std::to_string(width) + "\nheight = " + std::to_string(height) + "\n");
    }
};

TEST(CaptureTool, WritesTheAskedFramesAtTheWindowSize) {
    SizedRunFolder run(160, 120);
    testsupport::TempFolder out;
    // The list 1,3 leaves a gap: the run has to go through frame 2 without saving it. %02d pads
    // the number to two digits, so frame 3 becomes shot-03.png.
    const auto result = RunTool(CAPTURE_TOOL, {"--folder", run.Path(), "--frames", "3", "--write", "1,3", "--out",
                                               out / "shot-%02d.png"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    for (const char* name : {"shot-01.png", "shot-03.png"}) {
        const Png png = ReadPng(out / name);
        EXPECT_EQ(png.width, 160) << name;
        EXPECT_EQ(png.height, 120) << name;
        EXPECT_NE(result.out.find(out / name), std::string::npos) << result.out;
        EXPECT_NE(result.out.find(std::to_string(fs::file_size(out / name)) + " bytes"), std::string::npos)
            << result.out;
    }
    EXPECT_FALSE(fs::exists(out / "shot-02.png"));
    EXPECT_NE(result.out.find("3 of 3 frames presented"), std::string::npos) << result.out;
}

// With neither --write nor --out given, two frames leave one file, named after the last frame with
// four digits: frame-0002.png.
TEST(CaptureTool, WritesTheLastFrameOfTheShippedRunFolderByDefault) {
    testsupport::RunFolder run;
    fs::copy_file(SHIPPED_SETTINGS, run / "settings.ini");
    testsupport::TempFolder out;
    const fs::path before = fs::current_path();
    // The tool inherits this process's current directory, so moving there decides where a relative
    // name lands. The old directory is restored before the first assertion, because ASSERT_EQ
    // returns from the test at once and would leave later tests in the wrong place.
    fs::current_path(out.Path());
    const auto result = RunTool(CAPTURE_TOOL, {"-C", run.Path(), "-n", "2"});
    fs::current_path(before);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Relative names are taken from where the tool was started, not from the run folder.
    EXPECT_TRUE(fs::exists(out / "frame-0002.png"));
    EXPECT_FALSE(fs::exists(out / "frame-0001.png"));
    EXPECT_FALSE(fs::exists(run / "frame-0002.png"));
    const Png png = ReadPng(out / "frame-0002.png");
    EXPECT_GT(png.width, 0);
    EXPECT_GT(png.height, 0);
}

TEST(CaptureTool, WriteAllWritesEveryFrame) {
    SizedRunFolder run(64, 48);
    testsupport::TempFolder out;
    const auto result =
        RunTool(CAPTURE_TOOL, {"--folder=" + run.Path(), "--frames=4", "--write-all", "--out=" + (out / "%d.png")});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    for (int frame = 1; frame <= 4; ++frame) EXPECT_TRUE(fs::exists(out / (std::to_string(frame) + ".png"))) << frame;
    EXPECT_FALSE(fs::exists(out / "5.png"));
}

// The PNG holds the presented pixels: red, green and blue from X8R8G8B8, rows top to bottom.
TEST(CaptureTool, PixelsAreThoseThePresentedFrameHeld) {
    // The same five frames are drawn twice, once by the tool and once through
    // standin::testing::Run in this process, and the last ones must agree exactly. That needs the
    // same window size, frame time and held keys on both sides, so a change to the arguments has
    // to be made in the options too.
    SizedRunFolder run(96, 64);
    testsupport::TempFolder out;
    const auto result = RunTool(CAPTURE_TOOL, {"--folder", run.Path(), "--frames", "5", "--hold", "right+d@1-5",
                                               "--seconds-per-frame", "0.1", "--out", out / "f%d.png"});
    ASSERT_EQ(result.exitCode, 0) << result.err;

    standin::testing::RunOptions options;
    options.folder = run.Path();
    options.closeAfterFrame = 5;
    options.secondsOfFrame = [](int) { return 0.1; };
    options.keysHeld = [](int) { return std::vector<int>{VK_RIGHT, 'D'}; };
    const auto reference = standin::testing::Run(options);
    ASSERT_EQ(reference.framesPresented, 5);
    const standin::testing::Frame& frame = reference.frames.back();

    const Png png = ReadPng(out / "f5.png");
    // Both sizes are checked before the loop because it indexes png.rgb by the reference frame's
    // size. A PNG that could not be opened has width 0 and stops here.
    ASSERT_EQ(png.width, frame.width);
    ASSERT_EQ(png.height, frame.height);
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x) {
            const std::uint32_t p = frame.At(x, y);
            // Rows are packed without padding, three bytes a pixel. In a frame 96 wide, the pixel
            // at x = 2, y = 1 starts at (1 * 96 + 2) * 3 = 294.
            const unsigned char* rgb = &png.rgb[(static_cast<std::size_t>(y) * frame.width + x) * 3];
            // The top byte of p is not compared. A pixel 0x00FF8040 must give 255, 128 and 64.
            // ASSERT stops at the first difference, which keeps one wrong frame from printing
            // thousands of messages.
            ASSERT_EQ(rgb[0], (p >> 16) & 0xFF) << x << "," << y;
            ASSERT_EQ(rgb[1], (p >> 8) & 0xFF) << x << "," << y;
            ASSERT_EQ(rgb[2], p & 0xFF) << x << "," << y;
        }
}

// Holding keys changes what is drawn once the scene draws anything.
TEST(CaptureTool, HeldKeysMoveTheScene) {
    SizedRunFolder run(96, 64);
    testsupport::TempFolder out;
    const auto still = RunTool(CAPTURE_TOOL, {"-C", run.Path(), "-n", "10", "-o", out / "still-%d.png"});
    // Two --hold options add up: Right is down from frame 1, and D and S join it from frame 3. The
    // mixed case of the names and the fraction 1/5 for 0.2 seconds are accepted spellings that
    // this run covers.
    const auto moved = RunTool(CAPTURE_TOOL, {"-C", run.Path(), "-n", "10", "--hold", "Right@1-10", "--hold",
                                              "d+S@3-10", "--seconds-per-frame", "1/5", "-o", out / "moved-%d.png"});
    ASSERT_EQ(still.exitCode, 0) << still.err;
    ASSERT_EQ(moved.exitCode, 0) << moved.err;
    const Png a = ReadPng(out / "still-10.png"), b = ReadPng(out / "moved-10.png");
    ASSERT_EQ(a.rgb.size(), b.rgb.size());
    bool drawn = false;
    // An all-black picture is taken to mean that nothing was drawn; comparing two of those would
    // say nothing about the keys.
    for (unsigned char c : a.rgb) drawn = drawn || c != 0;
    if (!drawn) GTEST_SKIP() << "the scene draws nothing yet";
    EXPECT_NE(a.rgb, b.rgb);
}

// Every key name moves the cube or the camera its own way: nine different pictures, no key held included.
TEST(CaptureTool, EachKeyNameHoldsItsOwnKey) {
    SizedRunFolder run(160, 120);
    testsupport::TempFolder out;
    // The empty name stands for a run without --hold, saved as none-5.png. It comes first, and
    // pictures is filled in the same order, so pictures[i] belongs to names[i].
    const std::vector<std::string> names = {"", "left", "right", "up", "down", "a", "d", "w", "s"};
    std::vector<std::vector<unsigned char>> pictures;
    for (const std::string& name : names) {
        std::vector<std::string> arguments = {"-C", run.Path(), "-n", "5", "--seconds-per-frame", "0.2", "-o",
                                              out / ((name.empty() ? "none" : name) + "-%d.png")};
        if (!name.empty()) arguments.insert(arguments.end(), {"--hold", name + "@1-5"});
        const auto result = RunTool(CAPTURE_TOOL, arguments);
        ASSERT_EQ(result.exitCode, 0) << name << ": " << result.err;
        pictures.push_back(ReadPng(out / ((name.empty() ? "none" : name) + "-5.png")).rgb);
        // An unreadable PNG would leave an empty picture, which differs from the real ones and
        // would pass the comparison below.
        ASSERT_FALSE(pictures.back().empty()) << name;
    }
    bool drawn = false;
    for (unsigned char c : pictures[0]) drawn = drawn || c != 0;
    if (!drawn) GTEST_SKIP() << "the scene draws nothing yet";
    // Starting j at i + 1 compares each pair once and no picture with itself: nine names make 36
    // pairs.
    for (std::size_t i = 0; i < names.size(); ++i)
        for (std::size_t j = i + 1; j < names.size(); ++j)
            EXPECT_NE(pictures[i], pictures[j]) << "'" << names[i] << "' and '" << names[j] << "' look the same";
}

// Full screen takes the screen's size, which --screen sets.
TEST(CaptureTool, ScreenSizeIsTheFullScreenBackBuffer) {
    testsupport::RunFolder run;
    // The window size differs from the --screen size, so the picture shows which of the two was
    // used.
    run.Write("settings.ini", "width = 640\nheight = 480\nfullscreen = true\n");
    testsupport::TempFolder out;
    const auto result = RunTool(CAPTURE_TOOL, {"-C", run.Path(), "--screen", "200x100", "-o", out / "f%d.png"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const Png png = ReadPng(out / "f1.png");
    EXPECT_EQ(png.width, 200);
    EXPECT_EQ(png.height, 100);
}

TEST(CaptureTool, PassesMessageBoxesOnAsCaptionAndText) {
    testsupport::RunFolder run;
    run.Write("settings.ini", "width = = 3\n");
    testsupport::TempFolder out;
    const auto result = RunTool(CAPTURE_TOOL, {"-C", run.Path(), "-o", out / "f%d.png"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("No User Settings: Syntax error in settings.ini: settings.ini(1): error: "),
              std::string::npos)
        << result.err;
}

TEST(CaptureTool, FailsWhenTheProgramPresentsNoFrame) {
    testsupport::TempFolder empty;  // no data/: the scene cannot be set up
    testsupport::TempFolder out;
    const auto result = RunTool(CAPTURE_TOOL, {"-C", empty.Path(), "-o", out / "f%d.png"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("presented no frame"), std::string::npos) << result.err;
    bool passedOn = false;  // the demo's own message about the missing meshes
    // rfind with start 0 finds the prefix only at the very beginning of the line. A line without
    // the tool's own prefix is taken to come from the program.
    for (const std::string& line : tooltest::Lines(result.err)) passedOn = passedOn || line.rfind("capture: ", 0) != 0;
    EXPECT_TRUE(passedOn) << result.err;
    EXPECT_FALSE(fs::exists(out / "f1.png"));
}

// The stand-in's opt-in variables: a frame-rate report on standard error, and values it cannot use
// told and ignored, so the run still goes on.
TEST(CaptureTool, StandInVariablesReportTheFrameRateAndRefuseAbsurdValues) {
    testsupport::RunFolder run;
    testsupport::TempFolder out;
    const struct {
        std::vector<std::string> environment;
        std::string said;  // a part of a line of the stand-in on standard error
    } cases[] = {
        {{"STANDIN_FPS=0.1", "STANDIN_RASTER_THREADS=2"}, " fps over "},
        {{"STANDIN_FPS=often"},
         "STANDIN_FPS takes the seconds between frame-rate reports (0.1 to 3600), not 'often'; it is ignored"},
        {{"STANDIN_RASTER_THREADS=0"},
         "STANDIN_RASTER_THREADS takes a whole number of threads (1 to 256), not '0'; it is ignored"},
        {{"STANDIN_RASTER_THREADS=2.5"}, "STANDIN_RASTER_THREADS takes a whole number of threads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.environment[0]);
        // 120 frames give the run time to pass the 0.1 second report interval of the first row.
        // Only the last frame is written, and each row overwrites it.
        const auto result = RunTool(CAPTURE_TOOL, {"-C", run.Path(), "-n", "120", "-o", out / "f%d.png"}, c.environment);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        bool said = false;
        for (const std::string& line : tooltest::Lines(result.err)) said = said || (line.rfind("standin: ", 0) == 0 && line.find(c.said) != std::string::npos);
        EXPECT_TRUE(said) << result.err;
    }
}

TEST(CaptureTool, FailsWhenTheProgramCannotBeLoaded) {
    testsupport::RunFolder run;
    testsupport::TempFolder out;
    const auto result = RunTool(CAPTURE_TOOL, {"-C", run.Path(), "-o", out / "f%d.png"},
                                {"STANDIN_PROGRAM=" + (out / "no-such-program.so")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("cannot load the program"), std::string::npos) << result.err;
}

// A program that crashes or never ends is told of, with exit code 5.
TEST(CaptureTool, ReportsAProgramThatCrashesOrHangs) {
    testsupport::RunFolder run;
    testsupport::TempFolder out;
    const std::string program = std::string("STANDIN_PROGRAM=") + MISBEHAVING_PROGRAM;
    const auto crashed = RunTool(CAPTURE_TOOL, {"-C", run.Path(), "-o", out / "f%d.png"}, {program, "MISBEHAVE=abort"});
    EXPECT_EQ(crashed.exitCode, 5);
    EXPECT_NE(crashed.err.find("capture: the run stopped: Aborted"), std::string::npos) << crashed.err;
    // A limit of 1 second keeps the hanging case short. Both failures share exit code 5, so the
    // message has to tell them apart.
    const auto hung = RunTool(CAPTURE_TOOL, {"-C", run.Path(), "--timeout", "1", "-o", out / "f%d.png"},
                              {program, "MISBEHAVE=hang"});
    EXPECT_EQ(hung.exitCode, 5);
    EXPECT_NE(hung.err.find("capture: the run did not end within 1 s (see --timeout)"), std::string::npos) << hung.err;
}

TEST(CaptureTool, ReportsFoldersItCannotUse) {
    testsupport::RunFolder run;
    testsupport::TempFolder out;
    const auto noOutput = RunTool(CAPTURE_TOOL, {"-C", run.Path(), "-o", out / "missing/f%d.png"});
    EXPECT_EQ(noOutput.exitCode, 3);
    EXPECT_NE(noOutput.err.find("is not a folder"), std::string::npos) << noOutput.err;
    const auto noRun = RunTool(CAPTURE_TOOL, {"-C", out / "missing", "-o", out / "f%d.png"});
    EXPECT_EQ(noRun.exitCode, 3);
    EXPECT_NE(noRun.err.find("cannot run in"), std::string::npos) << noRun.err;
}

TEST(CaptureTool, ReportsAFrameItCannotWrite) {
    testsupport::RunFolder run;
    testsupport::TempFolder out;
    out.MakeFolder("f2.png");  // in the way of the second file
    // The folder named like the second file makes just that write fail. The checks below require
    // the tool to go on to f3.png and still end with exit code 3.
    const auto result = RunTool(CAPTURE_TOOL, {"-C", run.Path(), "-n", "3", "--write-all", "-o", out / "f%d.png"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_NE(result.err.find("capture: cannot write " + (out / "f2.png")), std::string::npos) << result.err;
    EXPECT_TRUE(fs::exists(out / "f1.png"));
    EXPECT_TRUE(fs::exists(out / "f3.png"));
}

// Runs capture with its standard output on a new terminal: its exit code, standard error and what
// reached the terminal.
tooltest::ToolResult RunOnTerminal(const std::vector<std::string>& arguments) {
    tooltest::ToolResult result;
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) return result;
    // ptsname may return a static buffer, so the name is copied, and this is done before the fork.
    const std::string device = ptsname(terminal);
    int err[2];
    if (pipe(err) != 0) return result;
    std::vector<std::string> strings = {CAPTURE_TOOL};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv holds pointers into strings, so strings must not change from here on. execv needs the
    // null pointer at the end, and strings[0] becomes the program name.
    for (std::string& text : strings) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int side = open(device.c_str(), O_RDWR | O_NOCTTY);
        // _exit skips the exit handlers copied from the test program, which are the parent's to
        // run. The codes 126 and 127 tell a terminal that could not be opened from a tool that
        // could not be started.
        if (side < 0) _exit(126);
        dup2(side, 1);
        dup2(err[1], 2);
        execv(CAPTURE_TOOL, argv.data());
        _exit(127);
    }
    // The parent's copy of the write end has to go, or the pipe would never report its end and the
    // loop below would not stop.
    close(err[1]);
    // Both are drained as they come, so that a tool writing to the terminal never blocks.
    pollfd fds[2] = {{err[0], POLLIN, 0}, {terminal, POLLIN, 0}};
    char buffer[4096];
    // The end of standard error ends this loop, since it comes once the child has closed its side
    // of the pipe. The terminal alone does not end it.
    for (bool open = true; open;) {
        if (poll(fds, 2, -1) < 0) break;
        if (fds[1].revents & POLLIN) {
            const ssize_t n = read(terminal, buffer, sizeof buffer);
            if (n > 0) result.out.append(buffer, static_cast<std::size_t>(n));
        }
        // A closed and empty pipe can report POLLHUP without POLLIN. Testing for POLLIN alone
        // would miss the end, and poll would return at once again and again.
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            const ssize_t n = read(err[0], buffer, sizeof buffer);
            if (n > 0) result.err.append(buffer, static_cast<std::size_t>(n));
            else open = false;
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(err[0]);
    close(terminal);
    // A child ended by a signal has no exit status and gives -1, which no real exit code can
    // equal.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(CaptureTool, RefusesToWritePngToATerminal) {
    const auto result = RunOnTerminal({"-C", DEMO_RUN_DIR, "-o", "-"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err,
              "capture: --out - would write PNG to the terminal; redirect standard output to a file (see 'capture --help')\n");
    EXPECT_EQ(result.out, "");
}

TEST(CaptureTool, WritesTheOneFrameToAPlainName) {
    testsupport::TempFolder out;
    // A name without %d is allowed as long as one file is written: by the default single frame, by
    // --write 2 out of three frames, or by --write-all over a run of one. In the last row %%
    // stands for one percent sign, so all%%.png is written as all%.png.
    const struct {
        std::vector<std::string> arguments;
        std::string written;
    } cases[] = {
        {{"-o", out / "shot.png"}, "shot.png"},
        {{"-n", "3", "--write", "2", "-o", out / "second.png"}, "second.png"},
        {{"--write-all", "-o", out / "all%%.png"}, "all%.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        std::vector<std::string> arguments = {"-C", DEMO_RUN_DIR};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto result = RunTool(CAPTURE_TOOL, arguments);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.out.find("capture: wrote " + (out / c.written)), std::string::npos) << result.out;
        EXPECT_TRUE(fs::exists(out / c.written));
    }
}

TEST(CaptureTool, HelpDescribesTheOptions) {
    const auto result = RunTool(CAPTURE_TOOL, {"--help"});
    EXPECT_EQ(result.exitCode, 0);
    for (const char* option : {"--folder", "--frames", "--seconds-per-frame", "--hold", "--write", "--write-all",
                               "--out", "--screen", "exit codes"})
        EXPECT_NE(result.out.find(option), std::string::npos) << option;
}

// message is how the complaint starts after the "capture: " prefix. It may be shorter than the
// real message, since only the beginning is compared.
struct BadCommandLine {
    std::vector<std::string> arguments;
    std::string message;
};

// googletest finds this overload through the parameter's type and uses it to print a case in place
// of a dump of bytes. The quotes keep an empty argument visible, as in '--folder' ''.
void PrintTo(const BadCommandLine& line, std::ostream* out) {
    for (const std::string& argument : line.arguments) *out << "'" << argument << "' ";
}

class CaptureRefuses : public testing::TestWithParam<BadCommandLine> {};

TEST_P(CaptureRefuses, InOneLineNamingTheProblemAndPointingToTheHelp) {
    const auto result = RunTool(CAPTURE_TOOL, GetParam().arguments);
    EXPECT_EQ(result.exitCode, 2);
    const std::vector<std::string> lines = tooltest::Lines(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_EQ(lines[0].rfind("capture: " + GetParam().message, 0), 0u) << result.err;
    const std::string help = " (see 'capture --help')";
    // std::min keeps the start from going below zero when the line is shorter than the 23
    // characters of help: a line of 10 is compared whole and fails, where substr would otherwise
    // throw.
    EXPECT_EQ(lines[0].substr(lines[0].size() - std::min(lines[0].size(), help.size())), help);
    EXPECT_TRUE(result.out.empty()) << result.out;
}

// Many rows sit just outside the accepted values: 0 for a count that starts at 1, frame 4 of 3, a
// range 5-2 that runs backwards, a width of two digits in %010d. The two rows with frame.png show
// that the message counts the files to be written, 3 with --write-all but 2 with --write 1,3.
INSTANTIATE_TEST_SUITE_P(
    CaptureTool, CaptureRefuses,
    testing::Values(
        BadCommandLine{{"--bogus"}, "unknown option '--bogus'"},
        BadCommandLine{{"stray"}, "unexpected argument 'stray'"},
        BadCommandLine{{"--frames"}, "option --frames needs a value"},
        BadCommandLine{{"--frames", "0"}, "--frames takes a whole number from 1 to 1000000, not '0'"},
        BadCommandLine{{"--frames", "3x"}, "--frames takes a whole number from 1 to 1000000, not '3x'"},
        BadCommandLine{{"--seconds-per-frame", "-1"}, "--seconds-per-frame takes a number from 0 to 3600, not '-1'"},
        BadCommandLine{{"--seconds-per-frame", "nan"}, "--seconds-per-frame takes a number from 0 to 3600"},
        BadCommandLine{{"--seconds-per-frame", "1/0"}, "--seconds-per-frame takes a number from 0 to 3600"},
        BadCommandLine{{"--hold", "jump@1-3"}, "unknown key 'jump' in --hold jump@1-3"},
        BadCommandLine{{"--hold", "left+@1-3"}, "unknown key '' in --hold left+@1-3"},
        BadCommandLine{{"--hold", "left"}, "--hold needs KEYS@FROM-TO or KEYS@N, not 'left'"},
        BadCommandLine{{"--hold", "left@0-2"}, "bad frames '0-2' in --hold left@0-2"},
        BadCommandLine{{"--hold", "left@2-"}, "bad frames '2-' in --hold left@2-"},
        BadCommandLine{{"--hold", "left@5-2"}, "--hold left@5-2 ends before it starts"},
        BadCommandLine{{"--frames", "3", "--write", "4"}, "--write 4 is after the last frame (3, see --frames)"},
        BadCommandLine{{"--write", "1,,2"}, "--write takes frame numbers from 1, not ''"},
        BadCommandLine{{"--write", "1", "--write-all"}, "--write and --write-all exclude each other"},
        BadCommandLine{{"--write-all=yes"}, "option --write-all takes no value"},
        BadCommandLine{{"--frames", "3", "--write-all", "--out", "frame.png"},
                       "--out frame.png has no frame number (%d) for the 3 frames written"},
        BadCommandLine{{"--frames", "3", "--write", "1,3", "--out", "frame.png"},
                       "--out frame.png has no frame number (%d) for the 2 frames written"},
        BadCommandLine{{"--out", "%d-%d.png"}, "--out %d-%d.png has more than one frame number"},
        BadCommandLine{{"--out", "%s.png"}, "--out %s.png: only %d, %0Nd (N from 1 to 9) and %% may follow a '%'"},
        BadCommandLine{{"--out", "%010d.png"}, "--out %010d.png: only %d"},
        BadCommandLine{{"--screen", "800"}, "--screen takes WIDTHxHEIGHT (1 to 16384 each), not '800'"},
        BadCommandLine{{"--screen", "0x600"}, "--screen takes WIDTHxHEIGHT"},
        BadCommandLine{{"--folder", ""}, "--folder needs a folder name"},
        BadCommandLine{{"--timeout", "0"}, "--timeout takes seconds up to 86400, not '0'"}));

}  // namespace
