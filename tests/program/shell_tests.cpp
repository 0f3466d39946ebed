// The window, the frame loop and the device as the program sets them up and tears them down.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "TempFolder.h"
#include "testing/testing.h"

namespace {

using standin::FaultRule;
using standin::testing::RunOptions;
using standin::testing::RunResult;

RunResult RunIn(const testsupport::RunFolder& folder, RunOptions options = {}) {
    options.folder = folder.Path();
    RunResult result = standin::testing::Run(options);
    EXPECT_TRUE(result.loaded) << result.loadError;
    return result;
}

int CountOf(const std::vector<std::string>& log, const std::string& prefix) {
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const std::string& entry) {
        return entry.rfind(prefix, 0) == 0;
    }));
}

std::ptrdiff_t IndexOf(const std::vector<std::string>& log, const std::string& prefix) {
    auto found = std::find_if(log.begin(), log.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    return found == log.end() ? -1 : found - log.begin();
}

TEST(Shell, ClosingTheWindowEndsWithExitCodeZeroAfterOneShutDown) {
    testsupport::RunFolder folder;
    RunOptions options;
    options.closeAfterFrame = 3;
    options.logCalls = true;
    const RunResult result = RunIn(folder, options);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.framesPresented, 3);
    EXPECT_TRUE(result.messageBoxes.empty());
    EXPECT_EQ(result.liveObjects, 0);
    // The program keeps to what the stand-in does.
    for (const standin::UnsupportedRecord& gap : result.unsupported) ADD_FAILURE() << gap.Message();
    // Shut-down releases the device before the Direct3D object, once, after the window is gone.
    EXPECT_EQ(CountOf(result.callLog, "destroy IDirect3DDevice9"), 1);
    EXPECT_EQ(CountOf(result.callLog, "destroy IDirect3D9#"), 1);
    EXPECT_LT(IndexOf(result.callLog, "DestroyWindow"), IndexOf(result.callLog, "destroy IDirect3DDevice9"));
    EXPECT_LT(IndexOf(result.callLog, "destroy IDirect3DDevice9"), IndexOf(result.callLog, "destroy IDirect3D9#"));
}

TEST(Shell, WindowIsAFixedSizeCaptionedWindowAtTheTopLeft) {
    testsupport::RunFolder folder;
    const RunResult result = RunIn(folder);
    ASSERT_EQ(result.windows.size(), 1u);
    const auto& window = result.windows[0];
    EXPECT_EQ(window.className, "Window Class");
    EXPECT_EQ(window.title, "My Game Window");
    EXPECT_EQ(window.style, static_cast<DWORD>(WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX));
    EXPECT_EQ(window.style & (WS_THICKFRAME | WS_MAXIMIZEBOX | WS_VISIBLE), 0u);
    EXPECT_EQ(window.exStyle, 0x300u);
    EXPECT_EQ(window.x, 0);
    EXPECT_EQ(window.y, 0);
    EXPECT_EQ(window.width, 640);
    EXPECT_EQ(window.height, 480);
}

// Every frame starts from an opaque black target: what the scene leaves uncovered (the sky above
// the floor) is black, and no pixel is transparent.
TEST(Shell, EveryFrameStartsFromOpaqueBlack) {
    testsupport::RunFolder folder;
    RunOptions options;
    options.closeAfterFrame = 2;
    options.keepFrames = true;
    const RunResult result = RunIn(folder, options);
    ASSERT_EQ(result.frames.size(), 2u);
    for (const auto& frame : result.frames) {
        EXPECT_EQ(frame.width, 640);
        EXPECT_EQ(frame.height, 480);
        EXPECT_TRUE(std::all_of(frame.pixels.begin(), frame.pixels.end(),
                                [](std::uint32_t p) { return (p >> 24) == 0xFF; }));
        for (int x = 0; x < frame.width; ++x) ASSERT_EQ(frame.At(x, 0), 0xFF000000u) << "x " << x;
    }
}

