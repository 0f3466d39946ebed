// Clipping, interpolation, depth, colour output, primitive assembly and validation of draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "raster_fixture.h"

namespace standin::raster {
namespace {

using testing::Clip;
using testing::Draw;
using testing::RenderChecked;
using testing::Target;
using testing::WithVarying;

// Records varying 0's x and the interpolated depth of every covered pixel. Lanes of one batch are
// distinct pixels, so concurrent calls never write the same element.
struct Recorder {
    // The shader from Shader() writes through a pointer to this object, so the Recorder must
    // outlive every draw that uses that shader and must not be moved or copied in between. The
    // arrays start at 0, so an untouched pixel shows as seen == 0.
    int width, height;
    std::vector<float> value, last, depth;  // varying 0's x, the last varying's w, depth
    std::vector<char> seen;
    Recorder(int w, int h) : width(w), height(h), value(w * h, 0), last(w * h, 0), depth(w * h, 0), seen(w * h, 0) {}

    // Builds a shader that outputs white and stores what it was given. Results are indexed by y *
    // width + x, so width and height must match the target drawn to.
    PixelShaderFunction Shader() {
        return PixelShaderFunction([this](const PixelBatch& in, PixelOutput& out) {
            for (int l = 0; l < kLanes; ++l) {
                for (int c = 0; c < 4; ++c) out.color.c[c].v[l] = 1.0f;
                // A lane without its coverage bit is not part of the triangle. Storing it would
                // mark a pixel as seen that the draw never covers.
                if (!(in.coverage & (1u << l))) continue;
                // Lane l lies l % 4 columns right of and l / 4 rows below (x0, y0). In an 8-wide
                // target, lane 5 of a batch at (4, 2) goes to (2 + 1) * 8 + 4 + 1 = 29.
                int i = (in.y0 + l / 4) * width + in.x0 + l % 4;
                value[i] = in.varyings[0].c[0].v[l];
                // Needs at least one varying: a varyingCount of 0 would index element -1.
                last[i] = in.varyings[in.varyingCount - 1].c[3].v[l];
                depth[i] = in.depth.v[l];
                seen[i] = 1;
            }
        });
    }
};

// Quad over the whole 8x8 target with clip z going from zLeft to zRight, varying 0 = clip x.
Draw SlopedQuad(float zLeft, float zRight) {
    Draw d;
    d.state.viewport = Viewport{0, 0, 8, 8, 0, 1};
    // z and varying 0 depend on clip x alone and w is 1 throughout, so both triangles lie in one
    // plane and interpolate linearly. The corners run clockwise on screen, which the default
    // culling keeps.
    d.vertices = {WithVarying(Clip(-1, 1, zLeft, 1), 0, -1), WithVarying(Clip(1, 1, zRight, 1), 0, 1),
                  WithVarying(Clip(1, -1, zRight, 1), 0, 1), WithVarying(Clip(-1, -1, zLeft, 1), 0, -1)};
    d.indices = {0, 1, 2, 0, 2, 3};
    return d;
}

// Draws the sloped quad so that a plane cuts it along a known column, then checks which columns
// survive and that the survivors still carry the values of the uncut quad.
TEST(Clipping, NearAndFarPlanesKeepTheVisiblePart) {
    struct Case {
        const char* name;
        float zLeft, zRight;
        int firstColumn, lastColumn;
    } cases[] = {
        {"crossing near", -1, 1, 4, 7},  // z >= 0 from clip x = 0, the centre of column 4, which is kept
        {"crossing far", 0, 2, 0, 3},    // z <= w up to clip x = 0, now a right edge
        {"inside", 0, 1, 0, 7},
        {"behind the near plane", -2, -1, 0, -1},
        {"beyond the far plane", 1.5f, 3, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Target target(8, 8);
        Recorder rec(8, 8);
        auto shader = rec.Shader();
        RenderChecked(target, SlopedQuad(c.zLeft, c.zRight), shader, 1);
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                // For the two hidden quads the range is 0 to -1, which is empty, so each pixel is
                // then only checked for not being seen.
                bool inside = x >= c.firstColumn && x <= c.lastColumn;
                ASSERT_EQ(rec.seen[y * 8 + x] != 0, inside) << x << "," << y;
                if (!inside) continue;
                // Pixel centres sit on integers, so column x of 8 is at clip x = x / 4 - 1: column
                // 0 gives -1, column 4 gives 0, column 7 gives 0.75.
                float clipX = x / 4.0f - 1.0f;
                // w is 1, so depth equals clip z. For the quad from 0 to 2, column 2 has clip x
                // -0.5 and z = 0 + 0.5 * 0.5 * 2 = 0.5.
                float z = c.zLeft + (clipX + 1) * 0.5f * (c.zRight - c.zLeft);
                EXPECT_NEAR(rec.value[y * 8 + x], clipX, 1e-5) << x << "," << y;
                EXPECT_NEAR(rec.depth[y * 8 + x], z, 1e-5) << x << "," << y;
                // Compared exactly, from the depth the shader received: the buffer must hold the
                // quantised form of that same value, not of one computed slightly differently.
                EXPECT_EQ(target.DepthAt(x, y), QuantizeDepth16(rec.depth[y * 8 + x]));
            }
        }
    }
}

// Perspective projection of a view-space point: x, y unchanged, z in [0, w] between near 1 and far 10.
// The attribute goes to varying 0's x; the last varying's w carries 2 * attribute + 1.
ShadedVertex Project(float x, float y, float viewZ, float attribute) {
    // w takes the view depth, so z / w is 0 at view z 1 and (9 * 10 / 9) / 10 = 1 at view z 10.
    // View z 0.5 gives a clip z of about -0.56, which is in front of the near plane, and a
    // negative view z gives a negative w.
    ShadedVertex v = WithVarying(Clip(x, y, (viewZ - 1.0f) * 10.0f / 9.0f, viewZ), 0, attribute);
    // The highest varying slot is used so that clipping and interpolation have to carry the whole
    // array, not just the first entry.
    v.varyings[kMaxVaryings - 1][3] = 2 * attribute + 1;
    return v;
}

// Solves for the clip-space weights b of the triangle point seen at NDC (nx, ny): the expected
// perspective-correct value of any attribute is then sum b_i a_i, and depth sum b_i z_i / sum b_i w_i.
bool Weights(const ShadedVertex (&v)[3], double nx, double ny, double b[3]) {
    // Three equations in the weights b. The first two say that the blended clip x is nx times the
    // blended w, and likewise for y. They hold for any multiple of b, so the third, sum b_i = 1,
    // fixes the scale. Column 3 is the right-hand side.
    double m[3][4];
    for (int i = 0; i < 3; ++i) {
        m[0][i] = v[i].position[0] - nx * v[i].position[3];
        m[1][i] = v[i].position[1] - ny * v[i].position[3];
        m[2][i] = 1.0;
    }
    m[0][3] = 0;
    m[1][3] = 0;
    m[2][3] = 1;
    for (int col = 0; col < 3; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 3; ++r)
            if (std::fabs(m[r][col]) > std::fabs(m[pivot][col])) pivot = r;
        // No usable pivot means the line of sight runs parallel to the triangle's plane, or the
        // triangle has no area. b is left unset then, so callers must check the result first.
        if (std::fabs(m[pivot][col]) < 1e-12) return false;
        std::swap(m[col], m[pivot]);
        for (int r = 0; r < 3; ++r) {
            // Clears the column above as well as below the pivot, so the matrix ends up diagonal
            // and needs no back substitution.
            if (r == col) continue;
            double f = m[r][col] / m[col][col];
            // Starting at col is enough, because the pivot row already holds zeros to the left of
            // it.
            for (int k = col; k < 4; ++k) m[r][k] -= f * m[col][k];
        }
    }
    for (int i = 0; i < 3; ++i) b[i] = m[i][3] / m[i][i];
    return true;
}

