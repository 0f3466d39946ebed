// The harness: runs the program's real WinMain in this process on the headless driver, with scripted
// keys and time, recorded message boxes, presented frames handed to a hook, fault injection and an
// optional call log. Every run loads the program afresh, so its own state starts new each time.
#pragma once

#include <windows.h>
#include <d3d9.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/cache_aligned.h"
#include "common/instrument.h"
#include "d3d9/observe.h"
#include "d3d9/resources.h"

namespace standin::testing {

struct MessageBoxRecord {
    HWND owner;
    std::string text;
    std::string caption;
    UINT type;
};

struct Frame {
    int index = 0;  // the Present call that delivered it: 1 for the first
    int width = 0, height = 0;
    AlignedVector<std::uint32_t> pixels;  // X8R8G8B8, rows top to bottom
    std::uint32_t At(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

struct WindowRecord {
    HWND handle;
    std::string className, title;
    DWORD style, exStyle;
    int x, y, width, height;  // as the program passed them to CreateWindowExA
    int clientWidth, clientHeight;  // when the run ended (0 once destroyed)
};

struct RunOptions {
    std::string program;           // the program module; empty for the one this build made
    std::string folder;            // working directory of the run; empty for the current one
    int closeAfterFrame = 1;       // WM_CLOSE goes to the window after this frame is presented
    int maxFrames = 100000;        // a run that goes on is closed here
    LONGLONG counterFrequency = 10000000;
    // Seconds between the start of frame n - 1 and of frame n (n from 1; frame 0 is the moment before
    // the loop). Each counter read moves the clock to the start of the next frame.
    std::function<double(int frame)> secondsOfFrame = [](int) { return 1.0 / 60.0; };
    // Virtual keys held during frame n (from 1).
    std::function<std::vector<int>(int frame)> keysHeld;
    std::function<void(const Frame&)> onFrame;
    // Called after frame n was presented, with the device's window: post messages here.
    std::function<void(int frame, HWND window)> afterFrame;
    // Called at every draw of frame n, with its number in the frame (from 1).
    std::function<void(int frame, int draw, const d3d9::DrawRecord&)> onDraw;
    // onDraw gets the draw's inputs (DrawRecord::draw and what follows it), each draw rasterized alone.
    bool drawInputs = false;
    unsigned rasterizerThreads = 0;  // worker threads of the device's rasterizer; 0 for one per core
    bool keepFrames = false;
    std::vector<FaultRule> faults;
    bool logCalls = false;
    int screenWidth = 1920, screenHeight = 1080;
};

struct RunResult {
    bool loaded = false;    // the program module was found and had a WinMain
    std::string loadError;
    int exitCode = -1;
    int framesPresented = 0;         // Present calls that delivered a frame
    std::vector<MessageBoxRecord> messageBoxes;
    std::vector<std::string> callLog;
    std::vector<UnsupportedRecord> unsupported;  // each gap of the stand-in the run met, once, in order
    // Every call of the run that fault injection can make fail, with how often it was made.
    std::map<std::string, int> faultableCalls;
    std::vector<WindowRecord> windows;
    std::vector<Frame> frames;       // every frame with keepFrames, else only the last
    D3DPRESENT_PARAMETERS presentParameters{};  // as passed to the last CreateDevice
    int liveObjects = 0;             // COM objects still alive after WinMain returned
    // The most pixel stages the device kept for queued draws, seen whenever the program looked for
    // messages: what its queued frames cost.
    std::size_t mostQueuedStages = 0;
};

RunResult Run(const RunOptions& options);

// The vertex and index buffers alive now, with their bytes (call it from a hook during a run).
inline std::vector<d3d9::BufferView> LiveBuffers() { return d3d9::LiveBuffers(); }

// The program module this build made (set by the build; may be overridden by STANDIN_PROGRAM).
std::string DefaultProgram();

// Windowed presentation on `window` as the program asks for it: an X8R8G8B8 back buffer of the given
// size with a D16 automatic depth buffer, for devices that tests and fuzz targets make themselves.
inline D3DPRESENT_PARAMETERS WindowedPresentParameters(HWND window, UINT width, UINT height) {
    D3DPRESENT_PARAMETERS parameters{};
    parameters.BackBufferWidth = width;
    parameters.BackBufferHeight = height;
    parameters.BackBufferFormat = D3DFMT_X8R8G8B8;
    parameters.BackBufferCount = 1;
    parameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
    parameters.hDeviceWindow = window;
    parameters.Windowed = TRUE;
    parameters.EnableAutoDepthStencil = TRUE;
    parameters.AutoDepthStencilFormat = D3DFMT_D16;
    return parameters;
}

}  // namespace standin::testing
