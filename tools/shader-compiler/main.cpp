// shader-compiler: HLSL to Direct3D 9 bytecode with a constant table.
#include <cstdio>
#include <string>

#include "arguments.h"
#include "compiler.h"

namespace {

enum Exit { kOk = 0, kInputErrors = 1, kFileError = 3 };

const char* const kUsageText =
    "usage: shader-compiler [options] INPUT -T TARGET -o OUTPUT\n"
    "\n"
    "Compiles an HLSL shader (shader models 2.0 and 3.0) into Direct3D 9 bytecode with its\n"
    "constant table.\n"
    "\n"
    "options:\n"
    "  -T, --target TARGET   vs_2_0, vs_3_0, ps_2_0 or ps_3_0 (required)\n"
    "  -E, --entry NAME      the entry function (default: main)\n"
    "  -o, --output FILE     write the bytecode to FILE (required)\n"
    "  -D NAME[=VALUE]       define a macro (VALUE defaults to 1)\n"
    "  -I DIR                look for #include files in DIR as well\n"
    "  -S, --assembly        write the generated assembly instead of the bytecode\n"
    "  -h, --help            show this text\n"
    "  --version             show the version\n"
    "\n"
    "'-' for INPUT reads standard input, for FILE writes standard output.\n"
    "Errors are reported as FILE:LINE:COLUMN: error: MESSAGE, all of them.\n"
    "\n"
    "exit status: 0 written, 1 errors in the input, 2 bad command line, 3 a file could not be read or written\n";

const char kTool[] = "shader-compiler";

std::string Named(const std::string& path) { return path == "-" ? "<stdin>" : path; }

}  // namespace

int main(int argc, char** argv) {
    std::string input, output;
    bool assembly = false;
    standin::hlsl::Options options;
    tools::Arguments args(argc, argv);
    while (args.Next()) {
        const std::string& arg = args.Name();
        std::string problem, value;
        int exitCode = 0;
        // -DNAME=VALUE and -IDIR may also be written joined.
        const bool joined = args.IsOption() && arg.size() > 2 && (arg.compare(0, 2, "-D") == 0 || arg.compare(0, 2, "-I") == 0);
        if (!args.IsOption()) {
            if (!input.empty()) return tools::UsageError(kTool, "more than one input file (" + input + ", " + arg + ")");
            input = arg;
        } else if (args.Standard(kTool, kUsageText, exitCode)) {
            return exitCode;
        } else if (arg == "-o" || arg == "--output" || arg == "-T" || arg == "--target" || arg == "-E" || arg == "--entry" ||
                   arg == "-D" || arg == "-I" || joined) {
            if (joined) value = arg.substr(2);
            else if (!args.Value(value, problem)) return tools::UsageError(kTool, problem);
            if (value.empty()) return tools::UsageError(kTool, "option " + arg + " needs a value");
            const std::string option = joined ? arg.substr(0, 2) : arg;
            if (option == "-o" || option == "--output") output = value;
            else if (option == "-T" || option == "--target") options.target = value;
            else if (option == "-E" || option == "--entry") options.entry = value;
            else if (option == "-I") options.includeDirs.push_back(value);
            else {
                const std::size_t equals = value.find('=');
                const std::string name = value.substr(0, equals);
                if (name.empty()) return tools::UsageError(kTool, "-D needs a macro name");
                options.defines.push_back({name, equals == std::string::npos ? "1" : value.substr(equals + 1)});
            }
            continue;
        } else if (arg == "-S" || arg == "--assembly") {
            assembly = true;
        } else {
            return tools::UsageError(kTool, "unknown option '" + arg + "'");
        }
        if (args.HasInlineValue()) return tools::UsageError(kTool, "option " + arg + " takes no value");
    }
    if (input.empty()) return tools::UsageError(kTool, "no input file");
    if (options.target.empty()) return tools::UsageError(kTool, "no target (-T vs_2_0, vs_3_0, ps_2_0 or ps_3_0)");
    if (output.empty()) return tools::UsageError(kTool, "no output file (-o FILE)");
    const std::string& t = options.target;
    if (t != "vs_2_0" && t != "vs_3_0" && t != "ps_2_0" && t != "ps_3_0")
        return tools::UsageError(kTool, "unknown target '" + t + "' (expected vs_2_0, vs_3_0, ps_2_0 or ps_3_0)");

    std::string source, problem;
    if (!tools::ReadInput(input, source, problem)) {
        std::fprintf(stderr, "%s: error: cannot read the file (%s)\n", Named(input).c_str(), problem.c_str());
        return kFileError;
    }
    const standin::hlsl::Result result = standin::hlsl::Compile(Named(input), source, options);
    for (const auto& n : result.notes) std::fprintf(stderr, "%s\n", standin::hlsl::FormatDiagnostic(n).c_str());
    if (!result.errors.empty()) {
        for (const auto& e : result.errors) std::fprintf(stderr, "%s\n", standin::hlsl::FormatDiagnostic(e).c_str());
        return kInputErrors;
    }
    const std::string bytes = assembly ? result.assembly
                                       : std::string(reinterpret_cast<const char*>(result.tokens.data()), result.tokens.size() * 4);
    if (!tools::WriteOutput(output, bytes, problem)) {
        std::fprintf(stderr, "%s: error: cannot write the file (%s)\n", output == "-" ? "<stdout>" : output.c_str(),
                     problem.c_str());
        return kFileError;
    }
    std::fprintf(output == "-" ? stderr : stdout, "%s: %s, %d instruction slots, %d constants, %zu bytes\n",
                 output == "-" ? "<stdout>" : output.c_str(), t.c_str(), result.instructions, result.constants,
                 result.tokens.size() * 4);
    return kOk;
}
