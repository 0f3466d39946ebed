// Rasterization half of the software device: primitive assembly, clipping, viewport, culling,
// fixed-point set-up under the Direct3D 9 rules, tiled and threaded traversal, depth test and colour
// output. Vertex shading happens before (ShadedVertex in), pixel shading is a callback (PixelShader).
//
// Conventions (all of them Direct3D 9's):
//   * clip volume -w <= x <= w, -w <= y <= w, 0 <= z <= w; +y in clip space is up;
//   * screen space has y down; pixel (i, j) has its centre at the integer point (i, j), so the
//     target's top-left corner is (-0.5, -0.5) and coverage and attributes are sampled at (i, j);
//   * screenX = X + (1 + x/w) * Width/2, screenY = Y + (1 - y/w) * Height/2,
//     screenZ = MinZ + (z/w) * (MaxZ - MinZ);
//   * a triangle that runs clockwise on screen is front-facing;
//   * top-left fill rule: a centre exactly on an edge is covered only when the edge is a top edge
//     (horizontal, above the interior) or a left edge (interior to its right);
//   * vertices snap to 1/256 pixel (8 sub-pixel bits, setup.h) and edges are evaluated exactly in
//     64-bit integers; x and y are clipped only against a guard band of +-32768 pixels;
//   * varyings are interpolated perspective-correctly, z/w linearly in screen space, from planes
//     through the unsnapped vertices (snapping moves coverage only); depth is quantised to 16 bits,
//     then compared (D16);
//   * draws and clears are queued and rasterized at Flush, tile by tile, in submission order;
//   * the X byte of an X8R8G8B8 pixel is never written by a draw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "d3d9/pipeline/pipeline.h"

