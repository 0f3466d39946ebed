// Drawing on the device: the demo's own shaders with identity transforms, so vertices are given in
// clip space, on the fixture's 64x64 target. Pixel-exact where the rules fix the result.
#include <d3dx9.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "DeviceTest.h"

namespace devicetest {

using testsupport::DemoShader;
using testsupport::DeviceTest;
namespace {

struct Vertex {
    float x, y, z, u, v;
    D3DCOLOR color;
};

const D3DVERTEXELEMENT9 kElements[] = {
    {0, 0, D3DDECLTYPE_FLOAT3, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_POSITION, 0},
    {0, 12, D3DDECLTYPE_FLOAT2, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_TEXCOORD, 0},
    {0, 20, D3DDECLTYPE_D3DCOLOR, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_COLOR, 0},
    D3DDECL_END(),
};

// A quad over the clip-space rectangle, clockwise on screen (front-facing), at depth z.
std::vector<Vertex> Quad(float left, float top, float right, float bottom, float z, D3DCOLOR color, float uvScale = 1) {
    return {{left, top, z, 0, 0, color},
            {right, top, z, uvScale, 0, color},
            {right, bottom, z, uvScale, uvScale, color},
            {left, bottom, z, 0, uvScale, color}};
}

class DrawTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        ASSERT_EQ(device_->CreateVertexDeclaration(kElements, &declaration_), D3D_OK);
        ASSERT_EQ(device_->SetVertexDeclaration(declaration_), D3D_OK);
        const std::vector<DWORD> vs = DemoShader("mesh.vso"), ps = DemoShader("textured.pso");
        ASSERT_EQ(device_->CreateVertexShader(vs.data(), &vertexShader_), D3D_OK);
        ASSERT_EQ(device_->CreatePixelShader(ps.data(), &pixelShader_), D3D_OK);
        ID3DXConstantTable* table = nullptr;
        ASSERT_EQ(D3DXGetShaderConstantTable(vs.data(), &table), D3D_OK);
        D3DXMATRIX identity;
        D3DXMatrixIdentity(&identity);
        for (const char* name : {"g_transform_modelToWorld", "g_transform_worldToView", "g_transform_viewToScreen"})
            ASSERT_EQ(table->SetFloatArray(device_, name, identity, 16), D3D_OK);
        table->Release();
        ASSERT_EQ(D3DXGetShaderConstantTable(ps.data(), &table), D3D_OK);
        ASSERT_EQ(table->SetDefaults(device_), D3D_OK);
        table->Release();
        device_->SetVertexShader(vertexShader_);
        device_->SetPixelShader(pixelShader_);
        SetTexture({0xFFFFFFFF}, 1, 1);
        device_->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF000000, 1.0f, 0);
    }
    void TearDown() override {
        for (IUnknown* object : std::initializer_list<IUnknown*>{declaration_, vertexShader_, pixelShader_, texture_,
                                                                  vertices_, indices_})
            if (object) object->Release();
        DeviceTest::TearDown();
    }

    void SetTexture(const std::vector<std::uint32_t>& texels, UINT width, UINT height) {
        if (texture_) texture_->Release();
        ASSERT_EQ(device_->CreateTexture(width, height, 1, 0, D3DFMT_X8R8G8B8, D3DPOOL_MANAGED, &texture_, nullptr),
                  D3D_OK);
        D3DLOCKED_RECT locked;
        ASSERT_EQ(texture_->LockRect(0, &locked, nullptr, 0), D3D_OK);
        for (UINT y = 0; y < height; ++y)
            std::memcpy(static_cast<char*>(locked.pBits) + y * locked.Pitch, &texels[y * width], width * 4);
        texture_->UnlockRect(0);
        device_->SetTexture(0, texture_);
    }

    // Fills the buffers with quads (two triangles each) and binds them.
    void SetQuads(const std::vector<std::vector<Vertex>>& quads) {
        std::vector<Vertex> vertices;
        std::vector<std::uint32_t> indices;
        for (const auto& quad : quads) {
            const auto base = static_cast<std::uint32_t>(vertices.size());
            vertices.insert(vertices.end(), quad.begin(), quad.end());
            indices.insert(indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
        }
        if (vertices_) vertices_->Release();
        if (indices_) indices_->Release();
        ASSERT_EQ(device_->CreateVertexBuffer(static_cast<UINT>(vertices.size() * sizeof(Vertex)), D3DUSAGE_WRITEONLY,
                                              0, D3DPOOL_DEFAULT, &vertices_, nullptr),
                  D3D_OK);
        ASSERT_EQ(device_->CreateIndexBuffer(static_cast<UINT>(indices.size() * 4), D3DUSAGE_WRITEONLY, D3DFMT_INDEX32,
                                             D3DPOOL_DEFAULT, &indices_, nullptr),
                  D3D_OK);
        void* data = nullptr;
        vertices_->Lock(0, 0, &data, 0);
        std::memcpy(data, vertices.data(), vertices.size() * sizeof(Vertex));
        vertices_->Unlock();
        indices_->Lock(0, 0, &data, 0);
        std::memcpy(data, indices.data(), indices.size() * 4);
        indices_->Unlock();
        device_->SetStreamSource(0, vertices_, 0, sizeof(Vertex));
        device_->SetIndices(indices_);
        vertexCount_ = static_cast<UINT>(vertices.size());
    }

    HRESULT DrawQuads(UINT first, UINT count) {
        return device_->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, vertexCount_, 6 * first, 2 * count);
    }
    std::uint32_t Pixel(int x, int y) const { return Ours().BackBuffer()[y * 64 + x] & 0xFFFFFF; }

    IDirect3DVertexDeclaration9* declaration_ = nullptr;
    IDirect3DVertexShader9* vertexShader_ = nullptr;
    IDirect3DPixelShader9* pixelShader_ = nullptr;
    IDirect3DTexture9* texture_ = nullptr;
    IDirect3DVertexBuffer9* vertices_ = nullptr;
    IDirect3DIndexBuffer9* indices_ = nullptr;
    UINT vertexCount_ = 0;
};

