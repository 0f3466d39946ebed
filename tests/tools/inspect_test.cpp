// The frame inspector on the demo's own frames and on a scene made to show each reason a draw leaves
// a pixel alone: histories against the frame, traces against histories, the recording against
// capture, and the page in a real browser.
#include <gtest/gtest.h>
#include <stb_image.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using tooltest::Lines;
using tooltest::RunTool;

// Pixels are packed three bytes each, row after row with no padding, top row first as stb_image
// gives them. At checks no bounds, so a caller first asserts the width or compares whole images;
// an image that failed to load has no bytes to index.
struct Rgb {
    int width = 0, height = 0;
    std::vector<unsigned char> bytes;
    unsigned At(int x, int y) const {
        // The cast comes first so that the whole offset is computed in size_t, not int.
        const unsigned char* p = &bytes[(static_cast<std::size_t>(y) * width + x) * 3];
        // Red ends in the high byte, so bytes 255, 128, 0 give 0xFF8000. Printed with %06X this is
        // the form in which the inspector writes its colours.
        return (p[0] << 16) | (p[1] << 8) | p[2];
    }
};

// On a failed load bytes stays empty, with no error raised here; the tests notice it by the size
// or the contents of what they get back.
Rgb ReadRgb(const std::string& path) {
    Rgb png;
    int channels = 0;
    // The last argument makes stb_image return three channels whatever the file holds, so an alpha
    // channel is dropped and the factor 3 below holds. The file's own channel count goes to
    // channels.
    unsigned char* data = stbi_load(path.c_str(), &png.width, &png.height, &channels, 3);
    if (data) {
        // stb_image owns its buffer, so the pixels are copied before it is freed.
        png.bytes.assign(data, data + static_cast<std::size_t>(png.width) * png.height * 3);
        stbi_image_free(data);
    }
    return png;
}

// Pixels of the shipped run folder's second frame (640x480): what is drawn there, and by which draw.
struct Sample {
    // The pixel as --pixel takes it, x from the left and y from the top.
    int x, y;
    // Goes into failure messages, to say which sample was wrong.
    const char* what;
    int draw;  // the draw that wrote it last; 0 for the background
};
// The order matters: the arguments are built from this table and the output's blocks are matched
// to it by index. Each of the frame's four draws has one sample, and two more lie on the
// background.
const Sample kSamples[] = {
    {320, 240, "cube", 1}, {320, 275, "ground", 2}, {445, 240, "cat on the right", 3},
    {195, 240, "cat on the left", 4}, {320, 100, "background", 0}, {5, 470, "background", 0},
};

// Asks for all the samples in one run, with one --pixel option each in the table's order, so that
// the output holds one history per sample.
std::vector<std::string> PixelArguments() {
    std::vector<std::string> arguments = {"-C", DEMO_RUN_DIR, "--frame", "2"};
    for (const Sample& s : kSamples) arguments.insert(arguments.end(), {"--pixel", std::to_string(s.x) + "," + std::to_string(s.y)});
    return arguments;
}

// The history blocks of the output, by pixel.
std::vector<std::vector<std::string>> Histories(const std::string& out) {
    // A line that starts with "pixel " opens a block and the lines after it join that block, so
    // block[0] is the heading and the last line closes the history. Lines before the first heading
    // are dropped.
    std::vector<std::vector<std::string>> blocks;
    for (const std::string& line : Lines(out)) {
        // rfind with position 0 looks for a match at the very start and nowhere else, which makes
        // it a prefix test.
        if (line.rfind("pixel ", 0) == 0) blocks.emplace_back();
        if (!blocks.empty()) blocks.back().push_back(line);
    }
    return blocks;
}

// The reference picture comes from a separate run of capture. For each sample three things must
// agree: the colour in that picture, the history's final colour, and the colour written by the
// last draw that passed.
TEST(InspectTool, PixelHistoriesEndInTheFramesPixelOnEveryMeshAndTheBackground) {
    testsupport::TempFolder out;
    const auto capture = RunTool(CAPTURE_TOOL, {"-C", DEMO_RUN_DIR, "-n", "2", "-o", out / "capture-%d.png"});
    ASSERT_EQ(capture.exitCode, 0) << capture.err;
    const Rgb frame = ReadRgb(out / "capture-2.png");
    // At would read outside an empty or smaller picture, so the test stops here if the file did
    // not load at the expected width.
    ASSERT_EQ(frame.width, 640);

    const auto result = RunTool(INSPECT_TOOL, PixelArguments());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto blocks = Histories(result.out);
    // The loop indexes kSamples by block number, so the counts have to match before it starts.
    ASSERT_EQ(blocks.size(), std::size(kSamples)) << result.out;
    // Group 1 is the draw's number and group 2 the colour it wrote. Draws that were hidden,
    // culled, clipped or masked have no "wrote" part and do not match, so they cannot count as the
    // last writer.
    const std::regex wrote("^draw (\\d+) \\(call \\d+\\): depth [0-9.]+ passed, shader output .*, wrote (0x[0-9A-F]{6})$");
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const Sample& s = kSamples[i];
        const auto& block = blocks[i];
        char final[32];
        std::snprintf(final, sizeof final, "final colour 0x%06X", frame.At(s.x, s.y));
        EXPECT_EQ(block.back(), final) << s.what;
        // "0" is what the table gives for the background, so a history without a write compares
        // equal to it with no special case.
        std::string lastDraw = "0", lastWrite;
        for (const std::string& line : block) {
            std::smatch m;
            // Later matches overwrite earlier ones, which leaves the last write in the history.
            // The groups point into line and are copied into strings here.
            if (std::regex_match(line, m, wrote)) lastDraw = m[1], lastWrite = m[2];
        }
        EXPECT_EQ(lastDraw, std::to_string(s.draw)) << s.what << "\n" << result.out;
        // For a drawn pixel the last write must be the final colour itself. For the background the
        // heading is followed directly by the line saying that nothing covered it.
        if (s.draw) EXPECT_EQ("final colour " + lastWrite, block.back()) << s.what;
        else EXPECT_EQ(block[1], "no draw covered it") << s.what;
    }
}

