// model-generator: writes the demo's models (cube, plane, cat) as OBJ files.
//
// The models are written the way OBJ files usually are: right-handed, y up,
// front faces counter-clockwise, texture v growing upwards. Their front looks
// towards +z; the mesh builder mirrors z, which turns them towards the demo's
// camera. Vertex colours carry a soft light from the upper left front, baked
// in, since the demo's shaders do no lighting.
//
// The OBJ files under assets/models are this program's output; run it again
// after changing it:  model-generator assets/models
#include "arguments.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cat_atlas.h"

namespace {

// >> small vector maths

struct Vec3 {
    double x = 0, y = 0, z = 0;
};
Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 operator*(Vec3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double Dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 Cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double Length(Vec3 a) { return std::sqrt(Dot(a, a)); }
Vec3 Normalize(Vec3 a) {
    double length = Length(a);
    return length > 0 ? a * (1.0 / length) : Vec3{0, 1, 0};
}
Vec3 Lerp(Vec3 a, Vec3 b, double t) { return a + (b - a) * t; }
double Clamp01(double x) { return x < 0 ? 0 : (x > 1 ? 1 : x); }
double SmoothStep(double edge0, double edge1, double x) {
    double t = Clamp01((x - edge0) / (edge1 - edge0));
    return t * t * (3 - 2 * t);
}

const double kPi = 3.14159265358979323846;
const double kGround = -0.5;  // the plane's height; the cube's base and the cat's feet

// >> models

struct Vertex {
    Vec3 position;
    double u = 0, v = 0;  // OBJ convention: v = 0 at the image's bottom
    Vec3 color{1, 1, 1};
};

struct Model {
    std::vector<Vertex> vertices;
    std::vector<std::vector<int>> faces;  // counter-clockwise seen from outside
};

// Baked light: a soft ("wrapped") diffuse term from the upper left front.
double Light(Vec3 normal) {
    const Vec3 towardsLight = Normalize({-0.5, 0.8, 0.6});
    return 0.5 + 0.5 * (0.5 + 0.5 * Dot(Normalize(normal), towardsLight));
}

using CatAtlas::kEye;
using CatAtlas::kFurBody;
using CatAtlas::kFurHead;
using CatAtlas::kFurPlain;
using CatAtlas::kPink;
using CatAtlas::kWhite;
using CatAtlas::Region;

// A point of a region, given image-space fractions across it.
void MapInto(const Region& region, double s, double t, Vertex* vertex) {
    vertex->u = region.u0 + (region.u1 - region.u0) * s;
    vertex->v = 1.0 - (region.v0 + (region.v1 - region.v0) * t);
}

// >> parametric surfaces for the cat

struct Surface {
    // Point of the surface for s, t in 0..1; s runs around, t from top to bottom
    // (or from start to end along a tube).
    std::function<Vec3(double s, double t)> point;
    // A point inside the part near point(s, t), to tell outside from inside.
    std::function<Vec3(double s, double t)> inner;
    // Texture coordinates for a vertex at s, t with the given position.
    std::function<void(double s, double t, Vertex*)> map;
    int around = 16, along = 8;
};

Vec3 SurfaceNormal(const Surface& surface, double s, double t) {
    const double h = 1e-4;
    const double s0 = s - h < 0 ? s : s - h, s1 = s + h > 1 ? s : s + h;
    const double t0 = t - h < 0 ? t : t - h, t1 = t + h > 1 ? t : t + h;
    Vec3 ds = surface.point(s1, t) - surface.point(s0, t);
    Vec3 dt = surface.point(s, t1) - surface.point(s, t0);
    Vec3 normal = Cross(ds, dt);
    const Vec3 p = surface.point(s, t);
    const Vec3 outwards = p - surface.inner(s, t);
    if (Length(normal) < 1e-12) return Normalize(outwards);  // at a pole
    normal = Normalize(normal);
    return Dot(normal, outwards) < 0 ? normal * -1.0 : normal;
}

// Adds the surface as a grid, one triangle pair per cell, each triangle wound
// counter-clockwise seen from outside; cells collapsed at a pole give one
// triangle or none.
void AddSurface(Model* model, const Surface& surface, double ground = kGround) {
    const int base = static_cast<int>(model->vertices.size());
    std::vector<Vec3> normals;
    for (int j = 0; j <= surface.along; ++j) {
        for (int i = 0; i <= surface.around; ++i) {
            const double s = static_cast<double>(i) / surface.around;
            const double t = static_cast<double>(j) / surface.along;
            Vertex vertex;
            vertex.position = surface.point(s, t);
            Vec3 normal = SurfaceNormal(surface, s, t);
            normals.push_back(normal);
            surface.map(s, t, &vertex);
            const double light = Light(normal);
            // A little darker where the part meets the ground.
            const double contact = 0.75 + 0.25 * SmoothStep(ground, ground + 0.2, vertex.position.y);
            vertex.color = {light * contact, light * contact, light * contact};
            model->vertices.push_back(vertex);
        }
    }
    auto index = [&](int i, int j) { return base + j * (surface.around + 1) + i; };
    auto addTriangle = [&](int a, int b, int c) {
        const Vec3 pa = model->vertices[a].position, pb = model->vertices[b].position, pc = model->vertices[c].position;
        const Vec3 faceNormal = Cross(pb - pa, pc - pa);
        if (Length(faceNormal) < 1e-10) return;  // collapsed at a pole or seam
        const Vec3 expected = normals[a - base] + normals[b - base] + normals[c - base];
        if (Dot(faceNormal, expected) >= 0) {
            model->faces.push_back({a, b, c});
        } else {
            model->faces.push_back({a, c, b});
        }
    };
    for (int j = 0; j < surface.along; ++j) {
        for (int i = 0; i < surface.around; ++i) {
            const int a = index(i, j), b = index(i + 1, j), c = index(i + 1, j + 1), d = index(i, j + 1);
            addTriangle(a, b, c);
            addTriangle(a, c, d);
        }
    }
}

// Direction on the unit sphere: s around the y axis starting at the back
// (-z) so that the texture seam is out of sight, t from the top (+y) down.
Vec3 SphereDirection(double s, double t) {
    const double theta = 2 * kPi * s, phi = kPi * t;
    return {std::sin(phi) * std::sin(theta), std::cos(phi), -std::sin(phi) * std::cos(theta)};
}

Vec3 OnGround(Vec3 p) {
    if (p.y < kGround) p.y = kGround;
    return p;
}

// An ellipsoid, flattened where it would reach below the ground.
Surface Ellipsoid(Vec3 centre, Vec3 radii, int around, int along, std::function<void(double, double, Vertex*)> map) {
    Surface surface;
    surface.point = [=](double s, double t) {
        Vec3 d = SphereDirection(s, t);
        return OnGround(centre + Vec3{d.x * radii.x, d.y * radii.y, d.z * radii.z});
    };
    surface.inner = [=](double, double) { return centre; };
    surface.map = std::move(map);
    surface.around = around;
    surface.along = along;
    return surface;
}

// Fur wrapped around a part: around in u, top to bottom in v. The texture
// paints the part's front at u = 0.5; shift tells where s has its front.
std::function<void(double, double, Vertex*)> FurMap(const Region& region, double shift = 0) {
    return [=](double s, double t, Vertex* vertex) { MapInto(region, s + shift, t, vertex); };
}

// A flat colour of the atlas: every vertex at the region's centre area.
std::function<void(double, double, Vertex*)> FlatMap(const Region& region) {
    return [=](double s, double t, Vertex* vertex) { MapInto(region, 0.3 + 0.4 * s, 0.3 + 0.4 * t, vertex); };
}

// The eye region seen from the front: x and y of the eye's surface, relative
// to its centre, project onto the painted iris.
std::function<void(double, double, Vertex*)> EyeMap() {
    return [=](double s, double t, Vertex* vertex) {
        Vec3 d = SphereDirection(s, t);
        MapInto(kEye, 0.5 + 0.5 * d.x, 0.5 - 0.5 * d.y, vertex);
    };
}

// A cone from an elliptical base to an apex, open at the base (which sits
// inside the head).
Surface Cone(Vec3 base, double radiusX, double radiusZ, Vec3 apex, int around, int along,
             std::function<void(double, double, Vertex*)> map) {
    Surface surface;
    surface.point = [=](double s, double t) {
        const double angle = 2 * kPi * s;
        Vec3 rim = base + Vec3{radiusX * std::sin(angle), 0, -radiusZ * std::cos(angle)};
        return Lerp(apex, rim, t);  // t = 0 at the apex, like a sphere's top
    };
    surface.inner = [=](double, double t) { return Lerp(apex, base, t) + Vec3{0, -1e-3, 0}; };
    surface.map = std::move(map);
    surface.around = around;
    surface.along = along;
    return surface;
}

// A tube along a cubic Bezier curve, its radius given along the way.
Surface Tube(Vec3 p0, Vec3 p1, Vec3 p2, Vec3 p3, std::function<double(double)> radius, int around, int along,
             std::function<void(double, double, Vertex*)> map) {
    auto curve = [=](double t) {
        const double u = 1 - t;
        return p0 * (u * u * u) + p1 * (3 * u * u * t) + p2 * (3 * u * t * t) + p3 * (t * t * t);
    };
    auto tangent = [=](double t) {
        const double u = 1 - t;
        return Normalize((p1 - p0) * (3 * u * u) + (p2 - p1) * (6 * u * t) + (p3 - p2) * (3 * t * t));
    };
    Surface surface;
    surface.point = [=](double s, double t) {
        const Vec3 forward = tangent(t);
        Vec3 side = Normalize(Cross(forward, Vec3{0, 1, 0}));
        Vec3 up = Cross(side, forward);
        const double angle = 2 * kPi * s;
        return OnGround(curve(t) + (up * std::cos(angle) + side * std::sin(angle)) * radius(t));
    };
    surface.inner = [=](double, double t) { return curve(t); };
    surface.map = std::move(map);
    surface.around = around;
    surface.along = along;
    return surface;
}

// >> the three models

Model Cube(double side = 1) {
    Model model;
    struct Face {
        Vec3 normal, right, up;  // right and up span the face as seen from outside
    };
    const Face faces[6] = {
        {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},    // front, towards the camera once mirrored
        {{0, 0, -1}, {-1, 0, 0}, {0, 1, 0}},  // back
        {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}},   // right
        {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}},   // left
        {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}},   // top
        {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},   // bottom
    };
    for (const Face& face : faces) {
        const int base = static_cast<int>(model.vertices.size());
        const double light = Light(face.normal);
        const double corners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};  // counter-clockwise
        for (const auto& corner : corners) {
            Vertex vertex;
            vertex.position = (face.normal * 0.5 + face.right * (corner[0] - 0.5) + face.up * (corner[1] - 0.5)) * side;
            vertex.u = corner[0];
            vertex.v = corner[1];
            vertex.color = {light, light, light};
            model.vertices.push_back(vertex);
        }
        model.faces.push_back({base, base + 1, base + 2, base + 3});
    }
    return model;
}

