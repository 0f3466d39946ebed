/*
 * Puts the platform's windowing calls onto SDL2 for one process-wide driver object. Callers hold
 * each native window as an opaque pointer, while SDL's events name windows by number, so a map
 * leads from that number back to the native window and its HWND. Pumping events turns them into
 * posted window messages and key state; frames travel the other way, through a streaming texture
 * that is either locked and written in place or updated from the caller's pixels, then scaled into
 * the window. Video starts on the first call that needs it, and a failed start is remembered. A
 * window is created hidden, and its size and place are corrected for the frame when it is first
 * shown.
 */
#include "drivers/sdl/sdl_driver.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

#include "common/instrument.h"

namespace standin {
namespace {

// Allocated in CreateNativeWindow and freed in DestroyNativeWindow; the void* that callers pass
// back to the driver is this struct.
struct NativeWindow {
    // Target of the messages that Translate posts for this window.
    HWND handle;
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    // Size the texture was last made with; EnsureTexture compares it with the frame's size to
    // decide on a rebuild.
    int textureWidth = 0, textureHeight = 0;
    std::uint32_t* lockedFrame = nullptr;  // the texture's pixels between BeginFrame and Present
    // The outer rectangle as asked for at creation. FitIntoFrame works from it, and later moves or
    // resizes by the user do not change it.
    int outerX = 0, outerY = 0, outerWidth = 0, outerHeight = 0;
    bool framed = false;  // the client area has been fitted inside the window manager's frame
    // A side that the frame leaves no room for: SDL keeps one pixel, Win32 has an empty client area.
    bool noClientWidth = false, noClientHeight = false;
    bool fullScreen = false;
};

// Maps physical keys to virtual-key codes, or to 0 for a key with no mapping, which Translate then
// drops. Letters and digits use their ASCII codes as virtual keys, so an offset within the run is
// enough: SDL_SCANCODE_C lies two past SDL_SCANCODE_A and gives 'A' + 2 = 'C'.
int VirtualKeyOf(SDL_Scancode code) {
    if (code >= SDL_SCANCODE_A && code <= SDL_SCANCODE_Z) return 'A' + (code - SDL_SCANCODE_A);
    if (code >= SDL_SCANCODE_1 && code <= SDL_SCANCODE_9) return '1' + (code - SDL_SCANCODE_1);
    if (code >= SDL_SCANCODE_F1 && code <= SDL_SCANCODE_F12) return VK_F1 + (code - SDL_SCANCODE_F1);
    switch (code) {
        // SDL places 0 after 9, while ASCII has it before 1, so it cannot join the range above.
        case SDL_SCANCODE_0: return '0';
        case SDL_SCANCODE_LEFT: return VK_LEFT;
        case SDL_SCANCODE_RIGHT: return VK_RIGHT;
        case SDL_SCANCODE_UP: return VK_UP;
        case SDL_SCANCODE_DOWN: return VK_DOWN;
        case SDL_SCANCODE_SPACE: return VK_SPACE;
        case SDL_SCANCODE_RETURN: return VK_RETURN;
        case SDL_SCANCODE_ESCAPE: return VK_ESCAPE;
        case SDL_SCANCODE_BACKSPACE: return VK_BACK;
        case SDL_SCANCODE_TAB: return VK_TAB;
        // Left and right modifiers fold into one code, because the program is told only VK_SHIFT,
        // VK_CONTROL or VK_MENU.
        case SDL_SCANCODE_LSHIFT:
        case SDL_SCANCODE_RSHIFT: return VK_SHIFT;
        case SDL_SCANCODE_LCTRL:
        case SDL_SCANCODE_RCTRL: return VK_CONTROL;
        case SDL_SCANCODE_LALT:
        case SDL_SCANCODE_RALT: return VK_MENU;
        case SDL_SCANCODE_PAGEUP: return VK_PRIOR;
        case SDL_SCANCODE_PAGEDOWN: return VK_NEXT;
        case SDL_SCANCODE_HOME: return VK_HOME;
        case SDL_SCANCODE_END: return VK_END;
        default: return 0;
    }
}

// Methods that may run before any window exists go through VideoReady; those that take a window
// rely on CreateNativeWindow having succeeded.
class Sdl final : public Driver {
public:
    const char* Name() const override { return "sdl2"; }

