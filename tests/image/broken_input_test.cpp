// Broken, hostile and absurd inputs: each refused with its id and a reason, never read past the end.
// (Run under the sanitizer build to see the last part hold.)
#include <stb_image_write.h>

#include <d3dx9.h>

#include <cstring>

#include "fixtures.h"

namespace {

using namespace imagetest;
using standin::image::Error;
using standin::image::Image;

// The count is the caller's and is not checked against the header, so a file can carry fewer
// texels than its own width and height call for.
Bytes WithTexels(Bytes file, std::size_t count) {
    file.resize(file.size() + 4 * count, 0x7F);
    return file;
}

// Puts dataBytes zero bytes behind the header, whatever size the layout claims; 0 leaves the
// header alone.
Bytes Dds(DdsLayout layout, std::size_t dataBytes) {
    Bytes file = DdsHeader(layout);
    file.resize(file.size() + dataBytes, 0);
    return file;
}

DdsLayout Layout(std::uint32_t width, std::uint32_t height) {
    DdsLayout layout;
    layout.width = width;
    layout.height = height;
    return layout;
}

// Only the FourCC flag and code are set; bitCount and the colour masks keep their DdsLayout
// defaults.
DdsLayout Dxt1Spec(std::uint32_t width, std::uint32_t height) {
    DdsLayout layout = Layout(width, height);
    layout.pixelFlags = kDdsFourCC;
    layout.fourCC = 0x31545844;  // "DXT1"
    return layout;
}

Bytes Png(int width, int height) {
    std::vector<unsigned char> rgb(std::size_t(width) * height * 3, 0x55);
    Bytes out;
    // The callback appends to the vector passed as context, so the result is right even if the
    // encoder hands over its output in several pieces.
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            auto* bytes = static_cast<unsigned char*>(data);
            static_cast<Bytes*>(context)->insert(static_cast<Bytes*>(context)->end(), bytes, bytes + size);
        },
        &out, width, height, 3, rgb.data(), width * 3);
    return out;
}

// A valid PNG whose header claims another size (stb_image does not check the chunk checksum).
Bytes PngClaiming(std::uint32_t width, std::uint32_t height) {
    // The 8-byte signature, 4-byte chunk length and 4-byte chunk type put the width at offset 16
    // and the height at 20. A width of 65536 (0x00010000) is written as 00 01 00 00. The pixel
    // data still describes 2x2.
    Bytes png = Png(2, 2);
    for (int i = 0; i < 4; ++i) {
        png[16 + i] = width >> (24 - 8 * i) & 0xFF;  // IHDR width and height are big-endian
        png[20 + i] = height >> (24 - 8 * i) & 0xFF;
    }
    return png;
}

// One row of the table. The name becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores.
struct BrokenCase {
    const char* name;
    Bytes bytes;
    Error error;
};

// Named in test listings by its name, not its bytes.
void PrintTo(const BrokenCase& c, std::ostream* out) { *out << c.name; }