// Compares what the rasterizer hands to the shader with an independent solution in clip space from
// Weights. That solution works on the unclipped vertices, so it also holds for triangles the
// rasterizer has to cut.
TEST(Interpolation, VaryingsArePerspectiveCorrectAndDepthIsLinear) {
    struct Case {
        const char* name;
        ShadedVertex v[3];
        bool clipped;
    } cases[] = {
        {"receding triangle", {Project(-2, 2, 2, 0), Project(8, 8, 8, 1), Project(1, -3, 3, 0.25f)}, false},
        {"crossing the near plane", {Project(-1.5f, 1, 0.5f, 0), Project(6, 5, 6, 1), Project(1, -4, 4, 0.5f)}, true},
        {"one vertex behind the eye", {Project(-1, 1, -2, 2), Project(3, 3, 3, 0), Project(2, -3, 5, 1)}, true},
    };
    const int W = 32, H = 32;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Draw d;
        // A vertex with negative w projects mirrored, so the winding is hard to read off the
        // cases. With culling off it does not matter.
        d.state.cull = CullMode::None;
        d.state.viewport = Viewport{0, 0, W, H, 0, 1};
        d.vertices.assign(c.v, c.v + 3);
        // Project stores its second attribute in slot kMaxVaryings - 1, and Recorder reads slot
        // varyingCount - 1. The two must be the same slot.
        d.varyingCount = kMaxVaryings;
        Target target(W, H);
        Recorder rec(W, H);
        auto shader = rec.Shader();
        DrawResult r = RenderChecked(target, d, shader, 1);
        EXPECT_EQ(r.stats.trianglesClipped, c.clipped ? 1u : 0u);
        int covered = 0;
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                bool seen = rec.seen[y * W + x] != 0;
                // Expected attribute and depth seen through screen point (sx, sy).
                auto expect = [&](double sx, double sy, double& a, double& depth, double& w, double b[3]) {
                    // Maps screen to NDC with y pointing up: in the 32x32 target, pixel (16, 16)
                    // is (0, 0) and pixel (0, 0) is (-1, 1).
                    if (!Weights(c.v, sx / (W * 0.5) - 1, 1 - sy / (H * 0.5), b)) return false;
                    double z = 0;
                    a = w = 0;
                    for (int i = 0; i < 3; ++i) {
                        w += b[i] * c.v[i].position[3];
                        z += b[i] * c.v[i].position[2];
                        // The weights are taken in clip space before any division by w, so the
                        // plain sum is already perspective-correct. Only depth below needs the
                        // divide.
                        a += b[i] * c.v[i].varyings[0][0];
                    }
                    depth = z / w;
                    return true;
                };
                double a, depth, w, b[3];
                // On failure a, depth and w are unset, so the loop must move on before reading
                // them.
                if (!expect(x, y, a, depth, w, b)) {
                    EXPECT_FALSE(seen) << x << "," << y << " looks along the triangle's plane";
                    continue;
                }
                // Pixels within 1e-3 of an edge or of the near plane satisfy neither flag, because
                // vertex snapping may decide them either way.
                bool clearlyIn = b[0] > 1e-3 && b[1] > 1e-3 && b[2] > 1e-3 && w > 0 && depth > 1e-3 && depth < 1 - 1e-3;
                // A point behind the eye can have three positive weights too, so w has to be
                // tested. The far plane needs no test: the largest view z is 8, which gives a
                // depth of (7 * 10 / 9) / 8, about 0.97.
                bool clearlyOut = b[0] < -1e-3 || b[1] < -1e-3 || b[2] < -1e-3 || w <= 0 || depth < -1e-3;
                if (clearlyIn) {
                    EXPECT_TRUE(seen) << x << "," << y;
                }
                if (clearlyOut) {
                    EXPECT_FALSE(seen) << x << "," << y;
                }
                // Pixels in the undecided band that were drawn still go through the value checks
                // below.
                if (!seen) continue;
                ++covered;
                // Vertices snap to 1/256 pixel, so allow what a shift of that much changes: next to
                // the near plane depth runs steeply.
                double aSlack = 1e-5, depthSlack = 1e-6;
                const double d = 1.0 / 256;
                // Solves again a snapping step to the right, left, down and up, and keeps the
                // largest change found.
                for (auto [ox, oy] : {std::pair{d, 0.0}, std::pair{-d, 0.0}, std::pair{0.0, d}, std::pair{0.0, -d}}) {
                    double a2, depth2, w2, b2[3];
                    if (!expect(x + ox, y + oy, a2, depth2, w2, b2)) continue;
                    // Twice the change plus a fixed floor: if a shift moves the attribute by
                    // 0.001, the tolerance becomes 0.00201.
                    aSlack = std::max(aSlack, 1e-5 + 2 * std::fabs(a2 - a));
                    depthSlack = std::max(depthSlack, 1e-6 + 2 * std::fabs(depth2 - depth));
                }
                EXPECT_NEAR(rec.value[y * W + x], a, aSlack) << x << "," << y;
                // This varying is 2 * attribute + 1, so its error, and with it the tolerance, is
                // twice as large.
                EXPECT_NEAR(rec.last[y * W + x], 2 * a + 1, 2 * aSlack) << x << "," << y;
                EXPECT_NEAR(rec.depth[y * W + x], depth, depthSlack) << x << "," << y;
            }
        }
        // Without this the value checks would pass for a triangle that draws nothing.
        EXPECT_GT(covered, 20);
    }
}

