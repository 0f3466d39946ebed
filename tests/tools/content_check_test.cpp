// The content check: a clean run folder passes; each kind of broken folder is named and fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "ShaderBytes.h"
#include "TempFolder.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using tooltest::RunTool;

// The build's run folder, settings.ini included.
struct ShippedFolder : testsupport::RunFolder {
    // Copying throws when the target exists, so this relies on RunFolder bringing no settings.ini
    // of its own. A test that wants the demo's defaults uses RunFolder directly.
    ShippedFolder() { fs::copy_file(SHIPPED_SETTINGS, fs::path(Path()) / "settings.ini"); }
};

// Builds a mesh file from counts that need not match its content: two 32-bit counts, 36 zero bytes
// a vertex, then the indices. MeshBytes(3, 1, {0, 1, 3}) is 8 + 108 + 12 = 128 bytes, the right
// length for its counts, so that only index 3, past vertices 0 to 2, is wrong.
std::string MeshBytes(std::int32_t vertices, std::int32_t triangles, const std::vector<std::uint32_t>& indices) {
    // A negative count gets no vertex data. Without the test, -1 would turn into a huge
    // std::size_t; with it, MeshBytes(-1, 0, {}) is just the 8 bytes of the header.
    std::string bytes(8 + 36 * static_cast<std::size_t>(vertices < 0 ? 0 : vertices), '\0');
    std::memcpy(&bytes[0], &vertices, 4);
    std::memcpy(&bytes[4], &triangles, 4);
    for (std::uint32_t index : indices) bytes.append(reinterpret_cast<const char*>(&index), 4);
    return bytes;
}

// A material file like the shipped ones with one key replaced or added.
std::string Material(const std::string& extra) {
    // extra goes last inside the table, after a comma, so it must be a complete Lua field such as
    // color = 'red'.
    return "return { vs_path = 'data/shaders/mesh.vso', ps_path = 'data/shaders/textured.pso',\n"
           "  texture = 'data/textures/wood.png', sampler = 'g_sampler_diffuse', " +
           extra + " }\n";
}

// Every line but the last is one problem; the last counts them.
void ExpectCountLine(const std::vector<std::string>& lines) {
    // Needed before size() - 1, which would wrap round for an empty list. ASSERT leaves only this
    // helper; the calling test goes on.
    ASSERT_FALSE(lines.empty());
    const std::size_t problems = lines.size() - 1;
    // Fits broken folders only: a folder in order prints "no problems", while this would ask for
    // "0 problems". A single problem takes the singular, so an output of two lines must end with
    // "1 problem".
    EXPECT_EQ(lines.back(), std::to_string(problems) + (problems == 1 ? " problem" : " problems"));
}

// Maps each path below the folder to its last write time. Comparing two snapshots shows files that
// were added, removed or written to, and the map's sorting makes the comparison independent of the
// order in which the directory is read.
std::map<std::string, fs::file_time_type> Snapshot(const std::string& folder) {
    std::map<std::string, fs::file_time_type> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) files[entry.path().string()] = entry.last_write_time();
    return files;
}

TEST(ContentCheckTool, ShippedRunFolderHasNoProblems) {
    ShippedFolder run;
    const auto before = Snapshot(run.Path());
    const auto result = RunTool(CONTENT_CHECK_TOOL, {run.Path()});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "no problems\n");
    EXPECT_EQ(Snapshot(run.Path()), before) << "the folder is only read";
}

// Without settings.ini the demo takes its defaults and says nothing.
TEST(ContentCheckTool, FolderWithoutSettingsHasNoProblems) {
    testsupport::RunFolder run;
    const auto result = RunTool(CONTENT_CHECK_TOOL, {run.Path()});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "no problems\n");
}

TEST(ContentCheckTool, ChecksTheCurrentDirectoryByDefault) {
    ShippedFolder run;
    const fs::path before = fs::current_path();
    // The tool starts in this process's current directory, which is what it must check when no
    // folder is given. The old directory is put back right after the run, before the checks.
    fs::current_path(run.Path());
    const auto result = RunTool(CONTENT_CHECK_TOOL, {});
    fs::current_path(before);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "no problems\n");
}

// One way to spoil a good run folder and the complaint that must follow. A single line has to
// match both file and words; other lines may appear as well, since one broken file can cause
// further problems.
struct Breakage {
    const char* name;
    std::function<void(const testsupport::TempFolder&)> breakFolder;
    const char* file;   // a regular expression for the file a problem line must name first
    const char* words;  // a regular expression the same line must match
    // Passed on to --timeout as text. A row sets it when the start-up is expected to run into the
    // limit, as the material that never ends does with 5.
    const char* timeout = "60";  // seconds the demo's start-up may take
};

