#include "d3d9/raster/setup.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/cpu.h"

namespace standin::raster {

namespace detail {
namespace {

bool TargetFits(const void* pixels, int width, int height, std::size_t pitch, std::size_t bytesPerPixel) {
    return pixels != nullptr && width > 0 && height > 0 && width <= kMaxTargetSize && height <= kMaxTargetSize &&
           pitch % bytesPerPixel == 0 && pitch >= static_cast<std::size_t>(width) * bytesPerPixel;
}

// Number of vertex slots the primitive stream reads; false on overflow.
bool SlotsNeeded(PrimitiveType type, std::size_t count, std::size_t& slots) {
    if (count == 0) {
        slots = 0;
        return true;
    }
    if (type == PrimitiveType::TriangleList) {
        if (count > std::numeric_limits<std::size_t>::max() / 3) return false;
        slots = count * 3;
        return true;
    }
    if (count > std::numeric_limits<std::size_t>::max() - 2) return false;
    slots = count + 2;
    return true;
}

std::int64_t FloorDiv(std::int64_t v, std::int64_t d) { return v >= 0 ? v / d : -((-v + d - 1) / d); }
std::int64_t CeilDiv(std::int64_t v, std::int64_t d) { return -FloorDiv(-v, d); }

// Clip planes, tested in this order. Each keeps the side where its distance is >= 0.
enum ClipPlane { kNear, kFar, kPositiveW, kLeft, kRight, kBottom, kTop, kPlaneCount };

// w below this would make the divide meaningless; only a vertex at the eye gets there.
constexpr float kMinW = 1e-20f;

struct GuardPlanes {
    float left, right, bottom, top;  // limits of x/w and y/w
};

float Distance(const GuardPlanes& g, int plane, const float* p) {
    switch (plane) {
    case kNear: return p[2];
    case kFar: return p[3] - p[2];
    case kPositiveW: return p[3] - kMinW;
    case kLeft: return p[0] - g.left * p[3];
    case kRight: return g.right * p[3] - p[0];
    case kBottom: return p[1] - g.bottom * p[3];
    default: return g.top * p[3] - p[1];
    }
}

unsigned Outcode(const GuardPlanes& g, const float* p) {
    const float x = p[0], y = p[1], z = p[2], w = p[3];
    return unsigned{z < 0.0f} << kNear | unsigned{w - z < 0.0f} << kFar | unsigned{w - kMinW < 0.0f} << kPositiveW |
           unsigned{x - g.left * w < 0.0f} << kLeft | unsigned{g.right * w - x < 0.0f} << kRight |
           unsigned{y - g.bottom * w < 0.0f} << kBottom | unsigned{g.top * w - y < 0.0f} << kTop;
}

// Nearest integer, halves rounded up; |v| stays far below 2^62.
std::int64_t RoundToInt(double v) {
    auto t = static_cast<std::int64_t>(v);  // towards zero
    if (static_cast<double>(t) > v) --t;     // now floor(v)
    return v - static_cast<double>(t) >= 0.5 ? t + 1 : t;
}

constexpr int kMaxPolygon = 3 + kPlaneCount;
constexpr int kRecordFloats = VertexRecordFloats(kMaxVaryings);

// A convex polygon gains at most one vertex per plane and makes at most two; rounding can make a
// nearly flat polygon cross a plane more often, and such polygons are dropped rather than overflow.
constexpr int kScratchVertices = 2 * kPlaneCount;

struct Clipper {
    const GuardPlanes* guard;
    int components;                            // varying floats to carry
    float scratch[kScratchVertices][kRecordFloats];  // vertices made by clipping
    int used = 0;

    // The point where the edge from inside vertex a to outside vertex b meets the plane. Always
    // interpolated from the inside end, so that the neighbour sharing the edge gets the same point.
    const float* Intersect(const float* a, float da, const float* b, float db) {
        float* v = scratch[used++];
        float t = da / (da - db);
        for (int i = 0; i < 4; ++i) v[i] = a[i] + t * (b[i] - a[i]);
        const float* va = a + 4;
        const float* vb = b + 4;
        float* out = v + 4;
        for (int i = 0; i < components; ++i) out[i] = va[i] + t * (vb[i] - va[i]);
        return v;
    }

