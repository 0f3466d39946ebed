// The command line that all the tools share: --version, one line with a pointer to --help for a
// usage error, the same exit code for a file that cannot be read or written, "-" for standard input
// and output, output folders made where missing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using tooltest::RunTool;

// Runs eight tools as a user would and holds them to one set of command-line habits. The first
// test walks this list and expects the same wording from each tool, with only its name changed.
// The second takes rows of Invocation, fills in a temporary folder's path, feeds the small sources
// below to standard input and compares the exit code and the first line. The last passes one
// shader through the compiler and then the assembler and compares their summaries. The rows share
// one folder, prepared before the table is built.
const char* const kTools[] = {CAPTURE_TOOL, INSPECT_TOOL, CONTENT_CHECK_TOOL, MESH_BUILDER_TOOL, SHADER_ASSEMBLER_TOOL,
                              SHADER_COMPILER_TOOL, MODEL_GENERATOR_TOOL, TEXTURE_GENERATOR_TOOL};

// Gives the last part of the path, so that messages can be expected to start with the tool's own
// name: a path ending in bin/capture gives capture.
std::string NameOf(const std::string& tool) { return fs::path(tool).filename().string(); }

// Text without a line break comes back whole, because find then gives npos and substr takes the
// rest.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(ToolCommandLine, VersionAndUsageErrorsAreTheSameInEveryTool) {
    for (const std::string tool : kTools) {
        const std::string name = NameOf(tool);
        const auto version = RunTool(tool, {"--version"});
        EXPECT_EQ(version.exitCode, 0) << name;
        // The version is joined to its neighbours while compiling, so DEMO_VERSION has to be a
        // macro for a string literal.
        EXPECT_EQ(version.out, name + " (demo) " DEMO_VERSION "\n");

        const auto bad = RunTool(tool, {"--bogus"});
        EXPECT_EQ(bad.exitCode, 2) << name;
        EXPECT_EQ(bad.err, name + ": unknown option '--bogus' (see '" + name + " --help')\n");
        EXPECT_EQ(bad.out, "") << name;

        const auto help = RunTool(tool, {"--help"});
        EXPECT_EQ(help.exitCode, 0) << name;
        EXPECT_EQ(help.out.rfind("usage: " + name, 0), 0u) << help.out;
        EXPECT_NE(help.out.find("--version"), std::string::npos) << name;
    }
}

// Three vertices and one triangle make the 128 bytes expected below: a header of 8, 3 * 36 for the
// vertices and 3 * 4 for the indices.
const char kTriangle[] = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
// One face of four corners, to be split into two triangles: 8 + 4 * 36 + 6 * 4 = 176 bytes.
const char kQuad[] =
    "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nf 1/1 2/2 3/3 4/4\n";
const char kShader[] = "vs_2_0\n.constant g_scale vector float c0 default=1,2,3,4\ndcl_position v0\nmul oPos, v0, c0\n";
// Compiles only with help from outside: K comes from scale.h, found through -I, and SCALE from -D.
const char kHlsl[] = "#include \"scale.h\"\nfloat4 main(float4 c : COLOR0) : COLOR { return c * SCALE * K; }\n";

// One run of a tool and what must come of it. The mark {} is replaced in arguments and firstLine,
// but not in input or outputStart.
struct Invocation {
    const char* name;
    std::string tool;
    std::vector<std::string> arguments;  // "{}" stands for the test's temporary folder
    std::string input;                   // all of standard input
    int exitCode;
    bool onError;           // the line below is the first of standard error, else of standard output
    std::string firstLine;  // its beginning
    std::string outputStart;  // what standard output must begin with (binary output), when not empty
};

