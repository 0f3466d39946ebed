// A program module for the harness that draws a ground triangle reaching behind the camera: in front
// of the near plane it is drawn, nearer than the near plane it is clipped, and two of its corners lie
// behind the eye (w < 0). A second draw is the same triangle wound the other way, which the cull mode
// removes. The pixel shader's material colour holds numbers whose printing is delicate (halfway
// cases, exponents, infinity), for the inspector's traces. Runs in a run folder with its shaders.
#include <windows.h>
#include <d3d9.h>
#include <d3dx9.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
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

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = Procedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = "camera plane";
    if (!RegisterClassExA(&windowClass)) return 1;
    HWND window = CreateWindowExA(0, "camera plane", "camera plane", WS_CAPTION, 0, 0, 64, 64, nullptr, nullptr, instance,
                                  nullptr);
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
    // The eye at the origin looking along +z, 90 degrees high, the near plane at 4 and the far at 100.
    D3DXMATRIX identity, projection;
    D3DXMatrixIdentity(&identity);
    D3DXMatrixPerspectiveFovLH(&projection, 3.14159265f / 2, 1.0f, 4.0f, 100.0f);
    table->SetFloatArray(device, "g_transform_modelToWorld", identity, 16);
    table->SetFloatArray(device, "g_transform_worldToView", identity, 16);
    table->SetFloatArray(device, "g_transform_viewToScreen", projection, 16);
    const float material[4] = {1234565.0f, 123456.5f, 2.5e-5f, std::numeric_limits<float>::infinity()};
    device->SetPixelShaderConstantF(0, material, 1);

    IDirect3DTexture9* texture = nullptr;  // white: the vertex colour is what is drawn
    D3DLOCKED_RECT locked{};
    if (FAILED(device->CreateTexture(1, 1, 1, 0, D3DFMT_X8R8G8B8, D3DPOOL_MANAGED, &texture, nullptr)) ||
        FAILED(texture->LockRect(0, &locked, nullptr, 0)))
        return 1;
    *static_cast<DWORD*>(locked.pBits) = 0xFFFFFFFF;
    texture->UnlockRect(0);

    // The ground one unit below the eye, from 5 behind it to 20 ahead: seen below the horizon, with
    // what lies nearer than 4 (the lower part of the window) clipped away.
    const Vertex a{-10, -1, -5, 0, 0, 0xFF808080}, b{10, -1, -5, 1, 0, 0xFF808080}, c{0, -1, 20, 0.5f, 1, 0xFF808080};
    const Vertex vertices[] = {a, c, b, a, b, c};
    IDirect3DVertexBuffer9* buffer = nullptr;
    void* bytes = nullptr;
    if (FAILED(device->CreateVertexBuffer(sizeof vertices, 0, 0, D3DPOOL_MANAGED, &buffer, nullptr)) ||
        FAILED(buffer->Lock(0, sizeof vertices, &bytes, 0)))
        return 1;
    std::memcpy(bytes, vertices, sizeof vertices);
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
        device->DrawPrimitive(D3DPT_TRIANGLELIST, 0, 1);  // drawn where it is not clipped
        device->DrawPrimitive(D3DPT_TRIANGLELIST, 3, 1);  // wound the other way: culled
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
