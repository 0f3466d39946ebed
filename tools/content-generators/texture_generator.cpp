// texture-generator: paints the demo's textures (wood, stone, cat) as PNG.
//
// Every texture is 256 x 256 RGB and made from Perlin noise alone, so the
// same program always writes the same images. The stone and the fur repeat
// seamlessly, since the plane repeats its texture and the cat's fur wraps.
#include "arguments.h"

#include <stb_image_write.h>
#include <stb_perlin.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cat_atlas.h"

namespace {

const int kSize = 256;
const double kPi = 3.14159265358979323846;

struct Color {
    double r, g, b;
};
Color Mix(Color a, Color b, double t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }
Color Scale(Color c, double s) { return {c.r * s, c.g * s, c.b * s}; }
double Clamp01(double x) { return x < 0 ? 0 : (x > 1 ? 1 : x); }
double SmoothStep(double edge0, double edge1, double x) {
    double t = Clamp01((x - edge0) / (edge1 - edge0));
    return t * t * (3 - 2 * t);
}
double Fract(double x) { return x - std::floor(x); }

// Noise that repeats every `period` units in x and y (a power of two up to 256).
double TiledNoise(double x, double y, int period, int seed) {
    return stb_perlin_noise3_seed(static_cast<float>(x), static_cast<float>(y), static_cast<float>(seed) * 1.7f, period,
                                  period, 0, seed);
}

// A few octaves of tiled noise over u, v in 0..1; roughly -1..1.
double TiledFbm(double u, double v, int baseFrequency, int octaves, int seed) {
    double sum = 0, amplitude = 1, total = 0;
    int frequency = baseFrequency;
    for (int i = 0; i < octaves && frequency <= 256; ++i) {
        sum += amplitude * TiledNoise(u * frequency, v * frequency, frequency, seed + i);
        total += amplitude;
        amplitude *= 0.5;
        frequency *= 2;
    }
    return sum / total;
}

// Integer hash to 0..1, for per-cell values.
double Hash(int x, int y, int seed) {
    uint32_t h = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(y) * 668265263u +
                 static_cast<uint32_t>(seed) * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    h ^= h >> 16;
    return (h & 0xFFFFFF) / static_cast<double>(0xFFFFFF);
}

class Image {
public:
    Image() : pixels_(kSize * kSize * 3) {}
    void Set(int x, int y, Color c) {
        unsigned char* p = &pixels_[(y * kSize + x) * 3];
        p[0] = static_cast<unsigned char>(std::lround(Clamp01(c.r) * 255));
        p[1] = static_cast<unsigned char>(std::lround(Clamp01(c.g) * 255));
        p[2] = static_cast<unsigned char>(std::lround(Clamp01(c.b) * 255));
    }
    bool WritePng(const std::string& path) const {
        return stbi_write_png(path.c_str(), kSize, kSize, 3, pixels_.data(), kSize * 3) != 0;
    }

private:
    std::vector<unsigned char> pixels_;
};

// >> wood: four planks with growth rings and fine grain, dark gaps between

Image Wood() {
    Image image;
    const Color light = {0.80, 0.58, 0.34}, dark = {0.52, 0.31, 0.15}, gap = {0.18, 0.10, 0.05};
    const int planks = 4, plankHeight = kSize / planks;
    for (int y = 0; y < kSize; ++y) {
        const int plank = y / plankHeight;
        const double across = (y % plankHeight + 0.5) / plankHeight;  // 0..1 over the plank
        // Each plank is cut at its own distance from its log's heart.
        const double heart = 0.6 + 0.9 * Hash(plank, 0, 11);
        const double depth = 0.3 + 0.5 * Hash(plank, 1, 11);
        for (int x = 0; x < kSize; ++x) {
            const double u = (x + 0.5) / kSize, v = (y + 0.5) / kSize;
            // Rings meander slowly along the plank and little across it.
            const double warp = 0.07 * stb_perlin_noise3_seed(static_cast<float>(u * 2), static_cast<float>(v * 4),
                                                              0.5f, 2, 4, 0, 20 + plank);
            const double dy = (across - 0.5) * 0.6 + heart + warp;
            const double ring = Fract(std::sqrt(dy * dy + depth * depth) * 14.0);
            // Light early wood, then a thin dark band of late wood.
            double tone = 1 - 0.8 * SmoothStep(0.72, 0.86, ring) * (1 - SmoothStep(0.9, 1.0, ring));
            // Fine grain, stretched along the plank.
            const double grain =
                stb_perlin_noise3_seed(static_cast<float>(u * 8), static_cast<float>(v * 96), 0.5f, 8, 0, 0, 7 + plank);
            Color c = Mix(dark, light, 0.2 + 0.6 * tone + 0.2 * grain);
            c = Scale(c, 0.92 + 0.16 * Hash(plank, 2, 11));
            // Gaps between planks, and a slight darkening towards each edge.
            const double edge = std::fmin(across, 1 - across) * plankHeight;  // texels to the edge
            if (edge < 1.2)
                c = gap;
            else
                c = Scale(c, 0.8 + 0.2 * SmoothStep(1.2, 5.0, edge));
            image.Set(x, y, c);
        }
    }
    return image;
}

// >> stone: irregular flagstones (a tiled cell pattern) with mortar joints

Image Stone() {
    Image image;
    const int cells = 5;  // stones across the texture (the pattern repeats)
    // One jittered point per cell.
    auto feature = [&](int cx, int cy, double* fx, double* fy) {
        const int wx = ((cx % cells) + cells) % cells, wy = ((cy % cells) + cells) % cells;
        *fx = (cx + 0.2 + 0.6 * Hash(wx, wy, 1)) / cells;
        *fy = (cy + 0.2 + 0.6 * Hash(wx, wy, 2)) / cells;
    };
    const Color mortar = {0.30, 0.28, 0.25};
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            double u = (x + 0.5) / kSize, v = (y + 0.5) / kSize;
            // Wobbly joints.
            const double wu = u + 0.035 * TiledFbm(u, v, 4, 3, 40);
            const double wv = v + 0.035 * TiledFbm(u, v, 4, 3, 41);
            const int gx = static_cast<int>(std::floor(wu * cells));
            const int gy = static_cast<int>(std::floor(wv * cells));
            double best = 1e9, second = 1e9;
            int bestX = 0, bestY = 0;
            for (int dy = -2; dy <= 2; ++dy) {
                for (int dx = -2; dx <= 2; ++dx) {
                    double fx, fy;
                    feature(gx + dx, gy + dy, &fx, &fy);
                    const double d = std::hypot(wu - fx, wv - fy);
                    if (d < best) {
                        second = best;
                        best = d;
                        bestX = gx + dx;
                        bestY = gy + dy;
                    } else if (d < second) {
                        second = d;
                    }
                }
            }
            const int cellX = ((bestX % cells) + cells) % cells, cellY = ((bestY % cells) + cells) % cells;
            const double joint = (second - best) * kSize;  // about texels to the joint, doubled
            // Each stone its own grey, some warmer than others.
            const double shade = 0.52 + 0.2 * Hash(cellX, cellY, 3);
            const double warmth = 0.06 * Hash(cellX, cellY, 4);
            Color stone = {shade + warmth, shade + warmth * 0.5, shade - warmth * 0.3};
            const double speckle = TiledFbm(u, v, 16, 4, 50);
            stone = Scale(stone, 0.88 + 0.22 * speckle);
            // Worn, darker rims before the joint.
            stone = Scale(stone, 0.72 + 0.28 * SmoothStep(2.0, 12.0, joint));
            const double mortarAmount = 1 - SmoothStep(2.0, 4.0, joint);
            Color c = Mix(stone, Scale(mortar, 0.9 + 0.2 * TiledFbm(u, v, 32, 2, 60)), mortarAmount);
            image.Set(x, y, c);
        }
    }
    return image;
}