// The expected errors also pin the order of the checks: Dds65536Square has only 16 texels behind
// it, yet must be TooLarge and not Truncated.
std::vector<BrokenCase> BrokenCases() {
    std::vector<BrokenCase> cases;
    const std::string text = "this is a text file, not an image at all";
    cases.push_back({"Text", Bytes(text.begin(), text.end()), Error::NotAnImage});
    cases.push_back({"Empty", {}, Error::NotAnImage});
    cases.push_back({"DdsMagicOnly", {'D', 'D', 'S', ' '}, Error::Truncated});
    // The magic and header take 4 + 124 = 128 bytes; 60 keeps the magic but cuts the header's
    // fields.
    Bytes header = ArgbDds(4, 4);
    header.resize(60);
    cases.push_back({"DdsHeaderTruncated", header, Error::Truncated});
    // A 4x4 level needs 16 texels, so 15 is one short.
    cases.push_back({"DdsLevelZeroShort", WithTexels(ArgbDds(4, 4), 15), Error::Truncated});
    // Three levels need 16 + 4 + 1 = 21 texels; 16 fill level 0 and leave nothing for the other
    // two.
    cases.push_back({"DdsMipLevelsMissing", WithTexels(ArgbDds(4, 4, 3), 16), Error::Truncated});
    // 8x8 in DXT1 is four blocks of 8 bytes, 32 in all, so this is a single byte short.
    cases.push_back({"DdsDxtDataShort", Dds(Dxt1Spec(8, 8), 31), Error::Truncated});
    cases.push_back({"DdsZeroByZero", WithTexels(ArgbDds(0, 0), 16), Error::BadSize});
    cases.push_back({"DdsZeroWidth", WithTexels(ArgbDds(0, 4), 16), Error::BadSize});
    // 65536 * 65536 is 2^32, which wraps to 0 in 32-bit arithmetic; a size computed that way would
    // look satisfied by any file.
    cases.push_back({"Dds65536Square", WithTexels(ArgbDds(65536, 65536), 16), Error::TooLarge});
    // The width alone is not what is refused: DdsWideHeaderOnly below has the same 16384 and gets
    // as far as Truncated.
    cases.push_back({"DdsHugeDxt", Dds(Dxt1Spec(16384, 16384), 64), Error::TooLarge});
    cases.push_back({"DdsMaxDimensions", Dds(Layout(0xFFFFFFFF, 0xFFFFFFFF), 64), Error::TooLarge});
    // Wide but within the bounds: only the size check stands between it and a read past the end.
    cases.push_back({"DdsWideHeaderOnly", Dds(Layout(16384, 4096), 0), Error::Truncated});
    // A 4x4 image halves to 1x1 in three levels, so 40 cannot be a real count, however much data
    // follows.
    cases.push_back({"DdsTooManyMips", WithTexels(ArgbDds(4, 4, 40), 64), Error::BadHeader});
    DdsLayout badSize = Layout(1, 1);
    badSize.headerSize = 128;
    cases.push_back({"DdsWrongHeaderSize", Dds(badSize, 4), Error::BadHeader});
    DdsLayout dx10 = Dxt1Spec(4, 4);
    dx10.fourCC = 0x30315844;  // "DX10"
    cases.push_back({"DdsDx10", Dds(dx10, 64), Error::Unsupported});
    DdsLayout cube = Layout(4, 4);
    cube.caps2 = kDdsCubeMap | 0xFC00;
    // Each 4x4 face takes 64 bytes and all six are present, so the refusal is for the kind of
    // texture and not for missing data.
    cases.push_back({"DdsCubeMap", Dds(cube, 6 * 64), Error::Unsupported});
    DdsLayout oddBits = Layout(1, 1);
    oddBits.bitCount = 12;
    cases.push_back({"DdsTwelveBits", Dds(oddBits, 4), Error::Unsupported});
    // Bits 12-15 and 20-23 are set with a hole at 16-19, so the channel is not one run of bits.
    DdsLayout gapMask = Layout(1, 1);
    gapMask.red = 0x00F0F000;
    cases.push_back({"DdsMaskWithGap", Dds(gapMask, 4), Error::BadHeader});
    // The red mask covers bits 16-23, while a 16-bit pixel ends at bit 15.
    DdsLayout wideMask = Layout(1, 1);
    wideMask.bitCount = 16;
    wideMask.red = 0x00FF0000;
    cases.push_back({"DdsMaskPastPixel", Dds(wideMask, 4), Error::BadHeader});
    DdsLayout noMasks = Layout(1, 1);
    noMasks.red = noMasks.green = noMasks.blue = 0;
    cases.push_back({"DdsNoMasks", Dds(noMasks, 4), Error::BadHeader});
    DdsLayout noFormat = Layout(1, 1);
    noFormat.pixelFlags = 0;
    cases.push_back({"DdsNoPixelFormat", Dds(noFormat, 4), Error::Unsupported});
    // A cut PNG is expected as Corrupt, where a cut DDS is Truncated.
    Bytes png = Png(8, 8);
    png.resize(png.size() / 2);
    cases.push_back({"PngTruncated", png, Error::Corrupt});
    cases.push_back({"Png65536Square", PngClaiming(65536, 65536), Error::TooLarge});
    // A single row keeps the pixel count small, so it is the length of the side that must be
    // refused.
    cases.push_back({"Png20000Wide", PngClaiming(20000, 1), Error::TooLarge});
    cases.push_back({"PngZeroSize", PngClaiming(0, 0), Error::BadSize});
    return cases;
}

class BrokenInput : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenInput, IsRefusedWithAReason) {
    const BrokenCase& c = GetParam();
    // Copied to a buffer of exactly its size, so that a read past the end is a read outside the heap
    // block the sanitizer watches.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[c.bytes.size() + (c.bytes.empty() ? 1 : 0)]);
    // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!c.bytes.empty()) std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());

