/*
 * Creates and releases the Direct3D interface and device, and frames the drawing of the scene,
 * which reaches the device through the shared globals. Initialize makes the interface, the device
 * and the scene in that order and calls ShutDown if the device or scene fails. Render uses the
 * device unchecked, so it may run only between a successful Initialize and ShutDown.
 */
#include "graphics/Graphics.h"

#include "graphics/GraphicsState.h"
#include "settings/UserSettings.h"

namespace Graphics {

IDirect3D9* direct3d = nullptr;
IDirect3DDevice9* device = nullptr;
HWND messageBoxOwner = nullptr;
IDirect3DVertexDeclaration9* vertexDeclaration = nullptr;

namespace {

bool CreateDevice(HWND window) {
    D3DPRESENT_PARAMETERS parameters{};
    const bool fullScreen = UserSettings::IsFullScreenModeEnabled();
    // A full-screen back buffer has to match a display mode, so it takes the screen's size; the
    // configured size applies to windowed mode only.
    if (fullScreen) {
        parameters.BackBufferWidth = static_cast<UINT>(GetSystemMetrics(SM_CXSCREEN));
        parameters.BackBufferHeight = static_cast<UINT>(GetSystemMetrics(SM_CYSCREEN));
    } else {
        parameters.BackBufferWidth = static_cast<UINT>(UserSettings::GetWidth());
        parameters.BackBufferHeight = static_cast<UINT>(UserSettings::GetHeight());
    }
    parameters.BackBufferFormat = D3DFMT_X8R8G8B8;
    parameters.BackBufferCount = 1;
    parameters.MultiSampleType = D3DMULTISAMPLE_NONE;
    parameters.MultiSampleQuality = 0;
    parameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
    parameters.hDeviceWindow = window;
    parameters.Windowed = fullScreen ? FALSE : TRUE;
    // Direct3D makes and attaches the depth buffer itself; the depth clear in Render relies on it.
    parameters.EnableAutoDepthStencil = TRUE;
    parameters.AutoDepthStencilFormat = D3DFMT_D16;
    parameters.Flags = 0;
    parameters.FullScreen_RefreshRateInHz = 0;
    parameters.PresentationInterval = D3DPRESENT_INTERVAL_DEFAULT;

    const HRESULT result = direct3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window,
                                                  D3DCREATE_HARDWARE_VERTEXPROCESSING, &parameters, &device);
    if (FAILED(result)) {
        MessageBoxA(window, "DirectX failed to create a Direct3D9 device", "No D3D9 Device", MB_ICONERROR);
        return false;
    }
    return true;
}

}  // namespace

bool Initialize(HWND window) {
    direct3d = Direct3DCreate9(D3D_SDK_VERSION);
    if (!direct3d) {
        MessageBoxA(window, "DirectX failed to create a Direct3D9 interface", "No D3D9 Interface", MB_ICONERROR);
        return false;
    }
    if (!CreateDevice(window)) {
        ShutDown();
        return false;
    }
    // Set before SetUpScene so that message boxes shown while loading already have their owner.
    messageBoxOwner = window;
    if (!SetUpScene()) {
        ShutDown();
        return false;
    }
    return true;
}

void Render() {
    // The discard swap effect leaves the back buffer undefined after Present, so the whole target
    // is cleared each frame. Depth 1.0 is the farthest value.
    device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, D3DCOLOR_ARGB(255, 0, 0, 0), 1.0f, 0);
    device->BeginScene();
    DrawScene();
    device->EndScene();
    device->Present(nullptr, nullptr, nullptr, nullptr);
}

bool ShutDown() {
    DestroySceneMeshes();
    if (direct3d) {
        if (device) {
            DestroySceneMaterials();
            if (vertexDeclaration) {
                // Makes the device drop its own reference to the declaration before ours is
                // released.
                device->SetVertexDeclaration(nullptr);
                vertexDeclaration->Release();
                vertexDeclaration = nullptr;
            }
            device->Release();
            // Nulling the pointers keeps a repeated ShutDown from releasing the device or
            // interface twice.
            device = nullptr;
        }
        direct3d->Release();
        direct3d = nullptr;
    }
    messageBoxOwner = nullptr;
    return true;
}

}  // namespace Graphics
