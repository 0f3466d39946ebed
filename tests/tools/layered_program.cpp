// A program module for the harness that draws five full-window quads over each other, so that the
// inspector has a draw that writes, one hidden by depth, one culled, one masked by the colour write
// mask and one clipped away. It runs in a run folder and draws with its compiled shaders (data/shaders).
#include <windows.h>
#include <d3d9.h>
#include <d3dx9.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CLOSE) {
        DestroyWindow(window);
        return 0;
    }
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

std::vector<DWORD> ReadTokens(const char* path) {
    std::vector<DWORD> tokens;
    if (FILE* file = std::fopen(path, "rb")) {
        DWORD token;
        while (std::fread(&token, sizeof token, 1, file) == 1) tokens.push_back(token);
        std::fclose(file);
    }
    return tokens;
}

struct Vertex {
    float x, y, z, u, v;
    D3DCOLOR color;
};

// Two triangles over the whole target at depth z; clockwise on screen unless `reversed`.
void Quad(std::vector<Vertex>& out, float z, D3DCOLOR color, bool reversed) {
    const Vertex a{-1, 1, z, 0, 0, color}, b{1, 1, z, 1, 0, color}, c{1, -1, z, 1, 1, color}, d{-1, -1, z, 0, 1, color};
    const Vertex order[] = {a, b, c, a, c, d};
    for (int i = 0; i < 6; ++i) out.push_back(order[reversed ? 5 - i : i]);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = Procedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = "layered";
    if (!RegisterClassExA(&windowClass)) return 1;
    HWND window = CreateWindowExA(0, "layered", "layered", WS_CAPTION, 0, 0, 64, 64, nullptr, nullptr, instance, nullptr);
    if (!window) return 1;

    IDirect3D9* direct3d = Direct3DCreate9(D3D_SDK_VERSION);
    D3DPRESENT_PARAMETERS parameters{};
    parameters.BackBufferWidth = 64;
    parameters.BackBufferHeight = 64;
    parameters.BackBufferFormat = D3DFMT_X8R8G8B8;
    parameters.BackBufferCount = 1;
    parameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
    parameters.hDeviceWindow = window;
    parameters.Windowed = TRUE;
    parameters.EnableAutoDepthStencil = TRUE;
    parameters.AutoDepthStencilFormat = D3DFMT_D16;
    IDirect3DDevice9* device = nullptr;
    if (!direct3d || FAILED(direct3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window,
                                                   D3DCREATE_HARDWARE_VERTEXPROCESSING, &parameters, &device)))
        return 1;

    const std::vector<DWORD> vsTokens = ReadTokens("data/shaders/mesh.vso"), psTokens = ReadTokens("data/shaders/textured.pso");
    IDirect3DVertexShader9* vs = nullptr;
    IDirect3DPixelShader9* ps = nullptr;
    ID3DXConstantTable* table = nullptr;
    if (vsTokens.empty() || psTokens.empty() || FAILED(device->CreateVertexShader(vsTokens.data(), &vs)) ||
        FAILED(device->CreatePixelShader(psTokens.data(), &ps)) ||
        FAILED(D3DXGetShaderConstantTable(vsTokens.data(), &table)))
        return 1;
    D3DXMATRIX identity;
    D3DXMatrixIdentity(&identity);
    for (const char* name : {"g_transform_modelToWorld", "g_transform_worldToView", "g_transform_viewToScreen"})
        table->SetFloatArray(device, name, identity, 16);
    ID3DXConstantTable* pixelTable = nullptr;  // its defaults give the material colour
    if (FAILED(D3DXGetShaderConstantTable(psTokens.data(), &pixelTable))) return 1;
    pixelTable->SetDefaults(device);
    pixelTable->Release();

    // A white texel, so that the vertex colour is what is drawn.
    IDirect3DTexture9* texture = nullptr;
    D3DLOCKED_RECT locked{};
    if (FAILED(device->CreateTexture(1, 1, 1, 0, D3DFMT_X8R8G8B8, D3DPOOL_MANAGED, &texture, nullptr)) ||
        FAILED(texture->LockRect(0, &locked, nullptr, 0)))
        return 1;
    *static_cast<DWORD*>(locked.pBits) = 0xFFFFFFFF;
    texture->UnlockRect(0);

    std::vector<Vertex> vertices;
    Quad(vertices, 0.5f, 0xFFFF0000, false);  // 1: written
    Quad(vertices, 0.8f, 0xFF00FF00, false);  // 2: behind the first
    Quad(vertices, 0.2f, 0xFF0000FF, true);   // 3: counter-clockwise, culled
    Quad(vertices, 0.1f, 0xFFFFFFFF, false);  // 4: in front, but no colour channel is written
    Quad(vertices, 1.5f, 0xFFFFFF00, false);  // 5: beyond the far plane
    IDirect3DVertexBuffer9* buffer = nullptr;
    void* bytes = nullptr;
    const UINT size = static_cast<UINT>(vertices.size() * sizeof(Vertex));
    if (FAILED(device->CreateVertexBuffer(size, 0, 0, D3DPOOL_MANAGED, &buffer, nullptr)) ||
        FAILED(buffer->Lock(0, size, &bytes, 0)))
        return 1;
    std::memcpy(bytes, vertices.data(), size);
    buffer->Unlock();
    const D3DVERTEXELEMENT9 elements[] = {
        {0, 0, D3DDECLTYPE_FLOAT3, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_POSITION, 0},
        {0, 12, D3DDECLTYPE_FLOAT2, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_TEXCOORD, 0},
        {0, 20, D3DDECLTYPE_D3DCOLOR, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_COLOR, 0},
        D3DDECL_END(),
    };
    IDirect3DVertexDeclaration9* declaration = nullptr;
    if (FAILED(device->CreateVertexDeclaration(elements, &declaration))) return 1;

    MSG message{};
    while (message.message != WM_QUIT) {
        if (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
            continue;
        }
        device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF000000, 1.0f, 0);
        device->BeginScene();
        device->SetVertexDeclaration(declaration);
        device->SetVertexShader(vs);
        device->SetPixelShader(ps);
        device->SetTexture(0, texture);
        device->SetStreamSource(0, buffer, 0, sizeof(Vertex));
        for (UINT quad = 0; quad < 5; ++quad) {
            device->SetRenderState(D3DRS_COLORWRITEENABLE, quad == 3 ? 0 : 0xF);
            device->DrawPrimitive(D3DPT_TRIANGLELIST, quad * 6, 2);
        }
        device->EndScene();
        device->Present(nullptr, nullptr, nullptr, nullptr);
    }
    declaration->Release();
    buffer->Release();
    texture->Release();
    table->Release();
    ps->Release();
    vs->Release();
    device->Release();
    direct3d->Release();
    return static_cast<int>(message.wParam);
}
