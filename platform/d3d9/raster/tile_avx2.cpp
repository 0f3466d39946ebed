// The lane helpers in AVX2, with the same results to the bit as the portable ones, and the block
// loop, clear and copy made from them. Only functions marked with the target use AVX2.
#include "d3d9/raster/tile.h"

#ifdef STANDIN_HAVE_AVX2_PATH
#include <algorithm>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#define STANDIN_AVX2 __attribute__((target("avx2")))

namespace standin::raster {

namespace {

struct Avx2Ops {
    STANDIN_AVX2 static std::uint32_t Coverage(const std::int64_t (*step)[kLanes], const std::int64_t* threshold) {
        std::uint32_t coverage = 0;
        for (int q = 0; q < 4; ++q) {
            __m256i in = _mm256_set1_epi64x(-1);
            for (int k = 0; k < 3; ++k) {
                // threshold + step >= 0  <=>  step > -threshold - 1
                const __m256i limit = _mm256_set1_epi64x(-threshold[k] - 1);
                const __m256i lanes = _mm256_load_si256(reinterpret_cast<const __m256i*>(&step[k][4 * q]));
                in = _mm256_and_si256(in, _mm256_cmpgt_epi64(lanes, limit));
            }
            coverage |= static_cast<std::uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(in))) << (4 * q);
        }
        return coverage;
    }
    STANDIN_AVX2 static void LaneSteps(std::int64_t* dst, std::int64_t across, std::int64_t down) {
        // 0, a, 2a, 3a as (0, a, 0, a) + (0, 0, 2a, 2a), then a row down at a time: vector adds only.
        const __m256i a = _mm256_set1_epi64x(across), d = _mm256_set1_epi64x(down);
        __m256i row = _mm256_add_epi64(_mm256_and_si256(a, _mm256_setr_epi64x(0, -1, 0, -1)),
                                       _mm256_and_si256(_mm256_add_epi64(a, a), _mm256_setr_epi64x(0, 0, -1, -1)));
        for (int j = 0; j < 4; ++j, row = _mm256_add_epi64(row, d))
            _mm256_store_si256(reinterpret_cast<__m256i*>(dst + 4 * j), row);
    }
    STANDIN_AVX2 static void Offsets(const double* cx, const double* cy, int n, float (*dst)[kLanes]) {
        const __m256 x0 = _mm256_load_ps(kLaneX), x1 = _mm256_load_ps(kLaneX + 8);
        const __m256 y0 = _mm256_load_ps(kLaneY), y1 = _mm256_load_ps(kLaneY + 8);
        // The coefficients are padded to a multiple of 4, and so is dst: the padding gets steps too.
        for (int i = 0; i < n; i += 4) {
            alignas(16) float stepX[4], stepY[4];
            _mm_store_ps(stepX, _mm256_cvtpd_ps(_mm256_loadu_pd(cx + i)));
            _mm_store_ps(stepY, _mm256_cvtpd_ps(_mm256_loadu_pd(cy + i)));
            for (int j = 0; j < 4; ++j) {
                const __m256 sx = _mm256_broadcast_ss(stepX + j), sy = _mm256_broadcast_ss(stepY + j);
                _mm256_store_ps(dst[i + j], _mm256_add_ps(_mm256_mul_ps(sx, x0), _mm256_mul_ps(sy, y0)));
                _mm256_store_ps(dst[i + j] + 8, _mm256_add_ps(_mm256_mul_ps(sx, x1), _mm256_mul_ps(sy, y1)));
            }
        }
    }
    STANDIN_AVX2 static void Bases(const double* c0, const double* cx, const double* cy, int n, double dx, double dy,
                                   float* out) {
        const __m256d x = _mm256_set1_pd(dx), y = _mm256_set1_pd(dy);
        for (int i = 0; i < n; i += 4) {  // the arrays are padded to a multiple of 4
            const __m256d v = _mm256_add_pd(_mm256_add_pd(_mm256_loadu_pd(c0 + i), _mm256_mul_pd(_mm256_loadu_pd(cx + i), x)),
                                            _mm256_mul_pd(_mm256_loadu_pd(cy + i), y));
            _mm_storeu_ps(out + i, _mm256_cvtpd_ps(v));
        }
    }
    STANDIN_AVX2 static void Plane(float* dst, float base, const float* offsets) {
        const __m256 b = _mm256_set1_ps(base);
        for (int h = 0; h < kLanes; h += 8) _mm256_store_ps(dst + h, _mm256_add_ps(b, _mm256_load_ps(offsets + h)));
    }
    // The components of one varying that kMask names, from planes bases[0], offsets[0], ... in turn
    // (plane j's lane steps at offsets + j * kLanes), for kGroups groups of 8 lanes (component c's
    // group g at dst + c * kLanes + 8 * g), merged into the lanes of take[g] when kMerge. Returns the
    // planes it used.
    template <unsigned kMask, bool kMerge, int kGroups>
    STANDIN_AVX2 __attribute__((always_inline)) static int Varying(float* dst, const float* bases, const float* offsets,
                                                                  const __m256* w, bool clamp, const __m256* take) {
        const __m256 lo = _mm256_setzero_ps(), hi = _mm256_set1_ps(1.0f);
        __m256 r[4][kGroups];
        int j = 0;
        for (int k = 0; k < 4; ++k) {
            if (!((kMask >> k) & 1)) continue;
            const __m256 b = _mm256_set1_ps(bases[j]);
            for (int g = 0; g < kGroups; ++g)
                r[k][g] = _mm256_mul_ps(_mm256_add_ps(b, _mm256_load_ps(offsets + j * kLanes + 8 * g)), w[g]);
            ++j;
        }
        if (clamp)
            for (int k = 0; k < 4; ++k)
                if ((kMask >> k) & 1)
                    for (int g = 0; g < kGroups; ++g) r[k][g] = _mm256_min_ps(_mm256_max_ps(r[k][g], lo), hi);
        for (int k = 0; k < 4; ++k) {
            if (!((kMask >> k) & 1)) continue;
            for (int g = 0; g < kGroups; ++g) {
                float* d = dst + k * kLanes + 8 * g;
                if (kMerge) r[k][g] = _mm256_blendv_ps(_mm256_load_ps(d), r[k][g], take[g]);
                _mm256_store_ps(d, r[k][g]);
            }
        }
        return j;
    }
    // Varying by varying, the components each reads (bit c of read[v]: component c of varying v, at
    // dst + (4v + c) * kLanes), from planes j = 0, 1, ... in turn: plane j times w, clamped for the
    // varyings of `saturated`; merged into the lanes of take when kMerge. For kGroups groups of 8 lanes
    // from the first of dst, offsets, w and take.
    template <bool kMerge, int kGroups>
    STANDIN_AVX2 __attribute__((always_inline)) static void ComponentsOf(float* dst, const float* bases,
                                                                        const float* offsets, const __m256* w,
                                                                        const std::uint8_t* read, int varyings,
                                                                        std::uint32_t saturated, const __m256* take) {
        int j = 0;
        for (int v = 0; v < varyings; ++v) {
            float* d = dst + 4 * kLanes * v;
            const bool clamp = (saturated >> v) & 1;
            switch (read[v]) {
#define STANDIN_VARYING_CASE(m) \
    case m: j += Varying<m, kMerge, kGroups>(d, bases + j, offsets + j * kLanes, w, clamp, take); break;
                STANDIN_VARYING_CASE(1) STANDIN_VARYING_CASE(2) STANDIN_VARYING_CASE(3) STANDIN_VARYING_CASE(4)
                STANDIN_VARYING_CASE(5) STANDIN_VARYING_CASE(6) STANDIN_VARYING_CASE(7) STANDIN_VARYING_CASE(8)
                STANDIN_VARYING_CASE(9) STANDIN_VARYING_CASE(10) STANDIN_VARYING_CASE(11) STANDIN_VARYING_CASE(12)
                STANDIN_VARYING_CASE(13) STANDIN_VARYING_CASE(14) STANDIN_VARYING_CASE(15)
#undef STANDIN_VARYING_CASE
            default: break;
            }
        }
    }
    // The lanes of the low 8 bits of `lanes` as a blend mask.
    STANDIN_AVX2 static __m256 LaneMask(std::uint32_t lanes) {
        const __m256i bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
        return _mm256_castsi256_ps(
            _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(lanes)), bits), bits));
    }
    // Rasterize works out the lanes of a half block alone (HalfBlock).
    static constexpr bool kHalves = true;
    // The lanes of rows 2h and 2h + 1 of a block (`coverage` names lanes of those rows only) for a
    // pending batch, taken whole or merged: with the depth tested early, z quantized into `quantized`
    // and tested against the rows from `depthRows` (pitch bytes apart), then z and the components the
    // pixel stage reads. Returns the lanes that passed.
    STANDIN_AVX2 static std::uint32_t HalfBlock(const DrawRecord& record, const std::uint16_t* depthRows,
                                                std::size_t pitch, int h, std::uint32_t coverage, const float* bases,
                                                const float (*offsets)[kLanes], bool whole, PixelBatch& batch,
                                                std::int32_t* quantized) {
        const int o = 8 * h;
        std::uint32_t lanes = (coverage >> o) & 0xFFu;
        const __m256 z = _mm256_add_ps(_mm256_set1_ps(bases[0]), _mm256_load_ps(offsets[0] + o));
        __m256i q = _mm256_setzero_si256();
        if (record.earlyDepth) {
            q = QuantizeEight(z);
            const __m256i pass = Passes(record.state.depthFunc, q, DepthRowPair(depthRows, pitch));
            lanes &= static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(pass)));
            if (!lanes) return 0;
        }
        const __m256 take = LaneMask(lanes);
        float* const depth = batch.depth.v + o;
        _mm256_store_ps(depth, whole ? z : _mm256_blendv_ps(_mm256_load_ps(depth), z, take));
        if (record.earlyDepth) {
            auto* const at = reinterpret_cast<__m256i*>(quantized + o);
            _mm256_store_si256(at, whole ? q : _mm256_blendv_epi8(_mm256_load_si256(at), q, _mm256_castps_si256(take)));
        }
        const __m256 w = _mm256_div_ps(_mm256_set1_ps(1.0f),
                                       _mm256_add_ps(_mm256_set1_ps(bases[1]), _mm256_load_ps(offsets[1] + o)));
        float* const varyings = reinterpret_cast<float*>(batch.varyings) + o;
        if (whole)
            ComponentsOf<false, 1>(varyings, bases + 2, offsets[2] + o, &w, record.read, record.call.varyingCount,
                                   record.saturated, &take);
        else
            ComponentsOf<true, 1>(varyings, bases + 2, offsets[2] + o, &w, record.read, record.call.varyingCount,
                                  record.saturated, &take);
        return lanes << o;
    }
    STANDIN_AVX2 static void Components(float* dst, const float* bases, const float (*offsets)[kLanes], const float* w,
                                        const std::uint8_t* read, int varyings, std::uint32_t saturated) {
        const __m256 lanesW[2] = {_mm256_load_ps(w), _mm256_load_ps(w + 8)};
        ComponentsOf<false, 2>(dst, bases, offsets[0], lanesW, read, varyings, saturated, nullptr);
    }
    STANDIN_AVX2 static void MergeComponents(float* dst, const float* bases, const float (*offsets)[kLanes],
                                             const float* w, const std::uint8_t* read, int varyings,
                                             std::uint32_t saturated, std::uint32_t lanes) {
        const __m256 lanesW[2] = {_mm256_load_ps(w), _mm256_load_ps(w + 8)};
        const __m256 take[2] = {LaneMask(lanes & 0xFFu), LaneMask(lanes >> 8)};
        ComponentsOf<true, 2>(dst, bases, offsets[0], lanesW, read, varyings, saturated, take);
    }
    STANDIN_AVX2 static void Reciprocal(float* v) {
        const __m256 one = _mm256_set1_ps(1.0f);
        for (int h = 0; h < kLanes; h += 8) _mm256_store_ps(v + h, _mm256_div_ps(one, _mm256_load_ps(v + h)));
    }
    template <class T>
    STANDIN_AVX2 static void Merge(T* dst, const T* src, std::uint32_t lanes) {
        static_assert(sizeof(T) == 4, "lanes of 32 bits");
        auto* d = reinterpret_cast<float*>(dst);
        const auto* s = reinterpret_cast<const float*>(src);
        for (int h = 0; h < kLanes; h += 8)
            _mm256_store_ps(d + h, _mm256_blendv_ps(_mm256_load_ps(d + h), _mm256_load_ps(s + h), LaneMask(lanes >> h)));
    }
    STANDIN_AVX2 static void Quantize(const float* z, std::int32_t* out) {
        // Whole 8-lane stores, as DepthMask reads them.
        for (int h = 0; h < kLanes; h += 8)
            _mm256_store_si256(reinterpret_cast<__m256i*>(out + h), QuantizeEight(_mm256_load_ps(z + h)));
    }
    // Lanes (all ones) where incoming a passes against stored b.
    STANDIN_AVX2 static __m256i Passes(CompareFunc func, __m256i a, __m256i b) {
        const __m256i ones = _mm256_set1_epi32(-1);
        switch (func) {
        case CompareFunc::Never: return _mm256_setzero_si256();
        case CompareFunc::Less: return _mm256_cmpgt_epi32(b, a);
        case CompareFunc::Equal: return _mm256_cmpeq_epi32(a, b);
        case CompareFunc::LessEqual: return _mm256_xor_si256(_mm256_cmpgt_epi32(a, b), ones);
        case CompareFunc::Greater: return _mm256_cmpgt_epi32(a, b);
        case CompareFunc::NotEqual: return _mm256_xor_si256(_mm256_cmpeq_epi32(a, b), ones);
        case CompareFunc::GreaterEqual: return _mm256_xor_si256(_mm256_cmpgt_epi32(b, a), ones);
        default: return ones;
        }
    }
    STANDIN_AVX2 static std::uint32_t DepthMask(CompareFunc func, const std::int32_t* incoming,
                                                const std::int32_t* stored) {
        std::uint32_t mask = 0;
        for (int h = 0; h < kLanes; h += 8) {
            const __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(incoming + h));
            // The stored depths were written a row (4 lanes) at a time: read them so, which lets the
            // loads take the values from the stores in flight.
            const __m256i b = _mm256_set_m128i(_mm_load_si128(reinterpret_cast<const __m128i*>(stored + h + 4)),
                                               _mm_load_si128(reinterpret_cast<const __m128i*>(stored + h)));
            mask |= static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(Passes(func, a, b)))) << h;
        }
        return mask;
    }
    // Eight depths quantized as the portable path does, clamped (NaN to 0), then floor(c * 65535 + 0.5)
    // in double; here in float, exactly. With a = 65536c (exact), n = floor(a) and f = a - n (exact),
    // c * 65535 + 0.5 = n + (f + 0.5 - c), whose floor is n - 1 when f < c - 0.5, n + 1 when
    // f - 0.5 >= c, else n; each subtraction of 0.5 is exact wherever it can decide the comparison
    // (checked for every float).
    STANDIN_AVX2 static __m256i QuantizeEight(__m256 z) {
        const __m256 c = _mm256_min_ps(_mm256_max_ps(z, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
        const __m256 a = _mm256_mul_ps(c, _mm256_set1_ps(65536.0f));
        const __m256 n = _mm256_round_ps(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        const __m256 f = _mm256_sub_ps(a, n), half = _mm256_set1_ps(0.5f);
        const __m256 down = _mm256_cmp_ps(f, _mm256_sub_ps(c, half), _CMP_LT_OQ);
        const __m256 up = _mm256_cmp_ps(_mm256_sub_ps(f, half), c, _CMP_GE_OQ);
        // The comparisons' lanes are -1 where they hold.
        return _mm256_sub_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(n), _mm256_castps_si256(down)),
                                _mm256_castps_si256(up));
    }
    // The stored depths of two block rows, the first at `row` and the next `pitch` bytes on, widened.
    STANDIN_AVX2 static __m256i DepthRowPair(const std::uint16_t* row, std::size_t pitch) {
        const auto* at = reinterpret_cast<const unsigned char*>(row);
        const __m128i rows = _mm_castpd_si128(_mm_loadh_pd(
            _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at))), reinterpret_cast<const double*>(at + pitch)));
        return _mm256_cvtepu16_epi32(rows);
    }
    // The sign bits of the 16 lanes of lo and hi.
    STANDIN_AVX2 static std::uint32_t LaneBits(__m256i lo, __m256i hi) {
        return static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(lo))) |
               static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(hi))) << 8;
    }
    // In registers: two rows of stored depths at a time against eight quantized lanes; one choice of
    // the comparison for the whole block.
    STANDIN_AVX2 static std::uint32_t TestDepthRows(CompareFunc func, const float* z, const std::uint16_t* row,
                                                    std::size_t pitch, std::int32_t* quantized) {
        __m256i a[2], b[2];
        for (int h = 0; h < 2; ++h) {
            a[h] = QuantizeEight(_mm256_load_ps(z + 8 * h));
            _mm256_store_si256(reinterpret_cast<__m256i*>(quantized + 8 * h), a[h]);
            b[h] = DepthRowPair(reinterpret_cast<const std::uint16_t*>(reinterpret_cast<const unsigned char*>(row) + 2 * pitch * h),
                                pitch);
        }
        switch (func) {
        case CompareFunc::Never: return 0;
        case CompareFunc::Less: return LaneBits(_mm256_cmpgt_epi32(b[0], a[0]), _mm256_cmpgt_epi32(b[1], a[1]));
        case CompareFunc::Equal: return LaneBits(_mm256_cmpeq_epi32(a[0], b[0]), _mm256_cmpeq_epi32(a[1], b[1]));
        case CompareFunc::LessEqual: return ~LaneBits(_mm256_cmpgt_epi32(a[0], b[0]), _mm256_cmpgt_epi32(a[1], b[1])) & 0xFFFFu;
        case CompareFunc::Greater: return LaneBits(_mm256_cmpgt_epi32(a[0], b[0]), _mm256_cmpgt_epi32(a[1], b[1]));
        case CompareFunc::NotEqual: return ~LaneBits(_mm256_cmpeq_epi32(a[0], b[0]), _mm256_cmpeq_epi32(a[1], b[1])) & 0xFFFFu;
        case CompareFunc::GreaterEqual: return ~LaneBits(_mm256_cmpgt_epi32(b[0], a[0]), _mm256_cmpgt_epi32(b[1], a[1])) & 0xFFFFu;
        default: return 0xFFFFu;
        }
    }
    // Pack for many blocks, in float: with both steps rounding down, trunc(c * 255 + 0.5) is exactly
    // floor(c * 255 + 0.5) for every c in [0, 1] (checked for all of them), as the portable Pack computes it
    // in double. Its one form here: a block shaded alone is a call with n = 1.
    // The compiler does not know the rounding mode: the empty asm statements, ordered with the mode's
    // setting and restoring, keep the multiply and add between the two.
    STANDIN_AVX2 static void PackMany(const PixelOutput* outs, int n, std::uint32_t (*pixels)[kLanes]) {
        const unsigned mxcsr = _mm_getcsr();
        _mm_setcsr((mxcsr & ~0x6000u) | 0x2000u);  // round down
        const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
        const __m256 scale = _mm256_set1_ps(255.0f), half = _mm256_set1_ps(0.5f);
        for (int i = 0; i < n; ++i) {
            const Vec4Lanes& color = outs[i].color;
            for (int h = 0; h < kLanes; h += 8) {
                __m256i c[3];
                for (int k = 0; k < 3; ++k) {
                    __m256 v = _mm256_min_ps(_mm256_max_ps(_mm256_load_ps(color.c[k].v + h), zero), one);
                    asm volatile("" : "+x"(v));
                    c[k] = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(v, scale), half));
                    asm volatile("" : "+x"(c[k]));
                }
                const __m256i p = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi32(c[0], 16), _mm256_slli_epi32(c[1], 8)), c[2]);
                _mm256_store_si256(reinterpret_cast<__m256i*>(pixels[i] + h), p);
            }
        }
        _mm_setcsr(mxcsr);
    }
    STANDIN_AVX2 static void StoreRow(std::uint32_t* row, const std::uint32_t* pixels, std::uint32_t live,
                                      std::uint32_t keep) {
        // Lanes not live are neither read nor written: they may lie past the end of the target.
        const __m128i lanes = _mm_and_si128(_mm_set1_epi32(static_cast<int>(live)), _mm_setr_epi32(1, 2, 4, 8));
        const __m128i select = _mm_cmpeq_epi32(lanes, _mm_setr_epi32(1, 2, 4, 8));
        auto* at = reinterpret_cast<int*>(row);
        const __m128i old = _mm_maskload_epi32(at, select);
        const __m128i k = _mm_set1_epi32(static_cast<int>(keep));
        const __m128i merged = _mm_or_si128(_mm_and_si128(old, k),
                                            _mm_andnot_si128(k, _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels))));
        _mm_maskstore_epi32(at, select, merged);
    }
    STANDIN_AVX2 static void StoreWholeRow(std::uint32_t* row, const std::uint32_t* pixels, std::uint32_t keep) {
        auto* at = reinterpret_cast<__m128i*>(row);
        const __m128i k = _mm_set1_epi32(static_cast<int>(keep));
        const __m128i merged = _mm_or_si128(_mm_and_si128(_mm_loadu_si128(at), k),
                                            _mm_andnot_si128(k, _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels))));
        _mm_storeu_si128(at, merged);
    }
    STANDIN_AVX2 static void LoadDepthRow(const std::uint16_t* row, std::int32_t* out) {
        const __m128i four = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_cvtepu16_epi32(four));
    }
    STANDIN_AVX2 static void StoreDepthRow(std::uint16_t* row, const std::int32_t* depth) {
        const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(depth));  // each 0..65535
        _mm_storel_epi64(reinterpret_cast<__m128i*>(row), _mm_packus_epi32(four, four));
    }
};