    // Sutherland-Hodgman against one plane into out[kMaxPolygon]; returns the new vertex count, or
    // -1 when the polygon is not one clipping can handle (a NaN distance, too many crossings).
    int ClipAgainst(int plane, const float* const* in, int n, const float** out) {
        int m = 0;
        for (int i = 0; i < n; ++i) {
            const float* cur = in[i];
            const float* next = in[(i + 1) % n];
            float dc = Distance(*guard, plane, cur);
            float dn = Distance(*guard, plane, next);
            if (std::isnan(dc) || std::isnan(dn)) return -1;
            bool curIn = dc >= 0.0f, nextIn = dn >= 0.0f;
            bool crosses = curIn != nextIn;
            if (m + int{curIn} + int{crosses} > kMaxPolygon || (crosses && used == kScratchVertices)) return -1;
            if (curIn) out[m++] = cur;
            if (curIn && !nextIn) out[m++] = Intersect(cur, dc, next, dn);
            if (!curIn && nextIn) out[m++] = Intersect(next, dn, cur, dc);
        }
        return m;
    }
};

bool IsTopLeft(const ScreenVertex& p, const ScreenVertex& q) {
    // Clockwise on screen with y down: a top edge runs towards +x, a left edge runs upwards.
    return (p.y == q.y && q.x > p.x) || q.y < p.y;
}

std::int64_t Area(const ScreenVertex& v0, const ScreenVertex& v1, const ScreenVertex& v2) {
    return (v1.x - v0.x) * (v2.y - v0.y) - (v2.x - v0.x) * (v1.y - v0.y);
}

// The viewport's mapping of clip space to the screen, with the guard band.
class Projection {
public:
    explicit Projection(const Viewport& vp) {
        halfWidth_ = vp.width * 0.5;
        halfHeight_ = vp.height * 0.5;
        originX_ = vp.x;
        originY_ = vp.y;
        minZ_ = vp.minZ;
        depthScale_ = static_cast<double>(vp.maxZ) - vp.minZ;
        // Keep a margin inside the guard band for the rounding of clipping and projection.
        const double limit = kGuardBand - 64.0;
        guard_.left = static_cast<float>((-limit - originX_) / halfWidth_ - 1.0);
        guard_.right = static_cast<float>((limit - originX_) / halfWidth_ - 1.0);
        guard_.bottom = static_cast<float>(1.0 - (limit - originY_) / halfHeight_);
        guard_.top = static_cast<float>(1.0 + (limit + originY_) / halfHeight_);
    }

    const GuardPlanes& Guard() const { return guard_; }
    // The terms of the mapping, for the vector form of Project.
    struct Terms {
        double halfWidth, halfHeight, originX, originY, minZ, depthScale;
    };
    Terms Mapping() const { return Terms{halfWidth_, halfHeight_, originX_, originY_, minZ_, depthScale_}; }

