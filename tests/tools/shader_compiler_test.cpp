// The shader compiler as a build calls it: the platform compiler's spellings beside ours, the outputs
// beside the bytecode (assembly, C header, preprocessed text, dependency rule), and -S output that the
// assembler turns back into the same bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using tooltest::ReadFile;
using tooltest::RunTool;

// Text without a newline comes back whole, since find then gives npos and substr takes that as "to
// the end".
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Replaces each "{}" with the folder.
std::vector<std::string> Fill(const std::vector<std::string>& arguments, const std::string& folder) {
    std::vector<std::string> out;
    for (std::string a : arguments) {
        // The search restarts at the front after each replacement, so an argument may hold several
        // "{}", as the "more than one output file" message does. With the folder /tmp/x,
        // "/I{}/inc" becomes "/I/tmp/x/inc". The folder's own path must not contain "{}", or the
        // loop would never end.
        for (std::size_t at; (at = a.find("{}")) != std::string::npos;) a.replace(at, 2, folder);
        out.push_back(a);
    }
    return out;
}

// The entry is named shade, so a command line has to name it, and LIGHT comes from light.h, which
// each test using this source writes for itself: in inc/, to be found through an include option,
// or beside the source.
const char kShader[] =
    "#include \"light.h\"\n"
    "float4x4 world;\n"
    "sampler2D tex;\n"
    "float4 shade(float4 t : TEXCOORD0) : COLOR { return tex2D(tex, t.xy) * mul(t, world) * LIGHT; }\n";

// One plain command line makes the reference bytecode. Each other way of writing the same options
// must then give exactly those bytes, so an option that is parsed wrongly shows up as a failed
// compile or a different file.
TEST(ShaderCompiler, ThePlatformSpellingsGiveTheSameBytes) {
    testsupport::TempFolder folder;
    folder.Write("s.hlsl", kShader);
    // LIGHT leads to SCALE, which no file defines, so the shader compiles only if both the include
    // folder and the macro option arrive. A spelling that loses either one cannot pass unnoticed.
    folder.Write("inc/light.h", "#define LIGHT SCALE\n");
    const auto reference =
        RunTool(SHADER_COMPILER_TOOL, Fill({"{}/s.hlsl", "-T", "ps_3_0", "-E", "shade", "-D", "SCALE=2", "-I", "{}/inc", "-o", "{}/ref.pso"},
                                           folder.Path()));
    ASSERT_EQ(reference.exitCode, 0) << reference.err;
    const std::string bytes = ReadFile(folder / "ref.pso");
    // An empty reference would let the comparisons below pass on empty output.
    ASSERT_FALSE(bytes.empty());
    // The response file mixes its separators on purpose: spaces, a newline, a tab and a quoted
    // option. The division binds tighter than the additions, so the folder and "inc" are joined
    // before the text around them is added.
    folder.Write("options.rsp", "/T ps_3_0 /E shade\n  \"/DSCALE=2\"\t/I " + folder / "inc" + "\n");
    // The rows cover a value in the next argument, attached to the option, after a colon and after
    // an equals sign, with dashes, slashes and long names. The first takes everything but the
    // output name from the response file. The input file is left out because the loop puts it in
    // front.
    const std::vector<std::vector<std::string>> spellings = {
        {"@{}/options.rsp", "/Fo{}/out.pso"},
        {"/T", "ps_3_0", "/E", "shade", "/D", "SCALE=2", "/I", "{}/inc", "/Fo", "{}/out.pso"},
        {"-Tps_3_0", "-Eshade", "-DSCALE=2", "-I{}/inc", "-o{}/out.pso"},
        {"/Tps_3_0", "/Eshade", "/DSCALE=2", "/I{}/inc", "/Fo{}/out.pso"},
        {"/T:ps_3_0", "/E:shade", "/D:SCALE=2", "/I:{}/inc", "/Fo:{}/out.pso"},
        {"-T", "ps_3_0", "-E", "shade", "-DSCALE=2", "-I", "{}/inc", "-Fo", "{}/out.pso", "/nologo", "/O3", "/Zpc"},
        {"--target=ps_3_0", "--entry", "shade", "-D", "SCALE=2", "/I", "{}/inc", "--output={}/out.pso"},
    };
    for (const auto& spelling : spellings) {
        std::vector<std::string> arguments = {"{}/s.hlsl"};
        arguments.insert(arguments.end(), spelling.begin(), spelling.end());
        const std::string shown = testing::PrintToString(spelling);
        SCOPED_TRACE(shown);
        // Removes the previous spelling's output, which would otherwise satisfy the comparison
        // even if this run wrote nothing.
        fs::remove(folder / "out.pso");
        const auto result = RunTool(SHADER_COMPILER_TOOL, Fill(arguments, folder.Path()));
        // EXPECT rather than ASSERT, so that one failing spelling does not keep the later ones
        // from being tried.
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(ReadFile(folder / "out.pso"), bytes);
    }
    // Flags whose effect is someone else's to judge are taken.
    for (const char* flag : {"/Zi", "-g", "/Od", "/O0", "/O1", "/O2"}) {
        // Only the exit code is checked here; the bytes are not compared with the reference.
        const auto result = RunTool(SHADER_COMPILER_TOOL, Fill({"{}/s.hlsl", "/Tps_3_0", "/Eshade", "/DSCALE=2", "/I{}/inc",
                                                                "/Fo{}/out.pso", flag},
                                                               folder.Path()));
        EXPECT_EQ(result.exitCode, 0) << flag << ": " << result.err;
    }
}

