// Materials as the program loads them: the colour written to the pixel shader's constants, the
// shared script state, and every message of a material, its shaders and its texture.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ShaderBytes.h"
#include "TempFolder.h"
#include "testing/testing.h"

namespace {

using standin::testing::RunOptions;
using standin::testing::RunResult;

// The inside of a Lua table constructor, without braces and without a comma at the end. It names
// the shipped shaders, a texture and the sampler, so a case built on it spells out only the field
// it changes.
const char* const kShaders =
    "vs_path = 'data/shaders/mesh.vso', ps_path = 'data/shaders/textured.pso', "
    "texture = 'data/textures/wood.png', sampler = 'g_sampler_diffuse'";

// The extra text is pasted straight after the sampler field, so it must be empty or begin with a
// comma. A field in it that repeats a key of kShaders takes the place of the earlier one: ",
// ps_path = 'x'" makes 'x' the pixel shader. The shader and texture cases below depend on that.
std::string MaterialWith(const std::string& extra) { return std::string("return { ") + kShaders + extra + " }"; }

// What one run leaves behind: the harness's own result, and beside it the values that the draw
// callback copied out while the run was going on.
struct Loaded {
    RunResult result;
    float color[4] = {};  // pixel register c0 ("g_color_perMaterial") at the first draw
    std::vector<std::string> textures;  // texture bound to stage 0 by each draw of the first frame
};

// Runs the program with the given material files written over the shipped ones.
Loaded RunWithMaterials(const std::vector<std::pair<std::string, std::string>>& files,
                        std::vector<standin::FaultRule> faults = {}) {
    // Each call gets a folder of its own, so files written for one case cannot reach the next. It
    // must live until Run returns, as the program reads from it during the run.
    testsupport::RunFolder folder;
    for (const auto& file : files) folder.Write(file.first, file.second);
    Loaded loaded;
    RunOptions options;
    options.folder = folder.Path();
    options.faults = std::move(faults);
    // Captures loaded by reference, which is sound because Run is called below, while loaded is
    // still in scope. Frames and draws are both counted from 1 here.
    options.onDraw = [&](int frame, int draw, const standin::d3d9::DrawRecord& record) {
        if (frame != 1) return;
        // One draw is enough for the colour, since the tests expect all draws to find the same
        // constant. The textures differ by draw, so they are collected for each one, with draw 1
        // at index 0.
        if (draw == 1)
            for (int c = 0; c < 4; ++c) loaded.color[c] = record.pixelFloats[0][c];
        loaded.textures.push_back(record.texture0);
    };
    // Assigns the result member alone. Replacing the whole struct here would wipe the colour and
    // textures that the callback has just stored.
    loaded.result = standin::testing::Run(options);
    // These have to be EXPECT checks: googletest's ASSERT macros return without a value and so do
    // not compile in a function that returns one. A failure here is still counted against the test
    // that called.
    EXPECT_EQ(loaded.result.exitCode, 0);
    EXPECT_EQ(loaded.result.framesPresented, 1);  // no material problem stops the program
    EXPECT_EQ(loaded.result.liveObjects, 0);
    return loaded;
}

// catMaterial is the complete script, not just the colour. The expected channels are in shader
// units, that is the script's number divided by 255, and the fourth channel is captured but not
// compared.
struct ColorCase {
    const char* name;
    std::string catMaterial;
    float red, green, blue;
};

// googletest finds this overload by argument type when it prints a parameter. Without it a failing
// case would be shown as a dump of the struct's bytes.
void PrintTo(const ColorCase& c, std::ostream* out) { *out << c.name; }

class MaterialColors : public testing::TestWithParam<ColorCase> {};

// The cat material loads last, so its colour is what every draw's pixel shader finds.
TEST_P(MaterialColors, ReachThePixelShaderAsLoadedLast) {
    const ColorCase& c = GetParam();
    const Loaded loaded = RunWithMaterials({{"data/cat.mat.lua", c.catMaterial}});
    // The streamed part is evaluated only when the check fails, and then the list holds at least
    // one box, so the index is valid.
    EXPECT_TRUE(loaded.result.messageBoxes.empty()) << loaded.result.messageBoxes[0].text;
    // Compares within a few units in the last place, which lets 51 / 255 computed by the program
    // match the literal 0.2f.
    EXPECT_FLOAT_EQ(loaded.color[0], c.red);
    EXPECT_FLOAT_EQ(loaded.color[1], c.green);
    EXPECT_FLOAT_EQ(loaded.color[2], c.blue);
}

INSTANTIATE_TEST_SUITE_P(
    Colors, MaterialColors,
    testing::Values(ColorCase{"NoColorGivesTheShaderDefault", MaterialWith(""), 1, 1, 1},
                    ColorCase{"EmptyColorIsWhite", MaterialWith(", color = {}"), 1, 1, 1},
                    ColorCase{"OneElement", MaterialWith(", color = { 128 }"), 128 / 255.0f, 1, 1},
                    ColorCase{"RoundedTiesToEven", MaterialWith(", color = { 12.5, 13.5, '64' }"), 12 / 255.0f,
                              14 / 255.0f, 64 / 255.0f},
                    ColorCase{"NonNumbersGiveZero", MaterialWith(", color = { true, 10, 20 }"), 0, 10 / 255.0f,
                              20 / 255.0f},
                    ColorCase{"NothingClamps", MaterialWith(", color = { 510, -51 }"), 2.0f, -0.2f, 1},
                    ColorCase{"ElementsPastTheThirdAreIgnored", MaterialWith(", color = { 51, 102, 153, 204 }"),
                              0.2f, 0.4f, 0.6f},
                    ColorCase{"AColorThatIsNoTableCountsAsNone", MaterialWith(", color = 7"), 1, 1, 1},
                    ColorCase{"SeveralResultsTheLastIsTheTable",
                              "return 1, 2, { " + std::string(kShaders) + ", color = { 0, 0, 0 } }", 0, 0, 0}),
    [](const testing::TestParamInfo<ColorCase>& info) { return info.param.name; });

TEST(Material, GlobalsOfOneFileAreSeenByTheNext) {
    // The wood file sets a global before it returns its table, and the cat file, loaded later,
    // reads it: 51 gives 0.2 and 51 * 2 = 102 gives 0.4. With a script state per file, shade would
    // be nil and the multiplication would raise an error, which would show up as a message box.
    const Loaded loaded =
        RunWithMaterials({{"data/wood.mat.lua", "shade = 51 " + MaterialWith("")},
                          {"data/cat.mat.lua", MaterialWith(", color = { shade, shade * 2 }")}});
    EXPECT_TRUE(loaded.result.messageBoxes.empty());
    EXPECT_FLOAT_EQ(loaded.color[0], 0.2f);
    EXPECT_FLOAT_EQ(loaded.color[1], 0.4f);
}

TEST(Material, TexturesGoToTheSamplersStage) {
    const Loaded loaded = RunWithMaterials({});
    // Must be fatal, because the indices 0 to 3 below need all four draws to be there.
    ASSERT_EQ(loaded.textures.size(), 4u);
    // Searching backwards from position 0 can match only at the start, so the test is for a
    // prefix. What follows the # tells one texture from another, which the two comparisons below
    // use.
    for (const std::string& texture : loaded.textures) EXPECT_EQ(texture.rfind("IDirect3DTexture9#", 0), 0u) << texture;
    EXPECT_NE(loaded.textures[0], loaded.textures[1]);  // wood and stone
    EXPECT_EQ(loaded.textures[2], loaded.textures[3]);  // both cats
}

// One expected message. The type and owner are not listed, as the test holds them to the same
// values for all boxes.
struct Box {
    const char* caption;
    std::string text;
};

// The boxes are listed in the order in which they must appear, and the list is complete: one box
// more or fewer fails the case.
struct MessageCase {
    const char* name;
    std::string woodMaterial;  // data/wood.mat.lua, or a file to write when it starts with '@'
    std::vector<Box> boxes;
};

void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }

