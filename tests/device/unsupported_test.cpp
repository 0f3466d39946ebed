// What the device accepts without honouring it is told, once, with the call it was met in; what it
// honours, or states left at the one value it behaves as, tell nothing.
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "DeviceTest.h"
#include "common/unsupported.h"
#include "testing/testing.h"

namespace devicetest {
namespace {

using standin::UnsupportedId;
using standin::UnsupportedRecord;
using testsupport::DeviceTest;

// One line per record, its name and then its message, for the text of a failed assertion.
std::string Describe(const std::vector<UnsupportedRecord>& records) {
    std::string out;
    for (const UnsupportedRecord& r : records) out += std::string(standin::UnsupportedName(r.id)) + " " + r.Message() + "\n";
    return out;
}

struct StateCase {
    const char* name;
    D3DRENDERSTATETYPE state;
    DWORD value;
    const char* detail;  // null: nothing is told
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in StateCase's namespace.
// Without it a failure would print the struct's raw bytes.
void PrintTo(const StateCase& c, std::ostream* out) { *out << c.name; }

// Adds the parameter to the plain fixture instead of changing it, so DeviceTest still serves the
// TEST_F tests below.
class RenderStates : public DeviceTest, public testing::WithParamInterface<StateCase> {};

TEST_P(RenderStates, AreToldOnceWhenIgnored) {
    const StateCase& c = GetParam();
    // Comes after the fixture's set-up and before the calls under test, so that the records taken
    // later are those of this test alone.
    standin::ForgetUnsupported();
    // Accepted and kept as an application may read it back, whether honoured or not.
    ASSERT_EQ(device_->SetRenderState(c.state, c.value), D3D_OK);
    // The same call again: it must succeed too, and the count of one below shows that it added no
    // second record.
    ASSERT_EQ(device_->SetRenderState(c.state, c.value), D3D_OK);
    DWORD read = 0;
    ASSERT_EQ(device_->GetRenderState(c.state, &read), D3D_OK);
    EXPECT_EQ(read, c.value);
    // Taken after the read-back, so GetRenderState must not add a record either.
    const std::vector<UnsupportedRecord> told = standin::TakeUnsupported();
    // The list is expected to be empty here, so the test has to return before it looks at told[0].
    if (!c.detail) {
        EXPECT_TRUE(told.empty()) << Describe(told);
        return;
    }
    // ASSERT, because told[0] below must not be read from an empty list.
    ASSERT_EQ(told.size(), 1u) << Describe(told);
    EXPECT_EQ(told[0].id, UnsupportedId::IgnoredRenderState);
    EXPECT_EQ(told[0].where, "IDirect3DDevice9::SetRenderState");
    EXPECT_EQ(told[0].detail, c.detail);
}

// Whether something is told depends on the value as well as the state: the scissor test is told
// when TRUE and silent when FALSE, and a depth bias of 0 is silent. Direct3D takes the two bias
// states as the bits of a float, so 0x3F800000 is 1.0f. A state without a known name is told by
// its number, as with 60. Culling, depth function and colour writes are honoured, so their values
// tell nothing.
INSTANTIATE_TEST_SUITE_P(
    Device, RenderStates,
    testing::Values(StateCase{"Scissor", D3DRS_SCISSORTESTENABLE, TRUE, "D3DRS_SCISSORTESTENABLE"},
                    StateCase{"DepthBias", D3DRS_DEPTHBIAS, 0x3A83126Fu, "D3DRS_DEPTHBIAS"},
                    StateCase{"SlopeScaledDepthBias", D3DRS_SLOPESCALEDEPTHBIAS, 0x3F800000u,
                              "D3DRS_SLOPESCALEDEPTHBIAS"},
                    StateCase{"SrgbWrites", D3DRS_SRGBWRITEENABLE, TRUE, "D3DRS_SRGBWRITEENABLE"},
                    StateCase{"Stencil", D3DRS_STENCILENABLE, TRUE, "D3DRS_STENCILENABLE"},
                    StateCase{"FlatShading", D3DRS_SHADEMODE, 1, "D3DRS_SHADEMODE"},
                    StateCase{"StateTheDeviceDoesNotKnow", static_cast<D3DRENDERSTATETYPE>(60), 1, "render state 60"},
                    StateCase{"ScissorOff", D3DRS_SCISSORTESTENABLE, FALSE, nullptr},
                    StateCase{"NoDepthBias", D3DRS_DEPTHBIAS, 0, nullptr},
                    StateCase{"Culling", D3DRS_CULLMODE, D3DCULL_NONE, nullptr},
                    StateCase{"DepthFunction", D3DRS_ZFUNC, D3DCMP_GREATER, nullptr},
                    StateCase{"ColourWrites", D3DRS_COLORWRITEENABLE, 0x7, nullptr}),
    [](const testing::TestParamInfo<StateCase>& info) { return info.param.name; });

TEST_F(DeviceTest, IgnoredSamplerStatesAreToldWithTheirName) {
    standin::ForgetUnsupported();
    ASSERT_EQ(device_->SetSamplerState(0, D3DSAMP_SRGBTEXTURE, TRUE), D3D_OK);
    // The same state on another sampler. One record is expected for both calls, so telling goes by
    // the state and not by the sampler.
    ASSERT_EQ(device_->SetSamplerState(1, D3DSAMP_SRGBTEXTURE, TRUE), D3D_OK);
    // An anisotropy of 1 is the default and means none, so it has nothing to tell. The linear
    // filter below is honoured and stays silent as well.
    ASSERT_EQ(device_->SetSamplerState(0, D3DSAMP_MAXANISOTROPY, 1), D3D_OK);
    ASSERT_EQ(device_->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR), D3D_OK);
    const std::vector<UnsupportedRecord> told = standin::TakeUnsupported();
    ASSERT_EQ(told.size(), 1u) << Describe(told);
    EXPECT_EQ(told[0].id, UnsupportedId::IgnoredSamplerState);
    // Checks the whole sentence: the call, a colon, the description that goes with the id, then
    // the detail in brackets.
    EXPECT_EQ(told[0].Message(), "IDirect3DDevice9::SetSamplerState: a sampler state the device accepts and ignores "
                                 "(D3DSAMP_SRGBTEXTURE)");
}

TEST_F(DeviceTest, UnknownSystemMetricsAreToldAndAnswerZero) {
    standin::ForgetUnsupported();
    // A metric that is known gives its value and must leave no record, or the count below would be
    // two.
    EXPECT_EQ(GetSystemMetrics(SM_CYCAPTION), 23);
    EXPECT_EQ(GetSystemMetrics(95), 0);
    // Asked twice, answered with zero twice, but told once with the number as its detail.
    EXPECT_EQ(GetSystemMetrics(95), 0);
    const std::vector<UnsupportedRecord> told = standin::TakeUnsupported();
    ASSERT_EQ(told.size(), 1u) << Describe(told);
    EXPECT_EQ(told[0].id, UnsupportedId::UnknownSystemMetric);
    EXPECT_EQ(told[0].where, "GetSystemMetrics");
    EXPECT_EQ(told[0].detail, "95");
}

// What the device refuses because it lacks it, as against a call that is wrong, is told once with
// the call and what was asked for; refusing it again tells nothing more.
struct GapCase {
    const char* name;
    // Takes the interface, the device and the window, so that one signature fits cases that create
    // a device as well as those that call an existing one. Each case ignores what it does not
    // need.
    std::function<HRESULT(IDirect3D9*, IDirect3DDevice9*, HWND)> call;
    UnsupportedId id;
    // The complete text of Message(), unlike StateCase, which holds only the detail.
    const char* message;
};

void PrintTo(const GapCase& c, std::ostream* out) { *out << c.name; }

// The device from the fixture is an ordinary working one. Cases that fail to create a device do so
// beside it, through direct3d_.
class Gaps : public DeviceTest, public testing::WithParamInterface<GapCase> {};

TEST_P(Gaps, AreRefusedAndToldOnce) {
    const GapCase& c = GetParam();
    standin::ForgetUnsupported();
    // Any failure code will do here. What tells a gap from a wrong call is the record checked
    // below.
    EXPECT_TRUE(FAILED(c.call(direct3d_, device_, window_)));
    // The second refusal has to fail just like the first while adding no record.
    EXPECT_TRUE(FAILED(c.call(direct3d_, device_, window_)));
    const std::vector<UnsupportedRecord> told = standin::TakeUnsupported();
    ASSERT_EQ(told.size(), 1u) << Describe(told);
    EXPECT_EQ(told[0].id, c.id);
    EXPECT_EQ(told[0].Message(), c.message);
}

// Starts from ordinary windowed parameters and lets `change` alter them, so a refusal can be put
// down to that one alteration. A device that is created after all is released, and the success
// code then fails the test.
HRESULT CreateDeviceWith(IDirect3D9* direct3d, HWND window, const std::function<void(D3DPRESENT_PARAMETERS&)>& change) {
    D3DPRESENT_PARAMETERS parameters = standin::testing::WindowedPresentParameters(window, 64, 64);
    change(parameters);
    IDirect3DDevice9* device = nullptr;
    const HRESULT result = direct3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window,
                                                  D3DCREATE_HARDWARE_VERTEXPROCESSING, &parameters, &device);
    if (device) device->Release();
    return result;
}

// Uses the default pool because Direct3D allows render targets only there, so that the usage or
// format under test is the reason for the refusal and not the pool.
HRESULT CreateTextureWith(IDirect3DDevice9* device, DWORD usage, D3DFORMAT format) {
    IDirect3DTexture9* texture = nullptr;
    const HRESULT result = device->CreateTexture(16, 16, 0, usage, format, D3DPOOL_DEFAULT, &texture, nullptr);
    if (texture) texture->Release();
    return result;
}

// The numbers in the messages are the values of the Direct3D constants: 75 is D3DFMT_D24S8, 77 is
// D3DFMT_D24X8 and 23 is D3DFMT_R5G6B5. D3DFMT_DXT1 is a four-character code, 'D', 'X', 'T', '1'
// from the lowest byte up, which is 0x31545844 or 827611204.
INSTANTIATE_TEST_SUITE_P(
    Device, Gaps,
    testing::Values(
        GapCase{"DepthWithStencil",
                [](IDirect3D9* d, IDirect3DDevice9*, HWND w) {
                    return CreateDeviceWith(d, w, [](D3DPRESENT_PARAMETERS& p) { p.AutoDepthStencilFormat = D3DFMT_D24S8; });
                },
                UnsupportedId::DepthFormat,
                "IDirect3D9::CreateDevice: depth buffer formats other than D3DFMT_D16 (format 75)"},
        GapCase{"Depth24",
                [](IDirect3D9* d, IDirect3DDevice9*, HWND w) {
                    return CreateDeviceWith(d, w, [](D3DPRESENT_PARAMETERS& p) { p.AutoDepthStencilFormat = D3DFMT_D24X8; });
                },
                UnsupportedId::DepthFormat,
                "IDirect3D9::CreateDevice: depth buffer formats other than D3DFMT_D16 (format 77)"},
        GapCase{"Multisampling",
                [](IDirect3D9* d, IDirect3DDevice9*, HWND w) {
                    return CreateDeviceWith(d, w, [](D3DPRESENT_PARAMETERS& p) { p.MultiSampleType = D3DMULTISAMPLE_4_SAMPLES; });
                },
                UnsupportedId::Multisampling, "IDirect3D9::CreateDevice: multisampled back buffers (4 samples)"},
        GapCase{"SixteenBitBackBuffer",
                [](IDirect3D9* d, IDirect3DDevice9*, HWND w) {
                    return CreateDeviceWith(d, w, [](D3DPRESENT_PARAMETERS& p) { p.BackBufferFormat = D3DFMT_R5G6B5; });
                },
                UnsupportedId::BackBufferFormat,
                "IDirect3D9::CreateDevice: back buffer formats other than D3DFMT_X8R8G8B8 and D3DFMT_A8R8G8B8 "
                "(format 23)"},
        GapCase{"ReferenceDevice",
                [](IDirect3D9* d, IDirect3DDevice9*, HWND w) {
                    // Written out in full because CreateDeviceWith always asks for D3DDEVTYPE_HAL,
                    // and the device type is not among the parameters it lets a case change.
                    D3DPRESENT_PARAMETERS p = standin::testing::WindowedPresentParameters(w, 64, 64);
                    IDirect3DDevice9* device = nullptr;
                    return d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_REF, w,
                                           D3DCREATE_HARDWARE_VERTEXPROCESSING, &p, &device);
                },
                UnsupportedId::DeviceType, "IDirect3D9::CreateDevice: device types other than D3DDEVTYPE_HAL (type 2)"},
        GapCase{"StencilClear",
                [](IDirect3D9*, IDirect3DDevice9* device, HWND) {
                    // The colour target alone could be cleared, but the added stencil flag must
                    // make the whole call fail.
                    return device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_STENCIL, 0, 1.0f, 0);
                },
                UnsupportedId::Stencil, "IDirect3DDevice9::Clear: stencil buffers"},
        GapCase{"SixteenBitTexture",
                [](IDirect3D9*, IDirect3DDevice9* device, HWND) { return CreateTextureWith(device, 0, D3DFMT_R5G6B5); },
                UnsupportedId::TextureFormat,
                "IDirect3DDevice9::CreateTexture: texture formats other than D3DFMT_A8R8G8B8 and D3DFMT_X8R8G8B8 "
                "(format 23)"},
        GapCase{"CompressedTexture",
                [](IDirect3D9*, IDirect3DDevice9* device, HWND) { return CreateTextureWith(device, 0, D3DFMT_DXT1); },
                UnsupportedId::TextureFormat,
                "IDirect3DDevice9::CreateTexture: texture formats other than D3DFMT_A8R8G8B8 and D3DFMT_X8R8G8B8 "
                "(format 827611204)"},
        GapCase{"RenderTargetTexture",
                [](IDirect3D9*, IDirect3DDevice9* device, HWND) {
                    // The format is one the device takes, so the usage alone is refused. The same
                    // goes for the mipmap case below.
                    return CreateTextureWith(device, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8);
                },
                UnsupportedId::TextureUsage,
                "IDirect3DDevice9::CreateTexture: render-target, depth-stencil and automatic-mipmap textures "
                "(D3DUSAGE_RENDERTARGET)"},
        GapCase{"GeneratedMipmaps",
                [](IDirect3D9*, IDirect3DDevice9* device, HWND) {
                    return CreateTextureWith(device, D3DUSAGE_AUTOGENMIPMAP, D3DFMT_X8R8G8B8);
                },
                UnsupportedId::TextureUsage,
                "IDirect3DDevice9::CreateTexture: render-target, depth-stencil and automatic-mipmap textures "
                "(D3DUSAGE_AUTOGENMIPMAP)"}),
    [](const testing::TestParamInfo<GapCase>& info) { return info.param.name; });

