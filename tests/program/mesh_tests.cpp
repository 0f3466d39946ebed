// Meshes as the program loads them from data/ and hands them to the device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "testing/testing.h"

namespace {

using standin::FaultRule;
using standin::testing::RunOptions;
using standin::testing::RunResult;

// Each test writes a mesh file byte by byte into a temporary run folder, runs the whole program
// there and checks what comes out. MeshFile builds the bytes from this nine-float, 36-byte record,
// and RunWithCube puts them in place of the cube and runs the program. The outcome is judged by
// message boxes, frame count, call log and a copy of the live device buffers. Two parameterized
// suites cover malformed files and failing Direct3D calls, while the single tests cover unreadable
// paths, buffer contents, colour packing and the shared vertex declaration.
struct Vertex {
    float x, y, z, u, v, r, g, b, a;
};

// The counts are written as given and never compared with the vectors, so a case can claim 100000
// vertices and supply three. A consistent file is 8 + 36 * v + 12 * t bytes long: 128 for one
// triangle with three vertices.
std::string MeshFile(std::int32_t v, std::int32_t t, const std::vector<Vertex>& vertices,
                     const std::vector<std::uint32_t>& indices) {
    // Room for the two 4-byte counts, which the memcpy calls below fill in; the vertex records
    // start at byte 8 and the indices follow them directly.
    std::string bytes(8, '\0');
    std::memcpy(&bytes[0], &v, 4);
    std::memcpy(&bytes[4], &t, 4);
    bytes.append(reinterpret_cast<const char*>(vertices.data()), vertices.size() * sizeof(Vertex));
    bytes.append(reinterpret_cast<const char*>(indices.data()), indices.size() * 4);
    return bytes;
}

// The first vertex has alpha 0 and the others 1.
const std::vector<Vertex> kTriangle = {{0, 0, 0, 0, 0, 1, 0.5f, 0, 0}, {1, 0, 0, 1, 0, 0, 1, 0, 1}, {0, 1, 0, 0, 1, 0, 0, 1, 1}};

struct Captured {
    RunResult result;
    std::vector<standin::d3d9::BufferView> buffers;  // alive at the first frame
};

// Runs the program with `cube` as data/cube.mesh and the shipped plane and cat.
Captured RunWithCube(const std::string& cube, std::vector<FaultRule> faults = {}, bool log = false) {
    testsupport::RunFolder folder;
    folder.Write("data/cube.mesh", cube);
    Captured captured;
    RunOptions options;
    options.folder = folder.Path();
    options.faults = std::move(faults);
    options.logCalls = log;
    // Buffers have to be copied while the program is still running, since none is left alive once
    // Run returns. If no frame is presented, the list stays empty.
    options.afterFrame = [&](int, HWND) { captured.buffers = standin::testing::LiveBuffers(); };
    captured.result = standin::testing::Run(options);
    // These two checks apply to every caller: even a refused mesh or a failed device call must end
    // with exit code 0 and leave no object behind.
    EXPECT_EQ(captured.result.exitCode, 0);
    EXPECT_EQ(captured.result.liveObjects, 0);
    return captured;
}

// One mesh file and its expected outcome. The problem holds just the end of the message, because
// the test puts the path in front of it.
struct FileCase {
    const char* name;
    std::string bytes;
    const char* problem;  // null when the mesh is good
};

// GoogleTest calls this to describe a parameter, so a failure shows the case name and not the raw
// bytes of the struct.
void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

class MeshFiles : public testing::TestWithParam<FileCase> {};

TEST_P(MeshFiles, AreBuiltOrRefusedWithOneMessage) {
    const FileCase& c = GetParam();
    const Captured run = RunWithCube(c.bytes);
    if (!c.problem) {
        EXPECT_TRUE(run.result.messageBoxes.empty());
        EXPECT_EQ(run.result.framesPresented, 1);
        return;
    }
    EXPECT_EQ(run.result.framesPresented, 0);
    // An ASSERT, because the next line indexes the first box and must not run on an empty list.
    ASSERT_EQ(run.result.messageBoxes.size(), 1u);
    const auto& box = run.result.messageBoxes[0];
    EXPECT_EQ(box.caption, "No Mesh");
    EXPECT_EQ(box.type, static_cast<UINT>(MB_OK | MB_ICONERROR));
    // The box belongs to the program's window, so the window must already exist when the meshes
    // are loaded.
    EXPECT_EQ(box.owner, run.result.windows.at(0).handle);
    EXPECT_EQ(box.text, std::string("The mesh file data/cube.mesh ") + c.problem);
}

// The drop must not exceed the length, as the unsigned subtraction would wrap and substr would
// then return the whole string.
std::string Truncated(std::string bytes, std::size_t drop) { return bytes.substr(0, bytes.size() - drop); }

// The needed sizes follow from 8 + 36 * v + 12 * t: 3 vertices and 1 triangle need 128 bytes,
// 100000 and 3 need 3600044. A longer file is accepted, a shorter one refused. Counts too big for
// a buffer get their own message, not the length one. Indices must stay below the vertex count, so
// with 3 vertices index 3 is the first bad value.
INSTANTIATE_TEST_SUITE_P(
    Files, MeshFiles,
    testing::Values(
        FileCase{"Good", MeshFile(3, 1, kTriangle, {0, 1, 2}), nullptr},
        FileCase{"TrailingBytes", MeshFile(3, 1, kTriangle, {0, 1, 2}) + "trailing bytes", nullptr},
        FileCase{"LastIndexOneShort", Truncated(MeshFile(3, 1, kTriangle, {0, 1, 2}), 1),
                 "is 127 bytes long but its counts (3 vertices, 1 triangle) need 128"},
        FileCase{"VerticesCut", MeshFile(3, 1, {kTriangle[0]}, {}),
                 "is 44 bytes long but its counts (3 vertices, 1 triangle) need 128"},
        FileCase{"NoCounts", "abc", "is too short to hold its vertex and triangle counts"},
        FileCase{"NegativeVertices", MeshFile(-1, 0, {}, {}), "has a negative count (-1 vertices, 0 triangles)"},
        FileCase{"NegativeTriangles", MeshFile(3, -5, kTriangle, {}), "has a negative count (3 vertices, -5 triangles)"},
        FileCase{"HugeCounts", MeshFile(0x7FFFFFFF, 0x7FFFFFFF, kTriangle, {0, 1, 2}),
                 "has more vertices or triangles (2147483647, 2147483647) than a buffer can hold"},
        FileCase{"CountsBeyondTheFile", MeshFile(100000, 3, kTriangle, {0, 1, 2}),
                 "is 128 bytes long but its counts (100000 vertices, 3 triangles) need 3600044"},
        FileCase{"IndexEqualToVertexCount", MeshFile(3, 1, kTriangle, {0, 3, 2}),
                 "has index 3 in triangle 0, but only 3 vertices"}),
    [](const testing::TestParamInfo<FileCase>& info) { return info.param.name; });

TEST(Mesh, FolderInPlaceOfAFileIsRefused) {
    testsupport::RunFolder folder;
    // The shipped file has to go first, since a folder cannot be made under a name that a file
    // still holds.
    std::remove((folder / "data/cat.mesh").c_str());
    folder.MakeFolder("data/cat.mesh");
    RunOptions options;
    options.folder = folder.Path();
    const RunResult result = standin::testing::Run(options);
    ASSERT_EQ(result.messageBoxes.size(), 1u);
    EXPECT_EQ(result.messageBoxes[0].text, "The mesh file data/cat.mesh is a folder, not a file");
}

TEST(Mesh, MissingFileIsRefused) {
    testsupport::RunFolder folder;
    std::remove((folder / "data/plane.mesh").c_str());
    RunOptions options;
    options.folder = folder.Path();
    const RunResult result = standin::testing::Run(options);
    ASSERT_EQ(result.messageBoxes.size(), 1u);
    EXPECT_EQ(result.messageBoxes[0].text, "The mesh file data/plane.mesh cannot be opened: No such file or directory");
    EXPECT_EQ(result.framesPresented, 0);
    EXPECT_EQ(result.liveObjects, 0);
}

// The buffers hold 24 bytes per vertex and 12 per triangle: positions and texture coordinates bit for
// bit, colours packed, indices unchanged. With two vertices the indices start at byte 80.
TEST(Mesh, BuffersHoldTheConvertedRecordsAndTheIndices) {
    // The -0.0f matters: it equals 0.0f as a number but differs in its sign bit, so only a bitwise
    // copy passes the memcmp below.
    const std::vector<Vertex> two = {{1.5f, -2, 3, 0.25f, 0.75f, 1, 0.5f, 0, 0}, {-0.0f, 7, 8, 9, 10, 0, 0, 1, 1}};
    const std::string file = MeshFile(2, 2, two, {0, 1, 1, 1, 0, 0});
    ASSERT_EQ(file.size(), 8u + 72 + 24);
    const Captured run = RunWithCube(file);
    ASSERT_TRUE(run.result.messageBoxes.empty());
    // The cube's vertex and index buffers are expected first in the list; the other meshes'
    // buffers may follow, hence at least two.
    ASSERT_GE(run.buffers.size(), 2u);
    const auto& vertices = run.buffers[0];
    const auto& indices = run.buffers[1];
    ASSERT_EQ(vertices.type, D3DRTYPE_VERTEXBUFFER);
    ASSERT_EQ(vertices.bytes.size(), 48u);
    ASSERT_EQ(indices.type, D3DRTYPE_INDEXBUFFER);
    EXPECT_EQ(indices.format, D3DFMT_INDEX32);
    ASSERT_EQ(indices.bytes.size(), 24u);
    EXPECT_EQ(std::memcmp(indices.bytes.data(), file.data() + 80, 24), 0);
    for (int i = 0; i < 2; ++i) {
        // The first 20 bytes of both records are the same five floats, x, y, z, u and v. The
        // packed colour follows in the buffer, where the file has four more floats.
        EXPECT_EQ(std::memcmp(vertices.bytes.data() + 24 * i, &two[i], 20), 0) << "vertex " << i;
    }
    std::uint32_t color0, color1;
    std::memcpy(&color0, vertices.bytes.data() + 20, 4);
    std::memcpy(&color1, vertices.bytes.data() + 44, 4);
    EXPECT_EQ(color0, 0xFFFF7F00u);  // 0.5 * 255 = 127.5 truncates; alpha 0 in the file gives 255
    EXPECT_EQ(color1, 0xFF0000FFu);
    // Hardware vertex processing: write-only buffers, nothing more.
    EXPECT_EQ(vertices.usage, static_cast<DWORD>(D3DUSAGE_WRITEONLY));
    EXPECT_EQ(indices.usage, static_cast<DWORD>(D3DUSAGE_WRITEONLY));
}

// Each channel is multiplied by 255, truncated toward zero and cut to its low byte. So 2.0 gives
// 510 and then 254, while -0.5 gives -127.5, then -127, then 129. NaN, the infinities and 1e10 are
// expected to give 0.
TEST(Mesh, ColourChannelsTruncateAndWrapWithoutClamping) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Channel {
        float value;
        std::uint8_t byte;
    };
    // The last value scales to 8421504, which is 0x808080, so its low byte is 128.
    const std::vector<Channel> channels = {{1.0f, 255}, {0.5f, 127}, {0.0f, 0},   {2.0f, 254},  {-0.5f, 129},
                                           {nan, 0},    {inf, 0},    {-inf, 0},   {1e10f, 0},   {-1.0f, 1},
                                           {0.999f, 254}, {-0.0f, 0}, {8421504.0f / 255.0f, 128}};
    std::vector<Vertex> vertices;
    std::vector<std::uint32_t> indices;
    // The value goes into red and blue with green left at 0, so bits spilling from one channel
    // into another would show. Alpha is 0.5 in the file, yet the expected colour has 0xFF.
    for (const Channel& c : channels) vertices.push_back({0, 0, 0, 0, 0, c.value, 0, c.value, 0.5f});
    // Thirteen vertices make four triangles, starting at 0, 3, 6 and 9. The thirteenth vertex
    // belongs to no triangle but its converted colour is still checked.
    for (std::uint32_t i = 0; i + 2 < vertices.size(); i += 3) indices.insert(indices.end(), {i, i + 1, i + 2});
    const Captured run = RunWithCube(
        MeshFile(static_cast<int>(vertices.size()), static_cast<int>(indices.size() / 3), vertices, indices));
    ASSERT_TRUE(run.result.messageBoxes.empty());
    const auto& buffer = run.buffers.at(0);
    for (std::size_t i = 0; i < channels.size(); ++i) {
        std::uint32_t color;
        std::memcpy(&color, buffer.bytes.data() + 24 * i + 20, 4);
        EXPECT_EQ(color, 0xFF000000u | (channels[i].byte << 16) | channels[i].byte) << "channel " << channels[i].value;
    }
}

