// A named pipe in place of a file, with a watchdog: a reader that blocks opening it is let go (it then
// reads an empty file) and remembered, so a test can fail on it instead of hanging.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace testsupport {

class Fifo {
public:
    explicit Fifo(std::string path);  // makes the pipe, replacing what is there
    ~Fifo();
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

    // Whether anything blocked opening the pipe for reading since it was made.
    bool ReaderBlocked() const { return blocked_; }

private:
    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> blocked_{false};
    std::thread watchdog_;
};

}  // namespace testsupport
