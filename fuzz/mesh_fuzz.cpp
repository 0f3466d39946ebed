// A .mesh file: any bytes, loaded and built into buffers as the scene does, then drawn from them.
#include <d3d9.h>

#include "graphics/GraphicsState.h"
#include "graphics/Mesh.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzzing::Platform& platform = fuzzing::SetUp();
    IDirect3DDevice9* device = platform.device;
    Graphics::device = device;
    Graphics::messageBoxOwner = platform.window;
    const std::string path = fuzzing::WriteInput("data/fuzz.mesh", data, size);
    auto* mesh = new Mesh;
    if (mesh->Load(path.c_str()) && mesh->CreateBuffers()) {
        // Drawn with the run's own shaders, as the scene draws it.
        fuzzing::BindDemoShaders(device);
        device->SetStreamSource(0, mesh->vertexBuffer, 0, sizeof(MeshVertex));
        device->SetIndices(mesh->indexBuffer);
        device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0, 1.0f, 0);
        device->BeginScene();
        device->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, UINT(*mesh->vertexCount), 0, UINT(*mesh->triangleCount));
        device->EndScene();
        device->SetStreamSource(0, nullptr, 0, 0);
        device->SetIndices(nullptr);
    }
    delete mesh;
    return 0;
}