// By default 12 x 12 units, one cell per unit, the stone texture repeating every 3 units.
Model Plane(int cells = 12, double tilesAcross = 4, double ground = kGround) {
    Model model;
    const double half = cells / 2.0;
    for (int j = 0; j <= cells; ++j) {
        for (int i = 0; i <= cells; ++i) {
            Vertex vertex;
            const double x = -half + 2 * half * i / cells;
            const double z = -half + 2 * half * j / cells;
            vertex.position = {x, ground, z};
            vertex.u = tilesAcross * i / cells;
            vertex.v = tilesAcross * j / cells;
            // Fades towards the rim, so that the floor's end is not a hard edge.
            const double r = std::sqrt(x * x + z * z) / half;
            const double shade = 1.0 - 0.45 * SmoothStep(0.35, 1.4, r);
            vertex.color = {shade, shade, shade};
            model.vertices.push_back(vertex);
        }
    }
    for (int j = 0; j < cells; ++j) {
        for (int i = 0; i < cells; ++i) {
            const int a = j * (cells + 1) + i;
            // Counter-clockwise seen from above: +x, then towards -z.
            model.faces.push_back({a + cells + 1, a + cells + 2, a + 1, a});
        }
    }
    return model;
}

// A sitting cat, about 1.3 units tall, feet on the ground, looking towards +z.
Model Cat() {
    Model model;
    // Body: an egg, wider at the bottom, flattened on the ground.
    {
        const Vec3 centre = {0, -0.12, -0.04};
        Surface body;
        body.point = [=](double s, double t) {
            Vec3 d = SphereDirection(s, t);
            const double widen = 1.0 - 0.28 * d.y;
            return OnGround(centre + Vec3{d.x * 0.27 * widen, d.y * 0.40, d.z * 0.26 * widen});
        };
        body.inner = [=](double, double) { return centre; };
        body.map = FurMap(kFurBody);
        body.around = 24;
        body.along = 16;
        AddSurface(&model, body);
    }
    // Haunches, the hind legs folded under.
    for (double side : {-1.0, 1.0}) {
        AddSurface(&model, Ellipsoid({side * 0.19, -0.34, -0.09}, {0.14, 0.17, 0.24}, 16, 10, FurMap(kFurPlain)));
    }
    // Front legs and their paws.
    for (double side : {-1.0, 1.0}) {
        const Vec3 top = {side * 0.09, 0.0, 0.13}, bottom = {side * 0.09, -0.47, 0.19};
        AddSurface(
            &model,
            Tube(
                top, Lerp(top, bottom, 0.33), Lerp(top, bottom, 0.66), bottom, [](double) { return 0.055; }, 12, 6,
                // The body's fur from its white part down: white legs in front.
                [](double s, double t, Vertex* vertex) { MapInto(kFurBody, s + 0.5, 0.45 + 0.55 * t, vertex); }));
        AddSurface(&model, Ellipsoid({side * 0.09, -0.475, 0.225}, {0.068, 0.04, 0.085}, 12, 8, FlatMap(kWhite)));
    }
    // Head.
    const Vec3 head = {0, 0.42, 0.06};
    AddSurface(&model, Ellipsoid(head, {0.255, 0.215, 0.22}, 24, 16, FurMap(kFurHead)));
    // Ears, fur outside and pink inside.
    for (double side : {-1.0, 1.0}) {
        AddSurface(&model,
                   Cone({side * 0.135, 0.50, 0.03}, 0.105, 0.045, {side * 0.2, 0.76, 0.02}, 12, 4, FurMap(kFurPlain)));
        AddSurface(&model,
                   Cone({side * 0.135, 0.52, 0.062}, 0.068, 0.012, {side * 0.19, 0.72, 0.045}, 10, 3, FlatMap(kPink)));
    }
    // Muzzle: two whisker pads and a chin, then the nose.
    for (double side : {-1.0, 1.0}) {
        AddSurface(&model, Ellipsoid({side * 0.045, 0.355, 0.235}, {0.06, 0.05, 0.05}, 12, 8, FlatMap(kWhite)));
    }
    AddSurface(&model, Ellipsoid({0, 0.315, 0.22}, {0.05, 0.035, 0.04}, 10, 6, FlatMap(kWhite)));
    AddSurface(&model, Ellipsoid({0, 0.39, 0.278}, {0.03, 0.02, 0.018}, 10, 6, FlatMap(kPink)));
    // Eyes.
    for (double side : {-1.0, 1.0}) {
        const Vec3 centre = {side * 0.09, 0.455, 0.245}, radii = {0.048, 0.052, 0.03};
        AddSurface(&model, Ellipsoid(centre, radii, 14, 10, EyeMap()));
    }
    // Tail: from the back round the right side to the front paws, on the ground.
    AddSurface(&model, Tube(
                           {0.12, -0.40, -0.27}, {0.36, -0.47, -0.24}, {0.44, -0.47, 0.06}, {0.24, -0.47, 0.27},
                           [](double t) {
                               double r = 0.05 * (1 - t) + 0.033 * t;
                               if (t > 0.94) r *= std::sqrt(std::fmax(0.0, 1 - std::pow((t - 0.94) / 0.06, 2)));
                               return r;
                           },
                           12, 40,
                           [](double s, double t, Vertex* vertex) {
                               // Along the tail in u, so that the stripes become rings.
                               vertex->u = 1.5 * t;
                               vertex->v = 1.0 - (kFurPlain.v0 + (kFurPlain.v1 - kFurPlain.v0) * s);
                           }));
    return model;
}

