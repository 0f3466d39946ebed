// Shader bytecode: any tokens through CreateVertexShader or CreatePixelShader (the first byte picks),
// and a shader the device takes is drawn with, beside the run's shader for the other stage, with a
// texture on every sampler and constants set.
#include <d3d9.h>

#include <cstring>
#include <vector>

#include "support.h"

namespace {

// Like the program's own shader loader: the tokens are followed by end tokens, more than one step
// through a token stream can skip, so the device never walks past the bytes.
constexpr DWORD kEndToken = 0x0000FFFF;
constexpr std::size_t kGuardTokens = 32768 + 16;

IDirect3DTexture9* Checkerboard(IDirect3DDevice9* device) {
    IDirect3DTexture9* texture = nullptr;
    if (FAILED(device->CreateTexture(4, 4, 0, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture, nullptr))) return nullptr;
    for (UINT level = 0; level < texture->GetLevelCount(); ++level) {
        D3DLOCKED_RECT locked;
        D3DSURFACE_DESC desc;
        if (FAILED(texture->GetLevelDesc(level, &desc)) || FAILED(texture->LockRect(level, &locked, nullptr, 0))) continue;
        for (UINT y = 0; y < desc.Height; ++y)
            for (UINT x = 0; x < desc.Width; ++x)
                static_cast<DWORD*>(locked.pBits)[y * (locked.Pitch / 4) + x] = (x + y) % 2 ? 0xFF20A0E0 : 0x80FF4010;
        texture->UnlockRect(level);
    }
    return texture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const fuzzing::Platform& platform = fuzzing::SetUp();
    IDirect3DDevice9* device = platform.device;
    const bool pixel = data[0] & 1;
    std::vector<DWORD> tokens((size - 1 + 3) / 4 + kGuardTokens, kEndToken);
    std::memcpy(tokens.data(), data + 1, size - 1);

    static IDirect3DTexture9* texture = Checkerboard(device);
    static IDirect3DVertexShader9* demoVertexShader = nullptr;
    static IDirect3DPixelShader9* demoPixelShader = nullptr;
    if (!demoVertexShader) device->CreateVertexShader(fuzzing::DemoShader("mesh.vso").data(), &demoVertexShader);
    if (!demoPixelShader) device->CreatePixelShader(fuzzing::DemoShader("textured.pso").data(), &demoPixelShader);

    IDirect3DVertexShader9* vertexShader = nullptr;
    IDirect3DPixelShader9* pixelShader = nullptr;
    const HRESULT made = pixel ? device->CreatePixelShader(tokens.data(), &pixelShader)
                               : device->CreateVertexShader(tokens.data(), &vertexShader);
    if (FAILED(made)) return 0;

    device->SetVertexShader(pixel ? demoVertexShader : vertexShader);
    device->SetPixelShader(pixel ? pixelShader : demoPixelShader);
    // Identity transforms for the run's vertex shader; small varied values everywhere else.
    std::vector<float> constants(256 * 4);
    for (std::size_t i = 0; i < constants.size(); ++i) constants[i] = float(int(i % 7) - 3) * 0.25f;
    for (int r = 0; r < 12; ++r)
        for (int k = 0; k < 4; ++k) constants[r * 4 + k] = (r % 4) == k ? 1.0f : 0.0f;
    device->SetVertexShaderConstantF(0, constants.data(), 256);
    device->SetPixelShaderConstantF(0, constants.data(), 224);
    const int integers[16 * 4] = {4, 0, 1, 0, 3, 1, 2, 0, 2, 0, 1, 0};
    device->SetVertexShaderConstantI(0, integers, 16);
    device->SetPixelShaderConstantI(0, integers, 16);
    const BOOL flags[16] = {TRUE, FALSE, TRUE, TRUE};
    device->SetVertexShaderConstantB(0, flags, 16);
    device->SetPixelShaderConstantB(0, flags, 16);
    for (DWORD stage = 0; stage < 16; ++stage) device->SetTexture(stage, texture);

    const float vertices[] = {-1, -1, 0.5f, 0, 1, 0, -0.5f, 1, 0.25f, 0, 0, 0, 1, -1, 0.75f, 1, 1, 0,
                              -1, 1, 0.5f, 0, 0, 0, 1, 1, 0.5f, 1, 0, 0, 1, -1, 0.5f, 1, 1, 0};
    fuzzing::DrawTestTriangles(device, vertices, 6);

    for (DWORD stage = 0; stage < 16; ++stage) device->SetTexture(stage, nullptr);
    device->SetVertexShader(nullptr);
    device->SetPixelShader(nullptr);
    if (vertexShader) vertexShader->Release();
    if (pixelShader) pixelShader->Release();
    return 0;
}
