/*
 * Reads texels for a group of shader lanes at once. Sample looks up the stage's setup, works out a
 * level of detail for each active lane and calls Filter, which gathers texels through Fetch and
 * Address and turns them into floats. Point filtering with wrap addressing on a power-of-two level
 * takes a shorter route through SampleWrappedPoints. Describe answers ahead of time which kind of
 * read a stage needs and may hand out a raw pointer to the texels, so its conditions have to stay
 * in step with Sample. Both only read the stages, and the textures must stay alive and unchanged
 * meanwhile.
 */
#include "d3d9/sampling.h"

#include <algorithm>
#include <cmath>

#include "d3d9/resources.h"

namespace standin::d3d9 {
namespace {

// Texel coordinate under an addressing mode; -1 for a border texel.
int Address(int i, int size, DWORD mode) {
    // The size must be above zero, since the wrap and mirror cases divide by it.
    switch (mode) {
        case D3DTADDRESS_CLAMP: return std::clamp(i, 0, size - 1);
        case D3DTADDRESS_BORDER: return i < 0 || i >= size ? -1 : i;
        // The pattern repeats after twice the size, with the second half reversed. For size 4 the
        // period is 8: texel 4 gives 3, texel 7 gives 0, and -1 becomes 7 and so also 0.
        case D3DTADDRESS_MIRROR: {
            const int period = 2 * size;
            int m = i % period;
            if (m < 0) m += period;
            return m < size ? m : period - 1 - m;
        }
        // Reflects once about zero and then clamps: for size 4, -1 gives 0, -2 gives 1 and -9
        // gives 3.
        case D3DTADDRESS_MIRRORONCE: {
            const int m = i < 0 ? -i - 1 : i;
            return std::min(m, size - 1);
        }
        // The remainder of a negative number is negative in C++, so it is moved up by one size: -1
        // in a texture of 4 gives -1, then 3.
        default: {  // D3DTADDRESS_WRAP
            int m = i % size;
            return m < 0 ? m + size : m;
        }
    }
}

struct Color {
    float r, g, b, a;
};

// Without alpha the top byte is ignored and the texel counts as opaque, so X8R8G8B8 data may hold
// anything there.
Color Unpack(std::uint32_t texel, bool hasAlpha) {
    constexpr float kScale = 1.0f / 255.0f;
    return {static_cast<float>((texel >> 16) & 0xFF) * kScale, static_cast<float>((texel >> 8) & 0xFF) * kScale,
            static_cast<float>(texel & 0xFF) * kScale, hasAlpha ? static_cast<float>(texel >> 24) * kScale : 1.0f};
}

bool IsPowerOfTwo(UINT n) { return n != 0 && (n & (n - 1)) == 0; }

// The most detailed level the state allows; a MAXMIPLEVEL past the int range is just "the last".
int FirstLevel(const SamplerSetup& s, const Texture& t) {
    // The level list must not be empty, or the subtraction wraps around. With three levels a
    // MAXMIPLEVEL of 7 gives level 2.
    return static_cast<int>(std::min<std::size_t>(s.maxMipLevel, t.levels.size() - 1));
}

// The common case, point filtering with wrap addressing on one level of power-of-two size: the
// texel index is the coordinate's texel masked into the texture.
bool SampleWrappedPoints(const Texture::Level& level, bool hasAlpha, const shader::SampleRequest& request,
                         Vec4Lanes& result) {
    // Masking equals wrapping only for powers of two. Returning false before any lane is written
    // lets Sample take the general path.
    if (!IsPowerOfTwo(level.width) || !IsPowerOfTwo(level.height)) return false;
    const float width = static_cast<float>(level.width), height = static_cast<float>(level.height);
    const int maskX = static_cast<int>(level.width) - 1, maskY = static_cast<int>(level.height) - 1;
    for (int lane = 0; lane < kLanes; ++lane) {
        if (!(request.lanes & (1u << lane))) continue;
        const float x = std::floor(request.coord->c[0].v[lane] * width);
        const float y = std::floor(request.coord->c[1].v[lane] * height);
        // Beyond the range of int the texel is as arbitrary as the coordinate; keep to texel 0.
        const bool finite = std::fabs(x) < 1e9f && std::fabs(y) < 1e9f;
        // The mask also wraps negative texels, thanks to two's complement: with width 8, u =
        // -0.125 gives x = -1, and -1 & 7 is 7.
        const int ix = finite ? static_cast<int>(x) & maskX : 0, iy = finite ? static_cast<int>(y) & maskY : 0;
        const Color color = Unpack(level.texels[static_cast<std::size_t>(iy) * level.width + ix], hasAlpha);
        result.c[0].v[lane] = color.r;
        result.c[1].v[lane] = color.g;
        result.c[2].v[lane] = color.b;
        result.c[3].v[lane] = color.a;
    }
    return true;
}

Color Fetch(const Texture::Level& level, const SamplerSetup& s, bool hasAlpha, int x, int y) {
    const int ax = Address(x, static_cast<int>(level.width), s.addressU);
    const int ay = Address(y, static_cast<int>(level.height), s.addressV);
    // One axis outside the texture is enough for the border colour. Its alpha is kept even when
    // the texture's own format has none.
    if (ax < 0 || ay < 0) return Unpack(s.border, true);
    return Unpack(level.texels[static_cast<std::size_t>(ay) * level.width + ax], hasAlpha);
}

// Texel centres sit at (i + 0.5) / size; point filtering takes the texel the coordinate falls in.
Color Filter(const Texture::Level& level, const SamplerSetup& s, bool hasAlpha, DWORD filter, float u, float v) {
    const float x = u * static_cast<float>(level.width), y = v * static_cast<float>(level.height);
    if (filter != D3DTEXF_LINEAR && filter != D3DTEXF_ANISOTROPIC) {
        if (!std::isfinite(x) || !std::isfinite(y)) return Fetch(level, s, hasAlpha, 0, 0);
        // Floor, not a plain cast, which would round -0.25 to texel 0 instead of -1 and so break
        // wrapping just left of the edge.
        return Fetch(level, s, hasAlpha, static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)));
    }
    // Moving by half a texel makes the whole part name the left neighbour and the fraction its
    // distance. With width 4, u = 0.5 gives x = 2 and fx = 1.5, an equal blend of texels 1 and 2.
    // At u = 0 the neighbours are -1 and 0, which is why all four are addressed separately.
    const float fx = x - 0.5f, fy = y - 0.5f;
    if (!std::isfinite(fx) || !std::isfinite(fy)) return Fetch(level, s, hasAlpha, 0, 0);
    const float x0 = std::floor(fx), y0 = std::floor(fy);
    const float wx = fx - x0, wy = fy - y0;
    const int ix = static_cast<int>(x0), iy = static_cast<int>(y0);
    const Color c00 = Fetch(level, s, hasAlpha, ix, iy), c10 = Fetch(level, s, hasAlpha, ix + 1, iy);
    const Color c01 = Fetch(level, s, hasAlpha, ix, iy + 1), c11 = Fetch(level, s, hasAlpha, ix + 1, iy + 1);
    auto mix = [&](float a, float b, float c, float d) {
        return (a * (1 - wx) + b * wx) * (1 - wy) + (c * (1 - wx) + d * wx) * wy;
    };
    return {mix(c00.r, c10.r, c01.r, c11.r), mix(c00.g, c10.g, c01.g, c11.g), mix(c00.b, c10.b, c01.b, c11.b),
            mix(c00.a, c10.a, c01.a, c11.a)};
}

}  // namespace

