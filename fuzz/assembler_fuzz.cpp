// The shader assembler: any text; what it assembles must be a shader the device and D3DX take.
#include <string>

#include "assembler.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzzing::Platform& platform = fuzzing::SetUp();
    const standin::assembler::Result result =
        standin::assembler::Assemble(std::string(reinterpret_cast<const char*>(data), size));
    if (!result.errors.empty() || result.tokens.empty()) return 0;
    fuzzing::RequireUsableShader(platform, result.tokens, "the assembler");
    return 0;
}