// A UV sphere of the given radius around the origin: `segments` around, `rings` from pole to pole,
// fans at the poles, so 2 * segments * (rings - 1) triangles. The texture wraps once around it.
Model Sphere(int segments, int rings, double radius, double ground) {
    Model model;
    Surface surface;
    surface.point = [=](double s, double t) { return SphereDirection(s, t) * radius; };
    surface.inner = [](double, double) { return Vec3{}; };
    surface.map = [](double s, double t, Vertex* vertex) {
        vertex->u = s;
        vertex->v = 1 - t;
    };
    surface.around = segments;
    surface.along = rings;
    AddSurface(&model, surface, ground);
    return model;
}

// >> writing

bool WriteObj(const std::string& path, const std::string& title, const Model& model) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) {
        std::perror(path.c_str());
        return false;
    }
    std::fprintf(file, "# %s\n# Written by model-generator (tools/content-generators); edit that, not this.\n",
                 title.c_str());
    std::fprintf(file, "# Right-handed, y up, front faces counter-clockwise; colours after the positions.\n");
    for (const Vertex& v : model.vertices) {
        // Rounded, so that the file reads well and differs little between machines.
        std::fprintf(file, "v %.5f %.5f %.5f %.4f %.4f %.4f\n", v.position.x, v.position.y, v.position.z, v.color.x,
                     v.color.y, v.color.z);
    }
    for (const Vertex& v : model.vertices) std::fprintf(file, "vt %.5f %.5f\n", v.u, v.v);
    std::size_t triangles = 0;
    for (const std::vector<int>& face : model.faces) {
        std::fputc('f', file);
        for (int index : face) std::fprintf(file, " %d/%d", index + 1, index + 1);
        std::fputc('\n', file);
        triangles += face.size() - 2;
    }
    const bool ok = !std::ferror(file);
    if (std::fclose(file) != 0 || !ok) {
        std::fprintf(stderr, "model-generator: error: cannot write %s\n", path.c_str());
        return false;
    }
    std::printf("model-generator: wrote %s: %s, %s (%s)\n", path.c_str(),
                tools::Count(static_cast<long long>(model.vertices.size()), "vertex", "vertices").c_str(),
                tools::Count(static_cast<long long>(model.faces.size()), "face").c_str(),
                tools::Count(static_cast<long long>(triangles), "triangle").c_str());
    return true;
}