// Each invocation's exit code, and the first thing it says where it says it.
TEST(ToolCommandLine, InvocationsGiveTheirExitCodeAndFirstLine) {
    testsupport::TempFolder folder;
    // An ordinary file that later stands where a folder is needed: {}/file/models cannot be made
    // below it.
    folder.Write("file", "");
    folder.Write("scale.h", "#define K 3\n");
    ASSERT_EQ(mkfifo((folder / "pipe.vsa").c_str(), 0600), 0);  // would block a reader that opens it
    const std::string shader = tooltest::ReadFile(std::string(DEMO_RUN_DIR) + "/data/shaders/textured.pso");
    ASSERT_FALSE(shader.empty());
    // The codes follow one scheme: 1 for wrong input, 2 for usage, 3 for a file or folder that
    // cannot be used. When a binary result goes to standard output, the summary moves to standard
    // error, hence onError in those rows. Beginnings with zero bytes are given with their length;
    // without it, one that starts with a zero byte would become an empty string and its check
    // would be skipped.
    const Invocation cases[] = {
        {"assemble stdin to stdout", SHADER_ASSEMBLER_TOOL, {"-", "-o", "-"}, kShader, 0, true,
         "<stdout>: vs_2_0, 1 instruction slot, 1 constant, ", std::string("\x00\x02\xFE\xFF", 4)},
        {"disassemble stdin", SHADER_ASSEMBLER_TOOL, {"-d", "-"}, shader, 0, false, "ps_2_0", ""},
        {"assemble a missing file", SHADER_ASSEMBLER_TOOL, {"{}/none.vsa", "-o", "-"}, "", 3, true,
         "{}/none.vsa: error: cannot read the file", ""},
        {"assemble a pipe", SHADER_ASSEMBLER_TOOL, {"{}/pipe.vsa", "-o", "-"}, "", 3, true,
         "{}/pipe.vsa: error: cannot read the file (it is not a regular file)", ""},
        {"compile stdin to stdout", SHADER_COMPILER_TOOL, {"-", "-T", "ps_2_0", "-o", "-", "-D", "SCALE=2", "-I{}"}, kHlsl, 0,
         true, "<stdout>: ps_2_0, 3 instruction slots, 0 constants, ", std::string("\x00\x02\xFF\xFF", 4)},
        {"compile errors", SHADER_COMPILER_TOOL, {"-", "-T", "ps_2_0", "-o", "{}/out.pso"}, "float4 main() : COLOR {\n  return x;\n}\n",
         1, true, "<stdin>:2:10: error: unknown name 'x'", ""},
        {"compile without a target", SHADER_COMPILER_TOOL, {"-", "-o", "-"}, "", 2, true, "shader-compiler: no target", ""},
        {"compile for another model", SHADER_COMPILER_TOOL, {"-", "-T", "ps_4_0", "-o", "-"}, "", 2, true,
         "shader-compiler: unknown target 'ps_4_0'", ""},
        {"mesh from stdin to stdout", MESH_BUILDER_TOOL, {"-", "-"}, kQuad, 0, true,
         "mesh-builder: wrote standard output: 4 vertices, 2 triangles, 176 bytes", std::string("\x04\0\0\0", 4)},
        {"mesh of one triangle", MESH_BUILDER_TOOL, {"-", "{}/one.mesh"}, kTriangle, 0, false,
         "mesh-builder: wrote {}/one.mesh: 3 vertices, 1 triangle, 128 bytes", ""},
        {"mesh from an empty stdin", MESH_BUILDER_TOOL, {"-", "{}/out.mesh"}, "", 1, true,
         "mesh-builder: error: <stdin>", ""},
        {"mesh from a missing file", MESH_BUILDER_TOOL, {"{}/none.obj", "{}/out.mesh"}, "", 3, true,
         "mesh-builder: error: {}/none.obj: cannot read the file", ""},
        {"mesh from a pipe", MESH_BUILDER_TOOL, {"{}/pipe.vsa", "{}/out.mesh"}, "", 3, true,
         "mesh-builder: error: {}/pipe.vsa: cannot read the file (it is not a regular file)", ""},
        {"mesh to a missing folder", MESH_BUILDER_TOOL, {"-", "{}/none/out.mesh"}, kQuad, 3, true,
         "mesh-builder: error: ", ""},
        {"frame to stdout", CAPTURE_TOOL, {"-C", DEMO_RUN_DIR, "-o", "-"}, "", 0, true,
         "capture: wrote standard output (640x480, ", "\x89PNG"},
        {"frames to stdout", CAPTURE_TOOL, {"-C", DEMO_RUN_DIR, "-n", "2", "-o", "-", "--write-all"}, "", 2, true,
         "capture: --out - writes one frame to standard output", ""},
        {"frame into a missing folder", CAPTURE_TOOL, {"-C", DEMO_RUN_DIR, "-o", "{}/none/f%d.png"}, "", 3, true,
         "capture: cannot write {}/none/f1.png", ""},
        {"run in a missing folder", CAPTURE_TOOL, {"-C", "{}/none", "-o", "{}/f%d.png"}, "", 3, true,
         "capture: cannot run in {}/none: it is not a folder", ""},
        {"inspect in a missing folder", INSPECT_TOOL, {"-C", "{}/none", "-o", "{}/frame"}, "", 3, true,
         "inspect: cannot run in {}/none: it is not a folder", ""},
        {"check a missing folder", CONTENT_CHECK_TOOL, {"{}/none"}, "", 3, true,
         "content-check: cannot check {}/none: it is not a folder", ""},
        {"models into a new folder", MODEL_GENERATOR_TOOL, {"{}/models/new"}, "", 0, false,
         "model-generator: wrote {}/models/new/cube.obj", ""},
        {"textures into a new folder", TEXTURE_GENERATOR_TOOL, {"{}/textures/new"}, "", 0, false,
         "texture-generator: wrote {}/textures/new/wood.png", ""},
        {"models below a file", MODEL_GENERATOR_TOOL, {"{}/file/models"}, "", 3, true,
         "model-generator: error: cannot make the folder {}/file/models", ""},
        {"textures below a file", TEXTURE_GENERATOR_TOOL, {"{}/file/textures"}, "", 3, true,
         "texture-generator: error: cannot make the folder {}/file/textures", ""},
        {"compile a missing file", SHADER_COMPILER_TOOL, {"{}/none.hlsl", "-T", "ps_2_0", "-o", "-"}, "", 3, true,
         "{}/none.hlsl: error: cannot read the file", ""},
        {"compile into a missing folder", SHADER_COMPILER_TOOL, {"-", "-T", "ps_2_0", "-o", "{}/none/out.pso", "-D", "SCALE=2", "-I{}"},
         kHlsl, 3, true, "{}/none/out.pso: error: cannot write the file", ""},
        {"assemble into a missing folder", SHADER_ASSEMBLER_TOOL, {"-", "-o", "{}/none/out.vso"}, kShader, 3, true,
         "{}/none/out.vso: error: cannot write the file", ""},
        {"two folders", MODEL_GENERATOR_TOOL, {"a", "b"}, "", 2, true, "model-generator: expected one output folder",
         ""},
    };
    auto fill = [&](std::string text) {
        // The search starts over after each replacement and ends only when no {} is left, so the
        // folder's own path must not hold one.
        for (std::size_t at; (at = text.find("{}")) != std::string::npos;) text.replace(at, 2, folder.Path());
        return text;
    };
    for (const Invocation& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments;
        for (const std::string& argument : c.arguments) arguments.push_back(fill(argument));
        const auto result = RunTool(c.tool, arguments, {}, c.input);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        const std::string line = FirstLine(c.onError ? result.err : result.out);
        EXPECT_EQ(line.rfind(fill(c.firstLine), 0), 0u) << line;
        // Empty means that the row makes no claim about the start of the output, not that there
        // must be none.
        if (!c.outputStart.empty()) {
            EXPECT_EQ(result.out.rfind(c.outputStart, 0), 0u) << c.name;
        }
    }
    // The rows above name just the first file that each generator reports; this shows that another
    // followed into the same new folder.
    EXPECT_TRUE(fs::exists(folder / "models/new/cat.obj"));
    EXPECT_TRUE(fs::exists(folder / "textures/new/cat.png"));
}