TEST_F(DrawTest, FullTargetQuadCoversEveryPixelWithTheVertexColour) {
    SetQuads({Quad(-1, 1, 1, -1, 0.5f, 0xFF204080)});
    ASSERT_EQ(DrawQuads(0, 1), D3D_OK);
    // A D3DCOLOR reaches the shader as (red, green, blue, alpha): the colour comes back unchanged.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) ASSERT_EQ(Pixel(x, y), 0x204080u) << x << ", " << y;
}

TEST_F(DrawTest, CounterClockwiseTrianglesAreCulled) {
    std::vector<Vertex> quad = Quad(-1, 1, 1, -1, 0.5f, 0xFFFFFFFF);
    std::reverse(quad.begin(), quad.end());
    SetQuads({quad});
    ASSERT_EQ(DrawQuads(0, 1), D3D_OK);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) ASSERT_EQ(Pixel(x, y), 0u);
}

TEST_F(DrawTest, NearerSurfaceWinsWhateverTheOrder) {
    SetQuads({Quad(-1, 1, 1, -1, 0.75f, 0xFFFF0000), Quad(-0.5f, 0.5f, 0.5f, -0.5f, 0.25f, 0xFF00FF00)});
    ASSERT_EQ(DrawQuads(0, 2), D3D_OK);  // far red, then near green
    EXPECT_EQ(Pixel(32, 32), 0x00FF00u);
    EXPECT_EQ(Pixel(2, 2), 0xFF0000u);
    device_->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF000000, 1.0f, 0);
    ASSERT_EQ(DrawQuads(1, 1), D3D_OK);  // near green first
    ASSERT_EQ(DrawQuads(0, 1), D3D_OK);  // the far red quad stays behind it
    EXPECT_EQ(Pixel(32, 32), 0x00FF00u);
    EXPECT_EQ(Pixel(2, 2), 0xFF0000u);
}

// Point sampling with wrap addressing, texel centres at (i + 0.5) / size: texture coordinates 0 to 2
// over 64 pixels repeat a 2x2 texture every 32 pixels, 16 pixels a texel.
TEST_F(DrawTest, TexturesArePointSampledAndWrap) {
    SetTexture({0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF}, 2, 2);
    SetQuads({Quad(-1, 1, 1, -1, 0.5f, 0xFFFFFFFF, 2.0f)});
    ASSERT_EQ(DrawQuads(0, 1), D3D_OK);
    struct Probe {
        int x, y;
        std::uint32_t color;
    };
    for (const Probe& p : {Probe{1, 1, 0xFF0000}, Probe{17, 1, 0x00FF00}, Probe{1, 17, 0x0000FF},
                           Probe{17, 17, 0xFFFFFF}, Probe{33, 1, 0xFF0000}, Probe{49, 49, 0xFFFFFF}})
        EXPECT_EQ(Pixel(p.x, p.y), p.color) << p.x << ", " << p.y;
}

