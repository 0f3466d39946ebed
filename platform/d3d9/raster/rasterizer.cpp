#include "d3d9/raster/rasterizer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#ifdef __linux__
#include <sched.h>
#endif

#include "d3d9/raster/core_load.h"
#include "d3d9/raster/setup.h"

namespace standin::raster {

static_assert(sizeof(Vec4Lanes) == 4 * kLanes * sizeof(float), "a batch's varying components lie end to end");
static_assert(Rasterizer::kTileSize % kBlockSize == 0, "a 4x4 block must never straddle two tiles");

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

// A run of kChunkPrimitives primitives set up; set up early, it projects the vertices it reads itself.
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
    std::size_t chunkBase = 0, chunkCount = 0;  // its runs of primitives, numbered across the batch
    std::size_t projectedBase = 0;              // its vertices in Frame::projected, when set up at Flush
};

// A queued clear, for the tiles its rectangle touches.
struct ClearRecord {
    ClearCall call;  // rects is not used after Clear
    ClearRect rect;
};

struct Rasterizer::Frame {
    // A triangle of a chunk, or with chunk == kClearEntry the clear numbered `triangle`.
    struct BinEntry {
        std::uint32_t chunk, triangle;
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
    // Runs of small draws handed to the workers at Submit: a queue of the batch's first kEarlySlots
    // of them. The counts only grow, so that a worker's stale look at them never takes a run twice;
    // they sit on lines of their own, since idle workers keep reading them.
    struct EarlyRun {
        const DrawRecord* record;
        std::size_t chunk;  // of the draw's runs
        Run* run;
    };
    static constexpr unsigned kEarlySlots = 256;
    EarlyRun early[kEarlySlots] = {};
    unsigned earlyBase = 0;                         // earlyPosted when the batch began
    alignas(64) std::atomic<unsigned> earlyPosted{0};
    alignas(64) std::atomic<unsigned> earlyTaken{0};
    alignas(64) std::atomic<unsigned> earlyDone{0};
    char padding[64 - sizeof(std::atomic<unsigned>)];
    struct ProjectTask {
        std::uint32_t draw;
        std::size_t first, count;
    };
    std::vector<ProjectTask> projectTasks;
    std::vector<std::uint32_t> chunkDraw;           // the draw each chunk belongs to
    std::size_t chunkCount = 0;
    std::size_t queuedBytes = 0;                    // memory the queued draws will take once set up
    DrawStats lastDrawStats;                        // the set-up counts of the last draw flushed
    std::vector<std::vector<BinEntry>> bins;        // per tile: triangles in submission order
    std::vector<ClearRecord> clears;                // queued since the last flush, in order
    std::vector<BinEntry> commands;                 // draws ({draw, 0}) and clears ({kClearEntry, clear})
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
    std::vector<std::uint16_t> tileOwner;                // per tile: the thread that had it last
    const FrameCopy* copy = nullptr;                // where finished tiles go, if anywhere
    bool inDestination = false;                     // the copy's source discarded: tiles are drawn there
    std::atomic<std::size_t> pixelsShaded{0}, pixelsWritten{0};

