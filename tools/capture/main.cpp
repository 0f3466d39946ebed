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
#include "demo_run.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;

const char kTool[] = "capture";
// Joins this tool's own lines with the pieces in kDemoRunHelp, which cover the options main offers
// to run.Take first. Nothing ties this text to the option loop in main, so an option added there
// needs its lines here too.
std::string UsageText() {
    const tools::DemoRunHelp& run = tools::kDemoRunHelp;
    return std::string(
               "usage: capture [options]\n"
               "\n"
               "Runs the demo headless in a run folder (settings.ini and data/), with keys held\n"
               "as scripted and a fixed time per frame, and writes chosen frames as PNG files\n"
               "(RGB, the size of the demo's back buffer). The folder is only read.\n"
               "\n"
               "options:\n") +
           run.folder +
           "  -n, --frames N           frames to run; the window is closed after frame N\n"
           "                           (default 1)\n" +
           run.secondsPerFrame + run.hold +
           "  --write N[,N...]         frames to write (default: the last frame)\n"
           "  --write-all              write every frame\n"
           "  -o, --out PATTERN        file names; one %d or %0Nd stands for the frame\n"
           "                           number, %% for a percent sign (default frame-%04d.png);\n"
           "                           a plain name does when one frame is written.\n"
           "                           Relative to the current directory, not to DIR.\n"
           "                           '-' writes the one frame asked for to standard\n"
           "                           output, and the summary to standard error.\n" +
           run.screen + run.timeout +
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
}

using tools::kMaxFrames;

// An output pattern: literal text around one frame-number field.
struct Pattern {
    // Held as plain text, with "%%" already turned into '%': "a%%b-%03d.png" gives `before` "a%b-"
    // and `after` ".png".
    std::string before, after;
    int width = 0;  // zero-padded digits; 0 for none
    bool numbered = false;  // false: one frame, named by `before` alone
    std::string Name(int frame) const {
        // Every frame gets the same name here, which is why ParsePattern refuses such a pattern
        // when more than one file is to be written.
        if (!numbered) return before;
        std::string digits = std::to_string(frame);
        // The width is a minimum, not a limit: with width 4, frame 7 becomes "0007" and frame
        // 12345 stays "12345".
        if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
        return before + digits + after;
    }
};

// `frames` files are written: a name without a frame number does for one.
bool ParsePattern(const std::string& text, long long frames, Pattern& pattern, std::string& problem) {
    bool haveField = false;
    // Literal text is appended to `before` until the frame field is met and to `after` from then
    // on, so `pattern` has to come in empty.
    std::string* part = &pattern.before;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *part += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '%') {
            *part += '%';
            // Steps over the second '%' so that it does not start a field of its own: "%%d" comes
            // out as the literal text "%d".
            ++i;
            continue;
        }
        // `j` looks ahead past the '%' while `i` stays, and ends on the 'd' of a valid field. For
        // "%04d" it passes '0' and '4', leaving width 4.
        std::size_t j = i + 1;
        int width = 0;
        if (j < text.size() && text[j] == '0') {
            ++j;
            // Takes a single digit. For "%012d" the width becomes 1 and `j` stops on '2', which
            // the test for 'd' below then refuses.
            if (j < text.size() && text[j] >= '1' && text[j] <= '9') width = text[j++] - '0';
            else j = text.size();  // "%0" alone, or a width of more than one digit
        }
        // The size test comes first because a '%' at the very end leaves `j` past the text. A
        // width without the zero, as in "%4d", is refused here as well.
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
        // Leaves `i` on the 'd'; the loop's own increment moves on to the text after the field.
        i = j;
    }
    // Without a field, each frame would replace the file of the one before. "a.png" passes for one
    // frame and fails for "--write 1,2".
    if (!haveField && frames != 1) {
        problem = "--out " + text + " has no frame number (%d) for the " + std::to_string(frames) + " frames written";
        return false;
    }
    // Frame 1 can stand for any number, since digits change neither whether the name is empty nor
    // whether it ends in '/'. This refuses an empty pattern and one like "out/".
    if (pattern.Name(1).empty() || pattern.Name(1).back() == '/') {
        problem = "--out " + text + " names no file";
        return false;
    }
    return true;
}

}  // namespace