// History and trace come from two separate runs and are compared as text, so both must print the
// same numbers in the same way, not just values that are close.
TEST(InspectTool, ATracesOutputIsTheShaderOutputOfTheHistory) {
    for (const Sample& s : kSamples) {
        // The background has no draw, hence no shader run to trace.
        if (!s.draw) continue;
        const std::string at = std::to_string(s.x) + "," + std::to_string(s.y);
        const auto history = RunTool(INSPECT_TOOL, {"-C", DEMO_RUN_DIR, "--frame", "2", "--pixel", at});
        ASSERT_EQ(history.exitCode, 0) << history.err;
        std::smatch m;
        // The four output values are separated by spaces and end at a comma, so the group [^,]+
        // takes exactly them. The draw's number is part of the pattern because a history may list
        // several draws.
        const std::regex output("draw " + std::to_string(s.draw) + " \\(call \\d+\\): depth [0-9.]+ passed, shader output ([^,]+),");
        ASSERT_TRUE(std::regex_search(history.out, m, output)) << history.out;
        const std::string values = m[1];  // "r g b a"

        const auto trace = RunTool(INSPECT_TOOL, {"-C", DEMO_RUN_DIR, "--frame", "2", "--pixel", at, "--draw",
                                                  std::to_string(s.draw), "--trace"});
        ASSERT_EQ(trace.exitCode, 0) << trace.err;
        const auto lines = Lines(trace.out);
        // Stops the test before lines.back() would be called on an empty list.
        ASSERT_GE(lines.size(), 3u) << trace.out;
        EXPECT_NE(trace.out.find("   1  texld "), std::string::npos) << trace.out;
        // Turns the history's form into the trace's: "1 0 0 1" becomes "oC0 = (1, 0, 0, 1)", which
        // must be the trace's last line.
        std::string expected = "oC0 = (" + std::regex_replace(values, std::regex(" "), ", ") + ")";
        EXPECT_EQ(lines.back(), expected) << s.what << "\n" << trace.out;
    }
}

TEST(InspectTool, ATraceNamesTheHlslLineOfEachInstructionWhenTheShaderCarriesThem) {
    testsupport::RunFolder run;
    // Writing over the pixel shader in this run folder makes draw 1 use the new one, while
    // DEMO_RUN_DIR, which other tests read, keeps its own.
    const std::string pso = run / "data/shaders/textured.pso";
    // -g asks the compiler to put the line numbers in the shader that the trace prints after its
    // instructions.
    const auto compiled = RunTool(SHADER_COMPILER_TOOL, {SHADER_SOURCE_DIR "/textured.hlsl", "-T", "ps_2_0", "-g", "-o", pso});
    ASSERT_EQ(compiled.exitCode, 0) << compiled.err;
    const auto trace = RunTool(INSPECT_TOOL, {"-C", run.Path(), "--frame", "2", "--pixel", "320,240", "--draw", "1", "--trace"});
    ASSERT_EQ(trace.exitCode, 0) << trace.err;
    // textured.hlsl: the texture read and the vertex colour on line 9, the tint on line 10.
    EXPECT_NE(trace.out.find("   1  texld r0, t0, s0    (line 9)"), std::string::npos) << trace.out;
    EXPECT_NE(trace.out.find("   3  mul r0.xyz, r0, c0    (line 10)"), std::string::npos) << trace.out;
}

