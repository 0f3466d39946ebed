// Files written with stb_image_write read back: format chosen from the file's channels, texels as
// 0xAARRGGBB with rows top to bottom.
#include <stb_image_write.h>

#include <cmath>
#include <functional>

#include "fixtures.h"

namespace {

using namespace imagetest;
using standin::image::Image;

constexpr int kWidth = 4, kHeight = 2;

// RGBA bytes of the 4x2 source, distinct in every channel so that a swapped channel or a flipped row
// shows.
const unsigned char kRgba[kWidth * kHeight * 4] = {
    255, 0,   0,   255, 0,   255, 0,   128, 0, 0, 255, 0,   255, 255, 255, 255,
    10,  20,  30,  40,  200, 100, 50,  25,  0, 0, 0,   255, 128, 128, 128, 200,
};

std::vector<unsigned char> Channels(int comps) {
    std::vector<unsigned char> out;
    for (int i = 0; i < kWidth * kHeight; ++i) {
        const unsigned char* p = kRgba + 4 * i;
        if (comps == 1) out.push_back(p[0]);
        if (comps == 2) out.insert(out.end(), {p[0], p[3]});
        if (comps == 3) out.insert(out.end(), {p[0], p[1], p[2]});
        if (comps == 4) out.insert(out.end(), p, p + 4);
    }
    return out;
}

Texels Expected(int comps) {
    Texels out;
    for (int i = 0; i < kWidth * kHeight; ++i) {
        const unsigned char* p = kRgba + 4 * i;
        const std::uint32_t a = comps == 2 || comps == 4 ? p[3] : 0xFF;
        const std::uint32_t r = p[0], g = comps >= 3 ? p[1] : p[0], b = comps >= 3 ? p[2] : p[0];
        out.push_back(a << 24 | r << 16 | g << 8 | b);
    }
    return out;
}

using Writer = std::function<int(const char* path, int comps, const void* data)>;

struct WrittenCase {
    const char* name;
    const char* file;
    int comps;
    D3DFORMAT format;
    Writer write;
};

// Named in test listings by its name, not its bytes.
void PrintTo(const WrittenCase& c, std::ostream* out) { *out << c.name; }

const Writer kPng = [](const char* path, int comps, const void* data) {
    return stbi_write_png(path, kWidth, kHeight, comps, data, kWidth * comps);
};
const Writer kBmp = [](const char* path, int comps, const void* data) {
    return stbi_write_bmp(path, kWidth, kHeight, comps, data);
};
const Writer kTga = [](const char* path, int comps, const void* data) {
    return stbi_write_tga(path, kWidth, kHeight, comps, data);
};

class WrittenImage : public ::testing::TestWithParam<WrittenCase> {};

TEST_P(WrittenImage, ReadsBackFormatAndTexels) {
    const WrittenCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.Path(c.file);
    const std::vector<unsigned char> data = Channels(c.comps);
    ASSERT_TRUE(c.write(path.c_str(), c.comps, data.data()));

    Image image;
    const auto status = standin::image::DecodeFile(path.c_str(), image);
    ASSERT_TRUE(status) << standin::image::ErrorName(status.error) << ": " << status.reason;
    EXPECT_EQ(image.format, c.format);
    ASSERT_EQ(image.levels.size(), 1u);
    EXPECT_TRUE(SameTexels(image.levels[0], kWidth, kHeight, Expected(c.comps)));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, WrittenImage,
    ::testing::Values(WrittenCase{"PngGrey", "grey.png", 1, D3DFMT_X8R8G8B8, kPng},
                      WrittenCase{"PngGreyAlpha", "grey-alpha.png", 2, D3DFMT_A8R8G8B8, kPng},
                      WrittenCase{"PngRgb", "rgb.png", 3, D3DFMT_X8R8G8B8, kPng},
                      WrittenCase{"PngRgba", "rgba.png", 4, D3DFMT_A8R8G8B8, kPng},
                      WrittenCase{"BmpRgb", "rgb.bmp", 3, D3DFMT_X8R8G8B8, kBmp},
                      WrittenCase{"BmpRgba", "rgba.bmp", 4, D3DFMT_A8R8G8B8, kBmp},
                      WrittenCase{"TgaRgb", "rgb.tga", 3, D3DFMT_X8R8G8B8, kTga},
                      WrittenCase{"TgaRgba", "rgba.tga", 4, D3DFMT_A8R8G8B8, kTga}),
    [](const ::testing::TestParamInfo<WrittenCase>& info) { return std::string(info.param.name); });

// JPEG is lossy: a smooth gradient at the highest quality comes back within a few steps per channel.
TEST(JpegImage, ReadsBackWithinTolerance) {
    constexpr int w = 16, h = 16;
    std::vector<unsigned char> rgb;
    Texels expected;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const unsigned r = x * 16, g = y * 16, b = 128;
            rgb.insert(rgb.end(), {(unsigned char)r, (unsigned char)g, (unsigned char)b});
            expected.push_back(0xFF000000u | r << 16 | g << 8 | b);
        }
    TempDir dir;
    const std::string path = dir.Path("gradient.jpg");
    ASSERT_TRUE(stbi_write_jpg(path.c_str(), w, h, 3, rgb.data(), 100));

