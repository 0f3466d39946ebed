// Which input components a pixel shader's result can depend on: what the rasterizer leaves out of
// interpolation. A component wrongly found dead changes pictures, so each rule has its case.
#include "helpers.h"

namespace shadertest {
namespace {

// Assembles small pixel shaders, decodes each one and compares the live input masks stored in the
// decoded program with masks worked out by hand. A table row holds one shader and its four
// expected masks, and a single loop runs every row, so another rule needs only another row. No
// shader is executed here, so constants and textures need no values.
struct LiveCase {
    // Shown with a failed expectation, so it should state the rule the row checks.
    const char* name;
    const char* source;
    // Expected components (bit c) of input slots v0, v1 (0, 1) and t0, t1 (16, 17).
    int v0, v1, t0, t1;
};

// In the straight-line rows oC0's alpha does not count as used. With v0.wzyx, red, green and blue
// take w, z and y, bits 3, 2 and 1, giving 0xE; x would feed only alpha. The last two rows fall
// back to counting every read, so there a full mov to oC0 gives 0xF, not 0x7.
const LiveCase kLiveCases[] = {
    {"the demo's textured shader: u, v and the colour's red, green and blue",
     "ps_2_0\n dcl t0.xy\n dcl v0\n dcl_2d s0\n texld r0, t0, s0\n mul r0, r0, v0\n mul r0.xyz, r0, c0\n mov oC0, r0",
     0x7, 0, 0x3, 0},
    {"a swizzle reads the components it names for the channels used",
     "ps_2_0\n dcl v0\n mov oC0, v0.wzyx", 0xE, 0, 0, 0},
    {"what only a dead register gets is dead",
     "ps_2_0\n dcl v0\n dcl v1\n mov r1, v1\n mov r0, v0\n mov oC0, r0", 0x7, 0, 0, 0},
    {"a partial write hides what it covers",
     "ps_2_0\n dcl v0\n dcl v1\n mov r0, v0\n mov r0.xy, v1\n mov oC0, r0", 0x4, 0x3, 0, 0},
    {"dp3 reads x, y and z of both",
     "ps_2_0\n dcl v0\n dp3 r0, v0, c0\n mov oC0, r0", 0x7, 0, 0, 0},
    {"dp4 reads all four",
     "ps_2_0\n dcl v0\n dp4 r0.x, v0, c0\n mov oC0, r0.x", 0xF, 0, 0, 0},
    {"texldp divides by q",
     "ps_2_0\n dcl t0\n dcl_2d s0\n texldp r0, t0, s0\n mov oC0, r0", 0, 0, 0xB, 0},
    {"texldb takes its bias from q",
     "ps_2_0\n dcl t0\n dcl_2d s0\n texldb r0, t0, s0\n mov oC0, r0", 0, 0, 0xB, 0},
    {"a cube texture read takes u, v and w",
     "ps_2_0\n dcl t0\n dcl_cube s0\n texld r0, t0, s0\n mov oC0, r0", 0, 0, 0x7, 0},
    {"a volume texture read takes u, v and w, and q for texldp",
     "ps_2_0\n dcl t0\n dcl_volume s0\n texldp r0, t0, s0\n mov oC0, r0", 0, 0, 0xF, 0},
    {"texldl on a cube texture takes u, v, w and the level",
     "ps_3_0\n dcl_texcoord0 v0\n dcl_cube s0\n texldl r0, v0, s0\n mov oC0, r0", 0xF, 0, 0, 0},
    {"texldd takes three gradients' components for a volume texture",
     "ps_3_0\n dcl_texcoord0 v0\n dcl_texcoord1 v1\n dcl_volume s0\n texldd r0, v0, s0, v1, v1.yzxw\n mov oC0, r0",
     0x7, 0x7, 0, 0},
    {"a texture read whose colour is not used is dead",
     "ps_2_0\n dcl t0\n dcl v0\n dcl_2d s0\n texld r0, t0, s0\n mov oC0, v0", 0x7, 0, 0, 0},
    {"texkill reads all of its register",
     "ps_2_0\n dcl t1\n dcl v0\n texkill t1\n mov oC0, v0", 0x7, 0, 0, 0xF},
    {"the depth output is live",
     "ps_2_0\n dcl t0\n dcl v0\n mov oDepth, t0.z\n mov oC0, v0", 0x7, 0, 0x4, 0},
    {"a scalar instruction reads its replicated component",
     "ps_2_0\n dcl v0\n rcp r0.x, v0.y\n mov oC0, r0.x", 0x2, 0, 0, 0},
    {"colours other than oC0 reach no target",
     "ps_2_0\n dcl v0\n dcl v1\n mov oC1, v1\n mov oC0, v0", 0x7, 0, 0, 0},
    {"with flow control, every component read anywhere",
     "ps_3_0\n dcl_texcoord0 v0\n dcl_color0 v1\n defb b0, true\n if b0\n mov r0, v0.xy\n endif\n mov oC0, v1",
     0x3, 0xF, 0, 0},
    {"with predication, every component read anywhere",
     "ps_3_0\n dcl_texcoord0 v0\n dcl_color0 v1\n def c0, 1, 1, 1, 1\n setp_gt p0, v1, c0\n (p0) mov r0, v0\n"
     " mov oC0, r0",
     0xF, 0xF, 0, 0},
};

TEST(Liveness, InputComponentsThePictureDependsOn) {
    for (const LiveCase& c : kLiveCases) {
        SCOPED_TRACE(c.name);
        const Program p = DecodeOk(Assemble(c.source));
        // Equality checks both directions: a missing bit would lose a needed component, an extra
        // one would interpolate for nothing.
        EXPECT_EQ(int{p.liveInputs[0]}, c.v0);
        EXPECT_EQ(int{p.liveInputs[1]}, c.v1);
        // The t registers share the array with the v registers, starting at slot 16. The ps_3_0
        // rows declare only v inputs, so they expect 0 here.
        EXPECT_EQ(int{p.liveInputs[kTexCoordInputSlot]}, c.t0);
        EXPECT_EQ(int{p.liveInputs[kTexCoordInputSlot + 1]}, c.t1);
    }
}

}  // namespace
}  // namespace shadertest
