// A program module for the harness that draws a ground triangle reaching behind the camera: in front
// of the near plane it is drawn, nearer than the near plane it is clipped, and two of its corners lie
// behind the eye (w < 0). A second draw is the same triangle wound the other way, which the cull mode
// removes. The pixel shader's material colour holds numbers whose printing is delicate (halfway
// cases, exponents, infinity), for the inspector's traces. Runs in a run folder with its shaders.
#include <windows.h>
#include <d3d9.h>
#include <d3dx9.h>

#include "program_module.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

using program_module::Vertex;

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    const program_module::Device made = program_module::CreateWindowAndDevice(instance, "camera plane");
    IDirect3D9* direct3d = made.direct3d;
    IDirect3DDevice9* device = made.device;
    if (!device) return 1;

    const program_module::Shaders shaders = program_module::LoadShaders(device);
    if (!shaders.ok) return 1;
    IDirect3DVertexShader9* vs = shaders.vs;
    IDirect3DPixelShader9* ps = shaders.ps;
    ID3DXConstantTable* table = shaders.table;
    // The eye at the origin looking along +z, 90 degrees high, the near plane at 4 and the far at 100.
    D3DXMATRIX identity, projection;
    D3DXMatrixIdentity(&identity);
    D3DXMatrixPerspectiveFovLH(&projection, 3.14159265f / 2, 1.0f, 4.0f, 100.0f);
    table->SetFloatArray(device, "g_transform_modelToWorld", identity, 16);
    table->SetFloatArray(device, "g_transform_worldToView", identity, 16);
    table->SetFloatArray(device, "g_transform_viewToScreen", projection, 16);
    const float material[4] = {1234565.0f, 123456.5f, 2.5e-5f, std::numeric_limits<float>::infinity()};
    device->SetPixelShaderConstantF(0, material, 1);

    IDirect3DTexture9* texture = program_module::WhiteTexture(device);
    if (!texture) return 1;

    // The ground one unit below the eye, from 5 behind it to 20 ahead: seen below the horizon, with
    // what lies nearer than 4 (the lower part of the window) clipped away.
    const Vertex a{-10, -1, -5, 0, 0, 0xFF808080}, b{10, -1, -5, 1, 0, 0xFF808080}, c{0, -1, 20, 0.5f, 1, 0xFF808080};
    const std::vector<Vertex> vertices = {a, c, b, a, b, c};
    IDirect3DVertexBuffer9* buffer = program_module::VertexBuffer(device, vertices);
    IDirect3DVertexDeclaration9* declaration = program_module::Declaration(device);
    if (!buffer || !declaration) return 1;

    const int code = program_module::RunFrames(device, [&] {
        device->SetVertexDeclaration(declaration);
        device->SetVertexShader(vs);
        device->SetPixelShader(ps);
        device->SetTexture(0, texture);
        device->SetStreamSource(0, buffer, 0, sizeof(Vertex));
        device->DrawPrimitive(D3DPT_TRIANGLELIST, 0, 1);  // drawn where it is not clipped
        device->DrawPrimitive(D3DPT_TRIANGLELIST, 3, 1);  // wound the other way: culled
    });
    declaration->Release();
    buffer->Release();
    texture->Release();
    table->Release();
    ps->Release();
    vs->Release();
    device->Release();
    direct3d->Release();
    return code;
}
