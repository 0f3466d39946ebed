// The rasterizer's thread pool: workers that spin, then sleep, between the jobs of a frame, take the
// early set-up runs of a batch while idle, and run ParallelFor's jobs for the device as well.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

#include "d3d9/raster/batch.h"
#include "d3d9/raster/pool.h"

namespace standin::raster {

thread_local unsigned threadNumber = 0;

namespace {

void RunTasks(Rasterizer::Batch& batch) {
    const std::size_t stripes = batch.stripeCount, self = threadNumber % stripes;
    for (std::size_t k = 0; k < stripes; ++k) {
        const std::size_t stripe = (self + k) % stripes;
        for (;;) {
            const std::size_t i = stripe + stripes * batch.stripes[stripe].next.fetch_add(1);
            if (i >= batch.taskCount) break;
            const std::size_t task = batch.order.empty() ? i : batch.order[i];
            if (task != Rasterizer::Batch::kNoTask) batch.task(batch, task);
        }
    }
}

}  // namespace

unsigned AvailableProcessors() {
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

Rasterizer::Rasterizer(unsigned threadCount) : batch_(std::make_unique<Batch>()) {
    if (threadCount == 0) threadCount = AvailableProcessors();
    for (unsigned i = 1; i < threadCount; ++i)
        workers_.emplace_back([this, i] {
            threadNumber = i;
            WorkerLoop();
        });
    batch_->tileQueues.resize(threadCount);
    for (auto& q : batch_->tileQueues) q = std::make_unique<Batch::TileQueue>();
    batch_->stripes = std::make_unique<Batch::Stripe[]>(threadCount);
    batch_->stripeCount = threadCount;
    batch_->load = std::make_unique<CoreLoad>(threadCount);
    batch_->activeThreads = threadCount;
}

Rasterizer::~Rasterizer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void Rasterizer::WorkerLoop() {
    for (;;) {
        // Take a ticket of the current job: spin first, then sleep until there is one.
        Batch* job = nullptr;
        Batch& batch = *batch_;
        for (Spin spin(contendedUntil_, spinNs_.load(std::memory_order_relaxed)); !job;) {
            if (quit_) return;
            if (TakeEarlyRun(batch)) {
                if (callerAsleep_) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    done_.notify_one();
                }
                spin = Spin(contendedUntil_, spinNs_.load(std::memory_order_relaxed));
                continue;
            }
            unsigned tickets = tickets_.load();
            while (tickets > 0 && !tickets_.compare_exchange_weak(tickets, tickets - 1)) {
            }
            if (tickets > 0) {
                job = job_.load();
            } else if (!spin.Again()) {
                std::unique_lock<std::mutex> lock(mutex_);
                ++sleepers_;
                wake_.wait(lock, [&] {
                    return quit_ || tickets_.load() > 0 || batch.earlyTaken.load() < batch.earlyPosted.load();
                });
                --sleepers_;
                spin = Spin(contendedUntil_, spinNs_.load(std::memory_order_relaxed));
            }
        }
        RunTasks(*job);
        if (busy_.fetch_sub(1) == 1 && callerAsleep_) {
            std::lock_guard<std::mutex> lock(mutex_);
            done_.notify_one();
        }
    }
}

void Rasterizer::RunParallel(Batch& batch, void (*task)(Batch&, std::size_t), std::size_t count) {
    batch.task = task;
    batch.taskCount = count;
    for (std::size_t k = 0; k < batch.stripeCount; ++k) batch.stripes[k].next = 0;
    // Only as many workers as there are tasks beyond the caller's first join.
    const unsigned helpers = static_cast<unsigned>(
        std::min<std::size_t>({workers_.size(), batch.activeThreads - 1u, count > 0 ? count - 1 : 0}));
    if (helpers == 0) {
        RunTasks(batch);
        return;
    }
    job_ = &batch;
    busy_ = helpers;
    tickets_ = helpers;  // after job_ and busy_: a worker with a ticket sees both
    Wake(helpers);
    RunTasks(batch);
    // Workers that have not joined yet (asleep, or busy with an early draw) are not waited for.
    busy_ -= tickets_.exchange(0);
    WaitFor([&] { return busy_ == 0; });
    job_ = nullptr;
}

void Rasterizer::ParallelFor(std::size_t count, void (*job)(void* context, std::size_t i), void* context) {
    std::lock_guard<std::mutex> oneCallerAtATime(drawMutex_);
    WakePool();
    Batch& batch = *batch_;
    batch.job = job;
    batch.jobContext = context;
    RunParallel(batch, [](Batch& f, std::size_t i) { f.job(f.jobContext, i); }, count);
}

void Rasterizer::WakePool() {
    if (spinNs_.load(std::memory_order_relaxed) != kFrameSpinNs) spinNs_ = kFrameSpinNs;
    // Woken early a thread would only spin, on processors others want.
    if (NowNs() >= contendedUntil_.load(std::memory_order_relaxed)) Wake(batch_->activeThreads - 1);
}

void Rasterizer::Wake(unsigned count) {
    if (sleepers_ == 0 || count == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // One by one: a woken thread with nothing to do takes a processor from the others.
    for (unsigned i = 0, n = std::min(count, sleepers_.load()); i < n; ++i) wake_.notify_one();
}

}  // namespace standin::raster
