// capture: runs the demo's real WinMain headless in a run folder with scripted keys and time, and
// writes chosen frames as PNG files.
#include <unistd.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "arguments.h"
#include "child.h"
#include "demo_run.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;

enum Exit {
    kWritten = 0,
    kNotRun = 1,
    kUsage = tools::kUsageExit,
    kFileError = 3,
    kFramesMissing = 4,
    kRunStopped = 5,
};

const char kTool[] = "capture";
const char kUsageText[] =
    "usage: capture [options]\n"
    "\n"
    "Runs the demo headless in a run folder (settings.ini and data/), with keys held\n"
    "as scripted and a fixed time per frame, and writes chosen frames as PNG files\n"
    "(RGB, the size of the demo's back buffer). The folder is only read.\n"
    "\n"
    "options:\n"
    "  -C, --folder DIR         run folder (default: the current directory)\n"
    "  -n, --frames N           frames to run; the window is closed after frame N\n"
    "                           (default 1)\n"
    "  --seconds-per-frame S    seconds on the demo's clock per frame, a number or a\n"
    "                           fraction such as 1/30 (default 1/60)\n"
    "  --hold KEYS@FROM-TO      hold KEYS during frames FROM to TO, both included;\n"
    "                           KEYS@N holds them during frame N only. KEYS are names\n"
    "                           joined by '+': left right up down (the cube) and\n"
    "                           a d w s (the camera). Repeatable.\n"
    "  --write N[,N...]         frames to write (default: the last frame)\n"
    "  --write-all              write every frame\n"
    "  -o, --out PATTERN        file names; one %d or %0Nd stands for the frame\n"
    "                           number, %% for a percent sign (default frame-%04d.png);\n"
    "                           a plain name does when one frame is written.\n"
    "                           Relative to the current directory, not to DIR.\n"
    "                           '-' writes the one frame asked for to standard\n"
    "                           output, and the summary to standard error.\n"
    "  --screen WxH             screen size, used when settings.ini asks for full\n"
    "                           screen (default 1920x1080); windowed runs keep the\n"
    "                           size that settings.ini gives\n"
    "  --timeout S              stop the run after S seconds of real time\n"
    "                           (default: no limit)\n"
    "  -h, --help               show this text\n"
    "  --version                show the version\n"
    "\n"
    "Every message box of the run is printed to standard error as \"caption: text\".\n"
    "\n"
    "exit codes: 0 written, 1 the program could not be loaded or presented no frame,\n"
    "2 bad command line, 3 a file could not be read or written (the run folder\n"
    "included), 4 a frame asked for was not presented (the run ended before it),\n"
    "5 the program crashed or ran past --timeout (the frames written until then\n"
    "are kept)\n";

using tools::Hold;
using tools::kMaxFrames;

// An output pattern: literal text around one frame-number field.
struct Pattern {
    std::string before, after;
    int width = 0;  // zero-padded digits; 0 for none
    bool numbered = false;  // false: one frame, named by `before` alone
    std::string Name(int frame) const {
        if (!numbered) return before;
        std::string digits = std::to_string(frame);
        if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
        return before + digits + after;
    }
};