    void* CreateNativeWindow(const NativeWindowDesc& desc) override {
        if (!VideoReady()) return nullptr;
        auto* native = new NativeWindow{desc.window};
        // SDL takes these numbers as the client area's size, so the window starts too large by the
        // frame; the asked values are kept for FitIntoFrame to correct that.
        native->outerX = desc.x, native->outerY = desc.y;
        native->outerWidth = desc.width, native->outerHeight = desc.height;
        // SDL gets at least 1 pixel per side below, so an asked size of 0 has to be remembered
        // here for GetClientSize to report it.
        native->noClientWidth = desc.width <= 0, native->noClientHeight = desc.height <= 0;
        Uint32 flags = SDL_WINDOW_HIDDEN;
        if (desc.style & WS_THICKFRAME) flags |= SDL_WINDOW_RESIZABLE;
        native->window = SDL_CreateWindow(desc.title, desc.x, desc.y, std::max(1, desc.width),
                                          std::max(1, desc.height), flags);
        if (!native->window) {
            std::fprintf(stderr, "standin: cannot create a window: %s\n", SDL_GetError());
            delete native;
            return nullptr;
        }
        // Some renderers remake the window; make it while the window is still unmapped.
        EnsureRenderer(*native);
        // Registered last, so a window that failed to open never appears in the map that events
        // are looked up in.
        windows_[SDL_GetWindowID(native->window)] = native;
        return native;
    }

    void DestroyNativeWindow(void* opaque) override {
        auto* native = static_cast<NativeWindow*>(opaque);
        if (!native) return;
        // The ID can be read only while the SDL window lives. With the entry gone, events still
        // queued for this window find nothing in Translate.
        windows_.erase(SDL_GetWindowID(native->window));
        // Texture, renderer, window: each depends on the next, and destroying the renderer first
        // would free the texture along with it.
        if (native->texture) SDL_DestroyTexture(native->texture);
        if (native->renderer) SDL_DestroyRenderer(native->renderer);
        SDL_DestroyWindow(native->window);
        delete native;
    }

    void ShowNativeWindow(void* opaque, int showCommand) override {
        auto* native = static_cast<NativeWindow*>(opaque);
        if (showCommand == SW_HIDE) {
            SDL_HideWindow(native->window);
            return;
        }
        SDL_ShowWindow(native->window);
        if (showCommand == SW_SHOWMINIMIZED || showCommand == SW_MINIMIZE) SDL_MinimizeWindow(native->window);
        // Runs after the window is mapped, since a window manager frames only mapped windows, and
        // just once, so that hiding and showing again keeps the place and size the user gave it.
        if (!native->framed) FitIntoFrame(*native);
    }

