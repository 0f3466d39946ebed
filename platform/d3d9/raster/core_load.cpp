/*
 * Suggests a thread count from the system's load, then refines it by timing frames. CoreLoad
 * compares two readings of /proc/stat, takes off this process's own processor time and turns what
 * the others keep busy into a suggestion. ThreadTuner is given that suggestion after each frame
 * and, while contention lasts, alternates windows of a candidate count with windows of the current
 * one and keeps the winner. Both carry state from call to call without a lock, so calls on one
 * object must not overlap.
 */
#include "d3d9/raster/core_load.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#ifdef __linux__
#include <sched.h>
#endif

namespace standin::raster {

ProcessorTimes ParseProcessorTimes(const std::string& text, const std::vector<int>& processors) {
    ProcessorTimes times;
    std::size_t matched = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        // "cpuN user nice system idle iowait irq softirq steal ...": idle and iowait are idle time.
        if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
        char* next = nullptr;
        const long number = std::strtol(line.c_str() + 3, &next, 10);
        if (std::find(processors.begin(), processors.end(), number) == processors.end()) continue;
        // Eight fields are enough: the guest times Linux lists after them are already counted in
        // user and nice.
        std::uint64_t fields[8] = {};
        int count = 0;
        for (; count < 8; ++count) {
            char* after = nullptr;
            const unsigned long long v = std::strtoull(next, &after, 10);
            if (after == next) break;
            fields[count] = v;
            next = after;
        }
        // Without the fourth field there is no idle time; the line then counts as unmatched, so
        // found ends up false.
        if (count < 4) continue;
        std::uint64_t total = 0;
        for (int i = 0; i < count; ++i) total += fields[i];
        // For "cpu0 10 0 10 70 10 0 0 0" the total is 100 and idle 80, which leaves 20 busy.
        const std::uint64_t idle = fields[3] + (count > 4 ? fields[4] : 0);
        times.total += total;
        times.busy += total - std::min(idle, total);
        ++matched;
    }
    times.found = !processors.empty() && matched == processors.size();
    return times;
}

// With 8 threads, 8 processors and 2.6 of them busy, 5.4 are free and 5 threads are used.
unsigned ThreadsToUse(unsigned threads, unsigned processors, double othersBusy) {
    if (!(othersBusy >= 0.5)) return threads;  // NaN too
    const double free = static_cast<double>(processors) - othersBusy;
    // Tested before the conversion, since free may be zero or negative and would not survive the
    // cast to unsigned.
    const unsigned left = free < 1.5 ? 1u : static_cast<unsigned>(std::lround(free));
    return std::max(1u, std::min(threads, left));
}

namespace {
std::int64_t ClockNs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}
}  // namespace

CoreLoad::CoreLoad(unsigned threads) : threads_(threads), use_(threads) {
#ifdef __linux__
    cpu_set_t set;
    if (threads > 1 && sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set)) processors_.push_back(cpu);
#endif
    // This first reading is the baseline Update measures from. If it fails the list is emptied,
    // and Update then keeps returning all threads.
    if (!processors_.empty() && !Sample(last_, lastWallNs_, lastOwnNs_)) processors_.clear();
}

bool CoreLoad::Sample(ProcessorTimes& times, std::int64_t& wallNs, std::int64_t& ownNs) const {
    std::FILE* file = std::fopen("/proc/stat", "r");
    if (!file) return false;
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() < (1u << 20);)
        text.append(buffer, n);
    std::fclose(file);
    times = ParseProcessorTimes(text, processors_);
    // The clocks are read right after the file, so that tick counts and own time cover nearly the
    // same interval.
    wallNs = ClockNs(CLOCK_MONOTONIC);
    ownNs = ClockNs(CLOCK_PROCESS_CPUTIME_ID);
    return times.found;
}

unsigned CoreLoad::Update() {
    if (processors_.empty() || ClockNs(CLOCK_MONOTONIC) - lastWallNs_ < (updated_ ? kIntervalNs : kFirstIntervalNs))
        return use_;
    updated_ = true;
    ProcessorTimes times;
    std::int64_t wallNs = 0, ownNs = 0;
    if (!Sample(times, wallNs, ownNs)) {
        // One failed reading ends the measuring for good: with the list empty, later calls return
        // before sampling.
        processors_.clear();
        return use_ = threads_;
    }
    // Processors busy over the interval, less this process's own share of them.
    if (times.total > last_.total && times.busy >= last_.busy && wallNs > lastWallNs_) {
        // With 4 processors, 15 busy ticks of 20 make 3 processors busy. If this process used 100
        // ms of processor time in 50 ms, its own share is 2, so the others keep 1 busy.
        const double busy = static_cast<double>(processors_.size()) * static_cast<double>(times.busy - last_.busy) /
                            static_cast<double>(times.total - last_.total);
        const double own = static_cast<double>(ownNs - lastOwnNs_) / static_cast<double>(wallNs - lastWallNs_);
        use_ = ThreadsToUse(threads_, static_cast<unsigned>(processors_.size()), busy - own);
        othersBusy_ = busy - own >= 0.5;
    }
    // The baseline moves on even when the counts did not advance and the suggestion was left as it
    // was.
    last_ = times, lastWallNs_ = wallNs, lastOwnNs_ = ownNs;
    return use_;
}

