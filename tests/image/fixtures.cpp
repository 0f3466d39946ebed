/*
 * Builds DDS input in memory and compares decoded levels with expected texels, and also handles
 * the tests' scratch files. A test fills a layout, turns it into header bytes, then appends pixels
 * or blocks to the same vector, so the order of the calls is the order in the file. The byte
 * writers share no state; each just extends the vector it is given.
 */
#include "fixtures.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

namespace imagetest {

TempDir::TempDir() {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    // create_directory returns false when the name is already taken, so another number is tried;
    // other failures throw and end the loop.
    for (;;) {
        dir_ = base / ("image-test-" + std::to_string(random()));
        if (std::filesystem::create_directory(dir_)) break;
    }
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty vector, not an error.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void Put16(Bytes& out, std::uint32_t value) {
    // Low byte first, bits above 16 dropped: 0xF800 becomes 00 F8.
    out.push_back(value & 0xFF);
    out.push_back(value >> 8 & 0xFF);
}

void Put32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(value >> (8 * i) & 0xFF);
}

void PutTexels(Bytes& out, const Texels& texels) {
    for (std::uint32_t t : texels) Put32(out, t);
}

Bytes DdsHeader(const DdsLayout& layout) {
    Bytes out = {'D', 'D', 'S', ' '};
    const std::uint32_t flags = 0x1 | 0x2 | 0x4 | 0x1000 | (layout.mipCount ? 0x20000 : 0);
    Put32(out, layout.headerSize);
    Put32(out, flags);
    Put32(out, layout.height);
    Put32(out, layout.width);
    Put32(out, 0);              // pitch or linear size: not needed to read the data
    Put32(out, 0);              // depth
    Put32(out, layout.mipCount);
    // Eleven zero words put the pixel format at byte 76: 4 of magic, 28 of fields, 44 here.
    for (int i = 0; i < 11; ++i) Put32(out, 0);
    Put32(out, 32);             // pixel format size
    Put32(out, layout.pixelFlags);
    Put32(out, layout.fourCC);
    Put32(out, layout.bitCount);
    Put32(out, layout.red);
    Put32(out, layout.green);
    Put32(out, layout.blue);
    Put32(out, layout.alpha);
    // A count of 1 sets the mip flag above but not these caps bits, which need at least two
    // levels.
    Put32(out, 0x1000 | (layout.mipCount > 1 ? 0x400008 : 0));  // caps
    Put32(out, layout.caps2);
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 0);
    return out;
}

::testing::AssertionResult SameTexels(const standin::image::Level& level, std::uint32_t width, std::uint32_t height,
                                      const Texels& expected, int tolerance) {
    if (level.width != width || level.height != height)
        return ::testing::AssertionFailure() << "size " << level.width << "x" << level.height << ", expected "
                                             << width << "x" << height;
    // The loop below indexes both vectors by the same i, so their lengths must match first.
    if (level.texels.size() != expected.size())
        return ::testing::AssertionFailure() << level.texels.size() << " texels, expected " << expected.size();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Channels are compared one by one so a tolerance cannot carry across bytes: 0x0100 and
        // 0x00FF differ by 1 as numbers but by 255 in the low channel.
        for (int shift = 0; shift < 32; shift += 8) {
            const int got = int(level.texels[i] >> shift & 0xFF), want = int(expected[i] >> shift & 0xFF);
            if (std::abs(got - want) > tolerance) {
                char text[96];
                std::snprintf(text, sizeof text, "texel (%zu, %zu) is 0x%08X, expected 0x%08X", i % width,
                              i / width, unsigned(level.texels[i]), unsigned(expected[i]));
                return ::testing::AssertionFailure() << text;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

standin::image::Level Solid(std::uint32_t width, std::uint32_t height, std::uint32_t texel) {
    standin::image::Level level;
    level.width = width;
    level.height = height;
    // Widened before multiplying, so the product is not computed in 32 bits where size_t is
    // larger.
    level.texels.assign(std::size_t(width) * height, texel);
    return level;
}

Bytes ArgbDds(std::uint32_t width, std::uint32_t height, std::uint32_t mipCount) {
    DdsLayout layout;
    layout.width = width;
    layout.height = height;
    layout.mipCount = mipCount;
    layout.pixelFlags = kDdsRgb | kDdsAlphaPixels;
    // Only alpha needs setting; the layout's defaults already give 32 bits and the colour masks.
    layout.alpha = 0xFF000000;
    return DdsHeader(layout);
}

}  // namespace imagetest
