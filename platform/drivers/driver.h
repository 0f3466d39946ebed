// The whole seam between the stand-in and the machine, in both directions: the table of what the Win32
// and Direct3D 9 layers need from a driver, and the few calls a driver makes back into the Win32 layer.
// The SDL2 driver serves the real program; the headless driver serves tests and the capture tool. A
// driver is chosen once, before WinMain runs.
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

    // Turns pending native events into posted messages and key states (the calls below).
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

// What drivers call back: a message for a window's queue, a key going down or up, every key up.
namespace win32 {
void PostFromDriver(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void SetKeyDown(int virtualKey, bool down);
void ReleaseAllKeys();
}  // namespace win32

}  // namespace standin
