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
        std::uint64_t fields[8] = {};
        int count = 0;
        for (; count < 8; ++count) {
            char* after = nullptr;
            const unsigned long long v = std::strtoull(next, &after, 10);
            if (after == next) break;
            fields[count] = v;
            next = after;
        }
        if (count < 4) continue;
        std::uint64_t total = 0;
        for (int i = 0; i < count; ++i) total += fields[i];
        const std::uint64_t idle = fields[3] + (count > 4 ? fields[4] : 0);
        times.total += total;
        times.busy += total - std::min(idle, total);
        ++matched;
    }
    times.found = !processors.empty() && matched == processors.size();
    return times;
}

unsigned ThreadsToUse(unsigned threads, unsigned processors, double othersBusy) {
    if (!(othersBusy >= 0.5)) return threads;  // NaN too
    const double free = static_cast<double>(processors) - othersBusy;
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
    wallNs = ClockNs(CLOCK_MONOTONIC);
    ownNs = ClockNs(CLOCK_PROCESS_CPUTIME_ID);
    return times.found;
}

unsigned CoreLoad::Update() {
    if (processors_.empty() || ClockNs(CLOCK_MONOTONIC) - lastWallNs_ < kIntervalNs) return use_;
    ProcessorTimes times;
    std::int64_t wallNs = 0, ownNs = 0;
    if (!Sample(times, wallNs, ownNs)) {
        processors_.clear();
        return use_ = threads_;
    }
    // Processors busy over the interval, less this process's own share of them.
    if (times.total > last_.total && times.busy >= last_.busy && wallNs > lastWallNs_) {
        const double busy = static_cast<double>(processors_.size()) * static_cast<double>(times.busy - last_.busy) /
                            static_cast<double>(times.total - last_.total);
        const double own = static_cast<double>(ownNs - lastOwnNs_) / static_cast<double>(wallNs - lastWallNs_);
        use_ = ThreadsToUse(threads_, static_cast<unsigned>(processors_.size()), busy - own);
    }
    last_ = times, lastWallNs_ = wallNs, lastOwnNs_ = ownNs;
    return use_;
}

}  // namespace standin::raster