    // False when the vertex cannot be divided by w: clipping against w > 0 can round onto w = 0 when
    // the clip point sits at the eye.
    bool Project(const float* v, ScreenVertex& s) const {
        if (!(v[3] > 0.0f)) return false;
        double q = 1.0 / v[3];
        double sx = originX_ + (1.0 + v[0] * q) * halfWidth_;
        double sy = originY_ + (1.0 - v[1] * q) * halfHeight_;
        double sz = minZ_ + v[2] * q * depthScale_;
        if (!std::isfinite(sx) || !std::isfinite(sy) || !std::isfinite(q)) return false;
        const double limit = kGuardBand * kSubPixelOne;
        s.x = RoundToInt(std::clamp(sx * kSubPixelOne, -limit, limit));
        s.y = RoundToInt(std::clamp(sy * kSubPixelOne, -limit, limit));
        s.fx = sx;
        s.fy = sy;
        s.z = sz;
        s.q = q;
        s.source = v;
        return true;
    }

private:
    GuardPlanes guard_;
    double halfWidth_, halfHeight_, originX_, originY_, minZ_, depthScale_;
};

// The position of a vertex record is finite.
bool AllFinite(const float* v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]) && std::isfinite(v[3]); }

// The record of vertex `slot`.
const float* Record(const DrawCall& draw, std::size_t slot) {
    return reinterpret_cast<const float*>(reinterpret_cast<const unsigned char*>(draw.vertices) + slot * draw.vertexStride);
}

constexpr int kMaxStride = PlaneStride(PlaneCount(kMaxVaryings));

// What a triangle's planes are worked out from, besides the values at its vertices: the unsnapped
// vertices 1 and 2 relative to vertex 0, the reference pixel relative to vertex 0, 1 / determinant.
struct PlaneFrame {
    double dx1, dy1, dx2, dy2, toRefX, toRefY, inverse;
};

// The planes through the values at0, at1, at2 at the three vertices, `stride` of them (a multiple of
// 4), stored by coefficient (PlaneStride). One formula in two versions with the same results to the
// bit, as neither contracts a multiply and an add.
using MakePlanesFunction = void (*)(const double*, const double*, const double*, int, const PlaneFrame&, double*);

void MakePlanesPortable(const double* at0, const double* at1, const double* at2, int stride, const PlaneFrame& f,
                        double* out) {
    for (int i = 0; i < stride; ++i) {
        const double d1 = at1[i] - at0[i], d2 = at2[i] - at0[i];
        const double cx = (d1 * f.dy2 - d2 * f.dy1) * f.inverse, cy = (f.dx1 * d2 - f.dx2 * d1) * f.inverse;
        out[i] = at0[i] + cx * f.toRefX + cy * f.toRefY;
        out[stride + i] = cx;
        out[2 * stride + i] = cy;
    }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define STANDIN_HAVE_AVX2_SETUP 1
__attribute__((target("avx2"))) void MakePlanesAvx2(const double* at0, const double* at1, const double* at2,
                                                    int stride, const PlaneFrame& f, double* out) {
    const __m256d dx1 = _mm256_set1_pd(f.dx1), dy1 = _mm256_set1_pd(f.dy1);
    const __m256d dx2 = _mm256_set1_pd(f.dx2), dy2 = _mm256_set1_pd(f.dy2);
    const __m256d toRefX = _mm256_set1_pd(f.toRefX), toRefY = _mm256_set1_pd(f.toRefY);
    const __m256d inverse = _mm256_set1_pd(f.inverse);
    for (int i = 0; i < stride; i += 4) {
        const __m256d a0 = _mm256_load_pd(at0 + i);
        const __m256d d1 = _mm256_sub_pd(_mm256_load_pd(at1 + i), a0), d2 = _mm256_sub_pd(_mm256_load_pd(at2 + i), a0);
        const __m256d cx = _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(d1, dy2), _mm256_mul_pd(d2, dy1)), inverse);
        const __m256d cy = _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(dx1, d2), _mm256_mul_pd(dx2, d1)), inverse);
        const __m256d c0 = _mm256_add_pd(_mm256_add_pd(a0, _mm256_mul_pd(cx, toRefX)), _mm256_mul_pd(cy, toRefY));
        _mm256_store_pd(out + i, c0);
        _mm256_store_pd(out + stride + i, cx);
        _mm256_store_pd(out + 2 * stride + i, cy);
    }
}
#endif


MakePlanesFunction ChooseMakePlanes() {
#ifdef STANDIN_HAVE_AVX2_SETUP
    if (cpu::Runs(cpu::Isa::Avx2)) return MakePlanesAvx2;
#endif
    return MakePlanesPortable;
}

class TriangleBuilder {
public:
    TriangleBuilder(const DrawCall& draw, const PixelRect& scissor, const ProjectedVertex* projected,
                    std::size_t projectedFirst, SetupResult& out)
        : draw_(draw), scissor_(scissor), projected_(projected), projectedFirst_(projectedFirst), out_(out),
          projection_(draw.state->viewport), makePlanes_(ChooseMakePlanes()) {
        clipper_.guard = &projection_.Guard();
        clipper_.components = draw.varyingCount * 4;
        const std::uint64_t read = draw.shader->ReadComponents();
        for (int i = 0; i < draw.varyingCount * 4; ++i)
            if (PlaneStored(read, 2 + i)) components_[componentCount_++] = static_cast<std::uint8_t>(i);
        stride_ = PlaneStride(2 + componentCount_);
    }

    // The values a triangle's planes take in SetupResult::planes.
    std::size_t PlaneValues() const { return 3 * static_cast<std::size_t>(stride_); }

    // The triangle of three vertex slots; vertices projected beforehand and inside the guard band
    // need no clipping and are not projected again.
    void AddSlots(std::size_t a, std::size_t b, std::size_t c) {
        if (projected_) {
            const ProjectedVertex& pa = projected_[a - projectedFirst_];
            const ProjectedVertex& pb = projected_[b - projectedFirst_];
            const ProjectedVertex& pc = projected_[c - projectedFirst_];
            if (pa.ready && pb.ready && pc.ready) {
                ++out_.stats.trianglesIn;
                // Read where they are: each was projected from the record of its own slot. Finish for
                // three vertices: twice the signed area the same either way, exactly.
                const std::int64_t area = Area(pa.screen, pb.screen, pc.screen);
                if (Culled(area)) return;
                if (area > 0) Emit(pa.screen, pb.screen, pc.screen, true);
                else Emit(pa.screen, pc.screen, pb.screen, false);
                return;
            }
        }
        Add(Record(draw_, a), Record(draw_, b), Record(draw_, c));
    }

