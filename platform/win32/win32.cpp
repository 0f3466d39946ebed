// Windows, window classes, the message queue, message boxes, the key state, the counter and the
// system metrics: one thread's worth of user32/kernel32, over the current driver.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <thread>

#include "common/instrument.h"
#include "drivers/driver.h"
#include "win32/internal.h"

namespace standin {

namespace {
// Borrowed, not owned: nothing here deletes it, so the driver must outlive every call that goes
// through CurrentDriver.
Driver* currentDriver = nullptr;
}

void SetDriver(Driver* driver) { currentDriver = driver; }

// Aborts instead of returning null, which is why the callers below use the result without a check.
// SetDriver has to run first.
Driver& CurrentDriver() {
    if (!currentDriver) {
        std::fprintf(stderr, "standin: no platform driver was chosen before the program started\n");
        std::abort();
    }
    return *currentDriver;
}

}  // namespace standin

namespace standin::win32 {
namespace {

constexpr UINT kSysCommandClose = 0xF060;  // SC_CLOSE
constexpr DWORD kErrorInvalidWindowHandle = 1400;
// The narrowest a captioned window gets: room for its icon, a little of the title and its buttons.
constexpr int kMinimumCaptionedWidth = 136;

// Held by unique_ptr, so its address stays put while the map changes. Both Window::windowClass and
// description.lpszClassName, which points into name, depend on that.
struct WindowClass {
    std::string name;
    WNDCLASSEXA description;
    ATOM atom;
};

// Allocated singly and never moved, because the address of token is the handle the program holds.
// A destroyed window keeps its entry until ResetProcessState, so its handle value cannot come back
// for a newer window in the same run.
struct Window {
    HWND__ token{};  // its address is the HWND
    WindowClass* windowClass = nullptr;
    WindowInfo info{};
    void* native = nullptr;
    bool visible = false;
    // True from creation until the first UpdateWindow that finds the window visible, which clears
    // it and sends WM_PAINT.
    bool needsPaint = true;
};

// The default member values describe a fresh process. ResetProcessState assigns a new object, so a
// field added here needs an initializer to start each run clean.
struct ProcessState {
    std::map<std::string, std::unique_ptr<WindowClass>> classes;  // by lower-case name
    // Atoms stay below 0x10000, the limit by which IsAtom tells them from name pointers.
    ATOM nextAtom = 0xC000;
    std::vector<std::unique_ptr<Window>> windows;
    std::deque<MSG> queue;
    // Kept apart from the queue so that PeekMessageA can hold WM_QUIT back until no queued message
    // matches.
    bool quitPosted = false;
    int quitCode = 0;
    std::array<bool, 256> keyHeld{};
    std::array<bool, 256> keyPressedSinceLastRead{};
    DWORD lastError = 0;
};

ProcessState& Process() {
    static ProcessState state;
    return state;
}

// The cast to unsigned char matters: tolower is undefined for negative values, which a plain char
// above 127 may have.
std::string Lower(const char* text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A null pointer also passes this test, so callers that treat null differently must check for it
// first, as FindClass does.
bool IsAtom(LPCSTR name) { return reinterpret_cast<std::uintptr_t>(name) < 0x10000; }

WindowClass* FindClass(LPCSTR name) {
    auto& process = Process();
    if (!name) return nullptr;
    if (IsAtom(name)) {
        const auto atom = static_cast<ATOM>(reinterpret_cast<std::uintptr_t>(name));
        for (auto& entry : process.classes)
            if (entry.second->atom == atom) return entry.second.get();
        return nullptr;
    }
    auto found = process.classes.find(Lower(name));
    return found == process.classes.end() ? nullptr : found->second.get();
}

// Compares addresses and never dereferences the handle, so a stale or made-up one just yields
// null. A window still counts as live while WM_DESTROY and WM_NCDESTROY are handled, because
// destroyed is set after them.
Window* FindWindow(HWND handle) {
    if (!handle) return nullptr;
    for (auto& window : Process().windows)
        if (&window->token == handle && !window->info.destroyed) return window.get();
    return nullptr;
}

// The system colours a class background of (HBRUSH)(COLOR_x + 1) stands for.
std::uint32_t SystemColor(int index) {
    switch (index) {
        case 1: return 0x000000;   // COLOR_BACKGROUND
        case 5: return 0xFFFFFF;   // COLOR_WINDOW
        case 15: return 0xF0F0F0;  // COLOR_BTNFACE
        default: return 0xC0C0C0;
    }
}

void EraseBackground(Window& window) {
    const auto brush = reinterpret_cast<std::uintptr_t>(window.windowClass->description.hbrBackground);
    if (brush == 0) return;  // the class paints nothing
    // Values 1 to 31 are a system colour index plus one: a brush of 6 becomes index 5, white.
    // Anything larger is a real brush handle, which is reported and not painted.
    if (brush > 31) {
        ReportUnsupported(UnsupportedId::ClassBackground, "DefWindowProcA (WM_ERASEBKGND)");
        return;
    }
    CurrentDriver().FillClientArea(window.native, SystemColor(static_cast<int>(brush) - 1));
}

// Placeholders whose addresses serve as the icon, cursor and instance handles; their contents are
// not used here.
HICON__ applicationIcon;
HICON__ arrowCursor;
HINSTANCE__ processInstance;

}  // namespace

// Does not check the window; PostMessageA does that before calling. The time and pt fields stay
// zero.
void PostFromDriver(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    MSG msg{};
    msg.hwnd = window;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    Process().queue.push_back(msg);
}

// Only a change from up to down marks a press, so repeated down reports for a held key do not set
// the mark again. Codes outside 0 to 255 are dropped, as they would index past the arrays.
void SetKeyDown(int virtualKey, bool down) {
    if (virtualKey < 0 || virtualKey > 255) return;
    auto& process = Process();
    if (down && !process.keyHeld[virtualKey]) process.keyPressedSinceLastRead[virtualKey] = true;
    process.keyHeld[virtualKey] = down;
}

// Leaves keyPressedSinceLastRead alone, so a press nobody has read yet still shows in the next
// GetAsyncKeyState.
void ReleaseAllKeys() { Process().keyHeld.fill(false); }

void* NativeWindowOf(HWND handle) {
    Window* window = FindWindow(handle);
    return window ? window->native : nullptr;
}

bool IsLiveWindow(HWND handle) { return FindWindow(handle) != nullptr; }

// Returns copies in creation order, destroyed windows included.
std::vector<WindowInfo> AllWindows() {
    std::vector<WindowInfo> out;
    for (auto& window : Process().windows) out.push_back(window->info);
    return out;
}

// Native windows go first, since the only pointers to them are in the state that is then replaced.
// The window procedures get no WM_DESTROY here, and every HWND handed out before becomes invalid.
void ResetProcessState() {
    auto& process = Process();
    for (auto& window : process.windows)
        if (!window->info.destroyed && window->native) CurrentDriver().DestroyNativeWindow(window->native);
    process = ProcessState{};
}

}  // namespace standin::win32

using namespace standin;
using namespace standin::win32;

extern "C" {

DWORD WINAPI GetLastError() { return Process().lastError; }
void WINAPI SetLastError(DWORD error) { Process().lastError = error; }

ATOM WINAPI RegisterClassExA(const WNDCLASSEXA* windowClass) {
    if (ShouldFail("RegisterClassExA")) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    // The order protects the reads: null is ruled out before any field is used, and an atom before
    // the name's first character is read, since an atom is no address.
    if (!windowClass || windowClass->cbSize != sizeof(WNDCLASSEXA) || !windowClass->lpfnWndProc ||
        !windowClass->lpszClassName || IsAtom(windowClass->lpszClassName) || !*windowClass->lpszClassName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto& process = Process();
    const std::string key = Lower(windowClass->lpszClassName);
    if (process.classes.count(key)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    auto entry = std::make_unique<WindowClass>();
    entry->name = windowClass->lpszClassName;
    entry->description = *windowClass;
    // The copied structure still points at the caller's string, which may not outlive the call, so
    // it is redirected to the entry's own copy. The menu name is dropped for the same reason.
    entry->description.lpszClassName = entry->name.c_str();
    entry->description.lpszMenuName = nullptr;
    entry->atom = process.nextAtom++;
    // Read before the move below, which leaves entry null.
    const ATOM atom = entry->atom;
    process.classes[key] = std::move(entry);
    LogCall(std::string("RegisterClassExA ") + windowClass->lpszClassName);
    return atom;
}

BOOL WINAPI UnregisterClassA(LPCSTR className, HINSTANCE) {
    WindowClass* windowClass = FindClass(className);
    if (!windowClass) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return FALSE;
    }
    // The key is rebuilt from the stored name because className may be an atom.
    Process().classes.erase(Lower(windowClass->name.c_str()));
    return TRUE;
}

HWND WINAPI CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                            int width, int height, HWND parent, HMENU menu, HINSTANCE, LPVOID) {
    if (ShouldFail("CreateWindowExA")) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    WindowClass* windowClass = FindClass(className);
    if (!windowClass) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    // Only reported: creation goes on as if neither had been given.
    if (parent || menu) ReportUnsupported(UnsupportedId::ParentOrMenu, "CreateWindowExA");
    auto& process = Process();
    // The window joins the list before the driver and the window procedure hear of it, because
    // FindWindow must resolve the handle during WM_NCCREATE and WM_CREATE. The reference below
    // stays valid even if a nested creation grows the vector, since the vector holds pointers.
    process.windows.push_back(std::make_unique<Window>());
    Window& window = *process.windows.back();
    const HWND handle = &window.token;
    window.windowClass = windowClass;
    window.info = WindowInfo{handle, windowClass->name, windowName ? windowName : "", style, exStyle,
                             x, y, width, height, false};

    // CW_USEDEFAULT (also INT_MIN) asks the system to choose.
    if (x == CW_USEDEFAULT) x = 0, y = 0;
    // A default width also replaces the height, whatever was passed. Only these locals change:
    // window.info was filled above and keeps the program's own values.
    if (width == CW_USEDEFAULT) width = 640, height = 480;
    // WS_CAPTION is two bits, one of them WS_BORDER, so both must be set; a border alone is no
    // caption. A captioned window asked to be 100 wide becomes 136.
    if ((style & WS_CAPTION) == WS_CAPTION) width = std::max(width, kMinimumCaptionedWidth);
    NativeWindowDesc desc{handle, window.info.title.c_str(), x, y, width, height, style, exStyle};
    window.native = CurrentDriver().CreateNativeWindow(desc);
    if (!window.native) {
        // The entry stays in the list, but marked destroyed, so its handle no longer resolves.
        window.info.destroyed = true;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    LogCall("CreateWindowExA " + window.info.title);
    // A zero from WM_NCCREATE refuses the window and WM_CREATE is then not sent; -1 from WM_CREATE
    // refuses it too. Either way DestroyWindow runs, so the procedure also sees WM_DESTROY and
    // WM_NCDESTROY.
    if (!SendMessageA(handle, WM_NCCREATE, 0, 0) || SendMessageA(handle, WM_CREATE, 0, 0) == -1) {
        DestroyWindow(handle);
        return nullptr;
    }
    if (style & WS_VISIBLE) ShowWindow(handle, SW_SHOW);
    return handle;
}

// The result is the earlier visibility, not success: showing a hidden window returns FALSE, as
// does an unknown handle.
BOOL WINAPI ShowWindow(HWND handle, int showCommand) {
    Window* window = FindWindow(handle);
    if (!window) return FALSE;
    const BOOL wasVisible = window->visible;
    window->visible = showCommand != SW_HIDE;
    CurrentDriver().ShowNativeWindow(window->native, showCommand);
    return wasVisible;
}

BOOL WINAPI UpdateWindow(HWND handle) {
    Window* window = FindWindow(handle);
    if (!window) return FALSE;
    if (window->visible && window->needsPaint) {
        // Cleared before sending, so an UpdateWindow made while WM_PAINT is handled does not send
        // it again.
        window->needsPaint = false;
        SendMessageA(handle, WM_PAINT, 0, 0);
    }
    return TRUE;
}

// Both messages go out while the handle still resolves and the native window exists; marking the
// window destroyed earlier would make SendMessageA drop them.
BOOL WINAPI DestroyWindow(HWND handle) {
    Window* window = FindWindow(handle);
    if (!window) {
        SetLastError(kErrorInvalidWindowHandle);
        return FALSE;
    }
    if (window->visible) ShowWindow(handle, SW_HIDE);
    SendMessageA(handle, WM_DESTROY, 0, 0);
    SendMessageA(handle, WM_NCDESTROY, 0, 0);
    CurrentDriver().DestroyNativeWindow(window->native);
    window->native = nullptr;
    window->info.destroyed = true;
    // Messages still waiting for this window are removed. A PostQuitMessage made during WM_DESTROY
    // survives, since it is a flag and not a queue entry.
    auto& queue = Process().queue;
    queue.erase(std::remove_if(queue.begin(), queue.end(), [&](const MSG& m) { return m.hwnd == handle; }),
                queue.end());
    LogCall("DestroyWindow " + window->info.title);
    return TRUE;
}

BOOL WINAPI IsWindow(HWND handle) { return FindWindow(handle) ? TRUE : FALSE; }

BOOL WINAPI GetClientRect(HWND handle, LPRECT rect) {
    Window* window = FindWindow(handle);
    if (!window || !rect) return FALSE;
    int width = 0, height = 0;
    CurrentDriver().GetClientSize(window->native, &width, &height);
    *rect = RECT{0, 0, width, height};
    return TRUE;
}

BOOL WINAPI GetWindowRect(HWND handle, LPRECT rect) {
    Window* window = FindWindow(handle);
    if (!window || !rect) return FALSE;
    CurrentDriver().GetOuterRect(window->native, rect);
    return TRUE;
}

BOOL WINAPI PeekMessageA(LPMSG message, HWND handle, UINT filterMin, UINT filterMax, UINT removeFlags) {
    CallRecord record("PeekMessageA");
    if (record) record.Arg("wMsgFilterMin", filterMin).Arg("wMsgFilterMax", filterMax).Hex("wRemoveMsg", removeFlags);
    if (!message) return record.Returns(FALSE);
    // Pumping comes before the search, so events the driver posts now can be returned by this same
    // call.
    CurrentDriver().PumpEvents();
    auto& process = Process();
    // A null handle accepts every window, and 0 for both bounds accepts every message; otherwise
    // the range includes both ends.
    auto matches = [&](const MSG& m) {
        if (handle && m.hwnd != handle) return false;
        if (filterMin == 0 && filterMax == 0) return true;
        return m.message >= filterMin && m.message <= filterMax;
    };
    for (auto it = process.queue.begin(); it != process.queue.end(); ++it) {
        if (!matches(*it)) continue;
        *message = *it;
        // The message is copied out before the erase, and the return follows at once because
        // erasing invalidates the iterator. Without PM_REMOVE the next call finds the same message
        // again.
        if (removeFlags & PM_REMOVE) process.queue.erase(it);
        return record.Returns(TRUE);
    }
    // The quit message comes once the queue holds nothing else.
    if (process.quitPosted) {
        *message = MSG{};
        // The window and range filters do not apply to WM_QUIT. Removing it clears the flag, so
        // each PostQuitMessage is delivered once.
        message->message = WM_QUIT;
        message->wParam = static_cast<WPARAM>(process.quitCode);
        if (removeFlags & PM_REMOVE) process.quitPosted = false;
        return record.Returns(TRUE);
    }
    return record.Returns(FALSE);
}

// Letters follow Shift as it is now, not as it was at the key press: wParam 65 gives 97 ('a')
// without Shift and 65 with it. Digits ignore Shift. The WM_CHAR joins the end of the queue,
// behind whatever already waits, and TRUE means one was posted.
BOOL WINAPI TranslateMessage(const MSG* message) {
    if (!message || message->message != WM_KEYDOWN) return FALSE;
    const auto key = static_cast<int>(message->wParam);
    const bool shift = Process().keyHeld[VK_SHIFT];
    int character = 0;
    if (key >= 'A' && key <= 'Z') character = shift ? key : key - 'A' + 'a';
    else if ((key >= '0' && key <= '9') || key == VK_SPACE || key == VK_RETURN || key == VK_BACK ||
             key == VK_TAB || key == VK_ESCAPE)
        character = key;
    if (!character) return FALSE;
    PostFromDriver(message->hwnd, WM_CHAR, static_cast<WPARAM>(character), message->lParam);
    return TRUE;
}

LRESULT WINAPI DispatchMessageA(const MSG* message) {
    if (!message) return 0;
    Window* window = FindWindow(message->hwnd);
    // Reached for messages without a window, WM_QUIT among them, and when the window was destroyed
    // after the message was taken from the queue.
    if (!window) return 0;
    return window->windowClass->description.lpfnWndProc(message->hwnd, message->message, message->wParam,
                                                        message->lParam);
}

BOOL WINAPI PostMessageA(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    // A null handle is allowed and queues a message that belongs to no window.
    if (handle && !FindWindow(handle)) {
        SetLastError(kErrorInvalidWindowHandle);
        return FALSE;
    }
    PostFromDriver(handle, message, wParam, lParam);
    return TRUE;
}

// Calls the window procedure directly, past the queue, so it has finished when this returns and
// calls may nest. Unlike PostMessageA, it rejects a null handle.
LRESULT WINAPI SendMessageA(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    Window* window = FindWindow(handle);
    if (!window) {
        SetLastError(kErrorInvalidWindowHandle);
        return 0;
    }
    return window->windowClass->description.lpfnWndProc(handle, message, wParam, lParam);
}

void WINAPI PostQuitMessage(int exitCode) {
    Process().quitPosted = true;
    Process().quitCode = exitCode;
}

// Closing runs as a chain: Alt+F4 sends WM_SYSCOMMAND, that sends WM_CLOSE, and that destroys the
// window. Each step goes through SendMessageA, so the program's own procedure sees it and can stop
// it there.
LRESULT WINAPI DefWindowProcA(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    Window* window = FindWindow(handle);
    if (!window) return 0;
    switch (message) {
        case WM_NCCREATE:
            // CreateWindowExA takes zero as a refusal, so a procedure that passes this message on
            // needs TRUE here.
            return TRUE;
        case WM_CLOSE:
            DestroyWindow(handle);
            return 0;
        case WM_PAINT:
            SendMessageA(handle, WM_ERASEBKGND, 0, 0);
            return 0;
        case WM_ERASEBKGND:
            EraseBackground(*window);
            return 1;
        // Bit 29 of lParam is the context code, set when Alt was down during the key press.
        case WM_SYSKEYDOWN:
            // Alt+F4 asks the window to close, as the system menu's Close does.
            if (wParam == VK_F4 && (lParam & (1 << 29))) SendMessageA(handle, WM_SYSCOMMAND, kSysCommandClose, 0);
            return 0;
        case WM_SYSCOMMAND:
            // The low four bits are masked off because Windows uses them internally: 0xF063 still
            // counts as 0xF060.
            if ((wParam & 0xFFF0) == kSysCommandClose) SendMessageA(handle, WM_CLOSE, 0, 0);
            return 0;
        default:
            return 0;
    }
}

int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    // An injected failure returns 0, MessageBoxA's failure value, before anything is logged or
    // shown.
    if (ShouldFail("MessageBoxA")) return 0;
    LogCall(std::string("MessageBoxA ") + (caption ? caption : "Error"));
    return CurrentDriver().ShowMessageBox(owner, NativeWindowOf(owner), text ? text : "", caption ? caption : "Error",
                                          type);
}

HICON WINAPI LoadIconA(HINSTANCE instance, LPCSTR name) {
    if (!instance && name == IDI_APPLICATION) return &applicationIcon;
    ReportUnsupported(UnsupportedId::NamedIcon, "LoadIconA");
    return nullptr;
}

HCURSOR WINAPI LoadCursorA(HINSTANCE instance, LPCSTR name) {
    if (!instance && name == IDC_ARROW) return &arrowCursor;
    ReportUnsupported(UnsupportedId::NamedCursor, "LoadCursorA");
    return nullptr;
}

// Only the screen size comes from the driver; caption and frame sizes are fixed, so window size
// arithmetic gives the same result on every driver.
int WINAPI GetSystemMetrics(int index) {
    int width = 0, height = 0;
    switch (index) {
        case SM_CXSCREEN:
            CurrentDriver().GetScreenSize(&width, &height);
            return width;
        case SM_CYSCREEN:
            CurrentDriver().GetScreenSize(&width, &height);
            return height;
        case SM_CYCAPTION: return 23;
        case SM_CXFIXEDFRAME:
        case SM_CYFIXEDFRAME: return 3;
        case SM_CXFRAME:
        case SM_CYFRAME: return 4;
        default:
            ReportUnsupported(UnsupportedId::UnknownSystemMetric, "GetSystemMetrics", std::to_string(index));
            return 0;
    }
}

// Bit 15 says the key is down now, the low bit that it went down since the last read. A new press
// reads 0x8001, then 0x8000 while held; one pressed and released between two reads gives 1.
// Reading clears the low bit, so only the first reader sees it.
SHORT WINAPI GetAsyncKeyState(int virtualKey) {
    CallRecord record("GetAsyncKeyState");
    if (record) record.Hex("vKey", static_cast<unsigned>(virtualKey));
    if (virtualKey < 0 || virtualKey > 255) return record.Returns(0);
    auto& process = Process();
    int state = process.keyHeld[virtualKey] ? 0x8000 : 0;
    if (process.keyPressedSinceLastRead[virtualKey]) state |= 1;
    process.keyPressedSinceLastRead[virtualKey] = false;
    return record.Returns(static_cast<SHORT>(state));
}

HMODULE WINAPI GetModuleHandleA(LPCSTR moduleName) {
    if (moduleName) {
        ReportUnsupported(UnsupportedId::NamedModule, "GetModuleHandleA", moduleName);
        return nullptr;
    }
    return &processInstance;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency) return FALSE;
    // Comes from the same driver as the counter, so a count difference divided by it gives
    // seconds: 5000000 counts at 10000000 per second are 0.5.
    frequency->QuadPart = CurrentDriver().CounterFrequency();
    return TRUE;
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count) {
    CallRecord record("QueryPerformanceCounter");
    // Checked before the driver is asked, because a counter read can advance a scripted clock.
    if (!count) return record.Returns(FALSE);
    count->QuadPart = CurrentDriver().Counter();
    if (record) record.Arg("lpPerformanceCount", count->QuadPart);
    return record.Returns(TRUE);
}

// Waits in real time, even when the driver's counter follows a script.
void WINAPI Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // extern "C"
