// How the threads of the rasterizer's pool wait: awake a little, then asleep. Shared by the pool and
// the batch, whose flush waits for the workers' early set-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "d3d9/raster/rasterizer.h"

namespace standin::raster {

// How long a thread of the pool waits awake for work before it sleeps: while a frame is being drawn
// its jobs come some tens of microseconds apart, and waking a sleeping thread takes about as long;
// once it is presented the pool soon sleeps, since the next frame may be a refresh away.
constexpr std::int64_t kFrameSpinNs = 500'000;
constexpr std::int64_t kIdleSpinNs = 50'000;
// A gap this long between two looks at the clock while spinning: the thread lost its core to
// another. Spinning then only takes the core from work that can progress (another process's, or a
// thread of ours waiting for a core), so for a while waits hand the core over (yield) rather than
// spin: the thread stays ready for the next job, which sleeping and being woken would delay by
// more than a job's length on a busy machine.
constexpr std::int64_t kPreemptedNs = 50'000;
constexpr std::int64_t kContendedNs = 200'000'000;

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

inline std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One wait of a thread of the pool, awake: Again() pauses and tells whether to keep waiting awake.
class Spin {
public:
    Spin(std::atomic<std::int64_t>& contendedUntil, std::int64_t limitNs)
        : contendedUntil_(&contendedUntil), limit_(limitNs), start_(NowNs()), last_(start_) {}
    bool Again() {
        if (last_ < contendedUntil_->load(std::memory_order_relaxed)) {
            std::this_thread::yield();
            last_ = NowNs();
            return last_ - start_ < limit_;
        }
        Pause();
        if (++rounds_ % 16 != 0) return true;  // the clock costs about as much as a pause
        const std::int64_t now = NowNs();
        if (now - last_ > kPreemptedNs) contendedUntil_->store(now + kContendedNs, std::memory_order_relaxed);
        last_ = now;
        return now - start_ < limit_;
    }

private:
    std::atomic<std::int64_t>* contendedUntil_;
    std::int64_t limit_, start_, last_;
    unsigned rounds_ = 0;
};

template <class Done>
void Rasterizer::WaitFor(Done done) {
    for (Spin spin(contendedUntil_, kFrameSpinNs); !done();)
        if (!spin.Again()) {
            std::unique_lock<std::mutex> lock(mutex_);
            callerAsleep_ = true;
            done_.wait(lock, done);
            callerAsleep_ = false;
            return;
        }
}

}  // namespace standin::raster