// >> cat: the atlas of cat_atlas.h

bool Inside(const CatAtlas::Region& r, double u, double v, double* s, double* t) {
    if (u < r.u0 || u >= r.u1 || v < r.v0 || v >= r.v1) return false;
    *s = (u - r.u0) / (r.u1 - r.u0);
    *t = (v - r.v0) / (r.v1 - r.v0);
    return true;
}

const Color kOrange = {0.93, 0.58, 0.26};
const Color kStripe = {0.62, 0.31, 0.11};
const Color kCream = {0.97, 0.94, 0.88};

// Tabby fur at s (around, tiles) and t (top to bottom) with a white patch
// low in front (s = 0.5) from whiteFrom down; whiteFrom above 1 means none.
// Stripes of the given strength (0..1), broken up here and there.
Color Fur(double s, double t, double whiteFrom, double strength, int seed) {
    const double wobble = 0.22 * TiledFbm(s, t * 0.5, 4, 3, seed);
    const double phase = s * 9 + wobble;
    const double broken = SmoothStep(-0.25, 0.25, TiledFbm(s, t, 4, 2, seed + 3) + 0.15);
    const double stripe = strength * broken * SmoothStep(0.35, 0.75, 0.5 + 0.5 * std::sin(2 * kPi * phase));
    // Hair: fine noise stretched along t.
    const double hair =
        stb_perlin_noise3_seed(static_cast<float>(s * 64), static_cast<float>(t * 6), 0.25f, 64, 0, 0, seed + 5);
    Color c = Mix(kOrange, kStripe, 0.85 * stripe);
    c = Scale(c, 0.95 + 0.12 * hair);
    if (whiteFrom <= 1) {
        const double edgeNoise = 0.05 * TiledFbm(s, t, 8, 2, seed + 9);
        const double width = 0.10 + 0.08 * Clamp01((t - whiteFrom) / (1 - whiteFrom));
        const double across = 1 - SmoothStep(width - 0.02, width + 0.02, std::fabs(s - 0.5) + edgeNoise);
        const double down = SmoothStep(whiteFrom - 0.04, whiteFrom + 0.04, t + edgeNoise);
        c = Mix(c, Scale(kCream, 0.96 + 0.06 * hair), across * down);
    }
    return c;
}

