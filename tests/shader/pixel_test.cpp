// The pixel stage (16 lanes of a 4x4 block): inputs and linkage, derivatives, texture reads through
// the sampler interface, texkill, depth output; and the demo's two shaders run end to end with
// their registers laid out by the constant table.
#include <cmath>
#include <cstring>

#include "d3dx9/constants/ctab.h"
#include "d3dx9/constants/layout.h"
#include "helpers.h"

namespace shadertest {
namespace {

// Stands where the device's texture unit goes: records the request, answers with the coordinates
// (plus 10 x the sampler number in red) so tests can see what reached it.
class RecordingSampler final : public TextureSampler {
public:
    void Sample(const SampleRequest& r, Vec4Lanes& out) const override {
        ++calls;
        last = r;
        coord = *r.coord;
        if (r.ddx) ddx = *r.ddx, ddy = *r.ddy;
        if (r.lod) lod = *r.lod;
        for (int k = 0; k < 4; ++k) out.c[k] = r.coord->c[k];
        for (int l = 0; l < kLanes; ++l) out.c[0].v[l] += float(10 * r.sampler);
    }
    mutable int calls = 0;
    mutable SampleRequest last;
    mutable Vec4Lanes coord{}, ddx{}, ddy{};
    mutable Lanes lod{};
};

struct PixelRun {
    Program ps;
    PixelOutput out;
};

// A ps_3_0 shader fed one texcoord0 varying whose lanes hold f(x, y) for the block at (x0, y0).
PixelRun RunPs3(const std::string& body, const TextureSampler* sampler, float (*f)(int x, int y, int k), int x0 = 8,
                int y0 = 4) {
    PixelRun run;
    run.ps = DecodeOk(Assemble("ps_3_0\ndcl_texcoord0 v0\ndcl_2d s0\ndcl_cube s3\n" + body));
    Linkage link;
    for (int& v : link.inputVarying) v = -1;
    link.inputVarying[0] = 0;
    PixelBatch batch;
    batch.x0 = x0;
    batch.y0 = y0;
    batch.coverage = 0xFFFF;
    batch.varyingCount = 1;
    for (int l = 0; l < kLanes; ++l)
        for (int k = 0; k < 4; ++k) batch.varyings[0].c[k].v[l] = f(x0 + (l & 3), y0 + (l >> 2), k);
    RunPixelShader(run.ps, ConstantRegisters{}, link, sampler, batch, run.out);
    return run;
}

float Ramp(int x, int y, int k) { return float(k == 0 ? 2 * x + 3 * y : k == 1 ? x * x : k == 2 ? -y : 2); }

TEST(Pixel, DerivativesComeFromTheQuads) {
    PixelRun run = RunPs3("dsx r0, v0\ndsy r1, v0\nadd oC0, r0, r1", nullptr, Ramp);
    for (int l = 0; l < kLanes; ++l) {
        const int x = 8 + (l & 3);
        const int left = x & ~1;
        // x: 2 per pixel across, 3 down. y: x^2 differs between the two columns of the quad.
        EXPECT_EQ(run.out.color.c[0].v[l], 5.0f) << l;
        EXPECT_EQ(run.out.color.c[1].v[l], float((left + 1) * (left + 1) - left * left)) << l;
        EXPECT_EQ(run.out.color.c[2].v[l], -1.0f) << l;
        EXPECT_EQ(run.out.color.c[3].v[l], 0.0f) << l;
    }
}

TEST(Pixel, TextureReadsReachTheSampler) {
    struct Case {
        const char* body;
        LodMode mode;
        int sampler;
        float x;    // red of lane 5 (coordinate x + 10 * sampler)
        float lod;  // lod of lane 5 where the mode has one
    };
    // Lane 5 is pixel (9, 5): v0 = (2*9 + 3*5, 81, -5, 2) = (33, 81, -5, 2).
    const Case cases[] = {
        {"texld r0, v0, s0\nmov oC0, r0", LodMode::Implicit, 0, 33, 0},
        {"texldp r0, v0, s0\nmov oC0, r0", LodMode::Implicit, 0, 16.5f, 0},
        {"texldb r0, v0, s3\nmov oC0, r0", LodMode::Bias, 3, 63, 2},
        {"texldl r0, v0, s0\nmov oC0, r0", LodMode::Explicit, 0, 33, 2},
        {"def c0, 1, 0, 0, 0\ndef c1, 0, 1, 0, 0\ntexldd r0, v0, s3, c0, c1\nmov oC0, r0", LodMode::Gradients, 3, 63, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        RecordingSampler sampler;
        PixelRun run = RunPs3(c.body, &sampler, Ramp);
        ASSERT_EQ(sampler.calls, 1);
        EXPECT_EQ(sampler.last.mode, c.mode);
        EXPECT_EQ(sampler.last.sampler, c.sampler);
        EXPECT_EQ(sampler.last.type, c.sampler == 3 ? TextureType::Cube : TextureType::Tex2D);
        EXPECT_EQ(sampler.last.lanes, 0xFFFFu);
        EXPECT_EQ(run.out.color.c[0].v[5], c.x);
        EXPECT_EQ(sampler.last.lod != nullptr, c.mode == LodMode::Bias || c.mode == LodMode::Explicit);
        if (sampler.last.lod) {
            EXPECT_EQ(sampler.lod.v[5], c.lod);
        }
        EXPECT_EQ(sampler.last.ddx != nullptr, c.mode != LodMode::Explicit);
        if (c.mode == LodMode::Implicit && std::string(c.body).find("texldp") == std::string::npos) {
            EXPECT_EQ(sampler.ddx.c[0].v[5], 2.0f);
            EXPECT_EQ(sampler.ddy.c[0].v[5], 3.0f);
        }
        if (c.mode == LodMode::Gradients) {
            EXPECT_EQ(sampler.ddx.c[0].v[5], 1.0f);
            EXPECT_EQ(sampler.ddy.c[1].v[5], 1.0f);
        }
    }
    // The sampler operand's swizzle rearranges the result; with no sampler object reads give (0,0,0,1).
    RecordingSampler sampler;
    PixelRun swizzled = RunPs3("texld r0, v0, s0.wzyx\nmov oC0, r0", &sampler, Ramp);
    EXPECT_EQ(Lane(swizzled.out.color, 5), (std::vector<float>{2, -5, 81, 33}));
    PixelRun unbound = RunPs3("texld r0, v0, s0\nmov oC0, r0", nullptr, Ramp);
    EXPECT_EQ(Lane(unbound.out.color, 5), (std::vector<float>{0, 0, 0, 1}));
}

TEST(Pixel, TexkillDepthAndPerLaneBranches) {
    // Lanes with y-coordinate (v0.z = -y) beyond -6, i.e. rows 6 and 7 of the block at y0 = 4... only
    // rows y >= 6 have v0.z + 5.5 < 0.
    PixelRun killed = RunPs3("def c0, 5.5, 0, 0, 0\nadd r0, v0.z, c0.x\ntexkill r0\nmov oC0, r0", nullptr, Ramp);
    EXPECT_EQ(killed.out.killed, 0xFF00u);
    EXPECT_TRUE(killed.ps.usesTexKill);

    PixelRun depth = RunPs3("def c0, 0.25, 0, 0, 1\nmov oC0, c0\nmov oDepth, c0.x", nullptr, Ramp);
    EXPECT_TRUE(depth.out.writesDepth);
    EXPECT_EQ(depth.out.depth.v[7], 0.25f);

    // Left and right halves of the block take different branches.
    PixelRun branch = RunPs3("def c0, 40, 1, 2, 0\nif_lt v0.x, c0.x\nmov oC0, c0.y\nelse\nmov oC0, c0.z\nendif",
                             nullptr, Ramp);
    for (int l = 0; l < kLanes; ++l) {
        const float x = 2.0f * float(8 + (l & 3)) + 3.0f * float(4 + (l >> 2));
        EXPECT_EQ(branch.out.color.c[0].v[l], x < 40 ? 1.0f : 2.0f) << l;
    }
}

TEST(Pixel, PositionFaceAndClampedColours) {
    const Program ps3 = DecodeOk(Assemble("ps_3_0\ndcl vPos.xy\ndcl vFace\nmov r0, vPos\nmov r0.z, vFace\nmov oC0, r0\n"));
    Linkage none;
    for (int& v : none.inputVarying) v = -1;
    PixelBatch batch;
    batch.x0 = 100;
    batch.y0 = 20;
    batch.frontFacing = false;
    PixelOutput out;
    RunPixelShader(ps3, ConstantRegisters{}, none, nullptr, batch, out);
    EXPECT_EQ(out.color.c[0].v[6], 102.0f);
    EXPECT_EQ(out.color.c[1].v[6], 21.0f);
    EXPECT_EQ(out.color.c[2].v[6], -1.0f);

    // ps_2_0 colour inputs arrive clamped to [0, 1]; texture coordinates do not.
    const Program ps2 = DecodeOk(Assemble("ps_2_0\ndcl v0\ndcl t0\nadd r0, v0, t0\nmov oC0, r0\n"));
    Linkage link;
    for (int& v : link.inputVarying) v = -1;
    link.inputVarying[0] = 0;
    link.inputVarying[kTexCoordInputSlot] = 1;
    batch.varyingCount = 2;
    Splat(batch.varyings[0], 2, -1, 0.5f, 1);
    Splat(batch.varyings[1], 10, 10, 10, -10);
    RunPixelShader(ps2, ConstantRegisters{}, link, nullptr, batch, out);
    EXPECT_EQ(Lane(out.color, 0), (std::vector<float>{11, 10, 10.5f, -9}));
}

TEST(Link, PairsOutputsAndInputsBySemantic) {
    // vs_3_0 and ps_3_0 with different register numbers for the same semantics.
    const Program vs = DecodeOk(Assemble(R"(vs_3_0
        dcl_position v0
        dcl_texcoord2 o3.xy
        dcl_color o1
        dcl_position o5
        dcl_normal o0
        mov o5, v0
        mov o3.xy, v0
        mov o1, v0
        mov o0, v0
    )"));
    const Program ps = DecodeOk(Assemble(R"(ps_3_0
        dcl_color v4
        dcl_texcoord2 v0.xy
        dcl_fog v1
        add r0, v4, v0
        add oC0, r0, v1
    )"));
    const Linkage link = Link(vs, &ps);
    EXPECT_EQ(link.positionSlot, 5);
    ASSERT_EQ(link.varyingCount, 2);  // the pixel shader reads colour and texcoord2; normal is dropped
    EXPECT_EQ(link.varyingSlot[link.inputVarying[4]], 1);
    EXPECT_EQ(link.varyingSlot[link.inputVarying[0]], 3);
    EXPECT_EQ(link.inputVarying[1], -1);  // fog is not written: reads zeros
    EXPECT_EQ(link.varyingSemantic[link.inputVarying[4]], (Semantic{kUsageColor, 0}));

    // Without a pixel shader every output but the position is a varying.
    EXPECT_EQ(Link(vs, nullptr).varyingCount, 3);
}

// >> The demo's shaders, with constants laid out as the constant table lays them out.

TEST(DemoShaders, TransformTheVertexAsRowVectorTimesMatrices) {
    const std::vector<std::uint32_t> vsTokens = Assemble(ReadText(SHADER_SOURCE_DIR "/mesh.vsa"));
    const Program vs = DecodeOk(vsTokens);
    // Three distinct row-major matrices (as D3DXMATRIX holds them).
    float world[16], view[16], proj[16];
    for (int i = 0; i < 16; ++i) {
        world[i] = float((i * 7) % 5) - 1.5f;
        view[i] = float((i * 3) % 7) * 0.5f;
        proj[i] = i % 5 == 0 ? 2.0f : float(i % 3) * 0.25f;
    }
    Registers regs;
    SetFloatArray(vsTokens, "g_transform_modelToWorld", world, 16, regs);
    SetFloatArray(vsTokens, "g_transform_worldToView", view, 16, regs);
    SetFloatArray(vsTokens, "g_transform_viewToScreen", proj, 16, regs);

    VertexLanes io;
    for (auto& v : io.inputs) Splat(v, 0, 0, 0, 1);
    for (int l = 0; l < kLanes; ++l) {
        io.inputs[0].c[0].v[l] = float(l) * 0.5f;
        io.inputs[0].c[1].v[l] = 1.0f - float(l);
        io.inputs[0].c[2].v[l] = 2.0f;
        io.inputs[0].c[3].v[l] = 1.0f;
    }
    Splat(io.inputs[1], 0.25f, 0.75f, 0, 1);
    Splat(io.inputs[2], 1.0f, 0.5f, 0.25f, 1.0f);
    const ConstantRegisters k = regs.View();
    RunVertexShader(vs, k, nullptr, 16, io);

    const Linkage link = Link(vs, nullptr);
    const int floats = standin::VertexRecordFloats(link.varyingCount);
    std::vector<float> records(static_cast<std::size_t>(floats) * kLanes);
    ToVertexRecords(link, io, kLanes, records.data());
    for (int l = 0; l < kLanes; ++l) {
        float p[4] = {float(l) * 0.5f, 1.0f - float(l), 2.0f, 1.0f};
        for (const float* m : {world, view, proj}) {
            float q[4];
            for (int c = 0; c < 4; ++c) q[c] = p[0] * m[c] + p[1] * m[4 + c] + p[2] * m[8 + c] + p[3] * m[12 + c];
            std::memcpy(p, q, sizeof p);
        }
        const float* v = records.data() + l * floats;  // position, then the varyings
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(v[c], p[c], 1e-3f * std::max(1.0f, std::fabs(p[c]))) << l;
    }
    const float* v = records.data() + 3 * floats;
    const float* varying0 = v + 4;
    const float* varying1 = v + 8;
    ASSERT_EQ(link.varyingCount, 2);
    EXPECT_EQ(link.varyingSemantic[0], (Semantic{kUsageTexCoord, 0}));
    EXPECT_EQ(varying0[0], 0.25f);
    EXPECT_EQ(varying0[1], 0.75f);
    EXPECT_EQ(link.varyingSemantic[1], (Semantic{kUsageColor, 0}));
    EXPECT_EQ(varying1[1], 0.5f);
}

class FixedTexel final : public TextureSampler {
public:
    void Sample(const SampleRequest& r, Vec4Lanes& out) const override {
        EXPECT_EQ(r.sampler, 0);
        Splat(out, 0.5f, 0.25f, 1.0f, 0.75f);
    }
};

TEST(DemoShaders, TextureTimesVertexColourTimesMaterialColour) {
    const std::vector<std::uint32_t> vsTokens = Assemble(ReadText(SHADER_SOURCE_DIR "/mesh.vsa"));
    const std::vector<std::uint32_t> psTokens = Assemble(ReadText(SHADER_SOURCE_DIR "/textured.psa"));
    const Program vs = DecodeOk(vsTokens), ps = DecodeOk(psTokens);
    const Linkage link = Link(vs, &ps);
    ASSERT_EQ(link.varyingCount, 2);

    PixelBatch batch;
    batch.varyingCount = 2;
    Splat(batch.varyings[link.inputVarying[kTexCoordInputSlot]], 0.1f, 0.2f, 0, 1);
    Splat(batch.varyings[link.inputVarying[0]], 1.0f, 0.5f, 1.0f, 1.0f);
    FixedTexel texel;

    struct Case {
        std::vector<float> material;  // what the material loader sends, empty: SetDefaults
        std::vector<float> expected;
    };
    const Case cases[] = {
        {{}, {0.5f, 0.125f, 1.0f, 0.75f}},
        {{1.0f, 1.0f, 1.0f}, {0.5f, 0.125f, 1.0f, 0.75f}},  // a colour of 255, 255, 255
        {{0.2f, 2.0f, 0.0f}, {0.1f, 0.25f, 0.0f, 0.75f}},
    };
    for (const Case& c : cases) {
        Registers regs;
        if (c.material.empty()) SetFloatArray(psTokens, "g_color_perMaterial", nullptr, 0, regs, true);
        else SetFloatArray(psTokens, "g_color_perMaterial", c.material.data(), 3, regs);
        PixelOutput out;
        RunPixelShader(ps, regs.View(), link, &texel, batch, out);
        const std::vector<float> got = Lane(out.color, 9);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[k], c.expected[k], 1e-6f) << k;
    }
}

}  // namespace
}  // namespace shadertest
