// Which pixels a triangle covers: pixel centres, the top-left rule, shared edges, culling, viewport.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "raster_fixture.h"

namespace standin::raster {
namespace {

using testing::AtScreen;
using testing::Draw;
using testing::MaskOf;
using testing::RenderChecked;
using testing::Target;

using Point = std::pair<double, double>;

Draw ScreenTriangles(int width, int height, const std::vector<Point>& points, CullMode cull = CullMode::None) {
    Draw d;
    d.state.cull = cull;
    d.state.viewport = Viewport{0, 0, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 0, 1};
    for (const Point& p : points) d.vertices.push_back(AtScreen(width, height, p.first, p.second));
    d.varyingCount = 0;
    return d;
}

// How many of the given triangles cover each pixel, each drawn alone.
std::vector<int> CoverCounts(int width, int height, const std::vector<Point>& triangles) {
    std::vector<int> counts(static_cast<std::size_t>(width) * height, 0);
    auto white = testing::Solid(1, 1, 1);
    for (std::size_t i = 0; i + 2 < triangles.size(); i += 3) {
        Target target(width, height);
        RenderChecked(target, ScreenTriangles(width, height, {triangles[i], triangles[i + 1], triangles[i + 2]}), white);
        for (std::size_t p = 0; p < counts.size(); ++p) counts[p] += target.color[p] != 0;
    }
    return counts;
}

// Fan triangulation of a convex polygon from `centre`, which is a vertex or an interior point.
std::vector<Point> Fan(const std::vector<Point>& polygon, Point centre) {
    std::vector<Point> out;
    for (std::size_t i = 0; i < polygon.size(); ++i) {
        const Point& a = polygon[i];
        const Point& b = polygon[(i + 1) % polygon.size()];
        if (a == centre || b == centre) continue;
        out.insert(out.end(), {centre, a, b});
    }
    return out;
}

TEST(Coverage, FullTargetQuadCoversEveryPixelOnce) {
    for (auto [w, h] : {std::pair{8, 8}, std::pair{5, 3}, std::pair{67, 130}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        Draw d;
        d.state.viewport = Viewport{0, 0, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 0, 1};
        // Clip-space corners; clockwise on screen, so the default culling keeps both halves.
        d.vertices = {testing::Clip(-1, 1, 0.5f, 1), testing::Clip(1, 1, 0.5f, 1), testing::Clip(1, -1, 0.5f, 1),
                      testing::Clip(-1, -1, 0.5f, 1)};
        d.indices = {0, 1, 2, 0, 2, 3};
        d.varyingCount = 0;
        Target target(w, h);
        DrawResult r = RenderChecked(target, d, testing::Solid(1, 1, 1));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.stats.pixelsWritten, static_cast<std::size_t>(w) * h);
        std::string full;
        for (int y = 0; y < h; ++y) full += std::string(static_cast<std::size_t>(w), '#') + "\n";
        EXPECT_EQ(target.Mask(), full);
    }
}

TEST(Coverage, SharedEdgesAreDrawnExactlyOnce) {
    const double kPi = 3.14159265358979323846;
    std::vector<Point> octagon;
    for (int i = 0; i < 8; ++i) octagon.push_back({4 + 3.7 * std::cos(i * kPi / 4), 4 + 3.7 * std::sin(i * kPi / 4)});
    struct Case {
        const char* name;
        std::vector<Point> polygon;  // convex, clockwise on screen
        Point inside;                // fan centre
        int expectedPixels;          // -1: not known in advance
    } cases[] = {
        {"whole target", {{0, 0}, {8, 0}, {8, 8}, {0, 8}}, {4, 4}, 64},
        {"sub-pixel quad", {{0.3, 0.7}, {7.2, 1.1}, {6.6, 7.4}, {1.1, 6.2}}, {3.9, 4.1}, -1},
        {"octagon around a centre", octagon, {4, 4}, -1},
        {"vertices on centres", {{1, 1}, {6, 1}, {7, 4}, {5, 7}, {1, 5}}, {4, 4}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> fromInside = CoverCounts(8, 8, Fan(c.polygon, c.inside));
        std::vector<int> fromFirst = CoverCounts(8, 8, Fan(c.polygon, c.polygon[0]));
        std::vector<int> fromSecond = CoverCounts(8, 8, Fan(c.polygon, c.polygon[1]));
        int covered = 0;
        for (std::size_t p = 0; p < fromInside.size(); ++p) {
            EXPECT_LE(fromInside[p], 1) << "pixel " << p % 8 << "," << p / 8;
            EXPECT_LE(fromFirst[p], 1) << "pixel " << p % 8 << "," << p / 8;
            covered += fromInside[p];
        }
        // Every triangulation of the polygon covers the same pixels: no gaps along inner edges.
        EXPECT_EQ(fromInside, fromFirst);
        EXPECT_EQ(fromInside, fromSecond);
        if (c.expectedPixels >= 0) {
            EXPECT_EQ(covered, c.expectedPixels);
        }
    }
}

TEST(Coverage, TopLeftRuleOnExactCentres) {
    struct Case {
        const char* name;
        std::vector<Point> triangle;  // clockwise on screen
        std::vector<std::pair<int, int>> covered;
    } cases[] = {
        // Top and left edges keep their centres, the hypotenuse (a right edge) does not.
        {"top-left half of a square", {{1, 1}, {3, 1}, {1, 3}}, {{1, 1}, {2, 1}, {1, 2}}},
        // The other half: bottom and right edges lose their centres, the hypotenuse is now a left edge.
        {"bottom-right half of a square", {{3, 3}, {1, 3}, {3, 1}}, {{2, 2}}},
        {"flat bottom", {{2, 1}, {4, 3}, {0, 3}}, {{1, 2}, {2, 2}}},
        {"flat top", {{0, 1}, {4, 1}, {2, 3}}, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {1, 2}, {2, 2}}},
        {"vertical right edge", {{1, 0}, {3, 0}, {3, 4}}, {{1, 0}, {2, 0}, {2, 1}, {2, 2}}},
        {"vertical left edge", {{1, 0}, {3, 4}, {1, 4}}, {{1, 1}, {1, 2}, {2, 3}, {1, 3}}},
        {"one centre on a top edge", {{1.5, 2}, {2.5, 2}, {2, 2.5}}, {{2, 2}}},
        {"one centre on a bottom edge", {{2, 1.5}, {2.5, 2}, {1.5, 2}}, {}},
        {"one centre on a left edge", {{2, 1.5}, {2.5, 2}, {2, 2.5}}, {{2, 2}}},
        {"one centre on a right edge", {{2, 1.5}, {2, 2.5}, {1.5, 2}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = MaskOf(6, 6, c.covered);
        for (bool reversed : {false, true}) {
            std::vector<Point> points = c.triangle;
            if (reversed) std::swap(points[1], points[2]);  // same pixels whichever way it winds
            Target target(6, 6);
            RenderChecked(target, ScreenTriangles(6, 6, points), testing::Solid(1, 1, 1));
            EXPECT_EQ(target.Mask(), expected) << (reversed ? "counter-clockwise" : "clockwise");
        }
    }
}

TEST(Coverage, PixelCentresSitOnIntegers) {
    // A 4x4 square from (s, s) covers the centres 0..3 while s <= 0 and 1..4 once s > 0:
    // centres are the integer points, the target's corner is (-0.5, -0.5).
    struct Case {
        double shift;
        int first;
    } cases[] = {{0.0, 0}, {-0.5, 0}, {0.5, 1}, {-0.25, 0}, {0.25, 1}, {1.0 / 256, 1}, {-1.0 / 256, 0}, {1.0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shift);
        double s = c.shift;
        Target target(6, 6);
        RenderChecked(target, ScreenTriangles(6, 6, {{s, s}, {4 + s, s}, {4 + s, 4 + s}, {s, s}, {4 + s, 4 + s}, {s, 4 + s}}),
                      testing::Solid(1, 1, 1));
        std::vector<std::pair<int, int>> block;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) block.push_back({c.first + x, c.first + y});
        EXPECT_EQ(target.Mask(), MaskOf(6, 6, block));
    }
}

TEST(Coverage, CullingFollowsScreenWinding) {
    const std::vector<Point> clockwise = {{0, 0}, {4, 0}, {0, 4}};
    const std::vector<Point> counterClockwise = {{0, 0}, {0, 4}, {4, 0}};
    struct Case {
        CullMode cull;
        bool clockwiseDrawn, counterClockwiseDrawn;
    } cases[] = {
        {CullMode::CounterClockwise, true, false},
        {CullMode::Clockwise, false, true},
        {CullMode::None, true, true},
    };
    // Red for front-facing (clockwise) batches, blue for back-facing ones.
    PixelShaderFunction facing([](const PixelBatch& in, PixelOutput& out) {
        for (int l = 0; l < kLanes; ++l) {
            out.color.c[0].v[l] = in.frontFacing ? 1.0f : 0.0f;
            out.color.c[1].v[l] = 0.0f;
            out.color.c[2].v[l] = in.frontFacing ? 0.0f : 1.0f;
        }
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.cull));
        for (bool cw : {true, false}) {
            Target target(6, 6);
            DrawResult r = RenderChecked(target, ScreenTriangles(6, 6, cw ? clockwise : counterClockwise, c.cull), facing);
            bool drawn = cw ? c.clockwiseDrawn : c.counterClockwiseDrawn;
            EXPECT_EQ(r.stats.trianglesCulled, drawn ? 0u : 1u) << (cw ? "clockwise" : "counter-clockwise");
            EXPECT_EQ(target.ColorAt(1, 1), drawn ? (cw ? 0x00FF0000u : 0x000000FFu) : 0u);
        }
    }
}

TEST(Coverage, ViewportPlacesAndScissors) {
    Target target(8, 8);
    Draw d;
    d.state.viewport = Viewport{2, 1, 4, 5, 0, 1};
    d.vertices = {testing::Clip(-1, 1, 0.5f, 1), testing::Clip(1, 1, 0.5f, 1), testing::Clip(1, -1, 0.5f, 1),
                  testing::Clip(-1, -1, 0.5f, 1)};
    d.indices = {0, 1, 2, 0, 2, 3};
    d.varyingCount = 0;
    RenderChecked(target, d, testing::Solid(1, 1, 1));
    std::vector<std::pair<int, int>> inside;
    for (int y = 1; y <= 5; ++y)
        for (int x = 2; x <= 5; ++x) inside.push_back({x, y});
    EXPECT_EQ(target.Mask(), MaskOf(8, 8, inside));

    // A triangle far larger than the screen is cut at the guard band and still fills the viewport only.
    Target big(8, 8);
    d.vertices = {testing::Clip(-1e6f, 1e6f, 0.5f, 1), testing::Clip(1e6f, 1e6f, 0.5f, 1),
                  testing::Clip(0, -1e6f, 0.5f, 1)};
    d.indices.clear();
    DrawResult r = RenderChecked(big, d, testing::Solid(1, 1, 1));
    EXPECT_EQ(r.stats.trianglesClipped, 1u);
    EXPECT_EQ(big.Mask(), MaskOf(8, 8, inside));

    // A viewport beyond the target draws nothing and is no error.
    Target none(8, 8);
    d.state.viewport = Viewport{100, 100, 4, 4, 0, 1};
    r = RenderChecked(none, d, testing::Solid(1, 1, 1));
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.stats.pixelsWritten, 0u);
}

}  // namespace
}  // namespace standin::raster
