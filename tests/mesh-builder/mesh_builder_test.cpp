// The mesh builder on small OBJ files written into a temporary folder.
#include "mesh_builder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using MeshBuilder::Mesh;
using MeshBuilder::MeshFileVertex;
using MeshBuilder::Options;

namespace {

// Gives each test its own temporary folder, so the fixed names that Convert and Refusal write
// cannot clash between tests running side by side. The helpers go through real files on disk
// because the converter takes a path.
class MeshBuilderFiles : public ::testing::Test {
protected:
    // mkdtemp replaces the six X characters in the string's own buffer, so folder may only be
    // taken from pattern after the call. A fatal failure here makes GoogleTest skip the test body,
    // which would otherwise write to paths with no folder in front.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "mesh-builder-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        // The error_code overload reports through its argument instead of throwing, so a folder
        // that cannot be fully removed does not fail the test.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // The unnamed stream is destroyed at the end of its statement, which flushes and closes the
    // file before the path is handed to a reader. Binary mode keeps the line ends as given. An
    // existing file of the same name is replaced, which lets Convert run repeatedly within one
    // test.
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = (folder / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    static std::vector<unsigned char> ReadBytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
    }

    // Converts text as an OBJ file; expects success.
    Mesh Convert(const std::string& text, Options options = Options()) {
        // A non-void function cannot use the ASSERT macros, so a failed conversion is recorded and
        // the mesh is still returned. Tests that index into the result therefore assert its sizes
        // first.
        Mesh mesh;
        std::string error;
        EXPECT_TRUE(MeshBuilder::ConvertObjFile(Write("model.obj", text), options, &mesh, &error, nullptr)) << error;
        return mesh;
    }

    // Converts text as an OBJ file; expects a refusal and returns its message.
    std::string Refusal(const std::string& text) {
        Mesh mesh;
        std::string error;
        EXPECT_FALSE(MeshBuilder::ConvertObjFile(Write("broken.obj", text), Options(), &mesh, &error, nullptr));
        return error;
    }

    fs::path folder;
};

struct Vec3 {
    float x, y, z;
};
Vec3 Sub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 Cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
float Dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 Position(const MeshFileVertex& v) { return {v.x, v.y, v.z}; }

// Signed screen area of a triangle seen from eye towards at, with the axes
// of a left-handed look-at view and screen y pointing down. Positive means
// clockwise on screen: drawn under the device's default culling.
float ScreenArea(Vec3 a, Vec3 b, Vec3 c, Vec3 eye, Vec3 at) {
    Vec3 forward = Sub(at, eye);
    // When the view is nearly vertical, the y axis is almost parallel to forward and their cross
    // product shrinks towards zero, which would collapse every area to 0. The z axis takes over
    // there, as for the top and bottom of the cube and for the floor seen from above.
    Vec3 up = std::fabs(forward.y) > 0.9f * std::sqrt(Dot(forward, forward)) ? Vec3{0, 0, 1} : Vec3{0, 1, 0};
    // The order of the operands sets the handedness: up (0,1,0) crossed with forward (0,0,1) gives
    // right (1,0,0), so x grows to the right while looking along +z. Swapping them would turn the
    // sign of every area.
    Vec3 right = Cross(up, forward);
    Vec3 trueUp = Cross(forward, right);
    auto project = [&](Vec3 p, float* sx, float* sy) {
        Vec3 d = Sub(p, eye);
        float depth = Dot(d, forward);
        *sx = Dot(d, right) / depth;
        *sy = -Dot(d, trueUp) / depth;
    };
    float x0, y0, x1, y1, x2, y2;
    project(a, &x0, &y0);
    project(b, &x1, &y1);
    project(c, &x2, &y2);
    // Twice the signed area of the projected triangle. For the converted quad's first triangle,
    // (-1,-1), (1,1), (1,-1) at z = -0.25 seen from z = -10, the points land near (-0.10,1.03),
    // (0.10,-1.03), (0.10,1.03). That gives 0.21 * 0 - 0.21 * -2.05, about +0.42, so it is
    // clockwise on screen.
    return (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0);
}

// Follows the indices of triangle t in their stored order, so a swapped pair of indices changes
// the sign. Nothing is range-checked: t must be below indices.size() / 3.
float TriangleArea(const Mesh& mesh, std::size_t t, Vec3 eye, Vec3 at) {
    return ScreenArea(Position(mesh.vertices[mesh.indices[3 * t]]), Position(mesh.vertices[mesh.indices[3 * t + 1]]),
                      Position(mesh.vertices[mesh.indices[3 * t + 2]]), eye, at);
}

// Appends the lowest byte first whatever the host's byte order, so 4 becomes 04 00 00 00.
void PutU32(std::vector<unsigned char>* bytes, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) bytes->push_back((value >> shift) & 0xFF);
}
// Copies the bit pattern rather than converting the value, so 1.0f (0x3F800000) is appended as 00
// 00 80 3F. The comparison is then exact to the bit, including the sign of a zero.
void PutFloat(std::vector<unsigned char>* bytes, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    PutU32(bytes, bits);
}

