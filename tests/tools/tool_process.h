// Runs a tool binary as its own process and collects what it printed and its exit code.
#pragma once

#include <string>
#include <vector>

namespace tooltest {

struct ToolResult {
    int exitCode = -1;  // -1 when the process did not exit normally
    std::string out, err;
};

// Runs `program` with `arguments` in the current directory; `environment` entries ("NAME=value") are
// added to this process's environment, and `input` is all its standard input.
ToolResult RunTool(const std::string& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment = {}, const std::string& input = {});

// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

std::string ReadFile(const std::string& path);

}  // namespace tooltest