    Image image;
    // Starts with a level already in place, so the emptiness check at the end shows that the
    // failed load cleared it.
    image.levels.push_back(Solid(1, 1, 0));
    const auto status = standin::image::LoadTexture(exact.get(), c.bytes.size(), image);
    EXPECT_FALSE(status);
    // Compares the names and not the enum values, so a failure prints readable words beside the
    // loader's reason.
    EXPECT_STREQ(standin::image::ErrorName(status.error), standin::image::ErrorName(c.error)) << status.reason;
    EXPECT_GT(std::strlen(status.reason), 0u);
    EXPECT_TRUE(image.levels.empty()) << "a failed load leaves no levels";
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenInput, ::testing::ValuesIn(BrokenCases()),
                         [](const ::testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

// Every prefix of valid files of each kind: a clean refusal or a consistent image, nothing else.
TEST(BrokenInput, EveryTruncationIsSafe) {
    TempDir dir;
    std::vector<unsigned char> rgba(8 * 8 * 4);
    // 37 is odd, so over these 256 bytes i * 37 modulo 256 takes each byte value once and the
    // encoders get no flat image.
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<unsigned char>(i * 37);
    const std::string png = dir.Path("a.png"), bmp = dir.Path("a.bmp"), tga = dir.Path("a.tga"),
                      jpg = dir.Path("a.jpg");
    ASSERT_TRUE(stbi_write_png(png.c_str(), 8, 8, 4, rgba.data(), 32));
    ASSERT_TRUE(stbi_write_bmp(bmp.c_str(), 8, 8, 4, rgba.data()));
    ASSERT_TRUE(stbi_write_tga(tga.c_str(), 8, 8, 4, rgba.data()));
    // With 3 channels the encoder reads the same buffer as packed RGB, using the first 192 of its
    // 256 bytes.
    ASSERT_TRUE(stbi_write_jpg(jpg.c_str(), 8, 8, 3, rgba.data(), 90));
    std::vector<Bytes> files = {ReadAll(png), ReadAll(bmp), ReadAll(tga), ReadAll(jpg),
                                WithTexels(ArgbDds(4, 4, 3), 21), Dds(Dxt1Spec(8, 8), 4 * 8 + 8 + 8 + 8)};
    DdsLayout dxt5 = Dxt1Spec(5, 5);
    dxt5.fourCC = 0x35545844;  // "DXT5"
    // The levels are 5x5, 2x2 and 1x1. Partial blocks are stored whole, so they take 4, 1 and 1
    // blocks of 16 bytes, matching the sizes added below.
    dxt5.mipCount = 3;
    files.push_back(Dds(dxt5, 4 * 16 + 16 + 16));

    for (const Bytes& file : files) {
        ASSERT_FALSE(file.empty());
        for (std::size_t length = 0; length < file.size(); ++length) {
            std::unique_ptr<unsigned char[]> exact(new unsigned char[length + 1]);
            std::memcpy(exact.get(), file.data(), length);
            Image image;
            const auto status = standin::image::LoadTexture(exact.get(), length, image);
            if (!status) {
                EXPECT_GT(std::strlen(status.reason), 0u) << standin::image::ErrorName(status.error) << " at prefix "
                                                          << length << " of " << file.size();
                continue;
            }
            // A prefix may still load. Code that walks a level by its width and height relies on
            // the texel vector having exactly that many entries.
            for (const auto& level : image.levels)
                ASSERT_EQ(level.texels.size(), std::size_t(level.width) * level.height) << "prefix " << length;
        }
        Image whole;
        // The uncut file must load; otherwise the refusals above could come from a bad sample and
        // not from the cut.
        EXPECT_TRUE(standin::image::LoadTexture(file.data(), file.size(), whole));
    }
}

TEST(BrokenFile, MissingFileAndFolderAreRefused) {
    TempDir dir;
    Image image;
    auto status = standin::image::LoadTextureFile(dir.Path("missing.png").c_str(), image);
    EXPECT_EQ(status.error, Error::CannotOpen);
    EXPECT_GT(std::strlen(status.reason), 0u);
    // An empty name yields the folder's own path. Linux lets a directory be opened for reading and
    // fails only the read, hence CannotRead here and CannotOpen above.
    status = standin::image::LoadTextureFile(dir.Path("").c_str(), image);
    EXPECT_EQ(status.error, Error::CannotRead) << status.reason;
    status = standin::image::LoadTextureFile(nullptr, image);
    EXPECT_EQ(status.error, Error::CannotOpen);
}

// Without a device the call is refused before any file is looked at, and the out pointer is cleared.
TEST(BrokenFile, CreateTextureArgumentsAreChecked) {
    EXPECT_EQ(D3DXERR_INVALIDDATA, HRESULT(0x88760B59));
    // Points the variable at itself to get a non-null value that is never dereferenced; the null
    // check below then proves that the call wrote to it.
    IDirect3DTexture9* texture = reinterpret_cast<IDirect3DTexture9*>(&texture);
    EXPECT_EQ(D3DXCreateTextureFromFileA(nullptr, "any.png", &texture), D3DERR_INVALIDCALL);
    EXPECT_EQ(texture, nullptr);
    // With no out pointer to clear, the call must return its error without writing through null.
    EXPECT_EQ(D3DXCreateTextureFromFileA(nullptr, nullptr, nullptr), D3DERR_INVALIDCALL);
}

}  // namespace
