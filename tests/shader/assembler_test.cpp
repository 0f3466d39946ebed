// The assembler: its output read back by the constant table and the decoder, its errors (line and
// reason), and the command-line tool's exit codes on real files.
#include <d3dx9.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "d3dx9/constants/ctab.h"
#include "helpers.h"

namespace shadertest {
namespace {

namespace fs = std::filesystem;

// Each directive in the source has one row of the same name in the expected table further down, so
// changing a directive here means changing that row as well. The test looks at the result three
// ways: the raw tokens, the decoder, and the D3DX constant table interface.
TEST(Assembler, TableAndCodeReadBack) {
    const std::vector<std::uint32_t> tokens = Assemble(R"(vs_3_0
        .constant g_matrix matrix_columns float c4
        .constant g_rows matrix_rows float c8 rows=3 columns=4 count=2 default=1,2,3,4,5,6,7,8,9,10,11,12
        .constant g_scale scalar float c12 default=0.5
        .constant g_tint vector float c13 columns=3 default=1,0.5,0.25
        .constant g_lights vector float c20 elements=3
        .constant g_count scalar int i2 default=7
        .constant g_flags scalar bool b1 elements=2 default=true,false
        .sampler g_heightmap sampler2d s1
        dcl_position v0
        dcl_position o0
        dcl_2d s1
        m4x4 o0, v0, c4
    )");
    // The table comes right after the version token, as the real compiler places it.
    ASSERT_GT(tokens.size(), 3u);
    // The high half 0xFFFE marks a vertex shader and the low half 0x0300 is version 3.0, so vs_3_0
    // becomes 0xFFFE0300.
    EXPECT_EQ(tokens[0], 0xFFFE0300u);
    EXPECT_TRUE(token::IsComment(tokens[1]));
    EXPECT_EQ(tokens[2], standin::constants::kCtabFourcc);
    EXPECT_EQ(tokens.back(), kEndToken);

    const Program p = DecodeOk(tokens);
    // The source has three dcl lines and one m4x4, yet one instruction is expected: declarations
    // are not part of the decoded code, and the matrix macro stays a single M4x4 instead of being
    // split into dot products.
    ASSERT_EQ(p.code.size(), 1u);
    EXPECT_EQ(p.code[0].op, Op::M4x4);
    // The decoder must have walked the whole stream, with the table's comment block and the end
    // token counted in.
    EXPECT_EQ(p.tokenCount, tokens.size());

    ID3DXConstantTable* table = nullptr;
    ASSERT_EQ(D3DXGetShaderConstantTable(tokens.data(), &table), D3D_OK);
    D3DXCONSTANTTABLE_DESC desc;
    table->GetDesc(&desc);
    EXPECT_STREQ(desc.Creator, standin::assembler::kCreator);
    EXPECT_EQ(desc.Version, 0xFFFE0300u);
    // Seven .constant directives and one .sampler: samplers count as constants too.
    EXPECT_EQ(desc.Constants, 8u);
    // The target string sits in the block as well.
    const char* bytes = static_cast<const char*>(table->GetBufferPointer());
    // The description struct has no member for the target, so it is read from the raw block. It is
    // the seventh 32-bit field of the table header, hence byte 24, and it holds an offset from the
    // start of the block, which is why it is added to the base pointer below.
    std::uint32_t target;
    std::memcpy(&target, bytes + 24, 4);
    EXPECT_STREQ(bytes + target, "vs_3_0");

    struct Expect {
        const char* name;
        D3DXREGISTER_SET set;
        UINT index, count;
        D3DXPARAMETER_CLASS cls;
        D3DXPARAMETER_TYPE type;
        UINT rows, columns, elements;
        std::vector<std::uint32_t> defaults;  // register layout, empty: none
    };
    // Gives the bit pattern of a float, so that float, int and bool defaults fit in one vector of
    // 32-bit words and are compared bit by bit. For example f(1) is 0x3F800000.
    auto f = [](float x) {
        std::uint32_t u;
        std::memcpy(&u, &x, 4);
        return u;
    };
    // Defaults are listed as they lie in the registers. Float and int constants fill whole
    // registers of four values, so g_tint with three columns ends in a 0 and g_count becomes 7, 0,
    // 0, 0. A bool register holds one value, so the two elements of g_flags give just two words.
    // Registers follow from the shape unless count says otherwise: g_matrix takes one for each of
    // its four columns, g_lights one for each of its three elements.
    const Expect expected[] = {
        {"g_matrix", D3DXRS_FLOAT4, 4, 4, D3DXPC_MATRIX_COLUMNS, D3DXPT_FLOAT, 4, 4, 1, {}},
        // Row-major 3x4 cut to two registers: its defaults are its first two rows.
        {"g_rows", D3DXRS_FLOAT4, 8, 2, D3DXPC_MATRIX_ROWS, D3DXPT_FLOAT, 3, 4, 1, {f(1), f(2), f(3), f(4), f(5), f(6), f(7), f(8)}},
        {"g_scale", D3DXRS_FLOAT4, 12, 1, D3DXPC_SCALAR, D3DXPT_FLOAT, 1, 1, 1, {f(0.5f), 0, 0, 0}},
        {"g_tint", D3DXRS_FLOAT4, 13, 1, D3DXPC_VECTOR, D3DXPT_FLOAT, 1, 3, 1, {f(1), f(0.5f), f(0.25f), 0}},
        {"g_lights", D3DXRS_FLOAT4, 20, 3, D3DXPC_VECTOR, D3DXPT_FLOAT, 1, 4, 3, {}},
        {"g_count", D3DXRS_INT4, 2, 1, D3DXPC_SCALAR, D3DXPT_INT, 1, 1, 1, {7, 0, 0, 0}},
        {"g_flags", D3DXRS_BOOL, 1, 2, D3DXPC_SCALAR, D3DXPT_BOOL, 1, 1, 2, {1, 0}},
        {"g_heightmap", D3DXRS_SAMPLER, 1, 1, D3DXPC_OBJECT, D3DXPT_SAMPLER2D, 1, 1, 1, {}},
    };
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.name);
        D3DXCONSTANT_DESC c;
        UINT n;
        // A null parent searches the top level of the table. The assertion stops the test here on
        // failure, because the checks below would otherwise read a description that was not filled
        // in.
        ASSERT_EQ(table->GetConstantDesc(table->GetConstantByName(nullptr, e.name), &c, &n), D3D_OK);
        EXPECT_EQ(c.RegisterSet, e.set);
        EXPECT_EQ(c.RegisterIndex, e.index);
        EXPECT_EQ(c.RegisterCount, e.count);
        EXPECT_EQ(c.Class, e.cls);
        EXPECT_EQ(c.Type, e.type);
        EXPECT_EQ(c.Rows, e.rows);
        EXPECT_EQ(c.Columns, e.columns);
        EXPECT_EQ(c.Elements, e.elements);
        // A constant without a default must report a null pointer, which is different from a
        // default of zeros.
        if (e.defaults.empty()) {
            EXPECT_EQ(c.DefaultValue, nullptr);
        } else {
            ASSERT_NE(c.DefaultValue, nullptr);
            // Compares as many bytes as the row lists, for g_rows 8 words or 32 bytes. Values
            // stored past that length would go unnoticed.
            EXPECT_EQ(std::memcmp(c.DefaultValue, e.defaults.data(), e.defaults.size() * 4), 0);
        }
    }
    // The sampler index is the register number, 1 for s1, not the position in the table.
    EXPECT_EQ(table->GetSamplerIndex("g_heightmap"), 1u);
    table->Release();
}