// The compiler and the assembler count the same shader alike: instruction slots, where nrm, pow and
// lrp take more than one.
TEST(ToolCommandLine, CompilerAndAssemblerSayTheSameOfTheSameShader) {
    testsupport::TempFolder folder;
    folder.Write("lit.hlsl",
                 "float4 main(float4 c : COLOR0, float4 d : COLOR1) : COLOR {\n"
                 "  return float4(normalize(c.xyz) * pow(d.x, d.y), lerp(c.w, d.w, 0.25));\n}\n");
    // -S makes the compiler write assembler text, which the second tool then reads, so both count
    // the very same instructions.
    const auto compiled = RunTool(SHADER_COMPILER_TOOL, {folder / "lit.hlsl", "-T", "ps_2_0", "-S", "-o", folder / "lit.psa"});
    ASSERT_EQ(compiled.exitCode, 0) << compiled.err;
    const auto assembled = RunTool(SHADER_ASSEMBLER_TOOL, {folder / "lit.psa", "-o", folder / "lit.pso"});
    ASSERT_EQ(assembled.exitCode, 0) << assembled.err;
    // Cuts off the file name, which differs between the two (lit.psa and lit.pso), and keeps what
    // follows the first colon and space.
    auto summary = [](const std::string& out) { return out.substr(out.find(": ") + 2); };
    EXPECT_EQ(summary(assembled.out), summary(compiled.out));
    // Shows that the equal texts really hold a count, since two outputs without a summary could
    // also be equal.
    EXPECT_NE(compiled.out.find(" instruction slots, "), std::string::npos) << compiled.out;
}

}  // namespace