struct FailureCase {
    const char* name;
    FaultRule fault;
    bool ownedByWindow;
    const char* text;
    const char* caption;
    UINT icon;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class ShellFailures : public testing::TestWithParam<FailureCase> {};

// Each failure of the set-up shows one message, runs no frame and still ends with exit code 0,
// with everything that was made released.
TEST_P(ShellFailures, ShowOneMessageAndEndWithExitCodeZero) {
    const FailureCase& c = GetParam();
    testsupport::RunFolder folder;
    RunOptions options;
    options.faults = {c.fault};
    const RunResult result = RunIn(folder, options);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.framesPresented, 0);
    EXPECT_EQ(result.liveObjects, 0);
    ASSERT_EQ(result.messageBoxes.size(), 1u);
    const auto& box = result.messageBoxes[0];
    EXPECT_EQ(box.text, c.text);
    EXPECT_EQ(box.caption, c.caption);
    EXPECT_EQ(box.type, c.icon);
    if (c.ownedByWindow) {
        ASSERT_EQ(result.windows.size(), 1u);
        EXPECT_EQ(box.owner, result.windows[0].handle);
    } else {
        EXPECT_EQ(box.owner, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    SetUp, ShellFailures,
    testing::Values(
        FailureCase{"RegisterClass", {"RegisterClassExA"}, false, "Register window class Failed!", "Error",
                    MB_ICONERROR},
        FailureCase{"CreateWindow", {"CreateWindowExA"}, false, "Failed Created Window !", "Error!", MB_ICONWARNING},
        FailureCase{"Direct3DCreate9", {"Direct3DCreate9"}, true, "DirectX failed to create a Direct3D9 interface",
                    "No D3D9 Interface", MB_ICONERROR},
        FailureCase{"CreateDevice", {"IDirect3D9::CreateDevice"}, true, "DirectX failed to create a Direct3D9 device",
                    "No D3D9 Device", MB_ICONERROR}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(Device, WindowedPresentParametersComeFromTheSettings) {
    testsupport::RunFolder folder;
    folder.Write("settings.ini", "width = 800 height = 600");
    const RunResult result = RunIn(folder);
    const D3DPRESENT_PARAMETERS& p = result.presentParameters;
    ASSERT_EQ(result.windows.size(), 1u);
    EXPECT_EQ(p.BackBufferWidth, 800u);
    EXPECT_EQ(p.BackBufferHeight, 600u);
    EXPECT_EQ(p.BackBufferFormat, D3DFMT_X8R8G8B8);
    EXPECT_EQ(p.BackBufferCount, 1u);
    EXPECT_EQ(p.MultiSampleType, D3DMULTISAMPLE_NONE);
    EXPECT_EQ(p.MultiSampleQuality, 0u);
    EXPECT_EQ(p.SwapEffect, D3DSWAPEFFECT_DISCARD);
    EXPECT_EQ(p.hDeviceWindow, result.windows[0].handle);
    EXPECT_EQ(p.Windowed, TRUE);
    EXPECT_EQ(p.EnableAutoDepthStencil, TRUE);
    EXPECT_EQ(p.AutoDepthStencilFormat, D3DFMT_D16);
    EXPECT_EQ(p.Flags, 0u);
    EXPECT_EQ(p.FullScreen_RefreshRateInHz, 0u);
    EXPECT_EQ(p.PresentationInterval, static_cast<UINT>(D3DPRESENT_INTERVAL_DEFAULT));
    // The back buffer keeps the configured size although the client area is smaller.
    EXPECT_LT(result.windows[0].clientWidth, 800);
    ASSERT_EQ(result.frames.size(), 1u);
    EXPECT_EQ(result.frames[0].width, 800);
    EXPECT_EQ(result.frames[0].height, 600);
}

TEST(Device, FullScreenTakesTheScreenSizeWhateverTheSettingsSay) {
    testsupport::RunFolder folder;
    folder.Write("settings.ini", "width = 800 height = 600 fullscreen = true");
    RunOptions options;
    options.screenWidth = 1280;
    options.screenHeight = 720;
    const RunResult result = RunIn(folder, options);
    EXPECT_EQ(result.presentParameters.Windowed, FALSE);
    EXPECT_EQ(result.presentParameters.BackBufferWidth, 1280u);
    EXPECT_EQ(result.presentParameters.BackBufferHeight, 720u);
    ASSERT_EQ(result.frames.size(), 1u);
    EXPECT_EQ(result.frames[0].width, 1280);
    EXPECT_EQ(result.frames[0].height, 720);
    EXPECT_EQ(result.windows[0].width, 800);  // the window itself was created at the configured size
}

struct SizeCase {
    const char* settings;
    const char* caption;  // the one message box; null when the demo runs
    int frameWidth, frameHeight;
};

void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.settings; }

class Sizes : public testing::TestWithParam<SizeCase> {};

// Sizes go unchecked from the settings to the window and the device. A captioned window is never
// narrower than its caption, and a zero back-buffer side takes the client area's: a zero width runs
// in the narrowest window, a zero height leaves no client area and no device. The device refuses
// what it cannot allocate, which the program reports as a device failure.
TEST_P(Sizes, DecideWhetherTheDeviceCanBeMade) {
    const SizeCase& c = GetParam();
    testsupport::RunFolder folder;
    folder.Write("settings.ini", c.settings);
    RunOptions options;
    options.keepFrames = true;
    const RunResult result = RunIn(folder, options);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.liveObjects, 0);
    if (c.caption) {
        ASSERT_EQ(result.messageBoxes.size(), 1u);
        EXPECT_EQ(result.messageBoxes[0].caption, c.caption);
        EXPECT_EQ(result.framesPresented, 0);
        return;
    }
    EXPECT_TRUE(result.messageBoxes.empty());
    ASSERT_EQ(result.frames.size(), 1u);
    EXPECT_EQ(result.frames[0].width, c.frameWidth);
    EXPECT_EQ(result.frames[0].height, c.frameHeight);
}

// The narrowest captioned window is 136 pixels; the headless frame takes 8 on either side.
INSTANTIATE_TEST_SUITE_P(
    Device, Sizes,
    testing::Values(SizeCase{"width = -1 height = 480", "No D3D9 Device", 0, 0},
                    SizeCase{"width = 100000 height = 100000", "No D3D9 Device", 0, 0},
                    SizeCase{"width = 0 height = 0", "No D3D9 Device", 0, 0},
                    SizeCase{"width = 640 height = 0", "No D3D9 Device", 0, 0},
                    SizeCase{"height = 480", nullptr, 120, 480},
                    SizeCase{"width = 0 height = 480", nullptr, 120, 480},
                    SizeCase{"width = 100 height = 60", nullptr, 100, 60}));

}  // namespace