// Ties the shipped shader sources to the constant names used for lookup: renaming or reshaping one
// of these constants in a source file makes this test fail.
TEST(Assembler, DemoShadersDeclareWhatTheDemoLooksUp) {
    const std::vector<std::uint32_t> vs = Assemble(ReadText(SHADER_SOURCE_DIR "/mesh.vsa"));
    const std::vector<std::uint32_t> ps = Assemble(ReadText(SHADER_SOURCE_DIR "/textured.psa"));
    ID3DXConstantTable* table = nullptr;
    ASSERT_EQ(D3DXGetShaderConstantTable(vs.data(), &table), D3D_OK);
    // The names are passed straight in as handles here, which D3DX accepts in place of a handle
    // from GetConstantByName.
    for (const char* name : {"g_transform_modelToWorld", "g_transform_worldToView", "g_transform_viewToScreen"}) {
        D3DXCONSTANT_DESC c;
        UINT n;
        ASSERT_EQ(table->GetConstantDesc(name, &c, &n), D3D_OK) << name;
        EXPECT_EQ(c.Class, D3DXPC_MATRIX_COLUMNS);
        EXPECT_EQ(c.RegisterCount, 4u);
        // A matrix has at most four rows and four columns, so a product of 16 can only mean 4x4.
        EXPECT_EQ(c.Rows * c.Columns, 16u);
    }
    // The same pointer receives the pixel shader's table next, so the first table has to be
    // released before it is overwritten.
    table->Release();
    ASSERT_EQ(D3DXGetShaderConstantTable(ps.data(), &table), D3D_OK);
    EXPECT_EQ(table->GetSamplerIndex(table->GetConstantByName(nullptr, "g_sampler_diffuse")), 0u);
    D3DXCONSTANT_DESC c;
    UINT n;
    ASSERT_EQ(table->GetConstantDesc("g_color_perMaterial", &c, &n), D3D_OK);
    EXPECT_EQ(c.Columns, 3u);
    ASSERT_NE(c.DefaultValue, nullptr);
    const float* white = static_cast<const float*>(c.DefaultValue);
    // Four floats are read although the constant has three columns: the default fills its whole
    // register, and the fourth value is the padding zero.
    EXPECT_EQ(std::vector<float>(white, white + 4), (std::vector<float>{1, 1, 1, 0}));
    table->Release();
}

