// The line table of debug information: the compiler's -g gives each instruction its source line,
// the device runs the shader as it runs the same shader without one, the disassembly assembles to
// the same bytes, and a table that is cut short or lies about its sizes is not read.
#include <map>

#include "assembler.h"
#include "compiler.h"
#include "helpers.h"

namespace shadertest {
namespace {

namespace hlsl = standin::hlsl;
namespace asmb = standin::assembler;

const char kInclude[] = "float4 Tint(float4 c) {\n  return c * 0.5;\n}\n";

const char kSource[] =
    "#include \"tint.h\"\n"            // 1
    "float n;\n"                       // 2
    "float4 main(float4 t : TEXCOORD0) : COLOR {\n"  // 3
    "  float4 s = t * 3;\n"            // 4
    "  [loop] for (int i = 0; i < n; i++)\n"  // 5
    "    s += t;\n"                    // 6
    "  return Tint(s);\n"              // 7
    "}\n";

hlsl::Result Compile(bool debug) {
    hlsl::Options options;
    options.target = "ps_3_0";
    options.debug = debug;
    return hlsl::Compile("main.hlsl", kSource, options, [](const std::string& path, std::string& text) {
        if (path.find("tint.h") == std::string::npos) return false;
        text = kInclude;
        return true;
    });
}

// The tokens without their comments.
std::vector<std::uint32_t> Code(const std::vector<std::uint32_t>& tokens) {
    std::vector<std::uint32_t> code(tokens.begin(), tokens.begin() + 1);
    for (std::size_t i = 1; i < tokens.size();) {
        const std::uint32_t t = tokens[i];
        const std::size_t length = (t & 0xFFFF) == 0xFFFE ? t >> 16 : t == 0x0000FFFF ? 0 : (t >> 24) & 0xF;
        if ((t & 0xFFFF) != 0xFFFE) code.insert(code.end(), tokens.begin() + long(i), tokens.begin() + long(i + 1 + length));
        i += 1 + length;
    }
    return code;
}

TEST(LineTable, EachInstructionHasTheLineItWasMadeFor) {
    const hlsl::Result r = Compile(true);
    ASSERT_TRUE(r.errors.empty()) << hlsl::FormatDiagnostic(r.errors[0]);
    asmb::LineTable table;
    ASSERT_TRUE(asmb::FindLineTable(r.tokens.data(), r.tokens.size(), table));
    ASSERT_EQ(table.files.size(), 2u);
    EXPECT_EQ(table.files[0], "main.hlsl");
    EXPECT_NE(table.files[1].find("tint.h"), std::string::npos);
    // Which lines the instructions of each kind come from.
    Program p = DecodeOk(r.tokens);
    std::map<std::uint32_t, const asmb::LineEntry*> at;
    for (const asmb::LineEntry& e : table.entries) at[e.token] = &e;
    std::map<Op, std::vector<std::pair<int, int>>> seen;
    for (const Instruction& in : p.code) {
        const auto e = at.find(in.token);
        ASSERT_NE(e, at.end()) << "instruction at token " << in.token << " has no line";
        seen[in.op].push_back({e->second->file, e->second->line});
    }
    EXPECT_EQ(seen[Op::Rep], (std::vector<std::pair<int, int>>{{0, 5}}));
    EXPECT_EQ(seen[Op::BreakC], (std::vector<std::pair<int, int>>{{0, 5}}));
    ASSERT_FALSE(seen[Op::Add].empty());
    EXPECT_EQ(seen[Op::Add].back(), std::make_pair(0, 6));  // s += t
    ASSERT_FALSE(seen[Op::Mul].empty());
    EXPECT_EQ(seen[Op::Mul].back(), std::make_pair(1, 2));  // c * 0.5 in tint.h
    for (const asmb::LineEntry& e : table.entries) EXPECT_LE(e.line, 8);
}

TEST(LineTable, TheDeviceRunsTheSameCodeAndTheDisassemblyGivesTheSameBytes) {
    const hlsl::Result plain = Compile(false), debug = Compile(true);
    ASSERT_TRUE(plain.errors.empty() && debug.errors.empty());
    EXPECT_GT(debug.tokens.size(), plain.tokens.size());
    EXPECT_EQ(Code(debug.tokens), Code(plain.tokens));
    asmb::LineTable none;
    EXPECT_FALSE(asmb::FindLineTable(plain.tokens.data(), plain.tokens.size(), none));

    std::string text;
    Error error;
    ASSERT_TRUE(Disassemble(debug.tokens.data(), debug.tokens.size(), text, error)) << error.Message();
    text = asmb::WithLineDirectives(debug.tokens.data(), debug.tokens.size(), text);
    text.insert(text.find('\n') + 1, asmb::TableDirectives(debug.tokens.data(), debug.tokens.size()));
    EXPECT_NE(text.find(".line 0 6"), std::string::npos) << text;
    const asmb::Result again = asmb::Assemble(text);
    ASSERT_TRUE(again.errors.empty()) << again.errors[0].message << "\n" << text;
    EXPECT_EQ(again.tokens, debug.tokens) << text;
}

TEST(LineTable, DirectivesThatMakeNoSenseAreErrors) {
    const char* const bad[] = {
        "ps_3_0\n.line 0 3\nmov oC0, c0\n",                 // no such file
        "ps_3_0\n.file 1 \"a\"\nmov oC0, c0\n",             // files are numbered from 0
        "ps_3_0\n.file 0 a.hlsl\nmov oC0, c0\n",            // the name is quoted
        "ps_3_0\n.file 0 \"a\"\n.line 0 0\nmov oC0, c0\n",  // lines count from 1
        "ps_3_0\n.file 0 \"a\"\n.line 0\nmov oC0, c0\n",
    };
    for (const char* source : bad) {
        SCOPED_TRACE(source);
        EXPECT_FALSE(asmb::Assemble(source).errors.empty());
    }
    // A name with quotes, a backslash and a semicolon comes back as it was.
    const asmb::Result r = asmb::Assemble("ps_3_0\n.file 0 \"a \\\"b\\\"\\\\c;d.hlsl\"\n.line 0 7\nmov oC0, c0\n.line\nmov oC1, c0\n");
    ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
    asmb::LineTable table;
    ASSERT_TRUE(asmb::FindLineTable(r.tokens.data(), r.tokens.size(), table));
    ASSERT_EQ(table.files.size(), 1u);
    EXPECT_EQ(table.files[0], "a \"b\"\\c;d.hlsl");
    ASSERT_EQ(table.entries.size(), 1u);  // the second move has no line
    EXPECT_EQ(table.entries[0].line, 7);
}

TEST(LineTable, ABlockThatLiesAboutItsSizesIsNotRead) {
    const hlsl::Result r = Compile(true);
    ASSERT_TRUE(r.errors.empty());
    // The block: its comment token, then 'LINE', version, files, entries.
    std::size_t at = 0;
    for (std::size_t i = 1; i + 1 < r.tokens.size(); ++i)
        if ((r.tokens[i] & 0xFFFF) == 0xFFFE && r.tokens[i + 1] == asmb::kLineTableFourcc) at = i;
    ASSERT_GT(at, 0u);
    struct Change {
        std::size_t offset;  // from the comment token
        std::uint32_t value;
    };
    const Change changes[] = {
        {3, 0xFFFFFFFF},  // files
        {4, 0x7FFFFFFF},  // entries
        {5, 0xFFFFFFF0},  // the first name's length
        {3, 1000},
    };
    for (const Change& c : changes) {
        std::vector<std::uint32_t> tokens = r.tokens;
        tokens[at + c.offset] = c.value;
        asmb::LineTable table;
        EXPECT_FALSE(asmb::FindLineTable(tokens.data(), tokens.size(), table)) << c.offset;
    }
    // Cut off anywhere inside the block.
    for (std::size_t end = at + 1; end < at + 8; ++end) {
        asmb::LineTable table;
        EXPECT_FALSE(asmb::FindLineTable(r.tokens.data(), end, table)) << end;
    }
}

}  // namespace
}  // namespace shadertest
