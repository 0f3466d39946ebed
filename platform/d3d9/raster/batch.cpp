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

// Lays out frame.order so that task i of `count` goes first to thread preferred(i) % threads.
template <class F>
void Arrange(Rasterizer::Frame& frame, std::size_t count, F preferred) {
    const std::size_t stripes = frame.stripeCount;
    frame.stripeTasks.resize(stripes);
    std::size_t longest = 0;
    for (auto& list : frame.stripeTasks) list.clear();
    for (std::size_t i = 0; i < count; ++i) {
        auto& list = frame.stripeTasks[preferred(i) % stripes];
        list.push_back(static_cast<std::uint32_t>(i));
        longest = std::max(longest, list.size());
    }
    frame.order.assign(longest * stripes, Rasterizer::Frame::kNoTask);
    for (std::size_t s = 0; s < stripes; ++s)
        for (std::size_t k = 0; k < frame.stripeTasks[s].size(); ++k) frame.order[k * stripes + s] = frame.stripeTasks[s][k];
}

void ProjectChunk(Rasterizer::Frame& frame, std::size_t task) {
    const Rasterizer::Frame::ProjectTask& t = frame.projectTasks[task];
    const DrawRecord& record = frame.draws[t.draw];
    detail::ProjectVertices(record.call, t.first, t.count, frame.projected.data() + record.projectedBase + t.first);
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
void SetUpEarlyRun(const DrawRecord& record, std::size_t chunk, Run& run) {
    const std::size_t first = chunk * kChunkPrimitives;
    const std::size_t count = std::min(kChunkPrimitives, record.call.primitiveCount - first);
    std::size_t lowest, highest;
    detail::VertexRange(record.call, first, count, lowest, highest);
    std::vector<detail::ProjectedVertex>& projected = run.projected;
    if (projected.size() < highest - lowest + 1) projected.resize(highest - lowest + 1);
    detail::ProjectVertices(record.call, lowest, highest - lowest + 1, projected.data());
    detail::SetUp(record.call, record.targets, first, count, projected.data(), lowest, run.result);
    IndexRows(run);
}

}  // namespace

// Sets up one run of the early queue if one is waiting; false when none is.
bool TakeEarlyRun(Rasterizer::Frame& frame) {
    unsigned taken = frame.earlyTaken.load();
    while (taken < frame.earlyPosted.load()) {
        if (frame.earlyTaken.compare_exchange_weak(taken, taken + 1)) {
            const Rasterizer::Frame::EarlyRun& run = frame.early[taken % Rasterizer::Frame::kEarlySlots];
            SetUpEarlyRun(*run.record, run.chunk, *run.run);
            frame.earlyDone.fetch_add(1);
            return true;
        }
    }
    return false;
}

namespace {

// Triangles worth a binning task of their own.
constexpr std::size_t kBinTriangles = 512;

// Bins the queued clears and triangles, in submission order, into the tiles of rows task,
// task + tasks, ...: a bin only ever grows from one thread, the one whose tiles those rows are at
// first (rows in turn), which keeps the bins' lines on its core.
void BinRows(Rasterizer::Frame& frame, std::size_t task) {
    using Frame = Rasterizer::Frame;
    const int size = Rasterizer::kTileSize, tasks = frame.binTasks, self = static_cast<int>(task);
    std::vector<std::uint32_t>& busy = frame.newBusyTiles[task];
    auto addRow = [&](int ty, const PixelRect& b, Frame::BinEntry entry) {
        for (int tx = b.x0 / size; tx <= b.x1 / size; ++tx) {
            const std::size_t tile = static_cast<std::size_t>(ty) * Frame::kTileColumns + tx;
            if (frame.bins[tile].empty()) busy.push_back(static_cast<std::uint32_t>(tile));
            frame.bins[tile].push_back(entry);
        }
    };
    // This task's first row at or after `first`.
    auto ownRow = [&](int first) { return first + ((self - first) % tasks + tasks) % tasks; };
    for (const Frame::BinEntry& command : frame.commands) {
        if (command.chunk == Frame::kClearEntry) {
            const ClearRect& r = frame.clears[command.triangle].rect;
            const PixelRect b{r.x0, r.y0, r.x1 - 1, r.y1 - 1};
            for (int ty = ownRow(b.y0 / size); ty <= b.y1 / size; ty += tasks) addRow(ty, b, command);
            continue;
        }
        const DrawRecord& record = frame.draws[command.triangle];
        for (std::size_t c = record.chunkBase; c < record.chunkBase + record.chunkCount; ++c) {
            const Run& run = frame.runs[c];
            const int end = run.firstRow + static_cast<int>(run.rowStart.size()) - 1;
            for (int ty = ownRow(run.firstRow); ty < end; ty += tasks) {
                const std::size_t r = static_cast<std::size_t>(ty - run.firstRow);
                for (std::uint32_t k = run.rowStart[r]; k < run.rowStart[r + 1]; ++k) {
                    const std::uint32_t i = run.rowEntries[k];
                    addRow(ty, run.result.bounds[i], Frame::BinEntry{static_cast<std::uint32_t>(c), i});
                }
            }
        }
    }
}

void SetUpChunk(Rasterizer::Frame& frame, std::size_t chunk) {
    const DrawRecord& record = frame.draws[frame.chunkDraw[chunk]];
    if (record.early) return;
    const std::size_t first = (chunk - record.chunkBase) * kChunkPrimitives;
    const std::size_t count = std::min(kChunkPrimitives, record.call.primitiveCount - first);
    Run& run = frame.runs[chunk];
    detail::SetUp(record.call, record.targets, first, count, frame.projected.data() + record.projectedBase, 0,
                  run.result);
    IndexRows(run);
}

}  // namespace

