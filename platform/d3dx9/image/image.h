// Image files to texture levels: what D3DXCreateTextureFromFileA puts into a texture.
//
// Read formats: PNG, JPEG, BMP, TGA, PPM/PGM, HDR (clamped and gamma-mapped to 8 bits), PSD, GIF (first
// frame) through stb_image; DDS by our own reader (uncompressed RGB/RGBA/luminance/alpha with bit masks,
// DXT1 with its 1-bit alpha, DXT3, DXT5, with the file's own mip levels).
//
// Output format: the software device samples 32-bit texels only, so every image becomes the closest
// format it supports: D3DFMT_X8R8G8B8 (no alpha; the X byte is 0xFF) or D3DFMT_A8R8G8B8. DXT1/3/5,
// R5G6B5, luminance and the other DDS formats are decoded to these. Grey images become X8R8G8B8 with
// equal red, green and blue; DXT files always become A8R8G8B8 (DXT1 has transparent texels).
// Texels are 0xAARRGGBB, rows top to bottom.
//
// Failures never crash and never read outside the bytes given: every size product is checked, sizes
// are bounded before anything is allocated, and each failure carries an id and a short reason.
#pragma once

#include <d3d9.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace standin::image {

// Largest texture side the device takes; larger textures are halved until they fit.
constexpr UINT kMaxTextureSize = 4096;
// Bounds on a source image, checked before decoding: larger ones are refused, not attempted.
constexpr UINT kMaxSourceSide = 16384;
constexpr std::uint64_t kMaxSourceTexels = std::uint64_t(1) << 26;
constexpr std::size_t kMaxFileBytes = std::size_t(256) << 20;

#define STANDIN_IMAGE_ERRORS(X)                                                      \
    X(None)          /* success */                                                   \
    X(CannotOpen)    /* the file does not exist or cannot be opened */               \
    X(CannotRead)    /* a read failed (e.g. the path is a folder) */                 \
    X(FileTooLarge)  /* more than kMaxFileBytes */                                   \
    X(NotAnImage)    /* no reader recognises the bytes (an empty file included) */   \
    X(Corrupt)       /* a reader recognised the format and the decode failed */      \
    X(BadHeader)     /* header fields contradict each other or the format */         \
    X(BadSize)       /* a zero width or height */                                    \
    X(TooLarge)      /* beyond kMaxSourceSide or kMaxSourceTexels */                 \
    X(Truncated)     /* the data ends before the header or the levels it promises */ \
    X(Unsupported)   /* a valid file of a kind this reader does not take */          \
    X(OutOfMemory)

enum class Error {
#define STANDIN_IMAGE_ERROR_ENUM(name) name,
    STANDIN_IMAGE_ERRORS(STANDIN_IMAGE_ERROR_ENUM)
#undef STANDIN_IMAGE_ERROR_ENUM
};

const char* ErrorName(Error error);

struct Status {
    Error error = Error::None;
    const char* reason = "";  // short, static text such as "DDS level data truncated"
    explicit operator bool() const { return error == Error::None; }
};

struct Level {
    UINT width = 0;
    UINT height = 0;
    std::vector<std::uint32_t> texels;  // width * height texels, 0xAARRGGBB, rows top to bottom
};

struct Image {
    D3DFORMAT format = D3DFMT_UNKNOWN;  // D3DFMT_X8R8G8B8 or D3DFMT_A8R8G8B8 once decoded
    std::vector<Level> levels;          // level 0 first; each further level half the size, at least 1
};

// The bytes of a file as stored: level 0, plus the file's own mip levels (DDS).
Status Decode(const void* bytes, std::size_t size, Image& image);
Status ReadFileBytes(const char* path, std::vector<unsigned char>& bytes);
Status DecodeFile(const char* path, Image& image);

// The D3DX defaults applied to a decoded image: each side rounded up to a power of two, halved while
// above kMaxTextureSize, resampled (Resample, wrapping at the edges) when the size changes and copied
// unchanged when it does not; then a full mip chain down to 1x1 made with a 2x2 box
// filter. A file level that already has the target size is used as it is, with the file's levels below
// it, and the chain is completed from the last of them.
Status MakeTextureLevels(Image& image);

// Decode and MakeTextureLevels in one.
Status LoadTexture(const void* bytes, std::size_t size, Image& image);
Status LoadTextureFile(const char* path, Image& image);

// Building blocks, for tests and benchmarks.
UINT RoundUpToPowerOfTwo(UINT side);
UINT FullChainLength(UINT width, UINT height);  // levels from width x height down to 1x1
Level BoxDownsample(const Level& level);        // half size (at least 1), each texel the mean of 2x2
// Triangle filter on an axis that grows or keeps its size, box (area) filter on an axis that shrinks.
Status Resample(const Level& source, UINT width, UINT height, Level& out);

}  // namespace standin::image