TEST(ShaderCompiler, MatrixPackingAndWarningsAsErrors) {
    testsupport::TempFolder folder;
    const std::string body = "float4x4 m;\nfloat4 main(float4 t : TEXCOORD0) : COLOR { return mul(t, m); }\n";
    folder.Write("plain.hlsl", body);
    folder.Write("rows.hlsl", "#pragma pack_matrix(row_major)\n" + body);
    const std::string dir = folder.Path();
    ASSERT_EQ(RunTool(SHADER_COMPILER_TOOL, Fill({"{}/plain.hlsl", "/Tps_2_0", "/Zpr", "/Fo{}/a.pso"}, dir)).exitCode, 0);
    ASSERT_EQ(RunTool(SHADER_COMPILER_TOOL, Fill({"{}/rows.hlsl", "/Tps_2_0", "/Fo{}/b.pso"}, dir)).exitCode, 0);
    ASSERT_EQ(RunTool(SHADER_COMPILER_TOOL, Fill({"{}/plain.hlsl", "/Tps_2_0", "/Fo{}/c.pso"}, dir)).exitCode, 0);
    EXPECT_EQ(ReadFile(folder / "a.pso"), ReadFile(folder / "b.pso"));
    EXPECT_NE(ReadFile(folder / "a.pso"), ReadFile(folder / "c.pso"));

    folder.Write("warn.hlsl", "float4 main(float4 t : TEXCOORD0) : COLOR {\n  float2 uv = t;\n  return uv.xyxy;\n}\n");
    const auto warned = RunTool(SHADER_COMPILER_TOOL, Fill({"{}/warn.hlsl", "-T", "ps_2_0", "-o", "{}/w.pso"}, dir));
    EXPECT_EQ(warned.exitCode, 0);
    // The whole of the error output is compared, so an extra line fails too. The position 2:15 is
    // the t in "  float2 uv = t;": two spaces, then float2 in columns 3 to 8, uv in 10 and 11, the
    // equals sign in 13 and t in 15. The caret line therefore starts with 14 spaces.
    EXPECT_EQ(warned.err, folder / "warn.hlsl" + ":2:15: warning: implicit truncation of vector type (float4 to float2)\n"
                                                 "  float2 uv = t;\n"
                                                 "              ^\n"
                                                 "1 warning generated.\n");
    // /Fe keeps the report in a file as well.
    EXPECT_EQ(RunTool(SHADER_COMPILER_TOOL, Fill({"{}/warn.hlsl", "-T", "ps_2_0", "-o", "{}/w.pso", "/Fe", "{}/w.log"}, dir)).exitCode, 0);
    EXPECT_EQ(ReadFile(folder / "w.log"), warned.err);
    for (const char* strict : {"/WX", "-Werror"}) {
        // The runs above succeeded and left w.pso behind, so it has to go before its absence can
        // show that a refused compile writes no output.
        fs::remove(folder / "w.pso");
        const auto refused = RunTool(SHADER_COMPILER_TOOL, Fill({"{}/warn.hlsl", "-T", "ps_2_0", "-o", "{}/w.pso", strict}, dir));
        EXPECT_EQ(refused.exitCode, 1) << strict;
        // Only the first line is compared, which leaves the rest of the report free to differ.
        EXPECT_EQ(FirstLine(refused.err), folder / "warn.hlsl" + ":2:15: error: implicit truncation of vector type (float4 to float2) [-Werror]");
        EXPECT_FALSE(fs::exists(folder / "w.pso"));
    }
}