// A wrong call is not a gap: it fails and tells nothing.
TEST_F(DeviceTest, WrongCallsAreRefusedWithoutATale) {
    standin::ForgetUnsupported();
    IDirect3DTexture9* texture = nullptr;
    // D3DUSAGE_WRITEONLY is meant for vertex and index buffers and is not valid for a texture, so
    // this is the caller's mistake and not something the device lacks.
    EXPECT_EQ(device_->CreateTexture(16, 16, 0, D3DUSAGE_WRITEONLY, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &texture, nullptr),
              D3DERR_INVALIDCALL);
    // A width of zero is wrong on any device, whatever the format.
    EXPECT_EQ(device_->CreateTexture(0, 16, 1, 0, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &texture, nullptr),
              D3DERR_INVALIDCALL);
    // Neither failed call may have written to the pointer.
    EXPECT_EQ(texture, nullptr);
    // 0x100 lies outside the three clear flags, which are 1, 2 and 4. Compare the stencil case
    // above, where the flag is valid and the refusal is told.
    EXPECT_EQ(device_->Clear(0, nullptr, 0x100, 0, 1.0f, 0), D3DERR_INVALIDCALL);
    const std::vector<UnsupportedRecord> told = standin::TakeUnsupported();
    EXPECT_TRUE(told.empty()) << Describe(told);
}

}  // namespace
}  // namespace devicetest