// Draws the same pair into a and b in opposite orders. Equal colour and depth buffers show that
// depth decides the overlap, not the order of drawing.
TEST(Depth, NearerTriangleWinsInEitherOrder) {
    // Two triangles overlapping in the middle of the target, red at depth 0.25, blue at 0.75.
    auto tri = [](float z, float r, float b, bool pointingRight) {
        Draw d;
        d.state.viewport = Viewport{0, 0, 8, 8, 0, 1};
        if (pointingRight)
            d.vertices = {Clip(-1, 1, z, 1), Clip(1, 0, z, 1), Clip(-1, -1, z, 1)};
        else
            d.vertices = {Clip(1, 1, z, 1), Clip(1, -1, z, 1), Clip(-1, 0, z, 1)};
        // Both vertex lists run clockwise on screen, as the default culling requires. The varying
        // carries the colour as red, 0, blue.
        for (auto& v : d.vertices) v = WithVarying(v, 0, r, 0, b);
        return d;
    };
    Draw nearRed = tri(0.25f, 1, 0, true), farBlue = tri(0.75f, 0, 1, false);
    auto shader = testing::VaryingColor();
    Target a(8, 8), b(8, 8);
    RenderChecked(a, nearRed, shader);
    RenderChecked(a, farBlue, shader);
    RenderChecked(b, farBlue, shader);
    RenderChecked(b, nearRed, shader);
    EXPECT_EQ(a.color, b.color);
    EXPECT_EQ(a.depth, b.depth);
    EXPECT_EQ(a.ColorAt(4, 4), 0x00FF0000u);  // overlap
    EXPECT_EQ(a.ColorAt(7, 1), 0x000000FFu);  // blue only
    EXPECT_EQ(a.ColorAt(0, 1), 0x00FF0000u);  // red only
    EXPECT_EQ(a.DepthAt(4, 4), QuantizeDepth16(0.25f));
}