class MaterialMessages : public testing::TestWithParam<MessageCase> {};

TEST_P(MaterialMessages, AreShownAndTheProgramGoesOn) {
    const MessageCase& c = GetParam();
    // The case's text goes into the wood material unchanged. The stone and cat materials stay as
    // shipped, so the boxes that appear come from this one file.
    std::vector<std::pair<std::string, std::string>> files = {{"data/wood.mat.lua", c.woodMaterial}};
    // Written for all cases, though only BytesThatAreNoShader names it. A file that no material
    // refers to changes nothing in the other runs.
    files.push_back({"data/shaders/notashader.pso", "this is text, not a compiled shader"});
    testsupport::RunFolder folder;
    const Loaded loaded = RunWithMaterials(files);
    // Fatal, so that the loop below can index both lists with the same i.
    ASSERT_EQ(loaded.result.messageBoxes.size(), c.boxes.size());
    for (std::size_t i = 0; i < c.boxes.size(); ++i) {
        const auto& box = loaded.result.messageBoxes[i];
        EXPECT_EQ(box.caption, c.boxes[i].caption);
        EXPECT_EQ(box.text, c.boxes[i].text);
        // An exact comparison of the flags: an additional button or modality flag would fail it
        // too. The cast gives both sides the same unsigned type.
        EXPECT_EQ(box.type, static_cast<UINT>(MB_ICONERROR));
        // The owner must be the first window, so the window has to exist before materials are
        // loaded. With no window recorded, at() throws and the test fails.
        EXPECT_EQ(box.owner, loaded.result.windows.at(0).handle);
    }
}

