// Draws with compiled shaders give the interpreter's pixels: the demo's shaders made once with the
// compiler and once without, under every kind of sampler state the compiled reads treat apart.
#include <d3dx9.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "DeviceTest.h"
#include "d3d9/shader/kernel.h"
#include "d3d9/shaders.h"

namespace devicetest {
namespace {

using testsupport::DemoShader;

using Vertex = testsupport::DemoVertex;
constexpr const D3DVERTEXELEMENT9* kElements = testsupport::kDemoVertexElements;

// Every shader pair in this fixture is made from the same bytecode. Constants, vertex stream and
// declaration are set on the device once in SetUp, and Draw swaps only the shaders, so two
// pictures drawn under the same sampler states can differ only by how the shaders ran.
class KernelDrawTest : public testsupport::DeviceTest {
protected:
    struct Shaders {
        IDirect3DVertexShader9* vs = nullptr;
        IDirect3DPixelShader9* ps = nullptr;
        // Goes into the failure trace. SetUp overwrites it with the instruction set's name for a
        // compiled pair.
        const char* name = "interpreter";
    };

    void SetUp() override {
        DeviceTest::SetUp();
        ASSERT_EQ(device_->CreateVertexDeclaration(kElements, &declaration_), D3D_OK);
        device_->SetVertexDeclaration(declaration_);
        const std::vector<DWORD> vs = DemoShader("mesh.vso"), ps = DemoShader("textured.pso");
        // The interpreter's pair, then one compiled pair per instruction set the processor has.
        standin::shader::SetKernelsEnabled(false);
        // These two are made while kernels are off and used after they are on again, so the choice
        // has to stick to a shader when it is created. The test checks this through Kernel().
        ASSERT_EQ(device_->CreateVertexShader(vs.data(), &interpreted_.vs), D3D_OK);
        ASSERT_EQ(device_->CreatePixelShader(ps.data(), &interpreted_.ps), D3D_OK);
        standin::shader::SetKernelsEnabled(true);
        using standin::shader::Isa;
        for (Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512}) {
            if (!standin::cpu::Has(isa)) continue;
            // The cap must be in place before the two creations below, as it decides which
            // instruction set the pair is compiled for. It is lifted after the loop.
            standin::cpu::UseAtMost(isa);
            Shaders s;
            ASSERT_EQ(device_->CreateVertexShader(vs.data(), &s.vs), D3D_OK);
            ASSERT_EQ(device_->CreatePixelShader(ps.data(), &s.ps), D3D_OK);
            s.name = standin::cpu::Name(isa);
            // Reached only when both shaders were created, which is why TearDown can release
            // compiled pairs without null checks.
            compiled_.push_back(s);
        }
        standin::cpu::UseWidest();
        // A view with perspective, so the texture coordinates vary non-linearly across the quads.
        D3DXMATRIX identity, view, projection;
        D3DXMatrixIdentity(&identity);
        // Moves the quads to depths 1.9 to 2.9, between the near plane at 0.5 and the far plane at
        // 10. With a 1.2 radian field of view the picture reaches about 1.3 to each side at depth
        // 1.9 and about 1.98 at 2.9, so the left edge at x = -1.5 is clipped while the right edge
        // at 1.5 stays inside.
        D3DXMatrixTranslation(&view, 0.0f, 0.0f, 2.5f);
        D3DXMatrixPerspectiveFovLH(&projection, 1.2f, 1.0f, 0.5f, 10.0f);
        ID3DXConstantTable* table = nullptr;
        // The table finds the registers by name in the bytecode. One upload serves all pairs,
        // since they share that bytecode and the constants belong to the device, not to a shader.
        ASSERT_EQ(D3DXGetShaderConstantTable(vs.data(), &table), D3D_OK);
        table->SetMatrix(device_, "g_transform_modelToWorld", &identity);
        table->SetMatrix(device_, "g_transform_worldToView", &view);
        table->SetMatrix(device_, "g_transform_viewToScreen", &projection);
        table->Release();
        const float material[4] = {0.9f, 1.5f, 0.25f, 1.0f};  // unclamped, as materials may be
        device_->SetPixelShaderConstantF(0, material, 1);
        MakeQuads();
    }
    void TearDown() override {
        // GoogleTest calls TearDown even after a failed assertion in SetUp, so any of these may
        // still be null. The list's type is spelled out because the pointers are of different
        // interfaces.
        for (IUnknown* o : std::initializer_list<IUnknown*>{declaration_, interpreted_.vs, interpreted_.ps, vertices_})
            if (o) o->Release();
        for (const Shaders& s : compiled_) {
            s.vs->Release();
            s.ps->Release();
        }
        for (IDirect3DTexture9* t : textures_) t->Release();
        // Runs last, after everything made from device_ has been released.
        DeviceTest::TearDown();
    }