// Mirrors the choices Sample makes below, so that what it promises holds to the bit.
void StageSampler::Describe(int sampler, shader::SamplerFacts& facts) const {
    facts = shader::SamplerFacts{};
    const int stage = sampler + stageOffset;
    const SamplerSetup* setup = stage >= 0 && stage < static_cast<int>(stages.size()) ? &stages[stage] : nullptr;
    const Texture* texture = setup ? setup->texture : nullptr;
    if (!texture || texture->levels.empty()) {
        facts.fetch = shader::SamplerFacts::Fetch::Empty;
        facts.needsDerivatives = false;
        return;
    }
    // Level of detail only picks between the two filters and between mip levels. With equal
    // filters and no mip filter it has no effect, so derivatives can be skipped.
    const bool lodFree = setup->mipFilter == D3DTEXF_NONE && setup->minFilter == setup->magFilter;
    facts.needsDerivatives = !lodFree;
    const bool wrap = setup->addressU == D3DTADDRESS_WRAP && setup->addressV == D3DTADDRESS_WRAP;
    const bool clamp = setup->addressU == D3DTADDRESS_CLAMP && setup->addressV == D3DTADDRESS_CLAMP;
    const bool point = setup->minFilter != D3DTEXF_LINEAR && setup->minFilter != D3DTEXF_ANISOTROPIC;
    if (!lodFree || !(wrap || (clamp && point))) return;
    const Texture::Level& l = texture->levels[FirstLevel(*setup, *texture)];
    // The compiled read indexes with 32-bit integers.
    if (std::uint64_t(l.width) * l.height > (1u << 30)) return;
    // Wrapped reads are offered for power-of-two sizes alone; clamped point reads have no such
    // limit.
    if (wrap && (!IsPowerOfTwo(l.width) || !IsPowerOfTwo(l.height))) return;
    using Fetch = shader::SamplerFacts::Fetch;
    facts.fetch = !point ? Fetch::LinearWrap : wrap ? Fetch::PointWrap : Fetch::PointClamp;
    facts.hasAlpha = texture->Format() == D3DFMT_A8R8G8B8;
    // This points into the level's own storage and is good only until that vector is resized or
    // destroyed.
    facts.texels = l.texels.data();
    facts.width = static_cast<int>(l.width);
    facts.height = static_cast<int>(l.height);
}

