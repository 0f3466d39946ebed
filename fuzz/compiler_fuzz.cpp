// The HLSL compiler: any text, for a model the first byte picks (and its bit 2, a line table); "a.h"
// includes the same text again.
// Every refusal must be an error of the input, never an escaping exception, an abort or an internal
// error; what it compiles must be a shader the device and D3DX take.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "compiler.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const fuzzing::Platform& platform = fuzzing::SetUp();
    static const char* const kTargets[] = {"vs_2_0", "vs_3_0", "ps_2_0", "ps_3_0"};
    standin::hlsl::Options options;
    options.target = kTargets[data[0] & 3];
    options.debug = (data[0] & 4) != 0;
    const std::string source(reinterpret_cast<const char*>(data + 1), size - 1);
    const standin::hlsl::Result result =
        standin::hlsl::Compile("fuzz.hlsl", source, options, [&](const std::string& path, std::string& text) {
            if (path != "a.h") return false;
            text = source;
            return true;
        });
    for (const standin::hlsl::Diagnostic& d : result.errors) {
        if (d.message.compare(0, 14, "internal error") == 0) {
            std::fprintf(stderr, "the compiler failed inside: %s\n", standin::hlsl::FormatDiagnostic(d).c_str());
            std::abort();
        }
    }
    // The report quotes source lines under carets: it must hold for any text too.
    const std::string report = standin::hlsl::Report(result);
    if (!result.errors.empty() && report.empty()) __builtin_trap();
    if (!result.errors.empty() || result.tokens.empty()) return 0;
    fuzzing::RequireUsableShader(platform, result.tokens, "the compiler");
    return 0;
}
