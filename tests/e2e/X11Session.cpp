/*
 * Runs a private X server and a window manager as child processes and drives them over one Xlib
 * connection, so that tests can find, measure, capture and control another program's windows. The
 * constructor works in a fixed order: server, display number read from a pipe, window manager,
 * connection, then a wait for the window manager. If a step fails, display_ stays null and error_
 * says why; the methods that look at windows or send input need a non-null display_. Programs from
 * Start reach the same server through DISPLAY, and the caller collects them with WaitForExit.
 */
#include "X11Session.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Windows come and go while the tests look at them; a request about one that just went is no error.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Returns the child's pid at once, so a program that cannot be run shows only later, as exit code
// 127. The chdir comes before the log is opened and the program looked up, so relative paths for
// either count from `folder`.
pid_t Spawn(const std::vector<std::string>& args, const std::string& display, const std::string& folder,
            const std::string& logFile, int keepFd = -1) {
    const pid_t child = fork();
    if (child != 0) return child;
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // nothing outlives a test that dies
    if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
    if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(127);
    const int log = open(logFile.empty() ? "/dev/null" : logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
    }
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    // Keeps only the standard streams and keepFd, through which Xvfb reports its display number.
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != keepFd) close(fd);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

void Stop(pid_t& process) {
    // kill() takes 0 as the caller's own process group and -1 as every process it may signal, so a
    // pid that was never set must not get past here.
    if (process <= 0) return;
    kill(process, SIGTERM);
    // Up to 100 polls of 20 ms give the process about two seconds to end by itself.
    for (int i = 0; i < 100 && waitpid(process, nullptr, WNOHANG) == 0; ++i) SleepMs(20);
    kill(process, SIGKILL);
    waitpid(process, nullptr, 0);
    process = -1;
}

// The window's title whatever its encoding (SDL names dialogs in UTF-8, which XFetchName skips).
std::string TitleOf(Display* display, Window window) {
    XTextProperty property{};
    std::string title;
    if (XGetWMName(display, window, &property) && property.value) {
        title.assign(reinterpret_cast<const char*>(property.value), property.nitems);
        XFree(property.value);
    }
    return title;
}

// Depth first, the window itself before its children; 0 when nothing matches. The title must match
// byte for byte.
Window Search(Display* display, Window window, const std::string& title) {
    if (TitleOf(display, window) == title) return window;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    // A window that went away since its parent was listed counts as not found, and the search goes
    // on with its siblings.
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < count && !found; ++i) found = Search(display, children[i], title);
    if (children) XFree(children);
    return found;
}

}  // namespace

X11Session::X11Session() {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        error_ = "no pipe";
        return;
    }
    server_ = Spawn({"Xvfb", "-displayfd", std::to_string(pipeFds[1]), "-screen", "0", "1280x800x24", "-nolisten",
                     "tcp"},
                    "", "", "", pipeFds[1]);
    // The parent's copy of the write end has to go: while it is open, the read below would never
    // see end of file if Xvfb died, and the test would hang.
    close(pipeFds[1]);
    std::string number;
    // Blocks until Xvfb writes its number and a newline, or exits; an exit before that leaves
    // `number` empty.
    char c;
    while (read(pipeFds[0], &c, 1) == 1 && c != '\n') number += c;
    close(pipeFds[0]);
    if (number.empty()) {
        error_ = "Xvfb did not start (is the xvfb package installed?)";
        return;
    }
    name_ = ":" + number;
    windowManager_ = Spawn({"openbox"}, name_, "", "");
    // Xlib's default handler ends the whole process on an error, so this one is in place before
    // the first request.
    XSetErrorHandler(IgnoreErrors);
    display_ = XOpenDisplay(name_.c_str());
    if (!display_) {
        error_ = "cannot open display " + name_;
        return;
    }
    // The window manager is ready once it announces itself on the root window.
    const Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    // About five seconds at most (250 times 20 ms). A missing property also returns Success, with
    // no items, hence the test for exactly one.
    for (int i = 0; i < 250; ++i) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        const bool found = XGetWindowProperty(display_, DefaultRootWindow(display_), check, 0, 1, False, XA_WINDOW,
                                              &type, &format, &items, &after, &data) == Success &&
                           items == 1;
        if (data) XFree(data);
        if (found) return;
        SleepMs(20);
    }
    error_ = "the window manager did not start (is the openbox package installed?)";
    XCloseDisplay(display_);
    // Makes Ok() false and keeps the destructor from closing the connection a second time.
    display_ = nullptr;
}