// A trace shows of each register read only the components the instruction uses (by its write mask,
// its kind and the texture's dimensions), and none of a pixel input that the device does not
// interpolate because nothing drawn depends on it: the vertex colour's alpha, here.
TEST(InspectTool, ATraceShowsOnlyTheComponentsAnInstructionReads) {
    testsupport::RunFolder run;
    const std::string source = run / "data/shaders/reads.psa";
    {
        // The inner scope closes the stream, so the text is on disk before the assembler opens the
        // file.
        std::ofstream psa(source);
        // Each instruction picks a different rule for what is read: a texture coordinate in two
        // dimensions, a dot product over three components, a scalar, a dot product over two plus a
        // scalar, a write mask of three, and a write mask of alpha alone. The def and dcl lines
        // take no number in the trace, so texld is instruction 1.
        psa << "ps_2_0\n"
               ".sampler g_sampler_diffuse sampler2d s0\n"
               ".constant g_color_perMaterial vector float c0 columns=3 default=1,1,1\n"
               "def c1, 0.5, 0.25, 2, 4\n"
               "dcl t0.xy\n"
               "dcl v0\n"
               "dcl_2d s0\n"
               "texld r0, t0, s0\n"
               "dp3 r1.x, r0, c1\n"
               "rcp r1.y, c1.w\n"
               "dp2add r1.z, r0, c1, c1.z\n"
               "mul r2.xyz, r1, v0.zxyw\n"
               "mov r2.w, v0.w\n"
               "mov oC0, r2\n";
    }
    const auto assembled = RunTool(SHADER_ASSEMBLER_TOOL, {source, "-o", run / "data/shaders/textured.pso"});
    ASSERT_EQ(assembled.exitCode, 0) << assembled.err;
    const auto trace = RunTool(INSPECT_TOOL, {"-C", run.Path(), "--frame", "2", "--pixel", "320,240", "--draw", "1", "--trace"});
    ASSERT_EQ(trace.exitCode, 0) << trace.err;

    // Matches numbers such as 0.5, -2 or 1e-05 but not "_", so a component shown where none should
    // be, or missing where one should be, fails the match.
    const std::string n = "-?[0-9][0-9.e+-]*";
    // N stands for a number that depends on the picture, and "_" for a component that is not
    // shown. Swizzles are applied before printing: rcp reads c1.w, so the first place holds 4, and
    // the last operand of dp2add, c1.z, shows 2 there. The final mov would show v0 in its fourth
    // place, but that is the alpha which is not interpolated, so all four places are blank.
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"texld r0, t0, s0", {"t0 = (N, N, _, _)"}},
        {"dp3 r1.x, r0, c1", {"r0 = (N, N, N, _)", "c1 = (0.5, 0.25, 2, _)"}},
        {"rcp r1.y, c1.w", {"c1 = (4, _, _, _)"}},
        {"dp2add r1.z, r0, c1, c1.z", {"r0 = (N, N, _, _)", "c1 = (0.5, 0.25, _, _)", "c1 = (2, _, _, _)"}},
        {"mul r2.xyz, r1, v0.zxyw", {"r1 = (N, N, N, _)", "v0 = (N, N, N, _)"}},
        {"mov r2.w, v0.w", {"v0 = (_, _, _, _)"}},
        {"mov oC0, r2", {"r2 = (N, N, N, N)"}},
    };
    // Each instruction is searched for on its own, so a failure names the one whose reads were
    // wrong.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The trace numbers instructions from 1, hence i + 1. The dots of names such as r1.x are
        // escaped, or they would match any character.
        std::string pattern = "\n +" + std::to_string(i + 1) + "  " + std::regex_replace(expected[i].first, std::regex("\\."), "\\.");
        for (std::string read : expected[i].second) {
            // In the replacement $& is the matched character, so "(0.5" becomes "\(0\.5". This
            // comes before N is replaced, because the number pattern is meant as a regular
            // expression and must not be treated as literal text.
            read = std::regex_replace(read, std::regex("[().]"), "\\$&");
            // The reads have to follow the instruction directly and in operand order; another line
            // between them breaks the match.
            pattern += "\n        read  " + std::regex_replace(read, std::regex("N"), n);
        }
        EXPECT_TRUE(std::regex_search(trace.out, std::regex(pattern + "\n"))) << expected[i].first << "\n" << trace.out;
    }
}

// A pixel shader whose branch, loop and break depend on b0, i0 and p0.
const char kFlowShader[] =
    "ps_3_0\n"
    ".sampler g_sampler_diffuse sampler2d s0\n"
    ".constant g_color_perMaterial vector float c0 columns=3 default=1,1,1\n"
    "def c1, 0.5, 0.25, 1, 0\n"
    "defb b0, true\n"
    "defi i0, 3, 1, 2, 0\n"
    "mov r0, c1.y\n"
    "if b0\n"
    "loop aL, i0\n"
    "add r0, r0, c1.x\n"
    "setp_gt p0.x, r0.x, c1.z\n"
    "breakp p0.x\n"
    "endloop\n"
    "endif\n"
    "mov oC0, r0\n";

