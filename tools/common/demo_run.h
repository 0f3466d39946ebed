// What the tools that run the demo headless share: the options of a run (folder, keys held by frame,
// time per frame, screen size, time limit) with their checks, messages and help lines, the run in a
// child process, and PNG files of the pictures, so that they all run it the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "arguments.h"

namespace standin::testing {
struct RunOptions;
struct RunResult;
}  // namespace standin::testing

namespace tools {

// Keys held during frames from..to (both included, from 1).
struct Hold {
    std::vector<int> keys;
    long long from = 0, to = 0;
};

constexpr long long kMaxFrames = 1000000;

// "KEYS@FROM-TO" or "KEYS@N", KEYS joined by '+' from: left right up down a d w s.
bool ParseHold(const std::string& text, Hold& hold, std::string& problem);
// The virtual keys held during a frame.
std::vector<int> KeysHeld(const std::vector<Hold>& holds, int frame);
// "WIDTHxHEIGHT", 1 to 16384 each.
bool ParseScreen(const std::string& text, int& width, int& height);
std::string Lower(std::string text);

// Exit codes of the tools that run the demo, the same in each.
enum RunExit : int {
    kRunDone = 0,
    kRunNotRun = 1,  // the program could not be loaded, or did not present the frames needed
    kRunUsage = kUsageExit,
    kRunFileError = kFileExit,
    kRunMissing = 4,  // a frame, draw or pixel asked for is not in the run
    kRunStopped = 5,  // the program crashed or ran past --timeout
};

// The options of a run, as the command line gave them.
struct DemoRun {
    std::string folder;  // empty: the current directory
    double secondsPerFrame = 1.0 / 60.0;
    std::vector<Hold> holds;
    int screenWidth = 1920, screenHeight = 1080;
    double timeout = 0;  // seconds of real time; 0: no limit

    // Answers what every tool that runs the demo answers alike: an operand (refused), -h/--help, --version
    // and the run's options (-C/--folder, --seconds-per-frame, --hold, --screen, --timeout). True when the
    // current argument was one of them, with `exitCode` -1 to go on, else the code to end with (a bad
    // value is a usage error).
    bool Take(const char* tool, const std::string& usage, Arguments& arguments, int& exitCode);

    // False, having said why as "<tool>: cannot run in DIR: it is not a folder", when the folder is not one.
    bool FolderUsable(const char* tool) const;
    // The harness's options for a run that ends after `lastFrame`, with this folder, clock, keys and screen.
    void Apply(int lastFrame, standin::testing::RunOptions& options) const;
    // Runs work() in a child process within the time limit. Its exit status, or kRunStopped having
    // said "<tool>: the run ..." and why when the child crashed, hung or could not be started.
    int RunInChild(const char* tool, const std::function<int()>& work) const;

private:
    enum class Taken { kNotARunOption, kTaken, kRefused };
    // kRefused with `problem` set for a missing or bad value.
    Taken TakeOption(Arguments& arguments, std::string& problem);
};

// Says what every run tells: "<tool>: cannot load the program: ..." (false) when it could not, else
// each message box of the run as "caption: text", all on standard error.
bool SayRunResult(const char* tool, const standin::testing::RunResult& result);

// The run options' lines of a help text, to be put among a tool's own: in full, and one line each for
// a tool that refers to capture's text.
struct DemoRunHelp {
    const char* folder;
    const char* secondsPerFrame;
    const char* hold;
    const char* screen;
    const char* timeout;
};
extern const DemoRunHelp kDemoRunHelp;
extern const DemoRunHelp kDemoRunHelpBrief;

// PNG bytes of X8R8G8B8 rows (RGB) or A8R8G8B8 rows (RGBA with `alpha`); empty when it cannot be encoded.
std::string EncodePng(const std::uint32_t* pixels, int width, int height, bool alpha = false);
// PNG bytes of 8-bit grey rows.
std::string EncodeGreyPng(const std::uint8_t* pixels, int width, int height);

}  // namespace tools