// googletest prints a case through this, so the name appears instead of the raw bytes of the
// struct.
void PrintTo(const Breakage& breakage, std::ostream* out) { *out << breakage.name; }

// Holds no state of its own; the folder is made afresh in the test body, so one row's damage
// cannot reach the next.
class ContentCheckFinds : public testing::TestWithParam<Breakage> {};

TEST_P(ContentCheckFinds, TheBrokenFileAndFails) {
    ShippedFolder run;
    GetParam().breakFolder(run);
    const auto result = RunTool(CONTENT_CHECK_TOOL, {"--timeout", GetParam().timeout, run.Path()});
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    const auto lines = tooltest::Lines(result.out);
    ExpectCountLine(lines);
    bool named = false;
    // Both expressions must match within one line. The file must open the line and be followed by
    // a colon, so a path merely mentioned further on does not count; the brackets keep
    // alternatives such as a|b between the two.
    for (const std::string& line : lines)
        named = named || (std::regex_search(line, std::regex("^(" + std::string(GetParam().file) + "): ")) &&
                          std::regex_search(line, std::regex(GetParam().words)));
    EXPECT_TRUE(named) << "no line names " << GetParam().file << " with /" << GetParam().words << "/ in\n"
                       << result.out;
}

// Rows start from a folder that passes the check, so the complaint can be traced to the damage
// done. The words "." accept any text and leave the file name as the real test. The last argument
// turns each row's name into the test's name, so the names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    ContentCheckTool, ContentCheckFinds,
    testing::Values(
        Breakage{"MissingMesh", [](const auto& run) { fs::remove(run / "data/plane.mesh"); }, "data/plane.mesh", "."},
        Breakage{"TruncatedMesh",
                 [](const auto& run) { fs::resize_file(run / "data/cat.mesh", 100); }, "data/cat.mesh", "100"},
        Breakage{"MeshShorterThanItsCounts",
                 [](const auto& run) { run.Write("data/cube.mesh", "\x01\x00\x00"); }, "data/cube.mesh", "."},
        Breakage{"MeshThatIsAFolder",
                 [](const auto& run) {
                     // The mesh has to go first, because a folder cannot be made under a name that
                     // a file holds.
                     fs::remove(run / "data/plane.mesh");
                     run.MakeFolder("data/plane.mesh");
                 },
                 "data/plane.mesh", "."},
        // A pipe blocks a reader that opens it; the tool and the program refuse it unopened.
        Breakage{"MeshThatIsAPipe",
                 [](const auto& run) {
                     fs::remove(run / "data/cube.mesh");
                     // mkfifo fails when the name exists, hence the removal above. A failing
                     // ASSERT leaves only this lambda, but it still marks the test as failed.
                     ASSERT_EQ(mkfifo((run / "data/cube.mesh").c_str(), 0600), 0);
                 },
                 "data/cube.mesh", "not a regular file"},
        Breakage{"MeshIndexPastItsVertices",
                 [](const auto& run) { run.Write("data/cat.mesh", MeshBytes(3, 1, {0, 1, 3})); }, "data/cat.mesh",
                 "index 3"},
        Breakage{"MeshWithNegativeCount",
                 [](const auto& run) { run.Write("data/cat.mesh", MeshBytes(-1, 0, {})); }, "data/cat.mesh",
                 "negative"},
        Breakage{"MissingMaterial", [](const auto& run) { fs::remove(run / "data/stone.mat.lua"); },
                 "data/stone.mat.lua", "does not exist|No such file"},
        Breakage{"MaterialNamingAMissingPixelShader",
                 [](const auto& run) {
                     // Only ps_path is wrong. The complaint may open with the material or with the
                     // missing shader, so the row accepts either, but it must spell out the path.
                     run.Write("data/wood.mat.lua", "return { vs_path = 'data/shaders/mesh.vso', ps_path = "
                                                    "'data/shaders/missing.pso', texture = 'data/textures/wood.png', "
                                                    "sampler = 'g_sampler_diffuse' }");
                 },
                 "data/(wood.mat.lua|shaders/missing.pso)", "data/shaders/missing.pso"},
        Breakage{"MaterialNamingAMissingVertexShader",
                 [](const auto& run) {
                     run.Write("data/cat.mat.lua", "return { vs_path = 'nowhere.vso', ps_path = "
                                                   "'data/shaders/textured.pso', texture = 'data/textures/cat.png', "
                                                   "sampler = 'g_sampler_diffuse' }");
                 },
                 "(data/cat.mat.lua|nowhere.vso)", "nowhere.vso"},
        Breakage{"MaterialSyntaxError",
                 [](const auto& run) { run.Write("data/stone.mat.lua", "return {\n  vs_path = = 3 }\n"); },
                 "data/stone.mat.lua", "stone\\.mat\\.lua.*2"},
        Breakage{"MaterialRunError",
                 [](const auto& run) { run.Write("data/stone.mat.lua", "local t\nreturn t.x\n"); },
                 "data/stone.mat.lua", "error while running|stone\\.mat\\.lua.*2"},
        Breakage{"MaterialReturningNoTable",
                 [](const auto& run) { run.Write("data/wood.mat.lua", "vs_path = 'data/shaders/mesh.vso'\n"); },
                 "data/wood.mat.lua", "returns nothing|table"},
        Breakage{"MaterialThatNeverEnds",
                 [](const auto& run) { run.Write("data/wood.mat.lua", "while true do end\n"); },
                 "(data/wood.mat.lua|start-up)", "too long|did not end", "5"},
        Breakage{"SamplerNameThatDoesNotExist",
                 [](const auto& run) {
                     run.Write("data/cat.mat.lua", "return { vs_path = 'data/shaders/mesh.vso', ps_path = "
                                                   "'data/shaders/textured.pso', texture = 'data/textures/cat.png', "
                                                   "sampler = 'g_sampler_nowhere' }");
                 },
                 "data/cat.mat.lua", "g_sampler_nowhere"},
        Breakage{"SamplerNameOfANonSamplerConstant",
                 [](const auto& run) {
                     run.Write("data/cat.mat.lua", "return { vs_path = 'data/shaders/mesh.vso', ps_path = "
                                                   "'data/shaders/textured.pso', texture = 'data/textures/cat.png', "
                                                   "sampler = 'g_color_perMaterial' }");
                 },
                 "data/cat.mat.lua", "g_color_perMaterial.* not a sampler"},
        Breakage{"MaterialWithoutASampler",
                 [](const auto& run) {
                     run.Write("data/cat.mat.lua", "return { vs_path = 'data/shaders/mesh.vso', ps_path = "
                                                   "'data/shaders/textured.pso', texture = 'data/textures/cat.png' }");
                 },
                 "data/cat.mat.lua", "has no sampler"},
        Breakage{"MaterialWithoutATexture",
                 [](const auto& run) {
                     run.Write("data/cat.mat.lua", "return { vs_path = 'data/shaders/mesh.vso', ps_path = "
                                                   "'data/shaders/textured.pso', sampler = 'g_sampler_diffuse' }");
                 },
                 "data/cat.mat.lua", "no texture"},
        Breakage{"TextureThatIsNoImage",
                 [](const auto& run) { run.Write("data/textures/stone.png", "not a picture"); }, "data/stone.mat.lua",
                 "data/textures/stone.png"},
        Breakage{"MissingTexture", [](const auto& run) { fs::remove(run / "data/textures/wood.png"); },
                 "data/(wood.mat.lua|textures/wood.png)", "wood.png"},
        Breakage{"VertexShaderGivenAsPixelShader",
                 [](const auto& run) {
                     // A shipped vertex shader stands in both places, so the file can be read and
                     // only its kind is wrong for ps_path.
                     run.Write("data/wood.mat.lua", "return { vs_path = 'data/shaders/mesh.vso', ps_path = "
                                                    "'data/shaders/mesh.vso', texture = 'data/textures/wood.png', "
                                                    "sampler = 'g_sampler_diffuse' }");
                 },
                 "data/wood.mat.lua", "vertex shader"},
        Breakage{"ShaderThatIsNoShader",
                 [](const auto& run) { run.Write("data/shaders/mesh.vso", "garbage!"); }, "data/wood.mat.lua",
                 "mesh.vso.*not a compiled shader"},
        Breakage{"ShaderCutShort",
                 [](const auto& run) { fs::resize_file(run / "data/shaders/textured.pso", 6); }, "data/wood.mat.lua",
                 "textured.pso"},
        Breakage{"ShaderCutBeforeItsEndToken",
                 [](const auto& run) {
                     // Shader code is made of 4-byte tokens and closes with an end token. A file
                     // of 400 bytes has 100 tokens; passing 99 leaves the last one out.
                     const std::string bytes = testsupport::ShippedBytes("data/shaders/mesh.vso");
                     run.Write("data/shaders/mesh.vso", testsupport::CutAfterToken(bytes, bytes.size() / 4 - 1));
                 },
                 "data/wood.mat.lua", "mesh.vso.*refused"},
        Breakage{"ShaderTableCommentPastTheFile",
                 [](const auto& run) {
                     run.Write("data/shaders/textured.pso",
                               testsupport::CommentPastTheEnd(testsupport::ShippedBytes("data/shaders/textured.pso")));
                 },
                 "data/wood.mat.lua", "textured.pso.*refused"},
        Breakage{"SamplerRegisterOutsideTheModel",
                 [](const auto& run) {
                     // ps_2_0 has samplers s0 to s15. 65535 is the largest number that 16 bits
                     // hold, so this register lies as far outside as such a field allows.
                     run.Write("data/shaders/textured.pso",
                               testsupport::WithRegister(testsupport::ShippedBytes("data/shaders/textured.pso"),
                                                         "g_sampler_diffuse", 65535));
                 },
                 "data/wood.mat.lua", "textured.pso has constant g_sampler_diffuse at s65535, outside the 16 s "
                                      "registers of ps_2_0, which the demo refuses"},
        Breakage{"TransformRegisterOutsideTheModel",
                 [](const auto& run) {
                     // The constant takes four registers, here c65520 to c65523, while the check
                     // allows c0 to c255. The message has to give both the start and the number of
                     // registers.
                     run.Write("data/shaders/mesh.vso",
                               testsupport::WithRegister(testsupport::ShippedBytes("data/shaders/mesh.vso"),
                                                         "g_transform_modelToWorld", 65520));
                 },
                 "data/wood.mat.lua", "mesh.vso has constant g_transform_modelToWorld at c65520 \\(4 registers\\), "
                                      "outside the 256 c registers of vs_2_0"},
        Breakage{"ColorThatIsNoTable",
                 [](const auto& run) { run.Write("data/stone.mat.lua", Material("color = 'red'")); },
                 "data/stone.mat.lua", "color is a string"},
        Breakage{"ColorElementThatIsNoNumber",
                 [](const auto& run) { run.Write("data/stone.mat.lua", Material("color = { 1, true, 3 }")); },
                 "data/stone.mat.lua", "color element 2 is a boolean"},
        Breakage{"SettingsSyntaxError", [](const auto& run) { run.Write("settings.ini", "width = = 3\n"); },
                 "settings.ini",
                 "No User Settings.*Syntax error in settings.ini: settings.ini\\(1\\): error: unexpected symbol"},
        Breakage{"SettingsKeyTheDemoNeverReads",
                 [](const auto& run) { run.Write("settings.ini", "widht = 800\nheight = 600\nlocal scale = 2\n"); },
                 "settings.ini", "^settings.ini: sets 'widht', which the demo never reads"}),
    [](const testing::TestParamInfo<Breakage>& info) { return std::string(info.param.name); });

