// The HLSL compiler: any text, for a model the first byte picks; what it compiles must be a shader
// the device and D3DX take.
#include <d3d9.h>
#include <d3dx9.h>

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
    const standin::hlsl::Result result =
        standin::hlsl::Compile("fuzz.hlsl", std::string(reinterpret_cast<const char*>(data + 1), size - 1), options,
                               [](const std::string&, std::string&) { return false; });
    if (!result.errors.empty() || result.tokens.empty()) return 0;
    std::vector<DWORD> tokens(result.tokens.begin(), result.tokens.end());
    ID3DXConstantTable* table = nullptr;
    if (FAILED(D3DXGetShaderConstantTable(tokens.data(), &table)) || !table) {
        std::fprintf(stderr, "compiled shader has no readable constant table\n");
        std::abort();
    }
    table->Release();
    IDirect3DVertexShader9* vertexShader = nullptr;
    IDirect3DPixelShader9* pixelShader = nullptr;
    const bool pixel = options.target[0] == 'p';
    const HRESULT made = pixel ? platform.device->CreatePixelShader(tokens.data(), &pixelShader)
                               : platform.device->CreateVertexShader(tokens.data(), &vertexShader);
    if (FAILED(made)) {
        std::fprintf(stderr, "the device refuses what the compiler made\n");
        std::abort();
    }
    if (vertexShader) vertexShader->Release();
    if (pixelShader) pixelShader->Release();
    return 0;
}