namespace standin::raster {

// >>section State

// Values are the D3DCULL ones.
enum class CullMode : std::uint32_t { None = 1, Clockwise = 2, CounterClockwise = 3 };

// Values are the D3DCMPFUNC ones. The test is "incoming OP stored".
enum class CompareFunc : std::uint32_t {
    Never = 1, Less = 2, Equal = 3, LessEqual = 4, Greater = 5, NotEqual = 6, GreaterEqual = 7, Always = 8
};

// Values are the D3DPRIMITIVETYPE ones. Only the triangle types are drawn.
enum class PrimitiveType : std::uint32_t {
    PointList = 1, LineList = 2, LineStrip = 3, TriangleList = 4, TriangleStrip = 5, TriangleFan = 6
};

// D3DCOLORWRITEENABLE bits.
constexpr std::uint32_t kWriteRed = 1u << 0;
constexpr std::uint32_t kWriteGreen = 1u << 1;
constexpr std::uint32_t kWriteBlue = 1u << 2;
constexpr std::uint32_t kWriteAlpha = 1u << 3;  // no effect on X8R8G8B8

// The same fields as D3DVIEWPORT9, in pixels of the render target.
struct Viewport {
    std::uint32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    float minZ = 0.0f, maxZ = 1.0f;
};

// The part of the device's render state the rasterizer reads; defaults are Direct3D 9's with an
// automatic depth buffer.
struct RenderState {
    CullMode cull = CullMode::CounterClockwise;
    bool depthEnable = true;   // D3DRS_ZENABLE: without it depth is neither tested nor written
    bool depthWrite = true;    // D3DRS_ZWRITEENABLE
    CompareFunc depthFunc = CompareFunc::LessEqual;
    std::uint32_t colorWriteMask = kWriteRed | kWriteGreen | kWriteBlue | kWriteAlpha;
    Viewport viewport;         // a zero width or height draws nothing
};

// >>section Targets

// D3DFMT_X8R8G8B8: one uint32 0xXXRRGGBB per pixel (bytes in memory B, G, R, X). Draws write only the
// R, G and B bytes the write mask enables and leave the X byte as it was.
struct ColorTarget {
    std::uint32_t* pixels = nullptr;
    int width = 0, height = 0;
    std::size_t pitch = 0;  // bytes from one row to the next, a multiple of 4
};

// D3DFMT_D16: one uint16 per pixel, 0 = near, 0xFFFF = far.
struct DepthTarget {
    std::uint16_t* pixels = nullptr;
    int width = 0, height = 0;
    std::size_t pitch = 0;  // bytes from one row to the next, a multiple of 2
};

// >>section Pixel stage

// Turns a 4x4 block of interpolated inputs into colours. Called from several worker threads at once,
// so Shade must only read the draw's state. Every lane of the batch carries interpolated values, the
// uncovered ones too (extrapolated, for derivatives); the output of a covered lane must not depend on
// which other lanes are covered, so that the rasterizer may drop lanes that fail an early depth test.
// Before each call the rasterizer clears out.killed and out.writesDepth; Shade fills out.color for
// every covered lane. PixelBatch::depth holds the screen depth after the viewport's MinZ..MaxZ.
class PixelShader {
public:
    virtual ~PixelShader() = default;
    virtual void Shade(const PixelBatch& in, PixelOutput& out) const = 0;
    // Shades in[i] into out[i] for each i < count (at most kShadeMany), batches of one draw; as
    // many Shade calls unless the stage does better. Reentrant like Shade.
    static constexpr int kShadeMany = 16;
    virtual void ShadeMany(const PixelBatch* const* in, PixelOutput* const* out, int count) const {
        for (int i = 0; i < count; ++i) Shade(*in[i], *out[i]);
    }
    // True when Shade may replace the depth (oDepth). Read once per draw: when false the depth test
    // runs before shading and PixelOutput::writesDepth is ignored.
    virtual bool WritesDepth() const { return false; }
    // Varyings (bit k: varying k) the stage clamps to [0, 1] before it reads them; the rasterizer
    // clamps them as it interpolates and says so in PixelBatch::saturated. Read once per draw.
    virtual std::uint32_t SaturatedVaryings() const { return 0; }
    // Varying components (bit 4k + c: component c of varying k) the stage's output may depend on: the
    // others are not interpolated, and a batch holds anything in them. Read once per draw.
    virtual std::uint64_t ReadComponents() const { return ~std::uint64_t{0}; }
    // True when each lane's output depends on its own inputs alone (no derivatives, nothing read
    // across lanes): a batch may then hold the lanes of several primitives of one draw, those
    // outside its coverage holding anything. Read once per draw.
    virtual bool LanesIndependent() const { return false; }
};

// Adapts a function or lambda; it must be safe to call concurrently.
class PixelShaderFunction final : public PixelShader {
public:
    using Function = std::function<void(const PixelBatch&, PixelOutput&)>;
    explicit PixelShaderFunction(Function f, bool writesDepth = false)
        : f_(std::move(f)), writesDepth_(writesDepth) {}
    void Shade(const PixelBatch& in, PixelOutput& out) const override { f_(in, out); }
    bool WritesDepth() const override { return writesDepth_; }

private:
    Function f_;
    bool writesDepth_;
};

// >>section Draw

// Largest target side; keeps every screen position inside the fixed-point range of the set-up.
constexpr int kMaxTargetSize = 16384;

// Everything one draw reads. Only borrowed: it must stay valid until Draw returns.
struct DrawCall {
    const RenderState* state = nullptr;
    ColorTarget color;                  // required
    DepthTarget depth;                  // pixels may be null: no depth buffer, no depth test
    const ShadedVertex* vertices = nullptr;  // records of vertexStride bytes (see VertexRecordFloats)
    std::size_t vertexStride = sizeof(ShadedVertex);
    std::size_t vertexCount = 0;
    const std::uint32_t* indices = nullptr;  // null: vertices are used in order (DrawPrimitive)
    std::size_t indexCount = 0;              // length of indices[]; checked against primitiveCount
    bool indicesChecked = false;             // the caller vouches that every index is < vertexCount
    PrimitiveType primitive = PrimitiveType::TriangleList;
    std::size_t primitiveCount = 0;
    int varyingCount = 0;               // leading ShadedVertex::varyings to interpolate, 0..kMaxVaryings
    const PixelShader* shader = nullptr;  // required
};

// Why a draw was refused. A refused draw touches no pixel. Tests assert the id, people read the text.
// A bad target is a null colour target, a size outside 1..kMaxTargetSize, or a pitch shorter than a row
// or not a multiple of the pixel size; an index out of range is one >= vertexCount.
#define STANDIN_DRAW_ERRORS(X)                                                                       \
    X(None, "no error")                                                                              \
    X(MissingState, "draw without render state or pixel shader")                                    \
    X(BadColorTarget, "colour target missing, of a bad size or with a bad pitch")                   \
    X(BadDepthTarget, "depth target of a bad size or with a bad pitch")                             \
    X(BadState, "render state or primitive type outside its range")                                 \
    X(BadVaryingCount, "varying count outside 0..kMaxVaryings")                                     \
    X(BadVertexStride, "vertex records of a bad size")                                              \
    X(UnsupportedPrimitive, "point and line primitives are not supported by the software device")   \
    X(TooFewIndices, "primitive count needs more indices or vertices than given")                   \
    X(IndexOutOfRange, "index beyond the shaded vertices")

enum class DrawError {
#define STANDIN_DRAW_ERROR_ENUM(id, text) id,
    STANDIN_DRAW_ERRORS(STANDIN_DRAW_ERROR_ENUM)
#undef STANDIN_DRAW_ERROR_ENUM
};

inline const char* Describe(DrawError error) {
    switch (error) {
#define STANDIN_DRAW_ERROR_TEXT(id, text) \
    case DrawError::id: return text;
        STANDIN_DRAW_ERRORS(STANDIN_DRAW_ERROR_TEXT)
#undef STANDIN_DRAW_ERROR_TEXT
    }
    return "unknown draw error";
}

struct DrawStats {
    std::size_t trianglesIn = 0;      // assembled from the primitive stream
    std::size_t trianglesClipped = 0; // needed clipping against at least one plane
    std::size_t trianglesCulled = 0;  // removed by winding, zero area or lying outside the volume
    std::size_t trianglesSetUp = 0;   // screen triangles handed to traversal (after clipping)
    std::size_t pixelsShaded = 0;     // covered lanes handed to the pixel shader (after the early
                                      // depth test, so the reference, which tests late, counts more)
    std::size_t pixelsWritten = 0;    // lanes that passed every test and were not killed
};

struct DrawResult {
    DrawError error = DrawError::None;
    DrawStats stats;
    bool ok() const { return error == DrawError::None; }
};

// A clear of rectangles of the targets; queued like a draw, so that it keeps its place among them.
struct ClearRect {
    int x0, y0, x1, y1;  // pixels x0 <= x < x1, y0 <= y < y1, inside the targets
};
struct ClearCall {
    ColorTarget color;             // null pixels: the colour is kept
    DepthTarget depth;             // null pixels: the depth is kept
    std::uint32_t colorValue = 0;  // stored as it is, X byte included
    std::uint16_t depthValue = 0xFFFF;
    const ClearRect* rects = nullptr;
    std::size_t rectCount = 0;
};

// Where Flush copies the finished picture, tile by tile as each is done.
struct FrameCopy {
    ColorTarget source;        // the target to copy, all of it
    std::uint32_t* destination = nullptr;
    std::size_t pitch = 0;     // bytes from one destination row to the next
    // The source's pixels need not be kept past the copy (a discarding swap): the flush then draws
    // and clears straight into the destination, and leaves the source as it was.
    bool sourceDiscarded = false;
};

// >>section Rasterizer

class Pool;

// Works on the threads of a pool it is handed (pool.h), which must outlive it. The screen is split
// into kTileSize x kTileSize tiles that the threads rasterize in parallel; inside a tile primitives
// are processed in submission order, so the result is bit-identical whatever the thread count, and
// whether draws are flushed one by one or together. Calls are serialised: one caller at a time.
class Rasterizer {
public:
    static constexpr int kTileSize = 32;

