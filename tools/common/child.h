// Work done in a child process, so that a crash or an endless run of the program under test is
// reported by the tool instead of ending or stalling it.
#pragma once

#include <functional>
#include <string>

namespace tools {

struct ChildResult {
    std::string output;    // what the child wrote to the descriptor it was given
    std::string problem;   // when the child could not be started
    bool timedOut = false;  // killed at the time limit
    int signal = 0;         // the signal that ended it; 0 when none did
    int exitStatus = -1;    // its exit status when it exited
    // Empty when the child exited with status 0; else why not ("stopped: Segmentation fault").
    std::string Failure() const;
};

// Runs work(descriptor) in a child process; its result is the child's exit status. The child ends
// there and then (its stdio flushed, nothing else shut down). A timeout of 0 waits without a limit.
ChildResult RunInChild(const std::function<int(int output)>& work, double timeoutSeconds);

// Writes all bytes to a descriptor; false when it cannot.
bool WriteAll(int descriptor, const std::string& bytes);

}  // namespace tools
