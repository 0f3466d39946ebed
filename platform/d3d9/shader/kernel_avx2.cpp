// The steps in AVX2, eight lanes at a time. Only the functions below the target switch use AVX2;
// the headers above it stay baseline, so nothing this file shares with others needs the CPU feature.
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "d3d9/shader/kernel_steps.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace standin::shader {
namespace avx2 {

#include "d3d9/shader/texel_blend.inc"

struct V {
    using T = __m256;
    using M = __m256;
    static constexpr int W = 8;
    static T Load(const float* p) { return _mm256_loadu_ps(p); }
    static void Store(float* p, T x) { _mm256_storeu_ps(p, x); }
    static T Set1(float x) { return _mm256_set1_ps(x); }
    static T Zero() { return _mm256_setzero_ps(); }
    static T Add(T a, T b) { return _mm256_add_ps(a, b); }
    static T Sub(T a, T b) { return _mm256_sub_ps(a, b); }
    static T Mul(T a, T b) { return _mm256_mul_ps(a, b); }
    static T Div(T a, T b) { return _mm256_div_ps(a, b); }
    static T Min(T a, T b) { return _mm256_min_ps(a, b); }  // a < b ? a : b
    static T Max(T a, T b) { return _mm256_max_ps(a, b); }  // a > b ? a : b
    static T Sqrt(T a) { return _mm256_sqrt_ps(a); }
    static T Bits(T x, std::uint32_t andMask, std::uint32_t xorMask) {
        const __m256i i = _mm256_and_si256(_mm256_castps_si256(x), _mm256_set1_epi32(static_cast<int>(andMask)));
        return _mm256_castsi256_ps(_mm256_xor_si256(i, _mm256_set1_epi32(static_cast<int>(xorMask))));
    }
    static M Lt(T a, T b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    static M Gt(T a, T b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
    static M Ge(T a, T b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
    static M Neq(T a, T b) { return _mm256_cmp_ps(a, b, _CMP_NEQ_UQ); }
    static T Select(M m, T a, T b) { return _mm256_blendv_ps(b, a, m); }
    static std::uint32_t Bitmask(M m) { return static_cast<std::uint32_t>(_mm256_movemask_ps(m)); }
    static T Floor(T x) { return _mm256_round_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
    // Truncating float to int32 conversion, the result's bits as a float (INT_MIN for NaN and out of
    // range, as x86 gives); and int32 bits to the float nearest them. Exact for whole numbers.
    static T FloatToIntBits(T x) { return _mm256_castsi256_ps(_mm256_cvttps_epi32(x)); }
    static T IntBitsToFloat(T x) { return _mm256_cvtepi32_ps(_mm256_castps_si256(x)); }
    // As the sampler's point reads: floor(coordinate x size); wrap masks the texel into the level
    // (texel 0 beyond 1e9), clamp keeps it inside (texel 0 for a coordinate that is not finite; past
    // the int range the conversion gives INT_MIN, which clamps to 0, as in the sampler); the bytes
    // scaled by 1/255.
    static void FetchPoint(T u, T v, const SamplerFacts& f, T out[4]) {
        const T x = Floor(Mul(u, Set1(static_cast<float>(f.width))));
        const T y = Floor(Mul(v, Set1(static_cast<float>(f.height))));
        const bool wrap = f.fetch == SamplerFacts::Fetch::PointWrap;
        const T limit = Set1(wrap ? 1e9f : INFINITY);
        const __m256i ok = _mm256_castps_si256(
            _mm256_and_ps(Lt(Bits(x, 0x7FFFFFFFu, 0), limit), Lt(Bits(y, 0x7FFFFFFFu, 0), limit)));
        __m256i ix = _mm256_cvttps_epi32(x), iy = _mm256_cvttps_epi32(y);
        if (wrap) {
            ix = _mm256_and_si256(ix, _mm256_set1_epi32(f.width - 1));
            iy = _mm256_and_si256(iy, _mm256_set1_epi32(f.height - 1));
        } else {
            const __m256i zero = _mm256_setzero_si256();
            ix = _mm256_min_epi32(_mm256_max_epi32(ix, zero), _mm256_set1_epi32(f.width - 1));
            iy = _mm256_min_epi32(_mm256_max_epi32(iy, zero), _mm256_set1_epi32(f.height - 1));
        }
        ix = _mm256_and_si256(ix, ok);
        iy = _mm256_and_si256(iy, ok);
        Texels(_mm256_add_epi32(_mm256_mullo_epi32(iy, _mm256_set1_epi32(f.width)), ix), f, out);
    }
    // One texel per lane, unpacked as the sampler does: bytes scaled by 1/255, alpha 1 without it.
    static void Texels(__m256i index, const SamplerFacts& f, T out[4]) {
        // Eight scalar loads: on the processors measured (AMD Zen 3) quicker than the gather instruction.
        alignas(32) std::int32_t at[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(at), index);
        const auto* texels = reinterpret_cast<const std::int32_t*>(f.texels);
        const __m256i t = _mm256_setr_epi32(texels[at[0]], texels[at[1]], texels[at[2]], texels[at[3]], texels[at[4]],
                                            texels[at[5]], texels[at[6]], texels[at[7]]);
        const __m256i byte = _mm256_set1_epi32(0xFF);
        const T scale = Set1(1.0f / 255.0f);
        out[0] = Mul(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(t, 16), byte)), scale);
        out[1] = Mul(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(t, 8), byte)), scale);
        out[2] = Mul(_mm256_cvtepi32_ps(_mm256_and_si256(t, byte)), scale);
        out[3] = f.hasAlpha ? Mul(_mm256_cvtepi32_ps(_mm256_srli_epi32(t, 24)), scale) : Set1(1.0f);
    }
    // The sampler's bilinear read with wrap addressing on a power-of-two level: texel (0, 0) for a
    // coordinate that is not finite; the weights mixed in the sampler's order.
    static void FetchLinear(T u, T v, const SamplerFacts& f, T out[4]) {
        const T fx = Sub(Mul(u, Set1(static_cast<float>(f.width))), Set1(0.5f));
        const T fy = Sub(Mul(v, Set1(static_cast<float>(f.height))), Set1(0.5f));
        const T inf = Set1(INFINITY);
        const M ok = _mm256_and_ps(Lt(Bits(fx, 0x7FFFFFFFu, 0), inf), Lt(Bits(fy, 0x7FFFFFFFu, 0), inf));
        const __m256i okI = _mm256_castps_si256(ok);
        const T x0 = Floor(fx), y0 = Floor(fy);
        const T wx = Select(ok, Sub(fx, x0), Zero()), wy = Select(ok, Sub(fy, y0), Zero());
        const __m256i ix = _mm256_and_si256(_mm256_cvttps_epi32(x0), okI);
        const __m256i iy = _mm256_and_si256(_mm256_cvttps_epi32(y0), okI);
        const __m256i one = _mm256_set1_epi32(1), mx = _mm256_set1_epi32(f.width - 1), my = _mm256_set1_epi32(f.height - 1);
        const __m256i x[2] = {_mm256_and_si256(ix, mx), _mm256_and_si256(_mm256_add_epi32(ix, one), mx)};
        const __m256i y[2] = {_mm256_and_si256(iy, my), _mm256_and_si256(_mm256_add_epi32(iy, one), my)};
        const __m256i w = _mm256_set1_epi32(f.width);
        T c[2][2][4];
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i) Texels(_mm256_add_epi32(_mm256_mullo_epi32(y[j], w), x[i]), f, c[j][i]);
        BlendBilinear<V>(c, wx, wy, out);
    }
};

#include "d3d9/shader/kernel_steps.inc"

}  // namespace avx2

StepFns PickAvx2(const KernelStep& step) { return avx2::PickStep(step); }

}  // namespace standin::shader

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else
namespace standin::shader {
StepFns PickAvx2(const KernelStep&) { return {}; }
}  // namespace standin::shader
#endif