void StageSampler::Sample(const shader::SampleRequest& request, Vec4Lanes& result) const {
    const int stage = request.sampler + stageOffset;
    const SamplerSetup* setup = stage >= 0 && stage < static_cast<int>(stages.size()) ? &stages[stage] : nullptr;
    const Texture* texture = setup ? setup->texture : nullptr;
    // Without mip maps and with one filter for both directions the level of detail changes nothing.
    if (texture && !texture->levels.empty() && setup->mipFilter == D3DTEXF_NONE &&
        setup->minFilter == setup->magFilter && setup->minFilter == D3DTEXF_POINT &&
        setup->addressU == D3DTADDRESS_WRAP && setup->addressV == D3DTADDRESS_WRAP) {
        // A false result means nothing was written, and the loop below handles the request.
        if (SampleWrappedPoints(texture->levels[FirstLevel(*setup, *texture)], texture->Format() == D3DFMT_A8R8G8B8, request, result)) return;
    }
    for (int lane = 0; lane < kLanes; ++lane) {
        if (!(request.lanes & (1u << lane))) continue;
        if (!texture || texture->levels.empty()) {
            result.c[0].v[lane] = result.c[1].v[lane] = result.c[2].v[lane] = 0.0f;
            result.c[3].v[lane] = 1.0f;
            continue;
        }
        const float u = request.coord->c[0].v[lane], v = request.coord->c[1].v[lane];
        const auto& base = texture->levels[0];
        // Level of detail from how far the coordinates move per pixel, in texels of level 0.
        float lod = 0.0f;
        if (request.mode == shader::LodMode::Explicit) {
            lod = request.lod ? request.lod->v[lane] : 0.0f;
        } else if (request.ddx && request.ddy) {
            const float dux = request.ddx->c[0].v[lane] * base.width, dvx = request.ddx->c[1].v[lane] * base.height;
            const float duy = request.ddy->c[0].v[lane] * base.width, dvy = request.ddy->c[1].v[lane] * base.height;
            const float rho = std::max(std::sqrt(dux * dux + dvx * dvx), std::sqrt(duy * duy + dvy * dvy));
            // A coordinate that does not move has no logarithm, so a large negative number stands
            // for strong magnification and still accepts a bias.
            lod = rho > 0.0f ? std::log2(rho) : -1000.0f;
            if (request.mode == shader::LodMode::Bias && request.lod) lod += request.lod->v[lane];
        }
        lod += setup->mipBias;
        if (!std::isfinite(lod)) lod = 0.0f;
        // Above zero a pixel covers more than one texel of level 0. A step of 1/128 across a width
        // of 256 is 2 texels, so the level of detail is 1 and the minifying filter applies.
        const DWORD filter = lod > 0.0f ? setup->minFilter : setup->magFilter;
        const int lastLevel = static_cast<int>(texture->levels.size()) - 1;
        const int firstLevel = FirstLevel(*setup, *texture);
        const bool hasAlpha = texture->Format() == D3DFMT_A8R8G8B8;
        Color color;
        if (setup->mipFilter == D3DTEXF_NONE) {
            color = Filter(texture->levels[firstLevel], *setup, hasAlpha, filter, u, v);
        } else {
            const float level = std::clamp(lod, static_cast<float>(firstLevel), static_cast<float>(lastLevel));
            if (setup->mipFilter == D3DTEXF_POINT) {
                // The clamp keeps the rounded number a valid index. Halves round up here: 1.5
                // reads level 2.
                color = Filter(texture->levels[static_cast<int>(std::lround(level))], *setup, hasAlpha, filter, u, v);
            } else {
                const int low = static_cast<int>(std::floor(level));
                // At the last level both reads use the same level and the weight is 0. Otherwise
                // 1.25 blends levels 1 and 2 with weight 0.25.
                const int high = std::min(low + 1, lastLevel);
                const float w = level - static_cast<float>(low);
                const Color a = Filter(texture->levels[low], *setup, hasAlpha, filter, u, v);
                const Color b = Filter(texture->levels[high], *setup, hasAlpha, filter, u, v);
                color = {a.r + (b.r - a.r) * w, a.g + (b.g - a.g) * w, a.b + (b.b - a.b) * w, a.a + (b.a - a.a) * w};
            }
        }
        result.c[0].v[lane] = color.r;
        result.c[1].v[lane] = color.g;
        result.c[2].v[lane] = color.b;
        result.c[3].v[lane] = color.a;
    }
}

}  // namespace standin::d3d9
