/*
 * Builds a device for each test and takes it down again, and loads compiled shaders as token
 * arrays. Set-up goes from the driver to the window, the Direct3D object and the device, as each
 * later step uses what came before. Tear-down runs the other way, and shares its release step with
 * tests that want the device gone early.
 */
#include "DeviceTest.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "common/com.h"
#include "common/instrument.h"
#include "testing/testing.h"

namespace testsupport {
namespace {
constexpr char kClassName[] = "DeviceTestWindow";

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcA(window, message, wParam, lParam);
}
}  // namespace

void DeviceTest::SetUp() {
    // Counted before anything is created, so that a test can compare against it after releasing
    // the device.
    liveAtStart_ = standin::LiveObjects();
    standin::SetDriver(&driver_);
    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = WindowProcedure;
    windowClass.lpszClassName = kClassName;
    ASSERT_NE(RegisterClassExA(&windowClass), 0);
    window_ = CreateWindowExA(0, kClassName, "device test", 0x00CA0000, 0, 0, 80, 80, nullptr, nullptr, nullptr,
                              nullptr);
    ASSERT_NE(window_, nullptr);
    direct3d_ = Direct3DCreate9(D3D_SDK_VERSION);
    ASSERT_NE(direct3d_, nullptr);
    D3DPRESENT_PARAMETERS parameters = standin::testing::WindowedPresentParameters(window_, 64, 64);
    ASSERT_EQ(direct3d_->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window_,
                                      D3DCREATE_HARDWARE_VERTEXPROCESSING, &parameters, &device_),
              D3D_OK);
    // Ours() dereferences the same cast without a check, so a device of another class has to stop
    // the test here.
    ASSERT_NE(dynamic_cast<standin::d3d9::Device*>(device_), nullptr);
}

// GoogleTest calls this even when an assertion in SetUp failed, so the window and the COM pointers
// may still be null.
void DeviceTest::TearDown() {
    standin::ClearFaults();
    standin::EnableCallLog(false);
    ReleaseDevice();
    if (window_) DestroyWindow(window_);
    UnregisterClassA(kClassName, nullptr);
    standin::SetDriver(nullptr);
}

// Clearing the pointers lets TearDown call this again after a test already has.
void DeviceTest::ReleaseDevice() {
    if (device_) device_->Release();
    device_ = nullptr;
    if (direct3d_) direct3d_->Release();
    direct3d_ = nullptr;
}

const standin::d3d9::Device& DeviceTest::Ours() const { return *dynamic_cast<standin::d3d9::Device*>(device_); }

std::vector<DWORD> DemoShader(const std::string& name) {
    const std::string path = std::string(DEMO_RUN_DIR) + "/data/shaders/" + name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot open " << path;
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // These checks don't stop the function, which has to return a value; leftover bytes are
    // dropped, so 10 bytes give 2 tokens.
    EXPECT_EQ(bytes.size() % sizeof(DWORD), 0u) << path;
    EXPECT_FALSE(bytes.empty()) << path;
    std::vector<DWORD> tokens(bytes.size() / sizeof(DWORD));
    if (!tokens.empty()) std::memcpy(tokens.data(), bytes.data(), tokens.size() * sizeof(DWORD));
    return tokens;
}

}  // namespace testsupport
