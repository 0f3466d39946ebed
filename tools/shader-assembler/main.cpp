// shader-assembler: Direct3D 9 shader assembly to bytecode with a constant table, or back to text.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "arguments.h"
#include "assembler.h"
#include "d3d9/shader/program.h"

namespace {

// Turns a command line into one run of the assembler or the disassembler. main collects the
// options and the single input path, reads the whole input into a string, and then either
// assembles it and writes the tokens as raw bytes or hands it to Disassemble. Disassemble goes the
// other way and assembles its own text again, to tell the user when the round trip is not exact.
// Bad input and files that cannot be read or written end in different exit values, so a script can
// tell them apart; mistakes on the command line leave through tools::UsageError.
enum Exit { kOk = 0, kInputErrors = 1, kFileError = tools::kFileExit };

const char* const kUsageText =
    "usage: shader-assembler [options] INPUT\n"
    "\n"
    "Assembles Direct3D 9 shader assembly (vs_2_0, vs_3_0, ps_2_0, ps_3_0) into bytecode with a\n"
    "constant table, or disassembles bytecode.\n"
    "\n"
    "options:\n"
    "  -o, --output FILE   write the bytecode to FILE (required when assembling), or\n"
    "                      the assembly when disassembling (default: standard output)\n"
    "  -d, --disassemble   read INPUT as bytecode and write it as assembly, with the\n"
    "                      constant table as .constant and .sampler lines\n"
    "  -h, --help          show this text\n"
    "  --version           show the version\n"
    "\n"
    "'-' for INPUT reads standard input, for FILE writes standard output.\n"
    "\n"
    "Named constants of the table:\n"
    "  .constant NAME CLASS TYPE REGISTER [count=N] [rows=R] [columns=C] [elements=E] [default=v,...]\n"
    "      CLASS scalar|vector|matrix_rows|matrix_columns  TYPE float|int|bool  REGISTER c#|i#|b#\n"
    "  .constant NAME struct {MEMBER,...} REGISTER [count=N] [elements=E] [registers=v,...]\n"
    "      MEMBER name:CLASS:TYPE:RxC:ELEMENTS, or name:struct:{MEMBER,...}:RxC:ELEMENTS\n"
    "  .sampler NAME sampler|sampler1d|sampler2d|sampler3d|samplercube s#\n"
    "  .creator TEXT   the table's creator (default: this assembler)\n"
    "\n"
    "exit status: 0 written, 1 errors in the input, 2 bad command line, 3 a file could not be read or written\n";

const char kTool[] = "shader-assembler";

using tools::InputName;
using tools::OutputName;
using tools::WriteOutputOrSay;

// The text grows in an order that matters: the plain listing, then the .file and .line directives,
// then the constant table's directives. WithLineDirectives pairs lines with instructions by
// counting them, so table lines put in before it would shift the pairing.
int Disassemble(const std::string& path, const std::string& bytes, const std::string& output) {
    // A token is 4 bytes, so an input of 10 bytes would end in half a token and is refused. An
    // empty input passes this test and is left to the disassembler to judge.
    if (bytes.size() % 4 != 0) {
        std::fprintf(stderr, "%s: error: %zu bytes is not a whole number of tokens\n", InputName(path).c_str(),
                     bytes.size());
        return kInputErrors;
    }
    std::vector<std::uint32_t> tokens(bytes.size() / 4);
    // Copied rather than cast, because the bytes of a string need not be aligned for 32-bit reads.
    // The test keeps memcpy away from the pointer of an empty vector, which may be null.
    if (!tokens.empty()) std::memcpy(tokens.data(), bytes.data(), bytes.size());
    std::string text;
    standin::shader::Error error;
    if (!standin::shader::Disassemble(tokens.data(), tokens.size(), text, error)) {
        std::fprintf(stderr, "%s: error: %s\n", InputName(path).c_str(), error.Message().c_str());
        return kInputErrors;
    }
    text = standin::assembler::WithLineDirectives(tokens.data(), tokens.size(), text);
    // The table's lines go right after the version line, where a reader looks for them.
    const std::size_t firstLineEnd = text.find('\n');
    // The .file lines were put after the version line too, so the table's lines land above them.
    text.insert(firstLineEnd == std::string::npos ? text.size() : firstLineEnd + 1,
                standin::assembler::TableDirectives(tokens.data(), tokens.size()));
    // A mismatch only warns: the text is still written, and the exit status is 0 if the writing
    // succeeds.
    const standin::assembler::Result again = standin::assembler::Assemble(text);
    if (again.tokens != tokens)
        std::fprintf(stderr, "%s: warning: the assembly does not give these bytes back (not made by this assembler)\n",
                     InputName(path).c_str());
    return WriteOutputOrSay(output.empty() ? "-" : output, text) ? kOk : kFileError;
}

}  // namespace

int main(int argc, char** argv) {
    std::string input, output;
    bool disassemble = false;
    tools::Arguments args(argc, argv);
    while (args.Next()) {
        const std::string& arg = args.Name();
        std::string problem;
        int exitCode = 0;
        if (!args.IsOption()) {
            if (!input.empty()) return tools::UsageError(kTool, "more than one input file (" + input + ", " + arg + ")");
            input = arg;
        } else if (args.Standard(kTool, kUsageText, exitCode)) {
            return exitCode;
        } else if (arg == "-o" || arg == "--output") {
            if (!args.Value(output, problem)) return tools::UsageError(kTool, problem);
            if (output.empty()) return tools::UsageError(kTool, "option " + arg + " needs a file name");
        } else if (arg == "-d" || arg == "--disassemble") {
            disassemble = true;
        } else {
            return tools::UsageError(kTool, "unknown option '" + arg + "'");
        }
        // Each branch that does not return arrives here, so a flag such as -d is refused when a
        // value is attached to it.
        if (args.HasInlineValue()) return tools::UsageError(kTool, "option " + arg + " takes no value");
    }
    // These two checks wait for the end of the loop because -d may come after the input path.
    if (input.empty()) return tools::UsageError(kTool, "no input file");
    if (!disassemble && output.empty()) return tools::UsageError(kTool, "no output file (-o FILE)");

    std::string source, problem;
    if (!tools::ReadInput(input, source, problem)) {
        std::fprintf(stderr, "%s: error: cannot read the file (%s)\n", InputName(input).c_str(), problem.c_str());
        return kFileError;
    }
    if (disassemble) return Disassemble(input, source, output);

    const standin::assembler::Result result = standin::assembler::Assemble(source);
    if (!result.errors.empty()) {
        for (const auto& e : result.errors) {
            // A line of 0 or less marks an error that belongs to no single line, so the number is
            // left out.
            if (e.line > 0)
                std::fprintf(stderr, "%s:%d: error: %s\n", InputName(input).c_str(), e.line, e.message.c_str());
            else std::fprintf(stderr, "%s: error: %s\n", InputName(input).c_str(), e.message.c_str());
        }
        return kInputErrors;
    }
    // The bytes keep the machine's own order, matching the memcpy in Disassemble.
    const std::string bytes(reinterpret_cast<const char*>(result.tokens.data()), result.tokens.size() * 4);
    if (!WriteOutputOrSay(output, bytes)) return kFileError;
    // With the bytecode on standard output, the summary goes to standard error.
    std::fprintf(output == "-" ? stderr : stdout, "%s: %s, %s, %s, %zu bytes\n", OutputName(output).c_str(),
                 result.target.c_str(), tools::Count(result.instructions, "instruction slot").c_str(),
                 tools::Count(result.constants, "constant").c_str(), bytes.size());
    return kOk;
}
