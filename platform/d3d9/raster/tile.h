// What the tile files share: the lane helpers, the pending blocks of a tile, and the per-instruction-set
// block loop, clear and copy (tile_portable.cpp, tile_avx2.cpp) that tile.cpp calls.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "d3d9/raster/batch.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define STANDIN_HAVE_AVX2_PATH 1
#endif

namespace standin::raster {

// Column and row of each lane in its block, as floats for the plane steps.
alignas(64) inline constexpr float kLaneX[kLanes] = {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3};
alignas(64) inline constexpr float kLaneY[kLanes] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};

struct Counters {
    std::size_t shaded = 0, written = 0;
};

inline int CountBits(std::uint64_t mask) { return __builtin_popcountll(mask); }

// Bits of the 4 columns (or rows) of a block starting at `start` that fall inside [lo, hi].
inline std::uint32_t SpanBits(int start, int lo, int hi) {
    int first = std::max(lo - start, 0), last = std::min(hi - start, 3);
    return first > last ? 0u : (0xFu >> (3 - last)) & (0xFu << first);
}

// The lanes of the rows of a block starting at row `start` that fall inside [lo, hi].
inline std::uint32_t RowBits(int start, int lo, int hi) {
    // The lanes of each set of rows: bit j of the index, row j.
    static constexpr std::uint16_t kRowLanes[16] = {0x0000, 0x000F, 0x00F0, 0x00FF, 0x0F00, 0x0F0F, 0x0FF0, 0x0FFF,
                                                    0xF000, 0xF00F, 0xF0F0, 0xF0FF, 0xFF00, 0xFF0F, 0xFFF0, 0xFFFF};
    return kRowLanes[SpanBits(start, lo, hi)];
}

inline std::uint32_t WriteMaskBits(std::uint32_t writeMask) {
    return (writeMask & kWriteRed ? 0x00FF0000u : 0) | (writeMask & kWriteGreen ? 0x0000FF00u : 0) |
           (writeMask & kWriteBlue ? 0x000000FFu : 0);
}

// The blocks of one thread's tile whose shading waits for more primitives of their draw: when the
// pixel shader's lanes are independent, the lanes the draw's neighbouring triangles cover are shaded
// together. A slot for every block of the tile, each with the pixel batch its lanes' values are
// interpolated into, and shaded from.
struct Pending {
    static constexpr int kSide = Rasterizer::kTileSize / kBlockSize;
    static constexpr int kBlocks = kSide * kSide;
    static_assert(kBlocks <= 64, "one bit per block");
    // Pixels and slots are never negative: the unsigned forms compile to masks and shifts.
    static int SlotOf(int bx, int by) {
        const unsigned x = static_cast<unsigned>(bx) % Rasterizer::kTileSize / kBlockSize;
        const unsigned y = static_cast<unsigned>(by) % Rasterizer::kTileSize / kBlockSize;
        return static_cast<int>(y * kSide + x);
    }
    int BlockX(int slot) const { return x0 + static_cast<int>(static_cast<unsigned>(slot) % kSide) * kBlockSize; }
    int BlockY(int slot) const { return y0 + static_cast<int>(static_cast<unsigned>(slot) / kSide) * kBlockSize; }
    struct Place {
        std::uint32_t coverage = 0;  // the lanes it holds, while its busy bit is set
        bool frontFacing = true;
    };
    const DrawRecord* record = nullptr;
    int x0 = 0, y0 = 0;      // the tile's first pixel
    std::uint64_t busy = 0;  // bit i: block i holds lanes
    Place places[kBlocks];
    // Left uninitialised (the whole is made with plain new): only what is used gets touched.
    alignas(64) std::int32_t quantized[kBlocks][kLanes];  // incoming depths, with the depth tested early
    PixelBatch batches[kBlocks];  // each block's varyings and depths, shaded where they are
};

// The block loop, the shading of pending blocks, and a tile's clear and copy, for one instruction set.
struct RasterPath {
    void (*rasterize)(const DrawRecord&, const Triangle&, const double*, const PixelRect&, PixelBatch&,
                      PixelOutput&, Counters&, Pending*);
    void (*finish)(Pending&, PixelOutput*, Counters&);
    void (*clear)(const ClearRecord&, const PixelRect&);
    void (*copy)(const FrameCopy&, const PixelRect&);
};
extern const RasterPath kPortablePath;
#ifdef STANDIN_HAVE_AVX2_PATH
extern const RasterPath kAvx2Path;
#endif

// The tile phase's task, one per thread.
void RasterizeQueues(Rasterizer::Batch& batch, std::size_t);

}  // namespace standin::raster
