// shader-assembler: Direct3D 9 shader assembly to bytecode with a constant table, or back to text.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "assembler.h"
#include "d3d9/shader/program.h"

namespace {

enum Exit { kOk = 0, kInputErrors = 1, kUsage = 2, kFileError = 3 };

const char* const kUsageText =
    "usage: shader-assembler [options] INPUT\n"
    "\n"
    "Assembles Direct3D 9 shader assembly (vs_2_0, vs_3_0, ps_2_0, ps_3_0) into bytecode with a\n"
    "constant table, or disassembles bytecode.\n"
    "\n"
    "options:\n"
    "  -o, --output FILE   write the bytecode to FILE (required when assembling)\n"
    "  -d, --disassemble   read INPUT as bytecode and print it as assembly\n"
    "  -h, --help          show this text\n"
    "\n"
    "Named constants of the table:\n"
    "  .constant NAME CLASS TYPE REGISTER [count=N] [rows=R] [columns=C] [elements=E] [default=v,...]\n"
    "      CLASS scalar|vector|matrix_rows|matrix_columns  TYPE float|int|bool  REGISTER c#|i#|b#\n"
    "  .sampler NAME sampler|sampler1d|sampler2d|sampler3d|samplercube s#\n"
    "\n"
    "exit status: 0 written, 1 errors in the input, 2 bad command line, 3 a file could not be read or written\n";

int Usage(const std::string& problem) {
    std::fprintf(stderr, "shader-assembler: %s\n\n%s", problem.c_str(), kUsageText);
    return kUsage;
}

bool ReadFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return false;
    out = text.str();
    return true;
}

int Disassemble(const std::string& path, const std::string& bytes) {
    if (bytes.size() % 4 != 0) {
        std::fprintf(stderr, "%s: error: %zu bytes is not a whole number of tokens\n", path.c_str(), bytes.size());
        return kInputErrors;
    }
    std::vector<std::uint32_t> tokens(bytes.size() / 4);
    if (!tokens.empty()) std::memcpy(tokens.data(), bytes.data(), bytes.size());
    std::string text;
    standin::shader::Error error;
    if (!standin::shader::Disassemble(tokens.data(), tokens.size(), text, error)) {
        std::fprintf(stderr, "%s: error: %s\n", path.c_str(), error.Message().c_str());
        return kInputErrors;
    }
    std::fputs(text.c_str(), stdout);
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    std::string input, output;
    bool disassemble = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsageText, stdout);
            return kOk;
        } else if (arg == "-o" || arg == "--output") {
            if (i + 1 >= argc) return Usage("option " + arg + " needs a file name");
            output = argv[++i];
        } else if (arg == "-d" || arg == "--disassemble") {
            disassemble = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return Usage("unknown option " + arg);
        } else if (input.empty()) {
            input = arg;
        } else {
            return Usage("more than one input file (" + input + ", " + arg + ")");
        }
    }
    if (input.empty()) return Usage("no input file");

    std::string source;
    if (!ReadFile(input, source)) {
        std::fprintf(stderr, "%s: error: cannot read the file\n", input.c_str());
        return kFileError;
    }
    if (disassemble) return Disassemble(input, source);
    if (output.empty()) return Usage("no output file (-o FILE)");

    const standin::assembler::Result result = standin::assembler::Assemble(source);
    if (!result.errors.empty()) {
        for (const auto& e : result.errors) {
            if (e.line > 0) std::fprintf(stderr, "%s:%d: error: %s\n", input.c_str(), e.line, e.message.c_str());
            else std::fprintf(stderr, "%s: error: %s\n", input.c_str(), e.message.c_str());
        }
        return kInputErrors;
    }

    // Written beside the target and renamed, so a failed run never leaves half a shader behind.
    const std::string partial = output + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(result.tokens.data()), std::streamsize(result.tokens.size() * 4));
        out.close();
        if (!out) {
            std::remove(partial.c_str());
            std::fprintf(stderr, "%s: error: cannot write the file\n", output.c_str());
            return kFileError;
        }
    }
    if (std::rename(partial.c_str(), output.c_str()) != 0) {
        std::remove(partial.c_str());
        std::fprintf(stderr, "%s: error: cannot write the file\n", output.c_str());
        return kFileError;
    }
    std::printf("%s: %s, %d instructions, %d constants, %zu bytes\n", output.c_str(), result.target.c_str(),
                result.instructions, result.constants, result.tokens.size() * 4);
    return kOk;
}
