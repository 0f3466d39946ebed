/*
 * Runs a piece of work in a forked child and tells the parent how it went. RunInChild joins the
 * two by a pipe: the child writes to one end while the parent gathers the bytes until the pipe
 * ends or the deadline passes, then reaps the child and decodes its wait status.
 * ChildResult::Failure puts that outcome into words.
 */
#include "child.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace tools {

// The order matters: a child that did not start or was killed at the limit still has exitStatus
// -1, which would otherwise be told as an exit status.
std::string ChildResult::Failure() const {
    if (!problem.empty()) return problem;
    if (timedOut) return "did not end in time";
    if (signal != 0) return std::string("stopped: ") + strsignal(signal);
    if (exitStatus != 0) return "ended with exit status " + std::to_string(exitStatus);
    return {};
}

bool WriteAll(int descriptor, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        // write may take fewer bytes than asked, so each turn goes on from what is already done.
        const ssize_t n = write(descriptor, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

ChildResult RunInChild(const std::function<int(int output)>& work, double timeoutSeconds) {
    ChildResult result;
    int ends[2];
    if (pipe(ends) != 0) {
        result.problem = std::string("cannot start a process: ") + std::strerror(errno);
        return result;
    }
    // Text still buffered in stdio would be copied by fork and printed by both processes.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        result.problem = std::string("cannot start a process: ") + std::strerror(errno);
        close(ends[0]);
        close(ends[1]);
        return result;
    }
    if (child == 0) {
        close(ends[0]);
        const int status = work(ends[1]);
        std::fflush(nullptr);
        _exit(status);
    }
    // While the parent held this end open too, read would not report the end of the pipe.
    close(ends[1]);

    // The pipe reaches its end when the child is gone, however it ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        int wait = 1000;
        if (timeoutSeconds > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                result.timedOut = true;
                break;
            }
            wait = static_cast<int>(std::min<long long>(left.count(), 1000));
        }
        pollfd ready{ends[0], POLLIN, 0};
        if (poll(&ready, 1, wait) <= 0) continue;  // interrupted, or nothing yet
        char buffer[4096];
        const ssize_t n = read(ends[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(ends[0]);
    if (result.timedOut) kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // After a timeout the SIGKILL is the parent's own, so signal stays 0 and exitStatus stays -1.
    if (!result.timedOut) {
        if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
        if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace tools
