// The shader assembler: any text; what it assembles must be a shader the device and D3DX take.
#include <d3d9.h>
#include <d3dx9.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "assembler.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzzing::Platform& platform = fuzzing::SetUp();
    const standin::assembler::Result result =
        standin::assembler::Assemble(std::string(reinterpret_cast<const char*>(data), size));
    if (!result.errors.empty() || result.tokens.empty()) return 0;
    std::vector<DWORD> tokens(result.tokens.begin(), result.tokens.end());
    ID3DXConstantTable* table = nullptr;
    if (FAILED(D3DXGetShaderConstantTable(tokens.data(), &table)) || !table) {
        std::fprintf(stderr, "assembled shader has no readable constant table\n");
        std::abort();
    }
    table->Release();
    const bool pixel = (tokens[0] >> 16) == 0xFFFF;
    IDirect3DVertexShader9* vertexShader = nullptr;
    IDirect3DPixelShader9* pixelShader = nullptr;
    const HRESULT made = pixel ? platform.device->CreatePixelShader(tokens.data(), &pixelShader)
                               : platform.device->CreateVertexShader(tokens.data(), &vertexShader);
    if (FAILED(made)) {
        std::fprintf(stderr, "the device refuses what the assembler made\n");
        std::abort();
    }
    if (vertexShader) vertexShader->Release();
    if (pixelShader) pixelShader->Release();
    return 0;
}