unsigned ThreadTuner::FrameDone(std::int64_t workNs, bool contended, unsigned suggested, std::int64_t nowNs) {
    suggested_ = suggested = std::max(1u, std::min(suggested, threads_));
    // Each contended frame pushes the end of contention out again, so a short lull does not
    // abandon a trial.
    if (contended) contendedUntil_ = nowNs + kQuietNs;
    if (nowNs >= contendedUntil_) {
        contended_ = false;
        window_ = -1;
        return used_ = current_ = suggested;
    }
    if (!contended_) {  // contention begins: from what the load suggests
        contended_ = true;
        window_ = -1;
        current_ = tried_ = std::min(suggested, used_);
        settling_ = true;
        gap_ = kFirstGapNs;
        nextTrial_ = nowNs + kOnsetNs;
        return used_ = current_;
    }
    if (window_ < 0) {
        if (settling_) current_ = tried_ = suggested;  // until the first trial, as the load suggests
        if (nowNs < nextTrial_ || threads_ == 1) return used_ = current_;
        settling_ = false;
        // At either end only one direction is left. From 6 threads a step down tries 4 and a step
        // up 9, or threads_ if that is less; from 1, where half as many again rounds back to 1, it
        // tries 2.
        if (current_ == 1) down_ = false;
        if (current_ == threads_) down_ = true;
        // A new suggestion of the load first, else steps of about a third.
        if (suggested != current_ && suggested != tried_) candidate_ = tried_ = suggested;
        else candidate_ = down_ ? std::max(1u, current_ * 2 / 3) : std::min(threads_, std::max(current_ + 1, current_ * 3 / 2));
        window_ = 0, frames_ = 0, sum_ = 0, skip_ = true;
        return used_ = WindowThreads();
    }
    if (workNs < 0) {  // a frame not timed: no fair comparison
        window_ = -1;
        nextTrial_ = nowNs + gap_;
        return used_ = current_;
    }
    if (skip_) skip_ = false;
    else ++frames_, sum_ += workNs;
    // Both limits must be met: frames of 2 ms need five to fill a window, frames of 20 ms need
    // three.
    if (frames_ >= kWindowFrames && sum_ >= kWindowNs) {
        means_[window_] = sum_ / frames_;
        frames_ = 0, sum_ = 0;
        ++window_;
        // A full trial goes to Decide alone. Before that FarBehind is asked only after complete
        // pairs, as it reads means_ two at a time up to window_; window_ is therefore reset only
        // afterwards.
        if (window_ == 2 * kWindows || (window_ % 2 == 0 && window_ >= 4 && FarBehind())) {
            // After a change, soon again the same way while there is room.
            const bool changed = window_ == 2 * kWindows && Decide();
            const bool room = down_ ? current_ > 1 : current_ < threads_;
            nextTrial_ = nowNs + (changed && room ? kSoonNs : gap_);
            window_ = -1;
            return used_ = current_;
        }
        skip_ = true;
    }
    return used_ = WindowThreads();
}

// Candidate means of 13 and 14 ms against 10 and 11 give 27 > 21 * 1.2 = 25.2, so the trial ends
// and the candidate is refused here.
bool ThreadTuner::FarBehind() {
    std::int64_t candidate = 0, current = 0;
    for (int i = 0; i < window_; i += 2) candidate += means_[i], current += means_[i + 1];
    if (static_cast<double>(candidate) <= static_cast<double>(current) * kFarBehind) return false;
    Refuse();
    return true;
}

void ThreadTuner::Refuse() {
    down_ = candidate_ > current_;  // the other way next
    // Refusals in a row stretch the gap from 0.5 s to 1, 2 and then 4 s, where it stays.
    gap_ = std::min(2 * gap_, kLongestGapNs);
}

bool ThreadTuner::Decide() {
    std::int64_t candidate[kWindows], current[kWindows];
    for (int i = 0; i < kWindows; ++i) candidate[i] = means_[2 * i], current[i] = means_[2 * i + 1];
    // The median keeps one disturbed window from deciding the trial. It sorts the array in place,
    // and with five windows both indices are 2, the middle one.
    auto median = [](std::int64_t* v) {
        std::sort(v, v + kWindows);
        return (v[(kWindows - 1) / 2] + v[kWindows / 2]) / 2;
    };
    const double mine = static_cast<double>(median(current)), theirs = static_cast<double>(median(candidate));
    // Away from what the load suggests only when clearly faster, back towards it on a tie: noise
    // alone then leaves the count where the load has it.
    const auto away = [&](unsigned n) { return n > suggested_ ? n - suggested_ : suggested_ - n; };
    // With 4 suggested and 6 current at 10 ms, a candidate of 4 wins at 10 ms, but one of 9 must
    // take less than 9.5 ms.
    const bool better = away(candidate_) < away(current_) ? theirs <= mine : theirs < mine * 0.95;
    if (better) {
        down_ = candidate_ < current_;  // keep going the same way, soon
        current_ = candidate_;
        gap_ = kFirstGapNs;
        return true;
    }
    Refuse();
    return false;
}

}  // namespace standin::raster
