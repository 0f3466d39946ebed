/*
 * Lets a test run a program to its end and look at the result as plain strings. RunTool puts the
 * input into one temporary file and points the child's output and errors at two others, waits for
 * the child, and only then reads the two back through ReadAll. Lines and ReadFile are small
 * helpers for picking apart such output and files on disk.
 */
#include "tool_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tooltest {
namespace {

// The child writes into unlinked temporary files, so no pipe can fill up and stall it.
int TemporaryFile() {
    char name[] = "/tmp/tool-output-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("cannot make a temporary file");
    // The open descriptor keeps the file alive without its name, so nothing is left in /tmp once
    // the last descriptor closes.
    unlink(name);
    return fd;
}

std::string ReadAll(int fd) {
    std::string text;
    // The child's descriptor shares this one's file offset, which its writes have left at the end.
    lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

}  // namespace

ToolResult RunTool(const std::string& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment, const std::string& input) {
    const int out = TemporaryFile(), err = TemporaryFile(), in = TemporaryFile();
    if (write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        throw std::runtime_error("cannot write the standard input of " + program);
    lseek(in, 0, SEEK_SET);
    std::vector<std::string> strings = {program};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    // putenv keeps the pointer it is given and takes no const text, so the entries need a writable
    // copy that lasts until execv.
    std::vector<std::string> settings = environment;

    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("cannot start " + program);
    if (child == 0) {
        for (std::string& entry : settings) putenv(entry.data());
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails; the caller then sees exit code 127.
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(in);
    ToolResult result;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadAll(out);
    result.err = ReadAll(err);
    return result;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace tooltest
