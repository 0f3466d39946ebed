// The scene as the program draws it: the four draws, their transforms, and the keys that move the
// cube and the camera.
#include <gtest/gtest.h>
#include <d3dx9.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "testing/testing.h"

namespace {

using standin::testing::RunOptions;
using standin::testing::RunResult;

// First register of each transform of the vertex shader the scene's materials use.
std::map<std::string, UINT> TransformRegisters() {
    // The registers come from the constant table inside the compiled shader, so the tests follow
    // the shader when it is rebuilt with another register layout.
    std::ifstream in(std::string(DEMO_RUN_DIR) + "/data/shaders/mesh.vso", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The byte count is rounded up to whole tokens and one more is added, all preset to
    // 0x0000FFFF, the token that ends a shader. D3DX is given no length, so this last token stops
    // it even when the file is missing or cut short. Ten bytes give (10 + 3) / 4 + 1 = 4 tokens.
    std::vector<DWORD> tokens((bytes.size() + 3) / 4 + 1, 0x0000FFFF);
    std::memcpy(tokens.data(), bytes.data(), bytes.size());
    std::map<std::string, UINT> registers;
    ID3DXConstantTable* table = nullptr;
    if (FAILED(D3DXGetShaderConstantTable(tokens.data(), &table)) || !table) return registers;
    for (const char* name : {"g_transform_modelToWorld", "g_transform_worldToView", "g_transform_viewToScreen"}) {
        D3DXCONSTANT_DESC desc{};
        UINT count = 1;
        // A name the table lacks gets no entry, which the caller notices by counting three
        // registers.
        if (D3DXHANDLE handle = table->GetConstantByName(nullptr, name);
            handle && SUCCEEDED(table->GetConstantDesc(handle, &desc, &count)))
            registers[name] = desc.RegisterIndex;
    }
    table->Release();
    return registers;
}

// The matrix a column-major constant holds: register n + c is column c.
D3DXMATRIX MatrixAt(const standin::d3d9::DrawRecord& draw, UINT first) {
    D3DXMATRIX m;
    // The register picks the column and the component picks the row. The x of a translation,
    // m[3][0], is therefore read from component 3 of register first.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) m.m[r][c] = draw.vertexFloats[first + c][r];
    return m;
}

void ExpectMatrixNear(const D3DXMATRIX& actual, const D3DXMATRIX& expected, const char* what) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(actual.m[r][c], expected.m[r][c], 1e-5f) << what << " [" << r << "][" << c << "]";
}

struct Transforms {
    D3DXMATRIX modelToWorld, worldToView, viewToScreen;
    unsigned primitives;
};

// Runs `frames` frames of `seconds` each with `keys` held, and returns the transforms of every draw of
// the last frame.
std::vector<Transforms> DrawsOfLastFrame(std::vector<int> keys, int frames, double seconds) {
    const auto registers = TransformRegisters();
    // The function returns a value, so a fatal assertion cannot be used here. With a register
    // missing, at() in the draw callback throws instead of reading a wrong one.
    EXPECT_EQ(registers.size(), 3u);
    testsupport::RunFolder folder;
    RunOptions options;
    options.folder = folder.Path();
    options.closeAfterFrame = frames;
    options.secondsOfFrame = [seconds](int) { return seconds; };
    options.keysHeld = [keys](int) { return keys; };
    std::vector<Transforms> draws;
    // The callback refers to locals of this function, so it must not be called after the function
    // returns.
    options.onDraw = [&](int frame, int, const standin::d3d9::DrawRecord& record) {
        // Frames are counted from 1, so the last one has the number at which the window is closed.
        if (frame != frames) return;
        draws.push_back({MatrixAt(record, registers.at("g_transform_modelToWorld")),
                         MatrixAt(record, registers.at("g_transform_worldToView")),
                         MatrixAt(record, registers.at("g_transform_viewToScreen")), record.primitiveCount});
    };
    const RunResult result = standin::testing::Run(options);
    EXPECT_EQ(result.exitCode, 0);
    // The streamed part is evaluated only when the expectation fails, so messageBoxes[0] is never
    // read from an empty list.
    EXPECT_TRUE(result.messageBoxes.empty()) << result.messageBoxes[0].caption << ": " << result.messageBoxes[0].text;
    return draws;
}

D3DXMATRIX Translation(float x, float y, float z) {
    D3DXMATRIX m;
    // D3DX returns the pointer it was given, and the matrix is copied out before the local goes
    // away.
    return *D3DXMatrixTranslation(&m, x, y, z);
}

D3DXMATRIX ViewFrom(float x, float y) {
    D3DXMATRIX m;
    // The eye stays 10 units in front of the origin and keeps looking at it, so moving the eye
    // also turns the view.
    const D3DXVECTOR3 eye(x, y, -10.0f), at(0, 0, 0), up(0, 1, 0);
    return *D3DXMatrixLookAtLH(&m, &eye, &at, &up);
}

TEST(Scene, FirstFrameDrawsCubePlaneAndTheCatTwice) {
    const auto draws = DrawsOfLastFrame({}, 1, 1.0 / 60.0);
    ASSERT_EQ(draws.size(), 4u);
    D3DXMATRIX projection;
    // A vertical field of 60 degrees at 4:3, the shape of the default 640 by 480 window.
    D3DXMatrixPerspectiveFovLH(&projection, D3DX_PI / 3.0f, 4.0f / 3.0f, 0.1f, 100.0f);
    // One x for each draw, in draw order: the cube and the plane at the origin, then the cats at 3
    // and -3.
    const float catX[] = {0, 0, 3, -3};
    for (int i = 0; i < 4; ++i) {
        ExpectMatrixNear(draws[i].modelToWorld, Translation(catX[i], 0, 0), "model to world");
        ExpectMatrixNear(draws[i].worldToView, ViewFrom(0, 0), "world to view");
        ExpectMatrixNear(draws[i].viewToScreen, projection, "view to screen");
    }
    EXPECT_EQ(draws[0].primitives, 12u);  // the cube
    // Equal counts show the same mesh drawn twice without fixing how many triangles it has.
    EXPECT_EQ(draws[2].primitives, draws[3].primitives);
}

struct KeyCase {
    const char* name;
    std::vector<int> keys;
    int frames;
    double seconds;
    // Expected positions after frames * seconds of holding the keys, with the last frame's own
    // step included.
    float cubeX, cubeZ, eyeX, eyeY;
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

class Keys : public testing::TestWithParam<KeyCase> {};

TEST_P(Keys, MoveTheCubeAndTheEyeByTheElapsedTime) {
    const KeyCase& c = GetParam();
    const auto draws = DrawsOfLastFrame(c.keys, c.frames, c.seconds);
    ASSERT_EQ(draws.size(), 4u);
    ExpectMatrixNear(draws[0].modelToWorld, Translation(c.cubeX, 0, c.cubeZ), "cube");
    ExpectMatrixNear(draws[0].worldToView, ViewFrom(c.eyeX, c.eyeY), "eye");
}

// The cube moves 1 unit a second and the eye 3: D for 4 frames of 0.5 s gives 4 * 0.5 * 3 = 6. Of
// two opposite keys one wins and they do not cancel: right, down, D and W. Diagonal steps are not
// shortened, and a frame of 4 s is not capped, so it moves the cube by 4 and the eye by -12. The
// names become test names, so they must be unique and without spaces.
INSTANTIATE_TEST_SUITE_P(
    Scene, Keys,
    testing::Values(KeyCase{"Nothing", {}, 3, 0.5, 0, 0, 0, 0},
                    KeyCase{"RightHalfASecond", {VK_RIGHT}, 2, 0.25, 0.5f, 0, 0, 0},
                    KeyCase{"LeftAndRightMoveLikeRight", {VK_LEFT, VK_RIGHT}, 2, 0.25, 0.5f, 0, 0, 0},
                    KeyCase{"Left", {VK_LEFT}, 4, 0.25, -1.0f, 0, 0, 0},
                    KeyCase{"UpAndDownMoveLikeDown", {VK_UP, VK_DOWN}, 2, 0.5, 0, -1.0f, 0, 0},
                    KeyCase{"Up", {VK_UP}, 1, 0.5, 0, 0.5f, 0, 0},
                    KeyCase{"DiagonalAtFullSpeedOnBothAxes", {VK_RIGHT, VK_UP}, 1, 1.0, 1.0f, 1.0f, 0, 0},
                    KeyCase{"DForTwoSeconds", {'D'}, 4, 0.5, 0, 0, 6.0f, 0},
                    KeyCase{"AAndDMoveLikeD", {'A', 'D'}, 1, 1.0, 0, 0, 3.0f, 0},
                    KeyCase{"SRaisesTheEye", {'S'}, 1, 1.0, 0, 0, 0, 3.0f},
                    KeyCase{"WAndSMoveLikeW", {'W', 'S'}, 1, 1.0, 0, 0, 0, -3.0f},
                    KeyCase{"OneLongFrame", {VK_RIGHT, 'A'}, 1, 4.0, 4.0f, 0, -12.0f, 0}),
    [](const testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

}  // namespace
