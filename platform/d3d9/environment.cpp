/*
 * Reads the settings that come from environment variables and measures the frame rate when one of
 * them asks for it. A value that cannot be used is reported on standard error and the default
 * stands. CountPresentedFrame is to be called once per presented frame; it feeds two histograms of
 * frame times, one printed and emptied at each interval, the other kept for the summary of the
 * whole run. That state has no lock, so calls must not overlap.
 */
#include "d3d9/environment.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace standin::d3d9 {
namespace {

using Clock = std::chrono::steady_clock;

// A variable's number; false when it is unset or empty, or (told once on standard error) when it is
// not a plain number (a whole one when `whole`) within [min, max].
bool NumberFromEnvironment(const char* name, double min, double max, bool whole, const char* meaning,
                           double& value) {
    // On each failure value is left as it was, so callers set their default in it first.
    const char* text = std::getenv(name);
    if (!text || !*text) return false;
    char* end = nullptr;
    const double number = std::strtod(text, &end);
    // Text after the number, as in "4x", leaves end short of the terminator. The test for finite
    // values is needed because strtod also accepts "nan" and "inf", and a NaN would pass both
    // range comparisons.
    if (*end != '\0' || !std::isfinite(number) || number < min || number > max ||
        (whole && number != std::floor(number))) {
        std::fprintf(stderr, "standin: %s takes %s (%g to %g), not '%s'; it is ignored\n", name, meaning, min, max,
                     text);
        return false;
    }
    value = number;
    return true;
}

// Frame times in buckets 1 % wide from 10 microseconds up, so that percentiles of a run of any length
// need no list of its frames; a percentile is off by at most half a bucket.
class FrameTimes {
public:
    void Add(double seconds) {
        // The bucket is the number of 1 % steps above kFirst: 10 ms is 1000 times kFirst, ln 1000
        // / ln 1.01 = 694.2, so bucket 694. Raising shorter times to kFirst keeps the logarithm
        // from going negative, which the cast to an unsigned index could not take.
        const double steps = std::log(std::max(seconds, kFirst) / kFirst) / std::log(kGrowth);
        ++counts_[std::min<std::size_t>(static_cast<std::size_t>(steps), kBuckets - 1)];
        ++frames_;
        longest_ = std::max(longest_, seconds);
    }
    long long Frames() const { return frames_; }
    double Longest() const { return longest_; }
    // The frame time that `share` of the frames (0 to 1) do not exceed.
    double Percentile(double share) const {
        // At least 1, so that a share of 0 means the shortest frame; half of 5 frames is rank 3.
        const long long rank = std::max(1LL, static_cast<long long>(std::ceil(share * frames_)));
        long long seen = 0;
        for (std::size_t i = 0; i < kBuckets; ++i) {
            seen += counts_[i];
            // Answers with the middle of the bucket, about 10.03 ms for bucket 694, but never more
            // than the longest frame seen.
            if (seen >= rank) return std::min(longest_, kFirst * std::pow(kGrowth, i + 0.5));
        }
        return longest_;
    }

private:
    static constexpr double kFirst = 1e-5;
    static constexpr double kGrowth = 1.01;
    static constexpr std::size_t kBuckets = 1400;  // up to about 11 seconds; longer frames share the last
    std::array<long long, kBuckets> counts_{};
    long long frames_ = 0;
    double longest_ = 0;
};

void Print(const char* what, const FrameTimes& times, double seconds) {
    if (times.Frames() == 0 || seconds <= 0) return;
    std::fprintf(stderr,
                 "standin: %s%.1f fps over %.1f s (%lld frames); frame time ms: median %.2f, 90%% %.2f, "
                 "99%% %.2f, max %.2f\n",
                 what, times.Frames() / seconds, seconds, times.Frames(), times.Percentile(0.5) * 1e3,
                 times.Percentile(0.9) * 1e3, times.Percentile(0.99) * 1e3, times.Longest() * 1e3);
    std::fflush(stderr);
}

struct FrameReport {
    // Stays 0 unless STANDIN_FPS holds a usable number, and CountPresentedFrame then returns at
    // once.
    double interval = 0;  // seconds between reports; 0 when off
    bool started = false;
    Clock::time_point first, last, intervalStart;
    FrameTimes run, recent;
};

FrameReport& Report() {
    static FrameReport report = [] {
        FrameReport made;
        NumberFromEnvironment("STANDIN_FPS", 0.1, 3600, false, "the seconds between frame-rate reports", made.interval);
        return made;
    }();
    return report;
}

void ReportAtExit() { ReportTheWholeRun(); }

}  // namespace