TEST(Mesh, ThreeMeshesShareOneDeclarationThatStaysCurrent) {
    const Captured run = RunWithCube(MeshFile(3, 1, kTriangle, {0, 1, 2}), {}, true);
    const auto& log = run.result.callLog;
    int created = 0, set = 0, unset = 0;
    std::string id;
    for (const std::string& entry : log) {
        // Dropping the 7 characters of "create " leaves the object's logged name, which later set
        // calls must repeat. The comma keeps both actions under the one if.
        if (entry.rfind("create IDirect3DVertexDeclaration9", 0) == 0) ++created, id = entry.substr(7);
        if (entry.rfind("SetVertexDeclaration IDirect3DVertexDeclaration9", 0) == 0) {
            ++set;
            EXPECT_EQ(entry, "SetVertexDeclaration " + id);
        }
        if (entry == "SetVertexDeclaration null") ++unset;
    }
    EXPECT_EQ(created, 1);
    // One call for each of the three meshes, all naming the single declaration.
    EXPECT_EQ(set, 3);
    EXPECT_EQ(unset, 1);  // at shut-down, before the declaration is released
}

// A device call to make fail, the number of the call at which failing starts, and the message box
// expected. A number above 1 lets earlier calls succeed, so the failure comes when other objects
// already exist and RunWithCube's leak check covers their release.
struct BufferFailure {
    const char* call;
    int fromCall;
    const char* text;
    const char* caption;
};