#include "d3d9/raster/tile_steps.inc"

// Flattened: the lane helpers are inlined into the block loop, their results kept in registers.
__attribute__((target("avx2"), flatten)) void RasterizeAvx2(const DrawRecord& record, const Triangle& t,
                                                            const double* planes, const PixelRect& rect,
                                                            PixelBatch& batch, PixelOutput& out, Counters& counters,
                                                            Pending* pending) {
    // Made twice, so that each knows whether blocks go to pending ones.
    if (pending) Rasterize<Avx2Ops>(record, t, planes, rect, batch, out, counters, pending);
    else Rasterize<Avx2Ops>(record, t, planes, rect, batch, out, counters, nullptr);
}
__attribute__((target("avx2"), flatten)) void FinishAvx2(Pending& pending, PixelOutput* outs, Counters& counters) {
    FinishPending<Avx2Ops>(pending, outs, counters);
}

__attribute__((target("avx2"))) void ClearTileAvx2(const ClearRecord& clear, const PixelRect& tile) {
    ClearTile(clear, tile);
}
__attribute__((target("avx2"))) void CopyTileAvx2(const FrameCopy& copy, const PixelRect& tile) { CopyTile(copy, tile); }

}  // namespace

const RasterPath kAvx2Path{RasterizeAvx2, FinishAvx2, ClearTileAvx2, CopyTileAvx2};

}  // namespace standin::raster
#endif
