// The HLSL compiler: any text, for a model the first byte picks; what it compiles must be a shader
// the device and D3DX take.
#include <string>

#include "compiler.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const fuzzing::Platform& platform = fuzzing::SetUp();
    static const char* const kTargets[] = {"vs_2_0", "vs_3_0", "ps_2_0", "ps_3_0"};
    standin::hlsl::Options options;
    options.target = kTargets[data[0] & 3];
    const standin::hlsl::Result result =
        standin::hlsl::Compile("fuzz.hlsl", std::string(reinterpret_cast<const char*>(data + 1), size - 1), options,
                               [](const std::string&, std::string&) { return false; });
    // The report quotes source lines under carets: it must hold for any text too.
    const std::string report = standin::hlsl::Report(result);
    if (!result.errors.empty() && report.empty()) __builtin_trap();
    if (!result.errors.empty() || result.tokens.empty()) return 0;
    fuzzing::RequireUsableShader(platform, result.tokens, "the compiler");
    return 0;
}
