// The steps for every machine: SSE2 on x86-64 (its baseline), one lane at a time elsewhere.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "d3d9/shader/kernel_steps.h"
#include "d3d9/shader/scalar_lane.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace standin::shader {
namespace portable {

#include "d3d9/shader/texel_blend.inc"

// A texel as the sampler unpacks it: bytes scaled by 1/255, alpha 1 where the format has none.
inline void Unpack(std::uint32_t t, bool alpha, float c[4]) {
    constexpr float kScale = 1.0f / 255.0f;
    c[0] = static_cast<float>((t >> 16) & 0xFF) * kScale;
    c[1] = static_cast<float>((t >> 8) & 0xFF) * kScale;
    c[2] = static_cast<float>(t & 0xFF) * kScale;
    c[3] = alpha ? static_cast<float>(t >> 24) * kScale : 1.0f;
}

// The sampler's point reads (sampling.cpp), lane by lane: wrap masks the texel into a power-of-two
// level (texel 0 beyond 1e9); clamp keeps it inside, texel 0 for a coordinate that is not finite and
// column or row 0 past the int range (where x86's conversion gives INT_MIN, as in the sampler).
inline void PointLanes(const float* u, const float* v, int count, const SamplerFacts& f, float (*out)[4][4]) {
    const float width = static_cast<float>(f.width), height = static_cast<float>(f.height);
    for (int l = 0; l < count; ++l) {
        const float x = std::floor(u[l] * width), y = std::floor(v[l] * height);
        int ix, iy;
        if (f.fetch == SamplerFacts::Fetch::PointWrap) {
            const bool finite = std::fabs(x) < 1e9f && std::fabs(y) < 1e9f;
            ix = finite ? static_cast<int>(x) & (f.width - 1) : 0;
            iy = finite ? static_cast<int>(y) & (f.height - 1) : 0;
        } else if (!std::isfinite(x) || !std::isfinite(y)) {
            ix = iy = 0;
        } else {
            ix = std::fabs(x) < 2147483648.0f ? std::min(std::max(static_cast<int>(x), 0), f.width - 1) : 0;
            iy = std::fabs(y) < 2147483648.0f ? std::min(std::max(static_cast<int>(y), 0), f.height - 1) : 0;
        }
        float c[4];
        Unpack(f.texels[static_cast<std::size_t>(iy) * static_cast<std::size_t>(f.width) + ix], f.hasAlpha, c);
        for (int k = 0; k < 4; ++k) (*out)[k][l] = c[k];
    }
}

// The sampler's bilinear read with wrap addressing on a power-of-two level, lane by lane: texel
// (0, 0) for a coordinate that is not finite.
inline void LinearLanes(const float* u, const float* v, int count, const SamplerFacts& f, float (*out)[4][4]) {
    const float width = static_cast<float>(f.width), height = static_cast<float>(f.height);
    auto texel = [&](int x, int y, float c[4]) {
        Unpack(f.texels[static_cast<std::size_t>(y & (f.height - 1)) * static_cast<std::size_t>(f.width) +
                        static_cast<std::size_t>(x & (f.width - 1))],
               f.hasAlpha, c);
    };
    for (int l = 0; l < count; ++l) {
        const float fx = u[l] * width - 0.5f, fy = v[l] * height - 0.5f;
        float c[2][2][4], blend[4];
        if (!std::isfinite(fx) || !std::isfinite(fy)) {
            texel(0, 0, blend);
            for (int k = 0; k < 4; ++k) (*out)[k][l] = blend[k];
            continue;
        }
        const float x0 = std::floor(fx), y0 = std::floor(fy);
        const float wx = fx - x0, wy = fy - y0;
        // Past the int range x86's conversion gives INT_MIN, as in the sampler.
        const int ix = std::fabs(x0) < 2147483648.0f ? static_cast<int>(x0) : INT32_MIN;
        const int iy = std::fabs(y0) < 2147483648.0f ? static_cast<int>(y0) : INT32_MIN;
        texel(ix, iy, c[0][0]);
        texel(ix + 1, iy, c[0][1]);
        texel(ix, iy + 1, c[1][0]);
        texel(ix + 1, iy + 1, c[1][1]);
        BlendBilinear<ScalarLane>(c, wx, wy, blend);
        for (int k = 0; k < 4; ++k) (*out)[k][l] = blend[k];
    }
}

#if defined(__SSE2__)
struct Sse2 {
    using T = __m128;
    using M = __m128;
    static constexpr int W = 4;
    static T Load(const float* p) { return _mm_loadu_ps(p); }
    static void Store(float* p, T x) { _mm_storeu_ps(p, x); }
    static T Set1(float x) { return _mm_set1_ps(x); }
    static T Zero() { return _mm_setzero_ps(); }
    static T Add(T a, T b) { return _mm_add_ps(a, b); }
    static T Sub(T a, T b) { return _mm_sub_ps(a, b); }
    static T Mul(T a, T b) { return _mm_mul_ps(a, b); }
    static T Div(T a, T b) { return _mm_div_ps(a, b); }
    static T Min(T a, T b) { return _mm_min_ps(a, b); }  // a < b ? a : b
    static T Max(T a, T b) { return _mm_max_ps(a, b); }  // a > b ? a : b
    static T Sqrt(T a) { return _mm_sqrt_ps(a); }
    static T Bits(T x, std::uint32_t andMask, std::uint32_t xorMask) {
        const __m128i i = _mm_and_si128(_mm_castps_si128(x), _mm_set1_epi32(static_cast<int>(andMask)));
        return _mm_castsi128_ps(_mm_xor_si128(i, _mm_set1_epi32(static_cast<int>(xorMask))));
    }
    static M Lt(T a, T b) { return _mm_cmplt_ps(a, b); }
    static M Gt(T a, T b) { return _mm_cmpgt_ps(a, b); }
    static M Ge(T a, T b) { return _mm_cmpge_ps(a, b); }
    static M Neq(T a, T b) { return _mm_cmpneq_ps(a, b); }
    static T Select(M m, T a, T b) { return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b)); }
    static std::uint32_t Bitmask(M m) { return static_cast<std::uint32_t>(_mm_movemask_ps(m)); }
    // SSE2 has no rounding instruction: truncated, then a step down where that went up; x itself from
    // 2^23 on (whole already), for infinities and NaN. The sign of x is kept, for floor(-0) = -0 (any
    // other negative x floors to -1 or less). The same bits as std::floor.
    static T Floor(T x) {
        const M small = _mm_cmplt_ps(Bits(x, 0x7FFFFFFFu, 0), _mm_set1_ps(8388608.0f));
        const T t = _mm_cvtepi32_ps(_mm_cvttps_epi32(x));
        const T down = _mm_sub_ps(t, _mm_and_ps(_mm_cmpgt_ps(t, x), _mm_set1_ps(1.0f)));
        return Select(small, _mm_or_ps(down, _mm_and_ps(x, _mm_set1_ps(-0.0f))), x);
    }
    // Truncating float to int32 conversion, the result's bits as a float (INT_MIN for NaN and out of
    // range, as x86 gives); and int32 bits to the float nearest them. Exact for whole numbers.
    static T FloatToIntBits(T x) { return _mm_castsi128_ps(_mm_cvttps_epi32(x)); }
    static T IntBitsToFloat(T x) { return _mm_cvtepi32_ps(_mm_castps_si128(x)); }
};
using LaneOps = Sse2;
#else
using LaneOps = ScalarLane;
#endif

// Texture reads go lane by lane through the sampler's own order of operations, whatever the width.
struct V : LaneOps {
    static void FetchPoint(T u, T v, const SamplerFacts& f, T out[4]) { Fetch<PointLanes>(u, v, f, out); }
    static void FetchLinear(T u, T v, const SamplerFacts& f, T out[4]) { Fetch<LinearLanes>(u, v, f, out); }
    template <void (*Read)(const float*, const float*, int, const SamplerFacts&, float (*)[4][4])>
    static void Fetch(T u, T v, const SamplerFacts& f, T out[4]) {
        alignas(16) float uu[W], vv[W], c[4][4];
        Store(uu, u);
        Store(vv, v);
        Read(uu, vv, W, f, &c);
        for (int k = 0; k < 4; ++k) out[k] = Load(c[k]);
    }
};

#include "d3d9/shader/kernel_steps.inc"

}  // namespace portable

// Gives the rest of the program a way to the steps built in this namespace, which are SSE2 or
// scalar depending on the build.
StepFns PickPortable(const KernelStep& step) { return portable::PickStep(step); }

}  // namespace standin::shader
