// Texture sizes and mip chains: power-of-two rounding, the size limit, the box filter, and a file's own
// levels.
#include <stb_image_write.h>

#include "fixtures.h"

namespace {

using namespace imagetest;
using standin::image::Image;
using standin::image::Level;

constexpr std::uint32_t kColour = 0x80402010;

struct SizeCase {
    std::uint32_t width, height;              // of the file
    std::uint32_t textureWidth, textureHeight;
    std::size_t levels;
};

void PrintTo(const SizeCase& c, std::ostream* out) {
    *out << c.width << "x" << c.height << " as " << c.textureWidth << "x" << c.textureHeight << ", " << c.levels << " levels";
}

class TextureSize : public ::testing::TestWithParam<SizeCase> {};

// Every level halves the one above (at least 1) down to 1x1, and a single colour survives the resample
// and the box filter unchanged.
TEST_P(TextureSize, RoundsUpAndBuildsTheFullChain) {
    const SizeCase& c = GetParam();
    Image image;
    image.format = D3DFMT_A8R8G8B8;
    image.levels.push_back(Solid(c.width, c.height, kColour));
    ASSERT_TRUE(standin::image::MakeTextureLevels(image));
    ASSERT_EQ(image.levels.size(), c.levels);
    std::uint32_t w = c.textureWidth, h = c.textureHeight;
    for (const Level& level : image.levels) {
        EXPECT_TRUE(SameTexels(level, w, h, Texels(std::size_t(w) * h, kColour)));
        w = w > 1 ? w / 2 : 1;
        h = h > 1 ? h / 2 : 1;
    }
    EXPECT_EQ(image.levels.back().width, 1u);
    EXPECT_EQ(image.levels.back().height, 1u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TextureSize,
                         ::testing::Values(SizeCase{100, 60, 128, 64, 8}, SizeCase{1, 1, 1, 1, 1},
                                           SizeCase{3, 5, 4, 8, 4}, SizeCase{256, 1, 256, 1, 9},
                                           SizeCase{64, 64, 64, 64, 7}, SizeCase{4097, 3, 4096, 4, 13},
                                           SizeCase{5000, 10, 4096, 16, 13}, SizeCase{8192, 2, 4096, 2, 13}));

TEST(TextureSize, NonPowerOfTwoFileBecomesPowerOfTwoTexture) {
    constexpr int w = 100, h = 60;
    std::vector<unsigned char> rgb(std::size_t(w) * h * 3);
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = 0x40;
        rgb[i + 1] = 0x20;
        rgb[i + 2] = 0x10;
    }
    TempDir dir;
    const std::string path = dir.Path("odd.png");
    ASSERT_TRUE(stbi_write_png(path.c_str(), w, h, 3, rgb.data(), w * 3));

    Image image;
    ASSERT_TRUE(standin::image::LoadTextureFile(path.c_str(), image));
    EXPECT_EQ(image.format, D3DFMT_X8R8G8B8);
    ASSERT_EQ(image.levels.size(), 8u);
    EXPECT_TRUE(SameTexels(image.levels[0], 128, 64, Texels(128 * 64, 0xFF402010)));
    EXPECT_TRUE(SameTexels(image.levels[7], 1, 1, {0xFF402010}));
}

// A resample keeps the picture: the left half red and the right half blue of a 6x2 image stay so at
// 8x2 away from the seams, where the filter blends them (the image wraps, so its edges are seams too).
TEST(TextureSize, ResampleKeepsThePicture) {
    Level source = Solid(6, 2, 0xFFFF0000);
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 3; x < 6; ++x) source.texels[y * 6 + x] = 0xFF0000FF;
    Level out;
    ASSERT_TRUE(standin::image::Resample(source, 8, 2, out));
    ASSERT_EQ(out.texels.size(), 16u);
    for (std::uint32_t y = 0; y < 2; ++y) {
        EXPECT_EQ(out.texels[y * 8 + 2], 0xFFFF0000u);
        EXPECT_EQ(out.texels[y * 8 + 5], 0xFF0000FFu);
        // The edges wrap: the first column takes some of the last one's blue, the last some red.
        EXPECT_GT(out.texels[y * 8] & 0xFF, 0u);
        EXPECT_GT(out.texels[y * 8 + 7] >> 16 & 0xFF, 0u);
    }
}

// >> Box filter: each texel the mean of 2x2, rounded to nearest with halves up.
TEST(BoxFilter, TwoByTwoRoundsEachChannel) {
    Level level;
    level.width = level.height = 2;
    // Per channel sums, from the low byte up: 1, 2, 6, 1020.
    level.texels = {0xFF000000, 0xFF020100, 0xFF030001, 0xFF010100};
    const Level out = standin::image::BoxDownsample(level);
    EXPECT_TRUE(SameTexels(out, 1, 1, {0xFF020100}));
}

