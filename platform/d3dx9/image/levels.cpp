// From a decoded image to the levels of a texture, with the sizes and filters D3DX uses by default.
#include "d3dx9/image/image.h"

#include <stb_image_resize.h>

#include <new>

namespace standin::image {
namespace {

Status Fail(Error error, const char* reason) { return Status{error, reason}; }

UINT TargetSide(UINT side) {
    UINT target = RoundUpToPowerOfTwo(side);
    while (target > kMaxTextureSize) target /= 2;
    return target;
}

bool IsTexelCountRight(const Level& level) {
    return level.width > 0 && level.height > 0 &&
           level.texels.size() == std::size_t(level.width) * std::size_t(level.height);
}

}  // namespace

UINT RoundUpToPowerOfTwo(UINT side) {
    UINT out = 1;
    while (out < side && out <= (~0u >> 1)) out <<= 1;
    return out < side ? 0 : out;
}

UINT FullChainLength(UINT width, UINT height) {
    UINT side = width > height ? width : height;
    UINT count = 1;
    while (side > 1) {
        side /= 2;
        ++count;
    }
    return count;
}

Level BoxDownsample(const Level& level) {
    Level out;
    out.width = level.width > 1 ? level.width / 2 : 1;
    out.height = level.height > 1 ? level.height / 2 : 1;
    out.texels.resize(std::size_t(out.width) * out.height);
    if (!IsTexelCountRight(level)) return out;
    for (UINT y = 0; y < out.height; ++y) {
        // A side of 1 takes its one row or column twice: the mean of two texels, not four.
        const std::size_t row0 = std::size_t(2 * y < level.height ? 2 * y : level.height - 1) * level.width;
        const std::size_t row1 = std::size_t(2 * y + 1 < level.height ? 2 * y + 1 : level.height - 1) * level.width;
        for (UINT x = 0; x < out.width; ++x) {
            const UINT x0 = 2 * x < level.width ? 2 * x : level.width - 1;
            const UINT x1 = 2 * x + 1 < level.width ? 2 * x + 1 : level.width - 1;
            const std::uint32_t a = level.texels[row0 + x0], b = level.texels[row0 + x1];
            const std::uint32_t c = level.texels[row1 + x0], d = level.texels[row1 + x1];
            std::uint32_t texel = 0;
            for (unsigned shift = 0; shift < 32; shift += 8) {
                const std::uint32_t sum = (a >> shift & 0xFF) + (b >> shift & 0xFF) + (c >> shift & 0xFF) +
                                          (d >> shift & 0xFF);
                texel |= ((sum + 2) / 4) << shift;
            }
            out.texels[std::size_t(y) * out.width + x] = texel;
        }
    }
    return out;
}

Status Resample(const Level& source, UINT width, UINT height, Level& out) {
    out = Level{};
    if (!IsTexelCountRight(source) || source.width > kMaxSourceSide || source.height > kMaxSourceSide || width == 0 ||
        height == 0 || width > kMaxSourceSide || height > kMaxSourceSide)
        return Fail(Error::BadSize, "bad resample size");
    try {
        out.width = width;
        out.height = height;
        if (width == source.width && height == source.height) {
            out.texels = source.texels;
            return {};
        }
        out.texels.resize(std::size_t(width) * height);
        // Channels filtered independently, in linear space; the edges wrap, as D3DX's filters do unless
        // asked to mirror. An axis that shrinks (a side above kMaxTextureSize) takes stb's box filter:
        // its triangle filter fails an assertion, and aborts, when shrinking by many ratios.
        const stbir_filter horizontal = width < source.width ? STBIR_FILTER_BOX : STBIR_FILTER_TRIANGLE;
        const stbir_filter vertical = height < source.height ? STBIR_FILTER_BOX : STBIR_FILTER_TRIANGLE;
        const int ok = stbir_resize(source.texels.data(), int(source.width), int(source.height), int(source.width * 4),
                                    out.texels.data(), int(width), int(height), int(width * 4), STBIR_TYPE_UINT8, 4,
                                    STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_WRAP, STBIR_EDGE_WRAP, horizontal,
                                    vertical, STBIR_COLORSPACE_LINEAR, nullptr);
        if (!ok) {
            out = Level{};
            return Fail(Error::OutOfMemory, "out of memory");
        }
        return {};
    } catch (const std::bad_alloc&) {
        out = Level{};
        return Fail(Error::OutOfMemory, "out of memory");
    }
}

Status MakeTextureLevels(Image& image) {
    if (image.levels.empty()) return Fail(Error::BadSize, "no image levels");
    for (const Level& level : image.levels)
        if (!IsTexelCountRight(level)) return Fail(Error::BadSize, "bad image level size");
    try {
        const Level& base = image.levels[0];
        const UINT width = TargetSide(base.width), height = TargetSide(base.height);
        if (width == 0 || height == 0) return Fail(Error::TooLarge, "image too large");

        // A level of the file that already has the target size is taken as it is, with those below it.
        std::vector<Level> chain;
        for (std::size_t i = 0; i < image.levels.size(); ++i) {
            if (image.levels[i].width != width || image.levels[i].height != height) continue;
            for (std::size_t j = i; j < image.levels.size(); ++j) chain.push_back(std::move(image.levels[j]));
            break;
        }
        if (chain.empty()) {
            Level resampled;
            const Status status = Resample(base, width, height, resampled);
            if (!status) return status;
            chain.push_back(std::move(resampled));
        }
        const UINT count = FullChainLength(width, height);
        // Keep a file's levels only while each is the expected half of the one before.
        for (std::size_t i = 1; i < chain.size(); ++i) {
            const Level& above = chain[i - 1];
            const UINT w = above.width > 1 ? above.width / 2 : 1, h = above.height > 1 ? above.height / 2 : 1;
            if (chain[i].width != w || chain[i].height != h) {
                chain.resize(i);
                break;
            }
        }
        if (chain.size() > count) chain.resize(count);
        chain.reserve(count);
        while (chain.size() < count) chain.push_back(BoxDownsample(chain.back()));
        image.levels = std::move(chain);
        return {};
    } catch (const std::bad_alloc&) {
        return Fail(Error::OutOfMemory, "out of memory");
    }
}

}  // namespace standin::image
