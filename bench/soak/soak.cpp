// Soak: the real program headless for many frames, keys held and released in turn, printing the
// process's resident memory every few seconds, so growth over a long run shows.
//
//   soak FRAMES [--size WIDTHxHEIGHT] [--every SECONDS]
#include <windows.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "testing/testing.h"

namespace {

// Takes the second field of statm, the resident size in pages, and scales it by the page size:
// 2500 pages of 4096 bytes are 10000 KiB. Returns -1 when the file cannot be opened or parsed.
long ResidentKiB() {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (!file) return -1;
    long size = 0, resident = 0;
    const bool read = std::fscanf(file, "%ld %ld", &size, &resident) == 2;
    std::fclose(file);
    return read ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// Returns 2 so that main can return the call directly, keeping bad arguments apart from a failed
// run, which exits with 1.
int Usage(const char* problem) {
    std::fprintf(stderr, "soak: %s\nusage: soak FRAMES [--size WIDTHxHEIGHT] [--every SECONDS]\n", problem);
    return 2;
}

// Keys of frame n: each key of the demo in turn held for 90 frames, then 30 frames with none, with
// two keys together every third turn (opposite ones included).
std::vector<int> KeysOf(int frame) {
    // Opposite keys are neighbours here, which is how a pair can cancel out: frame 250 is turn 2,
    // phase 10, and holds VK_UP with VK_DOWN.
    static const int keys[] = {VK_LEFT, VK_RIGHT, VK_UP, VK_DOWN, 'A', 'D', 'W', 'S'};
    const int turn = frame / 120, phase = frame % 120;
    if (phase >= 90) return {};
    std::vector<int> held = {keys[turn % 8]};
    if (turn % 3 == 2) held.push_back(keys[(turn + 1) % 8]);
    return held;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage("no frame count");
    const long frames = std::strtol(argv[1], nullptr, 10);
    // Text without digits parses as 0 and is refused here. The upper limit also keeps the casts to
    // int below from overflowing.
    if (frames < 1 || frames > 100000000) return Usage("the frame count must be 1 to 100000000");
    int width = 640, height = 480;
    double every = 5.0;
    for (int i = 2; i < argc; ++i) {
        // An option given last, without its value, fails the i + 1 test and ends up as an unknown
        // argument.
        if (!std::strcmp(argv[i], "--size") && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2 || width < 1 || height < 1 || width > 8192 ||
                height > 8192)
                return Usage("--size takes WIDTHxHEIGHT, each 1 to 8192");
        } else if (!std::strcmp(argv[i], "--every") && i + 1 < argc) {
            every = std::strtod(argv[++i], nullptr);
            // Written as a negation so that NaN is refused too, along with zero, negatives and
            // text that is not a number.
            if (!(every > 0)) return Usage("--every takes a positive number of seconds");
        } else {
            return Usage((std::string("unknown argument ") + argv[i]).c_str());
        }
    }

    testsupport::RunFolder folder;
    // Must be written before Run, since the program reads its size from this file at start-up.
    folder.Write("settings.ini", "width = " + std::to_string(width) + "\nheight = " + std::to_string(height) + "\n");
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point next = start;
    // A negative first means that no report has been made yet. The peak covers only the reported
    // samples, not what happens between them.
    long first = -1, peak = 0;
    auto report = [&](long frame) {
        const long resident = ResidentKiB();
        if (first < 0) first = resident;
        if (resident > peak) peak = resident;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("frame %9ld  %8.1f s  resident %8ld KiB  (%+ld KiB since the first frame)\n", frame, seconds,
                    resident, resident - first);
        // Flushed each time so that progress shows at once even when the output goes to a pipe or
        // file.
        std::fflush(stdout);
    };

    standin::testing::RunOptions options;
    options.folder = folder.Path();
    options.closeAfterFrame = static_cast<int>(frames);
    options.maxFrames = static_cast<int>(frames);
    options.keysHeld = [](int frame) { return KeysOf(frame); };
    options.afterFrame = [&](int frame, HWND) {
        // Frame 1 sets the baseline and the last frame is always reported; in between, the clock
        // decides.
        if (frame == 1 || frame == frames || Clock::now() >= next) {
            report(frame);
            // Counted from now rather than from the previous deadline, so a long stall causes one
            // report and not a burst.
            next = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(every));
        }
    };
    const standin::testing::RunResult result = standin::testing::Run(options);
    if (!result.loaded) {
        std::fprintf(stderr, "soak: %s\n", result.loadError.c_str());
        return 1;
    }
    // The last figure is sampled after Run has returned, so it shows what the process still holds
    // then, and it is not part of the peak.
    std::printf("%d frames at %dx%d, exit code %d, %zu message boxes, %d objects left; resident first %ld KiB, "
                "peak %ld KiB, last %ld KiB\n",
                result.framesPresented, width, height, result.exitCode, result.messageBoxes.size(),
                result.liveObjects, first, peak, ResidentKiB());
    // Success means all frames presented, no message box and no object left. Memory growth is only
    // printed; it does not change the exit code.
    return result.framesPresented == frames && result.messageBoxes.empty() && result.liveObjects == 0 ? 0 : 1;
}