// Flow control shows what decided it: b# as 1 or 0, i#'s count, start and step, the aL a loop
// starts with, the predicate setp wrote and breakp tested.
TEST(InspectTool, ATraceShowsTheValuesFlowControlRead) {
    testsupport::RunFolder run;
    const std::string source = run / "data/shaders/flow.psa";
    {
        std::ofstream psa(source);
        psa << kFlowShader;
    }
    const auto assembled = RunTool(SHADER_ASSEMBLER_TOOL, {source, "-o", run / "data/shaders/textured.pso"});
    ASSERT_EQ(assembled.exitCode, 0) << assembled.err;
    const auto trace = RunTool(INSPECT_TOOL, {"-C", run.Path(), "--frame", "2", "--pixel", "320,240", "--draw", "1", "--trace"});
    ASSERT_EQ(trace.exitCode, 0) << trace.err;

    // The second pass of the loop takes r0.x past 1, and breakp leaves it there.
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"mov r0, c1.y", {"read  c1 = (0.25, 0.25, 0.25, 0.25)", "wrote r0 = (0.25, 0.25, 0.25, 0.25)"}},
        {"if b0", {"read  b0 = (1, _, _, _)"}},
        {"loop aL, i0", {"read  aL = (1, _, _, _)", "read  i0 = (3, 1, 2, _)"}},
        {"add r0, r0, c1.x", {"read  r0 = (0.25, 0.25, 0.25, 0.25)", "read  c1 = (0.5, 0.5, 0.5, 0.5)", "wrote r0 = (0.75, 0.75, 0.75, 0.75)"}},
        {"setp_gt p0.x, r0.x, c1.z", {"read  r0 = (0.75, _, _, _)", "read  c1 = (1, _, _, _)", "wrote p0 = (0, _, _, _)"}},
        {"breakp p0.x", {"read  p0 = (0, _, _, _)"}},
        {"endloop", {}},
        {"add r0, r0, c1.x", {"read  r0 = (0.75, 0.75, 0.75, 0.75)", "read  c1 = (0.5, 0.5, 0.5, 0.5)", "wrote r0 = (1.25, 1.25, 1.25, 1.25)"}},
        {"setp_gt p0.x, r0.x, c1.z", {"read  r0 = (1.25, _, _, _)", "read  c1 = (1, _, _, _)", "wrote p0 = (1, _, _, _)"}},
        {"breakp p0.x", {"read  p0 = (1, _, _, _)"}},  // no lane runs the endloop after it
        {"endif", {}},
        {"mov oC0, r0", {"read  r0 = (1.25, 1.25, 1.25, 1.25)", "wrote oC0 = (1.25, 1.25, 1.25, 1.25)"}},
    };
    // The values here are all known in advance, so the whole text is taken literally, with
    // brackets and dots escaped.
    const auto literal = [](const std::string& text) { return std::regex_replace(text, std::regex("[().]"), "\\$&"); };
    // One pattern covers the whole run, so an instruction that is missing, added or out of order
    // fails it, as does a value line between two expected ones.
    std::string pattern;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The number counts steps executed, not places in the shader: the add in the loop is step
        // 4 on the first pass and step 8 on the second. i0 allows three passes, but r0.x goes from
        // 0.25 to 0.75 to 1.25, and 1.25 > 1 ends the loop in the second.
        pattern += "\n +" + std::to_string(i + 1) + "  " + literal(expected[i].first);
        for (const std::string& value : expected[i].second) pattern += "\n        " + literal(value);
    }
    EXPECT_TRUE(std::regex_search(trace.out, std::regex(pattern + "\n"))) << trace.out;
}

TEST(InspectTool, TracesTheVertexShaderOnAVertex) {
    const auto trace = RunTool(INSPECT_TOOL, {"-C", DEMO_RUN_DIR, "--frame", "2", "--draw", "1", "--vertex", "0"});
    ASSERT_EQ(trace.exitCode, 0) << trace.err;
    // The heading must be the very first thing printed, so the position compared with is 0.
    EXPECT_EQ(trace.out.rfind("vertex shader of draw 1 (call ", 0), 0u) << trace.out;
    EXPECT_NE(trace.out.find("wrote oPos = "), std::string::npos) << trace.out;
    // The leading newline asks for the output's semantic name at the start of a line, apart from
    // the oPos register write checked above.
    EXPECT_NE(trace.out.find("\nposition0 = ("), std::string::npos) << trace.out;

    const auto outside = RunTool(INSPECT_TOOL, {"-C", DEMO_RUN_DIR, "--frame", "2", "--draw", "1", "--vertex", "100000"});
    // Code 4 is for a well-formed request that the frame cannot answer, such as a vertex, draw or
    // pixel it does not have; a bad command line gives 2.
    EXPECT_EQ(outside.exitCode, 4);
    EXPECT_NE(outside.err.find("vertex 100000 lies outside the buffers of draw 1"), std::string::npos) << outside.err;
}

// Five quads over the whole window: written, hidden by depth, culled, masked, clipped.
TEST(InspectTool, NamesWhyEachDrawLeftAPixelAlone) {
    // Off the quads' diagonal, so that one triangle of each covers it.
    const auto result = RunTool(INSPECT_TOOL, {"-C", DEMO_RUN_DIR, "--pixel", "20,40"},
                                {"STANDIN_PROGRAM=" LAYERED_PROGRAM});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto lines = Lines(result.out);
    // Draw 1 stays visible through all that follows. Draw 2 at 0.8 fails against the stored
    // 0.500008, though its shader output is still reported. Draw 4 at 0.1 is nearer and passes,
    // but the write mask keeps its white out. Culled and clipped draws show neither depth nor
    // output. The alpha is matched by \S+, so its value is left open.
    const std::string expected[] = {
        "pixel 20,40 of frame 1",
        "draw 1 \\(call \\d+\\): depth 0\\.500008 passed, shader output 1 0 0 \\S+, wrote 0xFF0000",
        "draw 2 \\(call \\d+\\): depth 0\\.800000 failed against 0\\.500008, shader output 0 1 0 \\S+",
        "draw 3 \\(call \\d+\\): culled \\(back-facing triangle, cull mode D3DCULL_CCW\\)",
        "draw 4 \\(call \\d+\\): depth 0\\.100008 passed, shader output 1 1 1 \\S+, masked by the colour write mask",
        "draw 5 \\(call \\d+\\): clipped \\(its triangle lies beyond the far plane here\\)",
        "final colour 0xFF0000",
    };
    // Guards the indexing of expected below, and fails on a draw that was left out or listed
    // twice.
    ASSERT_EQ(lines.size(), std::size(expected)) << result.out;
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i];
}

