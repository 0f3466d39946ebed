// HLSL (shader models 2.0 and 3.0) to Direct3D 9 bytecode with a CTAB constant table.
//
// The front end preprocesses and parses the source; the entry function is then evaluated with every
// call inlined and every loop unrolled into a graph of vector operations (constants folded, equal
// operations shared), and only what reaches an output is emitted. The emitted code is assembly for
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
    std::string file;  // as the source was named ("" for the command line)
    int line = 0;      // 1-based; 0 when the problem concerns no one place
    int column = 0;
    std::string message;
    enum class Severity { Error, Note };
    Severity severity = Severity::Error;
};

struct Options {
    std::string target;  // vs_2_0, vs_3_0, ps_2_0 or ps_3_0
    std::string entry = "main";
    std::vector<std::pair<std::string, std::string>> defines;  // -D NAME=VALUE
    std::vector<std::string> includeDirs;                      // -I DIR, searched in order
};

// Reads an included file; false when it cannot be read.
using FileReader = std::function<bool(const std::string& path, std::string& text)>;
// Reads from the file system.
bool ReadFile(const std::string& path, std::string& text);

struct Result {
    std::vector<std::uint32_t> tokens;  // empty when errors is not
    std::vector<Diagnostic> errors;
    std::vector<Diagnostic> notes;      // what the compilation ignored or chose, for the author
    std::string assembly;               // the emitted code, for -S and for tests
    int instructions = 0;               // instruction slots used
    int constants = 0;                  // entries of the constant table
};

// `path` names the source in messages and is where #include "..." starts looking.
Result Compile(const std::string& path, const std::string& source, const Options& options,
               const FileReader& reader = ReadFile);

// "file:line:column: error: message" or "...: note: message" (shorter forms when the place is not known).
std::string FormatDiagnostic(const Diagnostic& d);

}  // namespace standin::hlsl
