// A material file: any bytes, loaded as the scene loads its materials (one script state for all of
// them, shaders, texture and colour through the device), then bound and drawn with.
#include <d3d9.h>
#include <d3dx9.h>

#include "graphics/GraphicsState.h"
#include "graphics/Material.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzzing::Platform& platform = fuzzing::SetUp();
    Graphics::device = platform.device;
    Graphics::messageBoxOwner = platform.window;
    const std::string path = fuzzing::WriteInput("data/fuzz.mat.lua", data, size);
    auto* material = new Material;
    material->Load(path.c_str());
    IDirect3DDevice9* device = platform.device;
    if (material->vertexShader && material->pixelShader) {
        device->SetVertexShader(material->vertexShader);
        device->SetPixelShader(material->pixelShader);
        device->SetTexture(material->samplerIndex, material->texture);
        if (material->vertexConstantTable) {
            D3DXMATRIX identity;
            D3DXMatrixIdentity(&identity);
            for (const char* name : {"g_transform_modelToWorld", "g_transform_worldToView", "g_transform_viewToScreen"})
                material->vertexConstantTable->SetMatrixTranspose(device, name, &identity);
        }
        const float vertices[] = {-1, -1, 0.5f, 0, 1, 0, 0, 1, 0.5f, 0, 0, 0, 1, -1, 0.5f, 1, 1, 0};
        fuzzing::DrawTestTriangles(device, vertices, 3);
        device->SetTexture(material->samplerIndex, nullptr);
        device->SetVertexShader(nullptr);
        device->SetPixelShader(nullptr);
    }
    delete material;
    return 0;
}
