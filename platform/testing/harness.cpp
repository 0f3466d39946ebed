/*
 * Runs a program's WinMain inside this process against a headless driver and records what it did.
 * Run enters the folder, loads the module, hooks the driver and the observers, resets the
 * process-wide state and calls WinMain; afterwards it collects the results and undoes the set-up.
 * Frames are driven from the hooks: a Present call is counted, its pixels are stored, then the
 * next frame's keys are set or a close is posted. The hooks hold references to locals of Run, so
 * they must be detached before it returns. Driver, faults, log and directory are global, so runs
 * must not overlap.
 */
#include "testing/testing.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/com.h"
#include "d3d9/direct3d9.h"
#include "d3d9/environment.h"
#include "d3d9/observe.h"
#include "drivers/headless/headless_driver.h"
#include "win32/internal.h"

#ifndef STANDIN_DEFAULT_PROGRAM
#define STANDIN_DEFAULT_PROGRAM ""
#endif
#ifndef STANDIN_PROGRAM_FILE_NAME
#define STANDIN_PROGRAM_FILE_NAME "libdemo_program.so"
#endif

namespace standin::testing {
namespace {

using WinMainFunction = int (*)(HINSTANCE, HINSTANCE, LPSTR, int);

// Enters a folder for the lifetime of the object. The directory belongs to the whole process, so
// other threads see the change too.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string& folder) {
        if (folder.empty()) return;
        char buffer[PATH_MAX];
        if (getcwd(buffer, sizeof buffer)) saved_ = buffer;
        changed_ = chdir(folder.c_str()) == 0;
    }
    ~WorkingDirectory() {
        // Goes back only if the folder was entered and the old path was known; when getcwd failed,
        // the process stays where it is.
        if (changed_ && !saved_.empty()) (void)chdir(saved_.c_str());
    }
    bool Failed(const std::string& folder) const { return !folder.empty() && !changed_; }

private:
    std::string saved_;
    bool changed_ = false;
};

}  // namespace

// Tries the environment first, then a readable module next to this library, then the path fixed at
// build time.
std::string DefaultProgram() {
    if (const char* fromEnvironment = d3d9::ProgramFromEnvironment()) return fromEnvironment;
    // The module sits beside this library, in the build tree and where it is installed alike.
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&DefaultProgram), &self) && self.dli_fname) {
        std::string beside = self.dli_fname;
        // Keeps the path up to and including the last slash. Without a slash, rfind returns npos,
        // adding 1 wraps to 0, and the prefix is empty.
        beside = beside.substr(0, beside.rfind('/') + 1) + STANDIN_PROGRAM_FILE_NAME;
        if (access(beside.c_str(), R_OK) == 0) return beside;
    }
    return STANDIN_DEFAULT_PROGRAM;
}