TEST(BoxFilter, FourByFourChain) {
    Image image;
    image.format = D3DFMT_X8R8G8B8;
    Level level;
    level.width = level.height = 4;
    // Quadrants of 0x00, 0x40, 0x80 and 0xC0 in the blue channel, with one texel off in each.
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 4; ++x) {
            const std::uint32_t quadrant = (y / 2) * 2 + x / 2;
            const std::uint32_t odd = (x % 2 == 1 && y % 2 == 1) ? 4 : 0;
            level.texels.push_back(0xFF000000u | (quadrant * 0x40 + odd));
        }
    image.levels.push_back(level);
    ASSERT_TRUE(standin::image::MakeTextureLevels(image));
    ASSERT_EQ(image.levels.size(), 3u);
    EXPECT_TRUE(SameTexels(image.levels[0], 4, 4, level.texels));
    EXPECT_TRUE(SameTexels(image.levels[1], 2, 2, {0xFF000001, 0xFF000041, 0xFF000081, 0xFF0000C1}));
    EXPECT_TRUE(SameTexels(image.levels[2], 1, 1, {0xFF000061}));
}

TEST(BoxFilter, OneTexelHighLevelsAverageTwo) {
    Level level;
    level.width = 4;
    level.height = 1;
    level.texels = {0x00000000, 0x00000003, 0x10101010, 0x20202020};
    const Level half = standin::image::BoxDownsample(level);
    EXPECT_TRUE(SameTexels(half, 2, 1, {0x00000002, 0x18181818}));
    EXPECT_TRUE(SameTexels(standin::image::BoxDownsample(half), 1, 1, {0x0C0C0C0D}));
}

// >> A file's own levels

TEST(FileLevels, StoredLevelsAreKeptCompletedOrReplaced) {
    Texels ramp;  // a level 1 that the box filter would not make of level 0
    for (std::uint32_t i = 0; i < 16; ++i) ramp.push_back(0xFF000000u | i * 0x10);
    const Level ramp2 = standin::image::BoxDownsample(Level{4, 4, ramp});
    struct Case {
        const char* name;
        std::uint32_t width, height;
        std::vector<Texels> stored;
        std::vector<Level> expected;  // the loaded texture's levels
    } cases[] = {
        {"a full chain is kept as stored", 4, 4,
         {Texels(16, 0xFF101010), Texels(4, 0xFF808080), Texels(1, 0x00FFFFFF)},
         {Solid(4, 4, 0xFF101010), Solid(2, 2, 0xFF808080), Solid(1, 1, 0x00FFFFFF)}},
        {"a partial chain is completed from its last level", 8, 8, {Texels(64, 0xFF101010), ramp},
         {Solid(8, 8, 0xFF101010), Level{4, 4, ramp}, ramp2, standin::image::BoxDownsample(ramp2)}},
        // 6x6 rounds up to 8x8, which none of the file's levels has: the chain is made from level 0.
        {"a resampled file builds its own chain", 6, 6,
         {Texels(36, 0xFF202020), Texels(9, 0xFF999999), Texels(1, 0xFF999999)},
         {Solid(8, 8, 0xFF202020), Solid(4, 4, 0xFF202020), Solid(2, 2, 0xFF202020), Solid(1, 1, 0xFF202020)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = ArgbDds(c.width, c.height, static_cast<std::uint32_t>(c.stored.size()));
        for (const Texels& level : c.stored) PutTexels(file, level);
        Image image;
        ASSERT_TRUE(standin::image::LoadTexture(file.data(), file.size(), image));
        ASSERT_EQ(image.levels.size(), c.expected.size());
        for (std::size_t l = 0; l < c.expected.size(); ++l)
            EXPECT_TRUE(SameTexels(image.levels[l], c.expected[l].width, c.expected[l].height, c.expected[l].texels))
                << "level " << l;
    }
}

TEST(FileLevels, LevelThatFitsTheSizeLimitIsUsed) {
    // 8192x1 is halved to 4096x1, the size of the file's second level: that level becomes level 0.
    Image image;
    image.format = D3DFMT_X8R8G8B8;
    image.levels.push_back(Solid(8192, 1, 0xFF111111));
    image.levels.push_back(Solid(4096, 1, 0xFF222222));
    ASSERT_TRUE(standin::image::MakeTextureLevels(image));
    ASSERT_EQ(image.levels.size(), 13u);
    EXPECT_TRUE(SameTexels(image.levels[0], 4096, 1, Texels(4096, 0xFF222222)));
    EXPECT_TRUE(SameTexels(image.levels[12], 1, 1, {0xFF222222}));
}

}  // namespace
