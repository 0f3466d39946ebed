// A private X display for end-to-end tests: Xvfb with a window manager, the real program started in
// its run folder, and the X calls a user's desktop would make (find, look at, close the window).
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

class X11Session {
public:
    X11Session();  // starts Xvfb and a window manager; Ok() tells whether that worked
    ~X11Session();
    bool Ok() const { return display_ != nullptr; }
    const std::string& Error() const { return error_; }
    Display* display() const { return display_; }

    // Starts `program` with its working directory `folder`; its output goes to `logFile`.
    pid_t Start(const std::string& program, const std::string& folder, const std::string& logFile);
    // Waits for the process to end; its exit code, or -1 when it did not end in time.
    int WaitForExit(pid_t process, double seconds);

    // The top-level client window with this title, or 0 after `seconds`.
    Window FindWindow(const std::string& title, double seconds);
    // The window manager's frame around a client window (the client itself when unframed).
    Window FrameOf(Window client);
    struct Rect {
        int x, y, width, height;
    };
    Rect Geometry(Window window);  // position on the root window and size
    std::vector<std::uint32_t> Capture(Window window);  // 0xRRGGBB per pixel, rows top to bottom
    // Asks the window manager to close the window, as its close button does.
    void RequestClose(Window client);
    // Presses and releases keys (X keysyms) through XTest.
    void HoldKey(unsigned long keysym, bool down);
    // Gives the window the keyboard and types one key into it.
    void TypeInto(Window window, unsigned long keysym);
    // The window a dialog belongs to (WM_TRANSIENT_FOR), 0 for none.
    Window OwnerOf(Window window);

private:
    std::string error_;
    pid_t server_ = -1;
    pid_t windowManager_ = -1;
    Display* display_ = nullptr;
    std::string name_;
};

}  // namespace e2e