const char kUsage[] =
    "usage: model-generator [--sphere SEGMENTSxRINGS] OUTPUT_FOLDER\n"
    "\n"
    "Writes the demo's models cube.obj, plane.obj and cat.obj into the folder,\n"
    "which is made if it is missing.\n"
    "\n"
    "With --sphere it writes the benchmark scene instead: cube.obj of side 2,\n"
    "plane.obj of 20 x 20 units at y = -1 with the texture 8 times across, and\n"
    "sphere.obj, of radius 1 around the origin, with SEGMENTS around and RINGS\n"
    "from pole to pole (2 x SEGMENTS x (RINGS - 1) triangles).\n"
    "\n"
    "options: -h, --help shows this text; --version the version.\n"
    "\n"
    "exit codes: 0 written, 2 usage error, 3 a file could not be written\n";

const char kTool[] = "model-generator";

// The benchmark scene's models; segments and rings as "MxN".
int WriteBenchScene(const std::string& folder, const std::string& sphere) {
    const std::vector<std::string> parts = tools::Split(sphere, "x");
    long long segments = 0, rings = 0;
    if (parts.size() != 2 || !tools::ParseInteger(parts[0], 3, 10000, segments) ||
        !tools::ParseInteger(parts[1], 2, 10000, rings))
        return tools::UsageError(kTool, "--sphere needs SEGMENTSxRINGS, 3 to 10000 segments and 2 to 10000 rings");
    bool ok = WriteObj(folder + "cube.obj", "Cube of side 2 around the origin, each face mapped 0..1", Cube(2));
    ok = WriteObj(folder + "plane.obj", "Floor, 20 x 20 units at y = -1, uv 0..8", Plane(20, 8, -1)) && ok;
    ok = WriteObj(folder + "sphere.obj", "UV sphere of radius 1 around the origin",
                  Sphere(static_cast<int>(segments), static_cast<int>(rings), 1, -1)) &&
         ok;
    return ok ? 0 : tools::kFileExit;
}

}  // namespace