X11Session::~X11Session() {
    // The connection goes before the server: Xlib exits the process when it finds its server gone.
    if (display_) XCloseDisplay(display_);
    Stop(windowManager_);
    Stop(server_);
}

pid_t X11Session::Start(const std::string& program, const std::string& folder, const std::string& logFile) {
    return Spawn({program}, name_, folder, logFile);
}

// Also -1 when a signal ended the process. In each case the process has been reaped on return, so
// its pid must not be used again.
int X11Session::WaitForExit(pid_t process, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        int status = 0;
        if (waitpid(process, &status, WNOHANG) == process) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        SleepMs(20);
    }
    kill(process, SIGKILL);
    waitpid(process, nullptr, 0);
    return -1;
}

Window X11Session::FindWindow(const std::string& title, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {  // at least one look, also with no time to wait
        if (Window found = Search(display_, DefaultRootWindow(display_), title)) return found;
        if (Clock::now() >= end) return 0;
        SleepMs(50);
    }
}

// Climbs parent by parent to the window directly below the root, however deeply the client is
// nested. If a window vanishes on the way, the last one reached is returned.
Window X11Session::FrameOf(Window client) {
    Window window = client;
    for (;;) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return window;
        if (children) XFree(children);
        if (parent == root || parent == 0) return window;
        window = parent;
    }
}

X11Session::Rect X11Session::Geometry(Window window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    int x = 0, y = 0;
    Window child = 0;
    // Gives the root position of the window's origin, which lies inside its border. With a border
    // of 1, an origin at (1, 1) and a width of 638 become x = 0 and width 640.
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    // The frame's outer edge includes its X border.
    return Rect{x - attributes.border_width, y - attributes.border_width, attributes.width + 2 * attributes.border_width,
                attributes.height + 2 * attributes.border_width};
}

std::vector<std::uint32_t> X11Session::Capture(Window window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    std::vector<std::uint32_t> pixels;
    XImage* image = XGetImage(display_, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    // The server refuses, for example, a window that is not mapped yet; callers get an empty
    // vector and may try again.
    if (!image) return pixels;
    pixels.reserve(static_cast<std::size_t>(attributes.width) * attributes.height);
    for (int y = 0; y < attributes.height; ++y)
        for (int x = 0; x < attributes.width; ++x)
            pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF);
    XDestroyImage(image);
    return pixels;
}

void X11Session::RequestClose(Window client) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = client;
    event.xclient.message_type = XInternAtom(display_, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;  // source: a pager or the user's tools
    XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    // Without the flush the message could sit in Xlib's buffer while the caller waits in
    // WaitForExit, which makes no X request.
    XFlush(display_);
}

// The key goes to whichever window has the focus and stays down until a second call with `down`
// false.
void X11Session::HoldKey(unsigned long keysym, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), down ? True : False, CurrentTime);
    XFlush(display_);
}

}  // namespace e2e

namespace e2e {

void X11Session::TypeInto(Window window, unsigned long keysym) {
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    // The server must have handled the focus change before the key is sent; the pause then gives
    // the program time to notice it.
    XSync(display_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    HoldKey(keysym, true);
    HoldKey(keysym, false);
}

Window X11Session::OwnerOf(Window window) {
    Window owner = 0;
    return XGetTransientForHint(display_, window, &owner) ? owner : 0;
}

}  // namespace e2e
