// The batch: Submit validates and stores a draw, small draws are set up by the workers at once,
// clears are queued among the draws, and Flush sets up the rest, bins everything into tiles, and
// hands the tiles to the pool.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "d3d9/raster/batch.h"
#include "d3d9/raster/pool.h"
#include "d3d9/raster/setup.h"
#include "d3d9/raster/tile.h"

namespace standin::raster {

static_assert(sizeof(Vec4Lanes) == 4 * kLanes * sizeof(float), "a batch's varying components lie end to end");
static_assert(Rasterizer::kTileSize % kBlockSize == 0, "a 4x4 block must never straddle two tiles");

namespace {

// Memory the set-up triangles of a batch may take before Submit flushes it: a frame is rasterized in
// one pass unless its meshes are very large.
constexpr std::size_t kMaxQueuedBytes = std::size_t{24} << 20;

void ProjectTaskVertices(Rasterizer::Batch& batch, std::size_t task) {
    const Rasterizer::Batch::ProjectTask& t = batch.projectTasks[task];
    const DrawRecord& record = batch.draws[t.draw];
    detail::ProjectVertices(record.call, t.first, t.count, batch.projected.data() + record.projectedBase + t.first);
}

// Draws of at most this many primitives are set up by the workers as soon as they are submitted,
// overlapping the caller's next draws; each run projects its own vertices, so that it needs no
// other thread's.
constexpr std::size_t kEarlyPrimitives = 4096;
// With fewer workers the caller would mostly wait for them at Flush, or do their runs itself.
constexpr std::size_t kEarlyWorkers = 3;

// Lists a run's set-up triangles by the rows of tiles their bounds touch (a counting sort).
void IndexRows(Run& run) {
    const std::vector<PixelRect>& bounds = run.result.bounds;
    const int size = Rasterizer::kTileSize;
    int first = 0, last = -1;
    if (!bounds.empty()) {
        first = bounds[0].y0 / size, last = bounds[0].y1 / size;
        for (const PixelRect& b : bounds) first = std::min(first, b.y0 / size), last = std::max(last, b.y1 / size);
    }
    run.firstRow = first;
    const std::size_t rows = static_cast<std::size_t>(last - first + 1);
    run.rowStart.assign(rows + 1, 0);
    for (const PixelRect& b : bounds)
        for (int ty = b.y0 / size; ty <= b.y1 / size; ++ty) ++run.rowStart[ty - first + 1];
    for (std::size_t r = 0; r < rows; ++r) run.rowStart[r + 1] += run.rowStart[r];
    run.rowEntries.resize(run.rowStart[rows]);
    run.rowFill.assign(run.rowStart.begin(), run.rowStart.end() - 1);
    for (std::size_t i = 0; i < bounds.size(); ++i)
        for (int ty = bounds[i].y0 / size; ty <= bounds[i].y1 / size; ++ty)
            run.rowEntries[run.rowFill[ty - first]++] = static_cast<std::uint32_t>(i);
}

// One run of a draw's primitives with the vertices they read, on one thread.
void SetUpEarlyRun(const DrawRecord& record, std::size_t index, Run& run) {
    const std::size_t first = index * kRunPrimitives;
    const std::size_t count = std::min(kRunPrimitives, record.call.primitiveCount - first);
    std::size_t lowest, highest;
    detail::VertexRange(record.call, first, count, lowest, highest);
    std::vector<detail::ProjectedVertex>& projected = run.projected;
    if (projected.size() < highest - lowest + 1) projected.resize(highest - lowest + 1);
    detail::ProjectVertices(record.call, lowest, highest - lowest + 1, projected.data());
    detail::SetUp(record.call, record.targets, first, count, projected.data(), lowest, run.result);
    IndexRows(run);
}

// The posted task of an early run: slot i of the batch's early runs.
void SetUpEarlySlot(void* context, std::size_t slot) {
    const Rasterizer::Batch::EarlyRun& run = static_cast<Rasterizer::Batch*>(context)->early[slot];
    SetUpEarlyRun(*run.record, run.index, *run.run);
}

// Triangles worth a binning task of their own.
constexpr std::size_t kBinTriangles = 512;

// Bins the queued clears and triangles, in submission order, into the tiles of rows task,
// task + tasks, ...: a bin only ever grows from one thread, the one whose tiles those rows are at
// first (rows in turn), which keeps the bins' lines on its core.
void BinRows(Rasterizer::Batch& batch, std::size_t task) {
    using Batch = Rasterizer::Batch;
    const int size = Rasterizer::kTileSize, tasks = batch.binTasks, self = static_cast<int>(task);
    std::vector<std::uint32_t>& busy = batch.newBusyTiles[task];
    auto addRow = [&](int ty, const PixelRect& b, Batch::BinEntry entry) {
        for (int tx = b.x0 / size; tx <= b.x1 / size; ++tx) {
            const std::size_t tile = static_cast<std::size_t>(ty) * Batch::kTileColumns + tx;
            if (batch.bins[tile].empty()) busy.push_back(static_cast<std::uint32_t>(tile));
            batch.bins[tile].push_back(entry);
        }
    };
    // This task's first row at or after `first`.
    auto ownRow = [&](int first) { return first + ((self - first) % tasks + tasks) % tasks; };
    for (const Batch::BinEntry& command : batch.commands) {
        if (command.run == Batch::kClearEntry) {
            const ClearRect& r = batch.clears[command.index].rect;
            const PixelRect b{r.x0, r.y0, r.x1 - 1, r.y1 - 1};
            for (int ty = ownRow(b.y0 / size); ty <= b.y1 / size; ty += tasks) addRow(ty, b, command);
            continue;
        }
        const DrawRecord& record = batch.draws[command.index];
        for (std::size_t c = record.runBase; c < record.runBase + record.runCount; ++c) {
            const Run& run = batch.runs[c];
            const int end = run.firstRow + static_cast<int>(run.rowStart.size()) - 1;
            for (int ty = ownRow(run.firstRow); ty < end; ty += tasks) {
                const std::size_t r = static_cast<std::size_t>(ty - run.firstRow);
                for (std::uint32_t k = run.rowStart[r]; k < run.rowStart[r + 1]; ++k) {
                    const std::uint32_t i = run.rowEntries[k];
                    addRow(ty, run.result.bounds[i], Batch::BinEntry{static_cast<std::uint32_t>(c), i});
                }
            }
        }
    }
}

void SetUpRun(Rasterizer::Batch& batch, std::size_t index) {
    const DrawRecord& record = batch.draws[batch.runDraw[index]];
    if (record.early) return;
    const std::size_t first = (index - record.runBase) * kRunPrimitives;
    const std::size_t count = std::min(kRunPrimitives, record.call.primitiveCount - first);
    Run& run = batch.runs[index];
    detail::SetUp(record.call, record.targets, first, count, batch.projected.data() + record.projectedBase, 0,
                  run.result);
    IndexRows(run);
}

}  // namespace

Rasterizer::Rasterizer(Pool& pool) : pool_(pool), batch_(std::make_unique<Batch>()) {
    batch_->tileQueues.resize(pool.threadCount());
    for (auto& q : batch_->tileQueues) q = std::make_unique<Batch::TileQueue>();
}

// Early runs still being set up read the batch.
Rasterizer::~Rasterizer() { pool_.FinishPosted(); }

unsigned Rasterizer::threadCount() const { return pool_.threadCount(); }

template <void (*task)(Rasterizer::Batch&, std::size_t)>
void Rasterizer::RunParallel(std::size_t count) {
    pool_.ParallelFor(count, [](void* batch, std::size_t i) { task(*static_cast<Batch*>(batch), i); }, batch_.get());
}

DrawResult Rasterizer::Draw(const DrawCall& draw) {
    std::lock_guard<std::mutex> oneCallerAtATime(drawMutex_);
    DrawResult result = SubmitLocked(draw);
    FlushStats pixels = FlushLocked();
    if (result.ok()) result.stats = batch_->lastDrawStats;
    result.stats.pixelsShaded = pixels.pixelsShaded;
    result.stats.pixelsWritten = pixels.pixelsWritten;
    return result;
}

DrawResult Rasterizer::Submit(const DrawCall& draw) {
    std::lock_guard<std::mutex> oneCallerAtATime(drawMutex_);
    return SubmitLocked(draw);
}

Rasterizer::FlushStats Rasterizer::Flush(const FrameCopy* copy) {
    std::lock_guard<std::mutex> oneCallerAtATime(drawMutex_);
    return FlushLocked(copy);
}

// The store of the draw to be submitted next.
static DrawStore& NextStore(Rasterizer::Batch& batch) {
    const std::size_t slot = batch.draws.size();
    while (batch.stores.size() <= slot) batch.stores.emplace_back(new DrawStore);
    return *batch.stores[slot];
}

// A batch that holds more than kMaxQueuedBytes flushes before it takes another draw; VertexSpace
// and IndexSpace do this first, so that the room for that draw is made where it will stay.
void Rasterizer::FlushIfFull() {
    if (!batch_->draws.empty() && batch_->queuedBytes > kMaxQueuedBytes) FlushLocked();
}

float* Rasterizer::VertexSpace(std::size_t floats) {
    std::lock_guard<std::mutex> oneCallerAtATime(drawMutex_);
    FlushIfFull();
    DrawStore& store = NextStore(*batch_);
    return store.vertices.Make(floats);
}

std::uint32_t* Rasterizer::IndexSpace(std::size_t count) {
    std::lock_guard<std::mutex> oneCallerAtATime(drawMutex_);
    FlushIfFull();
    DrawStore& store = NextStore(*batch_);
    return store.indices.Make(count);
}

DrawResult Rasterizer::SubmitLocked(const DrawCall& draw) {
    DrawResult result;
    result.error = detail::Validate(draw);
    if (!result.ok()) return result;

    Batch& batch = *batch_;
    pool_.Expect();
    const detail::DrawTargets targets = detail::PrepareTargets(draw);
    const std::size_t runCount =
        targets.scissor.empty() ? 0 : (draw.primitiveCount + kRunPrimitives - 1) / kRunPrimitives;
    const std::size_t vertexFloats = runCount ? draw.vertexCount * (draw.vertexStride / sizeof(float)) : 0;
    const std::size_t indexCount = runCount && draw.indices ? draw.indexCount : 0;
    const std::size_t bytes =
        vertexFloats * sizeof(float) + indexCount * sizeof(std::uint32_t) +
        (runCount ? draw.vertexCount : 0) * sizeof(detail::ProjectedVertex) +
        runCount * kRunPrimitives *
            (sizeof(Triangle) + 3 * static_cast<std::size_t>(detail::PlaneStride(detail::PlaneCount(draw.varyingCount))) * sizeof(double));
    // Bound the memory a long batch holds; flushing early changes no pixel. (A draw made in room
    // from VertexSpace or IndexSpace was flushed for there already.)
    FlushIfFull();
    batch.queuedBytes += bytes;

    const std::size_t drawIndex = batch.draws.size();
    DrawRecord& record = batch.draws.emplace_back();
    record.call = draw;
    record.state = *draw.state;
    record.call.state = &record.state;
    record.targets = targets;
    record.earlyDepth = record.targets.depthTest && !draw.shader->WritesDepth();
    record.saturated = draw.shader->SaturatedVaryings();
    const std::uint64_t read = draw.shader->ReadComponents();
    for (int v = 0; v < draw.varyingCount; ++v) record.read[v] = static_cast<std::uint8_t>((read >> (4 * v)) & 0xFu);
    record.planeCount = detail::StoredPlanes(read, draw.varyingCount);
    record.mergeLanes = draw.shader->LanesIndependent();
    batch.commands.push_back(Batch::BinEntry{0, static_cast<std::uint32_t>(drawIndex)});
    if (runCount == 0) return result;

    // Keep what the set-up reads, in the draw's own store, unless it was made there.
    while (batch.stores.size() <= drawIndex) batch.stores.emplace_back(new DrawStore);
    DrawStore& store = *batch.stores[drawIndex];
    const auto* records = reinterpret_cast<const float*>(draw.vertices);
    store.vertices.Hold(records, vertexFloats);
    store.indices.Hold(draw.indices, indexCount);
    while (batch.runs.size() < batch.runCount + runCount) batch.runs.emplace_back();
    record.store = &store;
    record.call.vertices = reinterpret_cast<const ShadedVertex*>(store.vertices.data.get());
    if (draw.indices) record.call.indices = store.indices.data.get();
    record.runBase = batch.runCount;
    record.runCount = runCount;
    batch.runCount += runCount;
    batch.runDraw.resize(batch.runCount, static_cast<std::uint32_t>(drawIndex));

    // A small draw goes to the workers now; the record and its store stay as they are until Flush.
    if (pool_.activeThreads() > kEarlyWorkers && draw.primitiveCount <= kEarlyPrimitives &&
        batch.earlyCount + runCount <= Batch::kEarlySlots) {
        for (std::size_t i = 0; i < runCount; ++i)
            batch.early[batch.earlyCount + i] = Batch::EarlyRun{&record, i, &batch.runs[record.runBase + i]};
        record.early = pool_.Post(runCount, SetUpEarlySlot, &batch, batch.earlyCount);
        if (record.early) batch.earlyCount += static_cast<unsigned>(runCount);
    }
    return result;
}

// Projects and sets up the triangles of every queued draw the workers have not, then bins them and
// the clears.
void Rasterizer::SetUpQueued() {
    Batch& batch = *batch_;
    // The early draws: the caller helps with those not taken yet, then waits for the rest.
    pool_.FinishPosted();
    batch.earlyCount = 0;

    batch.projectTasks.clear();
    std::size_t projected = 0;
    for (std::size_t d = 0; d < batch.draws.size(); ++d) {
        DrawRecord& record = batch.draws[d];
        if (record.runCount == 0 || record.early) continue;
        // Each vertex is projected once, for all the triangles that share it.
        record.projectedBase = projected;
        projected += record.call.vertexCount;
        // A projection task per run of vertex records as the caller shaded them.
        for (std::size_t first = 0; first < record.call.vertexCount; first += kVertexRun)
            batch.projectTasks.push_back(Batch::ProjectTask{static_cast<std::uint32_t>(d), first,
                                                            std::min(kVertexRun, record.call.vertexCount - first)});
    }
    if (batch.projected.size() < projected) batch.projected.resize(projected);
    if (!batch.projectTasks.empty()) {
        // Each vertex is projected, and each run of primitives set up, by the thread that shaded the
        // vertex records it reads (run i of kVertexRun records: thread i % threads), so that they
        // need not cross to another core.
        pool_.ParallelFor(
            batch.projectTasks.size(), [&](std::size_t i) { return batch.projectTasks[i].first / kVertexRun; },
            [](void* b, std::size_t i) { ProjectTaskVertices(*static_cast<Batch*>(b), i); }, &batch);
        pool_.ParallelFor(
            batch.runCount,
            [&](std::size_t c) {
                const DrawRecord& record = batch.draws[batch.runDraw[c]];
                const std::size_t middle =
                    (2 * (c - record.runBase) + 1) * record.call.vertexCount / (2 * record.runCount);
                return middle / kVertexRun;
            },
            [](void* b, std::size_t i) { SetUpRun(*static_cast<Batch*>(b), i); }, &batch);
    }

    batch.lastDrawStats = DrawStats{};
    std::size_t triangles = 0;
    int tileRows = 0;
    for (const Batch::BinEntry& command : batch.commands) {
        if (command.run == Batch::kClearEntry) {
            tileRows = std::max(tileRows, (batch.clears[command.index].rect.y1 - 1) / kTileSize + 1);
            continue;
        }
        const DrawRecord& record = batch.draws[command.index];
        DrawStats stats;
        for (std::size_t c = record.runBase; c < record.runBase + record.runCount; ++c) {
            const SetupResult& setUp = batch.runs[c].result;
            stats.trianglesIn += setUp.stats.trianglesIn;
            stats.trianglesClipped += setUp.stats.trianglesClipped;
            stats.trianglesCulled += setUp.stats.trianglesCulled;
            stats.trianglesSetUp += setUp.stats.trianglesSetUp;
            triangles += setUp.triangles.size();
        }
        if (record.runCount > 0) tileRows = std::max(tileRows, record.targets.scissor.y1 / kTileSize + 1);
        batch.lastDrawStats = stats;
    }
    if (tileRows == 0) return;

    // Each binning task takes some rows of tiles and walks everything queued.
    const std::size_t binCount = static_cast<std::size_t>(tileRows) * Batch::kTileColumns;
    if (batch.bins.size() < binCount) batch.bins.resize(binCount);
    const int tasks = static_cast<int>(std::min<std::size_t>({static_cast<std::size_t>(tileRows), pool_.activeThreads(),
                                                              triangles / kBinTriangles + 1}));
    batch.binTasks = tasks;
    if (batch.newBusyTiles.size() < static_cast<std::size_t>(tasks)) batch.newBusyTiles.resize(tasks);
    RunParallel<BinRows>(static_cast<std::size_t>(tasks));
    for (int t = 0; t < tasks; ++t) {
        batch.busyTiles.insert(batch.busyTiles.end(), batch.newBusyTiles[t].begin(), batch.newBusyTiles[t].end());
        batch.newBusyTiles[t].clear();
    }
}

Rasterizer::FlushStats Rasterizer::FlushLocked(const FrameCopy* copy) {
    Batch& batch = *batch_;
    SetUpQueued();
    batch.pixelsShaded = 0;
    batch.pixelsWritten = 0;
    batch.copy = copy;
    // A discarded source: what the batch draws into it goes to the destination instead, which saves
    // the copy's pass over every pixel.
    batch.inDestination = copy && copy->sourceDiscarded && copy->source.pixels;
    if (batch.inDestination) {
        auto redirect = [copy](ColorTarget& target) {
            if (target.pixels != copy->source.pixels) return;
            target.pixels = copy->destination;
            target.pitch = copy->pitch;
        };
        for (DrawRecord& record : batch.draws) redirect(record.call.color);
        for (ClearRecord& clear : batch.clears) redirect(clear.call.color);
    }
    batch.tasks.assign(batch.busyTiles.begin(), batch.busyTiles.end());
    if (copy) {
        // Every tile of the picture is copied: add those with nothing to do.
        const int columns = (copy->source.width + kTileSize - 1) / kTileSize;
        const int rows = (copy->source.height + kTileSize - 1) / kTileSize;
        for (int ty = 0; ty < rows; ++ty)
            for (int tx = 0; tx < columns; ++tx) {
                const std::size_t tile = static_cast<std::size_t>(ty) * Batch::kTileColumns + tx;
                if (tile >= batch.bins.size() || batch.bins[tile].empty())
                    batch.tasks.push_back(static_cast<std::uint32_t>(tile));
            }
    }
    // Each tile to the queue of the thread that had it last (new ones by rows, in turn), crowded
    // tiles first, so that no thread picks up a long one at the end. Tiles are independent: their
    // order and thread change no pixel.
    auto load = [&](std::uint32_t tile) { return tile < batch.bins.size() ? batch.bins[tile].size() : 0; };
    std::stable_sort(batch.tasks.begin(), batch.tasks.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return load(a) > load(b); });
    // A queue for each thread at work: a tile whose thread is not goes to another's.
    const std::size_t queues = std::min<std::size_t>(pool_.activeThreads(), batch.tileQueues.size());
    batch.queueCount = queues;
    std::size_t lastTile = 0;
    for (std::uint32_t tile : batch.tasks) lastTile = std::max<std::size_t>(lastTile, tile);
    if (batch.tileOwner.size() <= lastTile) {
        const std::size_t known = batch.tileOwner.size();
        batch.tileOwner.resize(lastTile + 1);
        for (std::size_t tile = known; tile <= lastTile; ++tile)
            batch.tileOwner[tile] = static_cast<std::uint16_t>(tile / Batch::kTileColumns % queues);
    }
    for (auto& q : batch.tileQueues) {
        q->tiles.clear();
        q->next = 0;
    }
    for (std::uint32_t tile : batch.tasks) batch.tileQueues[batch.tileOwner[tile] % queues]->tiles.push_back(tile);
    RunParallel<RasterizeQueues>(queues);
    for (std::uint32_t tile : batch.busyTiles) batch.bins[tile].clear();
    batch.busyTiles.clear();
    batch.draws.clear();
    batch.clears.clear();
    batch.commands.clear();
    batch.runCount = 0;
    batch.runDraw.clear();
    batch.queuedBytes = 0;
    if (batch.copy) pool_.FrameDone();  // a frame is done
    batch.copy = nullptr;
    batch.inDestination = false;
    return FlushStats{batch.pixelsShaded, batch.pixelsWritten};
}

void Rasterizer::Clear(const ClearCall& clear) {
    std::lock_guard<std::mutex> oneCallerAtATime(drawMutex_);
    pool_.Expect();  // a frame starts: have the threads ready for its first draw
    Batch& batch = *batch_;
    for (std::size_t i = 0; i < clear.rectCount; ++i) {
        const ClearRect& r = clear.rects[i];
        if (r.x0 >= r.x1 || r.y0 >= r.y1) continue;
        const auto index = static_cast<std::uint32_t>(batch.clears.size());
        batch.clears.push_back(ClearRecord{clear, r});
        batch.clears.back().call.rects = nullptr;
        batch.commands.push_back(Batch::BinEntry{Batch::kClearEntry, index});
    }
}

std::size_t Rasterizer::pendingDraws() const {
    std::lock_guard<std::mutex> lock(drawMutex_);
    return batch_->draws.size() + batch_->clears.size();
}

}  // namespace standin::raster