// A ground triangle from behind the eye (w < 0) to ahead of it, drawn below the horizon where it lies
// beyond the near plane and clipped below that; the same triangle wound the other way is culled, its
// clipped part too.
TEST(InspectTool, TellsWhereClippingAtTheCameraPlaneTookATriangleAway) {
    // An empty second means that no second draw line is expected: the history then has one line
    // between its heading and its final colour.
    const struct {
        const char* pixel;
        std::string first, second;
    } cases[] = {
        {"32,36", "draw 1 \\(call \\d+\\): depth [0-9.]+ passed, shader output .*, wrote 0xFFFF00",
         "draw 2 \\(call \\d+\\): culled \\(back-facing triangle, cull mode D3DCULL_CCW\\)"},
        {"32,50", "draw 1 \\(call \\d+\\): clipped \\(its triangle lies nearer than the near plane here\\)",
         "draw 2 \\(call \\d+\\): culled \\(back-facing triangle, cull mode D3DCULL_CCW\\)"},
        {"5,63", "draw 1 \\(call \\d+\\): clipped \\(its triangle lies nearer than the near plane here\\)",
         "draw 2 \\(call \\d+\\): culled \\(back-facing triangle, cull mode D3DCULL_CCW\\)"},
        {"32,20", "no draw covered it", ""},  // above the horizon
    };
    for (const auto& c : cases) {
        const auto result = RunTool(INSPECT_TOOL, {"-C", DEMO_RUN_DIR, "--pixel", c.pixel}, {"STANDIN_PROGRAM=" CAMERA_PLANE_PROGRAM});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const auto lines = Lines(result.out);
        // Three lines are the heading, "no draw covered it" and the final colour; four are the
        // heading, the two draws and the final colour.
        ASSERT_EQ(lines.size(), c.second.empty() ? 3u : 4u) << result.out;
        EXPECT_TRUE(std::regex_match(lines[1], std::regex(c.first))) << c.pixel << "\n" << result.out;
        if (!c.second.empty()) {
            EXPECT_TRUE(std::regex_match(lines[2], std::regex(c.second))) << c.pixel << "\n" << result.out;
        }
    }
    // A clipped pixel has no shader run to show.
    const auto trace = RunTool(INSPECT_TOOL, {"-C", DEMO_RUN_DIR, "--pixel", "32,50", "--draw", "1", "--trace"},
                               {"STANDIN_PROGRAM=" CAMERA_PLANE_PROGRAM});
    // The trace is refused with the same code as a vertex or a draw that does not exist.
    EXPECT_EQ(trace.exitCode, 4);
    EXPECT_NE(trace.err.find("draw 1 did not cover pixel 32,50"), std::string::npos) << trace.err;
}