// The bytes of a C header's array.
std::string ArrayBytes(const std::string& header) {
    std::string bytes;
    // Reads the four characters from each "0x" as one byte, so "0x1f" adds 31; strtol stops at a
    // character that is no hex digit, so "0x5," adds 5. The header must hold one-byte literals
    // only, and a "0x" anywhere else in it, even in a comment, would be taken for a byte too.
    for (std::size_t at = header.find("0x"); at != std::string::npos; at = header.find("0x", at + 2))
        bytes += char(std::strtol(header.substr(at, 4).c_str(), nullptr, 16));
    return bytes;
}

// The bytecode in s.pso is the measure for every other form of the shader: the header's array, the
// listing once assembled and the preprocessed text once compiled must each give the same bytes.
TEST(ShaderCompiler, ListingHeaderAndPreprocessedText) {
    testsupport::TempFolder folder;
    folder.Write("s.hlsl", kShader);
    // Here the header lies beside the source, so no include option is passed.
    folder.Write("light.h", "#define LIGHT 3\n");
    const std::string dir = folder.Path();
    const auto compiled = RunTool(SHADER_COMPILER_TOOL, Fill({"{}/s.hlsl", "/Tps_3_0", "/Eshade", "/Fo", "{}/s.pso", "/Fc", "{}/s.asm",
                                                              "/Fh", "{}/s.h"},
                                                             dir));
    ASSERT_EQ(compiled.exitCode, 0) << compiled.err;
    const std::string bytes = ReadFile(folder / "s.pso");
    const std::string header = ReadFile(folder / "s.h");
    // With no /Vn the array is named after the entry: "g_" and then shade.
    EXPECT_NE(header.find("const unsigned char g_shade[] = {"), std::string::npos) << header;
    EXPECT_EQ(ArrayBytes(header), bytes);
    // The listing assembles to the same bytes.
    const auto assembled = RunTool(SHADER_ASSEMBLER_TOOL, Fill({"{}/s.asm", "-o", "{}/again.pso"}, dir));
    EXPECT_EQ(assembled.exitCode, 0) << assembled.err;
    EXPECT_EQ(ReadFile(folder / "again.pso"), bytes);

    // A header alone, with the array named; no -o is needed.
    const auto named = RunTool(SHADER_COMPILER_TOOL, Fill({"{}/s.hlsl", "-T", "ps_3_0", "-E", "shade", "/Vn", "kShade", "/Fh{}/n.h"}, dir));
    EXPECT_EQ(named.exitCode, 0) << named.err;
    EXPECT_NE(ReadFile(folder / "n.h").find("const unsigned char kShade[] = {"), std::string::npos);

    // Preprocessed text: the macros expanded, and it compiles to the same shader.
    const auto preprocessed = RunTool(SHADER_COMPILER_TOOL, Fill({"{}/s.hlsl", "/P", "{}/s.i"}, dir));
    EXPECT_EQ(preprocessed.exitCode, 0) << preprocessed.err;
    const std::string text = ReadFile(folder / "s.i");
    // LIGHT must be gone altogether, so the text may keep neither its use nor its #define line.
    EXPECT_EQ(text.find("LIGHT"), std::string::npos) << text;
    EXPECT_EQ(text.find("#include"), std::string::npos) << text;
    const auto again = RunTool(SHADER_COMPILER_TOOL, Fill({"{}/s.i", "/Tps_3_0", "/Eshade", "/Fo{}/i.pso"}, dir));
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(ReadFile(folder / "i.pso"), bytes);
}

