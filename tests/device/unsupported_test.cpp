// What the device accepts without honouring it is told, once, with the call it was met in; what it
// honours, or states left at the one value it behaves as, tell nothing.
#include <windows.h>

#include <string>
#include <vector>

#include "DeviceTest.h"
#include "common/unsupported.h"

namespace devicetest {
namespace {

using standin::UnsupportedId;
using standin::UnsupportedRecord;
using testsupport::DeviceTest;

// Joins the records one per line, for the failure messages: a wrong count then shows what was
// told.
std::string Describe(const std::vector<UnsupportedRecord>& records) {
    std::string out;
    for (const UnsupportedRecord& r : records) out += std::string(standin::UnsupportedName(r.id)) + " " + r.Message() + "\n";
    return out;
}

struct StateCase {
    const char* name;
    D3DRENDERSTATETYPE state;
    DWORD value;
    // When set, it must equal the record's detail text exactly.
    const char* detail;  // null: nothing is told
};

// GoogleTest finds this overload by the argument's type and prints the name instead of the raw
// bytes of the struct.
void PrintTo(const StateCase& c, std::ostream* out) { *out << c.name; }

class RenderStates : public DeviceTest, public testing::WithParamInterface<StateCase> {};

TEST_P(RenderStates, AreToldOnceWhenIgnored) {
    const StateCase& c = GetParam();
    // Clears what was told before, so that the counts below cover this case's calls alone.
    standin::ForgetUnsupported();
    // Accepted and kept as an application may read it back, whether honoured or not.
    ASSERT_EQ(device_->SetRenderState(c.state, c.value), D3D_OK);
    // The same call again: the single record expected below shows that a repeat tells nothing new.
    ASSERT_EQ(device_->SetRenderState(c.state, c.value), D3D_OK);
    DWORD read = 0;
    ASSERT_EQ(device_->GetRenderState(c.state, &read), D3D_OK);
    EXPECT_EQ(read, c.value);
    const std::vector<UnsupportedRecord> told = standin::TakeUnsupported();
    if (!c.detail) {
        // Records that should not be there are listed by Describe.
        EXPECT_TRUE(told.empty()) << Describe(told);
        return;
    }
    ASSERT_EQ(told.size(), 1u) << Describe(told);
    EXPECT_EQ(told[0].id, UnsupportedId::IgnoredRenderState);
    EXPECT_EQ(told[0].where, "IDirect3DDevice9::SetRenderState");
    EXPECT_EQ(told[0].detail, c.detail);
}

// Scissor and depth bias appear both on and off, because the value and not just the state decides
// whether something is told. State 60 has no name, so its detail falls back to the number. The
// case names become part of the test names, so they must be unique and free of spaces.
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

// The same state on samplers 0 and 1 gives one record, so repeats are judged by state and not by
// sampler. An anisotropy of 1 and a linear magnification filter tell nothing.
TEST_F(DeviceTest, IgnoredSamplerStatesAreToldWithTheirName) {
    standin::ForgetUnsupported();
    ASSERT_EQ(device_->SetSamplerState(0, D3DSAMP_SRGBTEXTURE, TRUE), D3D_OK);
    ASSERT_EQ(device_->SetSamplerState(1, D3DSAMP_SRGBTEXTURE, TRUE), D3D_OK);
    ASSERT_EQ(device_->SetSamplerState(0, D3DSAMP_MAXANISOTROPY, 1), D3D_OK);
    ASSERT_EQ(device_->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR), D3D_OK);
    const std::vector<UnsupportedRecord> told = standin::TakeUnsupported();
    ASSERT_EQ(told.size(), 1u) << Describe(told);
    EXPECT_EQ(told[0].id, UnsupportedId::IgnoredSamplerState);
    EXPECT_EQ(told[0].Message(), "IDirect3DDevice9::SetSamplerState: a sampler state the device accepts and ignores "
                                 "(D3DSAMP_SRGBTEXTURE)");
}

TEST_F(DeviceTest, UnknownSystemMetricsAreToldAndAnswerZero) {
    standin::ForgetUnsupported();
    // A metric that is answered adds no record, which the count of 1 below relies on.
    EXPECT_EQ(GetSystemMetrics(SM_CYCAPTION), 23);
    EXPECT_EQ(GetSystemMetrics(95), 0);
    // Asked twice and told once; the answer is 0 both times.
    EXPECT_EQ(GetSystemMetrics(95), 0);
    const std::vector<UnsupportedRecord> told = standin::TakeUnsupported();
    ASSERT_EQ(told.size(), 1u) << Describe(told);
    EXPECT_EQ(told[0].id, UnsupportedId::UnknownSystemMetric);
    EXPECT_EQ(told[0].where, "GetSystemMetrics");
    // The detail is the metric's index as decimal text.
    EXPECT_EQ(told[0].detail, "95");
}

}  // namespace
}  // namespace devicetest
