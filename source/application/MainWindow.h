// The program's one window and its message and frame loop.
#pragma once

#include <windows.h>

#include <cstdint>

class MainWindow {
public:
    MainWindow(HINSTANCE instance, int showMode);

    // Runs until the window is closed; the process exit code.
    std::int32_t Run();

private:
    static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    HWND windowHandle = nullptr;
    HINSTANCE instance;
    std::int32_t showMode;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width;
    std::int32_t height;
    bool fullScreen;  // kept as read; the device asks the settings itself
    const char* className = "Window Class";
    const char* title = "My Game Window";
};
