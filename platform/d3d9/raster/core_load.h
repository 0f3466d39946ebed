// How many of the processors this process may run on other processes leave free: the rasterizer's
// pool puts no more threads to work than that, since a thread that shares its core with another
// process's stops for milliseconds at a time, and every thread of a job waits for the slowest.
#pragma once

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

private:
    bool Sample(ProcessorTimes& times, std::int64_t& wallNs, std::int64_t& ownNs) const;

    unsigned threads_, use_;
    std::vector<int> processors_;  // empty: the load is not known, all threads are used
    ProcessorTimes last_;
    std::int64_t lastWallNs_ = 0, lastOwnNs_ = 0;
};

}  // namespace standin::raster
