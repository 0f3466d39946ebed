// The pool's workers: each takes a ticket of the current job, or a posted task, spinning a little
// and then asleep while there is neither; the caller waits for them the same way.
#include "d3d9/raster/pool.h"

#include <algorithm>
#include <chrono>

#ifdef __linux__
#include <sched.h>
#endif

namespace standin::raster {

namespace {

thread_local unsigned threadNumber = 0;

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

}  // namespace

unsigned AvailableProcessors() {
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned Pool::ThreadNumber() { return threadNumber; }

Pool::Pool(unsigned threadCount)
    : load_(threadCount == 0 ? AvailableProcessors() : threadCount),
      tuner_(threadCount == 0 ? AvailableProcessors() : threadCount) {
    if (threadCount == 0) threadCount = AvailableProcessors();
    stripes_ = std::make_unique<Stripe[]>(threadCount);
    activeThreads_ = threadCount;
    for (unsigned i = 1; i < threadCount; ++i)
        workers_.emplace_back([this, i] {
            threadNumber = i;
            WorkerLoop();
        });
}

Pool::~Pool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    park_.notify_all();
    for (std::thread& t : workers_) t.join();
}

template <class Done>
void Pool::WaitFor(Done done) {
    for (Spin spin(contendedUntil_, kFrameSpinNs); !done();)
        if (!spin.Again()) {
            std::unique_lock<std::mutex> lock(mutex_);
            callerAsleep_ = true;
            done_.wait(lock, done);
            callerAsleep_ = false;
            return;
        }
}

void Pool::RunTasks() {
    const Job& job = job_;
    const std::size_t stripes = job.stripes, self = threadNumber % stripes;
    for (std::size_t k = 0; k < stripes; ++k) {
        const std::size_t stripe = (self + k) % stripes;
        for (;;) {
            const std::size_t i = stripe + stripes * stripes_[stripe].next.fetch_add(1);
            if (i >= job.count) break;
            const std::size_t task = job.order ? job.order[i] : i;
            if (task != kNoTask) job.task(job.context, task);
        }
    }
}

bool Pool::TakePosted() {
    unsigned taken = takenCount_.load();
    while (taken < postedCount_.load()) {
        if (takenCount_.compare_exchange_weak(taken, taken + 1)) {
            const Posted task = posted_[taken % kPostSlots];
            task.task(task.context, task.index);
            doneCount_.fetch_add(1);
            return true;
        }
    }
    return false;
}

void Pool::WorkerLoop() {
    const unsigned self = threadNumber;
    for (;;) {
        // Take a ticket of the current job: spin first, then sleep until there is one.
        bool joined = false;
        for (Spin spin(contendedUntil_, spinNs_.load(std::memory_order_relaxed)); !joined;) {
            if (quit_) return;
            if (self >= activeThreads()) {
                std::unique_lock<std::mutex> lock(mutex_);
                park_.wait(lock, [&] { return quit_ || self < activeThreads(); });
                spin = Spin(contendedUntil_, spinNs_.load(std::memory_order_relaxed));
                continue;
            }
            if (TakePosted()) {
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
                joined = true;
            } else if (!spin.Again()) {
                std::unique_lock<std::mutex> lock(mutex_);
                ++sleepers_;
                wake_.wait(lock, [&] {
                    return quit_ || tickets_.load() > 0 || takenCount_.load() < postedCount_.load() ||
                           self >= activeThreads();
                });
                --sleepers_;
                spin = Spin(contendedUntil_, spinNs_.load(std::memory_order_relaxed));
            }
        }
        RunTasks();
        if (busy_.fetch_sub(1) == 1 && callerAsleep_) {
            std::lock_guard<std::mutex> lock(mutex_);
            done_.notify_one();
        }
    }
}

void Pool::Run(const Job& job) {
    job_ = job;
    for (std::size_t k = 0; k < job.stripes; ++k) stripes_[k].next = 0;
    // Only as many workers as there are tasks beyond the caller's first join.
    const unsigned helpers = static_cast<unsigned>(
        std::min<std::size_t>({job.stripes - 1, job.count > 0 ? job.count - 1 : 0}));
    if (helpers == 0) {
        RunTasks();
        return;
    }
    busy_ = helpers;
    tickets_ = helpers;  // after job_ and busy_: a worker with a ticket sees both
    Wake(helpers);
    RunTasks();
    // Workers that have not joined yet (asleep, or busy with a posted task) are not waited for.
    busy_ -= tickets_.exchange(0);
    WaitFor([&] { return busy_ == 0; });
}

void Pool::ParallelFor(std::size_t count, Task task, void* context) {
    std::lock_guard<std::mutex> oneCallerAtATime(callers_);
    Run(Job{task, context, count, nullptr, activeThreads()});
}

void Pool::Expect() {
    if (spinNs_.load(std::memory_order_relaxed) != kFrameSpinNs) spinNs_ = kFrameSpinNs;
    // Woken early a thread would only spin, on processors others want.
    if (NowNs() >= contendedUntil_.load(std::memory_order_relaxed)) Wake(activeThreads() - 1);
}

void Pool::FrameDone() {
    std::lock_guard<std::mutex> oneCallerAtATime(callers_);
    spinNs_ = kIdleSpinNs;
    // A frame's time is from the end of the one before: what is seen of the frame rate.
    const std::int64_t now = NowNs(), took = lastFrameDone_ > 0 ? now - lastFrameDone_ : -1;
    lastFrameDone_ = now;
    const unsigned suggested = load_.Update();
    const bool contended = load_.othersBusy() || now < contendedUntil_.load(std::memory_order_relaxed);
    const unsigned active = tuner_.FrameDone(took, contended, suggested, now);
    if (active == activeThreads()) return;
    // Threads put to work leave park_; those no longer wanted leave wake_ for it.
    std::lock_guard<std::mutex> lock(mutex_);
    activeThreads_ = active;
    park_.notify_all();
    wake_.notify_all();
}

bool Pool::Post(std::size_t count, Task task, void* context, std::size_t first) {
    std::lock_guard<std::mutex> oneCallerAtATime(callers_);
    // A slot is used again only once every task is done, so that none is overwritten between a
    // worker's taking it and reading it.
    const unsigned posted = postedCount_.load();
    if (posted - postedBase_ + count > kPostSlots) return false;
    for (std::size_t k = 0; k < count; ++k) posted_[(posted + k) % kPostSlots] = Posted{task, context, first + k};
    postedCount_.store(posted + static_cast<unsigned>(count));
    Wake(static_cast<unsigned>(count));
    return true;
}

void Pool::FinishPosted() {
    std::lock_guard<std::mutex> oneCallerAtATime(callers_);
    // Help with those not taken yet, then wait for the rest.
    while (TakePosted()) {
    }
    WaitFor([&] { return doneCount_.load() == postedCount_.load(); });
    postedBase_ = postedCount_.load();
}

void Pool::Wake(unsigned count) {
    if (sleepers_ == 0 || count == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // One by one: a woken thread with nothing to do takes a processor from the others.
    for (unsigned i = 0, n = std::min(count, sleepers_.load()); i < n; ++i) wake_.notify_one();
}

}  // namespace standin::raster
