/*
 * Walks command lines and moves bytes between files and the standard streams. Arguments keeps a
 * position in argv that Next advances and Value may advance once more, so the current argument may
 * be looked at only after a Next that returned true. Next splits off an "=value" and holds it
 * until Value takes it or the following Next drops it. The number parsers leave their output
 * untouched on failure, while ReadInput, WriteOutput and CreateFolder return false with a reason
 * for the caller to print.
 */
#include "arguments.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tools {

// The macro has to expand to a string literal and comes from the build, as no header included here
// defines it.
const char* const kVersion = DEMO_VERSION;

int UsageError(const char* tool, const std::string& problem) {
    std::fprintf(stderr, "%s: %s (see '%s --help')\n", tool, problem.c_str(), tool);
    return kUsageExit;
}

std::string Count(long long n, const std::string& singular, const std::string& plural) {
    // Only exactly 1 takes the singular; 0 and negative counts take the plural, as in "0
    // triangles".
    return std::to_string(n) + " " + (n == 1 ? singular : plural.empty() ? singular + "s" : plural);
}

bool Arguments::Standard(const char* tool, const char* usage, int& exitCode) const {
    // After "--", even "--help" is an operand and is not answered.
    if (!IsOption()) return false;
    if (name_ == "-h" || name_ == "--help") {
        std::fputs(usage, stdout);
    } else if (name_ == "--version") {
        std::printf("%s (demo) %s\n", tool, kVersion);
    } else {
        return false;
    }
    // Flushing now brings out a write error, such as a full disk, while it can still change the
    // exit code.
    exitCode = std::fflush(stdout) == 0 ? 0 : 1;
    return true;
}

bool ReadInput(const std::string& path, std::string& bytes, std::string& problem, std::size_t limit) {
    // A named pipe or a device would block the reader or never end; standard input may be either.
    std::error_code ignored;
    // A missing path and a folder both pass this test, so that the open or the read below gives
    // the more exact reason.
    if (path != "-" && std::filesystem::exists(path, ignored) && !std::filesystem::is_regular_file(path, ignored) &&
        !std::filesystem::is_directory(path, ignored)) {
        problem = "it is not a regular file";
        return false;
    }
    std::FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!file) {
        problem = std::strerror(errno);
        return false;
    }
    bytes.clear();
    char buffer[65536];
    // The limit is tested before each read, so `bytes` can exceed it by up to one buffer. The
    // function still returns true then, and the caller has to compare the size.
    for (std::size_t n; bytes.size() <= limit && (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, n);
    // fread returns 0 both at the end and on an error; ferror tells them apart.
    const bool failed = std::ferror(file) != 0;
    // A folder opens but does not read.
    if (failed) problem = errno == EISDIR ? "it is a folder" : std::strerror(errno);
    // Closed only after errno was used, since fclose may change it. Standard input was not opened
    // here and stays open.
    if (file != stdin) std::fclose(file);
    return !failed;
}

bool CreateFolder(const std::string& path, std::string& problem) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    // A folder that already exists is no error for create_directories, so the test of what is
    // there now decides.
    if (!error && std::filesystem::is_directory(path, error)) return true;
    problem = error ? error.message() : "it is not a folder";
    return false;
}

std::string InputName(const std::string& path) { return path == "-" ? "<stdin>" : path; }
std::string OutputName(const std::string& path) { return path == "-" ? "<stdout>" : path; }

bool WriteOutputOrSay(const std::string& path, const std::string& bytes) {
    std::string problem;
    if (WriteOutput(path, bytes, problem)) return true;
    std::fprintf(stderr, "%s: error: cannot write the file (%s)\n", OutputName(path).c_str(), problem.c_str());
    return false;
}

bool WriteOutput(const std::string& path, const std::string& bytes, std::string& problem) {
    if (path == "-") {
        // fwrite may only fill the buffer, so the flush is needed to learn whether the bytes
        // really went out.
        if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
            problem = std::strerror(errno);
            return false;
        }
        return true;
    }
    // Beside the target, so that the rename stays within one file system.
    const std::string partial = path + ".partial";
    std::FILE* file = std::fopen(partial.c_str(), "wb");
    if (!file) {
        problem = std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // Kept because the fclose below may overwrite it.
    const int error = errno;
    // fclose stands first so that it runs even after a failed write. It also flushes, so it can
    // fail where fwrite succeeded; the reason then comes from the new errno.
    if (std::fclose(file) != 0 || !written) {
        problem = std::strerror(written ? errno : error);
        std::remove(partial.c_str());
        return false;
    }
    if (std::rename(partial.c_str(), path.c_str()) != 0) {
        problem = std::strerror(errno);
        std::remove(partial.c_str());
        return false;
    }
    return true;
}