// This suite has no name generator, so its tests are numbered; printing the call tells which one
// failed.
void PrintTo(const BufferFailure& c, std::ostream* out) { *out << c.call; }

class MeshFailures : public testing::TestWithParam<BufferFailure> {};

TEST_P(MeshFailures, ShowTheirMessageAndEndTheProgram) {
    const BufferFailure& c = GetParam();
    // The cube is well formed, so the injected fault is the only reason for a message.
    const Captured run = RunWithCube(MeshFile(3, 1, kTriangle, {0, 1, 2}), {{c.call, c.fromCall}}, true);
    EXPECT_EQ(run.result.framesPresented, 0);
    ASSERT_EQ(run.result.messageBoxes.size(), 1u);
    EXPECT_EQ(run.result.messageBoxes[0].text, c.text);
    EXPECT_EQ(run.result.messageBoxes[0].caption, c.caption);
    EXPECT_EQ(run.result.messageBoxes[0].type, static_cast<UINT>(MB_ICONERROR));
    EXPECT_EQ(run.result.messageBoxes[0].owner, run.result.windows.at(0).handle);
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, MeshFailures,
    testing::Values(
        BufferFailure{"IDirect3DDevice9::GetCreationParameters", 1, "DirectX failed to get device creation parameters",
                      "No Vertex Buffer"},
        BufferFailure{"IDirect3DDevice9::CreateVertexDeclaration", 1,
                      "DirectX failed to create a Direct3D9 vertex declaration", "No Vertex Declaration"},
        BufferFailure{"IDirect3DDevice9::SetVertexDeclaration", 2, "DirectX failed to set the vertex declaration",
                      "No Vertex Declaration"},
        BufferFailure{"IDirect3DDevice9::CreateVertexBuffer", 3, "DirectX failed to create a vertex buffer",
                      "No Vertex Buffer"},
        BufferFailure{"IDirect3DVertexBuffer9::Lock", 1, "DirectX failed to lock the vertex buffer", "No Vertex Buffer"},
        BufferFailure{"IDirect3DVertexBuffer9::Unlock", 1, "DirectX failed to unlock the vertex buffer",
                      "No Vertex Buffer"},
        BufferFailure{"IDirect3DDevice9::CreateIndexBuffer", 2, "DirectX failed to create an index buffer",
                      "No Index Buffer"},
        BufferFailure{"IDirect3DIndexBuffer9::Lock", 1, "DirectX failed to lock the index buffer", "No Index Buffer"},
        BufferFailure{"IDirect3DIndexBuffer9::Unlock", 3, "DirectX failed to unlock the index buffer",
                      "No Index Buffer"}));

// A mesh whose first step failed made no buffer; its destruction frees only its file image.
TEST(Mesh, FailedFirstStepCreatesAndReleasesNoBuffer) {
    const Captured run =
        RunWithCube(MeshFile(3, 1, kTriangle, {0, 1, 2}), {{"IDirect3DDevice9::GetCreationParameters", 1}}, true);
    // The search looks anywhere in an entry, so creating, using or destroying a buffer would all
    // be caught if the entry names its interface.
    for (const std::string& entry : run.result.callLog) {
        EXPECT_EQ(entry.find("IDirect3DVertexBuffer9"), std::string::npos) << entry;
        EXPECT_EQ(entry.find("IDirect3DIndexBuffer9"), std::string::npos) << entry;
    }
}

}  // namespace
