// The reference rasterizer: every pixel of every triangle's bounding box, tested one by one straight
// from the snapped vertices, shaded in 4x4 blocks (so that derivatives see the same neighbours as in
// the tiled path), then depth-tested and written. Slow on purpose; it only has to be obviously right.
#include <memory>

#include "d3d9/raster/rasterizer.h"
#include "d3d9/raster/setup.h"

namespace standin::raster {

namespace {

// Twice the signed area of (p, q, s); positive when s lies to the right of p->q on a y-down screen.
std::int64_t EdgeValue(std::int64_t px, std::int64_t py, std::int64_t qx, std::int64_t qy, std::int64_t sx,
                       std::int64_t sy) {
    // Coordinates are in 1/256 pixel. For p = (0, 0), q = (256, 0), s = (0, 256) the result is 256
    // * 256 - 0 = 65536: a point below an edge that runs right is inside. The guard band holds
    // coordinates to about 2^23, so the products stay near 2^48 and cannot overflow.
    return (qx - px) * (sy - py) - (qy - py) * (sx - px);
}

// edge must be the EdgeValue of the same p->q, with the triangle wound so that its interior is
// positive. Two triangles that share an edge run it in opposite directions, so a centre exactly on
// it belongs to just one of them.
bool Covers(std::int64_t edge, std::int64_t px, std::int64_t py, std::int64_t qx, std::int64_t qy) {
    if (edge > 0) return true;
    if (edge < 0) return false;
    bool top = py == qy && qx > px;  // horizontal, interior below
    bool left = qy < py;             // runs up, interior to its right
    return top || left;
}

}  // namespace

// Works in the order validate, set up, then shade and write block by block. A refused draw returns
// before any target is touched, with its stats still zero.
DrawResult DrawReference(const DrawCall& draw, PixelProbe* probe) {
    DrawResult result;
    result.error = detail::Validate(draw);
    if (!result.ok()) return result;
    const detail::DrawTargets targets = detail::PrepareTargets(draw);
    auto setup = std::make_unique<detail::SetupResult>();
    detail::SetUp(draw, targets, 0, draw.primitiveCount, nullptr, 0, *setup);
    result.stats = setup->stats;

    const RenderState& state = *draw.state;
    const int components = draw.varyingCount * 4;
    const std::uint64_t read = draw.shader->ReadComponents();
    const int stride = detail::PlaneStride(detail::StoredPlanes(read, draw.varyingCount));
    const std::int64_t one = detail::kSubPixelOne;
    auto batch = std::make_unique<PixelBatch>();
    auto out = std::make_unique<PixelOutput>();

    for (const detail::Triangle& t : setup->triangles) {
        // The planes of components the pixel stage does not read are not stored: taken as +0.
        detail::Plane planes[detail::PlaneCount(kMaxVaryings)];
        const double* stored = setup->planes.data() + t.planes;
        // i counts the logical planes (0 depth, 1 reciprocal w, 2 + 4k + c component c of varying
        // k), while n advances only over stored ones. If component 1 is all that is read of
        // varying 0, plane 3 comes from the slot right after plane 1.
        for (int i = 0, n = 0; i < detail::PlaneCount(draw.varyingCount); ++i)
            planes[i] = detail::PlaneStored(read, i) ? detail::PlaneAt(stored, stride, n++) : detail::Plane{0.0, 0.0, 0.0};
        const detail::PixelRect& r = t.bounds;
        // Bounds are inclusive and blocks start at multiples of 4: x0 = 5, x1 = 9 gives blocks at
        // 4 and 8.
        for (int by = r.y0 & ~3; by <= r.y1; by += kBlockSize) {
            for (int bx = r.x0 & ~3; bx <= r.x1; bx += kBlockSize) {
                std::uint32_t coverage = 0;
                for (int l = 0; l < kLanes; ++l) {
                    // Lanes run row by row, so lane 6 is the pixel at (bx + 2, by + 1).
                    int x = bx + (l & 3), y = by + (l >> 2);
                    std::int64_t sx = x * one, sy = y * one;
                    std::int64_t e[3];
                    // A block can reach past the bounds, and a triangle past the viewport, so the
                    // edge tests alone would let pixels outside through.
                    bool in = x >= r.x0 && x <= r.x1 && y >= r.y0 && y <= r.y1;
                    for (int k = 0; k < 3; ++k) {
                        // Edge k is the one opposite vertex k: k = 0 tests the edge from vertex 1
                        // to vertex 2.
                        int p = (k + 1) % 3, q = (k + 2) % 3;
                        e[k] = EdgeValue(t.x[p], t.y[p], t.x[q], t.y[q], sx, sy);
                        in = in && Covers(e[k], t.x[p], t.y[p], t.x[q], t.y[q]);
                    }
                    if (in) coverage |= 1u << l;
                    // The planes' values at this lane, by the shared formula.
                    auto value = [&](int plane) {
                        const detail::Plane& p = planes[plane];
                        // The plane is relative to the triangle's reference point, so the block's
                        // position is too.
                        const float base = detail::BlockBase(p, bx - t.refX, by - t.refY);
                        return detail::LaneValue(base, static_cast<float>(p.cx), static_cast<float>(p.cy), l);
                    };
                    batch->depth.v[l] = value(0);
                    // Varying planes hold value / w, so dividing by the interpolated 1/w restores
                    // the value. Halfway between value 0 at w = 1 and value 3 at w = 3: 0.5 /
                    // (2/3) = 0.75, not 1.5.
                    float w = 1.0f / value(1);
                    for (int i = 0; i < components; ++i) batch->varyings[i >> 2].c[i & 3].v[l] = value(2 + i) * w;
                }
                if (!coverage) continue;
                batch->x0 = bx;
                batch->y0 = by;
                batch->coverage = coverage;
                batch->frontFacing = t.frontFacing;
                batch->varyingCount = draw.varyingCount;
                // The output is reused from block to block, so a kill or depth flag left from the
                // last one would otherwise carry over.
                out->killed = 0;
                out->writesDepth = false;
                draw.shader->Shade(*batch, *out);
                const bool shaderDepth = draw.shader->WritesDepth() && out->writesDepth;
                for (int l = 0; l < kLanes; ++l) {
                    if (!(coverage & (1u << l))) continue;
                    ++result.stats.pixelsShaded;
                    int x = bx + (l & 3), y = by + (l >> 2);
                    ProbedFragment fragment;
                    if (probe) {
                        fragment.x = x, fragment.y = y;
                        // The index comes from the address, which works because t is a reference
                        // into the vector and not a copy.
                        fragment.triangle = static_cast<std::size_t>(&t - setup->triangles.data());
                        for (int c = 0; c < 4; ++c) fragment.color[c] = out->color.c[c].v[l];
                        fragment.killed = (out->killed & (1u << l)) != 0;
                        // after starts equal to before, so a killed or depth-failed fragment
                        // reports an unchanged pixel.
                        fragment.before = fragment.after = detail::ColorRow(draw.color, y)[x];
                        fragment.batch = batch.get();
                        fragment.lane = l;
                    }
                    // Called once on each way out of the lane: killed, failed depth, or written.
                    auto tell = [&]() {
                        if (probe) probe->Fragment(fragment);
                    };
                    // Comes before the depth test, so a killed lane leaves the stored depth alone
                    // as well as the colour.
                    if (out->killed & (1u << l)) {
                        tell();
                        continue;
                    }
                    if (targets.depthTest) {
                        std::uint16_t incoming = QuantizeDepth16(shaderDepth ? out->depth.v[l] : batch->depth.v[l]);
                        // A reference into the depth buffer: the probe's copy must be taken before
                        // the write below replaces the old value.
                        std::uint16_t& stored = detail::DepthRow(draw.depth, y)[x];
                        fragment.depthTested = true;
                        fragment.depth = incoming, fragment.stored = stored;
                        fragment.depthPassed = DepthPasses(state.depthFunc, incoming, stored);
                        if (!fragment.depthPassed) {
                            tell();
                            continue;
                        }
                        if (state.depthWrite) stored = incoming;
                    }
                    std::uint32_t& pixel = detail::ColorRow(draw.color, y)[x];
                    // With only red enabled, old 0xAA102030 and red 1.0 give 0xAAFF2030. The
                    // shader's alpha is not used.
                    pixel = MergeColor(pixel, out->color.c[0].v[l], out->color.c[1].v[l], out->color.c[2].v[l],
                                       state.colorWriteMask);
                    fragment.after = pixel;
                    tell();
                    // Counts lanes that got this far, even when the write mask leaves the pixel
                    // unchanged.
                    ++result.stats.pixelsWritten;
                }
            }
        }
    }
    return result;
}

}  // namespace standin::raster