// Clears started after printing, so a second call, such as the one at exit, prints nothing unless
// frames were presented in between. The next frame then begins a new run.
void ReportTheWholeRun() {
    FrameReport& report = Report();
    if (!report.started) return;
    Print("whole run: ", report.run, std::chrono::duration<double>(report.last - report.first).count());
    report.started = false;
    report.run = FrameTimes();
    report.recent = FrameTimes();
}

unsigned RasterizerThreadsOrEnvironment(unsigned chosen) {
    // Read once per process, so a bad value is told once. The range starts at 1, which leaves 0 to
    // mean that nothing was set.
    static const unsigned fromEnvironment = [] {
        double threads = 0;
        NumberFromEnvironment("STANDIN_RASTER_THREADS", 1, 256, true, "a whole number of threads", threads);
        return static_cast<unsigned>(threads);
    }();
    return chosen != 0 ? chosen : fromEnvironment;
}

cpu::Isa ShaderIsaFromEnvironment() {
    const cpu::Isa widest = cpu::Widest();
    const char* want = std::getenv("STANDIN_SHADER_ISA");
    if (!want || !*want) return widest;
    for (cpu::Isa named : {cpu::Isa::Portable, cpu::Isa::Avx2, cpu::Isa::Avx512}) {
        if (std::strcmp(want, cpu::Name(named)) != 0) continue;
        // A known name this processor cannot run falls back to the widest set, with its own
        // message.
        if (cpu::Has(named)) return named;
        std::fprintf(stderr, "standin: STANDIN_SHADER_ISA=%s: this processor cannot run it; %s is used\n", want,
                     cpu::Name(widest));
        return widest;
    }
    std::fprintf(stderr, "standin: STANDIN_SHADER_ISA takes portable, avx2 or avx512, not '%s'; it is ignored\n", want);
    return widest;
}

bool InterpreterFromEnvironment() {
    const char* v = std::getenv("STANDIN_SHADER_INTERPRETER");
    // Unset, empty and "0" all mean off, and so does a bad value; JitFromEnvironment below
    // defaults to on instead.
    if (!v || !*v || std::strcmp(v, "0") == 0) return false;
    if (std::strcmp(v, "1") == 0) return true;
    std::fprintf(stderr, "standin: STANDIN_SHADER_INTERPRETER takes 0 or 1, not '%s'; it is ignored\n", v);
    return false;
}

bool JitFromEnvironment() {
    const char* v = std::getenv("STANDIN_SHADER_JIT");
    if (!v || !*v || std::strcmp(v, "1") == 0) return true;
    if (std::strcmp(v, "0") == 0) return false;
    std::fprintf(stderr, "standin: STANDIN_SHADER_JIT takes 0 or 1, not '%s'; it is ignored\n", v);
    return true;
}

// Null when unset, and an empty value is passed on as it is. The text belongs to the environment,
// so the caller must not free it.
const char* ProgramFromEnvironment() { return std::getenv("STANDIN_PROGRAM"); }

void CountPresentedFrame() {
    FrameReport& report = Report();
    if (report.interval <= 0) return;
    const Clock::time_point now = Clock::now();
    if (!report.started) {
        // Static because started can be cleared and set again, while the exit handler must be
        // registered only once.
        static const bool registered = std::atexit(ReportAtExit) == 0;
        (void)registered;
        report.started = true;
        // The first frame only sets the clocks, as there is no earlier one to measure from: 100
        // presented frames give 99 frame times.
        report.first = report.last = report.intervalStart = now;
        return;
    }
    const double frame = std::chrono::duration<double>(now - report.last).count();
    report.last = now;
    report.run.Add(frame);
    report.recent.Add(frame);
    const double elapsed = std::chrono::duration<double>(now - report.intervalStart).count();
    // Checked only when a frame arrives, so an interval may run long; the rate is therefore taken
    // over the elapsed time and not the nominal interval.
    if (elapsed >= report.interval) {
        Print("", report.recent, elapsed);
        report.recent = FrameTimes();
        report.intervalStart = now;
    }
}

}  // namespace standin::d3d9
