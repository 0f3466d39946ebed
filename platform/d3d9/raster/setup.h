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

// One screen triangle ready for traversal, wound clockwise on screen (positive area).
// Edge k is the one opposite vertex k: E_k(px, py) = a[k] * px + b[k] * py + c[k] in sub-pixel units,
// positive inside; it equals (twice) the area of the sub-triangle facing vertex k, so the barycentric
// weight of vertex k is E_k / area. A sample is covered when E_k + bias[k] >= 0 for every k, where
// bias is 0 on top and left edges and -1 on the others (the top-left rule).
struct Triangle {
    std::int64_t x[3], y[3];           // snapped vertices
    std::int64_t a[3], b[3], c[3];     // edge equations
    std::int64_t bias[3];
    PixelRect bounds;                  // covered pixels lie inside, already cut to the scissor
    float invArea;                     // 1 / E_k(vertex k)
    float z0, dz1, dz2;                // screen z at vertex 0, and vertex 1 and 2 minus it
    float q0, dq1, dq2;                // 1/w likewise
    std::uint32_t attributes;          // offset in SetupResult::attributes: per varying component
                                       // a0/w0, a1/w1 - a0/w0, a2/w2 - a0/w0
    bool frontFacing;
};

// Where a draw may write: the viewport cut to the targets, and whether depth is tested.
struct DrawTargets {
    PixelRect scissor;
    bool depthTest = false;  // depth enabled and a depth buffer present
};

// The screen triangles of a run of primitives, in submission order.
struct SetupResult {
    std::vector<Triangle> triangles;
    std::vector<float> attributes;
    DrawStats stats;
};

DrawError Validate(const DrawCall& draw);

DrawTargets PrepareTargets(const DrawCall& draw);

// Assembles, clips, projects, culls and sets up primitives [first, first + count) of a validated
// draw, replacing what `out` held. Runs of one draw may be set up concurrently.
void SetUp(const DrawCall& draw, const DrawTargets& targets, std::size_t first, std::size_t count, SetupResult& out);

// Barycentric weight of a lane from its edge value; the one formula both rasterizers use.
inline float Weight(std::int64_t edge, float invArea) { return static_cast<float>(edge) * invArea; }

// Linear interpolation in screen space of a value given at vertex 0 and as differences.
inline float Interpolate(float v0, float d1, float d2, float l1, float l2) { return v0 + l1 * d1 + l2 * d2; }

inline std::uint32_t* ColorRow(const ColorTarget& t, int y) {
    return reinterpret_cast<std::uint32_t*>(reinterpret_cast<unsigned char*>(t.pixels) + t.pitch * y);
}
inline std::uint16_t* DepthRow(const DepthTarget& t, int y) {
    return reinterpret_cast<std::uint16_t*>(reinterpret_cast<unsigned char*>(t.pixels) + t.pitch * y);
}

}  // namespace standin::raster::detail