    explicit Rasterizer(Pool& pool);
    ~Rasterizer();
    Rasterizer(const Rasterizer&) = delete;
    Rasterizer& operator=(const Rasterizer&) = delete;

    // Submit + Flush: when it returns the targets hold the draw (and any draw submitted before it).
    DrawResult Draw(const DrawCall& draw);

    // Batching. Submit validates the draw and copies its vertices, indices and state, so they may
    // change as soon as it returns; its targets and pixel shader are only used at Flush and must stay
    // valid and unchanged until then. Flush sets up the triangles of all the queued draws together.
    // The stats of a submitted draw are zero: Flush reports the pixel counts for the whole batch. Flush before the targets are
    // read (present, lock, sampled as a texture) or freed. Destroying the rasterizer drops what is
    // still pending.
    DrawResult Submit(const DrawCall& draw);
    // Room for the vertex records and indices of the next draw, for a caller that makes them in
    // place rather than have Submit copy them: Submit copies nothing of a draw whose vertices or
    // indices point at what these returned. Valid until the next Submit or Flush.
    float* VertexSpace(std::size_t floats);
    std::uint32_t* IndexSpace(std::size_t count);
    struct FlushStats {
        std::size_t pixelsShaded = 0, pixelsWritten = 0;
    };
    // With a copy every tile of its source is copied once its own work is done, also tiles with none
    // (or, when the source is discarded, copied first unless a clear of the whole tile opens it).
    FlushStats Flush(const FrameCopy* copy = nullptr);
    // Callers that shade a draw's vertex records on the pool do it in runs of this many, run i as
    // task i: the flush then projects and sets up what reads them on the same thread.
    static constexpr std::size_t kVertexRun = 256;
    // Queues a clear behind the draws submitted so far; the clear is done at Flush, in each tile.
    void Clear(const ClearCall& clear);
    std::size_t pendingDraws() const;