// The function compares the new depth with the stored one: Less lets 0.25 replace 0.5, and Greater
// lets 0.75 replace it.
TEST(Depth, CompareFunctionsAgainstAStoredValue) {
    // First a quad at 0.5, then one at 0.25, 0.5 or 0.75 with the function under test.
    struct Case {
        CompareFunc func;
        bool nearer, equal, farther;  // does the second quad win?
    } cases[] = {
        {CompareFunc::Never, false, false, false},      {CompareFunc::Less, true, false, false},
        {CompareFunc::Equal, false, true, false},       {CompareFunc::LessEqual, true, true, false},
        {CompareFunc::Greater, false, false, true},     {CompareFunc::NotEqual, true, false, true},
        {CompareFunc::GreaterEqual, false, true, true}, {CompareFunc::Always, true, true, true},
    };
    auto quad = [](float z, float red) {
        Draw d;
        d.state.viewport = Viewport{0, 0, 4, 4, 0, 1};
        d.vertices = {Clip(-1, 1, z, 1), Clip(1, 1, z, 1), Clip(1, -1, z, 1), Clip(-1, -1, z, 1)};
        // The first quad is green and the second red. At equal depth the buffer reads the same
        // whoever wins, so colour is what tells them apart.
        for (auto& v : d.vertices) v = WithVarying(v, 0, red, 1 - red, 0);
        d.indices = {0, 1, 2, 0, 2, 3};
        return d;
    };
    auto shader = testing::VaryingColor();
    for (const Case& c : cases) {
        for (auto [z, wins] : {std::pair{0.25f, c.nearer}, std::pair{0.5f, c.equal}, std::pair{0.75f, c.farther}}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(c.func)) + " at " + std::to_string(z));
            Target target(4, 4);
            RenderChecked(target, quad(0.5f, 0), shader);
            Draw second = quad(z, 1);
            // Set on the second quad alone. The first keeps the default function, since it has to
            // land for there to be a stored 0.5.
            second.state.depthFunc = c.func;
            RenderChecked(target, second, shader);
            EXPECT_EQ(target.ColorAt(2, 2), wins ? 0x00FF0000u : 0x0000FF00u);
            EXPECT_EQ(target.DepthAt(2, 2), QuantizeDepth16(wins ? z : 0.5f));
        }
    }
}

