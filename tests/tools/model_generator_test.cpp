// The model generator's benchmark scene, through the real mesh builder: spheres of the asked size,
// wound like the demo's own cube, and a cube and floor of the asked extent.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "tool_process.h"

namespace {

using tooltest::RunTool;

// The tests read floats 0 to 2 of a vertex as its position and floats 3 and 4 as its texture
// coordinates. Three indices in a row make one triangle.
struct Mesh {
    std::vector<float> vertices;  // 9 floats each
    std::vector<std::uint32_t> indices;
    // Widening before the multiplication keeps 9 * i from wrapping in 32 bits. The index is not
    // checked against the vertex count.
    const float* Vertex(std::uint32_t i) const { return &vertices[9 * static_cast<std::size_t>(i)]; }
};

// Turns the generated .obj into a .mesh with the mesh builder and reads that back. The file must
// hold two 32-bit counts, then 36 bytes per vertex and 12 per triangle, so 24 vertices and 12
// triangles take 8 + 864 + 144 = 1016 bytes. Any other size gives an empty mesh, which callers
// have to notice themselves.
Mesh Build(const testsupport::TempFolder& folder, const std::string& model) {
    const auto built = RunTool(MESH_BUILDER_TOOL, {"-q", folder / (model + ".obj"), folder / (model + ".mesh")});
    EXPECT_EQ(built.exitCode, 0) << built.err;
    const std::string bytes = tooltest::ReadFile(folder / (model + ".mesh"));
    Mesh mesh;
    std::int32_t counts[2] = {};
    if (bytes.size() < 8) return mesh;
    std::memcpy(counts, bytes.data(), 8);
    if (bytes.size() != 8 + 36 * static_cast<std::size_t>(counts[0]) + 12 * static_cast<std::size_t>(counts[1]))
        return mesh;
    mesh.vertices.resize(9 * static_cast<std::size_t>(counts[0]));
    mesh.indices.resize(3 * static_cast<std::size_t>(counts[1]));
    std::memcpy(mesh.vertices.data(), bytes.data() + 8, mesh.vertices.size() * 4);
    std::memcpy(mesh.indices.data(), bytes.data() + 8 + mesh.vertices.size() * 4, mesh.indices.size() * 4);
    return mesh;
}

// +1 when every triangle's normal (b - a) x (c - a) points away from the origin, -1 when every one
// points towards it, 0 when they disagree or one is degenerate.
int Winding(const Mesh& mesh) {
    // 0 means no triangle has been judged yet, so a mesh without triangles also returns 0.
    int seen = 0;
    for (std::size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
        const float *a = mesh.Vertex(mesh.indices[t]), *b = mesh.Vertex(mesh.indices[t + 1]),
                    *c = mesh.Vertex(mesh.indices[t + 2]);
        const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        // The sum of the corners points the same way as the triangle's centre, so no division by 3
        // is needed. Corners (1,0,0), (0,1,0), (0,0,1) give the normal (1,1,1) and the sum
        // (1,1,1), hence 3 and a sign of +1. This only tells inside from outside when the origin
        // lies within the shape.
        const double outwards = n[0] * (a[0] + b[0] + c[0]) + n[1] * (a[1] + b[1] + c[1]) + n[2] * (a[2] + b[2] + c[2]);
        const int sign = outwards > 0 ? 1 : (outwards < 0 ? -1 : 0);
        if (sign == 0 || (seen != 0 && sign != seen)) return 0;
        seen = sign;
    }
    return seen;
}

TEST(ModelGenerator, SpheresHaveTheirTrianglesOnTheUnitSphereWoundLikeTheCube) {
    struct Case {
        int segments, rings;
    };
    for (const Case& c : {Case{3, 2}, Case{46, 23}, Case{140, 72}}) {
        SCOPED_TRACE(std::to_string(c.segments) + "x" + std::to_string(c.rings));
        testsupport::TempFolder folder;
        const auto made = RunTool(MODEL_GENERATOR_TOOL,
                                  {"--sphere", std::to_string(c.segments) + "x" + std::to_string(c.rings), folder.Path()});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        const Mesh sphere = Build(folder, "sphere"), cube = Build(folder, "cube");
        // The first and last ring have one triangle per segment and the rings between have two,
        // which adds up to 2 * segments * (rings - 1). For 46x23 that is 2024 triangles, or 6072
        // indices. An empty mesh fails here, since the loop below would pass over it.
        EXPECT_EQ(sphere.indices.size(), 3u * 2 * c.segments * (c.rings - 1));
        for (std::size_t i = 0; i < sphere.vertices.size(); i += 9) {
            const float* p = &sphere.vertices[i];
            ASSERT_NEAR(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]), 1.0, 1e-4) << "vertex " << i / 9;
        }
        // Without this, two meshes of mixed winding would both give 0 and count as equal.
        EXPECT_NE(Winding(cube), 0);
        EXPECT_EQ(Winding(sphere), Winding(cube));
    }
}

TEST(ModelGenerator, BenchSceneHasACubeOfSideTwoOnAFloorOfTwentyUnits) {
    testsupport::TempFolder folder;
    ASSERT_EQ(RunTool(MODEL_GENERATOR_TOOL, {"--sphere=8x4", folder.Path()}).exitCode, 0);
    const Mesh cube = Build(folder, "cube"), plane = Build(folder, "plane");
    // The loops below check nothing on an empty mesh, so the test stops here instead.
    ASSERT_FALSE(cube.vertices.empty());
    ASSERT_FALSE(plane.vertices.empty());
    for (std::size_t i = 0; i < cube.vertices.size(); i += 9)
        for (int axis = 0; axis < 3; ++axis) EXPECT_EQ(std::fabs(cube.vertices[i + axis]), 1.0f);
    // The start values lie far outside the scene, so the first vertex replaces them all.
    float low[5] = {1e9f, 1e9f, 1e9f, 1e9f, 1e9f}, high[5] = {-1e9f, -1e9f, -1e9f, -1e9f, -1e9f};
    for (std::size_t i = 0; i < plane.vertices.size(); i += 9)
        for (int k = 0; k < 5; ++k) low[k] = std::fmin(low[k], plane.vertices[i + k]), high[k] = std::fmax(high[k], plane.vertices[i + k]);
    EXPECT_EQ(low[0], -10.0f);
    EXPECT_EQ(high[0], 10.0f);
    // Equal low and high mean the floor is flat, and -1 is the height of the cube's underside.
    EXPECT_EQ(low[1], -1.0f);
    EXPECT_EQ(high[1], -1.0f);
    EXPECT_EQ(high[3] - low[3], 8.0f);  // the texture 8 times across
    EXPECT_EQ(high[4] - low[4], 8.0f);
}

TEST(ModelGenerator, RefusesASphereItCannotMake) {
    // In turn: too few segments, no ring count, too few rings, a segment count that is no number,
    // a third number, and an empty ring count.
    for (const char* bad : {"2x5", "46", "46x1", "ax23", "46x23x2", "46x"}) {
        SCOPED_TRACE(bad);
        testsupport::TempFolder folder;
        const auto result = RunTool(MODEL_GENERATOR_TOOL, {"--sphere", bad, folder.Path()});
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.err.find("--sphere needs SEGMENTSxRINGS"), std::string::npos) << result.err;
    }
    // The size is a good one here, so it is the absent folder argument that has to be refused.
    const auto noFolder = RunTool(MODEL_GENERATOR_TOOL, {"--sphere", "46x23"});
    EXPECT_EQ(noFolder.exitCode, 2);
}

}  // namespace