// Several broken files are all listed, also those the demo never reaches after its first failure.
TEST(ContentCheckTool, ListsEveryBrokenFile) {
    ShippedFolder run;
    fs::remove(run / "data/cube.mesh");
    // 40 bytes hold the 8 of the header but not one whole vertex of 36, which would need 44.
    fs::resize_file(run / "data/cat.mesh", 40);
    run.Write("data/cat.mat.lua", "return {");
    const auto result = RunTool(CONTENT_CHECK_TOOL, {run.Path()});
    EXPECT_EQ(result.exitCode, 1);
    const auto lines = tooltest::Lines(result.out);
    ExpectCountLine(lines);
    // Each spoiled file needs a line of its own, so a tool that stops at the first one fails here.
    for (const char* file : {"data/cube.mesh", "data/cat.mesh", "data/cat.mat.lua"}) {
        bool named = false;
        for (const std::string& line : lines) named = named || line.rfind(std::string(file) + ": ", 0) == 0;
        EXPECT_TRUE(named) << file << " in\n" << result.out;
    }
    // The untouched files must not open a line, so a good file that gets the blame for a broken
    // neighbour fails the test.
    for (const char* fine : {"data/plane.mesh", "data/wood.mat.lua", "data/stone.mat.lua"})
        for (const std::string& line : lines) EXPECT_NE(line.rfind(std::string(fine) + ": ", 0), 0u) << line;
}