// Checks the whole command line and the output folder before anything is run, then passes the run
// itself to RunInChild as a lambda whose result is an exit code.
int main(int argc, char** argv) {
    std::string outText = "frame-%04d.png", writeText;
    long long frames = 1;
    bool writeAll = false;
    tools::DemoRun run;

    const std::string usage = UsageText();
    tools::Arguments args(argc, argv);
    while (args.Next()) {
        int exitCode = -1;
        if (run.Take(kTool, usage, args, exitCode)) {
            // A code from 0 up ends the tool at once; the -1 set above means the option was taken
            // and the walk goes on.
            if (exitCode >= 0) return exitCode;
            continue;
        }
        const std::string& arg = args.Name();
        std::string value, problem;
        auto needValue = [&]() { return args.Value(value, problem); };
        if (arg == "-n" || arg == "--frames") {
            if (!needValue()) return tools::UsageError(kTool, problem);
            if (!tools::ParseInteger(value, 1, kMaxFrames, frames))
                return tools::UsageError(kTool, "--frames takes a whole number from 1 to 1000000, not '" + value + "'");
        } else if (arg == "--write") {
            if (!needValue()) return tools::UsageError(kTool, problem);
            // Repeated options add up: "--write 1 --write 3" is read as "1,3".
            writeText += (writeText.empty() ? "" : ",") + value;
        } else if (arg == "--write-all") {
            writeAll = true;
        } else if (arg == "-o" || arg == "--out") {
            if (!needValue()) return tools::UsageError(kTool, problem);
            outText = value;
        } else {
            return tools::UsageError(kTool, "unknown option '" + arg + "'");
        }
        // Value clears the inline flag when it takes the text after '=', so the flag is still set
        // here only for an option that never asked for a value, such as "--write-all=yes".
        if (args.HasInlineValue()) return tools::UsageError(kTool, "option " + arg + " takes no value");
    }

    // A set drops duplicates and keeps the frames in rising order: "3,1,3" becomes {1, 3} and
    // counts as two files. It stays empty with --write-all.
    std::set<int> toWrite;
    if (writeAll && !writeText.empty())
        return tools::UsageError(kTool, "--write and --write-all exclude each other");
    if (!writeText.empty()) {
        // Split keeps empty pieces and ParseInteger refuses them, so "1,,2" is a usage error.
        for (const std::string& piece : tools::Split(writeText, ",")) {
            long long frame = 0;
            if (!tools::ParseInteger(piece, 1, kMaxFrames, frame))
                return tools::UsageError(kTool, "--write takes frame numbers from 1, not '" + piece + "'");
            // Compared after the option loop because --frames may follow --write on the command
            // line.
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
    // With --write-all the set is empty, so the count has to come from `frames`.
    const long long frameCount = writeAll ? frames : static_cast<long long>(toWrite.size());
    if (toStdout) {
        // The count decides, not the option used: --write-all with the default single frame passes
        // too.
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
        return tools::kRunFileError;
    }
    // A relative pattern is placed under `here`, while an absolute one replaces it. From "/work",
    // "out/f-%d.png" gives the folder "/work/out". For "-" the pattern is empty and the result is
    // not used.
    const fs::path outParent = (here / pattern.Name(1)).parent_path();
    // Tested before the run, so that a mistyped folder is reported at once and not after all the
    // frames have been computed. The folder is not created.
    if (!toStdout && !fs::is_directory(outParent, error)) {
        std::fprintf(stderr, "%s: cannot write %s: %s is not a folder\n", kTool, pattern.Name(1).c_str(),
                     outParent.string().c_str());
        return tools::kRunFileError;
    }
    if (!run.FolderUsable(kTool)) return tools::kRunFileError;

    // Sets up the frame callback, runs the demo, then turns the outcome into an exit code. It
    // refers to main's locals, which therefore have to stay alive until RunInChild returns.
    auto capture = [&]() -> int {
        standin::testing::RunOptions options;
        run.Apply(static_cast<int>(frames), options);
        struct Written {
            std::string name;
            int width, height;
            bool ok;
        };
        // Failures are noted here and not acted on in the callback, so one file that cannot be
        // written does not keep later frames from being tried.
        std::vector<Written> written;
        options.onFrame = [&](const standin::testing::Frame& frame) {
            // The numbers in `toWrite` start at 1, so frame.index has to count the same way.
            if (!writeAll && toWrite.count(frame.index) == 0) return;
            const std::string name = toStdout ? "standard output" : pattern.Name(frame.index);
            const std::string png = tools::EncodePng(frame.pixels.data(), frame.width, frame.height);
            std::string problem;
            // An empty PNG counts as a failure and skips WriteOutput, so an existing file is not
            // replaced by an empty one.
            const bool ok =
                !png.empty() && tools::WriteOutput(toStdout ? "-" : (here / name).string(), png, problem);
            written.push_back({name, frame.width, frame.height, ok});
            // Told at once, so that what was written is known even if the program crashes later.
            if (ok) {
                std::fprintf(report, "%s: wrote %s (%dx%d, %zu bytes)\n", kTool, name.c_str(), frame.width,
                             frame.height, png.size());
                // stdio may hold back text sent to a file or pipe, and a crash would lose it.
                std::fflush(report);
            }
        };

        const standin::testing::RunResult result = standin::testing::Run(options);
        if (!tools::SayRunResult(kTool, result)) return tools::kRunNotRun;

        int exit = tools::kRunDone;
        for (const Written& file : written) {
            if (file.ok) continue;
            std::fprintf(stderr, "%s: cannot write %s\n", kTool, file.name.c_str());
            exit = tools::kRunFileError;
        }
        std::vector<int> missing;
        // With 5 frames presented, {3, 8} leaves 8 missing. With --write-all the set is empty, so
        // nothing is listed.
        for (int frame : toWrite)
            if (frame > result.framesPresented) missing.push_back(frame);
        std::fprintf(report, "%s: %d of %lld frames presented, program exit code %d\n", kTool, result.framesPresented, frames,
                    result.exitCode);
        // Comes before the missing frames and overrides a file error, since a run without any
        // frame has its own exit code.
        if (result.framesPresented == 0) {
            std::fprintf(stderr, "%s: the program presented no frame\n", kTool);
            return tools::kRunNotRun;
        }
        if (!missing.empty()) {
            std::string list;
            for (int frame : missing) list += (list.empty() ? "" : ", ") + std::to_string(frame);
            std::fprintf(stderr, "%s: not written, the run ended before: frame %s\n", kTool, list.c_str());
            // A file error found above keeps its exit code; the missing frames are still listed on
            // standard error.
            if (exit == tools::kRunDone) exit = tools::kRunMissing;
        }
        return exit;
    };
    return run.RunInChild(kTool, capture);
}