    // Quads tilted in depth with coordinates from small to far outside [0, 1].
    void MakeQuads() {
        std::vector<Vertex> v;
        // Two triangles sharing the diagonal from the first corner to the third, wound clockwise
        // as seen by the viewer, so the default culling keeps them. The left edge lies at z = -0.6
        // and the right at 0.4, which makes depth change along u.
        auto quad = [&](float x0, float y0, float x1, float y1, float u0, float v0, float u1, float v1, D3DCOLOR c) {
            const Vertex q[6] = {{x0, y0, -0.6f, u0, v0, c}, {x1, y0, 0.4f, u1, v0, c}, {x1, y1, 0.4f, u1, v1, c},
                                 {x0, y0, -0.6f, u0, v0, c}, {x1, y1, 0.4f, u1, v1, c}, {x0, y1, -0.6f, u0, v1, c}};
            v.insert(v.end(), q, q + 6);
        };
        quad(-1.5f, 1.5f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0xFFFFFFFF);
        // Eleven repeats across, starting below zero, with v running backwards from 2 to -5.
        quad(0.0f, 1.5f, 1.5f, 0.0f, -3.3f, 2.0f, 7.7f, -5.0f, 0xFF80FF40);
        // Near one million a float moves in steps of 1/16, so the fractions that choose a texel
        // are coarse here.
        quad(-1.5f, 0.0f, 0.0f, -1.5f, 1e6f, -1e6f, 1e6f + 3.0f, -1e6f + 9.0f, 0xC0FFFFFF);
        // Even where u itself fits an int, u times the width does not: 2e9 * 16 is 3.2e10, against
        // a largest int of 2147483647. Halfway across, u passes through zero.
        quad(0.0f, 0.0f, 1.5f, -1.5f, 2e9f, 0.25f, -2e9f, 0.75f, 0xFF102030);
        // Coordinates that are not numbers, or not finite, in front of the others.
        const float nan = std::nanf(""), inf = INFINITY;
        const std::size_t before = v.size();
        quad(-0.4f, 0.4f, 0.0f, 0.0f, nan, 0.5f, nan, 0.5f, 0xFFFFFFFF);
        quad(0.0f, 0.4f, 0.4f, 0.0f, inf, 0.5f, inf, 0.5f, 0xFFFFFFFF);
        quad(-0.4f, 0.0f, 0.4f, -0.4f, 0.5f, -inf, 0.5f, -inf, 0xFFFFFFFF);
        // Moves just the quads added since `before`, to z from -0.9 to 0.1, which the view turns
        // into depths 1.6 to 2.6.
        for (std::size_t i = before; i < v.size(); ++i) v[i].z -= 0.3f;
        // Seven quads of six vertices make 42, which Draw turns into 14 triangles.
        vertexCount_ = static_cast<UINT>(v.size());
        ASSERT_EQ(device_->CreateVertexBuffer(static_cast<UINT>(v.size() * sizeof(Vertex)), 0, 0, D3DPOOL_DEFAULT,
                                              &vertices_, nullptr),
                  D3D_OK);
        void* data = nullptr;
        vertices_->Lock(0, 0, &data, 0);
        std::memcpy(data, v.data(), v.size() * sizeof(Vertex));
        vertices_->Unlock();
        device_->SetStreamSource(0, vertices_, 0, sizeof(Vertex));
    }