TEST(Depth, QuantisedThroughTheViewportRange) {
    struct Case {
        // Depth is minZ + z * (maxZ - minZ), scaled by 65535 and rounded to nearest. 0.5 gives
        // 32767.5, stored as 32768; z = 1 in 0.25..0.75 gives 49151.25, stored as 49151.
        float z, minZ, maxZ;
        std::uint16_t stored;
    } cases[] = {
        {0.0f, 0, 1, 0},         {0.5f, 0, 1, 32768},        {1.0f, 0, 1, 65535},
        {0.0f, 0.25f, 0.75f, 16384}, {0.5f, 0.25f, 0.75f, 32768}, {1.0f, 0.25f, 0.75f, 49151},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.z) + " in " + std::to_string(c.minZ) + ".." + std::to_string(c.maxZ));
        Draw d = SlopedQuad(c.z, c.z);
        d.state.viewport.minZ = c.minZ;
        d.state.viewport.maxZ = c.maxZ;
        Target target(8, 8);
        DrawResult r = RenderChecked(target, d, testing::Solid(1, 1, 1));
        EXPECT_EQ(r.stats.pixelsWritten, 64u);
        EXPECT_EQ(target.DepthAt(3, 5), c.stored);
    }
}

TEST(Depth, DisabledOrReadOnly) {
    // The stored 1000 is nearer than the quad's 32768, so the quad can only appear if the depth
    // test is really skipped.
    Target target(4, 4, 0, 1000);
    Draw d = SlopedQuad(0.5f, 0.5f);
    d.state.viewport = Viewport{0, 0, 4, 4, 0, 1};
    d.state.depthEnable = false;  // neither tested nor written
    RenderChecked(target, d, testing::Solid(1, 1, 1));
    EXPECT_EQ(target.ColorAt(1, 1), 0x00FFFFFFu);
    EXPECT_EQ(target.DepthAt(1, 1), 1000);

    // Starts at the farthest depth so that the quad passes the test; the unchanged 0xFFFF then
    // shows that the write was left out.
    Target readOnly(4, 4, 0, 0xFFFF);
    d.state.depthEnable = true;
    d.state.depthWrite = false;
    RenderChecked(readOnly, d, testing::Solid(1, 1, 1));
    EXPECT_EQ(readOnly.ColorAt(1, 1), 0x00FFFFFFu);
    EXPECT_EQ(readOnly.DepthAt(1, 1), 0xFFFF);
}

TEST(PixelOutput, WriteMaskKeepsDisabledChannelsAndTheXByte) {
    Target target(4, 4, 0xAB123456);
    Draw d = SlopedQuad(0.5f, 0.5f);
    d.state.viewport = Viewport{0, 0, 4, 4, 0, 1};
    // Red 1.0 becomes FF and blue 0.0 becomes 00, while green keeps the stored 34 although the
    // shader outputs 0.5. The top byte AB belongs to no enabled channel and stays.
    d.state.colorWriteMask = kWriteRed | kWriteBlue;
    RenderChecked(target, d, testing::Solid(1.0f, 0.5f, 0.0f));
    for (std::uint32_t pixel : target.color) EXPECT_EQ(pixel, 0xABFF3400u);
}

