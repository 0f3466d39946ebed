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

void RunTasks(Rasterizer::Frame& frame) {
    const std::size_t stripes = frame.stripeCount, self = threadNumber % stripes;
    for (std::size_t k = 0; k < stripes; ++k) {
        const std::size_t stripe = (self + k) % stripes;
        for (;;) {
            const std::size_t i = stripe + stripes * frame.stripes[stripe].next.fetch_add(1);
            if (i >= frame.taskCount) break;
            const std::size_t task = frame.order.empty() ? i : frame.order[i];
            if (task != Rasterizer::Frame::kNoTask) frame.task(frame, task);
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

Rasterizer::Rasterizer(unsigned threadCount) : frame_(std::make_unique<Frame>()) {
    if (threadCount == 0) threadCount = AvailableProcessors();
    for (unsigned i = 1; i < threadCount; ++i)
        workers_.emplace_back([this, i] {
            threadNumber = i;
            WorkerLoop();
        });
    frame_->tileQueues.resize(threadCount);
    for (auto& q : frame_->tileQueues) q = std::make_unique<Frame::TileQueue>();
    frame_->stripes = std::make_unique<Frame::Stripe[]>(threadCount);
    frame_->stripeCount = threadCount;
    frame_->load = std::make_unique<CoreLoad>(threadCount);
    frame_->activeThreads = threadCount;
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
        Frame* job = nullptr;
        Frame& frame = *frame_;
        for (Spin spin(contendedUntil_, spinNs_.load(std::memory_order_relaxed)); !job;) {
            if (quit_) return;
            if (TakeEarlyRun(frame)) {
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
                    return quit_ || tickets_.load() > 0 || frame.earlyTaken.load() < frame.earlyPosted.load();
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

void Rasterizer::RunParallel(Frame& frame, void (*task)(Frame&, std::size_t), std::size_t count) {
    frame.task = task;
    frame.taskCount = count;
    for (std::size_t k = 0; k < frame.stripeCount; ++k) frame.stripes[k].next = 0;
    // Only as many workers as there are tasks beyond the caller's first join.
    const unsigned helpers = static_cast<unsigned>(
        std::min<std::size_t>({workers_.size(), frame.activeThreads - 1u, count > 0 ? count - 1 : 0}));
    if (helpers == 0) {
        RunTasks(frame);
        return;
    }
    job_ = &frame;
    busy_ = helpers;
    tickets_ = helpers;  // after job_ and busy_: a worker with a ticket sees both
    Wake(helpers);
    RunTasks(frame);
    // Workers that have not joined yet (asleep, or busy with an early draw) are not waited for.
    busy_ -= tickets_.exchange(0);
    WaitFor([&] { return busy_ == 0; });
    job_ = nullptr;
}

void Rasterizer::ParallelFor(std::size_t count, void (*job)(void* context, std::size_t i), void* context) {
    std::lock_guard<std::mutex> oneCallerAtATime(drawMutex_);
    WakePool();
    Frame& frame = *frame_;
    frame.job = job;
    frame.jobContext = context;
    RunParallel(frame, [](Frame& f, std::size_t i) { f.job(f.jobContext, i); }, count);
}

void Rasterizer::WakePool() {
    if (spinNs_.load(std::memory_order_relaxed) != kFrameSpinNs) spinNs_ = kFrameSpinNs;
    // Woken early a thread would only spin, on processors others want.
    if (NowNs() >= contendedUntil_.load(std::memory_order_relaxed)) Wake(frame_->activeThreads - 1);
}

void Rasterizer::Wake(unsigned count) {
    if (sleepers_ == 0 || count == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // One by one: a woken thread with nothing to do takes a processor from the others.
    for (unsigned i = 0, n = std::min(count, sleepers_.load()); i < n; ++i) wake_.notify_one();
}

}  // namespace standin::raster