// Each case is a command line the compiler must turn down with a single message. Exit code 2 sets
// these apart from the exit code 1 that the other tests expect when the shader itself is refused.
TEST(ShaderCompiler, BadCommandLinesAreOneLineAndExitCodeTwo) {
    testsupport::TempFolder folder;
    folder.Write("s.hlsl", "float4 main() : COLOR { return 1; }\n");
    // The quote before ps_2_0 is never closed, which the last case relies on.
    folder.Write("open.rsp", "/T \"ps_2_0\n");
    struct Bad {
        std::vector<std::string> arguments;
        // May hold "{}" as the arguments do; it is filled with the same folder before the
        // comparison.
        const char* line;
    };
    // Most cases have one fault in an otherwise usable command line. In "/Fo:" followed by "x",
    // the empty value after the colon must not be made good by the next argument. Neither t.hlsl
    // nor none.rsp is written: the first must be refused for being a second input, the second for
    // being unreadable, and that before the missing target is noticed.
    const Bad cases[] = {
        {{"{}/s.hlsl", "/Tps_2_0", "/Q"}, "unknown option '/Q'"},
        {{"{}/s.hlsl", "/Tps_2_0", "/Fo"}, "option /Fo needs a value"},
        {{"{}/s.hlsl", "/Fo:", "x"}, "option /Fo needs a value"},
        {{"{}/s.hlsl", "/Tps_2_0"}, "no output file (-o FILE, /Fo, /Fc or /Fh)"},
        {{"{}/s.hlsl", "/Fo{}/a.pso"}, "no target (-T vs_2_0, vs_3_0, ps_2_0 or ps_3_0)"},
        {{"{}/s.hlsl", "/Tps_4_0", "/Fo{}/a.pso"}, "unknown target 'ps_4_0' (expected vs_2_0, vs_3_0, ps_2_0 or ps_3_0)"},
        {{"{}/s.hlsl", "/Tps_2_0", "/Fo", "{}/a.pso", "-o", "{}/b.pso"}, "more than one output file ({}/a.pso, {}/b.pso)"},
        {{"{}/s.hlsl", "/Tps_2_0", "-S", "/Fh{}/a.h"}, "-S writes the -o file, and there is none"},
        {{"{}/s.hlsl", "/Tps_2_0", "/Fo-", "/Fh-"}, "only one output can be standard output"},
        {{"{}/s.hlsl", "/Tps_2_0", "/Fo{}/a.pso", "/D="}, "/D needs a macro name"},
        {{"{}/s.hlsl", "{}/t.hlsl", "/Tps_2_0", "/Fo{}/a.pso"}, "more than one input file ({}/s.hlsl, {}/t.hlsl)"},
        {{"/Tps_2_0", "/Fo{}/a.pso"}, "no input file"},
        {{"{}/s.hlsl", "/Tps_2_0", "/Fo{}/a.pso", "-Zi=1"}, "unknown option '-Zi=1'"},
        {{"{}/s.hlsl", "/Tps_2_0", "/Fh{}/a.h", "/Vn", "2 bad"}, "/Vn needs a C name, not '2 bad'"},
        {{"{}/s.hlsl", "@{}/none.rsp"}, "cannot read the response file {}/none.rsp (No such file or directory)"},
        {{"{}/s.hlsl", "@{}/open.rsp"}, "an unclosed quote in the response file {}/open.rsp"},
    };
    for (const Bad& b : cases) {
        const std::vector<std::string> arguments = Fill(b.arguments, folder.Path());
        SCOPED_TRACE(testing::PrintToString(arguments));
        const auto result = RunTool(SHADER_COMPILER_TOOL, arguments);
        EXPECT_EQ(result.exitCode, 2);
        // Fill works on lists, so the message goes in as a list of one and comes back as element
        // 0. Comparing the entire error output is what holds the compiler to one line.
        EXPECT_EQ(result.err, "shader-compiler: " + Fill({b.line}, folder.Path())[0] + " (see 'shader-compiler --help')\n");
        EXPECT_EQ(result.out, "");
    }
    // Checked once after the loop, since several cases name a.pso as their output and none may
    // have written it.
    EXPECT_FALSE(fs::exists(folder / "a.pso"));
}

