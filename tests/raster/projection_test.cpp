// Vertex projection of the set-up: the vector form against the plain one, field by field.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "common/cpu.h"
#include "d3d9/raster/rasterizer.h"
#include "d3d9/raster/setup.h"

namespace standin::raster {
namespace {

std::vector<detail::ProjectedVertex> ProjectAll(const DrawCall& draw, cpu::Isa path) {
    cpu::UseAtMost(path);
    std::vector<detail::ProjectedVertex> out(draw.vertexCount);
    detail::ProjectVertices(draw, 0, draw.vertexCount, out.data());
    cpu::UseWidest();
    return out;
}

template <class T>
bool SameBits(T a, T b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(Projection, FourAtATimeMatchesOneAtATime) {
    // A viewport one pixel wide and high puts x = (k + 0.5) / 128 - 1 at w = 1 exactly half a
    // sub-pixel step from two others: the rounding of halves is tested too. Among random positions
    // in and around the clip volume are ones outside it, behind the eye, beyond the guard band, not
    // finite, and a count that leaves a tail after the runs of four.
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    for (const Viewport viewport : {Viewport{0, 0, 1, 1, 0.0f, 1.0f}, Viewport{7, 3, 640, 480, 0.25f, 0.75f}}) {
        SCOPED_TRACE(viewport.width);
        std::vector<ShadedVertex> vertices;
        auto add = [&](float x, float y, float z, float w) {
            ShadedVertex v{};
            v.position[0] = x, v.position[1] = y, v.position[2] = z, v.position[3] = w;
            vertices.push_back(v);
        };
        for (int k = -300; k < 300; k += 7) add((k + 0.5f) / 128.0f - 1.0f, 1.0f - (k + 0.5f) / 128.0f, 0.5f, 1.0f);
        std::mt19937 random(42);
        std::uniform_real_distribution<float> unit(-1.5f, 1.5f), depth(-0.2f, 1.2f), far(-4e5f, 4e5f);
        for (int i = 0; i < 400; ++i) add(unit(random), unit(random), depth(random), 1.0f + unit(random));
        for (int i = 0; i < 40; ++i) add(far(random), far(random), depth(random), 1.0f);
        add(0.0f, 0.0f, 0.0f, 0.0f);
        add(0.0f, 0.0f, 0.5f, -1.0f);
        add(nan, 0.0f, 0.5f, 1.0f);
        add(0.0f, inf, 0.5f, 1.0f);
        add(0.0f, 0.0f, 0.5f, std::numeric_limits<float>::denorm_min());
        add(0.0f, 0.0f, 1.0f, 1.0f);
        add(0.25f, -0.25f, 0.0f, 1.0f);

        RenderState state;
        state.viewport = viewport;
        DrawCall draw;
        draw.state = &state;
        draw.vertices = vertices.data();
        draw.vertexCount = vertices.size();
        const auto vector = ProjectAll(draw, cpu::Widest());
        const auto plain = ProjectAll(draw, cpu::Isa::Portable);
        int ready = 0;
        for (std::size_t i = 0; i < vertices.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(vector[i].ready, plain[i].ready);
            if (!plain[i].ready) continue;  // its screen values are never read
            ++ready;
            const detail::ScreenVertex &a = vector[i].screen, &b = plain[i].screen;
            EXPECT_EQ(a.x, b.x);
            EXPECT_EQ(a.y, b.y);
            EXPECT_TRUE(SameBits(a.fx, b.fx) && SameBits(a.fy, b.fy) && SameBits(a.z, b.z) && SameBits(a.q, b.q));
            EXPECT_EQ(a.source, b.source);
        }
        EXPECT_GT(ready, 250);
        EXPECT_LT(ready, static_cast<int>(vertices.size()) - 40);
    }
}

}  // namespace
}  // namespace standin::raster