// Runs broken sources through the assembler in-process and checks the first error only, so
// follow-up errors may change without breaking a case. The message is matched as a substring,
// which leaves the rest of the wording free.
TEST(Assembler, ErrorsNameTheLineAndTheProblem) {
    struct Case {
        const char* source;
        int line;
        const char* message;  // part of the text
    };
    const Case cases[] = {
        {"mov r0, r1", 1, "shader version"},
        {"", 0, "no shader version"},
        {"vs_2_0\ndcl_position v0\nmvo oPos, v0", 3, "unknown instruction \"mvo\""},
        {"vs_2_0\nmov oPos, q0", 2, "unknown register \"q0\""},
        {"vs_2_0\nadd r0, r1", 2, "add takes 3 operands, found 2"},
        {"vs_2_0\nmov r0.xq, r1", 2, "bad write mask"},
        {"vs_2_0\nmov r0.yx, r1", 2, "components in order"},
        {"vs_2_0\nmov r0, r1.xyzwx", 2, "bad swizzle"},
        {"vs_2_0\nmov_foo r0, r1", 2, "unknown modifier _foo"},
        {"vs_2_0\nsetp r0, r1, r2", 2, "setp needs a comparison"},
        {"vs_2_0\ndcl_wobble v0", 2, "unknown usage dcl_wobble"},
        {"vs_2_0\ndef c0, 1, 2, x, 4", 2, "bad number \"x\""},
        {"vs_2_0\ndcl_position v0\n\nmov oPos, v0\nmov r12, v0", 5, "register number out of range"},
        {"vs_2_0\ndcl_position v0\nmov oPos, v3", 3, "without a declaration"},
        {"ps_2_0\nmov oC0, c0\nlit r0, c0", 3, "not available in this shader model"},
        {"vs_2_0\n.constant m matrix_columns float c0\n.constant n vector float c3\n", 3, "overlap"},
        {"vs_2_0\n.constant m vector float c0\n.constant m vector float c5\n", 3, "declared twice"},
        {"vs_2_0\n.constant m vector float c255 elements=2\ndcl_position v0\nmov oPos, v0", 2, "run past"},
        {"vs_2_0\n.constant m vector float c0 default=1,2\n", 2, "needs 4 default values, found 2"},
        {"vs_2_0\n.constant m blob float c0\n", 2, "unknown class"},
        {"vs_2_0\n.constant m vector float x0\n", 2, "bad register"},
        {"vs_2_0\n.constant m vector float c0 count=9\n", 2, "count must be 1..1"},
        {"vs_2_0\n.constant m struct {d:vector:float:0x3:1} c0\n", 2, "member d needs 1..4 rows and columns"},
        {"vs_2_0\n.constant m struct {k:struct:{d:matrix_rows:float:4x5:1}:1x5:1} c0\n", 2, "member d needs 1..4"},
        {"vs_2_0\n.sampler s sampler9d s0\n", 2, "unknown sampler type"},
        {"vs_2_0\n.bogus\n", 2, "unknown directive"},
        {"vs_3_0\n(p0.x)\n", 2, "predicate without an instruction"},
        {"vs_3_0\n(p0.x\n", 2, "unclosed predicate"},
        {"vs_3_0\nmov r0, c[a0.x + 9999999]\n", 2, "register offset out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const standin::assembler::Result r = standin::assembler::Assemble(c.source);
        // A failed run must return no tokens at all, so a caller cannot mistake a partial program
        // for a finished one.
        EXPECT_TRUE(r.tokens.empty());
        ASSERT_FALSE(r.errors.empty());
        EXPECT_EQ(r.errors[0].line, c.line);
        EXPECT_NE(r.errors[0].message.find(c.message), std::string::npos) << r.errors[0].message;
    }
}

// >> The command-line tool

struct ToolRun {
    // The exit code, or -1 if the command did not exit normally.
    int status;
    std::string out, err;
};

// Runs the tool through the shell, so one string can carry several arguments. The directory must
// already exist, as both output streams are redirected into files there. Each run overwrites those
// files, but their text is copied into the result, so an earlier ToolRun stays valid after later
// runs.
ToolRun RunTool(const std::string& arguments, const fs::path& dir) {
    const std::string command = std::string(SHADER_ASSEMBLER) + " " + arguments + " >" + (dir / "out.txt").string() +
                                " 2>" + (dir / "err.txt").string();
    const int raw = std::system(command.c_str());
    // std::system returns a wait status, not an exit code, so it has to be unpacked. The tests
    // expect codes from 0 to 3, which -1 can never match.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadText((dir / "out.txt").string()), ReadText((dir / "err.txt").string())};
}

// Gives each test an empty folder for its sources, outputs and captured streams, and removes it
// with everything inside afterwards.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart. Tests within one
        // process run in turn and clean up after themselves, so they can share the name.
        dir_ = fs::temp_directory_path() / ("shader-assembler-test-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Writes in binary mode so that the tool sees exactly these bytes, and returns the full path
    // for use on a command line.
    fs::path Write(const char* name, const std::string& text) {
        const fs::path p = dir_ / name;
        std::FILE* f = std::fopen(p.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        return p;
    }
    fs::path dir_;
};

// Pins the meaning of the exit codes: 0 for success, 1 for input that does not assemble or
// disassemble, 2 for a wrong command line, 3 for a file that cannot be read or written.
TEST_F(ToolTest, ExitCodesAndMessages) {
    const fs::path good = Write("good.vsa", "vs_2_0\ndcl_position v0\nmov oPos, v0\n");
    // Only v0 is declared, so the use of v9 on the third line is the error.
    const fs::path bad = Write("bad.vsa", "vs_2_0\ndcl_position v0\nmov oPos, v9\n");
    const fs::path out = dir_ / "good.vso";

    ToolRun r = RunTool("--help", dir_);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: shader-assembler"), std::string::npos);

    r = RunTool("--frobnicate " + good.string(), dir_);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("unknown option '--frobnicate'"), std::string::npos) << r.err;
    EXPECT_EQ(RunTool(good.string(), dir_).status, 2);  // no -o
    EXPECT_EQ(RunTool("", dir_).status, 2);

    r = RunTool((dir_ / "missing.vsa").string() + " -o " + out.string(), dir_);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("missing.vsa: error: cannot read"), std::string::npos) << r.err;

    r = RunTool(bad.string() + " -o " + out.string(), dir_);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("bad.vsa:3: error:"), std::string::npos) << r.err;
    // Bad input must leave no output file behind. This check relies on order: the successful run
    // that creates the same path has to come later.
    EXPECT_FALSE(fs::exists(out));

    // The source is valid, so the missing output folder is the one thing that can fail.
    r = RunTool(good.string() + " -o " + (dir_ / "no-such-dir" / "x.vso").string(), dir_);
    EXPECT_EQ(r.status, 3);

    r = RunTool(good.string() + " -o " + out.string(), dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("vs_2_0"), std::string::npos);
    const std::string bytes = ReadText(out.string());
    // Must hold before the division below, which would silently drop a trailing partial token.
    ASSERT_EQ(bytes.size() % 4, 0u);
    std::vector<std::uint32_t> tokens(bytes.size() / 4);
    std::memcpy(tokens.data(), bytes.data(), bytes.size());
    DecodeOk(tokens);

    r = RunTool("-d " + out.string(), dir_);
    EXPECT_EQ(r.status, 0);
    // The text matches the source exactly because this shader declares no constants, so no table
    // directives are printed.
    EXPECT_EQ(r.out, "vs_2_0\ndcl_position v0\nmov oPos, v0\n");
    r = RunTool("-d " + good.string(), dir_);  // text is no bytecode
    EXPECT_EQ(r.status, 1);
}

