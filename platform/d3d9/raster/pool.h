// The device's thread pool: workers that spin, then sleep, between the jobs of a frame, that run the
// tasks posted for idle threads while they wait, and that are put to work only on the processors
// other processes leave free (core_load.h). The device owns it and hands it to the vertex stage
// and the rasterizer. Calls come from one thread at a time (they take turns on a lock).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "d3d9/raster/core_load.h"

namespace standin::raster {

// Processors this process may run on: its affinity mask where the system has one (taskset, cpusets),
// else the hardware's thread count; at least 1. The pool never has more threads than this by default,
// since its threads spin between the jobs of a frame.
unsigned AvailableProcessors();

class Pool {
public:
    using Task = void (*)(void* context, std::size_t i);

    // threadCount counts the calling thread: 1 means no extra threads; 0 means one per processor the
    // process may run on (AvailableProcessors).
    explicit Pool(unsigned threadCount = 0);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    unsigned threadCount() const { return static_cast<unsigned>(workers_.size()) + 1; }
    // The threads a job may use, the caller's included: fewer than the pool has while other
    // processes keep some of its processors busy. Looked at again by FrameDone. They are always
    // threads 0 .. activeThreads() - 1, the others wait asleep, so that a task goes to the same
    // thread from frame to frame however many there are.
    unsigned activeThreads() const { return activeThreads_.load(std::memory_order_relaxed); }
    // 0 on a thread that calls the pool, 1 up on its workers.
    static unsigned ThreadNumber();

    // Runs task(context, i) for every i < count on the pool's threads and the calling one; returns
    // when all are done. Task i goes first to thread i % activeThreads(), which takes its own before it
    // helps with the others': the same task of the next frame works on the same memory, which then
    // stays in one core's caches (a line written on one core and next on another crosses between
    // them, at great cost).
    void ParallelFor(std::size_t count, Task task, void* context);
    // The same with the threads chosen: task i goes first to thread preferred(i) % activeThreads().
    template <class Preferred>
    void ParallelFor(std::size_t count, Preferred preferred, Task task, void* context);

    // Work is on its way (a frame or a draw starts): sleeping workers wake and wait for it awake,
    // unless other work wants the processors.
    void Expect();
    // A frame is done: the workers soon sleep, since the next may be a refresh away, and the threads
    // to use are worked out again, from the others' load and, while they compete for the
    // processors, from how long frames take with each count (ThreadTuner).
    void FrameDone();

    // Tasks for the threads that wait: task(context, first + k) for each k < count, each run once by
    // a worker with nothing else to do, or by the caller in FinishPosted. False, with nothing posted,
    // when that would make more than kPostSlots since the last FinishPosted.
    static constexpr unsigned kPostSlots = 256;
    bool Post(std::size_t count, Task task, void* context, std::size_t first);
    // Runs the posted tasks no thread has taken, then waits until those being run are done.
    void FinishPosted();

private:
    struct Job {
        Task task = nullptr;
        void* context = nullptr;
        std::size_t count = 0;
        // When not null, task i of the job runs task(context, order[i]), none for kNoTask.
        const std::uint32_t* order = nullptr;
        std::size_t stripes = 1;  // the active threads: task i goes first to thread i % stripes
    };
    static constexpr std::uint32_t kNoTask = ~std::uint32_t{0};
    struct Posted {
        Task task;
        void* context;
        std::size_t index;
    };

    void Run(const Job& job);
    void RunTasks();
    void WorkerLoop();
    bool TakePosted();
    // Wakes up to count sleeping workers.
    void Wake(unsigned count);
    // The calling thread waits until done() holds: awake a little, then asleep on done_.
    template <class Done>
    void WaitFor(Done done);

    std::vector<std::thread> workers_;
    std::mutex callers_;  // one caller at a time
    // Workers and the caller spin a little before they sleep, since a frame hands out several short
    // jobs in a row, but not while other work wants the cores; the mutex and the conditions are only
    // for sleeping.
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::condition_variable park_;  // where the threads beyond the active ones wait
    // The job, written by the caller before it hands out tickets.
    Job job_;
    struct alignas(64) Stripe {
        std::atomic<std::size_t> next{0};  // tasks stripe + k * threads are taken for k < next
    };
    std::unique_ptr<Stripe[]> stripes_;  // one per thread
    std::vector<std::uint32_t> order_;   // the arranged job's task order
    std::vector<std::vector<std::uint32_t>> stripeTasks_;
    CoreLoad load_;
    ThreadTuner tuner_;
    std::int64_t lastFrameDone_ = 0;  // steady clock, ns; 0: no frame yet
    std::atomic<unsigned> activeThreads_{1};
    // What idle workers keep reading shares no cache line with what finishing workers write.
    alignas(64) std::atomic<unsigned> tickets_{0};  // workers the current job still wants to join it
    std::atomic<std::int64_t> spinNs_{0};         // how long a worker waits for work before it sleeps
    std::atomic<std::int64_t> contendedUntil_{0};  // until then (steady clock, ns) waits yield, not spin
    std::atomic<bool> quit_{false};
    alignas(64) std::atomic<unsigned> busy_{0};  // workers that joined or will join it and have not finished
    alignas(64) std::atomic<unsigned> sleepers_{0};  // workers asleep on wake_
    std::atomic<bool> callerAsleep_{false};
    // The posted tasks: a ring of kPostSlots. The counts only grow, so that a worker's stale look at
    // them never takes a task twice; they sit on lines of their own, since idle workers keep reading them.
    Posted posted_[kPostSlots] = {};
    alignas(64) std::atomic<unsigned> postedCount_{0};
    alignas(64) std::atomic<unsigned> takenCount_{0};
    alignas(64) std::atomic<unsigned> doneCount_{0};
    alignas(64) unsigned postedBase_ = 0;  // postedCount_ at the last FinishPosted
};

template <class Preferred>
void Pool::ParallelFor(std::size_t count, Preferred preferred, Task task, void* context) {
    std::lock_guard<std::mutex> oneCallerAtATime(callers_);
    const std::size_t stripes = activeThreads();
    stripeTasks_.resize(stripes);
    std::size_t longest = 0;
    for (auto& list : stripeTasks_) list.clear();
    for (std::size_t i = 0; i < count; ++i) {
        auto& list = stripeTasks_[preferred(i) % stripes];
        list.push_back(static_cast<std::uint32_t>(i));
        longest = std::max(longest, list.size());
    }
    // Task k * stripes + s is the k-th of those that prefer thread s.
    order_.assign(longest * stripes, kNoTask);
    for (std::size_t s = 0; s < stripes; ++s)
        for (std::size_t k = 0; k < stripeTasks_[s].size(); ++k) order_[k * stripes + s] = stripeTasks_[s][k];
    Run(Job{task, context, order_.size(), order_.data(), stripes});
}

}  // namespace standin::raster
