// A program module for the harness that draws five full-window quads over each other, so that the
// inspector has a draw that writes, one hidden by depth, one culled, one masked by the colour write
// mask and one clipped away. It runs in a run folder and draws with its compiled shaders (data/shaders).
#include <windows.h>
#include <d3d9.h>
#include <d3dx9.h>

#include "program_module.h"

#include <cstdio>
#include <vector>

namespace {

using program_module::Vertex;

// Two triangles over the whole target at depth z; clockwise on screen unless `reversed`.
void Quad(std::vector<Vertex>& out, float z, D3DCOLOR color, bool reversed) {
    const Vertex a{-1, 1, z, 0, 0, color}, b{1, 1, z, 1, 0, color}, c{1, -1, z, 1, 1, color}, d{-1, -1, z, 0, 1, color};
    const Vertex order[] = {a, b, c, a, c, d};
    for (int i = 0; i < 6; ++i) out.push_back(order[reversed ? 5 - i : i]);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    const program_module::Device made = program_module::CreateWindowAndDevice(instance, "layered");
    IDirect3D9* direct3d = made.direct3d;
    IDirect3DDevice9* device = made.device;
    if (!device) return 1;

    const program_module::Shaders shaders = program_module::LoadShaders(device);
    if (!shaders.ok) return 1;
    IDirect3DVertexShader9* vs = shaders.vs;
    IDirect3DPixelShader9* ps = shaders.ps;
    ID3DXConstantTable* table = shaders.table;
    D3DXMATRIX identity;
    D3DXMatrixIdentity(&identity);
    for (const char* name : {"g_transform_modelToWorld", "g_transform_worldToView", "g_transform_viewToScreen"})
        table->SetFloatArray(device, name, identity, 16);
    ID3DXConstantTable* pixelTable = nullptr;  // its defaults give the material colour
    if (FAILED(D3DXGetShaderConstantTable(shaders.pixelTokens.data(), &pixelTable))) return 1;
    pixelTable->SetDefaults(device);
    pixelTable->Release();

    // A white texel, so that the vertex colour is what is drawn.
    IDirect3DTexture9* texture = program_module::WhiteTexture(device);
    if (!texture) return 1;

    std::vector<Vertex> vertices;
    Quad(vertices, 0.5f, 0xFFFF0000, false);  // 1: written
    Quad(vertices, 0.8f, 0xFF00FF00, false);  // 2: behind the first
    Quad(vertices, 0.2f, 0xFF0000FF, true);   // 3: counter-clockwise, culled
    Quad(vertices, 0.1f, 0xFFFFFFFF, false);  // 4: in front, but no colour channel is written
    Quad(vertices, 1.5f, 0xFFFFFF00, false);  // 5: beyond the far plane
    IDirect3DVertexBuffer9* buffer = program_module::VertexBuffer(device, vertices);
    IDirect3DVertexDeclaration9* declaration = program_module::Declaration(device);
    if (!buffer || !declaration) return 1;

    const int code = program_module::RunFrames(device, [&] {
        device->SetVertexDeclaration(declaration);
        device->SetVertexShader(vs);
        device->SetPixelShader(ps);
        device->SetTexture(0, texture);
        device->SetStreamSource(0, buffer, 0, sizeof(Vertex));
        for (UINT quad = 0; quad < 5; ++quad) {
            device->SetRenderState(D3DRS_COLORWRITEENABLE, quad == 3 ? 0 : 0xF);
            device->DrawPrimitive(D3DPT_TRIANGLELIST, quad * 6, 2);
        }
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