// The disassembly declares the constant table again, so that assembling it gives the same bytes,
// table included; for every shader the demo ships.
TEST_F(ToolTest, DisassemblyAssemblesToTheSameBytes) {
    // Counted so that a wrong or empty folder fails at the end instead of passing without a single
    // shader tested.
    int shaders = 0;
    for (const auto& entry : fs::directory_iterator(SHADER_SOURCE_DIR)) {
        const std::string extension = entry.path().extension().string();
        if (extension != ".vsa" && extension != ".psa") continue;
        ++shaders;
        SCOPED_TRACE(entry.path().filename().string());
        // The names are reused for every shader, so the status checks matter: a run that failed to
        // write would leave the previous shader's file to be compared.
        const fs::path first = dir_ / "first.bin", text = dir_ / "again.asm", second = dir_ / "second.bin";
        ASSERT_EQ(RunTool(entry.path().string() + " -o " + first.string(), dir_).status, 0);
        const ToolRun disassembled = RunTool("-d " + first.string() + " -o " + text.string(), dir_);
        ASSERT_EQ(disassembled.status, 0) << disassembled.err;
        // Exit code 0 is not enough here; the tool must also have had nothing to report on its
        // error stream.
        EXPECT_EQ(disassembled.err, "");
        const ToolRun again = RunTool(text.string() + " -o " + second.string(), dir_);
        ASSERT_EQ(again.status, 0) << again.err << ReadText(text.string());
        EXPECT_EQ(ReadText(second.string()), ReadText(first.string())) << ReadText(text.string());
        // Equal bytes would also result from a shader that has no table, so this makes sure the
        // round trip really carried constants.
        EXPECT_NE(ReadText(text.string()).find(".constant "), std::string::npos);
    }
    EXPECT_GE(shaders, 2);
}