    // The job the pool runs: task(frame, i) for every i < taskCount, in any order and thread. Task i
    // goes first to thread i % threads, which takes its own before it helps with the others': the
    // same task of the next frame works on the same memory, which then stays in one core's caches
    // (a line written on one core and next on another crosses between them, at great cost).
    void (*task)(Frame&, std::size_t) = nullptr;
    void (*job)(void*, std::size_t) = nullptr;  // ParallelFor's
    void* jobContext = nullptr;
    std::size_t taskCount = 0;
    struct alignas(64) Stripe {
        std::atomic<std::size_t> next{0};  // tasks stripe + k * threads are taken for k < next
    };
    std::unique_ptr<Stripe[]> stripes;  // one per thread of the pool
    std::size_t stripeCount = 1;
    // When not empty, task i of the job runs task(frame, order[i]) (none for kNoTask): a job whose
    // tasks have threads of their own (Arrange).
    static constexpr std::uint32_t kNoTask = ~std::uint32_t{0};
    std::vector<std::uint32_t> order;
    std::vector<std::vector<std::uint32_t>> stripeTasks;
    // The threads a job may use, the caller's included: fewer than the pool has while other
    // processes keep some of its processors busy. Looked at again at the end of each frame.
    std::unique_ptr<CoreLoad> load;
    unsigned activeThreads = 1;
};

namespace {

// Column and row of each lane in its block, as floats for the plane steps.
alignas(64) constexpr float kLaneX[kLanes] = {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3};
alignas(64) constexpr float kLaneY[kLanes] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};

struct Counters {
    std::size_t shaded = 0, written = 0;
};

int CountBits(std::uint64_t mask) { return __builtin_popcountll(mask); }

// Bits of the 4 columns (or rows) of a block starting at `start` that fall inside [lo, hi].
std::uint32_t SpanBits(int start, int lo, int hi) {
    int first = std::max(lo - start, 0), last = std::min(hi - start, 3);
    return first > last ? 0u : (0xFu >> (3 - last)) & (0xFu << first);
}

// The lanes of the rows of a block starting at row `start` that fall inside [lo, hi].
std::uint32_t RowBits(int start, int lo, int hi) {
    // The lanes of each set of rows: bit j of the index, row j.
    static constexpr std::uint16_t kRowLanes[16] = {0x0000, 0x000F, 0x00F0, 0x00FF, 0x0F00, 0x0F0F, 0x0FF0, 0x0FFF,
                                                    0xF000, 0xF00F, 0xF0F0, 0xF0FF, 0xFF00, 0xFF0F, 0xFFF0, 0xFFFF};
    return kRowLanes[SpanBits(start, lo, hi)];
}

std::uint32_t WriteMaskBits(std::uint32_t writeMask) {
    return (writeMask & kWriteRed ? 0x00FF0000u : 0) | (writeMask & kWriteGreen ? 0x0000FF00u : 0) |
           (writeMask & kWriteBlue ? 0x000000FFu : 0);
}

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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define STANDIN_HAVE_AVX2_PATH 1
#define STANDIN_AVX2 __attribute__((target("avx2")))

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
#endif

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

// The depth test of a block's lanes, z quantized into `quantized`; the result counts in covered lanes
// only. A block inside the target reads its stored depths whole, whatever its coverage: tiny triangles
// cover rows no branch could foretell. Outside the target only when scissored away, so there rows are
// read only where covered.
template <class Ops>
__attribute__((always_inline)) inline std::uint32_t TestDepth(const DepthTarget& depth, CompareFunc func, int bx, int by,
                                                              std::uint32_t coverage, const float* z,
                                                              std::int32_t* quantized) {
    const bool wholeRows = bx + kBlockSize <= depth.width;
    if (wholeRows && by + kBlockSize <= depth.height)
        return Ops::TestDepthRows(func, z, detail::DepthRow(depth, by) + bx, depth.pitch, quantized);
    alignas(64) std::int32_t stored[kLanes];
    Ops::Quantize(z, quantized);
    for (int j = 0; j < 4; ++j) {
        const std::uint32_t rowCovered = (coverage >> (4 * j)) & 0xFu;
        if (!rowCovered) {
            std::fill(stored + 4 * j, stored + 4 * j + 4, 0);
            continue;
        }
        const std::uint16_t* row = detail::DepthRow(depth, by + j) + bx;
        if (wholeRows) {
            Ops::LoadDepthRow(row, stored + 4 * j);
            continue;
        }
        for (int i = 0; i < 4; ++i) stored[4 * j + i] = (rowCovered >> i) & 1 ? row[i] : 0;
    }
    return Ops::DepthMask(func, quantized, stored);
}

// A block's batch and output made ready for the shader: the varyings and depths are in batch already.
__attribute__((always_inline)) inline void PrepareBlock(const DrawRecord& record, int bx, int by,
                                                        std::uint32_t coverage, bool frontFacing, PixelBatch& batch,
                                                        PixelOutput& out) {
    batch.x0 = bx;
    batch.y0 = by;
    batch.coverage = coverage;
    batch.frontFacing = frontFacing;
    batch.varyingCount = record.call.varyingCount;
    batch.saturated = record.saturated;
    out.killed = 0;
    out.writesDepth = false;
}

// What writing a draw's shaded blocks reads of it, taken once: the vector stores may alias anything,
// so what they would read from the record would be read again after each of them.
struct BlockWrites {
    explicit BlockWrites(const DrawRecord& record)
        : color(record.call.color), depth(record.call.depth), keep(~WriteMaskBits(record.state.colorWriteMask)),
          depthFunc(record.state.depthFunc), lateDepth(record.targets.depthTest && !record.earlyDepth),
          depthWrite(record.targets.depthTest && record.state.depthWrite) {}
    ColorTarget color;
    DepthTarget depth;
    std::uint32_t keep;  // the bits of a pixel the colour write mask keeps
    CompareFunc depthFunc;
    bool lateDepth;      // depth tested here, not before shading
    bool depthWrite;
};

// Writes the lanes of a shaded block that pass (the depth, tested early, in quantized), its colours
// packed in pixels.
template <class Ops>
__attribute__((always_inline)) inline void WriteBlock(const BlockWrites& w, int bx, int by, std::uint32_t coverage,
                                                      const PixelBatch& batch, std::int32_t* quantized,
                                                      const PixelOutput& out, const std::uint32_t* pixels,
                                                      Counters& counters) {
    const ColorTarget& color = w.color;
    const DepthTarget& depth = w.depth;
    const bool depthWrite = w.depthWrite;
    const std::uint32_t keep = w.keep;

    std::uint32_t live = coverage & ~out.killed;
    if (w.lateDepth) {
        live &= TestDepth<Ops>(depth, w.depthFunc, bx, by, coverage, out.writesDepth ? out.depth.v : batch.depth.v,
                               quantized);
    }
    if (!live) return;
    counters.written += static_cast<std::size_t>(CountBits(live));
    const bool wholeColorRows = bx + kBlockSize <= color.width;
    if (live == 0xFFFFu && wholeColorRows) {  // the common case, without the tests per row, a row down at a time
        auto* colorRow = reinterpret_cast<unsigned char*>(detail::ColorRow(color, by) + bx);
        for (int j = 0; j < 4; ++j, colorRow += color.pitch)
            Ops::StoreWholeRow(reinterpret_cast<std::uint32_t*>(colorRow), pixels + 4 * j, keep);
        if (depthWrite) {
            auto* depthRow = reinterpret_cast<unsigned char*>(detail::DepthRow(depth, by) + bx);
            for (int j = 0; j < 4; ++j, depthRow += depth.pitch)
                Ops::StoreDepthRow(reinterpret_cast<std::uint16_t*>(depthRow), quantized + 4 * j);
        }
        return;
    }
    auto* colorRows = reinterpret_cast<unsigned char*>(detail::ColorRow(color, by) + bx);
    auto* depthRows = depthWrite ? reinterpret_cast<unsigned char*>(detail::DepthRow(depth, by) + bx) : nullptr;
    for (int j = 0; j < 4; ++j) {
        const std::uint32_t rowLive = (live >> (4 * j)) & 0xFu;
        if (!rowLive) continue;
        auto* colorRow = reinterpret_cast<std::uint32_t*>(colorRows + color.pitch * j);
        if (rowLive == 0xFu && wholeColorRows)
            Ops::StoreWholeRow(colorRow, pixels + 4 * j, keep);
        else
            Ops::StoreRow(colorRow, pixels + 4 * j, rowLive, keep);
        if (!depthWrite) continue;
        auto* depthRow = reinterpret_cast<std::uint16_t*>(depthRows + depth.pitch * j);
        if (rowLive == 0xFu) {
            Ops::StoreDepthRow(depthRow, quantized + 4 * j);
        } else {
            for (int i = 0; i < 4; ++i)
                if ((rowLive >> i) & 1) depthRow[i] = static_cast<std::uint16_t>(quantized[4 * j + i]);
        }
    }
}

// Shades the covered lanes of a block, whose varyings and depths are in batch (and, tested early,
// quantized), and writes those that pass.
template <class Ops>
__attribute__((always_inline)) inline void ShadeBlock(const DrawRecord& record, int bx, int by, std::uint32_t coverage,
                                                      bool frontFacing, PixelBatch& batch, std::int32_t* quantized,
                                                      PixelOutput& out, Counters& counters) {
    PrepareBlock(record, bx, by, coverage, frontFacing, batch, out);
    record.call.shader->Shade(batch, out);
    alignas(64) std::uint32_t pixels[1][kLanes];
    Ops::PackMany(&out, 1, pixels);
    WriteBlock<Ops>(BlockWrites(record), bx, by, coverage, batch, quantized, out, pixels[0], counters);
}

// Shades pending block `slot`.
template <class Ops>
__attribute__((always_inline)) inline void FinishBlock(Pending& pending, int slot, PixelOutput& out, Counters& counters) {
    Pending::Place& p = pending.places[slot];
    const DrawRecord& record = *pending.record;
    PixelBatch& batch = pending.batches[slot];
    ShadeBlock<Ops>(record, pending.BlockX(slot), pending.BlockY(slot), p.coverage, p.frontFacing, batch,
                    pending.quantized[slot], out, counters);
    pending.busy &= ~(std::uint64_t{1} << slot);
}

// Shades every pending block, which leaves none: up to PixelShader::kShadeMany in each shader call,
// into outs[0 ..].
template <class Ops>
__attribute__((always_inline)) inline void FinishPending(Pending& pending, PixelOutput* outs, Counters& counters) {
    const DrawRecord& record = *pending.record;
    const BlockWrites writes(record);
    while (pending.busy) {
        const PixelBatch* in[PixelShader::kShadeMany];
        PixelOutput* out[PixelShader::kShadeMany];
        int slots[PixelShader::kShadeMany];
        int n = 0;
        for (std::uint64_t left = pending.busy; left && n < PixelShader::kShadeMany; left &= left - 1) {
            const int slot = __builtin_ctzll(left);
            const Pending::Place& p = pending.places[slot];
            PrepareBlock(record, pending.BlockX(slot), pending.BlockY(slot), p.coverage, p.frontFacing,
                         pending.batches[slot], outs[n]);
            in[n] = &pending.batches[slot];
            out[n] = &outs[n];
            slots[n++] = slot;
        }
        record.call.shader->ShadeMany(in, out, n);
        alignas(64) std::uint32_t pixels[PixelShader::kShadeMany][kLanes];
        Ops::PackMany(outs, n, pixels);
        for (int i = 0; i < n; ++i) {
            const int slot = slots[i];
            WriteBlock<Ops>(writes, pending.BlockX(slot), pending.BlockY(slot), pending.places[slot].coverage,
                            pending.batches[slot], pending.quantized[slot], outs[i], pixels[i], counters);
            pending.busy &= ~(std::uint64_t{1} << slot);
        }
    }
    pending.record = nullptr;
}

// The pending slot of the block at (bx, by), made free of lanes that the next ones could touch
// (covered again, or of the other facing): shaded first.
template <class Ops>
__attribute__((always_inline)) inline int PendingSlot(Pending& pending, int bx, int by, std::uint32_t coverage,
                                                      bool frontFacing, PixelOutput& out, Counters& counters) {
    const int slot = Pending::SlotOf(bx, by);
    const Pending::Place& p = pending.places[slot];
    if (((pending.busy >> slot) & 1) & ((p.coverage & coverage) != 0 || p.frontFacing != frontFacing))
        FinishBlock<Ops>(pending, slot, out, counters);
    return slot;
}

// Rasterizes the part of one triangle inside rect, a sub-rectangle of one tile, in 4x4 blocks. With
// `pending` the covered lanes join the draw's pending blocks; without, each block is shaded at once.
template <class Ops>
__attribute__((always_inline)) inline void Rasterize(const DrawRecord& record, const Triangle& t,
                                                     const double* planes, const PixelRect& rect,
                                                     PixelBatch& batch, PixelOutput& out, Counters& counters,
                                                     Pending* pending) {
    const DrawCall& draw = record.call;
    const RenderState& state = record.state;
    const std::int64_t one = detail::kSubPixelOne;

    // A piece that one edge keeps out of whole is left before its set-up: the triangle's bounds reach
    // into the tile, the triangle does not. The edge is tested at the pixel of the rectangle where it
    // is largest. Only a piece the tile cuts out of the bounds is tested: a triangle inside one tile
    // mostly covers some pixel of its bounds, and the test changes no pixel either way.
    const bool wholeTriangle =
        rect.x0 == t.bounds.x0 && rect.y0 == t.bounds.y0 && rect.x1 == t.bounds.x1 && rect.y1 == t.bounds.y1;
    if (!wholeTriangle && detail::EdgeExcludes(t, rect)) return;

    alignas(64) float w[kLanes], z[kLanes];
    alignas(64) std::int32_t quantized[kLanes];
    // The planes interpolated (z, 1/w, then the components the pixel stage reads, in order), by
    // coefficient as the set-up stores them, and the steps of every one from a block's first pixel to
    // each lane (detail::LaneValue), the same in every block.
    constexpr int kMaxPlanes = detail::PlaneStride(detail::PlaneCount(kMaxVaryings));
    const int planeCount = record.planeCount, stride = detail::PlaneStride(planeCount);
    const double* const c0 = planes;
    const double* const cx = planes + stride;
    const double* const cy = planes + 2 * stride;
    alignas(64) float offsets[kMaxPlanes][kLanes];
    alignas(16) float bases[kMaxPlanes];
    Ops::Offsets(cx, cy, planeCount, offsets);

    // Interpolates the covered lanes of the block at (bx, by) and hands them on: to a pending block
    // (merged into its lanes unless it holds none yet), or to the batch shaded at once.
    auto visit = [&](int bx, int by, std::uint32_t coverage) __attribute__((always_inline)) {
        const int slot = pending ? PendingSlot<Ops>(*pending, bx, by, coverage, t.frontFacing, out, counters) : -1;
        Pending::Place* place = slot >= 0 ? &pending->places[slot] : nullptr;
        const bool whole = !place || !((pending->busy >> slot) & 1);
        PixelBatch& target = place ? pending->batches[slot] : batch;
        float* const depthOut = target.depth.v;

        Ops::Bases(c0, cx, cy, planeCount, static_cast<double>(bx - t.refX), static_cast<double>(by - t.refY),
                   bases);
        if constexpr (Ops::kHalves) {
            // Lanes in one half of the block (its first two rows, or its last two), joining a pending
            // block: only that half is worked out. The other's lanes are not covered, so they may hold
            // anything.
            const int h = (coverage & 0xFFu) ? 0 : 1;
            if (place && !(coverage & (0xFF00u >> (8 * h))) &&
                (!record.earlyDepth || (bx + kBlockSize <= draw.depth.width && by + kBlockSize <= draw.depth.height))) {
                const std::uint16_t* rows = record.earlyDepth ? detail::DepthRow(draw.depth, by + 2 * h) + bx : nullptr;
                coverage = Ops::HalfBlock(record, rows, draw.depth.pitch, h, coverage, bases, offsets, whole, target,
                                          pending->quantized[slot]);
                if (!coverage) return;
                counters.shaded += static_cast<std::size_t>(CountBits(coverage));
                place->coverage = whole ? coverage : place->coverage | coverage;
                place->frontFacing = t.frontFacing;
                pending->busy |= std::uint64_t{1} << slot;
                return;
            }
        }
        float* depth = whole ? depthOut : z;
        // The quantized depths go straight to a pending block that holds no lanes yet.
        std::int32_t* const quantizedOut = place && whole ? pending->quantized[slot] : quantized;
        Ops::Plane(depth, bases[0], offsets[0]);
        if (record.earlyDepth) {
            coverage &= TestDepth<Ops>(draw.depth, state.depthFunc, bx, by, coverage, depth, quantizedOut);
            if (!coverage) return;
        }
        if (!whole) Ops::Merge(depthOut, z, coverage);

        Ops::Plane(w, bases[1], offsets[1]);
        Ops::Reciprocal(w);
        float* const varyings = reinterpret_cast<float*>(target.varyings);  // component i at i * kLanes
        if (whole)
            Ops::Components(varyings, bases + 2, offsets + 2, w, record.read, draw.varyingCount, record.saturated);
        else
            Ops::MergeComponents(varyings, bases + 2, offsets + 2, w, record.read, draw.varyingCount,
                                 record.saturated, coverage);
        counters.shaded += static_cast<std::size_t>(CountBits(coverage));
        if (!place) {
            ShadeBlock<Ops>(record, bx, by, coverage, t.frontFacing, batch, quantized, out, counters);
            return;
        }
        if (record.earlyDepth && !whole) Ops::Merge(pending->quantized[slot], quantized, coverage);
        place->coverage = whole ? coverage : place->coverage | coverage;
        place->frontFacing = t.frontFacing;
        pending->busy |= std::uint64_t{1} << slot;
    };

    // Edge offsets of every lane from the block's first sample, and the edge values at the first
    // block of the first row (stepped exactly, in integers, from row to row below).
    alignas(64) std::int64_t laneStep[3][kLanes];
    std::int64_t rowStart[3];
    for (int k = 0; k < 3; ++k) {
        Ops::LaneSteps(laneStep[k], t.a[k] * one, t.b[k] * one);
        rowStart[k] = t.a[k] * ((rect.x0 & ~3) * one) + t.b[k] * ((rect.y0 & ~3) * one) + t.c[k];
    }
    // A piece inside one block (many of a small triangle's): its lanes tested at once, without rows.
    const int columns = (rect.x1 >> 2) - (rect.x0 >> 2), rows = (rect.y1 >> 2) - (rect.y0 >> 2);
    if ((columns | rows) == 0) {
        const int bx = rect.x0 & ~3, by = rect.y0 & ~3;
        const std::uint32_t coverage =
            Ops::Coverage(laneStep, rowStart) & (SpanBits(bx, rect.x0, rect.x1) * 0x1111u) & RowBits(by, rect.y0, rect.y1);
        if (coverage) visit(bx, by, coverage);
        return;
    }
    // Inside two blocks by two (most of the others): each block's lanes tested at once, without the
    // tests that skip blocks of long rows.
    if (columns <= 1 && rows <= 1) {
        const int bx = rect.x0 & ~3, by = rect.y0 & ~3;
        const std::uint32_t across[2] = {SpanBits(bx, rect.x0, rect.x1) * 0x1111u,
                                         SpanBits(bx + kBlockSize, rect.x0, rect.x1) * 0x1111u};
        const std::uint32_t down[2] = {RowBits(by, rect.y0, rect.y1), RowBits(by + kBlockSize, rect.y0, rect.y1)};
        for (int j = 0; j <= rows; ++j)
            for (int i = 0; i <= columns; ++i) {
                std::int64_t threshold[3];
                for (int k = 0; k < 3; ++k)
                    threshold[k] = rowStart[k] + t.a[k] * (i * kBlockSize * one) + t.b[k] * (j * kBlockSize * one);
                const std::uint32_t coverage = Ops::Coverage(laneStep, threshold) & across[i] & down[j];
                if (coverage) visit(bx + i * kBlockSize, by + j * kBlockSize, coverage);
            }
        return;
    }
    // The largest and smallest lane offsets, and the step from block to block.
    std::int64_t reach[3], least[3], blockStep[3];
    for (int k = 0; k < 3; ++k) {
        blockStep[k] = t.a[k] * (kBlockSize * one);
        reach[k] = std::max<std::int64_t>(t.a[k], 0) * one * 3 + std::max<std::int64_t>(t.b[k], 0) * one * 3;
        least[k] = std::min<std::int64_t>(t.a[k], 0) * one * 3 + std::min<std::int64_t>(t.b[k], 0) * one * 3;
    }

    for (int by = rect.y0 & ~3; by <= rect.y1; by += kBlockSize) {
        const std::uint32_t rowMask = RowBits(by, rect.y0, rect.y1);
        // The edge values at the row's first block, stepped exactly from block to block.
        int firstX = rect.x0 & ~3;
        std::int64_t next[3];
        for (int k = 0; k < 3; ++k) {
            next[k] = rowStart[k];
            rowStart[k] += t.b[k] * (kBlockSize * one);
        }
        // The blocks n = 0, 1, ... of the row that no edge excludes whole (threshold + reach >= 0 with
        // the threshold growing by blockStep per block): those before or after are never visited.
        // Worth its divisions on long rows only.
        std::int64_t lo = 0, hi = (rect.x1 - firstX) / kBlockSize;
        for (int k = 0; k < 3 && lo <= hi && hi >= 3; ++k) {
            const std::int64_t at = next[k] + reach[k], step = blockStep[k];
            if (step > 0 && at < 0) lo = std::max(lo, (-at + step - 1) / step);
            else if (step < 0) hi = at < 0 ? -1 : std::min(hi, at / -step);
            else if (step == 0 && at < 0) hi = -1;
        }
        if (lo > hi) continue;
        firstX += static_cast<int>(lo) * kBlockSize;
        for (int k = 0; k < 3; ++k) next[k] += lo * blockStep[k];
        const int lastX = firstX + static_cast<int>(hi - lo) * kBlockSize;
        for (int bx = firstX; bx <= lastX; bx += kBlockSize) {
            const bool inner = (bx >= rect.x0) & (bx + kBlockSize - 1 <= rect.x1);
            const std::uint32_t scissor = rowMask & ((inner ? 0xFu : SpanBits(bx, rect.x0, rect.x1)) * 0x1111u);

            // Reject the block when one edge excludes all of it; skip the lane tests when every edge
            // includes all of it. Bitwise, not short-circuit: with small triangles no branch on a
            // single test could be foretold.
            std::int64_t threshold[3];
            bool outside = false, inside = true;
            for (int k = 0; k < 3; ++k) {
                threshold[k] = next[k];
                next[k] += blockStep[k];
                outside |= threshold[k] + reach[k] < 0;
                inside &= threshold[k] + least[k] >= 0;
            }
            if (outside) continue;
            std::uint32_t coverage = inside ? 0xFFFF : Ops::Coverage(laneStep, threshold);
            coverage &= scissor;
            if (!coverage) continue;

            visit(bx, by, coverage);
        }
    }
}

void RasterizePortable(const DrawRecord& record, const Triangle& t, const double* planes,
                       const PixelRect& rect, PixelBatch& batch, PixelOutput& out, Counters& counters, Pending* pending) {
    Rasterize<PortableOps>(record, t, planes, rect, batch, out, counters, pending);
}
void FinishPortable(Pending& pending, PixelOutput* outs, Counters& counters) {
    FinishPending<PortableOps>(pending, outs, counters);
}

#ifdef STANDIN_HAVE_AVX2_PATH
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
#endif

void ClearTilePortable(const ClearRecord& clear, const PixelRect& tile);
void CopyTilePortable(const FrameCopy& copy, const PixelRect& tile);
#ifdef STANDIN_HAVE_AVX2_PATH
void ClearTileAvx2(const ClearRecord& clear, const PixelRect& tile);
void CopyTileAvx2(const FrameCopy& copy, const PixelRect& tile);
#endif

// The block loop, the shading of pending blocks, and a tile's clear and copy, for one instruction set.
struct RasterPath {
    void (*rasterize)(const DrawRecord&, const Triangle&, const double*, const PixelRect&, PixelBatch&,
                      PixelOutput&, Counters&, Pending*);
    void (*finish)(Pending&, PixelOutput*, Counters&);
    void (*clear)(const ClearRecord&, const PixelRect&);
    void (*copy)(const FrameCopy&, const PixelRect&);
};
constexpr RasterPath kPortablePath{RasterizePortable, FinishPortable, ClearTilePortable, CopyTilePortable};
#ifdef STANDIN_HAVE_AVX2_PATH
constexpr RasterPath kAvx2Path{RasterizeAvx2, FinishAvx2, ClearTileAvx2, CopyTileAvx2};
#endif

const RasterPath* ChooseRasterPath(VectorPath path) {
#ifdef STANDIN_HAVE_AVX2_PATH
    if (path != VectorPath::Portable && __builtin_cpu_supports("avx2")) return &kAvx2Path;
#endif
    (void)path;
    return &kPortablePath;
}

std::atomic<const RasterPath*> rasterPath{ChooseRasterPath(VectorPath::Best)};

// Primitives per set-up task: enough to amortise the task, few enough to spread a mesh over threads.
constexpr std::size_t kChunkPrimitives = 256;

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

// Sets [x0, x1) of a row; a whole tile's row as a loop of fixed length, which compiles to a few
// vector stores.
template <class T>
__attribute__((always_inline)) inline void FillRow(T* row, int x0, int x1, T value) {
    if (x1 - x0 == Rasterizer::kTileSize) {
        for (int i = 0; i < Rasterizer::kTileSize; ++i) row[x0 + i] = value;
        return;
    }
    std::fill(row + x0, row + x1, value);
}

__attribute__((always_inline)) inline void ClearTile(const ClearRecord& clear, const PixelRect& tile) {
    const int x0 = std::max(clear.rect.x0, tile.x0), x1 = std::min(clear.rect.x1, tile.x1 + 1);
    const int y0 = std::max(clear.rect.y0, tile.y0), y1 = std::min(clear.rect.y1, tile.y1 + 1);
    for (int y = y0; y < y1; ++y) {
        if (clear.call.color.pixels) FillRow(detail::ColorRow(clear.call.color, y), x0, x1, clear.call.colorValue);
        if (clear.call.depth.pixels) FillRow(detail::DepthRow(clear.call.depth, y), x0, x1, clear.call.depthValue);
    }
}

// A whole tile's row, as a loop of fixed length that compiles to a few vector moves.
__attribute__((always_inline)) inline void CopyTileRow(std::uint32_t* __restrict to, const std::uint32_t* __restrict from) {
    for (int i = 0; i < Rasterizer::kTileSize; ++i) to[i] = from[i];
}

__attribute__((always_inline)) inline void CopyTile(const FrameCopy& copy, const PixelRect& tile) {
    const int x1 = std::min(tile.x1 + 1, copy.source.width), y1 = std::min(tile.y1 + 1, copy.source.height);
    if (tile.x0 >= x1) return;
    for (int y = tile.y0; y < y1; ++y) {
        const std::uint32_t* from = detail::ColorRow(copy.source, y) + tile.x0;
        auto* to = reinterpret_cast<std::uint32_t*>(reinterpret_cast<unsigned char*>(copy.destination) +
                                                    copy.pitch * static_cast<std::size_t>(y)) + tile.x0;
        if (x1 - tile.x0 == Rasterizer::kTileSize) CopyTileRow(to, from);
        else std::copy(from, from + (x1 - tile.x0), to);
    }
}

// The clear and the copy of a tile in the widest stores the processor has (the loops of fixed length
// compile to vector stores).
void ClearTilePortable(const ClearRecord& clear, const PixelRect& tile) { ClearTile(clear, tile); }
void CopyTilePortable(const FrameCopy& copy, const PixelRect& tile) { CopyTile(copy, tile); }
#ifdef STANDIN_HAVE_AVX2_PATH
__attribute__((target("avx2"))) void ClearTileAvx2(const ClearRecord& clear, const PixelRect& tile) {
    ClearTile(clear, tile);
}
__attribute__((target("avx2"))) void CopyTileAvx2(const FrameCopy& copy, const PixelRect& tile) { CopyTile(copy, tile); }
#endif

// Whether a tile's work begins with a clear of all its pixels of the copy's destination: what the
// source held there is then never seen.
bool OpensWithClear(const Rasterizer::Frame& frame, const std::vector<Rasterizer::Frame::BinEntry>& bin,
                    const PixelRect& tile) {
    if (bin.empty() || bin.front().chunk != Rasterizer::Frame::kClearEntry) return false;
    const ClearRecord& clear = frame.clears[bin.front().triangle];
    const ColorTarget& source = frame.copy->source;
    return clear.call.color.pixels == frame.copy->destination && clear.rect.x0 <= tile.x0 && clear.rect.y0 <= tile.y0 &&
           clear.rect.x1 >= std::min(tile.x1 + 1, source.width) && clear.rect.y1 >= std::min(tile.y1 + 1, source.height);
}

void RasterizeTile(Rasterizer::Frame& frame, std::uint32_t tile, Counters& counters) {
    const int tx = static_cast<int>(tile % Rasterizer::Frame::kTileColumns);
    const int ty = static_cast<int>(tile / Rasterizer::Frame::kTileColumns);
    const int size = Rasterizer::kTileSize;
    const PixelRect tileRect{tx * size, ty * size, tx * size + size - 1, ty * size + size - 1};
    // Per-thread scratch: large, so kept off the stack of every call.
    thread_local PixelBatch batch;
    thread_local PixelOutput outs[PixelShader::kShadeMany];
    PixelOutput& out = outs[0];
    thread_local std::unique_ptr<Pending> pendingStore;  // large: made once per thread, when first needed
    if (!pendingStore) pendingStore.reset(new Pending);  // not value-initialised: see Pending
    Pending& pending = *pendingStore;
    pending.x0 = tileRect.x0;
    pending.y0 = tileRect.y0;
    static const std::vector<Rasterizer::Frame::BinEntry> kNone;
    const RasterPath& path = *rasterPath.load(std::memory_order_relaxed);
    const auto& bin = tile < frame.bins.size() ? frame.bins[tile] : kNone;
    if (frame.inDestination && !OpensWithClear(frame, bin, tileRect)) path.copy(*frame.copy, tileRect);
    for (const Rasterizer::Frame::BinEntry& entry : bin) {
        if (entry.chunk == Rasterizer::Frame::kClearEntry) {
            if (pending.record) path.finish(pending, outs, counters);
            path.clear(frame.clears[entry.triangle], tileRect);
            continue;
        }
        const SetupResult& chunk = frame.runs[entry.chunk].result;
        const Triangle& t = chunk.triangles[entry.triangle];
        PixelRect rect{std::max(t.bounds.x0, tileRect.x0), std::max(t.bounds.y0, tileRect.y0),
                       std::min(t.bounds.x1, tileRect.x1), std::min(t.bounds.y1, tileRect.y1)};
        if (rect.empty()) continue;
        const DrawRecord& record = frame.draws[frame.chunkDraw[entry.chunk]];
        // A draw's pending blocks are shaded before anything else touches the tile.
        if (pending.record && pending.record != &record) path.finish(pending, outs, counters);
        if (record.mergeLanes) pending.record = &record;
        path.rasterize(record, t, chunk.planes.data() + t.planes, rect, batch, out, counters,
                       record.mergeLanes ? &pending : nullptr);
    }
    if (pending.record) path.finish(pending, outs, counters);
    if (frame.copy && !frame.inDestination) path.copy(*frame.copy, tileRect);
}

// The pool's thread numbers: 0 for the caller, 1 up for the workers.
thread_local unsigned threadNumber = 0;

// The tile phase's task, one per thread: it drains its own queue, then helps with the others'. A call
// that finds them all empty (its thread took two tasks) returns at once.
void RasterizeQueues(Rasterizer::Frame& frame, std::size_t) {
    const std::size_t queues = frame.tileQueues.size();
    const std::size_t self = threadNumber % queues;
    Counters counters;  // added to the frame's once: the threads share its lines
    for (std::size_t k = 0; k < queues; ++k) {
        Rasterizer::Frame::TileQueue& q = *frame.tileQueues[(self + k) % queues];
        for (std::size_t i; (i = q.next.fetch_add(1)) < q.tiles.size();) {
            const std::uint32_t tile = q.tiles[i];
            // Written only when it changes: threads share the lines of this array.
            if (frame.tileOwner[tile] != self) frame.tileOwner[tile] = static_cast<std::uint16_t>(self);
            RasterizeTile(frame, tile, counters);
        }
    }
    frame.pixelsShaded += counters.shaded;
    frame.pixelsWritten += counters.written;
}

void RunTasks(Rasterizer::Frame& frame) {
    const std::size_t stripes = frame.stripeCount, self = threadNumber % stripes;
    for (std::size_t k = 0; k < stripes; ++k) {
        const std::size_t stripe = (self + k) % stripes;
        for (;;) {
            const std::size_t i = stripe + stripes * frame.stripes[stripe].next.fetch_add(1);
            if (i >= frame.taskCount) break;
            const std::size_t task = frame.order.empty() ? i : frame.order[i];
            if (task != Rasterizer::Frame::kNoTask) frame.task(frame, task);
        }
    }
}

}  // namespace