    void Add(const float* v0, const float* v1, const float* v2) {
        ++out_.stats.trianglesIn;
        const float* tri[3] = {v0, v1, v2};
        for (const float* v : tri)
            if (!AllFinite(v)) {
                ++out_.stats.trianglesCulled;
                return;
            }
        const GuardPlanes& guard = projection_.Guard();
        unsigned codes[3] = {Outcode(guard, v0), Outcode(guard, v1), Outcode(guard, v2)};
        if (codes[0] & codes[1] & codes[2]) {
            ++out_.stats.trianglesCulled;
            return;
        }
        const float* bufA[kMaxPolygon];
        const float* bufB[kMaxPolygon];
        const float** poly = bufA;
        int n = 3;
        std::copy(tri, tri + 3, bufA);
        unsigned clip = codes[0] | codes[1] | codes[2];
        if (clip) {
            ++out_.stats.trianglesClipped;
            clipper_.used = 0;
            const float** other = bufB;
            for (int plane = 0; plane < kPlaneCount && n >= 3; ++plane) {
                if (!(clip & (1u << plane))) continue;
                n = clipper_.ClipAgainst(plane, poly, n, other);
                std::swap(poly, other);
            }
            if (n < 3) {  // clipped away, or refused by the clipper (n < 0)
                ++out_.stats.trianglesCulled;
                return;
            }
        }
        ScreenVertex screen[kMaxPolygon];
        const ScreenVertex* at[kMaxPolygon];
        for (int i = 0; i < n; ++i) {
            if (!projection_.Project(poly[i], screen[i])) {
                ++out_.stats.trianglesCulled;
                return;
            }
            at[i] = &screen[i];
        }
        Finish(at, n);
    }

private:
    // Whether a polygon of twice this signed area is culled by its winding (and counted so).
    bool Culled(std::int64_t area) {
        const CullMode cull = draw_.state->cull;
        if (area == 0 || (cull == CullMode::CounterClockwise && area < 0) || (cull == CullMode::Clockwise && area > 0)) {
            ++out_.stats.trianglesCulled;
            return true;
        }
        return false;
    }

    // Culls the projected polygon by its winding, or splits it into a fan of screen triangles.
    void Finish(const ScreenVertex* const* screen, int n) {
        std::int64_t area = 0;
        for (int i = 0; i < n; ++i) {
            const ScreenVertex& p = *screen[i];
            const ScreenVertex& q = *screen[(i + 1) % n];
            area += p.x * q.y - q.x * p.y;
        }
        if (Culled(area)) return;
        bool clockwise = area > 0;
        for (int i = 1; i + 1 < n; ++i) {
            if (clockwise)
                Emit(*screen[0], *screen[i], *screen[i + 1], true);
            else
                Emit(*screen[0], *screen[i + 1], *screen[i], false);
        }
    }

