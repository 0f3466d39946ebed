// The real scene through the harness: the program's Graphics::Initialize, Update and Render on the
// software device, at two sizes, with one rasterizer thread and with one per core. Also counts the
// allocations of the timed frames, which should be none once the device is warm: the harness's own
// copy of each presented frame is the one expected per frame.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>

#include "TempFolder.h"
#include "measure.h"
#include "testing/testing.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

// Counting replacements of the global allocation functions; malloc and free stand behind them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kWarmFrames = 5;
constexpr int kTimedFrames = 30;

void SceneFrames(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const unsigned threads = static_cast<unsigned>(state.range(2));
    testsupport::RunFolder folder;
    folder.Write("settings.ini", "width = " + std::to_string(width) + " height = " + std::to_string(height));
    double seconds = 0.0;
    long allocated = 0;
    for (auto _ : state) {
        using Clock = std::chrono::steady_clock;
        Clock::time_point start, end;
        standin::testing::RunOptions options;
        options.folder = folder.Path();
        options.closeAfterFrame = kWarmFrames + kTimedFrames;
        options.rasterizerThreads = threads;
        options.keysHeld = [](int) { return std::vector<int>{VK_RIGHT, 'D'}; };  // keep the picture changing
        long before = 0;
        options.onFrame = [&](const standin::testing::Frame& frame) {
            if (frame.index == kWarmFrames) start = Clock::now(), before = allocations.load();
            if (frame.index == kWarmFrames + kTimedFrames) end = Clock::now(), allocated += allocations.load() - before;
        };
        const auto result = standin::testing::Run(options);
        if (result.framesPresented != kWarmFrames + kTimedFrames || !result.messageBoxes.empty()) {
            state.SkipWithError("the scene did not run cleanly");
            return;
        }
        const double perFrame = std::chrono::duration<double>(end - start).count() / kTimedFrames;
        state.SetIterationTime(perFrame);
        seconds += perFrame;
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()) / seconds);
    state.counters["allocs/frame"] =
        static_cast<double>(allocated) / (static_cast<double>(state.iterations()) * kTimedFrames);
    state.counters["threads"] = threads ? threads : measure::UsableCores();
}

BENCHMARK(SceneFrames)
    ->ArgNames({"width", "height", "threads"})
    ->Args({640, 480, 1})
    ->Args({640, 480, 0})
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 0})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
