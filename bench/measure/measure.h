// What both side-by-side runners share: the measured process is started afresh by the runner itself,
// so that start-up counts from the exec and peak memory belongs to one measurement; and one result
// line that bench/side-by-side reads.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace measure {

constexpr const char kLaunchVariable[] = "SIDE_BY_SIDE_LAUNCH_NS";

// The processors this process may run on (taskset, a container's share), not the machine's.
inline unsigned UsableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
    const unsigned all = std::thread::hardware_concurrency();
    return all ? all : 1;
}

// A whole number in [minimum, 1000000].
inline bool Count(const char* text, int minimum, int& value) {
    char* end = nullptr;
    const long number = std::strtol(text, &end, 10);
    if (end == text || *end || number < minimum || number > 1000000) return false;
    value = static_cast<int>(number);
    return true;
}

// The options both runners take, each with a value.
struct RunOptions {
    std::string folder = ".";
    int frames = 100, warmup = 10, threads = 0;
};

// Reads `option` with its `value` (null when none follows) into `options`: false when it is not one
// of -C, --frames, --warmup and --threads or its value is bad.
inline bool ReadRunOption(const std::string& option, const char* value, RunOptions& options) {
    if (!value) return false;
    if (option == "-C") {
        options.folder = value;
        return true;
    }
    if (option == "--frames") return Count(value, 1, options.frames);
    if (option == "--warmup") return Count(value, 1, options.warmup);
    if (option == "--threads") return Count(value, 0, options.threads);
    return false;
}

inline std::int64_t NowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// In the first process: notes the time, runs this program again as a child with the same arguments
// and exits with the child's status. In the child: returns the time the parent noted.
inline std::int64_t LaunchTime(char** argv) {
    if (const char* noted = std::getenv(kLaunchVariable)) return std::strtoll(noted, nullptr, 10);
    const std::string now = std::to_string(NowNanoseconds());
    setenv(kLaunchVariable, now.c_str(), 1);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (child == 0) {
        execv("/proc/self/exe", argv);
        std::perror("exec");
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) std::exit(1);
    }
    std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

inline double PeakMebibytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

struct Result {
    int width = 0, height = 0;
    int frames = 0;
    double startupMilliseconds = 0, framesPerSecond = 0;
};

// One line of key=value pairs: readable, and split by the script with no further parsing.
inline void Print(const char* who, const Result& result) {
    std::printf("%s size=%dx%d frames=%d startup_ms=%.2f fps=%.2f peak_mib=%.1f\n", who, result.width,
                result.height, result.frames, result.startupMilliseconds, result.framesPerSecond, PeakMebibytes());
    std::fflush(stdout);
}

}  // namespace measure
