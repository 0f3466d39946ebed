// ours-frames: runs the demo's real WinMain headless in a run folder for a number of frames, with a
// given rasterizer thread count, and prints start-up to the first frame read back, frames per second
// and peak memory. Its twin on Mesa's llvmpipe is bench/peer.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "measure.h"
#include "testing/testing.h"

namespace {

const char kUsage[] =
    "usage: ours-frames [-C DIR] [--frames N] [--warmup N] [--threads N]\n"
    "\n"
    "Runs the demo headless in the run folder DIR (default: the current directory) for\n"
    "N warm-up frames (at least 1, default 10) and N timed frames (default 100), its picture read\n"
    "back at every Present, with N rasterizer threads (default 0: one per core).\n"
    "Prints one line: size, frames, startup_ms (process start to the first frame read\n"
    "back), fps (over the timed frames) and peak_mib (peak resident memory).\n";

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t launched = measure::LaunchTime(argv);
    measure::RunOptions args;
    for (int i = 1; i < argc; i += 2) {  // every option takes a value
        const std::string option = argv[i];
        if (option == "-h" || option == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (!measure::ReadRunOption(option, i + 1 < argc ? argv[i + 1] : nullptr, args)) {
            std::fprintf(stderr, "ours-frames: bad option or value: %s\n%s", argv[i], kUsage);
            return 2;
        }
    }

    measure::Result result;
    std::int64_t timedStart = 0, timedEnd = 0;
    standin::testing::RunOptions options;
    options.folder = args.folder;
    options.closeAfterFrame = args.warmup + args.frames;
    options.maxFrames = args.warmup + args.frames;
    options.rasterizerThreads = static_cast<unsigned>(args.threads);
    // The frame handed here is the presented picture copied to memory: the read-back.
    options.onFrame = [&](const standin::testing::Frame& frame) {
        const std::int64_t now = measure::NowNanoseconds();
        if (frame.index == 1) {
            result.startupMilliseconds = static_cast<double>(now - launched) / 1e6;
            result.width = frame.width;
            result.height = frame.height;
        }
        if (frame.index == args.warmup) timedStart = now;
        if (frame.index == args.warmup + args.frames) timedEnd = now;
    };
    const standin::testing::RunResult run = standin::testing::Run(options);
    if (!run.loaded) {
        std::fprintf(stderr, "ours-frames: the demo could not be loaded: %s\n", run.loadError.c_str());
        return 1;
    }
    for (const auto& box : run.messageBoxes)
        std::fprintf(stderr, "ours-frames: the demo said: %s: %s\n", box.caption.c_str(), box.text.c_str());
    if (run.framesPresented != args.warmup + args.frames || !run.messageBoxes.empty()) {
        std::fprintf(stderr, "ours-frames: the demo presented %d of %d frames\n", run.framesPresented,
                     args.warmup + args.frames);
        return 1;
    }
    result.frames = args.frames;
    result.framesPerSecond = args.frames / (static_cast<double>(timedEnd - timedStart) / 1e9);
    measure::Print("ours", result);
    return 0;
}
