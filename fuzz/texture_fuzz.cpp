// Texture files: any bytes through D3DXCreateTextureFromFileA (every format the loader reads); every
// level of a texture that is made is locked and read whole, and the texture is sampled in a draw.
#include <d3dx9.h>

#include <cstring>

#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzzing::Platform& platform = fuzzing::SetUp();
    IDirect3DDevice9* device = platform.device;
    const std::string path = fuzzing::WriteInput("data/fuzz.texture", data, size);
    IDirect3DTexture9* texture = nullptr;
    if (FAILED(D3DXCreateTextureFromFileA(device, path.c_str(), &texture)) || !texture) return 0;

    volatile DWORD sum = 0;
    for (UINT level = 0; level < texture->GetLevelCount(); ++level) {
        D3DSURFACE_DESC desc;
        D3DLOCKED_RECT locked;
        if (FAILED(texture->GetLevelDesc(level, &desc)) || FAILED(texture->LockRect(level, &locked, nullptr, D3DLOCK_READONLY)))
            continue;
        for (UINT y = 0; y < desc.Height; ++y) {
            const auto* row = reinterpret_cast<const DWORD*>(static_cast<const char*>(locked.pBits) + y * locked.Pitch);
            for (UINT x = 0; x < desc.Width; ++x) sum = sum + row[x];
        }
        texture->UnlockRect(level);
    }

    fuzzing::BindDemoShaders(device);
    device->SetTexture(0, texture);
    // A large triangle and a tiny, stretched one: both magnified and minified lookups, every level.
    const float vertices[] = {-1, -1, 0.5f, -3, 5, 0, -1, 1, 0.5f, -3, -3, 0, 1, -1, 0.5f, 5, 5, 0,
                              0, 0, 0.5f, 0, 0, 0, 0.05f, 0, 0.5f, 300, 0, 0, 0, -0.05f, 0.5f, 0, 300, 0};
    fuzzing::DrawTestTriangles(device, vertices, 6);
    device->SetTexture(0, nullptr);
    device->SetVertexShader(nullptr);
    device->SetPixelShader(nullptr);
    texture->Release();
    return 0;
}
