// capacity: how many times one thread's work N threads get done at once on the processors this
// runs on. On a shared or virtual machine two processors do not always give twice one: their
// hosts' other work takes a part. bench/side-by-side prints it beside its table, so that a run
// made while the processors gave less can be told.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kUsage[] =
    "usage: capacity [--threads N]\n"
    "\n"
    "Runs a fixed floating-point loop for 0.3 s on one thread, then on N threads at once (default 2),\n"
    "and prints one line: threads, one (rounds of one thread), together (rounds of all N)\n"
    "and capacity (together / one).\n";

// Rounds of a fixed loop in 0.3 s: sixteen independent chains of floating-point multiplies and adds
// on values that never leave the core, enough to keep its arithmetic units busy. Two threads that
// share one core share those units, as the renderer's threads would; memory plays no part.
double Rounds() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(300);
    double x[16];
    for (int i = 0; i < 16; ++i) x[i] = 1.0 + i * 1e-3;
    std::uint64_t rounds = 0;
    while (Clock::now() < end) {
        for (int k = 0; k < 20000; ++k)
            for (double& v : x) v = v * 0.999999 + 1e-6;
        ++rounds;
    }
    double sum = 0;
    for (double v : x) sum += v;
    asm volatile("" : : "x"(sum));  // the chains' results are used
    return static_cast<double>(rounds);
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 2;
    for (int i = 1; i < argc; i += 2) {  // every option but --help takes a value
        const std::string option = argv[i];
        if (option == "-h" || option == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        char* end = nullptr;
        const long n = i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : 0;
        if (option != "--threads" || !end || *end || n < 1 || n > 1024) {
            std::fprintf(stderr, "capacity: bad option or value: %s\n%s", argv[i], kUsage);
            return 2;
        }
        threads = static_cast<int>(n);
    }
    const double one = Rounds();
    std::vector<double> rounds(static_cast<std::size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back([&rounds, t] { rounds[static_cast<std::size_t>(t)] = Rounds(); });
    for (std::thread& t : pool) t.join();
    double together = 0;
    for (double r : rounds) together += r;
    std::printf("capacity threads=%d one=%.0f together=%.0f capacity=%.2f\n", threads, one, together,
                one > 0 ? together / one : 0.0);
    return 0;
}
