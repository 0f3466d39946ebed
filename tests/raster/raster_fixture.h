// Small targets and draws built in code for the rasterizer tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "d3d9/raster/pool.h"
#include "d3d9/raster/rasterizer.h"

namespace standin::raster::testing {

struct Target {
    int width, height;
    std::vector<std::uint32_t> color;
    std::vector<std::uint16_t> depth;

    Target(int w, int h, std::uint32_t clearColor = 0, std::uint16_t clearDepth = 0xFFFF)
        : width(w), height(h), color(static_cast<std::size_t>(w) * h, clearColor),
          depth(static_cast<std::size_t>(w) * h, clearDepth) {}

    ColorTarget Color() { return ColorTarget{color.data(), width, height, static_cast<std::size_t>(width) * 4}; }
    DepthTarget Depth() { return DepthTarget{depth.data(), width, height, static_cast<std::size_t>(width) * 2}; }
    std::uint32_t ColorAt(int x, int y) const { return color[static_cast<std::size_t>(y) * width + x]; }
    std::uint16_t DepthAt(int x, int y) const { return depth[static_cast<std::size_t>(y) * width + x]; }

    // One character per pixel, rows separated by '\n': '#' where the colour differs from `background`.
    std::string Mask(std::uint32_t background = 0) const {
        std::string s;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) s += ColorAt(x, y) == background ? '.' : '#';
            s += '\n';
        }
        return s;
    }
};

// Builds a Mask-style picture from a list of covered pixels.
inline std::string MaskOf(int width, int height, const std::vector<std::pair<int, int>>& pixels) {
    std::string s;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            bool on = false;
            for (auto& p : pixels) on = on || (p.first == x && p.second == y);
            s += on ? '#' : '.';
        }
        s += '\n';
    }
    return s;
}

// A vertex that lands on screen point (sx, sy) of a viewport of the given size at origin 0, with
// screen depth z and clip w (the position is pre-multiplied by w).
inline ShadedVertex AtScreen(int width, int height, double sx, double sy, double z = 0.5, double w = 1.0) {
    ShadedVertex v{};
    v.position[0] = static_cast<float>((sx / (width * 0.5) - 1.0) * w);
    v.position[1] = static_cast<float>((1.0 - sy / (height * 0.5)) * w);
    v.position[2] = static_cast<float>(z * w);
    v.position[3] = static_cast<float>(w);
    return v;
}

inline ShadedVertex Clip(float x, float y, float z, float w) {
    ShadedVertex v{};
    v.position[0] = x;
    v.position[1] = y;
    v.position[2] = z;
    v.position[3] = w;
    return v;
}

inline ShadedVertex WithVarying(ShadedVertex v, int index, float x, float y = 0, float z = 0, float w = 0) {
    v.varyings[index][0] = x;
    v.varyings[index][1] = y;
    v.varyings[index][2] = z;
    v.varyings[index][3] = w;
    return v;
}

// Colour = varying 0's x, y, z; enough for every test that needs a visible mark.
inline PixelShaderFunction VaryingColor() {
    return PixelShaderFunction([](const PixelBatch& in, PixelOutput& out) {
        for (int c = 0; c < 4; ++c)
            for (int l = 0; l < kLanes; ++l) out.color.c[c].v[l] = in.varyingCount > 0 ? in.varyings[0].c[c].v[l] : 1.0f;
    });
}

inline PixelShaderFunction Solid(float r, float g, float b) {
    return PixelShaderFunction([=](const PixelBatch&, PixelOutput& out) {
        for (int l = 0; l < kLanes; ++l) {
            out.color.c[0].v[l] = r;
            out.color.c[1].v[l] = g;
            out.color.c[2].v[l] = b;
            out.color.c[3].v[l] = 1.0f;
        }
    });
}

inline RenderState StateFor(const Target& t) {
    RenderState s;
    s.viewport = Viewport{0, 0, static_cast<std::uint32_t>(t.width), static_cast<std::uint32_t>(t.height), 0.0f, 1.0f};
    return s;
}

struct Draw {
    RenderState state;
    std::vector<ShadedVertex> vertices;
    std::vector<std::uint32_t> indices;
    PrimitiveType primitive = PrimitiveType::TriangleList;
    int varyingCount = 1;

    DrawCall For(Target& target, const PixelShader& shader) const {
        DrawCall d;
        d.state = &state;
        d.color = target.Color();
        d.depth = target.Depth();
        d.vertices = vertices.data();
        d.vertexCount = vertices.size();
        d.indices = indices.empty() ? nullptr : indices.data();
        d.indexCount = indices.size();
        d.primitive = primitive;
        std::size_t slots = indices.empty() ? vertices.size() : indices.size();
        d.primitiveCount = primitive == PrimitiveType::TriangleList ? slots / 3 : (slots >= 2 ? slots - 2 : 0);
        d.varyingCount = varyingCount;
        d.shader = &shader;
        return d;
    }
};

// Draws with the tiled rasterizer and, on a copy of the target, with the reference; both must leave
// the same colour and depth. Returns the tiled result.
inline DrawResult RenderChecked(Target& target, const Draw& draw, const PixelShader& shader, unsigned threads = 4) {
    Target copy = target;
    DrawResult reference = DrawReference(draw.For(copy, shader));
    Pool pool(threads);
    Rasterizer rasterizer(pool);
    DrawResult tiled = rasterizer.Draw(draw.For(target, shader));
    EXPECT_EQ(reference.error, tiled.error);
    EXPECT_EQ(copy.Mask(), target.Mask()) << "coverage of the reference (left) and the tiled path differ";
    EXPECT_TRUE(copy.color == target.color) << "reference and tiled colours differ";
    EXPECT_TRUE(copy.depth == target.depth) << "reference and tiled depths differ";
    EXPECT_EQ(reference.stats.pixelsWritten, tiled.stats.pixelsWritten);
    return tiled;
}

}  // namespace standin::raster::testing
