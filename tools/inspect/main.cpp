// inspect: runs the demo headless as capture does and records one frame: every platform call, each
// draw's picture, depth, pixels and state, a pixel's history and its shaders stepped.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "arguments.h"
#include "demo_run.h"
#include "record.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;

const char kTool[] = "inspect";
// Built at run time rather than kept as one literal, because the texts for the options that
// DemoRun handles come from kDemoRunHelpBrief. The std::string around the first block is what lets
// the + signs join the pieces.
std::string UsageText() {
    const tools::DemoRunHelp& run = tools::kDemoRunHelpBrief;
    return std::string(
               "usage: inspect [options] --frame N -o OUT\n"
               "       inspect [options] --frame N --pixel X,Y [--draw K (--trace | --vertex V)]\n"
               "\n"
               "Runs the demo headless in a run folder as capture does (the same keys, time and\n"
               "pictures) and records frame N: every platform call with its arguments and result,\n"
               "and for each draw the picture after it, its depth, the pixels it wrote, its\n"
               "vertex declaration, shaders, constants, textures and render states.\n"
               "\n"
               "options:\n") +
           run.folder + "  --frame N                the frame to record, from 1 (default 1)\n" +
           run.secondsPerFrame + run.hold + run.screen + run.timeout +
           "  -o, --out OUT            write OUT/frame.json, OUT/index.html (open it in a\n"
           "                           browser), the pictures and the pixel shader's trace\n"
           "                           for every pixel of each draw; OUT is made if missing\n"
           "  --pixel X,Y              print the pixel's history: each draw that covered it,\n"
           "                           what decided it, and the final colour. Repeatable;\n"
           "                           frame.json gets all their fragments\n"
           "  --draw K                 the draw (from 1 in the frame) for --trace and --vertex\n"
           "  --trace                  print the pixel shader's run for --pixel in draw K\n"
           "  --vertex V               print the vertex shader's run for vertex V of draw K\n"
           "                           (V as the vertex buffer numbers it)\n"
           "  -h, --help               show this text\n"
           "  --version                show the version\n"
           "\n"
           "exit codes: 0 done, 1 the program could not be loaded or did not present frame N,\n"
           "2 bad command line, 3 a file could not be read or written (the run folder\n"
           "included), 4 the draw or pixel asked for is not in the frame, 5 the program\n"
           "crashed or ran past --timeout\n";
}

// Accepts exactly two whole numbers around one comma: "10,20" gives x = 10 and y = 20, while "10"
// and "1,2,3" fail on the part count. The pixel is left untouched on failure. Whether it lies
// inside the picture can't be told here, since the frame's size is known only after the run.
bool ParsePixel(const std::string& text, inspect::Pixel& pixel) {
    const std::vector<std::string> parts = tools::Split(text, ",");
    long long x = 0, y = 0;
    if (parts.size() != 2 || !tools::ParseInteger(parts[0], 0, 16383, x) || !tools::ParseInteger(parts[1], 0, 16383, y))
        return false;
    // The casts cannot lose anything, as both numbers were held to 0..16383 above.
    pixel.x = static_cast<int>(x), pixel.y = static_cast<int>(y);
    return true;
}

}  // namespace

