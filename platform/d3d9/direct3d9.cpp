/*
 * Creates the Direct3D object and, through it, the software device. CreateDevice records the
 * application's request, then lets CheckPresentParameters complete and validate a separate copy,
 * from which the device is built. That copy is written back only once the device and its targets
 * exist, so a failed call leaves the caller's parameters as they were. The recorded request is one
 * file-wide value, overwritten by each later call that passes both pointers.
 */
#include "d3d9/direct3d9.h"

#include <new>
#include <string>

#include "common/unsupported.h"
#include "d3d9/device.h"
#include "drivers/driver.h"
#include "win32/internal.h"

namespace standin::d3d9 {
namespace {

D3DPRESENT_PARAMETERS lastRequested{};

// Fills defaults into p as it goes, so p may be partly changed when it fails; callers pass a copy.
// A malformed request gives D3DERR_INVALIDCALL, while a valid one this device does not support is
// reported and gives D3DERR_NOTAVAILABLE.
HRESULT CheckPresentParameters(D3DPRESENT_PARAMETERS& p, HWND window) {
    if (p.BackBufferCount == 0) p.BackBufferCount = 1;
    if (p.BackBufferCount > 3) return D3DERR_INVALIDCALL;
    if (p.SwapEffect < D3DSWAPEFFECT_DISCARD || p.SwapEffect > D3DSWAPEFFECT_COPY) return D3DERR_INVALIDCALL;
    if (p.MultiSampleType != D3DMULTISAMPLE_NONE) {
        ReportUnsupported(UnsupportedId::Multisampling, "IDirect3D9::CreateDevice",
                          p.MultiSampleType == D3DMULTISAMPLE_NONMASKABLE
                              ? std::string("D3DMULTISAMPLE_NONMASKABLE")
                              : std::to_string(p.MultiSampleType) + " samples");
        return D3DERR_NOTAVAILABLE;
    }
    switch (p.PresentationInterval) {
        case D3DPRESENT_INTERVAL_DEFAULT:
        case D3DPRESENT_INTERVAL_ONE:
        case D3DPRESENT_INTERVAL_IMMEDIATE: break;
        default: return D3DERR_INVALIDCALL;
    }
    if (p.Windowed) {
        // A zero side takes the device window's client area.
        if (p.BackBufferWidth == 0 || p.BackBufferHeight == 0) {
            // A client rectangle starts at 0,0, so right and bottom are its width and height. With
            // an 800 by 500 client area, a request of 0 by 600 becomes 800 by 600.
            RECT client{};
            GetClientRect(window, &client);
            if (p.BackBufferWidth == 0) p.BackBufferWidth = static_cast<UINT>(client.right);
            if (p.BackBufferHeight == 0) p.BackBufferHeight = static_cast<UINT>(client.bottom);
        }
        if (p.BackBufferFormat == D3DFMT_UNKNOWN) p.BackBufferFormat = D3DFMT_X8R8G8B8;
        if (p.FullScreen_RefreshRateInHz != 0) return D3DERR_INVALIDCALL;
    } else if (p.BackBufferFormat == D3DFMT_UNKNOWN) {
        return D3DERR_INVALIDCALL;
    }
    if (p.BackBufferFormat != D3DFMT_X8R8G8B8 && p.BackBufferFormat != D3DFMT_A8R8G8B8) {
        ReportUnsupported(UnsupportedId::BackBufferFormat, "IDirect3D9::CreateDevice",
                          "format " + std::to_string(p.BackBufferFormat));
        return D3DERR_NOTAVAILABLE;
    }
    // Must follow the window-size defaults: it also catches an empty client area and a full-screen
    // request with a zero side. A side of 16384 passes, 16385 fails.
    if (p.BackBufferWidth == 0 || p.BackBufferHeight == 0 || p.BackBufferWidth > kMaxSurfaceSize ||
        p.BackBufferHeight > kMaxSurfaceSize)
        return D3DERR_INVALIDCALL;
    if (p.EnableAutoDepthStencil && p.AutoDepthStencilFormat != D3DFMT_D16) {
        ReportUnsupported(UnsupportedId::DepthFormat, "IDirect3D9::CreateDevice",
                          "format " + std::to_string(p.AutoDepthStencilFormat));
        return D3DERR_NOTAVAILABLE;
    }
    return D3D_OK;
}

}  // namespace

const D3DPRESENT_PARAMETERS& LastRequestedPresentParameters() { return lastRequested; }
void ForgetLastRequestedPresentParameters() { lastRequested = D3DPRESENT_PARAMETERS{}; }

HRESULT Direct3D9::CreateDevice(UINT adapter, D3DDEVTYPE deviceType, HWND focusWindow, DWORD behaviorFlags,
                                D3DPRESENT_PARAMETERS* parameters, IDirect3DDevice9** device) {
    if (!parameters || !device) return D3DERR_INVALIDCALL;
    *device = nullptr;
    // Taken before any check, so the request is recorded even when the call then fails.
    lastRequested = *parameters;
    LogCall("IDirect3D9::CreateDevice");
    if (ShouldFail("IDirect3D9::CreateDevice")) return D3DERR_NOTAVAILABLE;
    if (adapter != D3DADAPTER_DEFAULT) return D3DERR_INVALIDCALL;
    if (deviceType != D3DDEVTYPE_HAL) {
        ReportUnsupported(UnsupportedId::DeviceType, "IDirect3D9::CreateDevice", "type " + std::to_string(deviceType));
        return D3DERR_NOTAVAILABLE;
    }
    // Exactly one processing mode must be set. Software with hardware gives 0x60, which matches
    // none of the three, and no mode gives 0; both are rejected.
    const DWORD processing = behaviorFlags & (D3DCREATE_SOFTWARE_VERTEXPROCESSING |
                                              D3DCREATE_HARDWARE_VERTEXPROCESSING | D3DCREATE_MIXED_VERTEXPROCESSING);
    if (processing != D3DCREATE_SOFTWARE_VERTEXPROCESSING && processing != D3DCREATE_HARDWARE_VERTEXPROCESSING &&
        processing != D3DCREATE_MIXED_VERTEXPROCESSING)
        return D3DERR_INVALIDCALL;

    const HWND window = parameters->hDeviceWindow ? parameters->hDeviceWindow : focusWindow;
    if (!win32::IsLiveWindow(window)) return D3DERR_INVALIDCALL;

    D3DPRESENT_PARAMETERS chosen = *parameters;
    if (HRESULT result = CheckPresentParameters(chosen, window); FAILED(result)) return result;
    chosen.hDeviceWindow = window;

    D3DDEVICE_CREATION_PARAMETERS creation{adapter, deviceType, focusWindow, behaviorFlags};
    auto* created = new (std::nothrow) Device(this, creation, chosen);
    if (!created) return D3DERR_OUTOFVIDEOMEMORY;
    if (!created->AllocateTargets()) {
        created->Release();
        return D3DERR_OUTOFVIDEOMEMORY;
    }
    // Comes after the targets are allocated, so a failed creation never switches the window to
    // full screen.
    if (!chosen.Windowed) CurrentDriver().SetFullScreen(win32::NativeWindowOf(window), true);
    // The device keeps the resolved window, but the caller gets back the handle it passed, even a
    // null one, which the structure copy would otherwise replace.
    const HWND requestedWindow = parameters->hDeviceWindow;
    *parameters = chosen;  // the runtime reports the sizes and formats it chose
    parameters->hDeviceWindow = requestedWindow;
    *device = created;
    return D3D_OK;
}

}  // namespace standin::d3d9

// A failed allocation also returns null, because of the nothrow new.
extern "C" IDirect3D9* WINAPI Direct3DCreate9(UINT sdkVersion) {
    if (standin::ShouldFail("Direct3DCreate9") || sdkVersion != D3D_SDK_VERSION) return nullptr;
    return new (std::nothrow) standin::d3d9::Direct3D9();
}