bool Arguments::Next() {
    hasInline_ = false;
    inline_.clear();
    // Incrementing first skips argv[0], the program's name.
    if (++index_ >= argc_) return false;
    name_ = argv_[index_];
    // Only the first "--" is swallowed; a later one is an operand like any other.
    if (!ended_ && name_ == "--") {
        ended_ = true;
        return Next();
    }
    if (IsOption() && name_.compare(0, 2, "--") == 0) {
        // The first '=' splits: "--out=a=b.png" gives the value "a=b.png". A short option keeps
        // its '=' in the name.
        const std::size_t equals = name_.find('=');
        if (equals != std::string::npos) {
            inline_ = name_.substr(equals + 1);
            name_.resize(equals);
            // Needed beside the text, because "--out=" gives an empty value, which must not make
            // Value take the next argument.
            hasInline_ = true;
        }
    }
    return true;
}

int OneOperand(int argc, char** argv, const char* tool, const char* usage, const char* operandName,
               std::string& operand) {
    std::vector<std::string> operands;
    Arguments arguments(argc, argv);
    while (arguments.Next()) {
        int exitCode = 0;
        if (arguments.Standard(tool, usage, exitCode)) return exitCode;
        if (arguments.IsOption()) return UsageError(tool, "unknown option '" + arguments.Name() + "'");
        operands.push_back(arguments.Name());
    }
    // Counted after the walk, so --help is still answered behind surplus operands.
    if (operands.size() != 1) return UsageError(tool, std::string("expected one ") + operandName);
    operand = operands[0];
    return -1;
}

bool Arguments::IsOption() const { return !ended_ && name_.size() > 1 && name_[0] == '-'; }

bool Arguments::Value(std::string& value, std::string& problem) {
    if (hasInline_) {
        value = inline_;
        hasInline_ = false;
        return true;
    }
    if (index_ + 1 >= argc_) {
        problem = "option " + name_ + " needs a value";
        return false;
    }
    // Taken even when it starts with '-', which lets "--out -" work.
    value = argv_[++index_];
    return true;
}

bool ParseInteger(const std::string& text, long long min, long long max, long long& out) {
    // strtoll would skip leading spaces and accept '+', so " 5" and "+5" are refused first.
    if (text.empty() || !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) return false;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // errno catches overflow, and `end` catches leftovers such as the "x" of "12x" or a lone "-".
    if (errno != 0 || *end != '\0' || value < min || value > max) return false;
    out = value;
    return true;
}

namespace {

bool ParsePlainNumber(const std::string& text, double& out) {
    // strtod also takes "inf", "nan" and hexadecimal forms; a plain decimal is all a user means here.
    if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos) return false;
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The character test lets "1.2.3" through, but strtod stops at the second point. "1e999"
    // overflows and sets errno.
    if (errno != 0 || *end != '\0' || !std::isfinite(value)) return false;
    out = value;
    return true;
}

}  // namespace

bool ParseNumber(const std::string& text, double min, double max, double& out) {
    double value = 0;
    const std::size_t slash = text.find('/');
    if (slash != std::string::npos) {
        double numerator = 0, denominator = 0;
        // Split at the first slash, so "1/2/3" fails on its second part "2/3".
        if (!ParsePlainNumber(text.substr(0, slash), numerator) ||
            !ParsePlainNumber(text.substr(slash + 1), denominator) || denominator == 0)
            return false;
        value = numerator / denominator;
    } else if (!ParsePlainNumber(text, value)) {
        return false;
    }
    // The range applies to the quotient. Two finite parts can still overflow, as in
    // "1e300/1e-300".
    if (!std::isfinite(value) || value < min || value > max) return false;
    out = value;
    return true;
}

std::vector<std::string> Split(const std::string& text, const std::string& separators) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find_first_of(separators, start);
        pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return pieces;
        // After a separator at the very end, `start` equals the size, which substr allows: "1,"
        // gives "1" and "". An empty text gives one empty piece.
        start = at + 1;
    }
}

}  // namespace tools
