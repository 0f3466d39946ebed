// The Win32 layer's side of the driver table: what drivers call to deliver events, and what the
// Direct3D 9 layer and the harness need to know about windows.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace standin::win32 {

// From drivers: a message for a window's queue, and a key going down or up.
void PostFromDriver(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void SetKeyDown(int virtualKey, bool down);
void ReleaseAllKeys();

// For the device and the harness.
void* NativeWindowOf(HWND window);  // null when the window does not exist (any more)
bool IsLiveWindow(HWND window);

struct WindowInfo {
    HWND handle;
    std::string className;
    std::string title;
    DWORD style, exStyle;
    int x, y, width, height;  // as the program passed them
    bool destroyed;
};
std::vector<WindowInfo> AllWindows();

// Forgets every class, window, message and key: a new process, as far as the program can tell.
void ResetProcessState();

}  // namespace standin::win32