unsigned AvailableProcessors() {
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

bool UseVectorPath(VectorPath path) {
    const RasterPath* chosen = ChooseRasterPath(path);
    rasterPath = chosen;
    detail::UseVectorSetUp(path != VectorPath::Portable);
    return chosen != &kPortablePath;
}

Rasterizer::Rasterizer(unsigned threadCount) : frame_(std::make_unique<Frame>()) {
    if (threadCount == 0) threadCount = AvailableProcessors();
    for (unsigned i = 1; i < threadCount; ++i)
        workers_.emplace_back([this, i] {
            threadNumber = i;
            WorkerLoop();
        });
    frame_->tileQueues.resize(threadCount);
    for (auto& q : frame_->tileQueues) q = std::make_unique<Frame::TileQueue>();
    frame_->stripes = std::make_unique<Frame::Stripe[]>(threadCount);
    frame_->stripeCount = threadCount;
    frame_->load = std::make_unique<CoreLoad>(threadCount);
    frame_->activeThreads = threadCount;
}

Rasterizer::~Rasterizer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

namespace {
// How long a thread of the pool waits awake for work before it sleeps: while a frame is being drawn
// its jobs come some tens of microseconds apart, and waking a sleeping thread takes about as long;
// once it is presented the pool soon sleeps, since the next frame may be a refresh away.
constexpr std::int64_t kFrameSpinNs = 500'000;
constexpr std::int64_t kIdleSpinNs = 50'000;
// A gap this long between two looks at the clock while spinning: the thread lost its core to
// another. Spinning then only takes the core from work that can progress (another process's, or a
// thread of ours waiting for a core), so for a while waits hand the core over (yield) rather than
// spin: the thread stays ready for the next job, which sleeping and being woken would delay by
// more than a job's length on a busy machine.
constexpr std::int64_t kPreemptedNs = 50'000;
constexpr std::int64_t kContendedNs = 200'000'000;

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One wait of a thread of the pool, awake: Again() pauses and tells whether to keep waiting awake.
class Spin {
public:
    Spin(std::atomic<std::int64_t>& contendedUntil, std::int64_t limitNs)
        : contendedUntil_(&contendedUntil), limit_(limitNs), start_(NowNs()), last_(start_) {}
    bool Again() {
        if (last_ < contendedUntil_->load(std::memory_order_relaxed)) {
            std::this_thread::yield();
            last_ = NowNs();
            return last_ - start_ < limit_;
        }
        Pause();
        if (++rounds_ % 16 != 0) return true;  // the clock costs about as much as a pause
        const std::int64_t now = NowNs();
        if (now - last_ > kPreemptedNs) contendedUntil_->store(now + kContendedNs, std::memory_order_relaxed);
        last_ = now;
        return now - start_ < limit_;
    }

private:
    std::atomic<std::int64_t>* contendedUntil_;
    std::int64_t limit_, start_, last_;
    unsigned rounds_ = 0;
};
}  // namespace

void Rasterizer::WorkerLoop() {
    for (;;) {
        // Take a ticket of the current job: spin first, then sleep until there is one.
        Frame* job = nullptr;
        Frame& frame = *frame_;
        for (Spin spin(contendedUntil_, spinNs_.load(std::memory_order_relaxed)); !job;) {
            if (quit_) return;
            if (TakeEarlyRun(frame)) {
                if (callerAsleep_) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    done_.notify_one();
                }
                spin = Spin(contendedUntil_, spinNs_.load(std::memory_order_relaxed));
                continue;
            }
            unsigned tickets = tickets_.load();
            while (tickets > 0 && !tickets_.compare_exchange_weak(tickets, tickets - 1)) {
            }
            if (tickets > 0) {
                job = job_.load();
            } else if (!spin.Again()) {
                std::unique_lock<std::mutex> lock(mutex_);
                ++sleepers_;
                wake_.wait(lock, [&] {
                    return quit_ || tickets_.load() > 0 || frame.earlyTaken.load() < frame.earlyPosted.load();
                });
                --sleepers_;
                spin = Spin(contendedUntil_, spinNs_.load(std::memory_order_relaxed));
            }
        }
        RunTasks(*job);
        if (busy_.fetch_sub(1) == 1 && callerAsleep_) {
            std::lock_guard<std::mutex> lock(mutex_);
            done_.notify_one();
        }
    }
}

