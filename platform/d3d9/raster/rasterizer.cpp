#include "d3d9/raster/rasterizer.h"

#include <algorithm>

#include "d3d9/raster/setup.h"

namespace standin::raster {

using detail::PixelRect;
using detail::SetupResult;
using detail::Triangle;

struct Rasterizer::Frame {
    SetupResult setup;
    const DrawCall* draw = nullptr;
    bool earlyDepth = false;                      // depth tested before shading
    int tilesX = 0, tilesY = 0;
    std::vector<std::vector<std::uint32_t>> bins;  // per tile: triangles in submission order
    std::vector<std::uint32_t> busyTiles;          // tiles with a non-empty bin
    std::atomic<std::size_t> nextTile{0};
    std::atomic<std::size_t> pixelsShaded{0}, pixelsWritten{0};
};

namespace {

struct Counters {
    std::size_t shaded = 0, written = 0;
};

// Rasterizes the part of one triangle inside rect, a sub-rectangle of one tile, in 4x4 blocks.
void RasterizeTriangle(const Rasterizer::Frame& frame, const Triangle& t, const PixelRect& rect, PixelBatch& batch,
                       PixelOutput& out, Counters& counters) {
    const DrawCall& draw = *frame.draw;
    const RenderState& state = *draw.state;
    const SetupResult& setup = frame.setup;
    const float* attributes = setup.attributes.data() + t.attributes;
    const int components = draw.varyingCount * 4;
    const bool depthTest = setup.depthTest;
    const bool depthWrite = depthTest && state.depthWrite;
    const std::int64_t one = detail::kSubPixelOne;

    // Lane offsets of the edge values inside a block, and how far they reach.
    std::int64_t laneStep[3][kLanes];
    std::int64_t reach[3];
    for (int k = 0; k < 3; ++k) {
        for (int l = 0; l < kLanes; ++l) laneStep[k][l] = t.a[k] * one * (l & 3) + t.b[k] * one * (l >> 2);
        reach[k] = std::max<std::int64_t>(t.a[k], 0) * one * 3 + std::max<std::int64_t>(t.b[k], 0) * one * 3;
    }

    alignas(64) std::int64_t edge[3][kLanes];
    alignas(64) float l1[kLanes], l2[kLanes], w[kLanes];
    alignas(64) std::uint16_t quantized[kLanes];

    for (int by = rect.y0 & ~3; by <= rect.y1; by += kBlockSize) {
        std::uint32_t rowMask = 0;
        for (int j = 0; j < 4; ++j)
            if (by + j >= rect.y0 && by + j <= rect.y1) rowMask |= 0xFu << (4 * j);
        for (int bx = rect.x0 & ~3; bx <= rect.x1; bx += kBlockSize) {
            std::uint32_t colMask = 0;
            for (int i = 0; i < 4; ++i)
                if (bx + i >= rect.x0 && bx + i <= rect.x1) colMask |= 0x1111u << i;

            // Edge values at the block's first sample; reject the block when one edge excludes it all.
            std::int64_t origin[3];
            bool outside = false;
            for (int k = 0; k < 3; ++k) {
                origin[k] = t.a[k] * (bx * one) + t.b[k] * (by * one) + t.c[k];
                if (origin[k] + reach[k] + t.bias[k] < 0) outside = true;
            }
            if (outside) continue;

            std::uint32_t coverage = 0;
            for (int k = 0; k < 3; ++k)
                for (int l = 0; l < kLanes; ++l) edge[k][l] = origin[k] + laneStep[k][l];
            for (int l = 0; l < kLanes; ++l) {
                bool in = edge[0][l] + t.bias[0] >= 0 && edge[1][l] + t.bias[1] >= 0 && edge[2][l] + t.bias[2] >= 0;
                coverage |= std::uint32_t{in} << l;
            }
            coverage &= rowMask & colMask;
            if (!coverage) continue;

            for (int l = 0; l < kLanes; ++l) {
                l1[l] = detail::Weight(edge[1][l], t.invArea);
                l2[l] = detail::Weight(edge[2][l], t.invArea);
            }
            for (int l = 0; l < kLanes; ++l) batch.depth.v[l] = detail::Interpolate(t.z0, t.dz1, t.dz2, l1[l], l2[l]);

            if (frame.earlyDepth) {
                for (int l = 0; l < kLanes; ++l) {
                    if (!(coverage & (1u << l))) continue;
                    quantized[l] = QuantizeDepth16(batch.depth.v[l]);
                    std::uint16_t stored = detail::DepthRow(draw.depth, by + (l >> 2))[bx + (l & 3)];
                    if (!DepthPasses(state.depthFunc, quantized[l], stored)) coverage &= ~(1u << l);
                }
                if (!coverage) continue;
            }

            for (int l = 0; l < kLanes; ++l) {
                float q = detail::Interpolate(t.q0, t.dq1, t.dq2, l1[l], l2[l]);
                w[l] = 1.0f / q;
            }
            for (int i = 0; i < components; ++i) {
                const float p0 = attributes[3 * i], d1 = attributes[3 * i + 1], d2 = attributes[3 * i + 2];
                float* dst = batch.varyings[i >> 2].c[i & 3].v;
                for (int l = 0; l < kLanes; ++l) dst[l] = detail::Interpolate(p0, d1, d2, l1[l], l2[l]) * w[l];
            }
            batch.x0 = bx;
            batch.y0 = by;
            batch.coverage = coverage;
            batch.frontFacing = t.frontFacing;
            batch.varyingCount = draw.varyingCount;
            out.killed = 0;
            out.writesDepth = false;
            draw.shader->Shade(batch, out);
            counters.shaded += static_cast<std::size_t>(__builtin_popcount(coverage));

            std::uint32_t live = coverage & ~out.killed;
            if (!live) continue;
            alignas(64) std::uint32_t rgb[kLanes];
            for (int l = 0; l < kLanes; ++l)
                rgb[l] = std::uint32_t{UnormByte(out.color.c[0].v[l])} << 16 |
                         std::uint32_t{UnormByte(out.color.c[1].v[l])} << 8 | UnormByte(out.color.c[2].v[l]);
            if (depthTest && !frame.earlyDepth) {
                for (int l = 0; l < kLanes; ++l)
                    quantized[l] = QuantizeDepth16(out.writesDepth ? out.depth.v[l] : batch.depth.v[l]);
            }
            while (live) {
                int l = __builtin_ctz(live);
                live &= live - 1;
                int x = bx + (l & 3), y = by + (l >> 2);
                if (depthTest) {
                    std::uint16_t* depth = detail::DepthRow(draw.depth, y) + x;
                    if (!frame.earlyDepth && !DepthPasses(state.depthFunc, quantized[l], *depth)) continue;
                    if (depthWrite) *depth = quantized[l];
                }
                std::uint32_t* pixel = detail::ColorRow(draw.color, y) + x;
                *pixel = MergeBytes(*pixel, rgb[l] >> 16, (rgb[l] >> 8) & 0xFF, rgb[l] & 0xFF, state.colorWriteMask);
                ++counters.written;
            }
        }
    }
}

void RasterizeTile(Rasterizer::Frame& frame, std::uint32_t tile) {
    const int tx = static_cast<int>(tile % static_cast<std::uint32_t>(frame.tilesX));
    const int ty = static_cast<int>(tile / static_cast<std::uint32_t>(frame.tilesX));
    const PixelRect tileRect{tx * Rasterizer::kTileSize, ty * Rasterizer::kTileSize,
                             tx * Rasterizer::kTileSize + Rasterizer::kTileSize - 1,
                             ty * Rasterizer::kTileSize + Rasterizer::kTileSize - 1};
    // Per-thread scratch: large, so kept off the stack of every call.
    thread_local PixelBatch batch;
    thread_local PixelOutput out;
    Counters counters;
    for (std::uint32_t index : frame.bins[tile]) {
        const Triangle& t = frame.setup.triangles[index];
        PixelRect rect{std::max(t.bounds.x0, tileRect.x0), std::max(t.bounds.y0, tileRect.y0),
                       std::min(t.bounds.x1, tileRect.x1), std::min(t.bounds.y1, tileRect.y1)};
        if (!rect.empty()) RasterizeTriangle(frame, t, rect, batch, out, counters);
    }
    frame.pixelsShaded += counters.shaded;
    frame.pixelsWritten += counters.written;
}

void RunTilesFrom(Rasterizer::Frame& frame) {
    for (;;) {
        std::size_t i = frame.nextTile.fetch_add(1);
        if (i >= frame.busyTiles.size()) return;
        RasterizeTile(frame, frame.busyTiles[i]);
    }
}

}  // namespace

Rasterizer::Rasterizer(unsigned threadCount) : frame_(std::make_unique<Frame>()) {
    if (threadCount == 0) threadCount = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 1; i < threadCount; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

Rasterizer::~Rasterizer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void Rasterizer::WorkerLoop() {
    std::uint64_t seen = 0;
    for (;;) {
        Frame* job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
            if (quit_) return;
            seen = generation_;
            job = job_;
        }
        RunTilesFrom(*job);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (--busy_ == 0) done_.notify_one();
        }
    }
}

