// The tile phase of a flush: each tile's bin worked through in submission order (clears, and
// triangles through the block loop of the instruction set in use), then the tile's copy.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/cpu.h"
#include "d3d9/raster/setup.h"
#include "d3d9/raster/tile.h"

namespace standin::raster {

namespace {

const RasterPath& ChooseRasterPath() {
#ifdef STANDIN_HAVE_AVX2_PATH
    if (cpu::Runs(cpu::Isa::Avx2)) return kAvx2Path;
#endif
    return kPortablePath;
}

// Whether a tile's work begins with a clear of all its pixels of the copy's destination: what the
// source held there is then never seen.
bool OpensWithClear(const Rasterizer::Batch& batch, const std::vector<Rasterizer::Batch::BinEntry>& bin,
                    const PixelRect& tile) {
    if (bin.empty() || bin.front().run != Rasterizer::Batch::kClearEntry) return false;
    const ClearRecord& clear = batch.clears[bin.front().index];
    const ColorTarget& source = batch.copy->source;
    return clear.call.color.pixels == batch.copy->destination && clear.rect.x0 <= tile.x0 && clear.rect.y0 <= tile.y0 &&
           clear.rect.x1 >= std::min(tile.x1 + 1, source.width) && clear.rect.y1 >= std::min(tile.y1 + 1, source.height);
}

void RasterizeTile(Rasterizer::Batch& batch, std::uint32_t tile, Counters& counters) {
    const int tx = static_cast<int>(tile % Rasterizer::Batch::kTileColumns);
    const int ty = static_cast<int>(tile / Rasterizer::Batch::kTileColumns);
    const int size = Rasterizer::kTileSize;
    const PixelRect tileRect{tx * size, ty * size, tx * size + size - 1, ty * size + size - 1};
    // Per-thread scratch: large, so kept off the stack of every call.
    thread_local PixelBatch lanes;
    thread_local PixelOutput outs[PixelShader::kShadeMany];
    PixelOutput& out = outs[0];
    thread_local std::unique_ptr<Pending> pendingStore;  // large: made once per thread, when first needed
    if (!pendingStore) pendingStore.reset(new Pending);  // not value-initialised: see Pending
    Pending& pending = *pendingStore;
    pending.x0 = tileRect.x0;
    pending.y0 = tileRect.y0;
    static const std::vector<Rasterizer::Batch::BinEntry> kNone;
    const RasterPath& path = ChooseRasterPath();
    const auto& bin = tile < batch.bins.size() ? batch.bins[tile] : kNone;
    if (batch.inDestination && !OpensWithClear(batch, bin, tileRect)) path.copy(*batch.copy, tileRect);
    for (const Rasterizer::Batch::BinEntry& entry : bin) {
        if (entry.run == Rasterizer::Batch::kClearEntry) {
            if (pending.record) path.finish(pending, outs, counters);
            path.clear(batch.clears[entry.index], tileRect);
            continue;
        }
        const SetupResult& setUp = batch.runs[entry.run].result;
        const Triangle& t = setUp.triangles[entry.index];
        PixelRect rect{std::max(t.bounds.x0, tileRect.x0), std::max(t.bounds.y0, tileRect.y0),
                       std::min(t.bounds.x1, tileRect.x1), std::min(t.bounds.y1, tileRect.y1)};
        if (rect.empty()) continue;
        const DrawRecord& record = batch.draws[batch.runDraw[entry.run]];
        // A draw's pending blocks are shaded before anything else touches the tile.
        if (pending.record && pending.record != &record) path.finish(pending, outs, counters);
        if (record.mergeLanes) pending.record = &record;
        path.rasterize(record, t, setUp.planes.data() + t.planes, rect, lanes, out, counters,
                       record.mergeLanes ? &pending : nullptr);
    }
    if (pending.record) path.finish(pending, outs, counters);
    if (batch.copy && !batch.inDestination) path.copy(*batch.copy, tileRect);
}

}  // namespace

// The tile phase's task, one per thread: it drains its own queue, then helps with the others'. A call
// that finds them all empty (its thread took two tasks) returns at once.
void RasterizeQueues(Rasterizer::Batch& batch, std::size_t) {
    const std::size_t queues = batch.queueCount;
    const std::size_t self = Pool::ThreadNumber() % queues;
    Counters counters;  // added to the batch's once: the threads share its lines
    for (std::size_t k = 0; k < queues; ++k) {
        Rasterizer::Batch::TileQueue& q = *batch.tileQueues[(self + k) % queues];
        for (std::size_t i; (i = q.next.fetch_add(1)) < q.tiles.size();) {
            const std::uint32_t tile = q.tiles[i];
            // Written only when it changes: threads share the lines of this array.
            if (batch.tileOwner[tile] != self) batch.tileOwner[tile] = static_cast<std::uint16_t>(self);
            RasterizeTile(batch, tile, counters);
        }
    }
    batch.pixelsShaded += counters.shaded;
    batch.pixelsWritten += counters.written;
}

}  // namespace standin::raster