TEST(PixelOutput, KilledPixelsWriteNothing) {
    PixelShaderFunction killEven([](const PixelBatch& in, PixelOutput& out) {
        for (int l = 0; l < kLanes; ++l) {
            for (int c = 0; c < 4; ++c) out.color.c[c].v[l] = 1.0f;
            // Kills by target column, not by lane number, so the pattern does not depend on where
            // a batch starts. Four of eight columns remain, which makes 32 pixels.
            if ((in.x0 + l % 4) % 2 == 0) out.killed |= 1u << l;
        }
    });
    Target target(8, 8);
    DrawResult r = RenderChecked(target, SlopedQuad(0.5f, 0.5f), killEven);
    EXPECT_EQ(r.stats.pixelsWritten, 32u);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            EXPECT_EQ(target.ColorAt(x, y), x % 2 ? 0x00FFFFFFu : 0u);
            // A killed pixel must leave depth alone as well as colour; a surviving one stores 0.5
            // as 32768.
            EXPECT_EQ(target.DepthAt(x, y), x % 2 ? 32768 : 0xFFFF);
        }
}

TEST(PixelOutput, ShaderDepthIsTestedAndWritten) {
    PixelShaderFunction depthQuarter(
        [](const PixelBatch&, PixelOutput& out) {
            for (int l = 0; l < kLanes; ++l) {
                for (int c = 0; c < 4; ++c) out.color.c[c].v[l] = 1.0f;
                out.depth.v[l] = 0.25f;
            }
            // One flag covers the whole batch, so each lane needs its depth filled in above.
            out.writesDepth = true;
        },
        true);
    // Stored 20000 would reject the interpolated 0.75 but accepts the shader's 0.25.
    Target target(8, 8, 0, 20000);
    // 0.75 would quantise to 49151 and 0.25 to 16384, so the stored 20000 lies between the two and
    // separates them.
    DrawResult r = RenderChecked(target, SlopedQuad(0.75f, 0.75f), depthQuarter);
    EXPECT_EQ(r.stats.pixelsWritten, 64u);
    EXPECT_EQ(target.DepthAt(2, 6), 16384);
}