void Rasterizer::RunTiles(Frame& frame) {
    frame.nextTile = 0;
    if (workers_.empty() || frame.busyTiles.size() < 2) {
        RunTilesFrom(frame);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = &frame;
        busy_ = static_cast<unsigned>(workers_.size());
        ++generation_;
    }
    wake_.notify_all();
    RunTilesFrom(frame);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    job_ = nullptr;
}

DrawResult Rasterizer::Draw(const DrawCall& draw) {
    DrawResult result;
    result.error = detail::Validate(draw);
    if (!result.ok()) return result;

    Frame& frame = *frame_;
    frame.draw = &draw;
    detail::SetUp(draw, frame.setup);
    frame.earlyDepth = frame.setup.depthTest && !draw.shader->WritesDepth();
    frame.pixelsShaded = 0;
    frame.pixelsWritten = 0;

    // Bin every triangle into the tiles its bounds touch, in submission order.
    frame.tilesX = (draw.color.width + kTileSize - 1) / kTileSize;
    frame.tilesY = (draw.color.height + kTileSize - 1) / kTileSize;
    const std::size_t tileCount = static_cast<std::size_t>(frame.tilesX) * frame.tilesY;
    if (frame.bins.size() < tileCount) frame.bins.resize(tileCount);
    for (std::size_t i = 0; i < tileCount; ++i) frame.bins[i].clear();
    const auto& triangles = frame.setup.triangles;
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        const PixelRect& b = triangles[i].bounds;
        for (int ty = b.y0 / kTileSize; ty <= b.y1 / kTileSize; ++ty)
            for (int tx = b.x0 / kTileSize; tx <= b.x1 / kTileSize; ++tx)
                frame.bins[static_cast<std::size_t>(ty) * frame.tilesX + tx].push_back(static_cast<std::uint32_t>(i));
    }
    frame.busyTiles.clear();
    for (std::size_t i = 0; i < tileCount; ++i)
        if (!frame.bins[i].empty()) frame.busyTiles.push_back(static_cast<std::uint32_t>(i));

    RunTiles(frame);

    result.stats = frame.setup.stats;
    result.stats.pixelsShaded = frame.pixelsShaded;
    result.stats.pixelsWritten = frame.pixelsWritten;
    frame.draw = nullptr;
    return result;
}

}  // namespace standin::raster
