#include "Fifo.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace testsupport {

Fifo::Fifo(std::string path) : path_(std::move(path)) {
    std::remove(path_.c_str());
    if (mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("cannot make the pipe " + path_);
    // Opening the writing end without blocking succeeds only while the pipe is open for reading. A
    // reader that only looks at what it opened has closed it again a moment later (the write then
    // fails); one that stayed is blocked, and gets a byte and the end of the file.
    watchdog_ = std::thread([this] {
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        while (!stop_) {
            const int descriptor = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (descriptor >= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (write(descriptor, "\n", 1) == 1) blocked_ = true;
                close(descriptor);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
}

Fifo::~Fifo() {
    stop_ = true;
    watchdog_.join();
    std::remove(path_.c_str());
}

}  // namespace testsupport
