// Work done in a child process, with its results coming back through a pipe: the demo's start-up,
// and the material scripts. A crash or an endless run there is reported instead of ending the tool.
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
#include <functional>
#include <string>

#include "check.h"
#include "testing/testing.h"

namespace contentcheck {
namespace {

// >> Records: length-prefixed fields, "<decimal length>:<bytes>"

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

bool WriteAll(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// >> The child

struct Outcome {
    std::string output;   // everything the child wrote
    std::string failure;  // why the child gave no full result: could not start, timed out, killed by a signal
    bool exitedCleanly = false;
};

// Runs `work` in a child process that writes its results to the given descriptor.
Outcome RunInChild(const std::function<void(int output)>& work, double timeoutSeconds) {
    Outcome outcome;
    int ends[2];
    if (pipe(ends) != 0) {
        outcome.failure = std::string("cannot start a process: ") + std::strerror(errno);
        return outcome;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        outcome.failure = std::string("cannot start a process: ") + std::strerror(errno);
        close(ends[0]);
        close(ends[1]);
        return outcome;
    }
    if (child == 0) {
        close(ends[0]);
        work(ends[1]);
        _exit(0);
    }
    close(ends[1]);

    bool timedOut = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd wait{ends[0], POLLIN, 0};
        const int ready = poll(&wait, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready <= 0) continue;  // interrupted, or nothing yet
        char buffer[4096];
        const ssize_t n = read(ends[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the child closed its end: finished or died
        outcome.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(ends[0]);
    if (timedOut) kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const int seconds = static_cast<int>(timeoutSeconds);
    if (timedOut)
        outcome.failure = "did not end within " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds") +
                          " (see --timeout)";
    else if (WIFSIGNALED(status))
        outcome.failure = std::string("stopped: ") + strsignal(WTERMSIG(status));
    else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        outcome.failure = "ended the process (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    else
        outcome.exitedCleanly = true;
    return outcome;
}

void StartupChild(const std::string& folder, int output) {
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
    // Nothing of the program is shut down behind its back: the process ends here.
    _exit(WriteAll(output, out) ? 0 : 2);
}

}  // namespace

Startup RunStartup(const std::string& folder, double timeoutSeconds) {
    Startup startup;
    const Outcome outcome = RunInChild([&](int output) { StartupChild(folder, output); }, timeoutSeconds);
    std::size_t at = 0;
    std::string loaded;
    int boxes = 0;
    if (!outcome.exitedCleanly || !Take(outcome.output, at, loaded) || !Take(outcome.output, at, startup.failure) ||
        !TakeInt(outcome.output, at, startup.exitCode) || !TakeInt(outcome.output, at, startup.framesPresented) ||
        !TakeInt(outcome.output, at, boxes) || boxes < 0) {
        startup.loaded = true;
        startup.failure = "the demo's start-up " +
                          (outcome.failure.empty() ? std::string("ended the process") : outcome.failure);
        return startup;
    }
    startup.loaded = loaded == "1";
    for (int i = 0; i < boxes; ++i) {
        Box box;
        if (!Take(outcome.output, at, box.caption) || !Take(outcome.output, at, box.text)) break;
        if (!startup.boxes.empty() && startup.boxes.back().caption == box.caption &&
            startup.boxes.back().text == box.text) {
            ++startup.boxes.back().times;
        } else {
            startup.boxes.push_back(box);
        }
    }
    return startup;
}

MaterialReport RunMaterialChecks(double timeoutSeconds) {
    // Each event goes out as soon as it happens, so a crash still leaves what came before it.
    const Outcome outcome = RunInChild(
        [](int output) {
            auto send = [output](std::initializer_list<std::string> fields) {
                std::string record;
                for (const std::string& field : fields) Put(record, field);
                if (!WriteAll(output, record)) _exit(2);
            };
            MaterialSink sink;
            sink.started = [&](int material) { send({"M", std::to_string(material)}); };
            sink.found = [&](const Problem& problem) { send({"P", problem.file, problem.subject, problem.text}); };
            sink.named = [&](const std::string& path) { send({"N", path}); };
            CheckMaterials(sink);
        },
        timeoutSeconds);

    MaterialReport report;
    int current = -1;
    std::size_t at = 0;
    for (std::string kind; Take(outcome.output, at, kind);) {
        std::string a, b, c;
        if (kind == "M" && TakeInt(outcome.output, at, current)) continue;
        if (kind == "P" && Take(outcome.output, at, a) && Take(outcome.output, at, b) && Take(outcome.output, at, c)) {
            report.problems.push_back({a, b, c});
            continue;
        }
        if (kind == "N" && Take(outcome.output, at, a)) {
            report.paths.push_back(a);
            continue;
        }
        break;
    }
    if (!outcome.exitedCleanly) {
        const std::string file = current >= 0 && current < 3 ? kMaterials[current] : kMaterials[0];
        report.problems.push_back({file, "", "checking this material file " + outcome.failure});
    }
    return report;
}

}  // namespace contentcheck
