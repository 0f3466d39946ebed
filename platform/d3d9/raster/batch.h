// The batch the rasterizer queues between flushes: the submitted draws and clears, their geometry,
// the set-up runs and the bins of tiles. Shared by the batch and tile files; memory is reused from
// frame to frame.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "d3d9/raster/pool.h"
#include "d3d9/raster/rasterizer.h"
#include "d3d9/raster/setup.h"

namespace standin::raster {

using detail::PixelRect;
using detail::SetupResult;
using detail::Triangle;

// What one draw's geometry is set up from: its vertex records and indices, copied or made in place.
// Kept per draw slot from frame to frame, so that warm frames do not allocate, and never moved while
// a worker sets the draw up.
// Room for values that are all written before they are read: grown only, and never cleared first.
template <class T>
struct Room {
    std::unique_ptr<T[]> data;
    std::size_t size = 0, capacity = 0;
    T* Make(std::size_t n) {
        if (n > capacity) data.reset(new T[n]), capacity = n;
        size = n;
        return data.get();
    }
    // Grows to n keeping what it holds; the new values are 0.
    void Keep(std::size_t n) {
        if (n <= size) return;
        std::unique_ptr<T[]> grown(new T[n]());
        std::copy(data.get(), data.get() + size, grown.get());
        data = std::move(grown), size = capacity = n;
    }
    // Holds the n values at `from`: copied, unless they were made here.
    void Hold(const T* from, std::size_t n) {
        if (from == data.get()) Keep(n);  // made in place (with too little room asked for, the rest reads 0)
        else std::copy(from, from + n, Make(n));
    }
};

struct DrawStore {
    Room<float> vertices;
    Room<std::uint32_t> indices;
};

// A run of kRunPrimitives primitives set up; set up early, it projects the vertices it reads itself.
// Its triangles are also listed by the rows of tiles they touch, so that a binning task reads only
// those of its own rows.
struct Run {
    SetupResult result;
    std::vector<detail::ProjectedVertex> projected;
    int firstRow = 0;                      // rows firstRow .. firstRow + rowStart.size() - 2
    std::vector<std::uint32_t> rowStart;   // row r's triangles: rowEntries[rowStart[r] .. rowStart[r + 1])
    std::vector<std::uint32_t> rowEntries; // in submission order within each row
    std::vector<std::uint32_t> rowFill;
};

// A submitted draw. Its geometry is set up from its store: by the workers, run by run, as soon as
// it is submitted when it is small, else at Flush.
struct DrawRecord {
    DrawCall call;                 // vertices and indices point into the store
    RenderState state;             // copied, so the caller may change its own at once
    detail::DrawTargets targets;
    bool earlyDepth = false;       // depth tested before shading
    std::uint32_t saturated = 0;   // varyings clamped to [0, 1] as they are interpolated
    // The varying components the pixel stage reads, the only ones interpolated: bit c of read[k] for
    // component c of varying k; and the planes a triangle stores for them and for z and 1/w.
    std::uint8_t read[kMaxVaryings] = {};
    int planeCount = 0;
    bool mergeLanes = false;       // the shader's lanes are independent: neighbouring triangles shade together
    bool early = false;            // set up by a worker while the caller goes on
    DrawStore* store = nullptr;
    std::size_t runBase = 0, runCount = 0;  // its runs of primitives, numbered across the batch
    std::size_t projectedBase = 0;              // its vertices in Batch::projected, when set up at Flush
};

// A queued clear, for the tiles its rectangle touches.
struct ClearRecord {
    ClearCall call;  // rects is not used after Clear
    ClearRect rect;
};

struct Rasterizer::Batch {
    // In a bin, triangle `index` of run `run`; in the command list, draw `index`. With run ==
    // kClearEntry, in both, the clear numbered `index`.
    struct BinEntry {
        std::uint32_t run, index;
    };
    static constexpr std::uint32_t kClearEntry = ~std::uint32_t{0};
    // Tiles are indexed ty * kTileColumns + tx whatever the target, so that draws to targets of
    // different sizes can share one flush.
    static constexpr int kTileColumns = (kMaxTargetSize + kTileSize - 1) / kTileSize;

    std::deque<DrawRecord> draws;                   // submitted since the last flush, in order; a deque,
                                                    // so that a record stays put while workers read it
    std::vector<std::unique_ptr<DrawStore>> stores; // by draw index, grown only
    std::deque<Run> runs;                           // the batch's runs, numbered across its draws; grown
                                                    // only, and a deque, so that a run stays put
    std::vector<detail::ProjectedVertex> projected; // the vertices of the draws set up at Flush
    // Runs of small draws posted to the pool at Submit, the batch's first kEarlySlots of them; the
    // posted task's index is the slot.
    struct EarlyRun {
        const DrawRecord* record;
        std::size_t index;  // of the draw's runs
        Run* run;
    };
    static constexpr unsigned kEarlySlots = Pool::kPostSlots;
    EarlyRun early[kEarlySlots] = {};
    unsigned earlyCount = 0;                        // slots used since the batch began
    struct ProjectTask {
        std::uint32_t draw;
        std::size_t first, count;
    };
    std::vector<ProjectTask> projectTasks;
    std::vector<std::uint32_t> runDraw;           // the draw each run belongs to  
    std::size_t runCount = 0;
    std::size_t queuedBytes = 0;                    // memory the queued draws will take once set up
    DrawStats lastDrawStats;                        // the set-up counts of the last draw flushed
    std::vector<std::vector<BinEntry>> bins;        // per tile: triangles in submission order
    std::vector<ClearRecord> clears;                // queued since the last flush, in order
    std::vector<BinEntry> commands;                 // draws ({0, draw}) and clears ({kClearEntry, clear})
                                                    // in submission order
    std::vector<std::uint32_t> busyTiles;           // tiles with a non-empty bin
    std::vector<std::vector<std::uint32_t>> newBusyTiles;  // per binning task: the tiles it made busy
    int binTasks = 1;
    std::vector<std::uint32_t> tasks;               // tiles the flush works on
    // The tiles by the thread that rasterized them last: each thread takes its own first, so that a
    // tile's pixels stay in one core's caches from frame to frame (moving a cache line between cores
    // costs far more than the work on it); a thread done with its own takes the others'.
    struct TileQueue {
        alignas(64) std::atomic<std::size_t> next{0};
        std::vector<std::uint32_t> tiles;
    };
    std::vector<std::unique_ptr<TileQueue>> tileQueues;  // one per thread of the pool
    std::size_t queueCount = 1;                          // those the flush uses, one per thread at work
    std::vector<std::uint16_t> tileOwner;                // per tile: the thread that had it last
    const FrameCopy* copy = nullptr;                // where finished tiles go, if anywhere
    bool inDestination = false;                     // the copy's source discarded: tiles are drawn there
    std::atomic<std::size_t> pixelsShaded{0}, pixelsWritten{0};
};

// Primitives per set-up task: enough to amortise the task, few enough to spread a mesh over threads.
constexpr std::size_t kRunPrimitives = 256;

}  // namespace standin::raster