// A square facing +z in the file's right-handed frame (counter-clockwise
// seen from +z), at z = 0.25, as two explicit triangles.
const char kQuad[] =
    "# quad\n"
    "v -1 -1 0.25\n"
    "v  1 -1 0.25\n"
    "v  1  1 0.25\n"
    "v -1  1 0.25\n"
    "vt 0 0\n"
    "vt 1 0\n"
    "vt 1 1\n"
    "vt 0 1\n"
    "f 1/1 2/2 3/3\n"
    "f 1/1 3/3 4/4\n";

// A unit cube around the origin, counter-clockwise seen from outside, each
// corner with its own colour, each face mapped 0..1.
const char kCube[] =
    "v -0.5 -0.5  0.5 1 0 0\n"
    "v  0.5 -0.5  0.5 0 1 0\n"
    "v  0.5  0.5  0.5 0 0 1\n"
    "v -0.5  0.5  0.5 1 1 0\n"
    "v -0.5 -0.5 -0.5 1 0 1\n"
    "v  0.5 -0.5 -0.5 0 1 1\n"
    "v  0.5  0.5 -0.5 1 1 1\n"
    "v -0.5  0.5 -0.5 0.5 0.5 0.5\n"
    "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
    "f 1/1 2/2 3/3 4/4\n"   // +z
    "f 6/1 5/2 8/3 7/4\n"   // -z
    "f 2/1 6/2 7/3 3/4\n"   // +x
    "f 5/1 1/2 4/3 8/4\n"   // -x
    "f 4/1 3/2 7/3 8/4\n"   // +y
    "f 5/1 6/2 2/3 1/4\n";  // -y

}  // namespace

// >> conversion of the frame, the winding and the texture coordinates

TEST_F(MeshBuilderFiles, QuadIsMirroredInZAndFacesTheDemoCamera) {
    // The two triangles have six corners, but 1/1 and 3/3 occur in both, which leaves four
    // vertices.
    Mesh mesh = Convert(kQuad);
    ASSERT_EQ(mesh.vertices.size(), 4u);
    ASSERT_EQ(mesh.indices.size(), 6u);
    for (const MeshFileVertex& v : mesh.vertices) {
        EXPECT_FLOAT_EQ(v.z, -0.25f);
        EXPECT_FLOAT_EQ(v.alpha, 1.0f);
    }
    // The file's front looked towards +z; the demo's camera sits at z = -10.
    for (std::size_t t = 0; t < 2; ++t) {
        EXPECT_GT(TriangleArea(mesh, t, {0, 0, -10}, {0, 0, 0}), 0.0f) << "triangle " << t;
        // Seen from the opposite side the same triangle must have the opposite sign. This rules
        // out a result that is positive from everywhere.
        EXPECT_LT(TriangleArea(mesh, t, {0, 0, 10}, {0, 0, 0}), 0.0f) << "triangle " << t;
    }
}

TEST_F(MeshBuilderFiles, QuadKeptAsIsWithTheOption) {
    Options keep;
    keep.keepHandedness = true;
    Mesh mesh = Convert(kQuad, keep);
    ASSERT_EQ(mesh.indices.size(), 6u);
    const std::vector<uint32_t> asInFile = {0, 1, 2, 0, 2, 3};
    EXPECT_EQ(mesh.indices, asInFile);
    for (const MeshFileVertex& v : mesh.vertices) EXPECT_FLOAT_EQ(v.z, 0.25f);
    // Unchanged, its counter-clockwise front is culled by the demo's camera.
    for (std::size_t t = 0; t < 2; ++t) {
        EXPECT_LT(TriangleArea(mesh, t, {0, 0, -10}, {0, 0, 0}), 0.0f);
    }
    // Texture v is flipped either way.
    EXPECT_FLOAT_EQ(mesh.vertices[2].v, 0.0f);
    // Vertex 2 has vt 1 1 and vertex 0 has vt 0 0, so 1 - v gives 0 and 1. The option governs the
    // z mirror and the winding, not the texture coordinates.
    EXPECT_FLOAT_EQ(mesh.vertices[0].v, 1.0f);
}