    void FillClientArea(void* opaque, std::uint32_t rgb) override {
        auto* native = static_cast<NativeWindow*>(opaque);
        if (!EnsureRenderer(*native)) return;
        // The colour is packed as 0xRRGGBB: 0x336699 gives red 0x33, green 0x66 and blue 0x99.
        SDL_SetRenderDrawColor(native->renderer, (rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF, 0xFF);
        SDL_RenderClear(native->renderer);
        SDL_RenderPresent(native->renderer);
    }

    void GetClientSize(void* opaque, int* width, int* height) override {
        auto* native = static_cast<NativeWindow*>(opaque);
        SDL_GetWindowSize(native->window, width, height);
        // Full screen has no frame to use up the room, so the one-pixel correction applies to the
        // windowed state alone.
        if (native->fullScreen) return;
        if (native->noClientWidth) *width = 0;
        if (native->noClientHeight) *height = 0;
    }

    void GetOuterRect(void* opaque, RECT* rect) override {
        auto* native = static_cast<NativeWindow*>(opaque);
        int x = 0, y = 0, w = 0, h = 0, top = 0, left = 0, bottom = 0, right = 0;
        // SDL's position and size describe the client area; the borders are added outward on each
        // side. They stay 0 if SDL cannot tell them, and the result is then the client rectangle.
        SDL_GetWindowPosition(native->window, &x, &y);
        SDL_GetWindowSize(native->window, &w, &h);
        SDL_GetWindowBordersSize(native->window, &top, &left, &bottom, &right);
        *rect = RECT{x - left, y - top, x + w + right, y + h + bottom};
    }

    void SetFullScreen(void* opaque, bool on) override {
        auto* native = static_cast<NativeWindow*>(opaque);
        native->fullScreen = on;
        // The desktop variant keeps the display's current mode and stretches the window over it;
        // Present scales the frame to fit.
        SDL_SetWindowFullscreen(native->window, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    }

    void PumpEvents() override {
        // Tests the field rather than calling VideoReady, so pumping messages does not start SDL
        // in a program that has opened no window.
        if (!videoReady_) return;
        SDL_Event event;
        while (SDL_PollEvent(&event)) Translate(event);
    }

    int ShowMessageBox(HWND, void* ownerNative, const char* text, const char* caption, UINT type) override {
        // Also told on the terminal, so that logs and remote sessions see it too.
        std::fprintf(stderr, "%s: %s\n", caption, text);
        std::fflush(stderr);
        if (VideoReady()) {
            // Return and Escape both press the one button, so the box can be closed from the
            // keyboard either way.
            SDL_MessageBoxButtonData ok{SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT,
                                        IDOK, "OK"};
            Uint32 flags = SDL_MESSAGEBOX_INFORMATION;
            // The second hex digit of the type holds the icon and the lowest one the button set:
            // MB_ICONWARNING | MB_YESNO is 0x34, which gives the warning icon here and a report of
            // unsupported buttons below.
            switch (type & 0xF0) {
                case MB_ICONERROR: flags = SDL_MESSAGEBOX_ERROR; break;
                case MB_ICONWARNING: flags = SDL_MESSAGEBOX_WARNING; break;
                default: break;
            }
            if ((type & 0x0F) != MB_OK) ReportUnsupported(UnsupportedId::MessageBoxButtons, "MessageBoxA");
            SDL_Window* parent = ownerNative ? static_cast<NativeWindow*>(ownerNative)->window : nullptr;
            SDL_MessageBoxData data{flags, parent, caption, text, 1, &ok, nullptr};
            int answer = 0;
            SDL_ShowMessageBox(&data, &answer);
        }
        // The answer is IDOK even when there is no display or the box could not be shown, so the
        // caller goes on after the text on stderr.
        return IDOK;
    }

    void GetScreenSize(int* width, int* height) override {
        *width = *height = 0;
        // Reads the first display; the size stays 0 by 0 when there is no video or the query
        // fails.
        SDL_DisplayMode mode;
        if (VideoReady() && SDL_GetDesktopDisplayMode(0, &mode) == 0) *width = mode.w, *height = mode.h;
    }

    // Counter counts nanoseconds, hence a thousand million ticks a second; the two must change
    // together.
    LONGLONG CounterFrequency() override { return 1000000000LL; }
    LONGLONG Counter() override {
        timespec now{};
        // The monotonic clock does not jump when the wall clock is set. Seconds are widened before
        // multiplying: 2 s and 500 ns give 2000000500.
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<LONGLONG>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    }

    // Hands out the texture's own memory, to be filled completely, as a locked streaming texture
    // need not hold the previous frame. The row pitch comes from SDL, in bytes, and may exceed
    // width * 4. On null nothing is locked, and Present takes its pixels from the caller instead.
    std::uint32_t* BeginFrame(void* opaque, int width, int height, int* pitch) override {
        auto* native = static_cast<NativeWindow*>(opaque);
        if (!EnsureTexture(*native, width, height)) return nullptr;
        void* pixels = nullptr;
        if (SDL_LockTexture(native->texture, nullptr, &pixels, pitch) != 0) return nullptr;
        native->lockedFrame = static_cast<std::uint32_t*>(pixels);
        return native->lockedFrame;
    }

    void Present(void* opaque, const std::uint32_t* pixels, int width, int height, int pitch) override {
        auto* native = static_cast<NativeWindow*>(opaque);
        // In this branch the pixels, size and pitch arguments go unused: unlocking is what hands
        // the written frame to the renderer, and it must come before the copy.
        if (native->lockedFrame) {  // written in place since BeginFrame
            SDL_UnlockTexture(native->texture);
            native->lockedFrame = nullptr;
        } else {
            if (!EnsureTexture(*native, width, height)) return;
            SDL_UpdateTexture(native->texture, nullptr, pixels, pitch);
        }
        SDL_RenderClear(native->renderer);
        SDL_RenderCopy(native->renderer, native->texture, nullptr, nullptr);  // scaled into the client area
        // Waits after the frame is drawn and just before it is shown, so the time spent drawing
        // counts as part of the refresh period.
        PaceToDisplay(*native);
        SDL_RenderPresent(native->renderer);
    }

private:
    // A streaming texture of the frame's size, made (again) when the size changes.
    bool EnsureTexture(NativeWindow& native, int width, int height) {
        if (!EnsureRenderer(native)) return false;
        // A changed size, say from 640x480 to 800x600, drops the old texture. If creation fails
        // the pointer stays null, and the next call tries again.
        if (!native.texture || native.textureWidth != width || native.textureHeight != height) {
            if (native.texture) SDL_DestroyTexture(native.texture);
            native.texture = SDL_CreateTexture(native.renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                               width, height);
            native.textureWidth = width, native.textureHeight = height;
        }
        return native.texture != nullptr;
    }

    bool VideoReady() {
        // One attempt per process: later calls return the remembered result, so a missing display
        // costs a single failed start.
        if (!videoTried_) {
            videoTried_ = true;
            // Otherwise SDL would raise SDL_QUIT by itself after the last window closes, and
            // Translate would treat that like a termination signal.
            SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
            // Keeps SDL from asking an X11 compositor to switch itself off for these windows.
            SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
            videoReady_ = SDL_Init(SDL_INIT_VIDEO) == 0;
            // SDL falls back to drivers that show nothing; without a display there is no window.
            const char* name = videoReady_ ? SDL_GetCurrentVideoDriver() : nullptr;
            if (name && (SDL_strcmp(name, "offscreen") == 0 || SDL_strcmp(name, "dummy") == 0 ||
                         SDL_strcmp(name, "evdev") == 0)) {
                SDL_QuitSubSystem(SDL_INIT_VIDEO);
                videoReady_ = false;
            }
        }
        return videoReady_;
    }

    bool EnsureRenderer(NativeWindow& native) {
        if (native.renderer) return true;
        // A renderer that waits for vsync is preferred; the software one is the fallback, and
        // PaceToDisplay notices if presents then do not wait.
        native.renderer = SDL_CreateRenderer(native.window, -1, SDL_RENDERER_PRESENTVSYNC);
        if (!native.renderer) native.renderer = SDL_CreateRenderer(native.window, -1, SDL_RENDERER_SOFTWARE);
        return native.renderer != nullptr;
    }

    // The program asks for an outer size; SDL sizes the client area. Once the window manager has
    // framed the window, shrink the client area by the frame and put the frame at the asked corner.
    void FitIntoFrame(NativeWindow& native) {
        int top = 0, left = 0, bottom = 0, right = 0;
        // Waits up to about half a second. The border query can succeed with zeros before the
        // frame is on, so a nonzero top or left is what ends the wait; a window that never gets a
        // frame goes on with zeros.
        for (int attempt = 0; attempt < 50; ++attempt) {
            SDL_PumpEvents();
            if (SDL_GetWindowBordersSize(native.window, &top, &left, &bottom, &right) == 0 && (top || left)) break;
            SDL_Delay(10);
        }
        native.framed = true;
        // An outer size of 640x480 with borders of 4 left, right and bottom and 24 on top leaves a
        // client area of 632x452.
        const int clientWidth = native.outerWidth - left - right, clientHeight = native.outerHeight - top - bottom;
        native.noClientWidth = clientWidth <= 0, native.noClientHeight = clientHeight <= 0;
        SDL_SetWindowSize(native.window, std::max(1, clientWidth), std::max(1, clientHeight));
        // Window managers differ in whether a move places the frame or the client area, and in when
        // they take it: move, look where the frame really is, and correct until it is in place.
        SDL_SetWindowPosition(native.window, native.outerX, native.outerY);
        for (int attempt = 0; attempt < 40; ++attempt) {
            SDL_PumpEvents();
            int clientX = 0, clientY = 0;
            if (!ClientOrigin(native, &clientX, &clientY)) break;
            // The client origin less the borders is the frame's real corner. Asked for y = 100, a
            // client area at 148 under a 24-pixel top border puts the frame at 124, so dy is -24
            // and the next move goes 24 pixels higher.
            const int dx = native.outerX - (clientX - left), dy = native.outerY - (clientY - top);
            if (dx == 0 && dy == 0) break;
            int x = 0, y = 0;
            SDL_GetWindowPosition(native.window, &x, &y);
            SDL_SetWindowPosition(native.window, x + dx, y + dy);
            SDL_Delay(10);
        }
    }

    // Where the client area really is on the screen, as the display server knows it.
    static bool ClientOrigin(NativeWindow& native, int* x, int* y) {
        SDL_SysWMinfo info;
        // SDL checks this version before filling the struct, so it must be set ahead of the query.
        SDL_VERSION(&info.version);
        if (!SDL_GetWindowWMInfo(native.window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
        ::Window child = 0;
        // Flushes pending requests and waits for the server to handle them, so the translation
        // below sees the latest move.
        XSync(info.info.x11.display, False);
        return XTranslateCoordinates(info.info.x11.display, info.info.x11.window,
                                     DefaultRootWindow(info.info.x11.display), 0, 0, x, y, &child) != 0;
    }

    // Presents wait for the display as D3DPRESENT_INTERVAL_DEFAULT does. Where vsync is reported but
    // does not really wait (as on a virtual display), the driver keeps to the refresh rate itself.
    void PaceToDisplay(NativeWindow& native) {
        const Uint64 now = SDL_GetPerformanceCounter();
        const double frequency = static_cast<double>(SDL_GetPerformanceFrequency());
        // Read once and then shared by all windows. At 60 Hz, also the fallback for an unknown
        // rate, the period is about 16.7 ms.
        if (refreshPeriod_ == 0.0) {
            SDL_DisplayMode mode;
            int rate = 60;
            if (SDL_GetWindowDisplayMode(native.window, &mode) == 0 && mode.refresh_rate > 0) rate = mode.refresh_rate;
            refreshPeriod_ = 1.0 / rate;
        }
        if (lastPresent_ != 0) {
            const double interval = (now - lastPresent_) / frequency;
            if (!selfPacing_) {
                // Ten intervals in a row under half a period, 8.3 ms at 60 Hz, show that presents
                // are not waiting. One longer interval restarts the count; once self-pacing is on,
                // it stays on.
                shortIntervals_ = interval < refreshPeriod_ * 0.5 ? shortIntervals_ + 1 : 0;
                if (shortIntervals_ >= 10) selfPacing_ = true;
            }
            if (selfPacing_) {
                // Deadlines advance by whole periods, not from the present time, so rounding the
                // delay down to milliseconds does not add up to drift.
                nextDeadline_ += refreshPeriod_;
                const double current = now / frequency;
                // After a 100 ms stall the old deadline is dropped; otherwise several frames would
                // rush out unpaced to catch up.
                if (nextDeadline_ < current - refreshPeriod_) nextDeadline_ = current;  // fell behind: start over
                const double wait = nextDeadline_ - current;
                if (wait > 0) SDL_Delay(static_cast<Uint32>(wait * 1000.0));
            }
        }
        // Until self-pacing starts the deadline follows the latest present, so the first paced
        // frame is due one period after the one before it.
        if (!selfPacing_) nextDeadline_ = now / frequency;
        // Taken before SDL_RenderPresent, so the next interval includes any vsync wait inside that
        // call, which is what the test for short intervals relies on.
        lastPresent_ = SDL_GetPerformanceCounter();
    }

    void Translate(const SDL_Event& event) {
        switch (event.type) {
            case SDL_WINDOWEVENT: {
                NativeWindow* native = Find(event.window.windowID);
                if (native && event.window.event == SDL_WINDOWEVENT_CLOSE)
                    win32::PostFromDriver(native->handle, WM_CLOSE, 0, 0);
                break;
            }
            case SDL_QUIT:
                // An interrupt or termination signal: close every window as a user would.
                for (auto& entry : windows_) win32::PostFromDriver(entry.second->handle, WM_CLOSE, 0, 0);
                break;
            case SDL_KEYDOWN:
            case SDL_KEYUP: {
                const int key = VirtualKeyOf(event.key.keysym.scancode);
                if (!key) break;
                const bool down = event.type == SDL_KEYDOWN;
                // Key state is recorded before the window lookup, so it stays right even for an
                // event that belongs to no known window.
                win32::SetKeyDown(key, down);
                NativeWindow* native = Find(event.key.windowID);
                if (!native) break;
                const bool alt = (event.key.keysym.mod & KMOD_ALT) != 0;
                // Packs the fields of a Win32 key message: repeat count 1 in the low word, scan
                // code from bit 16, Alt in bit 29, and bits 30 and 31 set on release. Scan code 4
                // released without Alt gives 0xC0040001.
                LPARAM lParam = 1 | (static_cast<LPARAM>(event.key.keysym.scancode & 0xFF) << 16);
                if (alt) lParam |= 1 << 29;
                if (!down) lParam |= (LPARAM(1) << 30) | (LPARAM(1) << 31);
                // Keys pressed with Alt travel as system keys. Alt itself is tested by its code
                // too, because its release can arrive with the modifier already cleared.
                const UINT message = alt || key == VK_MENU ? (down ? WM_SYSKEYDOWN : WM_SYSKEYUP)
                                                           : (down ? WM_KEYDOWN : WM_KEYUP);
                win32::PostFromDriver(native->handle, message, static_cast<WPARAM>(key), lParam);
                break;
            }
            case SDL_MOUSEMOTION: {
                NativeWindow* native = Find(event.motion.windowID);
                if (native)
                    win32::PostFromDriver(native->handle, WM_MOUSEMOVE, 0,
                                          (event.motion.x & 0xFFFF) | ((event.motion.y & 0xFFFF) << 16));
                break;
            }
            default: break;
        }
    }

    NativeWindow* Find(Uint32 id) {
        auto found = windows_.find(id);
        return found == windows_.end() ? nullptr : found->second;
    }

    bool videoTried_ = false;
    bool videoReady_ = false;
    // Holds the live windows by SDL window ID; the entries are erased by DestroyNativeWindow,
    // which also frees the structs.
    std::map<Uint32, NativeWindow*> windows_;
    // Pacing state belongs to the driver, not to a window, so presents from several windows count
    // towards the same intervals and deadline.
    double refreshPeriod_ = 0.0;
    Uint64 lastPresent_ = 0;
    int shortIntervals_ = 0;
    bool selfPacing_ = false;
    double nextDeadline_ = 0.0;
};

}  // namespace

Driver& SdlDriver() {
    // Built on the first call and the same object ever after, so callers share its windows and
    // pacing state.
    static Sdl driver;
    return driver;
}

}  // namespace standin
