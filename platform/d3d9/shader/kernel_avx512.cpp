// The steps in AVX-512 (the F subset), sixteen lanes at a time: one vector per register component.
// As in the AVX2 file, only what follows the target switch uses the feature.
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "d3d9/shader/kernel_steps.h"

#if defined(__x86_64__)
#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
// GCC 12's AVX-512 headers start from a self-initialised "undefined" vector, which its own
// uninitialised-use warnings then report at every use (fixed in GCC 13).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace standin::shader {
namespace avx512 {

#include "d3d9/shader/texel_blend.inc"

struct V {
    using T = __m512;
    using M = __mmask16;
    static constexpr int W = 16;
    static T Load(const float* p) { return _mm512_loadu_ps(p); }
    static void Store(float* p, T x) { _mm512_storeu_ps(p, x); }
    static T Set1(float x) { return _mm512_set1_ps(x); }
    static T Zero() { return _mm512_setzero_ps(); }
    static T Add(T a, T b) { return _mm512_add_ps(a, b); }
    static T Sub(T a, T b) { return _mm512_sub_ps(a, b); }
    static T Mul(T a, T b) { return _mm512_mul_ps(a, b); }
    static T Div(T a, T b) { return _mm512_div_ps(a, b); }
    static T Min(T a, T b) { return _mm512_min_ps(a, b); }  // a < b ? a : b
    static T Max(T a, T b) { return _mm512_max_ps(a, b); }  // a > b ? a : b
    static T Sqrt(T a) { return _mm512_sqrt_ps(a); }
    static T Bits(T x, std::uint32_t andMask, std::uint32_t xorMask) {
        const __m512i i = _mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(static_cast<int>(andMask)));
        return _mm512_castsi512_ps(_mm512_xor_si512(i, _mm512_set1_epi32(static_cast<int>(xorMask))));
    }
    static M Lt(T a, T b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
    static M Gt(T a, T b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
    static M Ge(T a, T b) { return _mm512_cmp_ps_mask(a, b, _CMP_GE_OQ); }
    static M Neq(T a, T b) { return _mm512_cmp_ps_mask(a, b, _CMP_NEQ_UQ); }
    static T Select(M m, T a, T b) { return _mm512_mask_blend_ps(m, b, a); }
    static std::uint32_t Bitmask(M m) { return static_cast<std::uint32_t>(m); }
    static T Floor(T x) { return _mm512_roundscale_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
    // Truncating float to int32 conversion, the result's bits as a float (INT_MIN for NaN and out of
    // range, as x86 gives); and int32 bits to the float nearest them. Exact for whole numbers.
    static T FloatToIntBits(T x) { return _mm512_castsi512_ps(_mm512_cvttps_epi32(x)); }
    static T IntBitsToFloat(T x) { return _mm512_cvtepi32_ps(_mm512_castps_si512(x)); }
    static void FetchPoint(T u, T v, const SamplerFacts& f, T out[4]) {
        const T x = Floor(Mul(u, Set1(static_cast<float>(f.width))));
        const T y = Floor(Mul(v, Set1(static_cast<float>(f.height))));
        const bool wrap = f.fetch == SamplerFacts::Fetch::PointWrap;
        const T limit = Set1(wrap ? 1e9f : INFINITY);
        const M ok = Lt(Bits(x, 0x7FFFFFFFu, 0), limit) & Lt(Bits(y, 0x7FFFFFFFu, 0), limit);
        __m512i ix = _mm512_cvttps_epi32(x), iy = _mm512_cvttps_epi32(y);
        if (wrap) {
            ix = _mm512_and_si512(ix, _mm512_set1_epi32(f.width - 1));
            iy = _mm512_and_si512(iy, _mm512_set1_epi32(f.height - 1));
        } else {
            const __m512i zero = _mm512_setzero_si512();
            ix = _mm512_min_epi32(_mm512_max_epi32(ix, zero), _mm512_set1_epi32(f.width - 1));
            iy = _mm512_min_epi32(_mm512_max_epi32(iy, zero), _mm512_set1_epi32(f.height - 1));
        }
        ix = _mm512_maskz_mov_epi32(ok, ix);
        iy = _mm512_maskz_mov_epi32(ok, iy);
        Texels(_mm512_add_epi32(_mm512_mullo_epi32(iy, _mm512_set1_epi32(f.width)), ix), f, out);
    }
    // One texel per lane, unpacked as the sampler does: bytes scaled by 1/255, alpha 1 without it.
    static void Texels(__m512i index, const SamplerFacts& f, T out[4]) {
        const __m512i t = _mm512_i32gather_epi32(index, reinterpret_cast<const int*>(f.texels), 4);
        const __m512i byte = _mm512_set1_epi32(0xFF);
        const T scale = Set1(1.0f / 255.0f);
        out[0] = Mul(_mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(t, 16), byte)), scale);
        out[1] = Mul(_mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(t, 8), byte)), scale);
        out[2] = Mul(_mm512_cvtepi32_ps(_mm512_and_si512(t, byte)), scale);
        out[3] = f.hasAlpha ? Mul(_mm512_cvtepi32_ps(_mm512_srli_epi32(t, 24)), scale) : Set1(1.0f);
    }
    // The sampler's bilinear read with wrap addressing on a power-of-two level: texel (0, 0) for a
    // coordinate that is not finite; the weights mixed in the sampler's order.
    static void FetchLinear(T u, T v, const SamplerFacts& f, T out[4]) {
        const T fx = Sub(Mul(u, Set1(static_cast<float>(f.width))), Set1(0.5f));
        const T fy = Sub(Mul(v, Set1(static_cast<float>(f.height))), Set1(0.5f));
        const T inf = Set1(INFINITY);
        const M ok = Lt(Bits(fx, 0x7FFFFFFFu, 0), inf) & Lt(Bits(fy, 0x7FFFFFFFu, 0), inf);
        const T x0 = Floor(fx), y0 = Floor(fy);
        const T wx = Select(ok, Sub(fx, x0), Zero()), wy = Select(ok, Sub(fy, y0), Zero());
        const __m512i ix = _mm512_maskz_mov_epi32(ok, _mm512_cvttps_epi32(x0));
        const __m512i iy = _mm512_maskz_mov_epi32(ok, _mm512_cvttps_epi32(y0));
        const __m512i one = _mm512_set1_epi32(1), mx = _mm512_set1_epi32(f.width - 1), my = _mm512_set1_epi32(f.height - 1);
        const __m512i x[2] = {_mm512_and_si512(ix, mx), _mm512_and_si512(_mm512_add_epi32(ix, one), mx)};
        const __m512i y[2] = {_mm512_and_si512(iy, my), _mm512_and_si512(_mm512_add_epi32(iy, one), my)};
        const __m512i w = _mm512_set1_epi32(f.width);
        T c[2][2][4];
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i) Texels(_mm512_add_epi32(_mm512_mullo_epi32(y[j], w), x[i]), f, c[j][i]);
        BlendBilinear<V>(c, wx, wy, out);
    }
};

#include "d3d9/shader/kernel_steps.inc"

}  // namespace avx512

// Compiled under the target switch itself, so call it just where the CPU has AVX-512F.
StepFns PickAvx512(const KernelStep& step) { return avx512::PickStep(step); }

}  // namespace standin::shader

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

#else
namespace standin::shader {
StepFns PickAvx512(const KernelStep&) { return {}; }
}  // namespace standin::shader
#endif
