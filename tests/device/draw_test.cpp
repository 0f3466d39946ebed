// Drawing on the device: the demo's own shaders with identity transforms, so vertices are given in
// clip space, on the fixture's 64x64 target. Pixel-exact where the rules fix the result.
#include <d3dx9.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <vector>

#include "DeviceTest.h"
#include "common/unsupported.h"

namespace devicetest {

using testsupport::DemoShader;
using testsupport::DeviceTest;
namespace {

using Vertex = testsupport::DemoVertex;
constexpr const D3DVERTEXELEMENT9* kElements = testsupport::kDemoVertexElements;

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

// Draws are queued until something reads the target; what they read must stay as it was when each
// was made: a texture changed, a shader released or constants set after a draw change nothing of it.
TEST_F(DrawTest, QueuedDrawsKeepWhatTheyWereMadeWith) {
    SetTexture({0xFFFF0000}, 1, 1);
    SetQuads({Quad(-1, 1, 0, -1, 0.5f, 0xFFFFFFFF), Quad(0, 1, 1, -1, 0.5f, 0xFFFFFFFF)});
    ASSERT_EQ(DrawQuads(0, 1), D3D_OK);  // left half, red
    D3DLOCKED_RECT locked;
    ASSERT_EQ(texture_->LockRect(0, &locked, nullptr, 0), D3D_OK);
    *static_cast<std::uint32_t*>(locked.pBits) = 0xFF00FF00;
    texture_->UnlockRect(0);
    const float half[4] = {0.5f, 0.5f, 0.5f, 1};
    ASSERT_EQ(DrawQuads(1, 1), D3D_OK);  // right half, green
    device_->SetPixelShaderConstantF(0, half, 1);
    device_->SetPixelShader(nullptr);
    pixelShader_->Release();
    pixelShader_ = nullptr;
    device_->Clear(0, nullptr, D3DCLEAR_ZBUFFER, 0, 1.0f, 0);
    EXPECT_EQ(Pixel(10, 10), 0xFF0000u);
    EXPECT_EQ(Pixel(50, 10), 0x00FF00u);
}

// What a draw would need and the device does not do is told once, with the call that met it.
TEST_F(DrawTest, GapsOfADrawAreToldWithTheirCall) {
    SetQuads({Quad(-1, 1, 1, -1, 0.5f, 0x80204080)});
    standin::ForgetUnsupported();
    device_->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    ASSERT_EQ(DrawQuads(0, 1), D3D_OK);
    ASSERT_EQ(DrawQuads(0, 1), D3D_OK);
    EXPECT_EQ(Pixel(32, 32), 0x204080u);  // drawn opaque
    EXPECT_EQ(device_->DrawIndexedPrimitive(D3DPT_LINELIST, 0, 0, vertexCount_, 0, 2), D3DERR_INVALIDCALL);
    device_->SetVertexShader(nullptr);
    EXPECT_EQ(device_->DrawPrimitive(D3DPT_TRIANGLELIST, 0, 1), D3DERR_INVALIDCALL);
    const std::vector<standin::UnsupportedRecord> told = standin::TakeUnsupported();
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[0].id, standin::UnsupportedId::AlphaBlending);
    EXPECT_EQ(told[0].where, "IDirect3DDevice9::DrawIndexedPrimitive");
    EXPECT_EQ(told[1].id, standin::UnsupportedId::PointsAndLines);
    EXPECT_EQ(told[1].where, "IDirect3DDevice9::DrawIndexedPrimitive");
    EXPECT_EQ(told[2].id, standin::UnsupportedId::NoVertexShader);
    EXPECT_EQ(told[2].where, "IDirect3DDevice9::DrawPrimitive");
    // DrawPrimitive names no vertex count: points and lines are refused all the same.
    device_->SetVertexShader(vertexShader_);
    EXPECT_EQ(device_->DrawPrimitive(D3DPT_POINTLIST, 0, 3), D3DERR_INVALIDCALL);
    EXPECT_EQ(device_->DrawPrimitive(D3DPT_LINESTRIP, 0, 2), D3DERR_INVALIDCALL);
}

// A clear to z and a draw at z store the same 16-bit depth: LESSEQUAL passes everywhere, LESS nowhere.
TEST_F(DrawTest, ClearAndDrawAtOneDepthStoreOneValue) {
    // 3.81475547e-05f and 5.34065766e-05f sit where rounding in float and in double part ways.
    for (float z : {0.1f, 3.81475547e-05f, 0.33333334f, 5.34065766e-05f, 0.9999f}) {
        SetQuads({Quad(-1, 1, 1, -1, z, 0xFFFFFFFF)});
        for (auto [func, drawn] : {std::pair{D3DCMP_LESSEQUAL, true}, std::pair{D3DCMP_LESS, false}}) {
            device_->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF000000, z, 0);
            device_->SetRenderState(D3DRS_ZFUNC, func);
            ASSERT_EQ(DrawQuads(0, 1), D3D_OK);
            int written = 0;
            for (int y = 0; y < 64; ++y)
                for (int x = 0; x < 64; ++x) written += Pixel(x, y) != 0;
            EXPECT_EQ(written, drawn ? 64 * 64 : 0) << "z = " << z << (drawn ? ", LESSEQUAL" : ", LESS");
        }
    }
}

