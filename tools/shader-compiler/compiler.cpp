// The stages of a compilation, each stopping the run when the one before it reported errors.
#include "compiler.h"

#include "assembler.h"
#include "ir.h"

namespace standin::hlsl {

std::string FormatDiagnostic(const Diagnostic& d) {
    std::string place = d.file;
    if (d.line > 0) place += (place.empty() ? "" : ":") + std::to_string(d.line) + ":" + std::to_string(d.column);
    const char* kind = d.severity == Diagnostic::Severity::Note ? "note: " : "error: ";
    return (place.empty() ? "" : place + ": ") + kind + d.message;
}

Result Compile(const std::string& path, const std::string& source, const Options& options, const FileReader& reader) {
    Result result;
    Diagnostics diag;
    Shader shader;
    const std::string& t = options.target;
    if (t != "vs_2_0" && t != "vs_3_0" && t != "ps_2_0" && t != "ps_3_0") {
        result.errors.push_back({"", 0, 0, "unknown target '" + t + "' (expected vs_2_0, vs_3_0, ps_2_0 or ps_3_0)"});
        return result;
    }
    shader.target = t;
    shader.pixel = t[0] == 'p';
    shader.major = t[3] - '0';

    const std::vector<Token> tokens = Preprocess(path, source, options, reader, diag);
    Module module;
    if (!diag.Any()) Parse(tokens, module, diag);
    if (!diag.Any()) Lower(module, options, shader, diag);
    std::vector<constants::Constant> table;
    if (!diag.Any()) Emit(shader, result.assembly, result.instructions, table, diag);
    for (auto* list : {&diag.list, &diag.notes})
        for (Diagnostic& d : *list)
            if (d.file.empty() && d.line == 0) d.file = path;
    result.errors = diag.list;
    result.notes = diag.notes;
    if (!result.errors.empty()) return result;

    assembler::Options assemble;
    assemble.creator = kCreator;
    assemble.constants = table;
    const assembler::Result assembled = assembler::Assemble(result.assembly, assemble);
    for (const assembler::Diagnostic& d : assembled.errors)
        result.errors.push_back({path, 0, 0, "internal error: the generated code was refused (line " + std::to_string(d.line) + ": " +
                                                 d.message + ")"});
    if (!result.errors.empty()) return result;
    result.tokens = assembled.tokens;
    result.constants = assembled.constants;
    return result;
}

}  // namespace standin::hlsl