// Works in three stages: read the options and refuse combinations that make no sense, prepare the
// folders, then hand the record lambda to RunInChild. Bad command lines therefore end before
// anything is created or run.
int main(int argc, char** argv) {
    std::string outText;
    inspect::Options options;
    long long frame = 1;
    tools::DemoRun demo;

    const std::string usage = UsageText();
    tools::Arguments args(argc, argv);
    while (args.Next()) {
        int exitCode = -1;
        // The shared run options get the first look at each argument. A true result with exitCode
        // still negative means the option was taken and the loop goes on; zero or more ends the
        // program with that code.
        if (demo.Take(kTool, usage, args, exitCode)) {
            if (exitCode >= 0) return exitCode;
            continue;
        }
        const std::string& arg = args.Name();
        std::string value, problem;
        // Fills value and problem through the captured references, so each branch reads its text
        // from value on success and its error from problem on failure.
        auto needValue = [&]() { return args.Value(value, problem); };
        if (arg == "--frame") {
            if (!needValue()) return tools::UsageError(kTool, problem);
            if (!tools::ParseInteger(value, 1, tools::kMaxFrames, frame))
                return tools::UsageError(kTool, "--frame takes a whole number from 1 to 1000000, not '" + value + "'");
        } else if (arg == "-o" || arg == "--out") {
            if (!needValue()) return tools::UsageError(kTool, problem);
            if (value.empty() || value == "-") return tools::UsageError(kTool, "--out needs a folder name");
            outText = value;
        } else if (arg == "--pixel") {
            if (!needValue()) return tools::UsageError(kTool, problem);
            inspect::Pixel pixel;
            if (!ParsePixel(value, pixel)) return tools::UsageError(kTool, "--pixel takes X,Y (from 0), not '" + value + "'");
            // Kept in command-line order, which is also the order the histories are printed in; a
            // pixel given twice is printed twice.
            options.pixels.push_back(pixel);
        } else if (arg == "--draw") {
            if (!needValue()) return tools::UsageError(kTool, problem);
            long long draw = 0;
            if (!tools::ParseInteger(value, 1, 1000000, draw))
                return tools::UsageError(kTool, "--draw takes a draw number from 1, not '" + value + "'");
            options.draw = static_cast<int>(draw);
        } else if (arg == "--trace") {
            options.trace = true;
        } else if (arg == "--vertex") {
            if (!needValue()) return tools::UsageError(kTool, problem);
            // Zero is a valid vertex, so a negative options.vertex stands for "not asked for" in
            // the checks below, whereas options.draw can use 0 for that because draws count from
            // 1.
            if (!tools::ParseInteger(value, 0, 0x7FFFFFFF, options.vertex))
                return tools::UsageError(kTool, "--vertex takes a vertex number from 0, not '" + value + "'");
        } else {
            return tools::UsageError(kTool, "unknown option '" + arg + "'");
        }
        // Reached after a branch has handled its option. It matters for --trace, which never asks
        // for a value and would otherwise ignore one attached to it.
        if (args.HasInlineValue()) return tools::UsageError(kTool, "option " + arg + " takes no value");
    }
    // These are the three requests that lead to output. --trace is not among them because it needs
    // a --pixel anyway.
    if (outText.empty() && options.pixels.empty() && options.vertex < 0)
        return tools::UsageError(kTool, "nothing to do: give -o OUT, --pixel X,Y or --draw K --vertex V");
    // Exactly one pixel is required because the trace step reads options.pixels[0] and no other.
    if (options.trace && (options.pixels.size() != 1 || options.draw == 0))
        return tools::UsageError(kTool, "--trace needs one --pixel and a --draw");
    if (options.vertex >= 0 && options.draw == 0) return tools::UsageError(kTool, "--vertex needs a --draw");
    if (options.draw && !options.trace && options.vertex < 0)
        return tools::UsageError(kTool, "--draw goes with --trace or --vertex");
    options.frame = static_cast<int>(frame);
    // Ties the traces for every pixel to having an output folder, which is where they are written.
    options.traceAll = !outText.empty();

    if (!demo.FolderUsable(kTool)) return tools::kRunFileError;
    std::error_code error;
    if (!outText.empty()) {
        // Made absolute at once, so later writes do not depend on the current folder. If this
        // fails, CreateFolder is not tried, and the message takes its reason from error instead of
        // problem.
        options.out = fs::absolute(outText, error).string();
        std::string problem;
        if (error || !tools::CreateFolder(options.out, problem)) {
            std::fprintf(stderr, "%s: cannot make %s: %s\n", kTool, outText.c_str(),
                         error ? error.message().c_str() : problem.c_str());
            return tools::kRunFileError;
        }
    }

    // Does the recording and all the printing, and returns the exit code. The order matters:
    // collect during the run, detach the call recorder, rule out a failed run, a file problem or
    // an absent frame, let the recorder finish, and only then write files and answer the pixel,
    // trace and vertex requests.
    auto record = [&]() -> int {
        inspect::Recorder recorder(options);
        std::vector<standin::RecordedCall> calls;
        int presents = 0;
        std::string problem;
        standin::SetCallRecorder([&](standin::RecordedCall&& call) {
            // Compared before the call is moved into the list, since its name may be gone
            // afterwards.
            const bool present = call.call == "IDirect3DDevice9::Present";
            // presents counts the frames already completed. For frame 3, calls are kept while it
            // equals 2: everything after the second Present up to and including the third. For
            // frame 1 that includes all calls made before the first Present, such as set-up.
            if (presents == options.frame - 1) calls.push_back(std::move(call));
            // Counted after the call is stored, so a Present belongs to the frame it ends.
            if (present) ++presents;
        });
        standin::testing::RunOptions run;
        demo.Apply(options.frame, run);
        run.drawInputs = true;
        run.onDraw = [&](int n, int draw, const standin::d3d9::DrawRecord& drawRecord) {
            // Once problem holds a message, further draws are skipped, so the first failure is the
            // one reported.
            if (n == options.frame && problem.empty()) recorder.Draw(draw, drawRecord, problem);
        };
        run.onFrame = [&](const standin::testing::Frame& picture) {
            if (picture.index != options.frame) return;
            inspect::Recording& r = recorder.recording();
            r.final.assign(picture.pixels.begin(), picture.pixels.end());
            r.width = picture.width, r.height = picture.height;
            r.presented = true;
        };
        const standin::testing::RunResult result = standin::testing::Run(run);
        // Must come before any return below: the callback holds references to calls and presents,
        // which die with this lambda.
        standin::SetCallRecorder(nullptr);
        if (!tools::SayRunResult(kTool, result)) return tools::kRunNotRun;
        if (!problem.empty()) {
            std::fprintf(stderr, "%s: %s\n", kTool, problem.c_str());
            return tools::kRunFileError;
        }
        inspect::Recording& recording = recorder.recording();
        if (!recording.presented) {
            std::fprintf(stderr, "%s: the run ended before frame %d was presented (%d presented)\n", kTool,
                         options.frame, result.framesPresented);
            return tools::kRunNotRun;
        }
        // Hands over the call list, so calls must not be used after this. It comes before the JSON
        // and the printing, which read the recording through the reference taken above.
        recorder.Finish(std::move(calls));

        if (!options.out.empty()) {
            // Kept in a variable because it is used twice, as frame.json itself and as input to
            // the page's script.
            const std::string json = inspect::FrameJson(recording);
            // The chain stops at the first write that fails, so problem describes that file; files
            // written before it stay in the folder.
            if (!recorder.Write("frame.png", tools::EncodePng(recording.final.data(), recording.width, recording.height),
                                problem) ||
                !recorder.Write("frame.json", json, problem) ||
                !recorder.Write("frame.js", inspect::PageScript(recording, json, options.out), problem) ||
                !recorder.Write("index.html", inspect::PageHtml(), problem)) {
                std::fprintf(stderr, "%s: %s\n", kTool, problem.c_str());
                return tools::kRunFileError;
            }
            // With pixels requested, this status line goes to stderr to keep it out of the history
            // or trace on stdout.
            std::fprintf(options.pixels.empty() ? stdout : stderr,
                         "%s: recorded frame %d (%zu calls, %zu draws) into %s\n", kTool, options.frame,
                         recording.calls.size(), recording.draws.size(), outText.c_str());
        }
        int exit = tools::kRunDone;
        // A pixel outside the picture sets the exit code but does not stop the others. In a
        // 640-wide frame, x = 639 is the last that passes. With --draw given, the histories are
        // left out and only the bounds check remains.
        for (const inspect::Pixel& pixel : options.pixels) {
            if (pixel.x >= recording.width || pixel.y >= recording.height) {
                std::fprintf(stderr, "%s: pixel %d,%d lies outside the %dx%d frame\n", kTool, pixel.x, pixel.y,
                             recording.width, recording.height);
                exit = tools::kRunMissing;
                continue;
            }
            if (options.draw == 0) std::fputs(inspect::PixelHistory(recording, pixel.x, pixel.y).c_str(), stdout);
        }
        if (options.draw) {
            // Draws count from 1 but the vector from 0: with 12 draws, --draw 12 reads element 11
            // and --draw 13 is refused.
            if (options.draw > static_cast<int>(recording.draws.size())) {
                std::fprintf(stderr, "%s: frame %d has %zu draws, not %d\n", kTool, options.frame,
                             recording.draws.size(), options.draw);
                return tools::kRunMissing;
            }
            const inspect::DrawInfo& draw = recording.draws[static_cast<std::size_t>(options.draw - 1)];
            // Skipped if the pixel was already reported as outside the frame; a vertex request is
            // still answered.
            if (options.trace && exit == tools::kRunDone) {
                const inspect::Pixel& pixel = options.pixels[0];
                const auto trace = draw.pixelTraces.find({pixel.x, pixel.y});
                // Tested before the lookup result, so a draw without a pixel shader gets its real
                // reason rather than being reported as not covering the pixel.
                if (!draw.hasPixelShader) {
                    std::fprintf(stderr, "%s: draw %d has no pixel shader to trace\n", kTool, options.draw);
                    exit = tools::kRunMissing;
                } else if (trace == draw.pixelTraces.end()) {
                    std::fprintf(stderr, "%s: draw %d did not cover pixel %d,%d\n", kTool, options.draw, pixel.x, pixel.y);
                    exit = tools::kRunMissing;
                } else {
                    std::printf("pixel shader of draw %d (call %d) at pixel %d,%d\n", draw.number, draw.call, pixel.x,
                                pixel.y);
                    std::fputs(inspect::TraceText(trace->second).c_str(), stdout);
                }
            }
            if (options.vertex >= 0) {
                if (!draw.vertexTrace.ran) {
                    std::fprintf(stderr, "%s: %s\n", kTool, draw.vertexTrace.problem.c_str());
                    exit = tools::kRunMissing;
                } else {
                    std::printf("vertex shader of draw %d (call %d) on vertex %lld\n", draw.number, draw.call,
                                options.vertex);
                    std::fputs(inspect::TraceText(draw.vertexTrace).c_str(), stdout);
                }
            }
        }
        // One request that could not be met is enough to make this kRunMissing, even if others
        // printed their results.
        return exit;
    };
    return demo.RunInChild(kTool, record);
}
