/*
 * Turns the command line's run options into a harness run and its pictures into PNG bytes. A tool
 * offers each argument to DemoRun::Take, which checks the value and stores it in the DemoRun;
 * Apply then copies those fields into the harness's options, and RunInChild does the work in a
 * separate process under the time limit. What the child finds comes back through its exit status
 * alone, so the work has to print its own messages and write its own files.
 */
#include "demo_run.h"

#include <windows.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "arguments.h"
#include "child.h"
#include "testing/testing.h"

namespace tools {
namespace {

struct Key {
    const char* name;
    int code;
};
// Names are in lower case because ParseHold lowers the user's text before it compares. The virtual
// key code of a letter is its upper-case character. The message for an unknown key repeats this
// list, so a new key has to be added there as well.
constexpr Key kKeys[] = {
    {"left", VK_LEFT}, {"right", VK_RIGHT}, {"up", VK_UP}, {"down", VK_DOWN},
    {"a", 'A'},        {"d", 'D'},          {"w", 'W'},    {"s", 'S'},
};

// The encoder's write callback: `out` is the std::string given as its context, and appending keeps
// the bytes in order however many pieces they come in.
void Append(void* out, void* data, int size) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

std::string Lower(std::string text) {
    // tolower is undefined for negative values other than EOF, which a plain char above 0x7F can
    // be.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// "Left+a@10-20" splits at the '@' into keys VK_LEFT and 'A' and frames 10 to 20. On failure
// `problem` is set and `hold` may be half filled, so the caller must drop it, as TakeOption does.
bool ParseHold(const std::string& text, Hold& hold, std::string& problem) {
    const std::size_t at = text.rfind('@');
    if (at == std::string::npos) {
        problem = "--hold needs KEYS@FROM-TO or KEYS@N, not '" + text + "'";
        return false;
    }
    for (const std::string& name : Split(text.substr(0, at), "+")) {
        const std::string lower = Lower(name);
        const auto key = std::find_if(std::begin(kKeys), std::end(kKeys),
                                      [&](const Key& k) { return lower == k.name; });
        if (key == std::end(kKeys)) {
            problem = "unknown key '" + name + "' in --hold " + text + " (keys: left right up down a d w s)";
            return false;
        }
        hold.keys.push_back(key->code);
    }
    const std::string range = text.substr(at + 1);
    const std::size_t dash = range.find('-');
    // Without a dash, substr(0, npos) is the whole range, so "@5" gives 5 for both ends and holds
    // for that one frame.
    const std::string from = range.substr(0, dash);
    const std::string to = dash == std::string::npos ? from : range.substr(dash + 1);
    if (!ParseInteger(from, 1, kMaxFrames, hold.from) || !ParseInteger(to, 1, kMaxFrames, hold.to)) {
        problem = "bad frames '" + range + "' in --hold " + text + " (frames count from 1)";
        return false;
    }
    if (hold.from > hold.to) {
        problem = "--hold " + text + " ends before it starts";
        return false;
    }
    return true;
}

// Holds may overlap, and a key is listed once however many of them name it. With left during 1-10
// and left+up during 5-8, frame 6 gives left, up and frame 9 gives left.
std::vector<int> KeysHeld(const std::vector<Hold>& holds, int frame) {
    std::vector<int> keys;
    for (const Hold& hold : holds)
        if (frame >= hold.from && frame <= hold.to)
            for (int key : hold.keys)
                if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    return keys;
}

bool ParseScreen(const std::string& text, int& width, int& height) {
    const std::vector<std::string> sides = Split(Lower(text), "x");
    long long w = 0, h = 0;
    // Both sides go through locals, so width and height keep their old values when either side is
    // bad. The limit of 16384 also makes the casts to int below lossless.
    if (sides.size() != 2 || !ParseInteger(sides[0], 1, 16384, w) || !ParseInteger(sides[1], 1, 16384, h))
        return false;
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    return true;
}

// Shared by the full and the brief help, so a change here shows in both.
constexpr char kFolderHelp[] = "  -C, --folder DIR         run folder (default: the current directory)\n";

const DemoRunHelp kDemoRunHelp = {
    kFolderHelp,
    "  --seconds-per-frame S    seconds on the demo's clock per frame, a number or a\n"
    "                           fraction such as 1/30 (default 1/60)\n",
    "  --hold KEYS@FROM-TO      hold KEYS during frames FROM to TO, both included;\n"
    "                           KEYS@N holds them during frame N only. KEYS are names\n"
    "                           joined by '+': left right up down (the cube) and\n"
    "                           a d w s (the camera). Repeatable.\n",
    "  --screen WxH             screen size, used when settings.ini asks for full\n"
    "                           screen (default 1920x1080); windowed runs keep the\n"
    "                           size that settings.ini gives\n",
    "  --timeout S              stop the run after S seconds of real time\n"
    "                           (default: no limit)\n",
};

const DemoRunHelp kDemoRunHelpBrief = {
    kFolderHelp,
    "  --seconds-per-frame S    seconds on the demo's clock per frame (default 1/60)\n",
    "  --hold KEYS@FROM-TO      hold KEYS during frames FROM to TO (as capture's)\n",
    "  --screen WxH             screen size for full-screen settings (default 1920x1080)\n",
    "  --timeout S              stop the run after S seconds of real time\n",
};

// False means that the option is none of the run's, and the tool may try it as its own. With true,
// exitCode tells the rest: -1 after an accepted option, else the code to end with.
bool DemoRun::Take(const char* tool, const std::string& usage, Arguments& arguments, int& exitCode) {
    exitCode = -1;
    if (!arguments.IsOption()) {
        exitCode = UsageError(tool, "unexpected argument '" + arguments.Name() + "'");
        return true;
    }
    if (arguments.Standard(tool, usage.c_str(), exitCode)) return true;
    std::string problem;
    switch (TakeOption(arguments, problem)) {
    case Taken::kNotARunOption:
        return false;
    case Taken::kRefused:
        exitCode = UsageError(tool, problem);
        return true;
    case Taken::kTaken:
        break;
    }
    return true;
}

DemoRun::Taken DemoRun::TakeOption(Arguments& arguments, std::string& problem) {
    const std::string& name = arguments.Name();
    const bool known = name == "-C" || name == "--folder" || name == "--seconds-per-frame" || name == "--hold" ||
                       name == "--screen" || name == "--timeout";
    // Answered before Value is called, so the value of an unknown option is left for the tool to
    // take.
    if (!known || !arguments.IsOption()) return Taken::kNotARunOption;
    std::string value;
    if (!arguments.Value(value, problem)) return Taken::kRefused;
    if (name == "-C" || name == "--folder") {
        // An empty name is refused because an empty `folder` stands for the current directory.
        if (value.empty()) problem = "--folder needs a folder name";
        else folder = value;
    } else if (name == "--seconds-per-frame") {
        if (!ParseNumber(value, 0.0, 3600.0, secondsPerFrame))
            problem = "--seconds-per-frame takes a number from 0 to 3600, not '" + value + "'";
    } else if (name == "--hold") {
        Hold hold;
        if (ParseHold(value, hold, problem)) holds.push_back(hold);
    } else if (name == "--screen") {
        if (!ParseScreen(value, screenWidth, screenHeight))
            problem = "--screen takes WIDTHxHEIGHT (1 to 16384 each), not '" + value + "'";
    } else if (!ParseNumber(value, 0.001, 86400.0, timeout)) {
        // The lower bound is above 0, the value that means no limit, so that state comes from
        // leaving the option out.
        problem = "--timeout takes seconds up to 86400, not '" + value + "'";
    }
    // `problem` doubles as the verdict, so it has to be empty on entry; Take passes a fresh string
    // for each argument.
    return problem.empty() ? Taken::kTaken : Taken::kRefused;
}

bool DemoRun::FolderUsable(const char* tool) const {
    std::error_code error;
    if (folder.empty() || std::filesystem::is_directory(folder, error)) return true;
    std::fprintf(stderr, "%s: cannot run in %s: it is not a folder\n", tool, folder.c_str());
    return false;
}

void DemoRun::Apply(int lastFrame, standin::testing::RunOptions& options) const {
    // The run changes into the folder, so it goes by its absolute name.
    std::error_code error;
    options.folder = folder.empty() ? std::string() : std::filesystem::absolute(folder, error).string();
    options.closeAfterFrame = lastFrame;
    options.maxFrames = lastFrame;
    options.screenWidth = screenWidth;
    options.screenHeight = screenHeight;
    // Both callbacks capture copies, so `options` stays valid after this DemoRun is changed or
    // gone. The clock ignores the frame number: each frame takes the same time.
    options.secondsOfFrame = [seconds = secondsPerFrame](int) { return seconds; };
    options.keysHeld = [held = holds](int frame) { return KeysHeld(held, frame); };
}

int DemoRun::RunInChild(const char* tool, const std::function<int()>& work) const {
    // A crash or a hang of the program is told, not suffered.
    const ChildResult child = tools::RunInChild([&](int) { return work(); }, timeout);
    // A nonzero status is passed on as it is, since it is the tool's own answer, such as
    // kRunMissing. Failure() would be the wrong test here, as it counts such a status as a failure
    // too.
    if (child.problem.empty() && !child.timedOut && child.signal == 0) return child.exitStatus;
    char seconds[32];
    // %g drops trailing zeros: 60 is told as "60" and 2.5 as "2.5".
    std::snprintf(seconds, sizeof seconds, "%g", timeout);
    const std::string why =
        child.timedOut ? "did not end within " + std::string(seconds) + " s (see --timeout)" : child.Failure();
    std::fprintf(stderr, "%s: the run %s\n", tool, why.c_str());
    return kRunStopped;
}

bool SayRunResult(const char* tool, const standin::testing::RunResult& result) {
    if (!result.loaded) {
        std::fprintf(stderr, "%s: cannot load the program: %s\n", tool, result.loadError.c_str());
        return false;
    }
    for (const auto& box : result.messageBoxes) std::fprintf(stderr, "%s: %s\n", box.caption.c_str(), box.text.c_str());
    return true;
}

// Pixels are 32-bit values with alpha in the top byte, while PNG wants its bytes as R, G, B, A.
// 0x80FF4020 becomes FF 40 20, followed by 80 when `alpha` is set. The rows must lie without
// padding between them.
std::string EncodePng(const std::uint32_t* pixels, int width, int height, bool alpha) {
    const int channels = alpha ? 4 : 3;
    // The cast comes first so that the product is worked out in size_t and not in int.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(width) * height * channels);
    for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
        const std::uint32_t p = pixels[i];
        unsigned char* out = &bytes[channels * i];
        out[0] = static_cast<unsigned char>(p >> 16);
        out[1] = static_cast<unsigned char>(p >> 8);
        out[2] = static_cast<unsigned char>(p);
        if (alpha) out[3] = static_cast<unsigned char>(p >> 24);
    }
    std::string png;
    // The encoder returns 0 on failure; clearing drops anything already appended, so that empty
    // means failed.
    if (!stbi_write_png_to_func(Append, &png, width, height, channels, bytes.data(), width * channels)) png.clear();
    return png;
}

std::string EncodeGreyPng(const std::uint8_t* pixels, int width, int height) {
    std::string png;
    // The last argument is the row stride in bytes: one byte per pixel, rows without padding.
    if (!stbi_write_png_to_func(Append, &png, width, height, 1, pixels, width)) png.clear();
    return png;
}

}  // namespace tools
