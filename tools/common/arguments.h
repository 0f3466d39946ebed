// Command-line helpers shared by the tools: one style of usage errors, option values, numbers and
// the files named on the command line ("-" for standard input or output).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tools {

// Exit code of a bad command line, the same in every tool.
constexpr int kUsageExit = 2;

// The project's version, the same for every tool.
extern const char* const kVersion;

// Exit code of an input that could not be read or an output that could not be written, the same in
// every tool.
constexpr int kFileExit = 3;

// Prints "<tool>: <problem> (see '<tool> --help')" as one line to standard error; returns kUsageExit.
int UsageError(const char* tool, const std::string& problem);

// "1 triangle", "2 triangles"; `plural` for words that do not just take an 's' ("vertices").
std::string Count(long long n, const std::string& singular, const std::string& plural = "");

// Walks argv. Options take their value as the next argument or after '=' ("--frames 3", "--frames=3").
class Arguments {
public:
    Arguments(int argc, char** argv) : argc_(argc), argv_(argv) {}

    // Moves to the next argument; false at the end.
    bool Next();
    // The current argument without any "=value" part of a long option.
    const std::string& Name() const { return name_; }
    // True once "--" was seen: everything after it is an operand.
    bool OptionsEnded() const { return ended_; }
    // True when the current argument is an option (starts with '-' and is not "-" alone).
    bool IsOption() const;
    // Takes the option's value; false (with `problem` set) when there is none.
    bool Value(std::string& value, std::string& problem);
    // True when an "=value" was given to an option that takes none.
    bool HasInlineValue() const { return hasInline_; }
    // Answers -h/--help (the usage text on standard output) and --version. True, with `exitCode`
    // set, when the current argument was one of them.
    bool Standard(const char* tool, const char* usage, int& exitCode) const;

private:
    int argc_;
    char** argv_;
    int index_ = 0;
    bool ended_ = false;
    std::string name_, inline_;
    bool hasInline_ = false;
};

// The command line of a tool that takes one operand and no option but --help and --version. Returns -1 with
// `operand` set when the tool should go on, else the exit code (0 after the help was printed).
int OneOperand(int argc, char** argv, const char* tool, const char* usage, const char* operandName,
               std::string& operand);

// All bytes of a file, or of standard input for "-"; false with `problem` set. Reading stops once
// more than `limit` bytes came, so that the caller can refuse an input too large without holding it.
bool ReadInput(const std::string& path, std::string& bytes, std::string& problem, std::size_t limit = std::size_t(-1));
// Writes the bytes to standard output for "-", else to the file, whole or not at all (through a
// partial file beside it that is then renamed); false with `problem` set.
bool WriteOutput(const std::string& path, const std::string& bytes, std::string& problem);
// WriteOutput that says why it failed, as "<file>: error: cannot write the file (<why>)" on
// standard error.
bool WriteOutputOrSay(const std::string& path, const std::string& bytes);
// What messages call a file named on the command line: "<stdin>" or "<stdout>" for "-".
std::string InputName(const std::string& path);
std::string OutputName(const std::string& path);

// Makes the folder and those above it where missing; false with `problem` set.
bool CreateFolder(const std::string& path, std::string& problem);

// Whole decimal integer within [min, max], nothing around it.
bool ParseInteger(const std::string& text, long long min, long long max, long long& out);
// Finite decimal number within [min, max] (also "1/60" as a fraction of two numbers).
bool ParseNumber(const std::string& text, double min, double max, double& out);
// Splits at any of the separator characters; empty pieces are kept so that callers can refuse them.
std::vector<std::string> Split(const std::string& text, const std::string& separators);

}  // namespace tools
