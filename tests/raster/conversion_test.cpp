// Depth quantisation, colour conversion and the colour write mask, alone and as every raster path
// writes them (depth comparison is tested through drawing, in pipeline_test).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/cpu.h"
#include "d3d9/raster/rasterizer.h"
#include "raster_fixture.h"

namespace standin::raster {
namespace {

// Largest float whose exact value times `scale` stays below `boundary`, and the next one up.
std::pair<float, float> Straddle(double boundary, double scale) {
    // The quotient rounded to float may lie on either side of the boundary, so it is only a
    // starting point. The products below are taken in double, where a float times 255 or 65535 is
    // exact.
    float f = static_cast<float>(boundary / scale);
    // Only one of the two has to move. If f reaches the boundary it is already the upper value and
    // below steps down; otherwise above steps up. Either way the two end as neighbouring floats.
    float below = f, above = f;
    while (static_cast<double>(below) * scale >= boundary) below = std::nextafter(below, 0.0f);
    while (static_cast<double>(above) * scale < boundary) above = std::nextafter(above, 2.0f);
    return {below, above};
}

TEST(QuantizeDepth16, RoundsToNearestAtHalfStepsAndClamps) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float z;
        std::uint16_t expected;
    } cases[] = {
        {0.0f, 0},          {1.0f, 0xFFFF},     {0.5f, 32768},  // 32767.5 rounds up
        {-0.25f, 0},        {1.5f, 0xFFFF},     {nan, 0},
        {0.25f, 16384},     {1.0f / 65535.0f, 1},
        {0.4f / 65535.0f, 0}, {0.6f / 65535.0f, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(QuantizeDepth16(c.z), c.expected) << "z = " << c.z;
    for (int k : {0, 1, 1000, 32767, 65533}) {
        auto [below, above] = Straddle(k + 0.5, 65535.0);
        EXPECT_EQ(QuantizeDepth16(below), k) << "z = " << below;
        EXPECT_EQ(QuantizeDepth16(above), k + 1) << "z = " << above;
    }
}

TEST(UnormByte, RoundsAtEveryHalfStepAndClamps) {
    // floor(c * 255 + 0.5) taken exactly: the value just below (k + 0.5) / 255 gives k, the one at or
    // just above gives k + 1, for every step.
    for (int k = 0; k < 255; ++k) {
        auto [below, above] = Straddle(k + 0.5, 255.0);
        EXPECT_EQ(UnormByte(below), k) << "c = " << below;
        EXPECT_EQ(UnormByte(above), k + 1) << "c = " << above;
    }
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float c;
        int expected;
    } cases[] = {{0.0f, 0},   {1.0f, 255},  {0.5f, 128}, {-1.0f, 0}, {2.0f, 255},
                 {inf, 255},  {-inf, 0},    {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (const Case& c : cases) EXPECT_EQ(UnormByte(c.c), c.expected) << "c = " << c.c;
}

// Per pixel, a channel value given by a table; lanes independent or not, so that the blocks are
// shaded one at a time or many together.
class TableColor final : public PixelShader {
public:
    // The table is kept by reference and must outlive the shader.
    TableColor(const std::vector<float>& values, int width, bool independent)
        : values_(values), width_(width), independent_(independent) {}
    void Shade(const PixelBatch& in, PixelOutput& out) const override {
        for (int l = 0; l < kLanes; ++l) {
            // The lanes of a batch lie in rows of four from (x0, y0), so lane 6 is the pixel at
            // (x0 + 2, y0 + 1). With a width of 64 and a batch at (8, 4) that is index 5 * 64 + 10
            // = 330.
            const std::size_t i = static_cast<std::size_t>(in.y0 + l / 4) * width_ + (in.x0 + l % 4);
            // The channels read 97 entries apart, so they differ within a pixel and a swapped
            // channel shows up. The index wraps at the end of the table: with 517 values, pixel
            // 500 takes its green from 597 - 517 = 80.
            for (int c = 0; c < 3; ++c) out.color.c[c].v[l] = values_[(i + c * 97) % values_.size()];
            out.color.c[3].v[l] = 1.0f;
        }
    }
    // The answer is set by the test and does not depend on what Shade does, so the same colours
    // can be drawn both ways.
    bool LanesIndependent() const override { return independent_; }

private:
    const std::vector<float>& values_;
    int width_;
    bool independent_;
};

TEST(UnormByte, EveryRasterPathWritesWhatItGives) {
    // The colour written by the rasterizer's own conversions, on each path and whether blocks are
    // shaded alone or together, against UnormByte: the values either side of every half step, and
    // those out of range.
    std::vector<float> values = {-0.0f, -1e-30f, 1e-40f, 2.0f, std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    for (int k = 0; k < 255; ++k) {
        auto [below, above] = Straddle(k + 0.5, 255.0);
        values.push_back(below);
        values.push_back(above);
    }
    const int width = 64, height = 16;
    testing::Draw quad;
    quad.state.viewport = Viewport{0, 0, width, height, 0, 1};
    quad.varyingCount = 0;
    for (auto [x, y] : {std::pair{0, 0}, {width, 0}, {0, height}, {width, 0}, {width, height}, {0, height}})
        quad.vertices.push_back(testing::AtScreen(width, height, x, y));
    for (cpu::Isa path : {cpu::Widest(), cpu::Isa::Portable}) {
        cpu::UseAtMost(path);
        for (bool independent : {true, false}) {
            SCOPED_TRACE(independent ? "blocks together" : "blocks alone");
            TableColor shader(values, width, independent);
            testing::Target target(width, height);
            Pool pool(1);
            Rasterizer rasterizer(pool);
            ASSERT_TRUE(rasterizer.Draw(quad.For(target, shader)).ok());
            for (int i = 0; i < width * height; ++i) {
                std::uint32_t expected = 0;
                for (int c = 0; c < 3; ++c)
                    expected |= std::uint32_t{UnormByte(values[(i + c * 97) % values.size()])} << (16 - 8 * c);
                ASSERT_EQ(target.color[i], expected) << "pixel " << i << (path != cpu::Isa::Portable ? ", vector path" : "");
            }
        }
    }
    cpu::UseWidest();
}

// Per pixel, the depth a table gives, written by the shader.
class TableDepth final : public PixelShader {
public:
    TableDepth(const std::vector<float>& values, int width) : values_(values), width_(width) {}
    void Shade(const PixelBatch& in, PixelOutput& out) const override {
        for (int l = 0; l < kLanes; ++l) {
            const std::size_t i = static_cast<std::size_t>(in.y0 + l / 4) * width_ + (in.x0 + l % 4);
            // The depth comes from the table and not from the triangle, so it can be out of range
            // or NaN, which a flat quad would not produce.
            out.depth.v[l] = values_[i % values_.size()];
            for (int c = 0; c < 4; ++c) out.color.c[c].v[l] = 1.0f;
        }
        // The shader states twice that it gives depth: here for the batch just shaded, and in
        // WritesDepth for the shader as a whole.
        out.writesDepth = true;
    }
    bool WritesDepth() const override { return true; }

private:
    // Not a copy: the vector belongs to the test and must live as long as the shader.
    const std::vector<float>& values_;
    int width_;
};

TEST(QuantizeDepth16, EveryRasterPathWritesWhatItGives) {
    // The depths each path stores against QuantizeDepth16: either side of every half step, and the
    // values out of range.
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> values = {-0.0f, -1e-30f, 1e-40f, 1e-45f, 2.0f, std::numeric_limits<float>::quiet_NaN(), inf, -inf,
                                 std::nextafter(1.0f, 0.0f), std::nextafter(1.0f, 2.0f)};
    for (int k = 0; k < 65535; ++k) {
        auto [below, above] = Straddle(k + 0.5, 65535.0);
        values.push_back(below);
        values.push_back(above);
    }
    const int width = 512, height = static_cast<int>(values.size() + width - 1) / width;
    testing::Draw quad;
    quad.state.viewport = Viewport{0, 0, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 0, 1};
    quad.state.depthFunc = CompareFunc::Always;
    quad.varyingCount = 0;
    for (auto [x, y] : {std::pair{0, 0}, {width, 0}, {0, height}, {width, 0}, {width, height}, {0, height}})
        quad.vertices.push_back(testing::AtScreen(width, height, x, y));
    TableDepth shader(values, width);
    for (cpu::Isa path : {cpu::Widest(), cpu::Isa::Portable}) {
        cpu::UseAtMost(path);
        testing::Target target(width, height);
        Pool pool(1);
        Rasterizer rasterizer(pool);
        ASSERT_TRUE(rasterizer.Draw(quad.For(target, shader)).ok());
        for (std::size_t i = 0; i < target.depth.size(); ++i)
            ASSERT_EQ(target.depth[i], QuantizeDepth16(values[i % values.size()]))
                << "z = " << values[i % values.size()] << (path != cpu::Isa::Portable ? ", vector path" : "");
    }
    cpu::UseWidest();
}

TEST(MergeColor, WritesOnlyEnabledChannelsAndKeepsX) {
    // Each byte of the old pixel differs from the others and from the new values, so a channel
    // that was wrongly kept or overwritten is visible.
    const std::uint32_t old = 0xAB123456;
    struct Case {
        std::uint32_t mask;
        std::uint32_t expected;
    } cases[] = {
        {0, 0xAB123456},
        {kWriteRed, 0xABFF3456},
        {kWriteGreen, 0xAB128056},
        {kWriteBlue, 0xAB123400},
        {kWriteAlpha, 0xAB123456},
        {kWriteRed | kWriteGreen | kWriteBlue | kWriteAlpha, 0xABFF8000},
    };
    // The new colour converts to FF, 80 and 00 for red, green and blue. Red alone turns 12 into FF
    // and gives 0xABFF3456. The top byte stays AB even with the alpha bit set, so the alpha mask
    // alone changes nothing.
    for (const Case& c : cases)
        EXPECT_EQ(MergeColor(old, 1.0f, 0.5f, 0.0f, c.mask), c.expected) << "mask " << c.mask;
}

}  // namespace
}  // namespace standin::raster