// -S writes assembly with the constant table's lines, which the assembler turns into the same bytes.
TEST(ShaderCompiler, AssemblyOutputAssemblesToTheSameBytes) {
    testsupport::TempFolder folder;
    struct Shader {
        std::string path, target, entry;
    };
    std::vector<Shader> shaders = {{std::string(SHADER_SOURCE_DIR) + "/mesh.hlsl", "vs_2_0", "main"},
                                   {std::string(SHADER_SOURCE_DIR) + "/textured.hlsl", "ps_2_0", "main"}};
    // Puts many kinds of constant in one table: matrices of both packings, arrays, default values,
    // int and bool, three sampler types, one with a fixed register, and a uniform parameter of the
    // entry. The body reads each of them, because a compiler may leave an unused constant out of
    // the table.
    folder.Write("tables.hlsl",
                 "float4x4 world;\nrow_major float4x3 bones[3];\nfloat3 tint = {0.5, 0.25, 1};\nfloat2x2 m2 = {1, 2, 3, 4};\n"
                 "int count = 3;\nbool flag = true;\nfloat weights[4] = {0.1, 0.2, 0.3, 0.4};\n"
                 "sampler2D tex : register(s3);\nsamplerCUBE sky;\nsampler3D volume;\n"
                 "float4 main(float4 t : TEXCOORD0, uniform float gain) : COLOR {\n"
                 "  float4 p = mul(t, world);\n  p.xyz += mul(t, bones[1]) + tint;\n  p.xy += mul(m2, t.xy);\n"
                 "  p += weights[2] + weights[3];\n"
                 "  return p * gain * count * flag + tex2D(tex, t.xy) + texCUBE(sky, t.xyz) + tex3D(volume, t.xyz);\n}\n");
    // Covers a sampler read in the vertex stage, which needs vs_3_0, and an array indexed by a
    // vertex input rather than a fixed number.
    folder.Write("vertex.hlsl",
                 "sampler2D heights;\nfloat4 offsets[8];\n"
                 "float4 main(float4 p : POSITION, float4 i : BLENDINDICES, out float4 t : TEXCOORD0) : POSITION {\n"
                 "  t = tex2Dlod(heights, float4(p.xy, 0, 0)) + offsets[i.x];\n  return p;\n}\n");
    // Covers nested structs, arrays of structs and a struct with defaults. The flat initialiser
    // fills the members in order: 1, 2, 3 go to sun.direction and 0.5, 0.25, 0.125, 1 to
    // sun.color, so sun.direction.z is 3.
    folder.Write("structs.hlsl",
                 "struct Light { float3 direction; float4 color; };\nstruct Rig { Light key; float2 offsets[2]; int mode; };\n"
                 "Light lights[2];\nRig rig;\nLight sun = {1, 2, 3, 0.5, 0.25, 0.125, 1};\n"
                 "float4 main(float4 n : TEXCOORD0) : COLOR {\n"
                 "  return lights[0].color * dot(n.xyz, lights[0].direction) + lights[1].color +\n"
                 "         rig.key.color * rig.offsets[1].y * rig.mode + sun.color * sun.direction.z;\n}\n");
    shaders.push_back({folder / "tables.hlsl", "ps_3_0", "main"});
    shaders.push_back({folder / "structs.hlsl", "ps_3_0", "main"});
    shaders.push_back({folder / "vertex.hlsl", "vs_3_0", "main"});
    for (const Shader& s : shaders) {
        SCOPED_TRACE(s.path);
        const auto bytecode = RunTool(SHADER_COMPILER_TOOL, {s.path, "-T", s.target, "-E", s.entry, "-o", folder / "a.bin"});
        // The output names are reused for every shader, so a failed step must end the test; going
        // on could compare files left by the shader before.
        ASSERT_EQ(bytecode.exitCode, 0) << bytecode.err;
        const auto text = RunTool(SHADER_COMPILER_TOOL, {s.path, "-T", s.target, "-E", s.entry, "-S", "-o", folder / "a.asm"});
        ASSERT_EQ(text.exitCode, 0) << text.err;
        EXPECT_EQ(text.err.find("warning"), std::string::npos) << text.err;
        const std::string assembly = ReadFile(folder / "a.asm");
        EXPECT_NE(assembly.find(".creator demo shader-compiler"), std::string::npos) << assembly;
        const auto assembled = RunTool(SHADER_ASSEMBLER_TOOL, {folder / "a.asm", "-o", folder / "b.bin"});
        ASSERT_EQ(assembled.exitCode, 0) << assembled.err << assembly;
        EXPECT_EQ(ReadFile(folder / "b.bin"), ReadFile(folder / "a.bin")) << assembly;
    }
}