Color Eye(double s, double t) {
    const double dx = s - 0.5, dy = t - 0.5;
    const double r = std::hypot(dx, dy) * 2;  // 0 centre, 1 at the region's edge
    const Color rim = {0.10, 0.08, 0.05};
    if (r > 0.92) return rim;
    Color iris = Mix({0.80, 0.82, 0.25}, {0.35, 0.58, 0.12}, SmoothStep(0.1, 0.85, r));
    iris = Mix(iris, rim, SmoothStep(0.78, 0.92, r));
    // A slit pupil, taller than wide.
    const double pupil = std::hypot(dx / 0.11, dy / 0.40);
    Color c = Mix({0.03, 0.03, 0.03}, iris, SmoothStep(0.9, 1.1, pupil));
    // The highlight, up and to the left.
    const double glint = std::hypot(dx + 0.16, dy + 0.18) * 2;
    return Mix({1, 1, 1}, c, SmoothStep(0.10, 0.16, glint));
}

Image Cat() {
    using namespace CatAtlas;
    Image image;
    const Color dark = {0.14, 0.10, 0.08};
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            const double u = (x + 0.5) / kSize, v = (y + 0.5) / kSize;
            double s, t;
            Color c = dark;
            // The fur bands reach past their regions' insets to the band edges.
            if (v < 64.0 / 256)
                c = Fur(u, Clamp01((v - kFurBody.v0) / (kFurBody.v1 - kFurBody.v0)), 0.35, 1.0, 100);
            else if (v < 128.0 / 256)
                c = Fur(u, Clamp01((v - kFurHead.v0) / (kFurHead.v1 - kFurHead.v0)), 0.62, 0.55, 200);
            else if (v >= 192.0 / 256)
                c = Fur(u, Clamp01((v - kFurPlain.v0) / (kFurPlain.v1 - kFurPlain.v0)), 2, 1.0, 300);
            else if (u < 128.0 / 256)
                c = Scale(kCream, 0.97 + 0.06 * TiledFbm(u, v, 32, 2, 400));
            else if (u < 192.0 / 256)
                c = {0.92, 0.58, 0.60};
            else if (Inside(kEye, u, v, &s, &t))
                c = Eye(s, t);
            image.Set(x, y, c);
        }
    }
    return image;
}

const char kUsage[] =
    "usage: texture-generator OUTPUT_FOLDER\n"
    "\n"
    "Writes the demo's textures wood.png, stone.png and cat.png (256 x 256) into the folder,\n"
    "which is made if it is missing.\n"
    "\n"
    "options: -h, --help shows this text; --version the version.\n"
    "\n"
    "exit codes: 0 written, 2 usage error, 3 a file could not be written\n";

bool Write(const std::string& path, const Image& image) {
    if (!image.WritePng(path)) {
        std::fprintf(stderr, "texture-generator: error: cannot write %s\n", path.c_str());
        return false;
    }
    std::printf("texture-generator: wrote %s (%d x %d)\n", path.c_str(), kSize, kSize);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string operand;
    if (const int exitCode = tools::OneOperand(argc, argv, "texture-generator", kUsage, "output folder", operand);
        exitCode >= 0)
        return exitCode;
    std::string problem;
    if (!tools::CreateFolder(operand, problem)) {
        std::fprintf(stderr, "texture-generator: error: cannot make the folder %s: %s\n", operand.c_str(),
                     problem.c_str());
        return tools::kFileExit;
    }
    const std::string folder = operand + "/";
    bool ok = Write(folder + "wood.png", Wood());
    ok = Write(folder + "stone.png", Stone()) && ok;
    ok = Write(folder + "cat.png", Cat()) && ok;
    return ok ? 0 : tools::kFileExit;
}
