// HLSL (shader models 2.0 and 3.0) to Direct3D 9 bytecode with a CTAB constant table.
//
// The front end preprocesses and parses the source; the entry function is then evaluated with every
// call inlined into a graph of vector operations (constants folded, equal operations shared): loops
// unrolled and branches flattened, or, in shader model 3, as blocks of steps (if, rep, break) whose
// variables are phis. Only what reaches an output is emitted. The emitted code is assembly for
// the shader assembler's core, which encodes it, writes the constant table and validates the result.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace standin::hlsl {

constexpr const char* kCreator = "demo shader-compiler 1.0";

struct Diagnostic {
    enum class Severity { Error, Warning, Note };
    std::string file;  // as the source was named ("" for the command line)
    int line = 0;      // 1-based; 0 when the problem concerns no one place
    int column = 0;
    std::string message;
    Severity severity = Severity::Error;
    int length = 0;          // columns the offending token or expression covers (0: the caret alone)
    std::string sourceLine;  // the line it points into, when known
    std::vector<std::string> includedFrom;  // "file:line" of each #include that led to the file, outermost first
};
using Severity = Diagnostic::Severity;

struct Options {
    std::string target;  // vs_2_0, vs_3_0, ps_2_0 or ps_3_0
    std::string entry = "main";
    std::vector<std::pair<std::string, std::string>> defines;  // -D NAME=VALUE
    std::vector<std::string> includeDirs;                      // -I DIR, searched in order
    bool warningsAsErrors = false;  // -Werror, /WX
    bool rowMajor = false;          // /Zpr: matrices without an order are row-major
    bool debug = false;             // /Zi, -g: debug information
    int optimization = 1;           // /Od = 0, /O0../O3
    // What shader model 3 does with loops and ifs that have no attribute: /Gfa unrolls every loop
    // whose count is known; /Gfp makes a loop of every loop that can be one and a branch of every if
    // on a computed value.
    enum class FlowControl { Default, Avoid, Prefer };
    FlowControl flowControl = FlowControl::Default;
};

// A source or an included file may hold this many bytes at most.
constexpr std::size_t kMaxSourceBytes = 4 << 20;

// Reads an included file; false when it cannot be read, with the reason in `text` where one is known.
using FileReader = std::function<bool(const std::string& path, std::string& text)>;
// Reads from the file system.
bool ReadFile(const std::string& path, std::string& text);

struct Result {
    std::vector<std::uint32_t> tokens;  // empty when errors is not
    std::vector<Diagnostic> errors;     // the errors alone
    std::vector<Diagnostic> diagnostics;  // errors, warnings and notes, in the order of the source
    std::vector<Diagnostic> notes;      // what the compilation ignored or chose, for the author
    int warnings = 0;
    std::vector<std::string> includes;  // every file #include read, in the order first read
    std::string assembly;               // the emitted code, for -S and for tests
    int instructions = 0;               // instruction slots used
    int constants = 0;                  // entries of the constant table
};

// `path` names the source in messages and is where #include "..." starts looking.
Result Compile(const std::string& path, const std::string& source, const Options& options,
               const FileReader& reader = ReadFile);

// "file:line:column: error: message" or "...: note: message" (shorter forms when the place is not known).
std::string FormatDiagnostic(const Diagnostic& d);
// The same line, then the source line and a caret under the place (with ~ under the rest of the range).
std::string FormatWithSource(const Diagnostic& d);
// Every diagnostic with its source line, then "2 errors and 1 warning generated." ("" for none).
std::string Report(const Result& result);

// The source after preprocessing, as text that compiles to the same shader (-P, /P).
Result Preprocessed(const std::string& path, const std::string& source, const Options& options, std::string& text,
                    const FileReader& reader = ReadFile);

}  // namespace standin::hlsl