// The rule must name the source and each included file once, in the order they are first reached,
// whether it is written beside a compile or alone.
TEST(ShaderCompiler, DependencyFilesListEveryIncludedFile) {
    testsupport::TempFolder folder;
    folder.Write("src/main.hlsl", "#include \"common.h\"\n#include \"sub dir/colour.h\"\n"
                                  "float4 main(float4 c : COLOR0) : COLOR { return Tint(c) * K; }\n");
    // Includes constants.h twice, by the angle-bracket form that needs the -I folder, while the
    // expected rule lists it once.
    folder.Write("src/common.h", "#pragma once\n#include <constants.h>\n#include <constants.h>\n");
    folder.Write("lib/constants.h", "#ifndef CONSTANTS\n#define CONSTANTS\n#define K 2\n#endif\n");
    folder.Write("src/sub dir/colour.h", "float4 Tint(float4 c) { return c * 0.5; }\n");
    const std::string dir = folder.Path();
    // The order follows the includes depth first: main.hlsl, common.h, the constants.h inside it,
    // then colour.h. The space in "sub dir" is escaped with a backslash, as a make rule would
    // otherwise read two file names.
    const std::string expected = dir + "/out/main.pso: \\\n  " + dir + "/src/main.hlsl \\\n  " + dir + "/src/common.h \\\n  " + dir +
                                 "/lib/constants.h \\\n  " + dir + "/src/sub\\ dir/colour.h\n";
    folder.MakeFolder("out");
    const auto compiled =
        RunTool(SHADER_COMPILER_TOOL, Fill({"{}/src/main.hlsl", "-T", "ps_2_0", "-I", "{}/lib", "-o", "{}/out/main.pso", "-MF", "{}/out/main.d"}, dir));
    ASSERT_EQ(compiled.exitCode, 0) << compiled.err;
    EXPECT_TRUE(fs::exists(folder / "out/main.pso"));
    EXPECT_EQ(ReadFile(folder / "out/main.d"), expected);

    // -M alone: the rule and nothing else, to standard output, for the target named.
    const auto only = RunTool(SHADER_COMPILER_TOOL, Fill({"{}/src/main.hlsl", "-I{}/lib", "-M", "-MT", "{}/out/main.pso"}, dir));
    EXPECT_EQ(only.exitCode, 0) << only.err;
    EXPECT_EQ(only.out, expected);

    // A missing include writes no rule.
    folder.Write("src/main.hlsl", "#include \"gone.h\"\nfloat4 main() : COLOR { return 1; }\n");
    // The first compile left a main.d, which would hide whether this failing one wrote its own.
    fs::remove(folder / "out/main.d");
    const auto missing = RunTool(SHADER_COMPILER_TOOL, Fill({"{}/src/main.hlsl", "-T", "ps_2_0", "-o", "{}/out/main.pso", "-MF", "{}/out/main.d"}, dir));
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_FALSE(fs::exists(folder / "out/main.d"));
}