    unsigned threadCount() const;

    struct Batch;  // the pending batch (draws, triangles, bins); memory is reused

private:
    DrawResult SubmitLocked(const DrawCall& draw);
    void SetUpQueued();
    void FlushIfFull();
    FlushStats FlushLocked(const FrameCopy* copy = nullptr);
    // Runs task(batch, i) for i < count on the pool; returns when all are done.
    template <void (*task)(Batch&, std::size_t)>
    void RunParallel(std::size_t count);

    Pool& pool_;
    mutable std::mutex drawMutex_;  // serialises Draw, Submit and Flush
    std::unique_ptr<Batch> batch_;
};

// One covered pixel of a triangle of a draw, as the reference rasterizer met it: what the pixel stage
// gave and what the tests made of it. The batch is valid during the call only.
struct ProbedFragment {
    int x = 0, y = 0;
    std::size_t triangle = 0;  // among the draw's triangles after clipping
    float color[4] = {};       // the pixel stage's output
    bool killed = false;       // texkill
    bool depthTested = false, depthPassed = true;
    std::uint16_t depth = 0, stored = 0;  // incoming and stored before the test (when tested)
    std::uint32_t before = 0, after = 0;  // the pixel before and after
    const PixelBatch* batch = nullptr;    // the 4x4 block shaded, and the pixel's lane in it
    int lane = 0;
};
class PixelProbe {
public:
    virtual ~PixelProbe() = default;
    virtual void Fragment(const ProbedFragment& fragment) = 0;
};

// The simplest correct rasterizer: one thread, a plain loop over each triangle's bounding box, depth
// tested after shading. The tests hold Rasterizer::Draw to it, pixel for pixel. A probe is told of
// every covered pixel, in order.
DrawResult DrawReference(const DrawCall& draw, PixelProbe* probe = nullptr);

// >>section Conversions (shared by both rasterizers, exposed for tests)

// D16 quantisation: clamp to [0, 1], then floor(z * 65535 + 0.5); NaN gives 0. The product is
// exact in double, so the rounding is the true one.
inline std::int32_t QuantizeDepth16Int(float z) {
    float c = 0.0f < z ? z : 0.0f;  // NaN fails the comparison
    c = 1.0f < c ? 1.0f : c;
    return static_cast<std::int32_t>(static_cast<double>(c) * 65535.0 + 0.5);
}
inline std::uint16_t QuantizeDepth16(float z) { return static_cast<std::uint16_t>(QuantizeDepth16Int(z)); }

// oC0 channel to 8-bit unorm: clamp to [0, 1], then floor(c * 255 + 0.5); NaN gives 0.
inline std::int32_t UnormByteInt(float c) {
    float v = 0.0f < c ? c : 0.0f;
    v = 1.0f < v ? 1.0f : v;
    return static_cast<std::int32_t>(static_cast<double>(v) * 255.0 + 0.5);
}
inline std::uint8_t UnormByte(float c) { return static_cast<std::uint8_t>(UnormByteInt(c)); }

inline bool DepthPasses(CompareFunc func, std::uint16_t incoming, std::uint16_t stored) {
    switch (func) {
    case CompareFunc::Never: return false;
    case CompareFunc::Less: return incoming < stored;
    case CompareFunc::Equal: return incoming == stored;
    case CompareFunc::LessEqual: return incoming <= stored;
    case CompareFunc::Greater: return incoming > stored;
    case CompareFunc::NotEqual: return incoming != stored;
    case CompareFunc::GreaterEqual: return incoming >= stored;
    case CompareFunc::Always: return true;
    }
    return false;
}

// Stores 8-bit r, g, b into an X8R8G8B8 pixel through the write mask, keeping the X byte.
inline std::uint32_t MergeBytes(std::uint32_t old, std::uint32_t r, std::uint32_t g, std::uint32_t b,
                                std::uint32_t writeMask) {
    std::uint32_t mask = 0;
    if (writeMask & kWriteRed) mask |= 0x00FF0000u;
    if (writeMask & kWriteGreen) mask |= 0x0000FF00u;
    if (writeMask & kWriteBlue) mask |= 0x000000FFu;
    return (old & ~mask) | (((r << 16) | (g << 8) | b) & mask);
}

inline std::uint32_t MergeColor(std::uint32_t old, float r, float g, float b, std::uint32_t writeMask) {
    return MergeBytes(old, UnormByte(r), UnormByte(g), UnormByte(b), writeMask);
}

}  // namespace standin::raster