// Pins the whole file layout by building the expected bytes independently of the encoder: the
// vertex count, the triangle count, nine floats per vertex, then three 32-bit indices per
// triangle. A change to the order or width of a field fails here even if the writer stays
// consistent with itself.
TEST_F(MeshBuilderFiles, QuadFileHasExactBytes) {
    Mesh mesh = Convert(kQuad);
    const std::string out = (folder / "quad.mesh").string();
    std::string error;
    ASSERT_TRUE(MeshBuilder::WriteMeshFile(out, mesh, &error)) << error;

    std::vector<unsigned char> expected;
    PutU32(&expected, 4);
    PutU32(&expected, 2);
    // Each record is the position, then u and v, then four colour channels. The vertices stay in
    // the order in which the file's corners first use them; z is negated and v is 1 minus the
    // file's value.
    const float records[4][9] = {
        {-1, -1, -0.25f, 0, 1, 1, 1, 1, 1},
        {1, -1, -0.25f, 1, 1, 1, 1, 1, 1},
        {1, 1, -0.25f, 1, 0, 1, 1, 1, 1},
        {-1, 1, -0.25f, 0, 0, 1, 1, 1, 1},
    };
    for (const auto& record : records)
        for (float f : record) PutFloat(&expected, f);
    // The file's triangles 0 1 2 and 0 2 3 have their last two corners swapped. Mirroring z alone
    // would turn the fronts round, and the swap turns them back.
    for (uint32_t index : {0u, 2u, 1u, 0u, 3u, 2u}) PutU32(&expected, index);

    const std::vector<unsigned char> actual = ReadBytes(out);
    // 8 bytes of counts, 4 * 36 of vertices and 2 * 12 of indices make 176.
    EXPECT_EQ(actual.size(), 8u + 36u * 4u + 12u * 2u);
    EXPECT_EQ(actual, expected);
    // No file with the .part suffix may remain beside the finished output.
    EXPECT_FALSE(fs::exists(out + ".part"));
}

TEST_F(MeshBuilderFiles, CubeFacesOutwardsAfterConversion) {
    Mesh mesh = Convert(kCube);
    ASSERT_EQ(mesh.indices.size(), 36u);
    for (int axis = 0; axis < 3; ++axis) {
        // The cube is symmetric about z = 0, so the mirror leaves its bounds unchanged.
        EXPECT_FLOAT_EQ(mesh.boundsMin[axis], -0.5f);
        EXPECT_FLOAT_EQ(mesh.boundsMax[axis], 0.5f);
    }
    // The outward direction comes from the triangle's own centre, so the check needs no knowledge
    // of the face order. A centre of (1/6, -1/6, -0.5) scales to (0.2, -0.2, -0.6) and rounds to
    // the -z axis; the factor 1.2 moves 0.5 clear of the rounding tie.
    for (std::size_t t = 0; t < 12; ++t) {
        Vec3 a = Position(mesh.vertices[mesh.indices[3 * t]]);
        Vec3 b = Position(mesh.vertices[mesh.indices[3 * t + 1]]);
        Vec3 c = Position(mesh.vertices[mesh.indices[3 * t + 2]]);
        Vec3 centre = {(a.x + b.x + c.x) / 3, (a.y + b.y + c.y) / 3, (a.z + b.z + c.z) / 3};
        // Look at the face along its outward axis, from outside and from inside.
        Vec3 outward = {std::round(centre.x * 1.2f), std::round(centre.y * 1.2f), std::round(centre.z * 1.2f)};
        Vec3 outside = {outward.x * 5, outward.y * 5, outward.z * 5};
        EXPECT_GT(ScreenArea(a, b, c, outside, {0, 0, 0}), 0.0f) << "triangle " << t;
        EXPECT_LT(ScreenArea(a, b, c, {0, 0, 0}, outside), 0.0f) << "triangle " << t;
    }
}