// A number is a path too (texture = 5 names the file "5"); a message about settings.ini line 5 is
// still about settings.ini.
TEST(ContentCheckTool, NamesEachMessageAfterTheFileItIsAbout) {
    ShippedFolder run;
    run.Write("data/wood.mat.lua", "return { vs_path = 'data/shaders/mesh.vso', ps_path = 'data/shaders/textured.pso', "
                                   "texture = 5, sampler = 'g_sampler_diffuse' }");
    run.Write("settings.ini", "width = 640\n\n\n\nheight = nothing.here\n");
    const auto result = RunTool(CONTENT_CHECK_TOOL, {run.Path()});
    EXPECT_EQ(result.exitCode, 1);
    const auto lines = tooltest::Lines(result.out);
    ExpectCountLine(lines);
    bool settings = false, texture = false;
    for (const std::string& line : lines) {
        settings = settings || std::regex_search(line, std::regex("^settings\\.ini: .*settings\\.ini\\(5\\)"));
        // \b asks for 5 as a word of its own, so a longer number such as 15 does not count. Either
        // the material or the file named 5 may open the line.
        texture = texture || std::regex_search(line, std::regex("^(data/wood\\.mat\\.lua|5): .*\\b5\\b"));
    }
    EXPECT_TRUE(settings) << result.out;
    EXPECT_TRUE(texture) << result.out;
}

