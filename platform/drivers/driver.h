// What the Win32 and Direct3D 9 layers need from the machine, behind one small table. The SDL2 driver
// serves the real program; the headless driver serves tests and the capture tool. A driver is chosen
// once, before WinMain runs.
#pragma once

#include <windows.h>

#include <cstdint>

namespace standin {

struct NativeWindowDesc {
    HWND window;        // the Win32 handle the native window stands for
    const char* title;
    int x, y;           // outer position
    int width, height;  // outer size, frame and caption included
    DWORD style, exStyle;
};

class Driver {
public:
    virtual ~Driver() = default;
    virtual const char* Name() const = 0;

    // Windows. `native` is the driver's own handle; null when creation failed.
    virtual void* CreateNativeWindow(const NativeWindowDesc& desc) = 0;
    virtual void DestroyNativeWindow(void* native) = 0;
    virtual void ShowNativeWindow(void* native, int showCommand) = 0;
    virtual void FillClientArea(void* native, std::uint32_t rgb) = 0;
    virtual void GetClientSize(void* native, int* width, int* height) = 0;
    virtual void GetOuterRect(void* native, RECT* rect) = 0;
    virtual void SetFullScreen(void* native, bool on) = 0;

    // Turns pending native events into posted messages and key states (see win32/internal.h).
    virtual void PumpEvents() = 0;

    // Blocks until the user answers; `ownerNative` is null for a box without owner window.
    virtual int ShowMessageBox(HWND owner, void* ownerNative, const char* text, const char* caption, UINT type) = 0;

    virtual void GetScreenSize(int* width, int* height) = 0;
    virtual LONGLONG CounterFrequency() = 0;
    virtual LONGLONG Counter() = 0;

    // Shows a frame: `pixels` are X8R8G8B8 rows, `pitch` in bytes.
    virtual void Present(void* native, const std::uint32_t* pixels, int width, int height, int pitch) = 0;
    // A driver that keeps frames in a buffer of its own may hand it out, so that the device writes the
    // next frame straight into it; the device then calls Present with that same buffer. Null when it
    // has none (or cannot have one now): Present then gets the device's pixels.
    virtual std::uint32_t* BeginFrame(void* /*native*/, int /*width*/, int /*height*/, int* /*pitch*/) { return nullptr; }
};

void SetDriver(Driver* driver);
Driver& CurrentDriver();

}  // namespace standin
