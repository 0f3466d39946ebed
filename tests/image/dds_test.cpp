// DDS files built byte by byte, checked against texels decoded by hand.
#include "fixtures.h"

namespace {

using namespace imagetest;
using standin::image::Image;

constexpr std::uint32_t FourCC(const char (&s)[5]) {
    return std::uint32_t(s[0]) | std::uint32_t(s[1]) << 8 | std::uint32_t(s[2]) << 16 | std::uint32_t(s[3]) << 24;
}

Image DecodeOk(const Bytes& file) {
    Image image;
    const auto status = standin::image::Decode(file.data(), file.size(), image);
    EXPECT_TRUE(status) << standin::image::ErrorName(status.error) << ": " << status.reason;
    return image;
}

// >> Uncompressed formats: one table of 2x1 images, each pixel given as stored.
struct MaskedCase {
    const char* name;
    std::uint32_t flags, bitCount, red, green, blue, alpha;
    Bytes pixels;  // two pixels, little-endian as in the file
    D3DFORMAT format;
    Texels expected;
};

// Named in test listings by its name, not its bytes.
void PrintTo(const MaskedCase& c, std::ostream* out) { *out << c.name; }

class MaskedDds : public ::testing::TestWithParam<MaskedCase> {};

TEST_P(MaskedDds, DecodesBothPixels) {
    const MaskedCase& c = GetParam();
    DdsLayout layout;
    layout.width = 2;
    layout.pixelFlags = c.flags;
    layout.bitCount = c.bitCount;
    layout.red = c.red;
    layout.green = c.green;
    layout.blue = c.blue;
    layout.alpha = c.alpha;
    Bytes file = DdsHeader(layout);
    file.insert(file.end(), c.pixels.begin(), c.pixels.end());

    const Image image = DecodeOk(file);
    EXPECT_EQ(image.format, c.format);
    ASSERT_EQ(image.levels.size(), 1u);
    EXPECT_TRUE(SameTexels(image.levels[0], 2, 1, c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, MaskedDds,
    ::testing::Values(
        MaskedCase{"A8R8G8B8", kDdsRgb | kDdsAlphaPixels, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000,
                   {0x33, 0x22, 0x11, 0x80, 0xFF, 0x00, 0x00, 0x00}, D3DFMT_A8R8G8B8, {0x80112233, 0x000000FF}},
        // The X byte is whatever the writer left; the texel reads as opaque.
        MaskedCase{"X8R8G8B8", kDdsRgb, 32, 0xFF0000, 0xFF00, 0xFF, 0,
                   {0x33, 0x22, 0x11, 0x12, 0x00, 0x00, 0xFF, 0x00}, D3DFMT_X8R8G8B8, {0xFF112233, 0xFFFF0000}},
        MaskedCase{"A8B8G8R8", kDdsRgb | kDdsAlphaPixels, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000,
                   {0x11, 0x22, 0x33, 0x44, 0xFF, 0x00, 0x00, 0xFF}, D3DFMT_A8R8G8B8, {0x44112233, 0xFFFF0000}},
        MaskedCase{"R8G8B8", kDdsRgb, 24, 0xFF0000, 0xFF00, 0xFF, 0, {0x33, 0x22, 0x11, 0x00, 0x00, 0xFF},
                   D3DFMT_X8R8G8B8, {0xFF112233, 0xFFFF0000}},
        // 5 and 6 bits widen by repeating their bits: 0x10 of 5 bits -> 0x84, 0x20 of 6 bits -> 0x82.
        MaskedCase{"R5G6B5", kDdsRgb, 16, 0xF800, 0x07E0, 0x001F, 0, {0x10, 0x84, 0xFF, 0xFF},
                   D3DFMT_X8R8G8B8, {0xFF848284, 0xFFFFFFFF}},
        MaskedCase{"A1R5G5B5", kDdsRgb | kDdsAlphaPixels, 16, 0x7C00, 0x03E0, 0x001F, 0x8000,
                   {0x1F, 0x00, 0x00, 0xFC}, D3DFMT_A8R8G8B8, {0x000000FF, 0xFFFF0000}},
        MaskedCase{"A4R4G4B4", kDdsRgb | kDdsAlphaPixels, 16, 0x0F00, 0x00F0, 0x000F, 0xF000,
                   {0x21, 0x43, 0x0F, 0xF0}, D3DFMT_A8R8G8B8, {0x44332211, 0xFF0000FF}},
        MaskedCase{"L8", kDdsLuminance, 8, 0xFF, 0, 0, 0, {0x00, 0x9A}, D3DFMT_X8R8G8B8,
                   {0xFF000000, 0xFF9A9A9A}},
        MaskedCase{"A8L8", kDdsLuminance | kDdsAlphaPixels, 16, 0xFF, 0, 0, 0xFF00, {0x40, 0x80, 0xFF, 0x00},
                   D3DFMT_A8R8G8B8, {0x80404040, 0x00FFFFFF}},
        MaskedCase{"A8", kDdsAlpha, 8, 0, 0, 0, 0xFF, {0x00, 0x7F}, D3DFMT_A8R8G8B8, {0x00000000, 0x7F000000}}),
    [](const ::testing::TestParamInfo<MaskedCase>& info) { return std::string(info.param.name); });

TEST(MaskedDdsLevels, ReadsTheFilesOwnLevels) {
    DdsLayout layout;
    layout.width = 4;
    layout.height = 2;
    layout.mipCount = 3;
    layout.pixelFlags = kDdsRgb | kDdsAlphaPixels;
    layout.alpha = 0xFF000000;
    Bytes file = DdsHeader(layout);
    const Texels level0 = {1, 2, 3, 4, 5, 6, 7, 8}, level1 = {0xAABBCCDD, 0x11223344}, level2 = {0xDEADBEEF};
    PutTexels(file, level0);
    PutTexels(file, level1);
    PutTexels(file, level2);

    const Image image = DecodeOk(file);
    ASSERT_EQ(image.levels.size(), 3u);
    EXPECT_TRUE(SameTexels(image.levels[0], 4, 2, level0));
    EXPECT_TRUE(SameTexels(image.levels[1], 2, 1, level1));
    EXPECT_TRUE(SameTexels(image.levels[2], 1, 1, level2));
}

// >> DXT blocks. Colours: 0xF800 red, 0x07E0 green, 0x001F blue in R5G6B5.
// Indices 0xE4E4E4E4 put index x at column x of every row.
constexpr std::uint32_t kColumnIndices = 0xE4E4E4E4;

void PutColourBlock(Bytes& out, std::uint32_t c0, std::uint32_t c1, std::uint32_t indices) {
    Put16(out, c0);
    Put16(out, c1);
    Put32(out, indices);
}

Texels Rows(const Texels& row, int count = 4) {
    Texels out;
    for (int i = 0; i < count; ++i) out.insert(out.end(), row.begin(), row.end());
    return out;
}

Bytes DxtFile(const char (&fourCC)[5], std::uint32_t width, std::uint32_t height, std::uint32_t mipCount = 0) {
    DdsLayout layout;
    layout.width = width;
    layout.height = height;
    layout.mipCount = mipCount;
    layout.pixelFlags = kDdsFourCC;
    layout.fourCC = FourCC(fourCC);
    layout.bitCount = 0;
    layout.red = layout.green = layout.blue = 0;
    return DdsHeader(layout);
}

struct Dxt1Case {
    const char* name;
    std::uint32_t c0, c1;
    Texels row;  // indices 0..3 across
};

void PrintTo(const Dxt1Case& c, std::ostream* out) { *out << c.name; }

class Dxt1Block : public ::testing::TestWithParam<Dxt1Case> {};

TEST_P(Dxt1Block, DecodesPalette) {
    const Dxt1Case& c = GetParam();
    Bytes file = DxtFile("DXT1", 4, 4);
    PutColourBlock(file, c.c0, c.c1, kColumnIndices);
    const Image image = DecodeOk(file);
    EXPECT_EQ(image.format, D3DFMT_A8R8G8B8);
    ASSERT_EQ(image.levels.size(), 1u);
    EXPECT_TRUE(SameTexels(image.levels[0], 4, 4, Rows(c.row)));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Dxt1Block,
    ::testing::Values(
        // c0 > c1: four colours, thirds between them.
        Dxt1Case{"FourColours", 0xF800, 0x001F, {0xFFFF0000, 0xFF0000FF, 0xFFAA0055, 0xFF5500AA}},
        // c0 < c1: three colours and transparent black.
        Dxt1Case{"ThreeColoursAndTransparent", 0x001F, 0xF800, {0xFF0000FF, 0xFFFF0000, 0xFF7F007F, 0x00000000}},
        // c0 == c1 is the three-colour mode too.
        Dxt1Case{"EqualEndpoints", 0x07E0, 0x07E0, {0xFF00FF00, 0xFF00FF00, 0xFF00FF00, 0x00000000}}),
    [](const ::testing::TestParamInfo<Dxt1Case>& info) { return std::string(info.param.name); });

TEST(Dxt1Levels, BlocksCoverSmallLevelsAndTheFilesMips) {
    // 8x4: two blocks side by side; then 4x2 and 2x1 and 1x1, one block each, cut to the level.
    Bytes file = DxtFile("DXT1", 8, 4, 4);
    PutColourBlock(file, 0xF800, 0x001F, 0);           // all red
    PutColourBlock(file, 0xF800, 0x001F, 0x55555555);  // all blue
    PutColourBlock(file, 0x07E0, 0x0000, 0);           // green
    PutColourBlock(file, 0x001F, 0x0000, 0);           // blue
    PutColourBlock(file, 0x0000, 0xFFFF, 0xFFFFFFFF);  // transparent (three-colour mode, index 3)

    const Image image = DecodeOk(file);
    ASSERT_EQ(image.levels.size(), 4u);
    EXPECT_TRUE(SameTexels(image.levels[0], 8, 4,
                           Rows({0xFFFF0000, 0xFFFF0000, 0xFFFF0000, 0xFFFF0000, 0xFF0000FF, 0xFF0000FF,
                                 0xFF0000FF, 0xFF0000FF})));
    EXPECT_TRUE(SameTexels(image.levels[1], 4, 2, Texels(8, 0xFF00FF00)));
    EXPECT_TRUE(SameTexels(image.levels[2], 2, 1, Texels(2, 0xFF0000FF)));
    EXPECT_TRUE(SameTexels(image.levels[3], 1, 1, {0x00000000}));
}

TEST(Dxt1Levels, EdgeBlocksAreCut) {
    // 5x3: two blocks wide, one high; only the texels inside the level are kept.
    Bytes file = DxtFile("DXT1", 5, 3);
    PutColourBlock(file, 0xF800, 0x001F, kColumnIndices);
    PutColourBlock(file, 0x07E0, 0x0000, 0);
    const Image image = DecodeOk(file);
    const Texels row = {0xFFFF0000, 0xFF0000FF, 0xFFAA0055, 0xFF5500AA, 0xFF00FF00};
    EXPECT_TRUE(SameTexels(image.levels[0], 5, 3, Rows(row, 3)));
}

TEST(Dxt3Block, ExplicitAlphaAndAlwaysFourColours) {
    Bytes file = DxtFile("DXT3", 4, 4);
    // Texel i has alpha nibble i, low nibble first.
    file.insert(file.end(), {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE});
    // c0 < c1 would be the three-colour mode in DXT1; DXT3 always reads four colours.
    PutColourBlock(file, 0x07E0, 0xF800, kColumnIndices);
    const Image image = DecodeOk(file);
    EXPECT_EQ(image.format, D3DFMT_A8R8G8B8);
    const std::uint32_t rgb[4] = {0x00FF00, 0xFF0000, 0x55AA00, 0xAA5500};
    Texels expected;
    for (std::uint32_t i = 0; i < 16; ++i) expected.push_back((i * 17) << 24 | rgb[i % 4]);
    EXPECT_TRUE(SameTexels(image.levels[0], 4, 4, expected));
}

void PutAlphaBlock(Bytes& out, unsigned a0, unsigned a1, const unsigned (&codes)[16]) {
    out.push_back(std::uint8_t(a0));
    out.push_back(std::uint8_t(a1));
    std::uint64_t bits = 0;
    for (int i = 0; i < 16; ++i) bits |= std::uint64_t(codes[i]) << (3 * i);
    for (int i = 0; i < 6; ++i) out.push_back(bits >> (8 * i) & 0xFF);
}

TEST(Dxt5Block, BothAlphaModes) {
    // 8x4: left block with a0 > a1 (eight alpha values), right block with a0 <= a1 (six, plus 0 and 255).
    const unsigned codes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0};
    Bytes file = DxtFile("DXT5", 8, 4);
    PutAlphaBlock(file, 255, 0, codes);
    PutColourBlock(file, 0x0000, 0xFFFF, 0xFFFFFFFF);  // index 3 of four colours: 170 grey
    PutAlphaBlock(file, 40, 90, codes);
    PutColourBlock(file, 0x0000, 0xFFFF, 0xAAAAAAAA);  // index 2: 85 grey

    const unsigned eight[8] = {255, 0, 218, 182, 145, 109, 72, 36};
    const unsigned six[8] = {40, 90, 50, 60, 70, 80, 0, 255};
    Texels expected(32);
    for (int i = 0; i < 16; ++i) {
        const int x = i % 4, y = i / 4;
        expected[y * 8 + x] = eight[codes[i]] << 24 | 0xAAAAAA;
        expected[y * 8 + 4 + x] = six[codes[i]] << 24 | 0x555555;
    }
    const Image image = DecodeOk(file);
    EXPECT_EQ(image.format, D3DFMT_A8R8G8B8);
    EXPECT_TRUE(SameTexels(image.levels[0], 8, 4, expected));
}

}  // namespace