    // A texture of `levels` levels (0: the whole chain) filled with a pattern that differs per level.
    IDirect3DTexture9* MakeTexture(UINT width, UINT height, UINT levels, D3DFORMAT format) {
        IDirect3DTexture9* t = nullptr;
        // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns
        // void.
        EXPECT_EQ(device_->CreateTexture(width, height, levels, 0, format, D3DPOOL_MANAGED, &t, nullptr), D3D_OK);
        if (!t) return nullptr;
        // Asks the texture for its count, as `levels` may be 0: a 64 by 32 texture then has seven
        // levels, from 64 by 32 down to 1 by 1.
        for (UINT level = 0; level < t->GetLevelCount(); ++level) {
            D3DSURFACE_DESC desc;
            t->GetLevelDesc(level, &desc);
            D3DLOCKED_RECT locked;
            t->LockRect(level, &locked, nullptr, 0);
            for (UINT y = 0; y < desc.Height; ++y)
                for (UINT x = 0; x < desc.Width; ++x) {
                    // Blue follows x, green y, red the level and alpha x ^ y, with larger products
                    // carrying into the next channel. For x = 1, y = 0, level = 1 the sum is
                    // 0x0355003F and the texel 0x83D580BF, so a read from a wrong texel or level
                    // tends to show.
                    const std::uint32_t texel = (x * 0x3F + y * 0x1F00 + level * 0x550000 + (x ^ y) * 0x3000000) ^ 0x80808080u;
                    // Rows are Pitch bytes apart, which may be more than the width times 4. Four
                    // bytes a texel holds for both formats the cases use.
                    std::memcpy(static_cast<char*>(locked.pBits) + y * locked.Pitch + x * 4, &texel, 4);
                }
            t->UnlockRect(level);
        }
        textures_.push_back(t);
        return t;
    }

    standin::AlignedVector<std::uint32_t> Draw(const Shaders& s) {
        // Without this clear, a pair that drew nothing would leave the previous picture standing
        // and pass the comparison.
        device_->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF000000, 1.0f, 0);
        device_->SetVertexShader(s.vs);
        device_->SetPixelShader(s.ps);
        EXPECT_EQ(device_->DrawPrimitive(D3DPT_TRIANGLELIST, 0, vertexCount_ / 3), D3D_OK);
        return Ours().BackBuffer();
    }

    IDirect3DVertexDeclaration9* declaration_ = nullptr;
    IDirect3DVertexBuffer9* vertices_ = nullptr;
    UINT vertexCount_ = 0;
    Shaders interpreted_;
    std::vector<Shaders> compiled_;
    std::vector<IDirect3DTexture9*> textures_;
};

