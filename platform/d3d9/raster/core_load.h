// How many of the processors this process may run on other processes leave free: the rasterizer's
// pool puts no more threads to work than that, since a thread that shares its core with another
// process's stops for milliseconds at a time, and every thread of a job waits for the slowest.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace standin::raster {

// Busy and total time (in the system's ticks) of some processors, summed, from the text of
// /proc/stat; found is false when a processor of the list has no line there.
struct ProcessorTimes {
    std::uint64_t busy = 0, total = 0;
    bool found = false;
};
ProcessorTimes ParseProcessorTimes(const std::string& text, const std::vector<int>& processors);

// The threads to put to work: all `threads` while the others keep less than half a processor of
// the set busy, else those the set has left, at least one.
unsigned ThreadsToUse(unsigned threads, unsigned processors, double othersBusy);

class CoreLoad {
public:
    explicit CoreLoad(unsigned threads);
    // The threads to use, worked out again when kInterval has passed since the last time (the
    // caller's thread only: it reads a file).
    unsigned Update();
    static constexpr std::int64_t kIntervalNs = 50'000'000;
    // The first time sooner, for a program that draws only a little while: the system's counts of
    // busy time are then coarse, but tell a busy processor from an idle one.
    static constexpr std::int64_t kFirstIntervalNs = 10'000'000;
    // Other processes kept at least half a processor of the set busy over the last interval.
    bool othersBusy() const { return othersBusy_; }

private:
    bool Sample(ProcessorTimes& times, std::int64_t& wallNs, std::int64_t& ownNs) const;

    unsigned threads_, use_;
    std::vector<int> processors_;  // empty: the load is not known, all threads are used
    ProcessorTimes last_;
    std::int64_t lastWallNs_ = 0, lastOwnNs_ = 0;
    bool othersBusy_ = false, updated_ = false;
};

// The thread count whose frames are done soonest while other processes compete for the processors.
// What a frame gains from more threads then depends on how the system shares the processors between
// them and the others' work (a thread that waits for a processor holds up every thread of its job),
// which no count of busy processors tells: so it is measured. Now and then a trial runs frames with
// another count, in short windows that alternate with the current count's so that both meet the
// same load, and keeps the faster: clearly faster to move away from what the load suggests, as fast
// to move back towards it. While nothing competes, all threads
// the load leaves are used and nothing is tried.
class ThreadTuner {
public:
    explicit ThreadTuner(unsigned threads) : threads_(std::max(1u, threads)), current_(threads_), used_(threads_) {}
    // A frame is done: it took workNs (negative: not known) with the threads the last call returned.
    // contended: other work wants the processors; suggested: the threads CoreLoad would use. Returns
    // the threads for the next frame.
    unsigned FrameDone(std::int64_t workNs, bool contended, unsigned suggested, std::int64_t nowNs);
    // The count kept between trials.
    unsigned current() const { return current_; }
    bool trying() const { return window_ >= 0; }

    // A window outlasts the system's time slices, so that it meets the others' work as much as any.
    static constexpr int kWindows = 5;                       // of each count in a trial
    static constexpr int kWindowFrames = 3;                  // timed frames a window holds at least,
    static constexpr std::int64_t kWindowNs = 10'000'000;    // and their time at least
    // The first trial comes a while after the onset of contention, since a trial costs frames and
    // brief contention is better met with the load's suggestion alone; after a trial that changed
    // the count the next comes soon (to go on the same way), after one that changed nothing later
    // and later.
    static constexpr std::int64_t kOnsetNs = 250'000'000;
    static constexpr std::int64_t kSoonNs = 50'000'000;
    static constexpr std::int64_t kFirstGapNs = 500'000'000;
    static constexpr std::int64_t kLongestGapNs = 4'000'000'000;
    static constexpr std::int64_t kQuietNs = 1'000'000'000;  // uncontended this long: all threads again
    // A candidate this much slower over two or more pairs of windows is given up at once: a count
    // can cost a third of the frame rate beside busy processes.
    static constexpr double kFarBehind = 1.2;

private:
    unsigned WindowThreads() const { return window_ % 2 == 0 ? candidate_ : current_; }
    bool Decide();     // true when the count changes
    bool FarBehind();  // the candidate's windows so far, when far slower, end the trial
    void Refuse();

    unsigned threads_, current_, used_, candidate_ = 1, suggested_ = 1;
    unsigned tried_ = 0;  // the load's last suggestion a trial has tried
    bool contended_ = false, down_ = true;
    bool settling_ = false;  // contended, and no trial yet
    std::int64_t contendedUntil_ = 0, nextTrial_ = 0, gap_ = kFirstGapNs;
    int window_ = -1;        // the trial's window, -1 when none runs; even: the candidate's
    bool skip_ = false;      // the first frame after a change of count is not timed
    int frames_ = 0;
    std::int64_t sum_ = 0;
    std::int64_t means_[2 * kWindows] = {};
};

}  // namespace standin::raster
