/*
 * Registers the window class, creates and shows the window, starts the graphics and loops until
 * WM_QUIT. Each pass handles one queued message or, when none is waiting, updates and draws one
 * frame. Closing leads from WM_CLOSE through DestroyWindow and WM_DESTROY to PostQuitMessage,
 * whose code becomes Run's result. The window must exist before Graphics::Initialize, which builds
 * the device on it.
 */
#include "application/MainWindow.h"

#include "graphics/Graphics.h"
#include "settings/UserSettings.h"

MainWindow::MainWindow(HINSTANCE instance_, int showMode_)
    : instance(instance_),
      showMode(showMode_),
      width(UserSettings::GetWidth()),
      height(UserSettings::GetHeight()),
      fullScreen(UserSettings::IsFullScreenModeEnabled()) {}

LRESULT CALLBACK MainWindow::WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CLOSE:
            DestroyWindow(window);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcA(window, message, wParam, lParam);
    }
}

std::int32_t MainWindow::Run() {
    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof(WNDCLASSEXA);
    windowClass.style = 0;
    windowClass.lpfnWndProc = WindowProcedure;
    windowClass.cbClsExtra = 0;
    windowClass.cbWndExtra = 0;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windowClass.lpszMenuName = nullptr;
    windowClass.lpszClassName = className;
    windowClass.hIconSm = LoadIconA(nullptr, IDI_APPLICATION);
    if (RegisterClassExA(&windowClass) == 0) {
        MessageBoxA(nullptr, "Register window class Failed!", "Error", MB_ICONERROR);
        return 0;
    }

    windowHandle = CreateWindowExA(WS_EX_OVERLAPPEDWINDOW, className, title, WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                                   x, y, width, height, nullptr, nullptr, instance, nullptr);
    if (!windowHandle) {
        MessageBoxA(nullptr, "Failed Created Window !", "Error!", MB_ICONWARNING);
        return 0;
    }
    ShowWindow(windowHandle, showMode);
    UpdateWindow(windowHandle);

    // Initialize has already shown its message and released what it made, so nothing is left to
    // shut down.
    if (!Graphics::Initialize(windowHandle)) return 0;

    // The frame clock: seconds from the start of one frame to the start of the next.
    MSG message{};
    LARGE_INTEGER frequency, last, now;
    QueryPerformanceFrequency(&frequency);
    const float secondsPerTick = 1.0f / static_cast<float>(static_cast<double>(frequency.QuadPart));
    QueryPerformanceCounter(&last);

    // message starts zeroed, so the first test does not read an undefined value.
    while (message.message != WM_QUIT) {
        if (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        } else {
            QueryPerformanceCounter(&now);
            // Subtracted as integers first, because a float cannot hold a large counter value
            // exactly. At 10,000,000 ticks per second, 166,667 ticks give about 0.0167 seconds.
            const LONGLONG ticks = now.QuadPart - last.QuadPart;
            const float seconds = static_cast<float>(static_cast<double>(ticks)) * secondsPerTick;
            Graphics::Update(seconds);
            Graphics::Render();
            // Reuses the reading from the frame's start, so the time spent updating and drawing
            // counts towards the next frame.
            last = now;
        }
    }

    Graphics::ShutDown();
    return static_cast<std::int32_t>(message.wParam);
}