TEST(Assembly, StripsAndFansKeepOneWinding) {
    auto s = [](double x, double y) { return testing::AtScreen(8, 8, x, y); };
    struct Case {
        const char* name;
        PrimitiveType type;
        std::vector<ShadedVertex> vertices;
        std::size_t triangles;
        // Empty means an unindexed draw. The indexed strip lists its corners backwards, so indices
        // 3, 2, 1, 0 restore the order of the first strip.
        std::vector<std::uint32_t> indices = {};
    } cases[] = {
        // Top-left, top-right, bottom-left, bottom-right: the second triangle is reversed.
        {"strip", PrimitiveType::TriangleStrip, {s(0, 0), s(8, 0), s(0, 8), s(8, 8)}, 2},
        {"zigzag strip", PrimitiveType::TriangleStrip, {s(0, 8), s(0, 0), s(4, 8), s(4, 0), s(8, 8), s(8, 0)}, 4},
        {"fan", PrimitiveType::TriangleFan, {s(4, 4), s(0, 0), s(8, 0), s(8, 8), s(0, 8), s(0, 0)}, 4},
        // The centre is the last vertex: every triangle reads it, whatever part of the fan it is.
        {"indexed fan", PrimitiveType::TriangleFan, {s(0, 0), s(8, 0), s(8, 8), s(0, 8), s(4, 4)}, 4, {4, 0, 1, 2, 3, 0}},
        {"indexed strip", PrimitiveType::TriangleStrip, {s(8, 8), s(0, 8), s(8, 0), s(0, 0)}, 2, {3, 2, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Draw d;  // default culling: counter-clockwise triangles would vanish
        d.state.viewport = Viewport{0, 0, 8, 8, 0, 1};
        // With no depth test to reject anything, a pixel drawn by two triangles would be counted
        // twice and push pixelsWritten above 64.
        d.state.depthEnable = false;
        d.vertices = c.vertices;
        d.indices = c.indices;
        d.primitive = c.type;
        d.varyingCount = 0;
        Target target(8, 8);
        DrawResult r = RenderChecked(target, d, testing::Solid(1, 1, 1));
        EXPECT_EQ(r.stats.trianglesIn, c.triangles);
        EXPECT_EQ(r.stats.trianglesCulled, 0u);
        EXPECT_EQ(r.stats.pixelsWritten, 64u);  // every pixel exactly once
    }
}

TEST(Assembly, DegenerateAndNonFiniteTrianglesAreDropped) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    Draw d;
    // With culling by winding off, a triangle counted as culled below was dropped for its shape or
    // its values.
    d.state.cull = CullMode::None;
    d.state.viewport = Viewport{0, 0, 8, 8, 0, 1};
    d.varyingCount = 0;
    d.vertices = {Clip(-1, 1, 0.5f, 1), Clip(1, 1, 0.5f, 1), Clip(nan, -1, 0.5f, 1),    // NaN
                  Clip(-1, 1, 0.5f, 1), Clip(1, 1, 0.5f, 1), Clip(1, -1, inf, 1),      // infinite
                  Clip(-1, 1, 0.5f, 1), Clip(0, 0, 0.5f, 1), Clip(1, -1, 0.5f, 1),     // zero area
                  Clip(-1, 1, -1, -1), Clip(1, 1, -1, -1), Clip(1, -1, -1, -1),        // behind the eye
                  Clip(0, 0, 0, 0), Clip(0, 0, 0, 0), Clip(1, -1, 0.5f, 1)};           // at the eye
    Target target(8, 8);
    DrawResult r = RenderChecked(target, d, testing::Solid(1, 1, 1));
    ASSERT_TRUE(r.ok());
    // Fifteen vertices make five triangles. Each must be counted as coming in and as culled, not
    // lost silently or reported as an error.
    EXPECT_EQ(r.stats.trianglesIn, 5u);
    EXPECT_EQ(r.stats.trianglesCulled, 5u);
    EXPECT_EQ(r.stats.pixelsWritten, 0u);
}

TEST(Assembly, ExtremeCoordinatesAreClippedNotOverflowed) {
    // Positions near the float limits, tiny w and denormals: whatever is drawn stays inside the
    // viewport, and the fixed-point set-up never overflows (the sanitizer build checks that).
    const float big = 3e38f, tiny = 1e-38f;
    Draw d;
    d.state.cull = CullMode::None;
    // Inset by one pixel on each side, so columns and rows 1 to 6 may be drawn and the border of
    // the 8x8 target exposes any spill.
    d.state.viewport = Viewport{1, 1, 6, 6, 0, 1};
    d.varyingCount = 1;
    // Adding two values of 3e38 already exceeds the float range, and 1e-38 lies below the smallest
    // normal float, so plane distances and divisions by w meet infinities and denormals.
    d.vertices = {Clip(-big, big, 0.5f, 1), Clip(big, big, 0.5f, 1), Clip(0, -big, 0.5f, 1),
                  Clip(-1, 1, 0.5f, tiny), Clip(1, 1, 0.5f, 1), Clip(1, -1, 0.5f, 1),
                  Clip(big, 0, tiny, tiny), Clip(0, big, tiny, 1), Clip(tiny, tiny, tiny, tiny),
                  Clip(-big, -big, -big, -big), Clip(big, big, big, big), Clip(1, -1, 0.5f, 1),
                  // An infinite distance to the right plane: the intersection would be NaN.
                  Clip(0, 0, big / 2, big), Clip(big, 0, 0.5f, 1), Clip(0, 1, 0.5f, 1)};
    for (ShadedVertex& v : d.vertices) v = WithVarying(v, 0, 0.5f, 0.5f, 0.5f);
    Target target(8, 8);
    DrawResult r = RenderChecked(target, d, testing::VaryingColor());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.stats.trianglesIn, 5u);
    EXPECT_GT(r.stats.pixelsWritten, 0u);  // at least the first, screen-filling one
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            if (x == 0 || y == 0 || x == 7 || y == 7) {
                EXPECT_EQ(target.ColorAt(x, y), 0u) << x << "," << y;
            }
}