const std::string kWood = "data/wood.mat.lua";

// For script errors the path appears twice, once from the program's sentence and once from the
// script error, which adds the line: RunError fails on its second line, hence (2). A numeric
// texture is turned into the text 5 and tried as a path, while an absent one has its own message.
// A shader file that cannot be read says "failed to compiled"; one that is read but refused by the
// device says "failed to create". A failed shader brings no further box about the texture.
INSTANTIATE_TEST_SUITE_P(
    Messages, MaterialMessages,
    testing::Values(
        MessageCase{"SyntaxError", "return { vs_path = = 1 }",
                    {{"No Material", "The material file " + kWood + " could not be used: " + kWood +
                                         "(1): error: unexpected symbol near '='"}}},
        MessageCase{"RunError", "local x = nil\nreturn { x.y }",
                    {{"No Material", "The material file " + kWood + " could not be used: " + kWood +
                                         "(2): error: attempt to index local 'x' (a nil value)"}}},
        MessageCase{"EndlessLoop", "while true do end",
                    {{"No Material", "The material file " + kWood + " could not be used: " + kWood +
                                         "(1): error: the script runs too long (an endless loop?)"}}},
        MessageCase{"ReturnsNothing", "x = 1", {{"No Material", "The material file " + kWood + " returns no table"}}},
        MessageCase{"ReturnsNoTable", "return 'wood'",
                    {{"No Material", "The material file " + kWood + " returns no table"}}},
        MessageCase{"NumberAsTexturePath",
                    "return { vs_path = 'data/shaders/mesh.vso', ps_path = 'data/shaders/textured.pso', texture = 5 }",
                    {{"No Texture", "D3DX failed to create a texture from the file 5"}}},
        MessageCase{"NoTexture", "return { vs_path = 'data/shaders/mesh.vso', ps_path = 'data/shaders/textured.pso' }",
                    {{"No Texture", "The material file " + kWood + " names no texture"}}},
        MessageCase{"MissingPixelShader", MaterialWith(", ps_path = 'data/shaders/none.pso'"),
                    {{"No Fragment Shader",
                      "DirectX failed to compiled the fragment shader from the file data/shaders/none.pso"}}},
        MessageCase{"MissingVertexShader", MaterialWith(", vs_path = 'data/shaders/none.vso'"),
                    {{"No Vertex Shader",
                      "DirectX failed to compiled the vertex shader from the file data/shaders/none.vso"}}},
        MessageCase{"BothShadersMissingFragmentFirst",
                    MaterialWith(", vs_path = 'data/shaders/none.vso', ps_path = 'data/shaders/none.pso'"),
                    {{"No Fragment Shader",
                      "DirectX failed to compiled the fragment shader from the file data/shaders/none.pso"},
                     {"No Vertex Shader",
                      "DirectX failed to compiled the vertex shader from the file data/shaders/none.vso"}}},
        MessageCase{"VertexShaderAsPixelShader", MaterialWith(", ps_path = 'data/shaders/mesh.vso'"),
                    {{"No Fragment Shader", "DirectX failed to create the fragment shader"}}},
        MessageCase{"BytesThatAreNoShader", MaterialWith(", ps_path = 'data/shaders/notashader.pso'"),
                    {{"No Fragment Shader", "DirectX failed to create the fragment shader"}}}),
    [](const testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

// A valid image of a kind the loader does not read is a gap of the stand-in: the run result names it.
TEST(Material, TextureOfAnUnreadKindIsRecordedAsAGap) {
    // 128 bytes are the 4-byte magic and the 124-byte header, which gives its own size in its
    // first field. The offsets below count from the start of the file, magic included.
    std::string dds(128, '\0');
    // Copies the value in the host's byte order, and DDS fields are little-endian, so the bytes
    // come out right on a little-endian host.
    auto put = [&](std::size_t at, std::uint32_t value) { std::memcpy(&dds[at], &value, 4); };
    std::memcpy(&dds[0], "DDS ", 4);
    put(4, 124);
    put(8, 0x1007);  // caps, height, width, pixel format
    put(12, 4);
    put(16, 4);
    put(76, 32);
    put(80, 4);  // a four-character code
    std::memcpy(&dds[84], "ATI2", 4);
    put(108, 0x1000);
    // A 4 by 4 image in this compression is a single block of 16 bytes. With it the file is
    // complete, so the refusal is due to the format and not to missing data.
    dds.append(16, '\x55');
    const Loaded loaded = RunWithMaterials({{"data/textures/odd.dds", dds},
                                            {"data/wood.mat.lua", MaterialWith(", texture = 'data/textures/odd.dds'")}});
    // The program itself sees an ordinary texture failure and shows its usual box. Only the
    // unsupported list tells this apart from a broken file.
    ASSERT_EQ(loaded.result.messageBoxes.size(), 1u);
    EXPECT_EQ(loaded.result.messageBoxes[0].caption, "No Texture");
    ASSERT_EQ(loaded.result.unsupported.size(), 1u);
    const standin::UnsupportedRecord& gap = loaded.result.unsupported[0];
    EXPECT_EQ(gap.id, standin::UnsupportedId::ImageFormat);
    EXPECT_EQ(gap.where, "D3DXCreateTextureFromFileA");
    EXPECT_EQ(gap.detail, "unsupported DDS compression: data/textures/odd.dds");
}

TEST(Material, MissingMaterialFileIsReported) {
    testsupport::RunFolder folder;
    // RunWithMaterials can add or overwrite files but not take one away, so this test drives the
    // harness itself. A removal that did not work would show as a missing box below.
    std::remove((folder / "data/stone.mat.lua").c_str());
    RunOptions options;
    options.folder = folder.Path();
    const RunResult result = standin::testing::Run(options);
    ASSERT_EQ(result.messageBoxes.size(), 1u);
    EXPECT_EQ(result.messageBoxes[0].caption, "No Material");
    EXPECT_EQ(result.messageBoxes[0].text,
              "The material file data/stone.mat.lua could not be used: cannot open data/stone.mat.lua: No such file or directory");
    EXPECT_EQ(result.framesPresented, 1);
}

// A shader file that shrinks while it is read is not handed on cut short.
TEST(Material, ShortReadOfAShaderFileFails) {
    // No file is replaced; the fault alone causes the failure. A pixel shader that cannot be read
    // at all gives three boxes, so the single box expected here means that one load failed and the
    // others succeeded.
    const Loaded loaded = RunWithMaterials({}, {{"ReadFile(short)", 1}});
    ASSERT_EQ(loaded.result.messageBoxes.size(), 1u);
    EXPECT_EQ(loaded.result.messageBoxes[0].text,
              "DirectX failed to compiled the fragment shader from the file data/shaders/textured.pso");
}

TEST(Material, ShaderCutShortIsRefusedWithoutReadingPastTheFile) {
    // Serves only as a source for the shipped bytes. The runs below use folders of their own.
    testsupport::RunFolder source;
    std::string bytes;
    {
        std::ifstream in(source / "data/shaders/textured.pso", std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Keeps bytes.size() - 10 from wrapping round, as the size is unsigned, and makes it a longer
    // cut than the 6 bytes tried next.
    ASSERT_GT(bytes.size(), 40u);
    // Each cut leaves a partial last token, which no stream can end in.
    for (std::size_t kept : {bytes.size() - 10, std::size_t(6), std::size_t(1)}) {
        SCOPED_TRACE(std::to_string(kept) + " bytes kept");
        // Overwrites the shipped file, which several materials share, so more than one box can
        // appear. The loop below therefore checks each box instead of expecting a fixed number.
        const Loaded loaded = RunWithMaterials({{"data/shaders/textured.pso", bytes.substr(0, kept)}});
        bool refused = false;
        for (const auto& box : loaded.result.messageBoxes) {
            EXPECT_TRUE(box.caption == "No Fragment Shader" || box.caption == "No Constant Table") << box.text;
            // One box with this text is enough. If no box appears at all the flag stays false, and
            // the check after the loop fails.
            refused |= box.text == "DirectX failed to create the fragment shader";
        }
        EXPECT_TRUE(refused);
    }
}

// Shader files that Direct3D would take and then misuse: a stream that ends only past the file (the
// device walks tokens with no length), or a table naming registers the model lacks (the draws' writes
// would go nowhere and the frame come out black). Each is refused as the shader's own failure, with
// one message, and nothing is made of the file.
struct DamagedShader {
    const char* name;
    const char* file;  // the shipped shader it damages
    // Takes the whole shipped file and returns the whole replacement. std::function lets a case
    // pass either a lambda or a plain function such as CommentPastTheEnd.
    std::function<std::string(const std::string&)> damage;
    const char* caption;
    const char* text;
};

void PrintTo(const DamagedShader& c, std::ostream* out) { *out << c.name; }

class DamagedShaders : public testing::TestWithParam<DamagedShader> {};

TEST_P(DamagedShaders, AreRefusedWithOneMessage) {
    const DamagedShader& c = GetParam();
    const std::string bytes = c.damage(testsupport::ShippedBytes(c.file));
    // The damaged copy gets its own name so that the shipped shader stays intact for the other
    // materials. Only wood refers to the copy, which is why exactly one box is expected. For
    // mesh.vso the path becomes data/shaders/damaged.vso and the key vs_path; extension and key
    // must agree, or the wrong kind of shader would be replaced.
    const std::string path = std::string("data/shaders/damaged") + (std::strstr(c.file, ".pso") ? ".pso" : ".vso");
    const std::string key = std::strstr(c.file, ".pso") ? "ps_path" : "vs_path";
    const Loaded loaded =
        RunWithMaterials({{path, bytes}, {"data/wood.mat.lua", MaterialWith(", " + key + " = '" + path + "'")}});
    ASSERT_EQ(loaded.result.messageBoxes.size(), 1u);
    EXPECT_EQ(loaded.result.messageBoxes[0].caption, c.caption);
    EXPECT_EQ(loaded.result.messageBoxes[0].text, c.text);
}

// Tokens are 4 bytes, so size / 4 - 1 is one less than their number and size / 8 is half of it:
// for 400 bytes, 99 and 50. The register cases sit just past a limit or far beyond it. Samplers
// end at 15 and pixel constants at 31, so 16 and 32 are refused. A transform takes four registers,
// so one at 253 would need 256, while the last vertex constant is 255.
INSTANTIATE_TEST_SUITE_P(
    Material, DamagedShaders,
    testing::Values(
        DamagedShader{"PixelShaderCutBeforeItsEndToken", "data/shaders/textured.pso",
                      [](const std::string& b) { return testsupport::CutAfterToken(b, b.size() / 4 - 1); },
                      "No Fragment Shader", "DirectX failed to create the fragment shader"},
        DamagedShader{"VertexShaderCutAfterItsTable", "data/shaders/mesh.vso",
                      [](const std::string& b) { return testsupport::CutAfterToken(b, b.size() / 8); },
                      "No Vertex Shader", "DirectX failed to create the vertex shader"},
        DamagedShader{"TableCommentRunningPastTheFile", "data/shaders/textured.pso", testsupport::CommentPastTheEnd,
                      "No Fragment Shader", "DirectX failed to create the fragment shader"},
        DamagedShader{"SamplerAtRegister65535", "data/shaders/textured.pso",
                      [](const std::string& b) { return testsupport::WithRegister(b, "g_sampler_diffuse", 65535); },
                      "No Fragment Shader", "DirectX failed to create the fragment shader"},
        DamagedShader{"SamplerOneRegisterPastTheLast", "data/shaders/textured.pso",
                      [](const std::string& b) { return testsupport::WithRegister(b, "g_sampler_diffuse", 16); },
                      "No Fragment Shader", "DirectX failed to create the fragment shader"},
        DamagedShader{"ColourPastThePixelConstants", "data/shaders/textured.pso",
                      [](const std::string& b) { return testsupport::WithRegister(b, "g_color_perMaterial", 32); },
                      "No Fragment Shader", "DirectX failed to create the fragment shader"},
        DamagedShader{"TransformAtRegister65520", "data/shaders/mesh.vso",
                      [](const std::string& b) {
                          return testsupport::WithRegister(b, "g_transform_modelToWorld", 65520);
                      },
                      "No Vertex Shader", "DirectX failed to create the vertex shader"},
        DamagedShader{"TransformRunningPastTheLastRegister", "data/shaders/mesh.vso",
                      [](const std::string& b) { return testsupport::WithRegister(b, "g_transform_worldToView", 253); },
                      "No Vertex Shader", "DirectX failed to create the vertex shader"}),
    [](const testing::TestParamInfo<DamagedShader>& info) { return info.param.name; });

// The last registers of each file of the model (ps_2_0, vs_2_0) are its own: a table using them is taken.
TEST(Material, TablesUsingTheLastRegistersAreTaken) {
    // The inner call moves the sampler and the outer one moves the colour in the bytes that come
    // back, so one file tests both limits at once.
    const std::string pixel = testsupport::WithRegister(
        testsupport::WithRegister(testsupport::ShippedBytes("data/shaders/textured.pso"), "g_sampler_diffuse", 15),
        "g_color_perMaterial", 31);
    // The highest start that still fits a transform: 252 to 255. One register further is the
    // refused case above.
    const std::string vertex = testsupport::WithRegister(testsupport::ShippedBytes("data/shaders/mesh.vso"),
                                                         "g_transform_viewToScreen", 252);
    const Loaded loaded = RunWithMaterials({{"data/shaders/textured.pso", pixel}, {"data/shaders/mesh.vso", vertex}});
    // Only acceptance is tested, not the picture. Reporting box by box puts the refused shader's
    // message into the test output, where a bare count would not.
    for (const auto& box : loaded.result.messageBoxes) ADD_FAILURE() << box.caption << ": " << box.text;
}

}  // namespace