// Both tools run to frame 3 with the same keys held, so the pictures agree only if the inspector
// feeds the input and steps the frames as capture does, and if recording changes nothing that is
// drawn.
TEST(InspectTool, RecordingLeavesTheFrameAsCaptureWritesIt) {
    testsupport::TempFolder out;
    const auto capture = RunTool(CAPTURE_TOOL, {"-C", DEMO_RUN_DIR, "-n", "3", "--hold", "left+w@1-3", "-o",
                                                out / "capture-%d.png"});
    ASSERT_EQ(capture.exitCode, 0) << capture.err;
    const auto result = RunTool(INSPECT_TOOL, {"-C", DEMO_RUN_DIR, "--frame", "3", "--hold", "left+w@1-3", "-o", out / "seen"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const Rgb captured = ReadRgb(out / "capture-3.png");
    // The frame has four draws, so the picture after draw 4 must already be the finished frame.
    for (const char* name : {"frame.png", "draw-4-after.png"}) {
        const Rgb seen = ReadRgb(out / ("seen/" + std::string(name)));
        EXPECT_EQ(seen.width, captured.width) << name;
        EXPECT_TRUE(seen.bytes == captured.bytes) << name << " differs from capture's frame";
    }
    // The recording is searched as text, so spacing and quotes count as well. The facts cover a
    // call with its arguments and result, shader constants, the vertex declaration, sampler
    // states, disassembly, the mask's file name and the closing Present.
    const std::string json = tooltest::ReadFile(out / "seen/frame.json");
    for (const char* fact :
         {"\"call\": \"IDirect3DDevice9::DrawIndexedPrimitive\"", "\"primCount\": ", "\"result\": \"D3D_OK\"",
          "\"name\": \"g_transform_worldToView\"", "\"name\": \"g_color_perMaterial\"", "\"Usage\": \"D3DDECLUSAGE_TEXCOORD\"",
          "\"D3DSAMP_MAGFILTER\": ", "\"disassembly\": \"vs_2_0\\n", "\"mask\": \"draw-1-mask.png\"", "\"call\": \"IDirect3DDevice9::Present\""})
        EXPECT_NE(json.find(fact), std::string::npos) << fact;
    for (const char* file : {"index.html", "frame.js", "draw-1-depth.png", "draw-3-mask.png"})
        EXPECT_TRUE(fs::exists(out / ("seen/" + std::string(file)))) << file;
}

TEST(InspectTool, RefusesBadCommandLines) {
    // Each row must be refused from its arguments alone: frames count from 1, a pixel needs both
    // coordinates, and a trace takes one pixel and one draw. A row needs at least two entries,
    // because the failure message below prints the first two.
    const std::vector<std::vector<std::string>> bad = {
        {"--frame", "1"},                                       // nothing to do
        {"--frame", "0", "-o", "x"},
        {"--pixel", "3", "-o", "x"},
        {"--pixel", "1,2", "--trace"},                          // no --draw
        {"--pixel", "1,2", "--pixel", "3,4", "--draw", "1", "--trace"},
        {"--draw", "1", "--pixel", "1,2"},                      // --draw alone
        {"--vertex", "-1", "--draw", "1"},
    };
    for (const auto& arguments : bad) {
        const auto result = RunTool(INSPECT_TOOL, arguments);
        EXPECT_EQ(result.exitCode, 2) << arguments[0] << " " << arguments[1];
        EXPECT_EQ(Lines(result.err).size(), 1u) << result.err;  // the problem and where the help is
        // Nothing may reach standard output, so a script reading it does not take an error for a
        // result.
        EXPECT_EQ(result.out, "");
    }
    // This command line is well formed and the draw is missing only once the frame has run, so the
    // code is 4 and the message gives the number of draws there are.
    const auto missing = RunTool(INSPECT_TOOL, {"-C", DEMO_RUN_DIR, "--frame", "2", "--pixel", "1,1", "--draw", "9", "--trace"});
    EXPECT_EQ(missing.exitCode, 4);
    EXPECT_NE(missing.err.find("frame 2 has 4 draws, not 9"), std::string::npos) << missing.err;
}

// The run's options are capture's: the same values refused with the same words, and the same folder
// check.
TEST(InspectTool, RefusesTheRunsOptionsAsCaptureDoes) {
    // Among these are an option without its value, a division by zero, a range that runs
    // backwards, an unknown key, a screen of no width and a folder that does not exist.
    const std::vector<std::vector<std::string>> bad = {
        {"--folder="},          {"-C"},
        {"--seconds-per-frame", "1/0"}, {"--hold", "left@5-2"},
        {"--hold", "jump@1"},   {"--screen", "0x600"},
        {"--timeout", "0"},     {"-C", "/no/such/folder"},
    };
    for (const auto& arguments : bad) {
        const auto capture = RunTool(CAPTURE_TOOL, arguments);
        std::vector<std::string> pixel = {"--pixel", "1,1"};  // something to do, before the run's options
        // The row goes last so that a bare "-C" really lacks its value; placed first, it would
        // take "--pixel" as the folder.
        pixel.insert(pixel.end(), arguments.begin(), arguments.end());
        const auto inspect = RunTool(INSPECT_TOOL, pixel);
        SCOPED_TRACE(capture.err);
        // Without this, a value that both tools accept would pass the comparisons below as equal.
        EXPECT_NE(capture.exitCode, 0);
        EXPECT_EQ(inspect.exitCode, capture.exitCode);
        // The tool's name is swapped wherever it occurs in the message; after that the two must
        // agree to the letter.
        EXPECT_EQ(std::regex_replace(inspect.err, std::regex("inspect"), "capture"), capture.err);
    }
}

// Returns the first of the two names that this user may execute, or an empty string, on which the
// browser tests skip themselves.
std::string FindChromium() {
    for (const char* name : {"chromium", "chromium-browser"}) {
        const std::string path = std::string("/usr/bin/") + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// The profile is a folder of the test's own, so no user's settings or running browser come into
// play. The virtual time budget lets the page's scripts and timers run on before the result is
// taken, and the window size is the size the screenshot is checked for.
std::vector<std::string> ChromiumArguments(const std::string& profile) {
    std::vector<std::string> arguments = {"--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                                          "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                                          "--window-size=1280,800", "--virtual-time-budget=10000"};
    // Chromium refuses to start as root with its sandbox on, which is the usual case in a
    // container.
    if (geteuid() == 0) arguments.push_back("--no-sandbox");
    return arguments;
}

TEST(InspectTool, ThePageShowsADrawAndAPixelChosenThroughItsUrl) {
    const std::string chromium = FindChromium();
    if (chromium.empty()) GTEST_SKIP() << "no chromium here (scripts/deps browser installs it)";
    testsupport::TempFolder out, profile;
    // Two pixels are recorded and the URL picks the second, so a page that ignored its URL and
    // showed the first would be caught.
    const auto result = RunTool(INSPECT_TOOL, {"-C", DEMO_RUN_DIR, "--frame", "2", "--pixel", "320,300", "--pixel", "320,240",
                                               "-o", out / "page"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // / binds tighter than +, so the path is joined first and the prefix and fragment are added
    // around it.
    const std::string url = "file://" + out / "page/index.html" + "#draw=2&pixel=320,240";

    // Both browser runs use the same profile, one after the other.
    auto dumpArguments = ChromiumArguments(profile.Path());
    dumpArguments.insert(dumpArguments.end(), {"--dump-dom", url});
    const auto dom = RunTool(chromium, dumpArguments);
    ASSERT_EQ(dom.exitCode, 0) << dom.err;
    EXPECT_NE(dom.out.find("Pixel 320,240"), std::string::npos);
    // The history, from the recording, and the trace of the draw the URL chose.
    EXPECT_NE(dom.out.find("draw 1 (call "), std::string::npos);
    EXPECT_NE(dom.out.find("wrote 0x"), std::string::npos);
    EXPECT_NE(dom.out.find("final colour 0x"), std::string::npos);
    // The quote closes the class attribute in the dumped markup, so this finds an element marked
    // as selected and not just the words.
    EXPECT_NE(dom.out.find("draw selected\""), std::string::npos);
    EXPECT_NE(dom.out.find("IDirect3DDevice9::DrawIndexedPrimitive"), std::string::npos);
    EXPECT_NE(dom.out.find("g_transform_viewToScreen"), std::string::npos);
    EXPECT_NE(dom.out.find("after draw 2 (call "), std::string::npos);

    auto shotArguments = ChromiumArguments(profile.Path());
    shotArguments.insert(shotArguments.end(), {"--screenshot=" + out / "shot.png", url});
    const auto shot = RunTool(chromium, shotArguments);
    ASSERT_EQ(shot.exitCode, 0) << shot.err;
    const Rgb picture = ReadRgb(out / "shot.png");
    // The size is checked before the pixels are read, and it also shows that the window size
    // option took effect.
    ASSERT_EQ(picture.width, 1280);
    ASSERT_EQ(picture.height, 800);
    // Takes every fourth pixel both ways, 320 x 200 = 64,000 samples. A blank or unstyled page has
    // few colours; one with the frame's pictures on it has far more than 50.
    std::set<unsigned> colours;
    for (int y = 0; y < picture.height; y += 4)
        for (int x = 0; x < picture.width; x += 4) colours.insert(picture.At(x, y));
    EXPECT_GT(colours.size(), 50u) << "the screenshot is nearly blank";
}

// The text of the page element with this id, from the DOM Chromium dumped.
std::string ElementText(const std::string& dom, const std::string& id) {
    std::smatch m;
    // The text runs to the next "<", so an element with markup inside it does not match. If there
    // is no match the returned text names the element, which then shows up in the caller's failed
    // comparison. The id goes into the expression as it is and must hold no special characters.
    if (!std::regex_search(dom, m, std::regex("<pre id=\"" + id + "\"[^>]*>([^<]*)</pre>"))) return "(no element " + id + ")";
    std::string text = m[1];
    // &amp; is decoded last. Text that read "&lt;" is dumped as "&amp;lt;", and decoding the
    // ampersand first would turn it into "<".
    for (const auto& [entity, c] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}})
        text = std::regex_replace(text, std::regex(entity), c);
    return text;
}

// Any pixel clicked shows the trace and the history the terminal prints for it, from the draw's
// traces loaded on demand and its pictures: pixels of the demo's meshes never named on the command
// line; the demo with a pixel shader that branches, so that pixels of one draw run different
// instructions; a scene whose material colour holds numbers printed in exponent form, halfway
// between two six-digit values and infinite; and the scene of every reason a draw leaves a pixel.
TEST(InspectTool, ThePageShowsTheTerminalsTraceAndHistoryOfAnyPixel) {
    const std::string chromium = FindChromium();
    if (chromium.empty()) GTEST_SKIP() << "no chromium here (scripts/deps browser installs it)";
    testsupport::TempFolder out, profile;
    testsupport::RunFolder branching;
    const std::string source = branching / "branching.hlsl";
    // The two sides of the branch compute different things: the tint multiplies on one side, and
    // the other inverts the colour with a subtraction. The add that results is how the loop below
    // tells which side a pixel took.
    branching.Write("branching.hlsl",
                    "sampler2D g_sampler_diffuse;\n"
                    "float3 g_color_perMaterial = float3(1, 1, 1);\n"
                    "float4 main(float2 texcoord : TEXCOORD0, float4 color : COLOR0) : COLOR0 {\n"
                    "    float4 result = tex2D(g_sampler_diffuse, texcoord) * color;\n"
                    "    [branch] if (texcoord.x > 0.5) result.rgb *= g_color_perMaterial;\n"
                    "    else result.rgb = 1 - result.rgb;\n"
                    "    return result;\n"
                    "}\n");
    // This ps_3_0 shader reads interpolated inputs, so the vertex shader is compiled as vs_3_0
    // along with it; shader model 3 links the two stages by their semantics.
    for (const auto& compile : std::vector<std::vector<std::string>>{
             {source, "-T", "ps_3_0", "-o", branching / "data/shaders/textured.pso"},
             {SHADER_SOURCE_DIR "/mesh.hlsl", "-T", "vs_3_0", "-o", branching / "data/shaders/mesh.vso"}}) {
        const auto compiled = RunTool(SHADER_COMPILER_TOOL, compile);
        ASSERT_EQ(compiled.exitCode, 0) << compiled.err;
    }
    testsupport::RunFolder flow;
    flow.Write("data/shaders/flow.psa", kFlowShader);
    const auto assembled = RunTool(SHADER_ASSEMBLER_TOOL, {flow / "data/shaders/flow.psa", "-o", flow / "data/shaders/textured.pso"});
    ASSERT_EQ(assembled.exitCode, 0) << assembled.err;
    // What both the recording and the terminal runs need to reproduce the same frame; a difference
    // in any of the three would compare two different pictures.
    struct Scene {
        std::string folder, frame;
        std::vector<std::string> environment;
    };
    // The key also names the folder under out that holds the scene's recording.
    const std::map<std::string, Scene> scenes = {
        {"demo", {DEMO_RUN_DIR, "2", {}}},
        {"branching", {branching.Path(), "2", {}}},
        {"flow", {flow.Path(), "2", {}}},
        {"camera plane", {DEMO_RUN_DIR, "1", {"STANDIN_PROGRAM=" CAMERA_PLANE_PROGRAM}}},
        {"layered", {DEMO_RUN_DIR, "1", {"STANDIN_PROGRAM=" LAYERED_PROGRAM}}},
    };
    const struct {
        const char* scene;
        const char* draw;
        const char* pixel;
    } cases[] = {
        {"demo", "1", "300,230"}, {"demo", "2", "200,290"}, {"demo", "3", "450,250"}, {"demo", "4", "190,235"},
        {"demo", "3", "435,249"},                                  // hidden by the cat's own nearer side
        {"demo", "3", "5,5"},                                      // not covered
        {"branching", "3", "448,239"}, {"branching", "3", "436,242"},  // one way through the branch, the other
        {"flow", "1", "320,240"},  // b#, i#, aL and p0 read by flow control
        {"camera plane", "1", "32,36"}, {"camera plane", "1", "45,37"},
        {"camera plane", "1", "32,50"},  // clipped
        {"layered", "4", "20,40"},       // written, hidden, culled, masked, beyond the far plane
    };
    // insert reports true the first time a scene comes up, so each scene is recorded once and its
    // later cases open the same page.
    std::set<std::string> recorded;
    bool tookElse = false, skippedElse = false;
    for (const auto& c : cases) {
        const Scene& scene = scenes.at(c.scene);
        const std::string folder = out / c.scene;
        if (recorded.insert(c.scene).second) {
            // No --pixel is given, so what the page shows for a pixel has to be worked out from
            // the recorded draws.
            const auto recording = RunTool(INSPECT_TOOL, {"-C", scene.folder, "--frame", scene.frame, "-o", folder}, scene.environment);
            ASSERT_EQ(recording.exitCode, 0) << recording.err;
        }
        // The exit code is not asserted, since some cases are chosen because the draw does not
        // cover the pixel. Which comparison follows depends on it.
        const auto trace = RunTool(INSPECT_TOOL, {"-C", scene.folder, "--frame", scene.frame, "--pixel", c.pixel, "--draw", c.draw,
                                                  "--trace"}, scene.environment);
        auto arguments = ChromiumArguments(profile.Path());
        arguments.insert(arguments.end(), {"--dump-dom", "file://" + folder + "/index.html#draw=" + c.draw + "&pixel=" + c.pixel});
        const auto dom = RunTool(chromium, arguments);
        ASSERT_EQ(dom.exitCode, 0) << dom.err;
        const std::string shown = ElementText(dom.out, "trace");
        if (trace.exitCode == 0) {
            EXPECT_EQ(shown, trace.out) << c.scene << ": draw " << c.draw << ", pixel " << c.pixel;
        } else {
            // The page shows the same refusal without the tool's name and the line end, so both
            // are added back: "draw 1 did not cover pixel 32,50" becomes "inspect: draw 1 did not
            // cover pixel 32,50" and a newline.
            EXPECT_EQ("inspect: " + shown + "\n", trace.err) << c.scene << ": draw " << c.draw << ", pixel " << c.pixel;
        }
        // The conditional picks which of the two flags is set. A trace lists the instructions that
        // ran, so the add appears just for pixels that took the else side.
        if (std::string(c.scene) == "branching") (trace.out.find(" add r0.xyz") != std::string::npos ? tookElse : skippedElse) = true;
        // The history is the terminal's, below its first line (which the page has as its title).
        const auto history = RunTool(INSPECT_TOOL, {"-C", scene.folder, "--frame", scene.frame, "--pixel", c.pixel}, scene.environment);
        ASSERT_EQ(history.exitCode, 0) << history.err;
        // The terminal's text is cut after its first newline, and the newline at its end is added
        // to the page's text, which lacks it.
        EXPECT_EQ(ElementText(dom.out, "history") + "\n", history.out.substr(history.out.find('\n') + 1))
            << c.scene << ": pixel " << c.pixel;
    }
    // If both pixels took the same side, the comparisons above could pass without showing that the
    // page follows a branch pixel by pixel.
    EXPECT_TRUE(tookElse && skippedElse) << "the branching pixels should go both ways";
}
}  // namespace