// The build's way of compiling a shader (assets/shaders/CMakeLists.txt): the compiler's rule as the
// command's DEPFILE, so that a change to an included file rebuilds the shader, and only then.
TEST(ShaderCompiler, ABuildRebuildsTheShaderWhenAnIncludedFileChanges) {
    testsupport::TempFolder folder;
    // DEPENDS names only s.hlsl, so the build can learn of tint.h from the DEPFILE alone. The
    // project uses no language, so configuring it needs no C or C++ compiler, and the if(POLICY)
    // guard lets a CMake without CMP0116 read the file. SHADER_COMPILER_TOOL is a string literal
    // that is joined to its neighbours.
    folder.Write("project/CMakeLists.txt",
                 "cmake_minimum_required(VERSION 3.16)\nproject(shaders NONE)\n"
                 "if(POLICY CMP0116)\n  cmake_policy(SET CMP0116 NEW)\nendif()\n"
                 "add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/s.pso\n"
                 "  COMMAND \"" SHADER_COMPILER_TOOL "\" ${CMAKE_SOURCE_DIR}/s.hlsl -T ps_2_0 -o ${CMAKE_BINARY_DIR}/s.pso"
                 " -MF ${CMAKE_BINARY_DIR}/s.pso.d\n"
                 "  DEPENDS ${CMAKE_SOURCE_DIR}/s.hlsl DEPFILE ${CMAKE_BINARY_DIR}/s.pso.d VERBATIM)\n"
                 "add_custom_target(shaders ALL DEPENDS ${CMAKE_BINARY_DIR}/s.pso)\n");
    folder.Write("project/s.hlsl", "#include \"parts/tint.h\"\nfloat4 main(float4 c : COLOR0) : COLOR { return c * TINT; }\n");
    folder.Write("project/parts/tint.h", "#define TINT 2\n");
    const std::string generator = CMAKE_GENERATOR_NAME;
    const auto configured = RunTool(CMAKE_PROGRAM, {"-S", folder / "project", "-B", folder / "build", "-G", generator,
                                                    "-DCMAKE_MAKE_PROGRAM=" CMAKE_MAKE_PROGRAM_PATH});
    ASSERT_EQ(configured.exitCode, 0) << configured.out << configured.err;
    // Returns the build's standard output, in which the compiler's summary tells whether the
    // shader command ran.
    auto build = [&] {
        const auto built = RunTool(CMAKE_PROGRAM, {"--build", folder / "build"});
        EXPECT_EQ(built.exitCode, 0) << built.out << built.err;
        return built.out;
    };
    EXPECT_NE(build().find("instruction slots"), std::string::npos);  // the compiler's summary
    const std::string first = ReadFile(folder / "build/s.pso");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(build().find("instruction slots"), std::string::npos) << "nothing changed, nothing to do";

    folder.Write("project/parts/tint.h", "#define TINT 3\n");
    // A later time than the shader's, whatever the clock's steps.
    fs::last_write_time(folder / "project/parts/tint.h", fs::last_write_time(folder / "build/s.pso") + std::chrono::seconds(2));
    build();
    const std::string second = ReadFile(folder / "build/s.pso");
    // An empty file would also differ from the first one, so this is checked separately.
    EXPECT_FALSE(second.empty());
    // TINT went from 2 to 3, so different bytes show that the rebuild read the changed header.
    EXPECT_NE(second, first);
}

TEST(ShaderCompiler, AnInputPastTheSizeCapIsRefusedAsTheCompilerRefusesIt) {
    testsupport::TempFolder folder;
    // 6 << 20 is 6,291,456 characters, above the 4 MiB limit of 4,194,304 bytes. They all sit in a
    // comment before a tiny valid shader, so size is the only ground for refusing it.
    folder.Write("huge.hlsl", "// " + std::string(6 << 20, 'x') + "\nfloat4 main() : COLOR { return 0; }\n");
    const auto result = RunTool(SHADER_COMPILER_TOOL, Fill({"{}/huge.hlsl", "-T", "ps_2_0", "-o", "{}/huge.pso"}, folder.Path()));
    // The exit code is 1, as for an error in the shader, and not the 2 of a bad command line.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("huge.hlsl: error: the source is larger than the 4 MiB a shader may have"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(folder / "huge.pso"));
}

}  // namespace