TEST(ContentCheckTool, RefusesWhatItCannotCheck) {
    testsupport::TempFolder temp;
    const auto noFolder = RunTool(CONTENT_CHECK_TOOL, {temp / "missing"});
    EXPECT_EQ(noFolder.exitCode, 3);
    EXPECT_NE(noFolder.err.find("it is not a folder"), std::string::npos) << noFolder.err;

    ShippedFolder run;
    // The folder is good here, so exit code 3 comes from the program that cannot be loaded: no
    // verdict on the content was reached, unlike the 1 for problems found.
    const auto noProgram =
        RunTool(CONTENT_CHECK_TOOL, {run.Path()}, {"STANDIN_PROGRAM=" + (temp / "no-such-program.so")});
    EXPECT_EQ(noProgram.exitCode, 3);
    EXPECT_NE(noProgram.err.find("cannot load the program"), std::string::npos) << noProgram.err;
}

// A start-up that crashes, never ends or ends the process is a problem of its own.
TEST(ContentCheckTool, ReportsAStartUpThatDoesNotEndWell) {
    ShippedFolder run;
    const std::string program = std::string("STANDIN_PROGRAM=") + MISBEHAVING_PROGRAM;
    // Each row picks a way to fail and gives the one problem line expected. With an empty
    // MISBEHAVE the program ends normally without having shown a frame, which is a problem too,
    // although its own exit code is 0.
    const struct {
        const char* misbehave;
        std::string line;
    } cases[] = {
        {"MISBEHAVE=abort", "start-up: the demo's start-up stopped: Aborted"},
        {"MISBEHAVE=hang", "start-up: the demo's start-up did not end within 1 second (see --timeout)"},
        {"MISBEHAVE=exit", "start-up: the demo's start-up ended with exit status 7"},
        {"MISBEHAVE=", "start-up: the demo ended without showing a frame (exit code 0)"},
    };
    for (const auto& c : cases) {
        const auto result = RunTool(CONTENT_CHECK_TOOL, {"--timeout", "1", run.Path()}, {program, c.misbehave});
        EXPECT_EQ(result.exitCode, 1) << c.misbehave;
        // The whole output is compared, so the failed start-up must be the only problem reported
        // and the good files may add none.
        EXPECT_EQ(result.out, c.line + "\n1 problem\n") << c.misbehave;
    }
}

TEST(ContentCheckTool, RefusesBadCommandLines) {
    // The second text is the middle part only; the check adds the tool's name before it and the
    // pointer to the help after it.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"a", "b"}, "more than one folder (a, b)"},
        {{"--timeout"}, "option --timeout needs a value"},
        {{"--timeout", "0"}, "--timeout takes seconds from 1 to 3600, not '0'"},
    };
    for (const auto& [arguments, message] : cases) {
        const auto result = RunTool(CONTENT_CHECK_TOOL, arguments);
        EXPECT_EQ(result.exitCode, 2) << message;
        EXPECT_EQ(result.err, "content-check: " + message + " (see 'content-check --help')\n");
    }
    const auto help = RunTool(CONTENT_CHECK_TOOL, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("usage: content-check"), std::string::npos);
}

}  // namespace
