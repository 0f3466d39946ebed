// Data that crosses between the stages of the software device: vertex shading -> rasterization ->
// pixel shading. Shared by d3d9/shader, d3d9/raster and the device that joins them.
#pragma once

#include <cstdint>

namespace standin {

// Float4 attributes a vertex shader hands to the pixel stage, besides the clip-space position.
// The device links them to pixel-shader inputs by usage and usage index.
constexpr int kMaxVaryings = 12;

struct ShadedVertex {
    float position[4];                // clip space (x, y, z, w), before the perspective divide
    float varyings[kMaxVaryings][4];  // in the order the device's linkage gives them
};

// The rasterizer reads vertices as records of floats laid out as ShadedVertex but cut after the
// varyings a draw uses, so that a draw with few varyings moves little memory.
constexpr int VertexRecordFloats(int varyingCount) { return 4 + 4 * varyingCount; }

// Pixels are shaded in 4x4 blocks, lane = (y % 4) * 4 + (x % 4), so lanes 2k and 2k+1 are horizontal
// neighbours and lanes l and l+4 vertical ones: 2x2 quads for derivatives fall out of the layout.
constexpr int kBlockSize = 4;
constexpr int kLanes = kBlockSize * kBlockSize;

struct alignas(64) Lanes {
    float v[kLanes];
};

struct Vec4Lanes {
    Lanes c[4];  // x, y, z, w of one register, for every lane
};

struct PixelBatch {
    int x0 = 0, y0 = 0;        // render-target pixel of lane 0 (the block's top-left corner)
    std::uint32_t coverage = 0;  // bit l: lane l lies inside the primitive and inside the target
    bool frontFacing = true;   // the primitive is front-facing (vFace > 0)
    int varyingCount = 0;      // how many of varyings[] are valid
    std::uint32_t saturated = 0;  // bit k: varyings[k] arrives clamped to [0, 1] (as ps_2_0 colours do)
    Vec4Lanes varyings[kMaxVaryings];  // perspective-correct interpolated attributes
    Lanes depth;               // interpolated z/w in [0, 1] per lane
};

struct PixelOutput {
    Vec4Lanes color;             // oC0 per lane, unclamped
    std::uint32_t killed = 0;    // bit l: lane l was discarded (texkill)
    bool writesDepth = false;    // the shader wrote oDepth
    Lanes depth;                 // oDepth per lane when writesDepth
};

}  // namespace standin