    // v0, v1, v2 clockwise on screen, unless snapping made a sliver of the polygon degenerate.
    void Emit(const ScreenVertex& v0, const ScreenVertex& v1, const ScreenVertex& v2, bool frontFacing) {
        std::int64_t area = Area(v0, v1, v2);
        if (area <= 0) return;
        const ScreenVertex* const v[3] = {&v0, &v1, &v2};
        Triangle t;
        for (int k = 0; k < 3; ++k) {
            t.x[k] = static_cast<std::int32_t>(v[k]->x);
            t.y[k] = static_cast<std::int32_t>(v[k]->y);
            const ScreenVertex& p = *v[(k + 1) % 3];
            const ScreenVertex& q = *v[(k + 2) % 3];
            t.a[k] = static_cast<std::int32_t>(p.y - q.y);  // inside the guard band: 25 bits
            t.b[k] = static_cast<std::int32_t>(q.x - p.x);
            t.c[k] = p.x * q.y - q.x * p.y + (IsTopLeft(p, q) ? 0 : -1);
        }
        const PixelRect& s = scissor_;
        t.bounds.x0 = static_cast<int>(std::max<std::int64_t>(s.x0, CeilDiv(std::min({v0.x, v1.x, v2.x}), kSubPixelOne)));
        t.bounds.y0 = static_cast<int>(std::max<std::int64_t>(s.y0, CeilDiv(std::min({v0.y, v1.y, v2.y}), kSubPixelOne)));
        t.bounds.x1 = static_cast<int>(std::min<std::int64_t>(s.x1, FloorDiv(std::max({v0.x, v1.x, v2.x}), kSubPixelOne)));
        t.bounds.y1 = static_cast<int>(std::min<std::int64_t>(s.y1, FloorDiv(std::max({v0.y, v1.y, v2.y}), kSubPixelOne)));
        if (t.bounds.empty()) return;
        // Nor is a tiny triangle set up whose bounds (one or two pixels) hold no pixel centre inside it,
        // as a quarter of a detailed mesh's far triangles do: an edge that excludes the bounds' corner
        // where it is largest excludes all. (The rasterizer tests larger ones tile by tile.)
        if ((t.bounds.x1 - t.bounds.x0) + (t.bounds.y1 - t.bounds.y0) <= 1 && EdgeExcludes(t, t.bounds)) return;
        t.refX = t.bounds.x0 & ~3;
        t.refY = t.bounds.y0 & ~3;
        t.planes = static_cast<std::uint32_t>(out_.planes.size());
        t.frontFacing = frontFacing;

        // Plane coefficients from the unsnapped positions; where snapping made the difference between
        // a degenerate and a real triangle, the snapped ones (whose area is positive) stand in.
        double dx1 = v1.fx - v0.fx, dy1 = v1.fy - v0.fy, dx2 = v2.fx - v0.fx, dy2 = v2.fy - v0.fy;
        double det = dx1 * dy2 - dx2 * dy1;
        double x0 = v0.fx, y0 = v0.fy;
        if (!(det > 0.0)) {
            const double unit = 1.0 / static_cast<double>(kSubPixelOne);
            x0 = static_cast<double>(v0.x) * unit, y0 = static_cast<double>(v0.y) * unit;
            dx1 = static_cast<double>(v1.x - v0.x) * unit, dy1 = static_cast<double>(v1.y - v0.y) * unit;
            dx2 = static_cast<double>(v2.x - v0.x) * unit, dy2 = static_cast<double>(v2.y - v0.y) * unit;
            det = dx1 * dy2 - dx2 * dy1;
        }
        const double toRefX = t.refX - x0, toRefY = t.refY - y0, inverse = 1.0 / det;
        // The values at the three vertices: z, 1/w, then each varying component read times 1/w; zeros
        // pad them to the stride, which makes padding planes of zeros.
        alignas(32) double at[3][kMaxStride + 4];  // rows stay aligned
        const double q0 = v0.q, q1 = v1.q, q2 = v2.q;
        const float* const a0 = v0.source + 4;
        const float* const a1 = v1.source + 4;
        const float* const a2 = v2.source + 4;
        at[0][0] = v0.z, at[1][0] = v1.z, at[2][0] = v2.z;
        at[0][1] = q0, at[1][1] = q1, at[2][1] = q2;
        for (int n = 0; n < componentCount_; ++n) {
            const int c = components_[n];
            at[0][2 + n] = a0[c] * q0, at[1][2 + n] = a1[c] * q1, at[2][2 + n] = a2[c] * q2;
        }
        for (int k = 0; k < 3; ++k) {
            double* pad = at[k] + 2 + componentCount_;  // the stride is at most 3 beyond
            pad[0] = pad[1] = pad[2] = 0.0;
        }
        const PlaneFrame frame{dx1, dy1, dx2, dy2, toRefX, toRefY, inverse};
        alignas(32) double made[3 * kMaxStride];
        makePlanes_(at[0], at[1], at[2], stride_, frame, made);
        out_.planes.insert(out_.planes.end(), made, made + 3 * stride_);  // appended whole, no zeroing first
        out_.triangles.push_back(t);
        out_.bounds.push_back(t.bounds);
        ++out_.stats.trianglesSetUp;
    }

    const DrawCall& draw_;
    PixelRect scissor_;
    const ProjectedVertex* projected_;
    std::size_t projectedFirst_;
    SetupResult& out_;
    Projection projection_;
    MakePlanesFunction makePlanes_;
    std::uint8_t components_[4 * kMaxVaryings];  // the varying components the pixel stage reads, in order
    int componentCount_ = 0;
    int stride_ = 0;  // PlaneStride of the triangles' planes
    Clipper clipper_;
};

}  // namespace

