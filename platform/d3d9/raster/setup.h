// Internal to the rasterizer: validation, primitive assembly, clipping and triangle set-up, shared by
// the tiled rasterizer and the reference so that both see the very same screen triangles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "d3d9/raster/rasterizer.h"

namespace standin::raster::detail {

// Screen positions are snapped to 1/256 pixel: signed fixed point with kSubPixelBits fractional bits,
// y down, pixel (i, j) sampled at (i << kSubPixelBits, j << kSubPixelBits).
constexpr int kSubPixelBits = 8;
constexpr std::int64_t kSubPixelOne = std::int64_t{1} << kSubPixelBits;

// Guard band: after clipping every screen position lies within +-kGuardBand pixels, so snapped
// coordinates need 24 bits, edge coefficients 25 and edge values under 2^51 (int64).
constexpr double kGuardBand = 32768.0;

// Pixel rectangle, inclusive bounds.
struct PixelRect {
    int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
    bool empty() const { return x1 < x0 || y1 < y0; }
};

// A value that varies linearly in screen space over one triangle (z, 1/w, or a varying component
// divided by w): v(x, y) = c0 + cx * (x - refX) + cy * (y - refY) for the triangle's reference pixel.
// The coefficients come from the unsnapped vertex positions, so snapping moves coverage only.
struct Plane {
    double c0, cx, cy;
};

// One screen triangle ready for traversal, wound clockwise on screen (positive area).
// Edge k is the one opposite vertex k: E_k(px, py) = a[k] * px + b[k] * py + c[k] in sub-pixel units,
// positive inside, where c[k] carries the top-left rule's bias (0 on top and left edges, -1 on the
// others): a sample is covered when E_k >= 0 for every k. Snapped positions take 24 bits and a and b
// 25: 32 keep the record, which the tiles read many times over, small.
struct Triangle {
    std::int32_t x[3], y[3];           // snapped vertices
    std::int32_t a[3], b[3];           // edge equations
    std::int64_t c[3];                 // with the top-left bias
    PixelRect bounds;                  // covered pixels lie inside, already cut to the scissor
    int refX, refY;                    // reference pixel of the planes: the first block of the bounds
    std::uint32_t planes;              // offset in SetupResult::planes of its planes (PlaneAt)
    bool frontFacing;
};

// Whether one edge of t leaves out every pixel of r: tested at the pixel of r where it is largest.
inline bool EdgeExcludes(const Triangle& t, const PixelRect& r) {
    for (int k = 0; k < 3; ++k) {
        const std::int64_t x = (t.a[k] > 0 ? r.x1 : r.x0) * kSubPixelOne, y = (t.b[k] > 0 ? r.y1 : r.y0) * kSubPixelOne;
        if (t.a[k] * x + t.b[k] * y + t.c[k] < 0) return true;
    }
    return false;
}

// Planes a draw's triangles may carry: z, 1/w, and one per varying component.
constexpr int PlaneCount(int varyingCount) { return 2 + 4 * varyingCount; }
// A triangle's planes are stored by coefficient, for vector code: the c0 of each plane, then the cx
// of each, then the cy of each, every run padded with zeros to PlaneStride values. The planes are
// z, 1/w, then each varying component the pixel stage reads divided by w, in order.
constexpr int PlaneStride(int planeCount) { return (planeCount + 3) & ~3; }
inline Plane PlaneAt(const double* planes, int stride, int i) {
    return Plane{planes[i], planes[stride + i], planes[2 * stride + i]};
}
// Whether plane i is kept in SetupResult::planes: z and 1/w always, a varying component's when the
// pixel stage reads it (`read`, PixelShader::ReadComponents); the others are left out as if +0.
inline bool PlaneStored(std::uint64_t read, int i) { return i < 2 || ((read >> (i - 2)) & 1); }
// The planes a draw's triangles store.
inline int StoredPlanes(std::uint64_t read, int varyingCount) {
    int n = 0;
    for (int i = 0; i < PlaneCount(varyingCount); ++i) n += PlaneStored(read, i);
    return n;
}

// Where a draw may write: the viewport cut to the targets, and whether depth is tested.
struct DrawTargets {
    PixelRect scissor;
    bool depthTest = false;  // depth enabled and a depth buffer present
};

// The screen triangles of a run of primitives, in submission order. Runs are set up side by side by
// different threads: each keeps to cache lines of its own.
struct alignas(128) SetupResult {
    std::vector<Triangle> triangles;
    std::vector<PixelRect> bounds;  // of each triangle, packed for binning
    std::vector<double> planes;  // the triangles' planes, PlaneStride(n) * 3 values each
    DrawStats stats;
};

// A vertex on the screen: snapped for coverage, unsnapped for the planes.
struct ScreenVertex {
    std::int64_t x, y;  // snapped, sub-pixel units
    double fx, fy;      // unsnapped, pixels
    double z;           // after the viewport's depth range
    double q;           // 1/w
    const float* source;  // the vertex record (position, then varyings)
};

// A vertex projected once for all the triangles that share it. Ready when its position is finite
// and inside every clip plane and the guard band, so that its triangles need no clipping.
struct ProjectedVertex {
    ScreenVertex screen;
    bool ready;
};

DrawError Validate(const DrawCall& draw);

// Projects vertices [first, first + count) of a validated draw into out[0, count).
void ProjectVertices(const DrawCall& draw, std::size_t first, std::size_t count, ProjectedVertex* out);

// The vertices primitives [first, first + count) of a validated draw read lie in [lowest, highest].
void VertexRange(const DrawCall& draw, std::size_t first, std::size_t count, std::size_t& lowest,
                 std::size_t& highest);

DrawTargets PrepareTargets(const DrawCall& draw);

// Assembles, clips, projects, culls and sets up primitives [first, first + count) of a validated
// draw, replacing what `out` held. Runs of one draw may be set up concurrently. With `projected`
// (ProjectVertices of this draw's vertices from `projectedFirst` on, all those the primitives read;
// their varyings are read through ScreenVertex::source), triangles of ready vertices skip clipping
// and projection; the result is the same either way.
void SetUp(const DrawCall& draw, const DrawTargets& targets, std::size_t first, std::size_t count,
           const ProjectedVertex* projected, std::size_t projectedFirst, SetupResult& out);

// A plane's values over the 4x4 block whose first pixel is (refX + dx, refY + dy): the value at that
// pixel in double, then the steps across the block in float. Both rasterizers use this one formula,
// so that they agree to the bit whatever order they visit blocks in.
inline float BlockBase(const Plane& p, int dx, int dy) {
    return static_cast<float>(p.c0 + p.cx * static_cast<double>(dx) + p.cy * static_cast<double>(dy));
}
inline float LaneValue(float base, float stepX, float stepY, int lane) {
    return base + (stepX * static_cast<float>(lane & 3) + stepY * static_cast<float>(lane >> 2));
}

inline std::uint32_t* ColorRow(const ColorTarget& t, int y) {
    return reinterpret_cast<std::uint32_t*>(reinterpret_cast<unsigned char*>(t.pixels) + t.pitch * y);
}
inline std::uint16_t* DepthRow(const DepthTarget& t, int y) {
    return reinterpret_cast<std::uint16_t*>(reinterpret_cast<unsigned char*>(t.pixels) + t.pitch * y);
}

}  // namespace standin::raster::detail