RunResult Run(const RunOptions& options) {
    RunResult result;
    const std::string program = options.program.empty() ? DefaultProgram() : options.program;
    WorkingDirectory directory(options.folder);
    if (directory.Failed(options.folder)) {
        result.loadError = "cannot enter " + options.folder;
        return result;
    }
    // The program's script library stays mapped after the program is unloaded, so that what its
    // long-lived script state holds is still named in a leak checker's report.
    static void* const scriptLibrary = dlopen("liblua5.2.so.0", RTLD_NOW | RTLD_NODELETE);
    (void)scriptLibrary;
    // The folder has been entered by now, so a relative path containing a slash is resolved from
    // there. RTLD_NOW makes unresolved symbols fail here as a loadError instead of in the middle
    // of the run.
    void* module = dlopen(program.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* error = dlerror();
        result.loadError = error ? error : "cannot load " + program;
        return result;
    }
    auto winMain = reinterpret_cast<WinMainFunction>(dlsym(module, "WinMain"));
    if (!winMain) {
        result.loadError = program + " has no WinMain";
        dlclose(module);
        return result;
    }
    result.loaded = true;

    HeadlessDriver driver;
    driver.screenWidth = options.screenWidth;
    driver.screenHeight = options.screenHeight;
    driver.frequency = options.counterFrequency;

    // The clock: read k returns the start of frame k - 1, frame 0 being the moment before the loop.
    int counterReads = 0;
    // Time is summed in seconds and rounded to ticks on output, so rounding errors do not pile up.
    // With 0.016 s frames and a frequency of 10000000, the first two reads give 10000000 and
    // 10160000. Each read moves the clock on, so a second read within a frame counts as another
    // frame.
    double clockSeconds = 1.0;
    driver.onCounter = [&]() -> LONGLONG {
        if (counterReads > 0) clockSeconds += options.secondsOfFrame(counterReads);
        ++counterReads;
        return static_cast<LONGLONG>(std::llround(clockSeconds * static_cast<double>(options.counterFrequency)));
    };

    int drawsThisFrame = 0;
    std::vector<int> held;
    auto holdKeysOfFrame = [&](int frame) {
        std::vector<int> next = options.keysHeld ? options.keysHeld(frame) : std::vector<int>{};
        // Releasing comes first, so a key in both sets ends up down; the other order would leave
        // it up.
        for (int key : held) win32::SetKeyDown(key, false);
        for (int key : next) win32::SetKeyDown(key, true);
        held = next;
    };

    driver.onMessageBox = [&](HWND owner, const char* text, const char* caption, UINT type) {
        result.messageBoxes.push_back({owner, text, caption, type});
        // Answers at once, so a box cannot stall the run.
        return IDOK;
    };

    // The device draws each frame into `next`, tile by tile on its pool: no serial pass copies it.
    AlignedVector<std::uint32_t> next;
    driver.onBeginFrame = [&](void*, int width, int height, int* pitch) {
        next.resize(static_cast<std::size_t>(width) * height);
        *pitch = width * static_cast<int>(sizeof(std::uint32_t));
        return next.data();
    };

    // Frames are counted by Present calls, presented or not, so that a run whose Present fails still ends.
    int presentCalls = 0, presentsHandled = 0;
    auto endFrame = [&](HWND window) {
        presentsHandled = presentCalls;
        // The equality fires for one frame, while reaching maxFrames posts a close again at each
        // later frame, in case the program ignored the first. Without a known window, the close
        // goes to each one not yet destroyed.
        if (presentCalls == options.closeAfterFrame || presentCalls >= options.maxFrames) {
            if (window) PostMessageA(window, WM_CLOSE, 0, 0);
            else
                for (const win32::WindowInfo& info : win32::AllWindows())
                    if (!info.destroyed) PostMessageA(info.handle, WM_CLOSE, 0, 0);
        }
        drawsThisFrame = 0;
        holdKeysOfFrame(presentCalls + 1);
    };
    SetCallObserver([&](const char* call) {
        // The hooks below use this count as the current frame's number, so it has to rise before
        // the driver's Present runs.
        if (std::strcmp(call, "IDirect3DDevice9::Present") == 0) ++presentCalls;
    });
    // A Present that failed delivered no frame: its end is noticed when the program next looks for messages.
    driver.onPump = [&]() {
        result.mostQueuedStages = std::max(result.mostQueuedStages, d3d9::QueuedStagesHeld());
        if (presentCalls > presentsHandled) endFrame(nullptr);
    };

    driver.onPresent = [&](void* native, const std::uint32_t* pixels, int width, int height, int pitch) {
        Frame frame;
        // Counts failed Presents too, so indices can skip: if the second of three calls fails, the
        // frames are 1 and 3 while framesPresented is 2.
        frame.index = presentCalls;
        ++result.framesPresented;
        frame.width = width;
        frame.height = height;
        // When the device drew straight into `next`, its memory is taken over without a copy.
        // Otherwise the rows are copied one by one, because the pitch in bytes may be wider than
        // the row.
        if (pixels == next.data() && next.size() == static_cast<std::size_t>(width) * height) {
            frame.pixels.swap(next);
        } else {
            frame.pixels.resize(static_cast<std::size_t>(width) * height);
            for (int y = 0; y < height; ++y) {
                const auto* row = reinterpret_cast<const std::uint32_t*>(reinterpret_cast<const char*>(pixels) +
                                                                         static_cast<std::size_t>(y) * pitch);
                std::copy(row, row + width, frame.pixels.begin() + static_cast<std::ptrdiff_t>(y) * width);
            }
        }
        if (options.onFrame) options.onFrame(frame);
        const HWND window = driver.Find(native) ? driver.Find(native)->handle : nullptr;
        if (options.afterFrame) options.afterFrame(frame.index, window);
        // Unless frames are kept, the list holds just the latest one, which each new frame
        // replaces.
        if (options.keepFrames || result.frames.empty()) {
            result.frames.push_back(std::move(frame));
        } else {
            next.swap(result.frames.back().pixels);  // the frame it replaces lends its memory to the next
            result.frames.back() = std::move(frame);
        }
        endFrame(window);
    };

    if (options.onDraw)
        d3d9::SetDrawObserver([&](const d3d9::DrawRecord& record) {
            // Draws precede the Present that ends their frame, hence the 1 added: the first draw
            // of a run is frame 1, draw 1.
            options.onDraw(presentCalls + 1, ++drawsThisFrame, record);
        }, options.drawInputs);
    d3d9::SetRasterizerThreads(options.rasterizerThreads);

    win32::ResetProcessState();
    SetDriver(&driver);
    ResetObjectIds();
    d3d9::ForgetLastRequestedPresentParameters();
    SetFaults(options.faults);
    ForgetUnsupported();
    EnableCallLog(options.logCalls);
    // Keys for frame 1 are set after the reset and before WinMain, so they are down from the
    // start.
    holdKeysOfFrame(1);
    // Taken just before WinMain, so liveObjects counts what the program left behind and not what
    // existed earlier.
    const int objectsBefore = LiveObjects();

    char commandLine[] = "";
    result.exitCode = winMain(GetModuleHandleA(nullptr), nullptr, commandLine, SW_SHOWDEFAULT);

    // Must come before the reset below, which takes the windows down. The client rectangle starts
    // at zero, so a window that yields none is recorded as 0 by 0.
    for (const win32::WindowInfo& info : win32::AllWindows()) {
        RECT client{};
        GetClientRect(info.handle, &client);
        result.windows.push_back({info.handle, info.className, info.title, info.style, info.exStyle, info.x, info.y,
                                  info.width, info.height, client.right, client.bottom});
    }
    d3d9::ReportTheWholeRun();
    result.presentParameters = d3d9::LastRequestedPresentParameters();
    result.liveObjects = LiveObjects() - objectsBefore;
    result.callLog = TakeCallLog();
    result.unsupported = TakeUnsupported();
    result.faultableCalls = FaultableCalls();
    SetCallObserver(nullptr);
    EnableCallLog(false);
    ClearFaults();
    // The driver is still installed and the module still mapped here, since taking down leftover
    // windows may need both.
    win32::ResetProcessState();
    SetDriver(nullptr);
    d3d9::SetDrawObserver(nullptr);
    d3d9::SetRasterizerThreads(0);
    dlclose(module);
    return result;
}

}  // namespace standin::testing