// Texture coordinates against an exact reference: for every covered pixel the texel under its centre,
// found by casting a ray through the centre in double precision. A texture whose texels hold their
// own coordinates tells which one was fetched. Pixels within 1e-3 texel of a texel boundary may go
// either way (float noise); every other one must fetch exactly the texel the ray finds.
class ExactTexelTest : public DrawTest {
protected:
    using Matrix = std::array<std::array<double, 4>, 4>;

    static Matrix Multiply(const Matrix& a, const Matrix& b) {
        Matrix m{};
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                for (int k = 0; k < 4; ++k) m[r][c] += a[r][k] * b[k][c];
        return m;
    }
    static Matrix ToDouble(const D3DXMATRIX& f) {
        Matrix m{};
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) m[r][c] = f.m[r][c];
        return m;
    }
    static Matrix Inverse(Matrix a) {  // Gauss-Jordan with partial pivoting
        Matrix inv{};
        for (int i = 0; i < 4; ++i) inv[i][i] = 1;
        for (int c = 0; c < 4; ++c) {
            int pivot = c;
            for (int r = c + 1; r < 4; ++r)
                if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
            std::swap(a[c], a[pivot]);
            std::swap(inv[c], inv[pivot]);
            const double d = a[c][c];
            for (int k = 0; k < 4; ++k) a[c][k] /= d, inv[c][k] /= d;
            for (int r = 0; r < 4; ++r) {
                if (r == c) continue;
                const double f = a[r][c];
                for (int k = 0; k < 4; ++k) a[r][k] -= f * a[c][k], inv[r][k] -= f * inv[c][k];
            }
        }
        return inv;
    }

    struct Pose {
        const char* name;
        D3DXVECTOR3 corner, edgeU, edgeV;  // the quad: corner + s * edgeU + t * edgeV, uv = (s, t) * uvScale
        float uvScale;
        D3DXVECTOR3 eye;
    };
    struct Count {
        int covered = 0, checked = 0, wrong = 0, differsFromExact = 0;
    };

    Count Measure(const Pose& pose) {
        std::vector<std::uint32_t> texels(256 * 256);
        for (std::uint32_t j = 0; j < 256; ++j)
            for (std::uint32_t i = 0; i < 256; ++i) texels[j * 256 + i] = 0xFF000080u | i << 16 | j << 8;
        SetTexture(texels, 256, 256);
        auto add = [](const D3DXVECTOR3& a, const D3DXVECTOR3& b) { return D3DXVECTOR3(a.x + b.x, a.y + b.y, a.z + b.z); };
        const D3DXVECTOR3 p0 = pose.corner, p1 = add(p0, pose.edgeU), p3 = add(p0, pose.edgeV), p2 = add(p1, pose.edgeV);
        // Front-facing seen from the eye: the quad is wound clockwise on screen for these poses.
        std::vector<Vertex> quad = {{p3.x, p3.y, p3.z, 0, pose.uvScale, 0xFFFFFFFF},
                                    {p2.x, p2.y, p2.z, pose.uvScale, pose.uvScale, 0xFFFFFFFF},
                                    {p1.x, p1.y, p1.z, pose.uvScale, 0, 0xFFFFFFFF},
                                    {p0.x, p0.y, p0.z, 0, 0, 0xFFFFFFFF}};
        SetQuads({quad});
        D3DXMATRIX view, projection;
        const D3DXVECTOR3 at(0, 0, 0), up(0, 1, 0);
        D3DXMatrixLookAtLH(&view, &pose.eye, &at, &up);
        D3DXMatrixPerspectiveFovLH(&projection, D3DX_PI / 3.0f, 1.0f, 0.1f, 100.0f);
        const std::vector<DWORD> vs = DemoShader("mesh.vso");
        ID3DXConstantTable* table = nullptr;
        EXPECT_EQ(D3DXGetShaderConstantTable(vs.data(), &table), D3D_OK);
        table->SetFloatArray(device_, "g_transform_worldToView", view, 16);
        table->SetFloatArray(device_, "g_transform_viewToScreen", projection, 16);
        table->Release();
        device_->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
        device_->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF000000, 1.0f, 0);
        EXPECT_EQ(DrawQuads(0, 1), D3D_OK);

        const Matrix unproject = Inverse(Multiply(ToDouble(view), ToDouble(projection)));
        auto point = [&](double x, double y, double z) {
            std::array<double, 4> p{};
            const double in[4] = {x, y, z, 1};
            for (int c = 0; c < 4; ++c)
                for (int k = 0; k < 4; ++k) p[c] += in[k] * unproject[k][c];
            return std::array<double, 3>{p[0] / p[3], p[1] / p[3], p[2] / p[3]};
        };
        const double eu[3] = {pose.edgeU.x, pose.edgeU.y, pose.edgeU.z}, ev[3] = {pose.edgeV.x, pose.edgeV.y, pose.edgeV.z};
        const double c0[3] = {p0.x, p0.y, p0.z};
        Count count;
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 64; ++x) {
                const std::uint32_t pixel = Pixel(x, y);
                if ((pixel & 0xFF) != 0x80) continue;
                ++count.covered;
                // The ray through the pixel centre, from the near plane to the far one.
                const auto a = point(2.0 * x / 64 - 1, 1 - 2.0 * y / 64, 0), b = point(2.0 * x / 64 - 1, 1 - 2.0 * y / 64, 1);
                // a + l * (b - a) = c0 + s * eu + t * ev, by Cramer's rule.
                const double d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
                const double r[3] = {a[0] - c0[0], a[1] - c0[1], a[2] - c0[2]};
                auto det = [](const double* p, const double* q, const double* w) {
                    return p[0] * (q[1] * w[2] - q[2] * w[1]) - q[0] * (p[1] * w[2] - p[2] * w[1]) +
                           w[0] * (p[1] * q[2] - p[2] * q[1]);
                };
                const double nd[3] = {-d[0], -d[1], -d[2]};
                const double whole = det(eu, ev, nd);
                const double s = det(r, ev, nd) / whole, t = det(eu, r, nd) / whole;
                if (s < 0 || s > 1 || t < 0 || t > 1) continue;
                const double tu = s * pose.uvScale * 256, tv = t * pose.uvScale * 256;
                const auto texel = [](double c) { return static_cast<std::uint32_t>(static_cast<std::int64_t>(std::floor(c)) & 255); };
                const bool matches = (pixel >> 16) == texel(tu) && ((pixel >> 8) & 0xFF) == texel(tv);
                count.differsFromExact += !matches;
                const double margin = std::min(std::fabs(tu - std::round(tu)), std::fabs(tv - std::round(tv)));
                if (margin <= 1e-3) continue;
                ++count.checked;
                if (!matches) {
                    if (++count.wrong <= 5)
                        ADD_FAILURE() << pose.name << ": pixel " << x << ", " << y << " fetched texel "
                                      << (pixel >> 16) << ", " << ((pixel >> 8) & 0xFF) << " for " << tu << ", " << tv;
                }
            }
        }
        return count;
    }
};