DrawResult Rasterizer::Draw(const DrawCall& draw) {
    std::lock_guard<std::mutex> oneCallerAtATime(drawMutex_);
    DrawResult result = SubmitLocked(draw);
    FlushStats pixels = FlushLocked();
    if (result.ok()) result.stats = frame_->lastDrawStats;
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
static DrawStore& NextStore(Rasterizer::Frame& frame) {
    const std::size_t slot = frame.draws.size();
    while (frame.stores.size() <= slot) frame.stores.emplace_back(new DrawStore);
    return *frame.stores[slot];
}

// A batch that holds more than kMaxQueuedBytes flushes before it takes another draw; VertexSpace
// and IndexSpace do this first, so that the room for that draw is made where it will stay.
void Rasterizer::FlushIfFull() {
    if (!frame_->draws.empty() && frame_->queuedBytes > kMaxQueuedBytes) FlushLocked();
}

float* Rasterizer::VertexSpace(std::size_t floats) {
    std::lock_guard<std::mutex> oneCallerAtATime(drawMutex_);
    FlushIfFull();
    DrawStore& store = NextStore(*frame_);
    return store.vertices.Make(floats);
}

std::uint32_t* Rasterizer::IndexSpace(std::size_t count) {
    std::lock_guard<std::mutex> oneCallerAtATime(drawMutex_);
    FlushIfFull();
    DrawStore& store = NextStore(*frame_);
    return store.indices.Make(count);
}

DrawResult Rasterizer::SubmitLocked(const DrawCall& draw) {
    DrawResult result;
    result.error = detail::Validate(draw);
    if (!result.ok()) return result;

    Frame& frame = *frame_;
    WakePool();
    const detail::DrawTargets targets = detail::PrepareTargets(draw);
    const std::size_t chunkCount =
        targets.scissor.empty() ? 0 : (draw.primitiveCount + kChunkPrimitives - 1) / kChunkPrimitives;
    const std::size_t vertexFloats = chunkCount ? draw.vertexCount * (draw.vertexStride / sizeof(float)) : 0;
    const std::size_t indexCount = chunkCount && draw.indices ? draw.indexCount : 0;
    const std::size_t bytes =
        vertexFloats * sizeof(float) + indexCount * sizeof(std::uint32_t) +
        (chunkCount ? draw.vertexCount : 0) * sizeof(detail::ProjectedVertex) +
        chunkCount * kChunkPrimitives *
            (sizeof(Triangle) + 3 * static_cast<std::size_t>(detail::PlaneStride(detail::PlaneCount(draw.varyingCount))) * sizeof(double));
    // Bound the memory a long batch holds; flushing early changes no pixel. (A draw made in room
    // from VertexSpace or IndexSpace was flushed for there already.)
    FlushIfFull();
    frame.queuedBytes += bytes;

    const std::size_t drawIndex = frame.draws.size();
    DrawRecord& record = frame.draws.emplace_back();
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
    frame.commands.push_back(Frame::BinEntry{0, static_cast<std::uint32_t>(drawIndex)});
    if (chunkCount == 0) return result;

    // Keep what the set-up reads, in the draw's own store, unless it was made there.
    while (frame.stores.size() <= drawIndex) frame.stores.emplace_back(new DrawStore);
    DrawStore& store = *frame.stores[drawIndex];
    const auto* records = reinterpret_cast<const float*>(draw.vertices);
    store.vertices.Hold(records, vertexFloats);
    store.indices.Hold(draw.indices, indexCount);
    while (frame.runs.size() < frame.chunkCount + chunkCount) frame.runs.emplace_back();
    record.store = &store;
    record.call.vertices = reinterpret_cast<const ShadedVertex*>(store.vertices.data.get());
    if (draw.indices) record.call.indices = store.indices.data.get();
    record.chunkBase = frame.chunkCount;
    record.chunkCount = chunkCount;
    frame.chunkCount += chunkCount;
    frame.chunkDraw.resize(frame.chunkCount, static_cast<std::uint32_t>(drawIndex));

    // A small draw goes to the workers now; the record and its store stay as they are until Flush.
    const unsigned posted = frame.earlyPosted.load();
    if (frame.activeThreads > kEarlyWorkers && draw.primitiveCount <= kEarlyPrimitives &&
        posted - frame.earlyBase + chunkCount <= Frame::kEarlySlots) {
        record.early = true;
        for (std::size_t i = 0; i < chunkCount; ++i)
            frame.early[(posted + i) % Frame::kEarlySlots] = Frame::EarlyRun{&record, i, &frame.runs[record.chunkBase + i]};
        frame.earlyPosted.store(posted + static_cast<unsigned>(chunkCount));
        Wake(static_cast<unsigned>(chunkCount));
    }
    return result;
}

// Projects and sets up the triangles of every queued draw the workers have not, then bins them and
// the clears.
void Rasterizer::SetUpQueued() {
    Frame& frame = *frame_;
    // The early draws: help with those not taken yet, then wait for the rest.
    while (TakeEarlyRun(frame)) {
    }
    WaitFor([&] { return frame.earlyDone.load() == frame.earlyPosted.load(); });
    frame.earlyBase = frame.earlyPosted.load();

    frame.projectTasks.clear();
    std::size_t projected = 0;
    for (std::size_t d = 0; d < frame.draws.size(); ++d) {
        DrawRecord& record = frame.draws[d];
        if (record.chunkCount == 0 || record.early) continue;
        // Each vertex is projected once, for all the triangles that share it.
        record.projectedBase = projected;
        projected += record.call.vertexCount;
        // A projection task per run of vertex records as the caller shaded them.
        for (std::size_t first = 0; first < record.call.vertexCount; first += kVertexRun)
            frame.projectTasks.push_back(Frame::ProjectTask{static_cast<std::uint32_t>(d), first,
                                                            std::min(kVertexRun, record.call.vertexCount - first)});
    }
    if (frame.projected.size() < projected) frame.projected.resize(projected);
    if (!frame.projectTasks.empty()) {
        // Each vertex is projected, and each run of primitives set up, by the thread that shaded the
        // vertex records it reads (run i of kVertexRun records: thread i % threads), so that they
        // need not cross to another core.
        Arrange(frame, frame.projectTasks.size(),
                [&](std::size_t i) { return frame.projectTasks[i].first / kVertexRun; });
        RunParallel(frame, ProjectChunk, frame.order.size());
        Arrange(frame, frame.chunkCount, [&](std::size_t c) {
            const DrawRecord& record = frame.draws[frame.chunkDraw[c]];
            const std::size_t middle = (2 * (c - record.chunkBase) + 1) * record.call.vertexCount / (2 * record.chunkCount);
            return middle / kVertexRun;
        });
        RunParallel(frame, SetUpChunk, frame.order.size());
        frame.order.clear();
    }

    frame.lastDrawStats = DrawStats{};
    std::size_t triangles = 0;
    int tileRows = 0;
    for (const Frame::BinEntry& command : frame.commands) {
        if (command.chunk == Frame::kClearEntry) {
            tileRows = std::max(tileRows, (frame.clears[command.triangle].rect.y1 - 1) / kTileSize + 1);
            continue;
        }
        const DrawRecord& record = frame.draws[command.triangle];
        DrawStats stats;
        for (std::size_t c = record.chunkBase; c < record.chunkBase + record.chunkCount; ++c) {
            const SetupResult& chunk = frame.runs[c].result;
            stats.trianglesIn += chunk.stats.trianglesIn;
            stats.trianglesClipped += chunk.stats.trianglesClipped;
            stats.trianglesCulled += chunk.stats.trianglesCulled;
            stats.trianglesSetUp += chunk.stats.trianglesSetUp;
            triangles += chunk.triangles.size();
        }
        if (record.chunkCount > 0) tileRows = std::max(tileRows, record.targets.scissor.y1 / kTileSize + 1);
        frame.lastDrawStats = stats;
    }
    if (tileRows == 0) return;

    // Each binning task takes some rows of tiles and walks everything queued.
    const std::size_t binCount = static_cast<std::size_t>(tileRows) * Frame::kTileColumns;
    if (frame.bins.size() < binCount) frame.bins.resize(binCount);
    const int tasks = static_cast<int>(std::min<std::size_t>({static_cast<std::size_t>(tileRows), threadCount(),
                                                              triangles / kBinTriangles + 1}));
    frame.binTasks = tasks;
    if (frame.newBusyTiles.size() < static_cast<std::size_t>(tasks)) frame.newBusyTiles.resize(tasks);
    RunParallel(frame, BinRows, static_cast<std::size_t>(tasks));
    for (int t = 0; t < tasks; ++t) {
        frame.busyTiles.insert(frame.busyTiles.end(), frame.newBusyTiles[t].begin(), frame.newBusyTiles[t].end());
        frame.newBusyTiles[t].clear();
    }
}

Rasterizer::FlushStats Rasterizer::FlushLocked(const FrameCopy* copy) {
    Frame& frame = *frame_;
    SetUpQueued();
    frame.pixelsShaded = 0;
    frame.pixelsWritten = 0;
    frame.copy = copy;
    // A discarded source: what the batch draws into it goes to the destination instead, which saves
    // the copy's pass over every pixel.
    frame.inDestination = copy && copy->sourceDiscarded && copy->source.pixels;
    if (frame.inDestination) {
        auto redirect = [copy](ColorTarget& target) {
            if (target.pixels != copy->source.pixels) return;
            target.pixels = copy->destination;
            target.pitch = copy->pitch;
        };
        for (DrawRecord& record : frame.draws) redirect(record.call.color);
        for (ClearRecord& clear : frame.clears) redirect(clear.call.color);
    }
    frame.tasks.assign(frame.busyTiles.begin(), frame.busyTiles.end());
    if (copy) {
        // Every tile of the picture is copied: add those with nothing to do.
        const int columns = (copy->source.width + kTileSize - 1) / kTileSize;
        const int rows = (copy->source.height + kTileSize - 1) / kTileSize;
        for (int ty = 0; ty < rows; ++ty)
            for (int tx = 0; tx < columns; ++tx) {
                const std::size_t tile = static_cast<std::size_t>(ty) * Frame::kTileColumns + tx;
                if (tile >= frame.bins.size() || frame.bins[tile].empty())
                    frame.tasks.push_back(static_cast<std::uint32_t>(tile));
            }
    }
    // Each tile to the queue of the thread that had it last (new ones by rows, in turn), crowded
    // tiles first, so that no thread picks up a long one at the end. Tiles are independent: their
    // order and thread change no pixel.
    auto load = [&](std::uint32_t tile) { return tile < frame.bins.size() ? frame.bins[tile].size() : 0; };
    std::stable_sort(frame.tasks.begin(), frame.tasks.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return load(a) > load(b); });
    const std::size_t queues = frame.tileQueues.size();
    std::size_t lastTile = 0;
    for (std::uint32_t tile : frame.tasks) lastTile = std::max<std::size_t>(lastTile, tile);
    if (frame.tileOwner.size() <= lastTile) {
        const std::size_t known = frame.tileOwner.size();
        frame.tileOwner.resize(lastTile + 1);
        for (std::size_t tile = known; tile <= lastTile; ++tile)
            frame.tileOwner[tile] = static_cast<std::uint16_t>(tile / Frame::kTileColumns % queues);
    }
    for (auto& q : frame.tileQueues) {
        q->tiles.clear();
        q->next = 0;
    }
    for (std::uint32_t tile : frame.tasks) frame.tileQueues[frame.tileOwner[tile] % queues]->tiles.push_back(tile);
    RunParallel(frame, RasterizeQueues, queues);
    for (std::uint32_t tile : frame.busyTiles) frame.bins[tile].clear();
    frame.busyTiles.clear();
    frame.draws.clear();
    frame.clears.clear();
    frame.commands.clear();
    frame.chunkCount = 0;
    frame.chunkDraw.clear();
    frame.queuedBytes = 0;
    if (frame.copy) {  // a frame is done
        spinNs_ = kIdleSpinNs;
        frame.activeThreads = frame.load->Update();
    }
    frame.copy = nullptr;
    frame.inDestination = false;
    return FlushStats{frame.pixelsShaded, frame.pixelsWritten};
}

void Rasterizer::Clear(const ClearCall& clear) {
    std::lock_guard<std::mutex> oneCallerAtATime(drawMutex_);
    WakePool();  // a frame starts: have the threads ready for its first draw
    Frame& frame = *frame_;
    for (std::size_t i = 0; i < clear.rectCount; ++i) {
        const ClearRect& r = clear.rects[i];
        if (r.x0 >= r.x1 || r.y0 >= r.y1) continue;
        const auto index = static_cast<std::uint32_t>(frame.clears.size());
        frame.clears.push_back(ClearRecord{clear, r});
        frame.clears.back().call.rects = nullptr;
        frame.commands.push_back(Frame::BinEntry{Frame::kClearEntry, index});
    }
}

std::size_t Rasterizer::pendingDraws() const {
    std::lock_guard<std::mutex> lock(drawMutex_);
    return frame_->draws.size() + frame_->clears.size();
}

}  // namespace standin::raster