// A table the assembler's directives can say in full: every class, type, register set, count,
// shape, array and default, read back from the bytes into the same bytes.
TEST_F(ToolTest, DisassemblyKeepsEveryKindOfConstant) {
    // The registers are packed on purpose. g_cols has two columns and would take c5 and c6, but
    // count=1 cuts it to c5 and leaves c6 and c7 to g_array. g_count is an int placed in a float
    // register, so type and register set must be kept separately. The value 1e-7 needs the
    // disassembler to print floats precisely enough to read back to the same bits.
    const fs::path source = Write("all.vsa",
                                  "vs_3_0\n"
                                  ".constant g_s scalar float c0 default=-0.5\n"
                                  ".constant g_v vector float c1 columns=3 default=1e-7,2,3\n"
                                  ".constant g_rows matrix_rows float c2 rows=3 default=1,2,3,4,5,6,7,8,9,10,11,12\n"
                                  ".constant g_cols matrix_columns float c5 columns=2 count=1 "
                                  "default=1,2,3,4,5,6,7,8\n"
                                  ".constant g_array vector float c6 elements=2 default=1,2,3,4,5,6,7,8\n"
                                  ".constant g_ints vector int i0 default=1,-2,3,4\n"
                                  ".constant g_flag scalar bool b0 default=true\n"
                                  ".constant g_count scalar int c8 default=7\n"
                                  ".sampler g_cube samplercube s1\n"
                                  "dcl_position v0\ndcl_position o0\nmov o0, v0\n");
    const fs::path first = dir_ / "first.bin", text = dir_ / "again.asm", second = dir_ / "second.bin";
    ASSERT_EQ(RunTool(source.string() + " -o " + first.string(), dir_).status, 0) << ReadText(source.string());
    ASSERT_EQ(RunTool("-d " + first.string() + " -o " + text.string(), dir_).status, 0);
    const ToolRun again = RunTool(text.string() + " -o " + second.string(), dir_);
    ASSERT_EQ(again.status, 0) << again.err << ReadText(text.string());
    // The disassembled text is added to the failure message, since it shows which directive was
    // lost or changed.
    EXPECT_EQ(ReadText(second.string()), ReadText(first.string())) << ReadText(text.string());
}

}  // namespace
}  // namespace shadertest