DrawError Validate(const DrawCall& draw) {
    if (!draw.state || !draw.shader) return DrawError::MissingState;
    const RenderState& s = *draw.state;
    auto inRange = [](auto value, std::uint32_t lo, std::uint32_t hi) {
        auto v = static_cast<std::uint32_t>(value);
        return v >= lo && v <= hi;
    };
    if (!inRange(s.cull, 1, 3) || !inRange(s.depthFunc, 1, 8) || !inRange(draw.primitive, 1, 6))
        return DrawError::BadState;
    if (draw.primitive != PrimitiveType::TriangleList && draw.primitive != PrimitiveType::TriangleStrip &&
        draw.primitive != PrimitiveType::TriangleFan)
        return DrawError::UnsupportedPrimitive;
    if (draw.varyingCount < 0 || draw.varyingCount > kMaxVaryings) return DrawError::BadVaryingCount;
    if (draw.vertexStride % sizeof(float) != 0 ||
        draw.vertexStride < VertexRecordFloats(draw.varyingCount) * sizeof(float))
        return DrawError::BadVertexStride;
    const ColorTarget& c = draw.color;
    if (!TargetFits(c.pixels, c.width, c.height, c.pitch, 4)) return DrawError::BadColorTarget;
    const DepthTarget& d = draw.depth;
    if (d.pixels && !TargetFits(d.pixels, d.width, d.height, d.pitch, 2)) return DrawError::BadDepthTarget;

    std::size_t slots = 0;
    if (!SlotsNeeded(draw.primitive, draw.primitiveCount, slots)) return DrawError::TooFewIndices;
    std::size_t vertexCount = draw.vertices ? draw.vertexCount : 0;
    if (draw.indices) {
        if (slots > draw.indexCount) return DrawError::TooFewIndices;
        if (!draw.indicesChecked)
            for (std::size_t i = 0; i < slots; ++i)
                if (draw.indices[i] >= vertexCount) return DrawError::IndexOutOfRange;
    } else if (slots > vertexCount) {
        return DrawError::TooFewIndices;
    }
    return DrawError::None;
}

DrawTargets PrepareTargets(const DrawCall& draw) {
    DrawTargets targets;
    const RenderState& state = *draw.state;
    targets.depthTest = state.depthEnable && draw.depth.pixels != nullptr;
    const Viewport& vp = state.viewport;
    std::int64_t right = std::min<std::int64_t>(std::int64_t{vp.x} + vp.width, draw.color.width);
    std::int64_t bottom = std::min<std::int64_t>(std::int64_t{vp.y} + vp.height, draw.color.height);
    if (targets.depthTest) {
        right = std::min<std::int64_t>(right, draw.depth.width);
        bottom = std::min<std::int64_t>(bottom, draw.depth.height);
    }
    if (vp.x < right && vp.y < bottom)
        targets.scissor = PixelRect{static_cast<int>(vp.x), static_cast<int>(vp.y), static_cast<int>(right - 1),
                                    static_cast<int>(bottom - 1)};
    return targets;
}

namespace {

// Vertices [first, first + count) projected one at a time.
void ProjectEach(const DrawCall& draw, const Projection& projection, std::size_t first, std::size_t count,
                 ProjectedVertex* out) {
    const GuardPlanes& guard = projection.Guard();
    for (std::size_t i = first; i < first + count; ++i) {
        const float* v = Record(draw, i);
        ProjectedVertex& p = out[i - first];
        p.ready = AllFinite(v) && Outcode(guard, v) == 0 && projection.Project(v, p.screen);
    }
}

#ifdef STANDIN_HAVE_AVX2_SETUP
// Nearest integers, halves up, as RoundToInt: the floor, plus one where the rest is at least 0.5.
__attribute__((target("avx2"), always_inline)) inline __m256i RoundFour(__m256d v) {
    const __m256d floor = _mm256_floor_pd(v);
    const __m256d up = _mm256_and_pd(_mm256_cmp_pd(_mm256_sub_pd(v, floor), _mm256_set1_pd(0.5), _CMP_GE_OQ),
                                     _mm256_set1_pd(1.0));
    return _mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(_mm256_add_pd(floor, up)));  // integers, |v| <= 2^23
}