TEST(Validation, RefusedDrawsNameTheReasonAndTouchNothing) {
    auto shader = testing::Solid(1, 1, 1);
    Target target(4, 4);
    // The valid starting point: two triangles from six indices over four vertices, with 16 bytes
    // per row. Thus a pitch of 12 is too short, 17 is no multiple of 4, three primitives would
    // need nine indices, and index 3 falls outside a vertexCount of 3.
    Draw base = SlopedQuad(0.5f, 0.5f);
    base.state.viewport = Viewport{0, 0, 4, 4, 0, 1};
    struct Case {
        const char* name;
        // Breaks one thing in an otherwise valid draw, so the error returned can only come from
        // that change.
        void (*change)(DrawCall&, RenderState&);
        DrawError expected;
    } cases[] = {
        {"no state", [](DrawCall& d, RenderState&) { d.state = nullptr; }, DrawError::MissingState},
        {"no shader", [](DrawCall& d, RenderState&) { d.shader = nullptr; }, DrawError::MissingState},
        {"no colour", [](DrawCall& d, RenderState&) { d.color.pixels = nullptr; }, DrawError::BadColorTarget},
        {"short pitch", [](DrawCall& d, RenderState&) { d.color.pitch = 12; }, DrawError::BadColorTarget},
        {"odd pitch", [](DrawCall& d, RenderState&) { d.color.pitch = 17; }, DrawError::BadColorTarget},
        {"huge target", [](DrawCall& d, RenderState&) { d.color.width = kMaxTargetSize + 1; }, DrawError::BadColorTarget},
        {"empty depth", [](DrawCall& d, RenderState&) { d.depth.height = 0; }, DrawError::BadDepthTarget},
        {"cull 0", [](DrawCall&, RenderState& s) { s.cull = static_cast<CullMode>(0); }, DrawError::BadState},
        {"cmp 9", [](DrawCall&, RenderState& s) { s.depthFunc = static_cast<CompareFunc>(9); }, DrawError::BadState},
        {"primitive 7", [](DrawCall& d, RenderState&) { d.primitive = static_cast<PrimitiveType>(7); }, DrawError::BadState},
        {"points", [](DrawCall& d, RenderState&) { d.primitive = PrimitiveType::PointList; }, DrawError::UnsupportedPrimitive},
        {"lines", [](DrawCall& d, RenderState&) { d.primitive = PrimitiveType::LineStrip; }, DrawError::UnsupportedPrimitive},
        {"varyings", [](DrawCall& d, RenderState&) { d.varyingCount = kMaxVaryings + 1; }, DrawError::BadVaryingCount},
        {"negative varyings", [](DrawCall& d, RenderState&) { d.varyingCount = -1; }, DrawError::BadVaryingCount},
        {"too many primitives", [](DrawCall& d, RenderState&) { d.primitiveCount = 3; }, DrawError::TooFewIndices},
        {"count overflow", [](DrawCall& d, RenderState&) { d.primitiveCount = ~std::size_t{0} / 2; }, DrawError::TooFewIndices},
        {"no vertices", [](DrawCall& d, RenderState&) { d.vertices = nullptr; }, DrawError::IndexOutOfRange},
        {"index past the end", [](DrawCall& d, RenderState&) { d.vertexCount = 3; }, DrawError::IndexOutOfRange},
        {"unindexed past the end", [](DrawCall& d, RenderState&) { d.indices = nullptr; }, DrawError::TooFewIndices},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // State and call are built anew for each case, so one case's damage does not reach the
        // next.
        RenderState state = base.state;
        DrawCall d = base.For(target, shader);
        // Must come before change: cases that edit the state then act on the copy the call reads,
        // and the "no state" case can still replace the pointer with null.
        d.state = &state;
        c.change(d, state);
        Pool pool(2);
        Rasterizer rasterizer(pool);
        EXPECT_EQ(rasterizer.Draw(d).error, c.expected);
        // The reference implementation has to refuse the same draws for the same reason as the
        // pooled rasterizer.
        EXPECT_EQ(DrawReference(d).error, c.expected);
        EXPECT_STRNE(Describe(c.expected), "unknown draw error");
    }
    // All cases share this target and it starts at 0, so a single pixel written by any refused
    // draw shows up here.
    for (std::uint32_t pixel : target.color) EXPECT_EQ(pixel, 0u);
}

}  // namespace
}  // namespace standin::raster
