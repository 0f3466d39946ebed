// What the inspector's small test programs share: a 64x64 window with a device that has a depth
// buffer, the demo's compiled shaders read from the run folder, and one vertex layout. They see only
// the platform's public headers, as a program does.
#pragma once

#include <windows.h>
#include <d3d9.h>
#include <d3dx9.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace program_module {

inline LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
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

inline std::vector<DWORD> ReadTokens(const char* path) {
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

constexpr UINT kSize = 64;

struct Device {
    IDirect3D9* direct3d = nullptr;
    IDirect3DDevice9* device = nullptr;  // null when the window or the device could not be made
};

// The window titled and classed `name`, and its windowed device.
inline Device CreateWindowAndDevice(HINSTANCE instance, const char* name) {
    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = Procedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = name;
    if (!RegisterClassExA(&windowClass)) return {};
    HWND window = CreateWindowExA(0, name, name, WS_CAPTION, 0, 0, kSize, kSize, nullptr, nullptr, instance, nullptr);
    if (!window) return {};

    IDirect3D9* direct3d = Direct3DCreate9(D3D_SDK_VERSION);
    D3DPRESENT_PARAMETERS parameters{};
    parameters.BackBufferWidth = kSize;
    parameters.BackBufferHeight = kSize;
    parameters.BackBufferFormat = D3DFMT_X8R8G8B8;
    parameters.BackBufferCount = 1;
    parameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
    parameters.hDeviceWindow = window;
    parameters.Windowed = TRUE;
    parameters.EnableAutoDepthStencil = TRUE;
    parameters.AutoDepthStencilFormat = D3DFMT_D16;
    Device made{direct3d, nullptr};
    if (direct3d)
        direct3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window, D3DCREATE_HARDWARE_VERTEXPROCESSING,
                               &parameters, &made.device);
    return made;
}

// The demo's mesh and textured shaders from the run folder, and the vertex shader's constant table.
struct Shaders {
    IDirect3DVertexShader9* vs = nullptr;
    IDirect3DPixelShader9* ps = nullptr;
    ID3DXConstantTable* table = nullptr;
    std::vector<DWORD> pixelTokens;
    bool ok = false;  // all of them made
};

inline Shaders LoadShaders(IDirect3DDevice9* device) {
    Shaders made;
    const std::vector<DWORD> vsTokens = ReadTokens("data/shaders/mesh.vso");
    made.pixelTokens = ReadTokens("data/shaders/textured.pso");
    made.ok = !vsTokens.empty() && !made.pixelTokens.empty() &&
              SUCCEEDED(device->CreateVertexShader(vsTokens.data(), &made.vs)) &&
              SUCCEEDED(device->CreatePixelShader(made.pixelTokens.data(), &made.ps)) &&
              SUCCEEDED(D3DXGetShaderConstantTable(vsTokens.data(), &made.table));
    return made;
}

// One white texel, so that the vertex colour is what is drawn; null if it cannot be made.
inline IDirect3DTexture9* WhiteTexture(IDirect3DDevice9* device) {
    IDirect3DTexture9* texture = nullptr;
    D3DLOCKED_RECT locked{};
    if (FAILED(device->CreateTexture(1, 1, 1, 0, D3DFMT_X8R8G8B8, D3DPOOL_MANAGED, &texture, nullptr))) return nullptr;
    if (FAILED(texture->LockRect(0, &locked, nullptr, 0))) {
        texture->Release();
        return nullptr;
    }
    *static_cast<DWORD*>(locked.pBits) = 0xFFFFFFFF;
    texture->UnlockRect(0);
    return texture;
}

// The vertices in a buffer of their own; null if it cannot be made.
inline IDirect3DVertexBuffer9* VertexBuffer(IDirect3DDevice9* device, const std::vector<Vertex>& vertices) {
    IDirect3DVertexBuffer9* buffer = nullptr;
    void* bytes = nullptr;
    const UINT size = static_cast<UINT>(vertices.size() * sizeof(Vertex));
    if (FAILED(device->CreateVertexBuffer(size, 0, 0, D3DPOOL_MANAGED, &buffer, nullptr))) return nullptr;
    if (FAILED(buffer->Lock(0, size, &bytes, 0))) {
        buffer->Release();
        return nullptr;
    }
    std::memcpy(bytes, vertices.data(), size);
    buffer->Unlock();
    return buffer;
}

// Vertex's layout; null if it cannot be made.
inline IDirect3DVertexDeclaration9* Declaration(IDirect3DDevice9* device) {
    const D3DVERTEXELEMENT9 elements[] = {
        {0, 0, D3DDECLTYPE_FLOAT3, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_POSITION, 0},
        {0, 12, D3DDECLTYPE_FLOAT2, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_TEXCOORD, 0},
        {0, 20, D3DDECLTYPE_D3DCOLOR, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_COLOR, 0},
        D3DDECL_END(),
    };
    IDirect3DVertexDeclaration9* declaration = nullptr;
    return SUCCEEDED(device->CreateVertexDeclaration(elements, &declaration)) ? declaration : nullptr;
}

// The program's loop until it is closed: each frame cleared to black and depth 1, then `draw` between
// BeginScene and EndScene, then presented. Returns the quit message's code.
template <class Draw>
int RunFrames(IDirect3DDevice9* device, Draw draw) {
    MSG message{};
    while (message.message != WM_QUIT) {
        if (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
            continue;
        }
        device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF000000, 1.0f, 0);
        device->BeginScene();
        draw();
        device->EndScene();
        device->Present(nullptr, nullptr, nullptr, nullptr);
    }
    return static_cast<int>(message.wParam);
}

}  // namespace program_module
