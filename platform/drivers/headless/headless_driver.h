// A driver without a display: windows live in memory, message boxes and presented frames go to hooks,
// the counter is a scripted clock. Used by the test harness and the capture tool.
#pragma once

#include <functional>
#include <map>

#include "drivers/driver.h"

namespace standin {

class HeadlessDriver : public Driver {
public:
    // Frame that a window manager would draw around the client area.
    static constexpr int kFrameSide = 8;
    static constexpr int kFrameTop = 31;

    std::function<int(HWND owner, const char* text, const char* caption, UINT type)> onMessageBox;
    std::function<void(void* native, const std::uint32_t* pixels, int width, int height, int pitch)> onPresent;
    // Where the next frame may be written straight away (Driver::BeginFrame); null when unset.
    std::function<std::uint32_t*(void* native, int width, int height, int* pitch)> onBeginFrame;
    std::function<void()> onPump;
    std::function<LONGLONG()> onCounter;  // the scripted clock; 0 without one

    int screenWidth = 1920;
    int screenHeight = 1080;
    LONGLONG frequency = 10000000;

    const char* Name() const override { return "headless"; }
    void* CreateNativeWindow(const NativeWindowDesc& desc) override;
    void DestroyNativeWindow(void* native) override;
    void ShowNativeWindow(void* native, int showCommand) override;
    void FillClientArea(void* native, std::uint32_t rgb) override;
    void GetClientSize(void* native, int* width, int* height) override;
    void GetOuterRect(void* native, RECT* rect) override;
    void SetFullScreen(void* native, bool on) override;
    void PumpEvents() override;
    int ShowMessageBox(HWND owner, void* ownerNative, const char* text, const char* caption, UINT type) override;
    void GetScreenSize(int* width, int* height) override;
    LONGLONG CounterFrequency() override { return frequency; }
    LONGLONG Counter() override { return onCounter ? onCounter() : 0; }
    void Present(void* native, const std::uint32_t* pixels, int width, int height, int pitch) override;
    std::uint32_t* BeginFrame(void* native, int width, int height, int* pitch) override {
        return onBeginFrame ? onBeginFrame(native, width, height, pitch) : nullptr;
    }

    struct Window {
        HWND handle;
        RECT outer;
        bool visible = false;
        bool fullScreen = false;
        std::uint32_t background = 0;  // last colour the client area was filled with
    };
    const Window* Find(void* native) const;

private:
    std::map<int, Window> windows_;
    int nextId_ = 1;
};

}  // namespace standin