TEST_F(ExactTexelTest, EveryPixelFetchesTheTexelUnderItsCentre) {
    const Pose poses[] = {
        {"floor, default eye", {-6, -0.5f, -6}, {12, 0, 0}, {0, 0, 12}, 8, {0, 0, -10}},
        {"floor, raised eye", {-6, -0.5f, -6}, {12, 0, 0}, {0, 0, 12}, 8, {0, 3, -10}},
        {"floor, grazing", {-10, -1, -10}, {20, 0, 0}, {0, 0, 20}, 8, {0, -0.8f, -10}},
        {"tilted and distant", {-6, -4, 20}, {12, 0, 0}, {0, 4, 9.2f}, 8, {1, 0.5f, -10}},
        {"turned sideways", {-3, -3, 5}, {2, 0, 6}, {0, 6, 0}, 2, {0, 0, -10}},
    };
    for (const Pose& pose : poses) {
        const Count c = Measure(pose);
        EXPECT_GT(c.checked, 100) << pose.name;
        EXPECT_EQ(c.wrong, 0) << pose.name << ": " << c.wrong << " of " << c.checked;
        std::printf("%-20s covered %5d, checked %5d, differing from the exact texel %5.2f %%\n", pose.name, c.covered,
                    c.checked, 100.0 * c.differsFromExact / std::max(c.covered, 1));
    }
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
