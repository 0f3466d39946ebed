// What the Direct3D 9 layer and the harness need to know about the Win32 layer's windows. What drivers
// call back into it is declared with the driver table (drivers/driver.h).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace standin::win32 {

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
