// The demo's start-up in a child process; its results come back through a pipe.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "check.h"
#include "testing/testing.h"

namespace contentcheck {
namespace {

// Length-prefixed fields: "<decimal length>:<bytes>".
void Put(std::string& out, const std::string& field) { out += std::to_string(field.size()) + ":" + field; }

bool Take(const std::string& in, std::size_t& at, std::string& field) {
    const std::size_t colon = in.find(':', at);
    if (colon == std::string::npos || colon == at || colon - at > 12) return false;
    std::size_t length = 0;
    for (std::size_t i = at; i < colon; ++i) {
        if (in[i] < '0' || in[i] > '9') return false;
        length = length * 10 + static_cast<std::size_t>(in[i] - '0');
    }
    if (length > in.size() - colon - 1) return false;
    field = in.substr(colon + 1, length);
    at = colon + 1 + length;
    return true;
}

bool TakeInt(const std::string& in, std::size_t& at, int& value) {
    std::string field;
    if (!Take(in, at, field) || field.empty() || field.size() > 11) return false;
    char* end = nullptr;
    const long parsed = std::strtol(field.c_str(), &end, 10);
    if (*end != '\0') return false;
    value = static_cast<int>(parsed);
    return true;
}

[[noreturn]] void RunChild(const std::string& folder, int output) {
    standin::testing::RunOptions options;
    options.folder = folder;
    options.closeAfterFrame = 1;
    options.maxFrames = 1;
    const standin::testing::RunResult result = standin::testing::Run(options);
    std::string out;
    Put(out, result.loaded ? "1" : "0");
    Put(out, result.loadError);
    Put(out, std::to_string(result.exitCode));
    Put(out, std::to_string(result.framesPresented));
    Put(out, std::to_string(result.messageBoxes.size()));
    for (const auto& box : result.messageBoxes) {
        Put(out, box.caption);
        Put(out, box.text);
    }
    for (std::size_t done = 0; done < out.size();) {
        const ssize_t n = write(output, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(2);
        done += static_cast<std::size_t>(n);
    }
    _exit(0);
}

}  // namespace

Startup RunStartup(const std::string& folder, double timeoutSeconds) {
    Startup startup;
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        startup.failure = std::string("cannot start the demo: ") + std::strerror(errno);
        return startup;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        startup.failure = std::string("cannot start the demo: ") + std::strerror(errno);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        return startup;
    }
    if (child == 0) {
        close(pipeEnds[0]);
        RunChild(folder, pipeEnds[1]);
    }
    close(pipeEnds[1]);

    std::string in;
    bool timedOut = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd wait{pipeEnds[0], POLLIN, 0};
        const int ready = poll(&wait, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the child closed its end: finished or died
        in.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeEnds[0]);
    if (timedOut) kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }

    if (timedOut) {
        startup.loaded = true;
        startup.failure = "the demo's start-up did not end within " + std::to_string(static_cast<int>(timeoutSeconds)) +
                          " seconds (see --timeout)";
        return startup;
    }
    if (WIFSIGNALED(status)) {
        startup.loaded = true;
        startup.failure = std::string("the demo stopped during its start-up: ") + strsignal(WTERMSIG(status));
        return startup;
    }

    std::size_t at = 0;
    std::string loaded;
    int boxes = 0;
    if (!Take(in, at, loaded) || !Take(in, at, startup.failure) || !TakeInt(in, at, startup.exitCode) ||
        !TakeInt(in, at, startup.framesPresented) || !TakeInt(in, at, boxes) || boxes < 0) {
        // The program ended the process itself (exit() or abort() inside WinMain).
        startup.loaded = true;
        startup.failure = "the demo ended the process during its start-up (exit status " +
                          std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
        return startup;
    }
    startup.loaded = loaded == "1";
    for (int i = 0; i < boxes; ++i) {
        Box box;
        if (!Take(in, at, box.caption) || !Take(in, at, box.text)) break;
        if (!startup.boxes.empty() && startup.boxes.back().caption == box.caption &&
            startup.boxes.back().text == box.text) {
            ++startup.boxes.back().times;
        } else {
            startup.boxes.push_back(box);
        }
    }
    return startup;
}

}  // namespace contentcheck