// `frames` files are written: a name without a frame number does for one.
bool ParsePattern(const std::string& text, long long frames, Pattern& pattern, std::string& problem) {
    bool haveField = false;
    std::string* part = &pattern.before;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *part += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '%') {
            *part += '%';
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int width = 0;
        if (j < text.size() && text[j] == '0') {
            ++j;
            if (j < text.size() && text[j] >= '1' && text[j] <= '9') width = text[j++] - '0';
            else j = text.size();  // "%0" alone, or a width of more than one digit
        }
        if (j >= text.size() || text[j] != 'd') {
            problem = "--out " + text + ": only %d, %0Nd (N from 1 to 9) and %% may follow a '%'";
            return false;
        }
        if (haveField) {
            problem = "--out " + text + " has more than one frame number";
            return false;
        }
        haveField = pattern.numbered = true;
        pattern.width = width;
        part = &pattern.after;
        i = j;
    }
    if (!haveField && frames != 1) {
        problem = "--out " + text + " has no frame number (%d) for the " + std::to_string(frames) + " frames written";
        return false;
    }
    if (pattern.Name(1).empty() || pattern.Name(1).back() == '/') {
        problem = "--out " + text + " names no file";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder, outText = "frame-%04d.png", writeText;
    long long frames = 1;
    double secondsPerFrame = 1.0 / 60.0;
    bool writeAll = false;
    int screenWidth = 1920, screenHeight = 1080;
    double timeout = 0;
    std::vector<Hold> holds;

    tools::Arguments args(argc, argv);
    while (args.Next()) {
        const std::string& arg = args.Name();
        if (!args.IsOption()) return tools::UsageError(kTool, "unexpected argument '" + arg + "'");
        std::string value, problem;
        auto needValue = [&]() { return args.Value(value, problem); };
        int exitCode = 0;
        if (args.Standard(kTool, kUsageText, exitCode)) {
            return exitCode;
        } else if (arg == "-C" || arg == "--folder") {
            if (!needValue()) return tools::UsageError(kTool, problem);
            if (value.empty()) return tools::UsageError(kTool, "--folder needs a folder name");
            folder = value;
        } else if (arg == "-n" || arg == "--frames") {
            if (!needValue()) return tools::UsageError(kTool, problem);
            if (!tools::ParseInteger(value, 1, kMaxFrames, frames))
                return tools::UsageError(kTool, "--frames takes a whole number from 1 to 1000000, not '" + value + "'");
        } else if (arg == "--seconds-per-frame") {
            if (!needValue()) return tools::UsageError(kTool, problem);
            if (!tools::ParseNumber(value, 0.0, 3600.0, secondsPerFrame))
                return tools::UsageError(kTool, "--seconds-per-frame takes a number from 0 to 3600, not '" + value + "'");
        } else if (arg == "--hold") {
            if (!needValue()) return tools::UsageError(kTool, problem);
            Hold hold;
            if (!tools::ParseHold(value, hold, problem)) return tools::UsageError(kTool, problem);
            holds.push_back(hold);
        } else if (arg == "--write") {
            if (!needValue()) return tools::UsageError(kTool, problem);
            writeText += (writeText.empty() ? "" : ",") + value;
        } else if (arg == "--write-all") {
            writeAll = true;
        } else if (arg == "-o" || arg == "--out") {
            if (!needValue()) return tools::UsageError(kTool, problem);
            outText = value;
        } else if (arg == "--timeout") {
            if (!needValue()) return tools::UsageError(kTool, problem);
            if (!tools::ParseNumber(value, 0.001, 86400.0, timeout))
                return tools::UsageError(kTool, "--timeout takes seconds up to 86400, not '" + value + "'");
        } else if (arg == "--screen") {
            if (!needValue()) return tools::UsageError(kTool, problem);
            if (!tools::ParseScreen(value, screenWidth, screenHeight))
                return tools::UsageError(kTool, "--screen takes WIDTHxHEIGHT (1 to 16384 each), not '" + value + "'");
        } else {
            return tools::UsageError(kTool, "unknown option '" + arg + "'");
        }
        if (args.HasInlineValue()) return tools::UsageError(kTool, "option " + arg + " takes no value");
    }

    std::set<int> toWrite;
    if (writeAll && !writeText.empty())
        return tools::UsageError(kTool, "--write and --write-all exclude each other");
    if (!writeText.empty()) {
        for (const std::string& piece : tools::Split(writeText, ",")) {
            long long frame = 0;
            if (!tools::ParseInteger(piece, 1, kMaxFrames, frame))
                return tools::UsageError(kTool, "--write takes frame numbers from 1, not '" + piece + "'");
            if (frame > frames)
                return tools::UsageError(kTool, "--write " + piece + " is after the last frame (" +
                                                    std::to_string(frames) + ", see --frames)");
            toWrite.insert(static_cast<int>(frame));
        }
    } else if (!writeAll) {
        toWrite.insert(static_cast<int>(frames));
    }
    // "-" sends the one frame to standard output, and what is said about it to standard error.
    const bool toStdout = outText == "-";
    FILE* const report = toStdout ? stderr : stdout;
    Pattern pattern;
    const long long frameCount = writeAll ? frames : static_cast<long long>(toWrite.size());
    if (toStdout) {
        if (frameCount != 1)
            return tools::UsageError(kTool, "--out - writes one frame to standard output; choose it with --write N");
        if (isatty(STDOUT_FILENO))
            return tools::UsageError(kTool, "--out - would write PNG to the terminal; redirect standard output to a file");
    } else {
        std::string problem;
        if (!ParsePattern(outText, frameCount, pattern, problem)) return tools::UsageError(kTool, problem);
    }

    // The run changes into the run folder, so the output goes by absolute names.
    std::error_code error;
    const fs::path here = fs::current_path(error);
    if (error) {
        std::fprintf(stderr, "%s: cannot find the current directory: %s\n", kTool, error.message().c_str());
        return kFileError;
    }
    const fs::path outParent = (here / pattern.Name(1)).parent_path();
    if (!toStdout && !fs::is_directory(outParent, error)) {
        std::fprintf(stderr, "%s: cannot write %s: %s is not a folder\n", kTool, pattern.Name(1).c_str(),
                     outParent.string().c_str());
        return kFileError;
    }
    if (!folder.empty() && !fs::is_directory(folder, error)) {
        std::fprintf(stderr, "%s: cannot run in %s: it is not a folder\n", kTool, folder.c_str());
        return kFileError;
    }

    // The run goes on in a child process: a crash or a hang of the program is told, not suffered.
    auto capture = [&]() -> int {
        standin::testing::RunOptions options;
        options.folder = folder.empty() ? std::string() : fs::absolute(folder, error).string();
        options.closeAfterFrame = static_cast<int>(frames);
        options.maxFrames = static_cast<int>(frames);
        options.screenWidth = screenWidth;
        options.screenHeight = screenHeight;
        options.secondsOfFrame = [secondsPerFrame](int) { return secondsPerFrame; };
        options.keysHeld = [&holds](int frame) { return tools::KeysHeld(holds, frame); };
        struct Written {
            std::string name;
            int width, height;
            bool ok;
        };
        std::vector<Written> written;
        options.onFrame = [&](const standin::testing::Frame& frame) {
            if (!writeAll && toWrite.count(frame.index) == 0) return;
            const std::string name = toStdout ? "standard output" : pattern.Name(frame.index);
            const std::string png = tools::EncodePng(frame.pixels.data(), frame.width, frame.height);
            std::string problem;
            const bool ok =
                !png.empty() && tools::WriteOutput(toStdout ? "-" : (here / name).string(), png, problem);
            written.push_back({name, frame.width, frame.height, ok});
            // Told at once, so that what was written is known even if the program crashes later.
            if (ok) {
                std::fprintf(report, "%s: wrote %s (%dx%d, %zu bytes)\n", kTool, name.c_str(), frame.width,
                             frame.height, png.size());
                std::fflush(report);
            }
        };

        const standin::testing::RunResult result = standin::testing::Run(options);
        if (!result.loaded) {
            std::fprintf(stderr, "%s: cannot load the program: %s\n", kTool, result.loadError.c_str());
            return kNotRun;
        }
        for (const auto& box : result.messageBoxes) std::fprintf(stderr, "%s: %s\n", box.caption.c_str(), box.text.c_str());

        int exit = kWritten;
        for (const Written& file : written) {
            if (file.ok) continue;
            std::fprintf(stderr, "%s: cannot write %s\n", kTool, file.name.c_str());
            exit = kFileError;
        }
        std::vector<int> missing;
        for (int frame : toWrite)
            if (frame > result.framesPresented) missing.push_back(frame);
        std::fprintf(report, "%s: %d of %lld frames presented, program exit code %d\n", kTool, result.framesPresented, frames,
                    result.exitCode);
        if (result.framesPresented == 0) {
            std::fprintf(stderr, "%s: the program presented no frame\n", kTool);
            return kNotRun;
        }
        if (!missing.empty()) {
            std::string list;
            for (int frame : missing) list += (list.empty() ? "" : ", ") + std::to_string(frame);
            std::fprintf(stderr, "%s: not written, the run ended before: frame %s\n", kTool, list.c_str());
            if (exit == kWritten) exit = kFramesMissing;
        }
        return exit;
    };
    const tools::ChildResult child = tools::RunInChild([&](int) { return capture(); }, timeout);
    if (!child.problem.empty() || child.timedOut || child.signal != 0) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", timeout);
        const std::string why =
            child.timedOut ? "did not end within " + std::string(seconds) + " s (see --timeout)" : child.Failure();
        std::fprintf(stderr, "%s: the run %s\n", kTool, why.c_str());
        return kRunStopped;
    }
    return child.exitStatus;
}