void Rasterizer::RunParallel(Frame& frame, void (*task)(Frame&, std::size_t), std::size_t count) {
    frame.task = task;
    frame.taskCount = count;
    for (std::size_t k = 0; k < frame.stripeCount; ++k) frame.stripes[k].next = 0;
    // Only as many workers as there are tasks beyond the caller's first join.
    const unsigned helpers = static_cast<unsigned>(
        std::min<std::size_t>({workers_.size(), frame.activeThreads - 1u, count > 0 ? count - 1 : 0}));
    if (helpers == 0) {
        RunTasks(frame);
        return;
    }
    job_ = &frame;
    busy_ = helpers;
    tickets_ = helpers;  // after job_ and busy_: a worker with a ticket sees both
    Wake(helpers);
    RunTasks(frame);
    // Workers that have not joined yet (asleep, or busy with an early draw) are not waited for.
    busy_ -= tickets_.exchange(0);
    WaitFor([&] { return busy_ == 0; });
    job_ = nullptr;
}

template <class Done>
void Rasterizer::WaitFor(Done done) {
    for (Spin spin(contendedUntil_, kFrameSpinNs); !done();)
        if (!spin.Again()) {
            std::unique_lock<std::mutex> lock(mutex_);
            callerAsleep_ = true;
            done_.wait(lock, done);
            callerAsleep_ = false;
            return;
        }
}

void Rasterizer::ParallelFor(std::size_t count, void (*job)(void* context, std::size_t i), void* context) {
    std::lock_guard<std::mutex> oneCallerAtATime(drawMutex_);
    WakePool();
    Frame& frame = *frame_;
    frame.job = job;
    frame.jobContext = context;
    RunParallel(frame, [](Frame& f, std::size_t i) { f.job(f.jobContext, i); }, count);
}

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

void Rasterizer::WakePool() {
    if (spinNs_.load(std::memory_order_relaxed) != kFrameSpinNs) spinNs_ = kFrameSpinNs;
    // Woken early a thread would only spin, on processors others want.
    if (NowNs() >= contendedUntil_.load(std::memory_order_relaxed)) Wake(frame_->activeThreads - 1);
}

void Rasterizer::Wake(unsigned count) {
    if (sleepers_ == 0 || count == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // One by one: a woken thread with nothing to do takes a processor from the others.
    for (unsigned i = 0, n = std::min(count, sleepers_.load()); i < n; ++i) wake_.notify_one();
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