TEST_F(MeshBuilderFiles, CubeWeldsCornersSharingPositionTexcoordAndColour) {
    // 24 corners of faces; a corner welds with another face's corner where
    // both use the same texture coordinate: corners 5 to 8 do so once each
    // (corner 5 has texcoord 1 on the -x and the -y face, for instance).
    Mesh mesh = Convert(kCube);
    // Corners 1 to 4 have three different texture coordinates each and give 12 vertices; corners 5
    // to 8 have two each and give 8.
    EXPECT_EQ(mesh.vertices.size(), 20u);

    // The +z face, mirrored to -z, keeps its corner colours.
    bool foundRed = false;
    // The file's corner 1 is red at z = 0.5 and moves to z = -0.5. It survives as several
    // vertices, one per texture coordinate, and each must keep the colour. The flag catches the
    // case where no vertex matches and the loop would check nothing.
    for (const MeshFileVertex& v : mesh.vertices) {
        if (v.x == -0.5f && v.y == -0.5f && v.z == -0.5f) {
            EXPECT_EQ(v.red, 1.0f);
            EXPECT_EQ(v.green, 0.0f);
            EXPECT_EQ(v.blue, 0.0f);
            foundRed = true;
        }
    }
    EXPECT_TRUE(foundRed);
}

// Each row isolates one part of the weld key or one polygon size. Position, texture coordinate and
// colour must all agree for two corners to merge: in the texcoord row, corner 3 is used as 3/1 and
// 3/2 and counts twice, giving 5. A polygon of n corners gives n - 2 triangles, and group names do
// not split the mesh.
TEST_F(MeshBuilderFiles, WeldingCountsAndTriangulation) {
    struct Case {
        const char* name;
        std::string obj;
        std::size_t vertices;
        std::size_t triangles;
    };
    const std::string square = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n";
    const Case cases[] = {
        {"cube without texcoords welds to its 8 corners",
         "v -1 -1 1\nv 1 -1 1\nv 1 1 1\nv -1 1 1\nv -1 -1 -1\nv 1 -1 -1\nv 1 1 -1\nv -1 1 -1\n"
         "f 1 2 3 4\nf 6 5 8 7\nf 2 6 7 3\nf 5 1 4 8\nf 4 3 7 8\nf 5 6 2 1\n",
         8, 12},
        {"a repeated position line welds", square + "v 1 1 0\nf 1 2 3\nf 1 5 4\n", 4, 2},
        {"a differing colour keeps vertices apart",
         "v 0 0 0\nv 1 0 0\nv 1 1 0 1 1 1\nv 1 1 0 1 0 0\nf 1 2 3\nf 1 2 4\n", 4, 2},
        {"a differing texcoord keeps vertices apart", square + "vt 0 0\nvt 1 1\nf 1/1 2/1 3/1\nf 1/1 3/2 4/1\n", 5, 2},
        {"-0 and +0 weld", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv -0 1 -0\nf 1 2 3\nf 1 2 4\n", 3, 2},
        {"a quad gives two triangles", square + "f 1 2 3 4\n", 4, 2},
        {"a pentagon gives three triangles", square + "v 0.5 1.5 0\nf 1 2 3 5 4\n", 5, 3},
        {"faces of several groups join", square + "o a\nf 1 2 3\no b\nf 1 3 4\n", 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mesh mesh = Convert(c.obj);
        EXPECT_EQ(mesh.vertices.size(), c.vertices);
        EXPECT_EQ(mesh.indices.size(), 3 * c.triangles);
    }
}

TEST_F(MeshBuilderFiles, PolygonsKeepTheirFrontAfterTriangulation) {
    // A hexagon in the xy plane, counter-clockwise seen from +z.
    std::ostringstream obj;
    for (int i = 0; i < 6; ++i) {
        const double angle = i * 3.14159265358979 / 3;
        obj << "v " << std::cos(angle) << " " << std::sin(angle) << " 0\n";
    }
    obj << "f 1 2 3 4 5 6\n";
    Mesh mesh = Convert(obj.str());
    // Six corners give four triangles, hence 12 indices. Each triangle is checked by itself,
    // because one turned the wrong way would leave the counts correct.
    ASSERT_EQ(mesh.indices.size(), 12u);
    for (std::size_t t = 0; t < 4; ++t) {
        EXPECT_GT(TriangleArea(mesh, t, {0, 0, -10}, {0, 0, 0}), 0.0f) << "triangle " << t;
    }
}

TEST_F(MeshBuilderFiles, TextureCoordinatesAndColours) {
    Mesh mesh;
    std::string error;
    std::vector<std::string> warnings;
    ASSERT_TRUE(MeshBuilder::ConvertObjFile(Write("model.obj",
                                                  "v 1 2 3 1 0.5 0\n"
                                                  "v 4 5 6\n"
                                                  "v 7 8 9 0.25 0.75 2\n"
                                                  "vt 0.25 0.75\n"
                                                  "vt 3.5 -1\n"
                                                  "f 1/1 2/2 3\n"),
                                            Options(), &mesh, &error, &warnings))
        << error;
    // Only the third vertex has a channel outside the range, a blue of 2, so one warning counts
    // one vertex. The value itself still reaches the mesh unchanged, as the last checks show.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("1 vertex has colour channels outside 0 to 1"), std::string::npos) << warnings[0];
    ASSERT_EQ(mesh.vertices.size(), 3u);
    // Corners in file order: the first stays first.
    const MeshFileVertex& a = mesh.vertices[0];
    EXPECT_FLOAT_EQ(a.x, 1);
    EXPECT_FLOAT_EQ(a.y, 2);
    EXPECT_FLOAT_EQ(a.z, -3);
    EXPECT_FLOAT_EQ(a.u, 0.25f);
    EXPECT_FLOAT_EQ(a.v, 0.25f);
    EXPECT_FLOAT_EQ(a.red, 1);
    EXPECT_FLOAT_EQ(a.green, 0.5f);
    EXPECT_FLOAT_EQ(a.blue, 0);

    const MeshFileVertex& b = mesh.vertices[1];  // no colour: white
    EXPECT_FLOAT_EQ(b.u, 3.5f);                  // repeats beyond 1 are kept
    EXPECT_FLOAT_EQ(b.v, 2.0f);
    EXPECT_FLOAT_EQ(b.red, 1);
    EXPECT_FLOAT_EQ(b.green, 1);
    EXPECT_FLOAT_EQ(b.blue, 1);

    const MeshFileVertex& c = mesh.vertices[2];  // no texcoord: the file's origin
    EXPECT_FLOAT_EQ(c.u, 0);
    EXPECT_FLOAT_EQ(c.v, 1);
    EXPECT_FLOAT_EQ(c.blue, 2);  // colours pass unclamped
    EXPECT_FLOAT_EQ(c.alpha, 1);
}

// >> refusals

TEST_F(MeshBuilderFiles, BrokenModelsAreRefusedWithTheirReason) {
    struct Case {
        const char* name;
        std::string obj;
        std::string message;  // a part of the message
    };
    const std::string triangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
    const Case cases[] = {
        {"empty file", "", "has no triangles"},
        {"vertices only", triangle, "has no triangles"},
        {"lines and points only", triangle + "l 1 2\np 3\n", "has no triangles"},
        {"faces of two corners", triangle + "f 1 2\n", "has no triangles"},
        {"vertex index beyond the end", triangle + "f 1 2 9\n",
         "triangle 1 uses vertex 9, but the file has 3 vertices"},
        {"relative vertex index before the first", triangle + "f -1 -2 -7\n", "uses a vertex before the first"},
        {"texcoord index beyond the end", triangle + "vt 0 0\nf 1/1 2/1 3/4\n",
         "uses texture coordinate 4, but the file has 1 texture coordinate"},
        {"vertex index zero, with its line", triangle + "\n# comment\nf 0 1 2\n", "broken.obj:6: "},
        {"a coordinate beyond float range", "v 1e40 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", "not a finite number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = Refusal(c.obj);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_NE(message.find("broken.obj"), std::string::npos) << message;
    }
}

TEST_F(MeshBuilderFiles, MissingFileOrAFolderIsRefused) {
    Mesh mesh;
    std::string error;
    const std::string path = (folder / "nothing-here.obj").string();
    EXPECT_FALSE(MeshBuilder::ConvertObjFile(path, Options(), &mesh, &error, nullptr));
    // Whole messages are compared here, not fragments. As error is reused between the calls, this
    // also shows that each refusal replaces the earlier text instead of adding to it.
    EXPECT_EQ(error, path + ": cannot open the file (No such file or directory)");
    EXPECT_FALSE(MeshBuilder::ConvertObjFile(folder.string(), Options(), &mesh, &error, nullptr));
    EXPECT_EQ(error, folder.string() + ": is a folder, not an OBJ file");
    // A pipe would block the reader; a device may never end. Both are refused unopened.
    const std::string pipe = (folder / "pipe.obj").string();
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::string device = (folder / "device.obj").string();
    // The link gives the folder a name that leads to an endless device without the privileges
    // needed to create a device node.
    fs::create_symlink("/dev/zero", device);
    for (const std::string& special : {pipe, device}) {
        EXPECT_FALSE(MeshBuilder::ConvertObjFile(special, Options(), &mesh, &error, nullptr));
        EXPECT_EQ(error, special + ": is not a regular file");
    }
}

// CheckLimits takes bare counts, so limits near 2 GiB can be tested without building such a mesh.
TEST(MeshBuilderLimits, CountsAndSizesBeyondTheFileFields) {
    struct Case {
        uint64_t vertices, triangles;
        bool fits;
        const char* message;
    };
    const uint64_t int32Max = 2147483647u;
    // This is 59652323 vertices, or 2147483636 bytes with the 8-byte header; one more vertex makes
    // 2147483672, past the limit. For triangles alone, 178956970 is the first count too large, at
    // 2147483648 bytes.
    const uint64_t mostVertices = (int32Max - 8) / 36;  // the largest file below 2 GiB
    // Where a count itself exceeds the signed 32-bit range, the message must name that count and
    // not the byte size. The last row matters because multiplying such counts by their record
    // sizes wraps around in 64 bits.
    const Case cases[] = {
        {24, 12, true, ""},
        {mostVertices, 0, true, ""},
        {mostVertices + 1, 0, false, "bytes long"},
        {0, (int32Max - 8) / 12 + 1, false, "bytes long"},
        {int32Max + 1, 1, false, "2147483648 vertices"},
        {1, int32Max + 1, false, "2147483648 triangles"},
        {UINT64_MAX, UINT64_MAX, false, "vertices"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.vertices) + " vertices, " + std::to_string(c.triangles) + " triangles");
        std::string error;
        EXPECT_EQ(MeshBuilder::CheckLimits(c.vertices, c.triangles, &error), c.fits);
        // An empty fragment is found at position 0 of any text, so the rows that fit rest on the
        // return value alone.
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST_F(MeshBuilderFiles, UnwritableOutputLeavesNoFile) {
    Mesh mesh = Convert(kQuad);
    std::string error;
    const std::string out = (folder / "no-such-folder" / "quad.mesh").string();
    EXPECT_FALSE(MeshBuilder::WriteMeshFile(out, mesh, &error));
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;

    Mesh broken = mesh;
    // With four vertices the valid indices are 0 to 3, so 4 is the first one outside. The target
    // folder exists this time, which leaves the bad index as the reason for the refusal.
    broken.indices.back() = 4;
    EXPECT_FALSE(MeshBuilder::WriteMeshFile((folder / "b.mesh").string(), broken, &error));
    EXPECT_FALSE(fs::exists(folder / "b.mesh"));
}

// >> the command-line tool

class MeshBuilderTool : public MeshBuilderFiles {
protected:
    struct Run {
        int code;
        std::string out, err;
    };
    // The arguments go to the shell unchanged, so paths in them must already be quoted.
    // std::system waits for the command, so both output files are complete when they are read, and
    // their text is copied into the result before a later run overwrites them.
    Run RunTool(const std::string& arguments) {
        const std::string outPath = (folder / "stdout.txt").string();
        const std::string errPath = (folder / "stderr.txt").string();
        const std::string command =
            std::string("'") + MESH_BUILDER_PATH + "' " + arguments + " >'" + outPath + "' 2>'" + errPath + "'";
        const int status = std::system(command.c_str());
        Run run;
        // The status packs more than the exit code and has to be unpacked. A run that did not exit
        // normally yields -1, which no test expects.
        run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        auto slurp = [](const std::string& path) {
            std::ifstream in(path);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        run.out = slurp(outPath);
        run.err = slurp(errPath);
        return run;
    }
    // The single quotes keep spaces and shell characters in the folder's path intact; the name
    // must not contain a single quote itself.
    std::string Quoted(const std::string& name) { return "'" + (folder / name).string() + "'"; }
};

TEST_F(MeshBuilderTool, WritesTheMeshAndSaysWhatItWrote) {
    Write("quad.obj", kQuad);
    Run run = RunTool(Quoted("quad.obj") + " " + Quoted("quad.mesh"));
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("quad.mesh: 4 vertices, 2 triangles, 176 bytes"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("x -1 to 1, y -1 to 1, z -0.25 to -0.25"), std::string::npos) << run.out;
    EXPECT_EQ(ReadBytes((folder / "quad.mesh").string()).size(), 176u);

    Run kept = RunTool("--keep-handedness -q " + Quoted("quad.obj") + " " + Quoted("kept.mesh"));
    EXPECT_EQ(kept.code, 0) << kept.err;
    EXPECT_EQ(kept.out, "");
    Mesh expected = Convert(kQuad, Options{true});
    // The program's file must equal, byte for byte, the library's encoding of the same quad with
    // its handedness kept. This ties the command-line switch to the option.
    EXPECT_EQ(ReadBytes((folder / "kept.mesh").string()), MeshBuilder::EncodeMeshFile(expected));
}

TEST_F(MeshBuilderTool, ExitCodesAndMessages) {
    Write("quad.obj", kQuad);
    Write("empty.obj", "v 0 0 0\n");
    struct Case {
        const char* name;
        std::string arguments;
        int code;
        std::string inErr;  // a part of the standard error, or of the output for --help
    };
    // The codes separate the kinds of failure: 1 for a model that is refused, 2 for a wrong
    // command line, 3 for a file that cannot be read or written. Quoted("") names the temporary
    // folder itself, with a trailing slash, so that row's fragment starts at the colon.
    const Case cases[] = {
        {"help", "--help", 0, "usage: mesh-builder"},
        {"unknown option", "--frobnicate " + Quoted("quad.obj") + " " + Quoted("q.mesh"), 2,
         "unknown option '--frobnicate'"},
        {"no files", "", 2, "expected an input and an output file"},
        {"one file", Quoted("quad.obj"), 2, "expected an input and an output file"},
        {"three files", Quoted("quad.obj") + " a b", 2, "too many files: 'b'"},
        {"missing input", Quoted("missing.obj") + " " + Quoted("q.mesh"), 3, "missing.obj: cannot read the file"},
        {"a folder as input", Quoted("") + " " + Quoted("q.mesh"), 3, ": cannot read the file (it is a folder)"},
        {"no triangles", Quoted("empty.obj") + " " + Quoted("q.mesh"), 1, "has no triangles"},
        {"unwritable output", Quoted("quad.obj") + " " + Quoted("none/q.mesh"), 3, "cannot create the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Run run = RunTool(c.arguments);
        EXPECT_EQ(run.code, c.code);
        const std::string& text = c.code == 0 ? run.out : run.err;
        EXPECT_NE(text.find(c.inErr), std::string::npos) << text;
    }
    // The failing rows share this output name, so one check after the loop covers them all.
    EXPECT_FALSE(fs::exists(folder / "q.mesh"));
}

// >> the demo's own models

namespace {

// Uses the default options, so the models are examined as the demo's left-handed frame has them,
// with their fronts towards -z.
Mesh ConvertModel(const std::string& name) {
    Mesh mesh;
    std::string error;
    EXPECT_TRUE(
        MeshBuilder::ConvertObjFile(std::string(DEMO_MODELS_DIR) + "/" + name, Options(), &mesh, &error, nullptr))
        << error;
    return mesh;
}

// Six times the enclosed volume, positive when the triangles face outwards
// (a part wound the wrong way round subtracts its volume).
double SignedVolume(const Mesh& mesh) {
    double sum = 0;
    for (std::size_t i = 0; i < mesh.indices.size(); i += 3) {
        // Each term is six times the signed volume of the tetrahedron between the origin and one
        // triangle. For a closed mesh the parts outside the surface cancel, wherever the origin
        // lies. Mirroring z and swapping two corners each flip the sign, so a converted model
        // keeps a positive volume.
        sum += Dot(Position(mesh.vertices[mesh.indices[i]]),
                   Cross(Position(mesh.vertices[mesh.indices[i + 1]]), Position(mesh.vertices[mesh.indices[i + 2]])));
    }
    // The division turns the sum into the volume itself, which is why a unit cube is expected to
    // give 1.0.
    return sum / 6;
}

}  // namespace

TEST(MeshBuilderModels, CubeIsAUnitCubeAroundTheOrigin) {
    Mesh cube = ConvertModel("cube.obj");
    // Six faces of four corners with no welding between faces, unlike the 20 vertices of the small
    // cube above.
    EXPECT_EQ(cube.vertices.size(), 24u);
    ASSERT_EQ(cube.indices.size(), 36u);
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_FLOAT_EQ(cube.boundsMin[axis], -0.5f);
        EXPECT_FLOAT_EQ(cube.boundsMax[axis], 0.5f);
    }
    EXPECT_NEAR(SignedVolume(cube), 1.0, 1e-5);
    // Its face towards the camera shows the whole texture upright.
    int frontCorners = 0;
    for (std::size_t i = 0; i < cube.indices.size(); i += 3) {
        const MeshFileVertex* corners[3] = {&cube.vertices[cube.indices[i]], &cube.vertices[cube.indices[i + 1]],
                                            &cube.vertices[cube.indices[i + 2]]};
        // Keeps only triangles lying wholly in the front plane. The exact comparison works because
        // -0.5 has an exact float representation.
        if (corners[0]->z != -0.5f || corners[1]->z != -0.5f || corners[2]->z != -0.5f) continue;
        for (const MeshFileVertex* v : corners) {
            EXPECT_FLOAT_EQ(v->u, v->x + 0.5f);
            // The top edge, y = 0.5, must have v = 0 and the bottom edge v = 1, while u runs from
            // 0 at x = -0.5 to 1 at x = 0.5.
            EXPECT_FLOAT_EQ(v->v, 0.5f - v->y);
            ++frontCorners;
        }
    }
    // Two triangles of three corners each; without this count, a cube with no front face would
    // pass the loop unchecked.
    EXPECT_EQ(frontCorners, 6);
}

TEST(MeshBuilderModels, PlaneIsAFloorUnderTheCube) {
    Mesh plane = ConvertModel("plane.obj");
    EXPECT_FLOAT_EQ(plane.boundsMin[1], -0.5f);
    // Equal lower and upper bounds in y make the plane flat, at the height of the unit cube's
    // underside.
    EXPECT_FLOAT_EQ(plane.boundsMax[1], -0.5f);
    EXPECT_LE(plane.boundsMin[0], -5.0f);
    EXPECT_GE(plane.boundsMax[0], 5.0f);
    EXPECT_LE(plane.boundsMin[2], -5.0f);
    EXPECT_GE(plane.boundsMax[2], 5.0f);
    float largestU = 0;
    for (const MeshFileVertex& v : plane.vertices) largestU = std::fmax(largestU, v.u);
    EXPECT_GT(largestU, 2.0f);  // the texture repeats
    for (std::size_t t = 0; t < plane.indices.size() / 3; ++t) {
        // Seen from straight above, each triangle must be clockwise, otherwise culling would leave
        // a hole in the floor.
        ASSERT_GT(TriangleArea(plane, t, {0, 10, 0}, {0, -0.5f, 0}), 0.0f) << "triangle " << t;
    }
}

TEST(MeshBuilderModels, CatStandsOnTheFloorFacingTheCamera) {
    Mesh cat = ConvertModel("cat.obj");
    const std::size_t triangles = cat.indices.size() / 3;
    EXPECT_GE(triangles, 2000u);
    EXPECT_LE(triangles, 8000u);
    EXPECT_NEAR(cat.boundsMin[1], -0.5f, 1e-4);
    const float height = cat.boundsMax[1] - cat.boundsMin[1];
    EXPECT_GE(height, 1.0f);
    EXPECT_LE(height, 1.5f);
    // It fits between its neighbours at x = 0 and x = 3 (the cube and the cat).
    EXPECT_GT(cat.boundsMin[0], -1.0f);
    EXPECT_LT(cat.boundsMax[0], 1.0f);
    EXPECT_GT(SignedVolume(cat), 0.05);
    // The head looks towards the camera (-z): its face, with the nose and the
    // eyes, reaches further forward than the back of the head reaches back.
    float front = 0, back = 0;
    for (const MeshFileVertex& v : cat.vertices) {
        // Leaves out everything less than 0.7 above the floor at -0.5, so that paws, body or a low
        // tail cannot decide the comparison.
        if (v.y < 0.2f) continue;
        front = std::fmin(front, v.z);
        back = std::fmax(back, v.z);
    }
    // front is zero or negative and back zero or positive, as both start at 0. With front = -0.4
    // and back = 0.3 the check is 0.4 > 0.35 and passes; a head centred on z = 0 would fail.
    EXPECT_GT(-front, back + 0.05f);
}