TEST_F(KernelDrawTest, CompiledShadersDrawTheInterpretersPixels) {
    ASSERT_FALSE(compiled_.empty());
    for (const Shaders& s : compiled_) {
        // Without a kernel the pair would not be running compiled code, and equal pixels would
        // prove nothing.
        ASSERT_NE(static_cast<standin::d3d9::VertexShader*>(s.vs)->Kernel(), nullptr);
        ASSERT_NE(static_cast<standin::d3d9::PixelShader*>(s.ps)->Kernel(), nullptr);
    }
    ASSERT_EQ(static_cast<standin::d3d9::PixelShader*>(interpreted_.ps)->Kernel(), nullptr);
    // A `levels` of 0 asks for the whole mip chain, and `address` is used for both U and V.
    struct Case {
        const char* name;
        UINT width, height, levels;
        D3DFORMAT format;
        DWORD minFilter, magFilter, mipFilter, address, maxMipLevel;
    };
    const Case cases[] = {
        {"point wrap", 16, 8, 1, D3DFMT_X8R8G8B8, D3DTEXF_POINT, D3DTEXF_POINT, D3DTEXF_NONE, D3DTADDRESS_WRAP, 0},
        {"point wrap with alpha", 4, 32, 1, D3DFMT_A8R8G8B8, D3DTEXF_POINT, D3DTEXF_POINT, D3DTEXF_NONE, D3DTADDRESS_WRAP, 0},
        {"point wrap, not a power of two", 5, 3, 1, D3DFMT_X8R8G8B8, D3DTEXF_POINT, D3DTEXF_POINT, D3DTEXF_NONE,
         D3DTADDRESS_WRAP, 0},
        {"point wrap on the second level", 32, 32, 0, D3DFMT_X8R8G8B8, D3DTEXF_POINT, D3DTEXF_POINT, D3DTEXF_NONE,
         D3DTADDRESS_WRAP, 1},
        {"a level past the int range", 8, 8, 0, D3DFMT_A8R8G8B8, D3DTEXF_POINT, D3DTEXF_POINT, D3DTEXF_NONE,
         D3DTADDRESS_WRAP, 0x80000000u},
        {"point clamp", 16, 16, 1, D3DFMT_X8R8G8B8, D3DTEXF_POINT, D3DTEXF_POINT, D3DTEXF_NONE, D3DTADDRESS_CLAMP, 0},
        {"point clamp, not a power of two", 7, 12, 1, D3DFMT_A8R8G8B8, D3DTEXF_POINT, D3DTEXF_POINT, D3DTEXF_NONE,
         D3DTADDRESS_CLAMP, 0},
        {"linear wrap", 16, 16, 1, D3DFMT_A8R8G8B8, D3DTEXF_LINEAR, D3DTEXF_LINEAR, D3DTEXF_NONE, D3DTADDRESS_WRAP, 0},
        {"linear mirror", 8, 16, 1, D3DFMT_X8R8G8B8, D3DTEXF_LINEAR, D3DTEXF_LINEAR, D3DTEXF_NONE, D3DTADDRESS_MIRROR, 0},
        {"border", 8, 8, 1, D3DFMT_X8R8G8B8, D3DTEXF_POINT, D3DTEXF_POINT, D3DTEXF_NONE, D3DTADDRESS_BORDER, 0},
        {"minified linear, magnified point", 64, 64, 1, D3DFMT_X8R8G8B8, D3DTEXF_LINEAR, D3DTEXF_POINT, D3DTEXF_NONE,
         D3DTADDRESS_WRAP, 0},
        {"point mips", 64, 32, 0, D3DFMT_X8R8G8B8, D3DTEXF_POINT, D3DTEXF_POINT, D3DTEXF_POINT, D3DTADDRESS_WRAP, 0},
        {"trilinear", 64, 64, 0, D3DFMT_A8R8G8B8, D3DTEXF_LINEAR, D3DTEXF_LINEAR, D3DTEXF_LINEAR, D3DTADDRESS_WRAP, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device_->SetTexture(0, MakeTexture(c.width, c.height, c.levels, c.format));
        // Sampler states stay on the device from case to case, so each case sets all of them,
        // including the border colour that only border addressing reads.
        device_->SetSamplerState(0, D3DSAMP_MINFILTER, c.minFilter);
        device_->SetSamplerState(0, D3DSAMP_MAGFILTER, c.magFilter);
        device_->SetSamplerState(0, D3DSAMP_MIPFILTER, c.mipFilter);
        device_->SetSamplerState(0, D3DSAMP_ADDRESSU, c.address);
        device_->SetSamplerState(0, D3DSAMP_ADDRESSV, c.address);
        device_->SetSamplerState(0, D3DSAMP_MAXMIPLEVEL, c.maxMipLevel);
        device_->SetSamplerState(0, D3DSAMP_BORDERCOLOR, 0x80402010);
        const auto expected = Draw(interpreted_);
        int lit = 0;
        // Alpha is masked off, because the clear colour 0xFF000000 would otherwise count as lit.
        // The count guards against comparing two black pictures.
        for (std::uint32_t p : expected) lit += (p & 0xFFFFFF) != 0;
        EXPECT_GT(lit, 1000);  // the quads cover most of the target
        for (const Shaders& s : compiled_) {
            SCOPED_TRACE(s.name);
            const auto actual = Draw(s);
            ASSERT_EQ(expected.size(), actual.size());
            // Stops at the first difference. The target is 64 pixels wide, so index 130 is
            // reported as pixel 2, 2.
            for (std::size_t i = 0; i < expected.size(); ++i)
                ASSERT_EQ(actual[i], expected[i]) << "pixel " << i % 64 << ", " << i / 64;
        }
    }
    // No texture at all: (0, 0, 0, 1) from all.
    device_->SetTexture(0, nullptr);
    for (const Shaders& s : compiled_) EXPECT_EQ(Draw(s), Draw(interpreted_)) << s.name;
}

}  // namespace
}  // namespace devicetest
