// DDS: a 4-byte magic, a 124-byte header, then the levels one after another. Every level's size is
// computed in 64 bits and checked against the bytes present before any texel is read.
#include "d3dx9/image/dds.h"

#include <cstring>

namespace standin::image {
namespace {

// Decodes a DDS file held in memory into levels of 32-bit texels, alpha in the top byte, then red,
// green and blue. DecodeDds checks the header, has ReadLayout turn the pixel format into a Layout,
// and adds up LevelBytes over the mip chain before it allocates. Each level then goes through
// DecodeMasked or DecodeBlocks. Those two do not check the input's length themselves, so they rely
// on that total and on LevelBytes matching the way they step through the data.
constexpr std::size_t kHeaderEnd = 128;  // magic + header; level 0 starts here

// Header flags and fields that decide how the data is read.
constexpr DWORD kFlagMipMapCount = 0x20000;
constexpr DWORD kFlagDepth = 0x800000;
constexpr DWORD kPixelAlphaPixels = 0x1;
constexpr DWORD kPixelAlpha = 0x2;
constexpr DWORD kPixelFourCC = 0x4;
constexpr DWORD kPixelRgb = 0x40;
// Same value as kFlagMipMapCount, but tested against the pixel format flags at offset 80, not the
// header flags at offset 8.
constexpr DWORD kPixelLuminance = 0x20000;
constexpr DWORD kCaps2CubeMap = 0x200;
constexpr DWORD kCaps2Volume = 0x200000;

Status Fail(Error error, const char* reason) { return Status{error, reason}; }

// Built byte by byte, so the result is little-endian on any host and p needs no alignment. The
// casts come before the shifts, so a high top byte is not shifted into the sign of an int.
DWORD ReadU32(const unsigned char* p) { return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24; }
unsigned ReadU16(const unsigned char* p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }

// n-bit value to 8 bits by repeating its bits (5 bits: v<<3 | v>>2), so 0 and the maximum stay exact.
std::uint32_t Expand(std::uint32_t value, unsigned bits) {
    if (bits == 0) return 0;
    // Wide channels keep their top 8 bits: 1023 in 10 bits gives 1023 >> 2 = 255.
    if (bits >= 8) return (value >> (bits - 8)) & 0xFF;
    std::uint32_t out = 0;
    unsigned filled = 0;
    // Copies are appended until at least 8 bits are there, then the surplus is dropped. For 19 in
    // 5 bits, out becomes 19, then 627 with 10 bits filled, and 627 >> 2 = 156. The value must fit
    // in its bits, or the copies would run into each other.
    while (filled < 8) {
        out = out << bits | value;
        filled += bits;
    }
    return (out >> (filled - 8)) & 0xFF;
}

// One channel of an uncompressed format: where its bits are and how many.
struct Channel {
    unsigned shift = 0;
    // Zero means the channel is absent, and Read then gives 0.
    unsigned bits = 0;
    std::uint32_t Read(std::uint32_t pixel) const {
        if (bits == 0) return 0;
        // Shifting a 32-bit value by 32 is undefined, so a full-width channel gets its mask
        // directly.
        const std::uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
        return Expand((pixel >> shift) & mask, bits);
    }
};

// False for a mask whose bits are not one contiguous run or that reach past the pixel.
bool ChannelOf(DWORD mask, unsigned bitCount, Channel& channel) {
    channel = Channel{};
    // An empty mask is valid and leaves the channel absent; ReadLayout decides whether the format
    // can do without it. It also has to leave here because the search for the lowest set bit would
    // not end on zero.
    if (mask == 0) return true;
    if (bitCount < 32 && (mask >> bitCount) != 0) return false;
    unsigned shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    unsigned bits = 0;
    while (shift + bits < 32 && ((mask >> (shift + bits)) & 1)) ++bits;
    // Bits left above the run mean the mask has a gap. 0xF800 gives shift 11 and 5 bits; 0xF801
    // gives a run of one bit at 0 with more above it, and is refused.
    if (shift + bits < 32 && (mask >> (shift + bits)) != 0) return false;
    channel.shift = shift;
    channel.bits = bits;
    return true;
}

enum class Kind { Masked, Dxt1, Dxt3, Dxt5 };

struct Layout {
    Kind kind = Kind::Masked;
    unsigned bitCount = 0;              // masked formats: bits per pixel (8, 16, 24 or 32)
    Channel red, green, blue, alpha;    // masked formats
    bool luminance = false;             // red channel copied to green and blue
    bool hasAlpha = false;
};

// For block kinds only. DXT1 is just the 8-byte colour half; DXT3 and DXT5 put 8 bytes of alpha
// before it.
unsigned BlockBytes(Kind kind) { return kind == Kind::Dxt1 ? 8 : 16; }

// Masked rows are packed without padding: 3 texels of 24 bits take 9 bytes. Block formats round
// each side up to whole blocks, so a 5x5 DXT1 level takes 2 * 2 * 8 = 32 bytes.
std::uint64_t LevelBytes(const Layout& layout, UINT width, UINT height) {
    if (layout.kind == Kind::Masked)
        return (std::uint64_t(width) * layout.bitCount + 7) / 8 * height;
    const std::uint64_t blocksWide = (std::uint64_t(width) + 3) / 4;
    const std::uint64_t blocksHigh = (std::uint64_t(height) + 3) / 4;
    return blocksWide * blocksHigh * BlockBytes(layout.kind);
}

// >> DXT blocks
std::uint32_t Rgb565(unsigned c) {
    return Expand(c >> 11, 5) << 16 | Expand((c >> 5) & 0x3F, 6) << 8 | Expand(c & 0x1F, 5);
}

// Weighted average of each colour byte, rounded down: 255 and 0 with weights 2, 1 and divisor 3
// give 170. The top byte stays 0, so the callers add the alpha.
std::uint32_t Mix(std::uint32_t a, std::uint32_t b, unsigned weightA, unsigned weightB, unsigned divisor) {
    std::uint32_t out = 0;
    for (unsigned shift = 0; shift < 24; shift += 8) {
        const unsigned ca = (a >> shift) & 0xFF, cb = (b >> shift) & 0xFF;
        out |= ((ca * weightA + cb * weightB) / divisor) << shift;
    }
    return out;
}

// The colour half of a block: 16 texels, row-major. Without threeColourMode (DXT3, DXT5) the block is
// always read as four colours.
void DecodeColourBlock(const unsigned char* block, bool threeColourMode, std::uint32_t texels[16]) {
    const unsigned c0 = ReadU16(block), c1 = ReadU16(block + 2);
    const std::uint32_t indices = ReadU32(block + 4);
    std::uint32_t palette[4];
    palette[0] = 0xFF000000u | Rgb565(c0);
    palette[1] = 0xFF000000u | Rgb565(c1);
    // The order of the two raw 16-bit colours selects the mode, so it is c0 and c1 that are
    // compared, not the expanded palette entries.
    if (c0 > c1 || !threeColourMode) {
        palette[2] = 0xFF000000u | Mix(palette[0], palette[1], 2, 1, 3);
        palette[3] = 0xFF000000u | Mix(palette[0], palette[1], 1, 2, 3);
    } else {
        palette[2] = 0xFF000000u | Mix(palette[0], palette[1], 1, 1, 2);
        palette[3] = 0;  // transparent black
    }
    // Two bits for each texel, the first texel in the lowest bits.
    for (unsigned i = 0; i < 16; ++i) texels[i] = palette[(indices >> (2 * i)) & 3];
}

// Keeps the colour and replaces the alpha, which must not exceed 255.
void SetAlpha(std::uint32_t& texel, std::uint32_t alpha) { texel = (texel & 0x00FFFFFFu) | alpha << 24; }

void DecodeExplicitAlpha(const unsigned char* block, std::uint32_t texels[16]) {
    for (unsigned i = 0; i < 16; ++i) {
        // Two texels share a byte, the low half first: texel 5 is the high half of byte 2.
        // Multiplying by 17 spreads 0..15 exactly over 0..255.
        const unsigned nibble = (block[i / 2] >> (4 * (i % 2))) & 0xF;
        SetAlpha(texels[i], nibble * 17);
    }
}

void DecodeInterpolatedAlpha(const unsigned char* block, std::uint32_t texels[16]) {
    const unsigned a0 = block[0], a1 = block[1];
    unsigned palette[8] = {a0, a1};
    // With a0 > a1, six steps lie between the two ends: 70 and 0 give 60, 50, 40, 30, 20, 10.
    // Otherwise there are four steps, and the last two entries are fixed at 0 and 255.
    if (a0 > a1) {
        for (unsigned i = 1; i <= 6; ++i) palette[i + 1] = ((7 - i) * a0 + i * a1) / 7;
    } else {
        for (unsigned i = 1; i <= 4; ++i) palette[i + 1] = ((5 - i) * a0 + i * a1) / 5;
        palette[6] = 0;
        palette[7] = 255;
    }
    // The 16 indexes of 3 bits fill 48 bits and some cross a byte boundary, such as texel 2 in
    // bits 6 to 8, so the six bytes are joined before any is read.
    std::uint64_t bits = 0;
    for (unsigned i = 0; i < 6; ++i) bits |= std::uint64_t(block[2 + i]) << (8 * i);
    for (unsigned i = 0; i < 16; ++i) SetAlpha(texels[i], palette[(bits >> (3 * i)) & 7]);
}

// level.texels must already have its full size, because texels are stored by index.
void DecodeBlocks(const Layout& layout, const unsigned char* data, Level& level) {
    const UINT blocksWide = (level.width + 3) / 4, blocksHigh = (level.height + 3) / 4;
    const unsigned blockBytes = BlockBytes(layout.kind);
    for (UINT by = 0; by < blocksHigh; ++by) {
        for (UINT bx = 0; bx < blocksWide; ++bx) {
            const unsigned char* block = data + (std::size_t(by) * blocksWide + bx) * blockBytes;
            std::uint32_t texels[16];
            switch (layout.kind) {
                case Kind::Dxt1: DecodeColourBlock(block, true, texels); break;
                // Colour is decoded first because it overwrites whole texels; the alpha step then
                // replaces only the top byte. DXT5 needs the same order.
                case Kind::Dxt3:
                    DecodeColourBlock(block + 8, false, texels);
                    DecodeExplicitAlpha(block, texels);
                    break;
                case Kind::Dxt5:
                    DecodeColourBlock(block + 8, false, texels);
                    DecodeInterpolatedAlpha(block, texels);
                    break;
                // DecodeDds sends masked formats to DecodeMasked. Returning here keeps the copy
                // below from using texels that no decoder filled.
                case Kind::Masked: return;
            }
            // Blocks at the right and bottom edges may hang over a level that is not a multiple of 4.
            for (UINT y = 0; y < 4 && by * 4 + y < level.height; ++y)
                for (UINT x = 0; x < 4 && bx * 4 + x < level.width; ++x)
                    level.texels[std::size_t(by * 4 + y) * level.width + bx * 4 + x] = texels[4 * y + x];
        }
    }
}

// >> Uncompressed levels
void DecodeMasked(const Layout& layout, const unsigned char* data, Level& level) {
    const unsigned bytesPerPixel = layout.bitCount / 8;
    const std::size_t rowBytes = std::size_t(level.width) * bytesPerPixel;
    for (UINT y = 0; y < level.height; ++y) {
        const unsigned char* row = data + rowBytes * y;
        std::uint32_t* out = level.texels.data() + std::size_t(y) * level.width;
        for (UINT x = 0; x < level.width; ++x) {
            std::uint32_t pixel = 0;
            // The lowest byte comes first: 0x10, 0x20, 0x30 make the pixel 0x302010, which the
            // channel masks then apply to.
            for (unsigned b = 0; b < bytesPerPixel; ++b) pixel |= std::uint32_t(row[x * bytesPerPixel + b]) << (8 * b);
            const std::uint32_t r = layout.red.Read(pixel);
            const std::uint32_t g = layout.luminance ? r : layout.green.Read(pixel);
            const std::uint32_t b = layout.luminance ? r : layout.blue.Read(pixel);
            // A format without alpha comes out opaque. An alpha-only format has empty colour
            // channels and comes out black with its own alpha.
            const std::uint32_t a = layout.hasAlpha ? layout.alpha.Read(pixel) : 0xFF;
            out[x] = a << 24 | r << 16 | g << 8 | b;
        }
    }
}

// Offsets count from the start of the file, magic included. The caller must have made sure that
// kHeaderEnd bytes are there.
Status ReadLayout(const unsigned char* header, Layout& layout) {
    const DWORD flags = ReadU32(header + 80);
    const DWORD fourCC = ReadU32(header + 84);
    // The four-character code takes precedence: when its flag is set, the bit count and masks are
    // not read.
    if (flags & kPixelFourCC) {
        if (fourCC == DWORD(D3DFMT_DXT1)) layout.kind = Kind::Dxt1;
        else if (fourCC == DWORD(D3DFMT_DXT3)) layout.kind = Kind::Dxt3;
        else if (fourCC == DWORD(D3DFMT_DXT5)) layout.kind = Kind::Dxt5;
        else return Fail(Error::Unsupported, "unsupported DDS compression");
        // Set for DXT1 too, since its three-colour blocks can hold transparent texels.
        layout.hasAlpha = true;
        return {};
    }
    if (!(flags & (kPixelRgb | kPixelLuminance | kPixelAlpha)))
        return Fail(Error::Unsupported, "unsupported DDS pixel format");
    layout.kind = Kind::Masked;
    layout.bitCount = ReadU32(header + 88);
    if (layout.bitCount != 8 && layout.bitCount != 16 && layout.bitCount != 24 && layout.bitCount != 32)
        return Fail(Error::Unsupported, "unsupported DDS bit count");
    const bool colour = flags & (kPixelRgb | kPixelLuminance);
    // If both flags are set, RGB wins. Luminance uses the red mask alone, and the green and blue
    // masks are ignored.
    layout.luminance = !(flags & kPixelRgb) && (flags & kPixelLuminance);
    layout.hasAlpha = flags & (kPixelAlphaPixels | kPixelAlpha);
    const DWORD redMask = colour ? ReadU32(header + 92) : 0;
    const DWORD greenMask = colour && !layout.luminance ? ReadU32(header + 96) : 0;
    const DWORD blueMask = colour && !layout.luminance ? ReadU32(header + 100) : 0;
    const DWORD alphaMask = layout.hasAlpha ? ReadU32(header + 104) : 0;
    if (!ChannelOf(redMask, layout.bitCount, layout.red) || !ChannelOf(greenMask, layout.bitCount, layout.green) ||
        !ChannelOf(blueMask, layout.bitCount, layout.blue) || !ChannelOf(alphaMask, layout.bitCount, layout.alpha))
        return Fail(Error::BadHeader, "bad DDS bit masks");
    if (colour && (redMask | greenMask | blueMask) == 0) return Fail(Error::BadHeader, "bad DDS bit masks");
    // An alpha flag with an empty mask is treated as no alpha, so the texels become opaque instead
    // of fully transparent.
    layout.hasAlpha = layout.hasAlpha && alphaMask != 0;
    if (!colour && !layout.hasAlpha) return Fail(Error::BadHeader, "bad DDS bit masks");
    return {};
}

}  // namespace

bool LooksLikeDds(const unsigned char* bytes, std::size_t size) {
    // The size test comes first so that memcmp stays inside the buffer.
    return size >= 4 && std::memcmp(bytes, "DDS ", 4) == 0;
}

// Does not test the magic, which is left to LooksLikeDds. The image is not touched until the
// header and the total size have been accepted.
Status DecodeDds(const unsigned char* bytes, std::size_t size, Image& image) {
    if (size < kHeaderEnd) return Fail(Error::Truncated, "DDS header truncated");
    if (ReadU32(bytes + 4) != 124 || ReadU32(bytes + 76) != 32) return Fail(Error::BadHeader, "bad DDS header size");
    const DWORD flags = ReadU32(bytes + 8);
    const UINT height = ReadU32(bytes + 12);
    const UINT width = ReadU32(bytes + 16);
    const DWORD depth = ReadU32(bytes + 24);
    const DWORD mipCount = ReadU32(bytes + 28);
    const DWORD caps2 = ReadU32(bytes + 112);
    // The depth field counts only when its flag is set, and a depth of 1 is still read as a flat
    // texture.
    if ((caps2 & (kCaps2CubeMap | kCaps2Volume)) || ((flags & kFlagDepth) && depth > 1))
        return Fail(Error::Unsupported, "DDS cube and volume textures unsupported");
    if (width == 0 || height == 0) return Fail(Error::BadSize, "zero DDS size");
    if (width > kMaxSourceSide || height > kMaxSourceSide || std::uint64_t(width) * height > kMaxSourceTexels)
        return Fail(Error::TooLarge, "DDS too large");

    Layout layout;
    const Status format = ReadLayout(bytes, layout);
    if (!format) return format;

    // The count is used only when its flag is set; a missing or zero count means just the base
    // level.
    const UINT levelCount = (flags & kFlagMipMapCount) && mipCount > 0 ? mipCount : 1;
    if (levelCount > FullChainLength(width, height)) return Fail(Error::BadHeader, "bad DDS mip count");

    // All sizes first, so that a short file is refused before anything is allocated.
    std::uint64_t end = kHeaderEnd;
    // Each side halves, rounding down, and stops at 1. An 8x2 DXT1 file with four levels has 8x2,
    // 4x1, 2x1 and 1x1, taking 16 + 8 + 8 + 8 bytes, so end is 168.
    for (UINT i = 0, w = width, h = height; i < levelCount; ++i, w = w > 1 ? w / 2 : 1, h = h > 1 ? h / 2 : 1)
        end += LevelBytes(layout, w, h);
    if (end > size) return Fail(Error::Truncated, "DDS level data truncated");

    std::size_t offset = kHeaderEnd;
    image.levels.resize(levelCount);
    // Must halve the sides just as the sizing loop above does, or offset would leave the range
    // that was checked.
    for (UINT i = 0, w = width, h = height; i < levelCount; ++i, w = w > 1 ? w / 2 : 1, h = h > 1 ? h / 2 : 1) {
        Level& level = image.levels[i];
        level.width = w;
        level.height = h;
        level.texels.assign(std::size_t(w) * h, 0);
        if (layout.kind == Kind::Masked) DecodeMasked(layout, bytes + offset, level);
        else DecodeBlocks(layout, bytes + offset, level);
        offset += std::size_t(LevelBytes(layout, w, h));
    }
    // Texels have the same form either way; the format tells whether their top byte counts as
    // alpha.
    image.format = layout.hasAlpha ? D3DFMT_A8R8G8B8 : D3DFMT_X8R8G8B8;
    return {};
}

}  // namespace standin::image