// Draws that would read outside the bound buffers are refused and touch nothing.
TEST_F(DrawTest, DrawsBeyondTheBuffersAreRefused) {
    SetQuads({Quad(-1, 1, 1, -1, 0.5f, 0xFFFFFFFF)});
    std::uint32_t* index = nullptr;
    indices_->Lock(0, 0, reinterpret_cast<void**>(&index), 0);
    index[4] = 4;  // the buffer holds vertices 0 to 3
    indices_->Unlock();
    EXPECT_EQ(DrawQuads(0, 1), D3DERR_INVALIDCALL);
    EXPECT_EQ(device_->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, 4, 0, 3), D3DERR_INVALIDCALL);   // 9 indices of 6
    EXPECT_EQ(device_->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, 5, 0, 1), D3DERR_INVALIDCALL);   // 5 vertices of 4
    EXPECT_EQ(device_->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 1, 0, 4, 0, 1), D3DERR_INVALIDCALL);   // base past the end
    EXPECT_EQ(device_->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, -1, 0, 4, 0, 1), D3DERR_INVALIDCALL);  // before the start
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) ASSERT_EQ(Pixel(x, y), 0u);
    // The valid first triangle still draws.
    EXPECT_EQ(device_->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, 4, 0, 1), D3D_OK);
    EXPECT_EQ(Pixel(60, 2), 0xFFFFFFu);
}

TEST_F(DrawTest, NothingToDrawIsNoError) {
    SetQuads({Quad(-1, 1, 1, -1, 0.5f, 0xFFFFFFFF)});
    EXPECT_EQ(device_->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, 4, 0, 0), D3D_OK);
    EXPECT_EQ(device_->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, 0, 0, 2), D3D_OK);
    EXPECT_EQ(Pixel(32, 32), 0u);
    device_->SetVertexDeclaration(nullptr);
    EXPECT_EQ(DrawQuads(0, 1), D3DERR_INVALIDCALL);  // no declaration
}

// The D3DX matrix functions against values worked out by hand.
TEST(D3DXMath, MatricesOfTheScene) {
    D3DXMATRIX m;
    D3DXMatrixPerspectiveFovLH(&m, D3DX_PI / 3.0f, 4.0f / 3.0f, 0.1f, 100.0f);
    EXPECT_NEAR(m._22, 1.7320508f, 1e-6f);  // cot(30 degrees)
    EXPECT_NEAR(m._11, 1.2990381f, 1e-6f);  // divided by the aspect
    EXPECT_NEAR(m._33, 100.0f / 99.9f, 1e-6f);
    EXPECT_NEAR(m._43, -10.0f / 99.9f, 1e-6f);
    EXPECT_EQ(m._34, 1.0f);
    EXPECT_EQ(m._44, 0.0f);

    const D3DXVECTOR3 eye(0, 0, -10), at(0, 0, 0), up(0, 1, 0);
    D3DXMatrixLookAtLH(&m, &eye, &at, &up);
    const float expected[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 10, 1}};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(m.m[r][c], expected[r][c]) << r << c;

    const D3DXVECTOR3 side(6, 0, -10);
    D3DXMatrixLookAtLH(&m, &side, &at, &up);
    // The view keeps pointing at the origin: the origin lands on the view's z axis.
    EXPECT_NEAR(m._41, 0.0f, 1e-5f);
    EXPECT_NEAR(m._42, 0.0f, 1e-5f);
    EXPECT_NEAR(m._43, std::sqrt(136.0f), 1e-4f);

    D3DXMatrixTranslation(&m, 3, -2, 1);
    EXPECT_EQ(m._41, 3.0f);
    EXPECT_EQ(m._42, -2.0f);
    EXPECT_EQ(m._43, 1.0f);
    EXPECT_EQ(m._11 + m._22 + m._33 + m._44, 4.0f);
}

}  // namespace
}  // namespace devicetest