int main(int argc, char** argv) {
    std::string operand, sphere;
    int operands = 0;
    tools::Arguments arguments(argc, argv);
    while (arguments.Next()) {
        int exitCode = 0;
        std::string problem;
        if (arguments.Standard(kTool, kUsage, exitCode)) return exitCode;
        if (arguments.IsOption() && arguments.Name() == "--sphere") {
            if (!arguments.Value(sphere, problem)) return tools::UsageError(kTool, problem);
        } else if (arguments.IsOption()) {
            return tools::UsageError(kTool, "unknown option '" + arguments.Name() + "'");
        } else {
            operand = arguments.Name();
            ++operands;
        }
    }
    if (operands != 1) return tools::UsageError(kTool, "expected one output folder");
    std::string problem;
    if (!tools::CreateFolder(operand, problem)) {
        std::fprintf(stderr, "model-generator: error: cannot make the folder %s: %s\n", operand.c_str(),
                     problem.c_str());
        return tools::kFileExit;
    }
    const std::string folder = operand + "/";
    if (!sphere.empty()) return WriteBenchScene(folder, sphere);
    bool ok = WriteObj(folder + "cube.obj", "Unit cube around the origin, each face mapped 0..1", Cube());
    ok = WriteObj(folder + "plane.obj", "Ground plane, 12 x 12 units at y = -0.5", Plane()) && ok;
    ok = WriteObj(folder + "cat.obj", "Low-poly sitting cat, feet at y = -0.5, looking towards +z", Cat()) && ok;
    return ok ? 0 : tools::kFileExit;
}