    Image image;
    ASSERT_TRUE(standin::image::DecodeFile(path.c_str(), image));
    EXPECT_EQ(image.format, D3DFMT_X8R8G8B8);
    ASSERT_EQ(image.levels.size(), 1u);
    EXPECT_TRUE(SameTexels(image.levels[0], w, h, expected, 6));
}

// HDR is mapped to 8 bits by clamping to 1 and a 2.2 gamma.
TEST(HdrImage, ToneMapsToEightBits) {
    const float values[] = {0.0f, 0.25f, 1.0f, 4.0f};
    std::vector<float> rgb;
    Texels expected;
    for (float v : values) {
        rgb.insert(rgb.end(), {v, v, v});
        const std::uint32_t c = std::uint32_t(std::lround(std::pow(std::fmin(v, 1.0f), 1.0 / 2.2) * 255));
        expected.push_back(0xFF000000u | c << 16 | c << 8 | c);
    }
    TempDir dir;
    const std::string path = dir.Path("light.hdr");
    ASSERT_TRUE(stbi_write_hdr(path.c_str(), 4, 1, 3, rgb.data()));

    Image image;
    ASSERT_TRUE(standin::image::DecodeFile(path.c_str(), image));
    EXPECT_EQ(image.format, D3DFMT_X8R8G8B8);
    ASSERT_EQ(image.levels.size(), 1u);
    EXPECT_TRUE(SameTexels(image.levels[0], 4, 1, expected, 1));
}

// Netpbm files are text headers and raw samples; built here by hand.
TEST(NetpbmImage, ReadsColourAndGrey) {
    const std::string ppmHeader = "P6\n2 1\n255\n", pgmHeader = "P5\n2 1\n255\n";
    Bytes ppm(ppmHeader.begin(), ppmHeader.end());
    ppm.insert(ppm.end(), {255, 128, 0, 1, 2, 3});
    Bytes pgm(pgmHeader.begin(), pgmHeader.end());
    pgm.insert(pgm.end(), {7, 250});

    Image image;
    ASSERT_TRUE(standin::image::Decode(ppm.data(), ppm.size(), image));
    EXPECT_EQ(image.format, D3DFMT_X8R8G8B8);
    EXPECT_TRUE(SameTexels(image.levels[0], 2, 1, {0xFFFF8000u, 0xFF010203u}));
    ASSERT_TRUE(standin::image::Decode(pgm.data(), pgm.size(), image));
    EXPECT_EQ(image.format, D3DFMT_X8R8G8B8);
    EXPECT_TRUE(SameTexels(image.levels[0], 2, 1, {0xFF070707u, 0xFFFAFAFAu}));
}

// A GIF of two 1x1 frames, red then blue, built by hand: the first frame is the image. Palettised
// images may carry transparency, so they become A8R8G8B8.
TEST(GifImage, ReadsTheFirstFrame) {
    const Bytes gif = {
        'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0,  // screen 1x1, two-colour global palette
        0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF,                    // red, blue
        0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0,  // frame: clear, index 0, end
        0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x4C, 0x01, 0,  // frame: clear, index 1, end
        0x3B,
    };
    Image image;
    const auto status = standin::image::Decode(gif.data(), gif.size(), image);
    ASSERT_TRUE(status) << status.reason;
    EXPECT_EQ(image.format, D3DFMT_A8R8G8B8);
    EXPECT_TRUE(SameTexels(image.levels[0], 1, 1, {0xFFFF0000u}));
}

// A power-of-two image becomes a texture unchanged at level 0, with its full chain below.
TEST(WrittenImageTexture, PowerOfTwoLevelZeroIsTheFile) {
    TempDir dir;
    const std::string path = dir.Path("rgba.png");
    ASSERT_TRUE(kPng(path.c_str(), 4, kRgba));

    Image image;
    ASSERT_TRUE(standin::image::LoadTextureFile(path.c_str(), image));
    EXPECT_EQ(image.format, D3DFMT_A8R8G8B8);
    ASSERT_EQ(image.levels.size(), 3u);  // 4x2, 2x1, 1x1
    EXPECT_TRUE(SameTexels(image.levels[0], kWidth, kHeight, Expected(4)));
    EXPECT_EQ(image.levels[1].width, 2u);
    EXPECT_EQ(image.levels[1].height, 1u);
    EXPECT_EQ(image.levels[2].width, 1u);
    EXPECT_EQ(image.levels[2].height, 1u);
}

}  // namespace
