// The lane helpers in plain loops, for any processor, and the block loop, clear and copy made from them.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "d3d9/raster/tile.h"

namespace standin::raster {

namespace {

// The lane work of a block, in two versions with the same results to the bit: plain loops for any
// processor, and AVX2 for those that have it. Rasterize<Ops> below is the one block loop for both.
struct PortableOps {
    // Every block is worked out whole, whichever of its lanes are covered.
    static constexpr bool kHalves = false;
    // Lanes inside all three edges: threshold[k] + step[k][l] >= 0.
    static std::uint32_t Coverage(const std::int64_t (*step)[kLanes], const std::int64_t* threshold) {
        std::uint32_t coverage = 0;
        for (int l = 0; l < kLanes; ++l) {
            const bool in = threshold[0] + step[0][l] >= 0 && threshold[1] + step[1][l] >= 0 &&
                            threshold[2] + step[2][l] >= 0;
            coverage |= std::uint32_t{in} << l;
        }
        return coverage;
    }
    // An edge's steps from a block's first sample to each lane.
    static void LaneSteps(std::int64_t* dst, std::int64_t across, std::int64_t down) {
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i) dst[4 * j + i] = down * j + across * i;
    }
    // The steps of planes 0 .. n - 1 (their coefficients cx and cy) from the first pixel of a block to
    // each lane: the bracket of detail::LaneValue.
    static void Offsets(const double* cx, const double* cy, int n, float (*dst)[kLanes]) {
        for (int i = 0; i < n; ++i) {
            const float stepX = static_cast<float>(cx[i]), stepY = static_cast<float>(cy[i]);
            for (int l = 0; l < kLanes; ++l) dst[i][l] = stepX * kLaneX[l] + stepY * kLaneY[l];
        }
    }
    // The planes' values at a block's first pixel (detail::BlockBase), n of them.
    static void Bases(const double* c0, const double* cx, const double* cy, int n, double dx, double dy, float* out) {
        for (int i = 0; i < n; ++i) out[i] = static_cast<float>(c0[i] + cx[i] * dx + cy[i] * dy);
    }
    static void Plane(float* dst, float base, const float* offsets) {
        for (int l = 0; l < kLanes; ++l) dst[l] = base + offsets[l];
    }
    static void PlaneTimes(float* dst, float base, const float* offsets, const float* w) {
        for (int l = 0; l < kLanes; ++l) dst[l] = (base + offsets[l]) * w[l];
    }
    // The varying components of a block that the pixel stage reads (bit c of read[v]: component c of
    // varying v, at dst + (4v + c) * kLanes), each from the next plane j = 0, 1, ...: plane j times w,
    // clamped for the varyings `saturated` names (bit v: varying v).
    static void Components(float* dst, const float* bases, const float (*offsets)[kLanes], const float* w,
                           const std::uint8_t* read, int varyings, std::uint32_t saturated) {
        MergeComponents(dst, bases, offsets, w, read, varyings, saturated, 0xFFFFu);
    }
    // The same for the lanes of `lanes` only.
    static void MergeComponents(float* dst, const float* bases, const float (*offsets)[kLanes], const float* w,
                                const std::uint8_t* read, int varyings, std::uint32_t saturated, std::uint32_t lanes) {
        for (int v = 0, j = 0; v < varyings; ++v)
            for (int c = 0; c < 4; ++c) {
                if (!((read[v] >> c) & 1)) continue;
                float values[kLanes];
                PlaneTimes(values, bases[j], offsets[j], w);
                ++j;
                if ((saturated >> v) & 1) Saturate(values);
                Merge(dst + (4 * v + c) * kLanes, values, lanes);
            }
    }
    // Clamps to [0, 1] as a saturating shader move does; NaN gives 0.
    static void Saturate(float* v) {
        for (int l = 0; l < kLanes; ++l) v[l] = v[l] > 0.0f ? (v[l] < 1.0f ? v[l] : 1.0f) : 0.0f;
    }
    static void Reciprocal(float* v) {
        for (int l = 0; l < kLanes; ++l) v[l] = 1.0f / v[l];
    }
    // Takes the lanes of `lanes` from src.
    template <class T>
    static void Merge(T* dst, const T* src, std::uint32_t lanes) {
        for (int l = 0; l < kLanes; ++l)
            if ((lanes >> l) & 1) dst[l] = src[l];
    }
    static void Quantize(const float* z, std::int32_t* out) {
        for (int l = 0; l < kLanes; ++l) out[l] = QuantizeDepth16Int(z[l]);
    }
    // Lanes whose incoming depth passes against the stored one.
    static std::uint32_t DepthMask(CompareFunc func, const std::int32_t* incoming, const std::int32_t* stored) {
        std::uint32_t mask = 0;
        auto test = [&](auto pass) {
            for (int l = 0; l < kLanes; ++l) mask |= std::uint32_t{pass(incoming[l], stored[l])} << l;
        };
        switch (func) {
        case CompareFunc::Never: break;
        case CompareFunc::Less: test([](int a, int b) { return a < b; }); break;
        case CompareFunc::Equal: test([](int a, int b) { return a == b; }); break;
        case CompareFunc::LessEqual: test([](int a, int b) { return a <= b; }); break;
        case CompareFunc::Greater: test([](int a, int b) { return a > b; }); break;
        case CompareFunc::NotEqual: test([](int a, int b) { return a != b; }); break;
        case CompareFunc::GreaterEqual: test([](int a, int b) { return a >= b; }); break;
        case CompareFunc::Always: mask = 0xFFFF; break;
        }
        return mask;
    }
    // The depth test of a block whose four rows (from `row`, `pitch` bytes apart) lie inside the
    // target: z quantized into `quantized`, and the lanes that pass against the stored depths.
    static std::uint32_t TestDepthRows(CompareFunc func, const float* z, const std::uint16_t* row, std::size_t pitch,
                                       std::int32_t* quantized) {
        alignas(64) std::int32_t stored[kLanes];
        Quantize(z, quantized);
        for (int j = 0; j < 4; ++j) {
            const auto* at = reinterpret_cast<const std::uint16_t*>(reinterpret_cast<const unsigned char*>(row) + pitch * j);
            LoadDepthRow(at, stored + 4 * j);
        }
        return DepthMask(func, quantized, stored);
    }
    // The pixels of oC0 as X8R8G8B8 with an X byte of 0.
    static void Pack(const Vec4Lanes& color, std::uint32_t* out) {
        for (int l = 0; l < kLanes; ++l)
            out[l] = static_cast<std::uint32_t>(UnormByteInt(color.c[0].v[l])) << 16 |
                     static_cast<std::uint32_t>(UnormByteInt(color.c[1].v[l])) << 8 |
                     static_cast<std::uint32_t>(UnormByteInt(color.c[2].v[l]));
    }
    // Pack for the blocks of n outputs, block i into pixels[i].
    static void PackMany(const PixelOutput* outs, int n, std::uint32_t (*pixels)[kLanes]) {
        for (int i = 0; i < n; ++i) Pack(outs[i].color, pixels[i]);
    }
    // Stores the lanes of one block row whose bit in `live` (4 bits) is set, through the byte mask.
    static void StoreRow(std::uint32_t* row, const std::uint32_t* pixels, std::uint32_t live, std::uint32_t keep) {
        for (int i = 0; i < 4; ++i)
            if ((live >> i) & 1) row[i] = (row[i] & keep) | (pixels[i] & ~keep);
    }
    // The same for a row whose four pixels all lie inside the target and are all live.
    static void StoreWholeRow(std::uint32_t* row, const std::uint32_t* pixels, std::uint32_t keep) {
        StoreRow(row, pixels, 0xFu, keep);
    }
    // Four stored depths of a row inside the target, and four new ones written to it.
    static void LoadDepthRow(const std::uint16_t* row, std::int32_t* out) {
        for (int i = 0; i < 4; ++i) out[i] = row[i];
    }
    static void StoreDepthRow(std::uint16_t* row, const std::int32_t* depth) {
        for (int i = 0; i < 4; ++i) row[i] = static_cast<std::uint16_t>(depth[i]);
    }
};

#include "d3d9/raster/tile_steps.inc"

void RasterizePortable(const DrawRecord& record, const Triangle& t, const double* planes,
                       const PixelRect& rect, PixelBatch& batch, PixelOutput& out, Counters& counters, Pending* pending) {
    Rasterize<PortableOps>(record, t, planes, rect, batch, out, counters, pending);
}
void FinishPortable(Pending& pending, PixelOutput* outs, Counters& counters) {
    FinishPending<PortableOps>(pending, outs, counters);
}

// The clear and the copy of a tile in the widest stores the processor has (the loops of fixed length
// compile to vector stores).
void ClearTilePortable(const ClearRecord& clear, const PixelRect& tile) { ClearTile(clear, tile); }
void CopyTilePortable(const FrameCopy& copy, const PixelRect& tile) { CopyTile(copy, tile); }

}  // namespace

const RasterPath kPortablePath{RasterizePortable, FinishPortable, ClearTilePortable, CopyTilePortable};

}  // namespace standin::raster