// Four vertices at a time, by the operations of AllFinite, Outcode and Project lane by lane, none
// contracted; the screen values of a vertex that is not ready are left as they come out.
__attribute__((target("avx2"))) void ProjectFours(const DrawCall& draw, const Projection& projection,
                                                  std::size_t first, std::size_t count, ProjectedVertex* out) {
    const GuardPlanes& g = projection.Guard();
    const Projection::Terms m = projection.Mapping();
    const __m128 zero = _mm_setzero_ps(), infinity = _mm_set1_ps(INFINITY), sign = _mm_set1_ps(-0.0f);
    const __m128 left = _mm_set1_ps(g.left), right = _mm_set1_ps(g.right), bottom = _mm_set1_ps(g.bottom),
                 top = _mm_set1_ps(g.top), minW = _mm_set1_ps(kMinW);
    const __m256d one = _mm256_set1_pd(1.0), unit = _mm256_set1_pd(kSubPixelOne);
    const __m256d limit = _mm256_set1_pd(kGuardBand * kSubPixelOne), doubleSign = _mm256_set1_pd(-0.0);
    const __m256d doubleInfinity = _mm256_set1_pd(INFINITY);
    const __m256d halfWidth = _mm256_set1_pd(m.halfWidth), halfHeight = _mm256_set1_pd(m.halfHeight);
    const __m256d originX = _mm256_set1_pd(m.originX), originY = _mm256_set1_pd(m.originY);
    const __m256d minZ = _mm256_set1_pd(m.minZ), depthScale = _mm256_set1_pd(m.depthScale);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const float* v[4];
        for (int k = 0; k < 4; ++k) v[k] = Record(draw, first + i + k);
        __m128 x = _mm_loadu_ps(v[0]), y = _mm_loadu_ps(v[1]), z = _mm_loadu_ps(v[2]), w = _mm_loadu_ps(v[3]);
        _MM_TRANSPOSE4_PS(x, y, z, w);
        __m128 ready = _mm_and_ps(_mm_and_ps(_mm_cmplt_ps(_mm_andnot_ps(sign, x), infinity),
                                             _mm_cmplt_ps(_mm_andnot_ps(sign, y), infinity)),
                                  _mm_and_ps(_mm_cmplt_ps(_mm_andnot_ps(sign, z), infinity),
                                             _mm_cmplt_ps(_mm_andnot_ps(sign, w), infinity)));
        // Outside no clip plane (Outcode 0); the values are finite where it counts.
        ready = _mm_and_ps(ready, _mm_and_ps(_mm_cmpge_ps(z, zero), _mm_cmpge_ps(_mm_sub_ps(w, z), zero)));
        ready = _mm_and_ps(ready, _mm_cmpge_ps(_mm_sub_ps(w, minW), zero));
        ready = _mm_and_ps(ready, _mm_and_ps(_mm_cmpge_ps(_mm_sub_ps(x, _mm_mul_ps(left, w)), zero),
                                             _mm_cmpge_ps(_mm_sub_ps(_mm_mul_ps(right, w), x), zero)));
        ready = _mm_and_ps(ready, _mm_and_ps(_mm_cmpge_ps(_mm_sub_ps(y, _mm_mul_ps(bottom, w)), zero),
                                             _mm_cmpge_ps(_mm_sub_ps(_mm_mul_ps(top, w), y), zero)));
        ready = _mm_and_ps(ready, _mm_cmpgt_ps(w, zero));
        const __m256d q = _mm256_div_pd(one, _mm256_cvtps_pd(w));
        const __m256d sx = _mm256_add_pd(originX, _mm256_mul_pd(_mm256_add_pd(one, _mm256_mul_pd(_mm256_cvtps_pd(x), q)), halfWidth));
        const __m256d sy = _mm256_add_pd(originY, _mm256_mul_pd(_mm256_sub_pd(one, _mm256_mul_pd(_mm256_cvtps_pd(y), q)), halfHeight));
        const __m256d sz = _mm256_add_pd(minZ, _mm256_mul_pd(_mm256_mul_pd(_mm256_cvtps_pd(z), q), depthScale));
        const __m256d finite = _mm256_and_pd(
            _mm256_and_pd(_mm256_cmp_pd(_mm256_andnot_pd(doubleSign, sx), doubleInfinity, _CMP_LT_OQ),
                          _mm256_cmp_pd(_mm256_andnot_pd(doubleSign, sy), doubleInfinity, _CMP_LT_OQ)),
            _mm256_cmp_pd(_mm256_andnot_pd(doubleSign, q), doubleInfinity, _CMP_LT_OQ));
        const int readyBits = _mm_movemask_ps(ready) & _mm256_movemask_pd(finite);
        const __m256d lo = _mm256_sub_pd(_mm256_setzero_pd(), limit);
        alignas(32) std::int64_t sxi[4], syi[4];
        alignas(32) double fx[4], fy[4], fz[4], fq[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(sxi),
                           RoundFour(_mm256_min_pd(_mm256_max_pd(_mm256_mul_pd(sx, unit), lo), limit)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(syi),
                           RoundFour(_mm256_min_pd(_mm256_max_pd(_mm256_mul_pd(sy, unit), lo), limit)));
        _mm256_store_pd(fx, sx);
        _mm256_store_pd(fy, sy);
        _mm256_store_pd(fz, sz);
        _mm256_store_pd(fq, q);
        for (int k = 0; k < 4; ++k) {
            ProjectedVertex& p = out[i + k];
            p.screen = ScreenVertex{sxi[k], syi[k], fx[k], fy[k], fz[k], fq[k], v[k]};
            p.ready = (readyBits >> k) & 1;
        }
    }
    ProjectEach(draw, projection, first + i, count - i, out + i);
}
#endif

}  // namespace

