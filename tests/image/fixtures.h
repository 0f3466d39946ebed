// Small fixtures for the image tests: a temporary folder, DDS files built byte by byte, and a texel
// comparison that names the first differing texel.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "d3dx9/image/image.h"

namespace imagetest {

using Bytes = std::vector<unsigned char>;
using Texels = std::vector<std::uint32_t>;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

private:
    std::filesystem::path dir_;
};

Bytes ReadAll(const std::string& path);
void WriteAll(const std::string& path, const Bytes& bytes);

// DDS pixel-format flags and header fields used by the tests.
constexpr std::uint32_t kDdsAlphaPixels = 0x1, kDdsAlpha = 0x2, kDdsFourCC = 0x4, kDdsRgb = 0x40,
                        kDdsLuminance = 0x20000;
constexpr std::uint32_t kDdsCubeMap = 0x200;

struct DdsLayout {
    std::uint32_t width = 1, height = 1;
    std::uint32_t mipCount = 0;  // written with the MIPMAPCOUNT flag when non-zero
    std::uint32_t pixelFlags = kDdsRgb;
    std::uint32_t fourCC = 0;
    std::uint32_t bitCount = 32;
    std::uint32_t red = 0x00FF0000, green = 0x0000FF00, blue = 0x000000FF, alpha = 0;
    std::uint32_t caps2 = 0;
    std::uint32_t headerSize = 124;
};

Bytes DdsHeader(const DdsLayout& layout);  // "DDS " and the 124-byte header
// The header of an uncompressed 32-bit DDS with alpha (A8R8G8B8 masks).
Bytes ArgbDds(std::uint32_t width, std::uint32_t height, std::uint32_t mipCount = 0);
void Put16(Bytes& out, std::uint32_t value);
void Put32(Bytes& out, std::uint32_t value);
void PutTexels(Bytes& out, const Texels& texels);  // 32-bit little-endian pixels

// All texels equal within `tolerance` per channel; otherwise the first difference, both values.
::testing::AssertionResult SameTexels(const standin::image::Level& level, std::uint32_t width, std::uint32_t height,
                                      const Texels& expected, int tolerance = 0);

// A level of one colour.
standin::image::Level Solid(std::uint32_t width, std::uint32_t height, std::uint32_t texel);

}  // namespace imagetest