void ProjectVertices(const DrawCall& draw, std::size_t first, std::size_t count, ProjectedVertex* out) {
    const Projection projection(draw.state->viewport);
#ifdef STANDIN_HAVE_AVX2_SETUP
    // Four vertices at a time, when the processor can.
    if (cpu::Runs(cpu::Isa::Avx2)) return ProjectFours(draw, projection, first, count, out);
#endif
    ProjectEach(draw, projection, first, count, out);
}

void VertexRange(const DrawCall& draw, std::size_t first, std::size_t count, std::size_t& lowest,
                 std::size_t& highest) {
    // The slots the primitives read: three each for a list, a sliding three for a strip, and slot 0
    // with a sliding two for a fan.
    std::size_t begin = first, end = first + count + 2;
    if (draw.primitive == PrimitiveType::TriangleList) begin = 3 * first, end = 3 * (first + count);
    if (draw.primitive == PrimitiveType::TriangleFan) ++begin;
    auto vertex = [&](std::size_t slot) -> std::size_t { return draw.indices ? draw.indices[slot] : slot; };
    lowest = highest = vertex(begin);
    if (draw.primitive == PrimitiveType::TriangleFan) lowest = highest = vertex(0);
    for (std::size_t slot = begin; slot < end; ++slot) {
        lowest = std::min(lowest, vertex(slot));
        highest = std::max(highest, vertex(slot));
    }
}

void SetUp(const DrawCall& draw, const DrawTargets& targets, std::size_t first, std::size_t count,
           const ProjectedVertex* projected, std::size_t projectedFirst, SetupResult& out) {
    out.triangles.clear();
    out.bounds.clear();
    out.planes.clear();
    out.stats = DrawStats{};
    if (targets.scissor.empty()) return;

    // Most primitives make one triangle; clipping may make more.
    out.triangles.reserve(count);
    out.bounds.reserve(count);
    TriangleBuilder builder(draw, targets.scissor, projected, projectedFirst, out);
    out.planes.reserve(count * builder.PlaneValues());
    auto vertex = [&](std::size_t slot) -> std::size_t { return draw.indices ? draw.indices[slot] : slot; };
    const std::size_t end = first + count;
    switch (draw.primitive) {
    case PrimitiveType::TriangleList:
        for (std::size_t i = first; i < end; ++i) builder.AddSlots(vertex(3 * i), vertex(3 * i + 1), vertex(3 * i + 2));
        break;
    case PrimitiveType::TriangleStrip:
        // Every other triangle is reversed so that the whole strip keeps the first one's winding.
        for (std::size_t i = first; i < end; ++i) {
            if (i % 2 == 0)
                builder.AddSlots(vertex(i), vertex(i + 1), vertex(i + 2));
            else
                builder.AddSlots(vertex(i), vertex(i + 2), vertex(i + 1));
        }
        break;
    case PrimitiveType::TriangleFan:
        for (std::size_t i = first; i < end; ++i) builder.AddSlots(vertex(0), vertex(i + 1), vertex(i + 2));
        break;
    default:
        break;
    }
}

}  // namespace detail
}  // namespace standin::raster
