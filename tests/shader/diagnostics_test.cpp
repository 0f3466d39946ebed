// What the compiler tells a shader author: every mistake of a file once, in order, with its source
// line and a caret; warnings beside errors; notes under the message they explain; the count at the end.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "compiler.h"

namespace {

namespace hlsl = standin::hlsl;

// Compiles text held in memory under the name s.hlsl, which is why the expected lines below begin
// with that name. The include callback returns false for whatever path it is asked for, so a
// source passed here has to stand alone; the include test calls hlsl::Compile itself with a loader
// of its own.
hlsl::Result Compile(const std::string& source, const std::string& target = "ps_3_0", bool werror = false) {
    hlsl::Options options;
    options.target = target;
    options.warningsAsErrors = werror;
    return hlsl::Compile("s.hlsl", source, options, [](const std::string&, std::string&) { return false; });
}

// The report is compared as one string, so a row pins the wording, the order, the columns, the
// quoted line, the caret and the closing count together. Rewording a message in the compiler means
// editing each row that quotes it.
struct Case {
    const char* what;
    const char* target;
    const char* source;
    const char* report;  // all of it
};

// Files with mistakes, and the whole report each gets.
TEST(Diagnostics, EveryMistakeOnceWithItsLineAndCaret) {
    const Case cases[] = {
        {"four mistakes in one function", "ps_2_0",
         "float4 main(float4 t : TEXCOORD0) : COLOR {\n"
         "  flaot k = 2;\n"
         "  float4 a = t * q\n"
         "  float4 b = 1 +;\n"
         "  return float3(1, 2) * k + a + b;\n"
         "}\n",
         "s.hlsl:2:3: error: unknown type name 'flaot'; did you mean 'float'?\n"
         "  flaot k = 2;\n"
         "  ^~~~~\n"
         "s.hlsl:3:18: error: unknown name 'q'\n"
         "  float4 a = t * q\n"
         "                 ^\n"
         "s.hlsl:3:19: error: expected ';'\n"
         "  float4 a = t * q\n"
         "                  ^\n"
         "s.hlsl:4:17: error: expected an expression, found ';'\n"
         "  float4 b = 1 +;\n"
         "                ^\n"
         "s.hlsl:5:10: error: float3 needs 3 components, given 2\n"
         "  return float3(1, 2) * k + a + b;\n"
         "         ^~~~~~~~~~~~\n"
         "5 errors generated.\n"},
        {"mistakes in declarations at the top level recover at the next one", "ps_2_0",
         "float4 g = ;\n"
         "struct S { float a; float b }\n"
         "float4 main() : COLOR { return g; }\n",
         "s.hlsl:1:12: error: expected an expression, found ';'\n"
         "float4 g = ;\n"
         "           ^\n"
         "s.hlsl:2:28: error: expected ';'\n"
         "struct S { float a; float b }\n"
         "                           ^\n"
         "2 errors generated.\n"},
        {"an error in a function called twice", "ps_2_0",
         "float4 f(float4 v) { return v * w; }\n"
         "float4 main(float4 t : TEXCOORD0) : COLOR { return f(t) + f(t * 2); }\n",
         "s.hlsl:1:33: error: unknown name 'w'\n"
         "float4 f(float4 v) { return v * w; }\n"
         "                                ^\n"
         "1 error generated.\n"},
        {"a function nothing calls", "vs_2_0",
         "sampler2D s;\n"
         "float4 pixel(float2 uv, int n) {\n"
         "  float4 r = 0;\n"
         "  for (int i = 0; i < n; i++) r += tex2D(s, uv * i);\n"
         "  return r + missing;\n"
         "}\n"
         "float4 main(float4 p : POSITION) : POSITION { return p; }\n",
         "s.hlsl:5:14: error: unknown name 'missing'\n"
         "  return r + missing;\n"
         "             ^~~~~~~\n"
         "1 error generated.\n"},
        {"no overload takes the arguments", "ps_2_0",
         "float3 f(float3 v) { return v; }\n"
         "float3 f(float3 v, float k) { return v * k; }\n"
         "float4 main(float2 t : TEXCOORD0) : COLOR { return float4(f(t), 1); }\n",
         "s.hlsl:3:59: error: no matching function for call to 'f' with (float2)\n"
         "float4 main(float2 t : TEXCOORD0) : COLOR { return float4(f(t), 1); }\n"
         "                                                          ^~~~\n"
         "s.hlsl:1:8: note: candidate function takes float3\n"
         "float3 f(float3 v) { return v; }\n"
         "       ^\n"
         "s.hlsl:2:8: note: candidate function takes float3, float\n"
         "float3 f(float3 v, float k) { return v * k; }\n"
         "       ^\n"
         "1 error generated.\n"},
        {"a shader too large for its model is reported at its entry", "ps_2_0",
         "float4 main(float4 t : TEXCOORD0) : COLOR {\n"
         "  float4 s = t;\n"
         "  for (int i = 0; i < 70; i++) s = s * t + 1;\n"
         "  return s;\n"
         "}\n",
         "s.hlsl:1:8: error: the shader needs 71 arithmetic instruction slots; ps_2_0 has 64\n"
         "float4 main(float4 t : TEXCOORD0) : COLOR {\n"
         "       ^~~~\n"
         "1 error generated.\n"},
        {"tabs and a byte-order mark", "ps_2_0",
         "\xEF\xBB\xBF"
         "float4 main() : COLOR {\n"
         "\treturn\tx;\n"
         "}\n",
         "s.hlsl:2:9: error: unknown name 'x'\n"
         "        return  x;\n"
         "                ^\n"
         "1 error generated.\n"},
    };
    // Two rows guard against repeats and noise. A function called twice still reports its unknown
    // name once, and the one nothing calls is checked for names although its tex2D and its loop up
    // to n draw no message under vs_2_0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const hlsl::Result r = Compile(c.source, c.target);
        // An error leaves no shader behind: the token list has to be empty even where the parser
        // recovered and went on to the end of the text.
        EXPECT_TRUE(r.tokens.empty());
        // Notes are printed but not counted. The overload row shows one error and two candidate
        // notes, and ends with "1 error generated."
        EXPECT_EQ(hlsl::Report(r), c.report);
    }
}

// Each source is compiled twice, first with warnings as warnings and then as errors, so a row
// states the plain report and the second half derives the strict result from the first.
TEST(Diagnostics, WarningsLeaveTheShaderCompiledUnlessTheyAreErrors) {
    const Case cases[] = {
        {"truncation and a float constant that loses its fraction", "ps_2_0",
         "float4 main(float4 c : COLOR0) : COLOR {\n"
         "  float2 t = float4(1, 2, 3, 4);\n"
         "  int i = 3.7;\n"
         "  return c * t.x * i;\n"
         "}\n",
         "s.hlsl:2:14: warning: implicit truncation of vector type (float4 to float2)\n"
         "  float2 t = float4(1, 2, 3, 4);\n"
         "             ^~~~~~~~~~~~~~~~~~\n"
         "s.hlsl:3:11: warning: implicit conversion from 'float' to 'int' changes value from 3.7 to 3\n"
         "  int i = 3.7;\n"
         "          ^~~\n"
         "2 warnings generated.\n"},
        {"outputs left unwritten, and a variable never used", "vs_2_0",
         "struct Out { float4 position : POSITION; float2 uv : TEXCOORD0; float4 color : COLOR0; };\n"
         "Out main(float4 p : POSITION) {\n"
         "  Out o;\n"
         "  float scale = 2;\n"
         "  o.position = p;\n"
         "  o.color.rgb = p.xyz;\n"
         "  return o;\n"
         "}\n",
         "s.hlsl:1:49: warning: output 'uv' (TEXCOORD0) is never written; it is 0\n"
         "struct Out { float4 position : POSITION; float2 uv : TEXCOORD0; float4 color : COLOR0; };\n"
         "                                                ^~\n"
         "s.hlsl:1:72: warning: output 'color' (COLOR0) is not completely written; the rest is 0\n"
         "struct Out { float4 position : POSITION; float2 uv : TEXCOORD0; float4 color : COLOR0; };\n"
         "                                                                       ^~~~~\n"
         "s.hlsl:4:9: warning: unused variable 'scale'\n"
         "  float scale = 2;\n"
         "        ^~~~~\n"
         "3 warnings generated.\n"},
        {"an out parameter never written", "ps_2_0",
         "void main(float4 c : COLOR0, out float4 color : COLOR0, out float depth : DEPTH) { color = c; }\n",
         "s.hlsl:1:67: warning: output 'depth' (DEPTH) is never written; it is 0\n"
         "void main(float4 c : COLOR0, out float4 color : COLOR0, out float depth : DEPTH) { color = c; }\n"
         "                                                                  ^~~~~\n"
         "1 warning generated.\n"},
        {"a macro redefined, and the same definition again", "ps_2_0",
         "#define K 1\n#define K 2\n#define J (1)\n#define J (1)\n"
         "float4 main(float4 c : COLOR0) : COLOR { return c * K * J; }\n",
         "s.hlsl:2:9: warning: 'K' macro redefined\n"
         "#define K 2\n"
         "        ^\n"
         "s.hlsl:1:9: note: previous definition is here\n"
         "#define K 1\n"
         "        ^\n"
         "1 warning generated.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const hlsl::Result r = Compile(c.source, c.target);
        // The warnings must not reach the error list, and the tokens must exist: a warning alone
        // never costs the author the shader.
        EXPECT_TRUE(r.errors.empty());
        EXPECT_FALSE(r.tokens.empty());
        EXPECT_EQ(hlsl::Report(r), c.report);

        // As errors: the same messages, marked, and no shader.
        const hlsl::Result strict = Compile(c.source, c.target, true);
        EXPECT_TRUE(strict.tokens.empty());
        // Promotion moves a message from one count to the other, it does not add a copy. So the
        // warning count falls to 0 and the error list grows to exactly the earlier number of
        // warnings.
        EXPECT_EQ(strict.warnings, 0);
        // An assertion, not an expectation, because the next line indexes errors[0]. The macro row
        // also shows that a note is not promoted: one warning with one note gives one error.
        ASSERT_EQ(strict.errors.size(), std::size_t(r.warnings));
        // Only the first message of each row is compared in full. That works with the macro row
        // because its warning comes ahead of its note in the diagnostics.
        EXPECT_EQ(strict.errors[0].message, r.diagnostics[0].message + " [-Werror]");
    }
}

TEST(Diagnostics, MessagesInIncludedFilesSayWhereFrom) {
    const std::map<std::string, std::string> files = {
        {"lib/outer.h", "// outer\n#include \"inner.h\"\nfloat4 Outer(float4 c) { return Inner(c) * u; }\n"},
        {"lib/inner.h", "float4 Inner(float4 c) { return c * v; }\nfloat4 Other(float4 c) { return c * w; }\n"},
    };
    hlsl::Options options;
    options.target = "ps_2_0";
    // The four unknown names come out as v, w, u, x: inner.h is read first, then the rest of
    // outer.h, then the main file. Other is never called and its w is reported all the same. Each
    // message is preceded by its include chain, outermost file first, and x in the main file has
    // none.
    const hlsl::Result r = hlsl::Compile("lib/main.hlsl",
                                         "#include \"outer.h\"\nfloat4 main(float4 c : COLOR0) : COLOR { return Outer(c) * x; }\n",
                                         options, [&](const std::string& path, std::string& text) {
                                             const auto f = files.find(path);
                                             // Returning false tells the compiler that this path
                                             // does not exist; the text is filled in only when the
                                             // answer is true.
                                             if (f == files.end()) return false;
                                             text = f->second;
                                             return true;
                                         });
    // In the order of the text as read, the includes in their place.
    EXPECT_EQ(hlsl::Report(r),
              "In file included from lib/main.hlsl:1:\n"
              "In file included from lib/outer.h:2:\n"
              "lib/inner.h:1:37: error: unknown name 'v'\n"
              "float4 Inner(float4 c) { return c * v; }\n"
              "                                    ^\n"
              "lib/inner.h:2:37: error: unknown name 'w'\n"
              "float4 Other(float4 c) { return c * w; }\n"
              "                                    ^\n"
              "In file included from lib/main.hlsl:1:\n"
              "lib/outer.h:3:44: error: unknown name 'u'\n"
              "float4 Outer(float4 c) { return Inner(c) * u; }\n"
              "                                           ^\n"
              "lib/main.hlsl:2:60: error: unknown name 'x'\n"
              "float4 main(float4 c : COLOR0) : COLOR { return Outer(c) * x; }\n"
              "                                                           ^\n"
              "4 errors generated.\n");
}

TEST(Diagnostics, ErrorsAndWarningsAreCountedTogether) {
    // Two errors and one warning: q and w are unknown, and assigning the float4 c to a float2
    // truncates.
    const hlsl::Result r = Compile(
        "float4 main(float4 c : COLOR0) : COLOR {\n  float2 t = c;\n  float4 a = q;\n  return a + w * t.x;\n}\n", "ps_2_0");
    const std::string report = hlsl::Report(r);
    // Searching backwards for the file name cuts the report down to its last message and the count
    // line, so the earlier messages are not pinned here. The count names both kinds, each with its
    // own singular or plural.
    EXPECT_EQ(report.substr(report.rfind("s.hlsl")), "s.hlsl:4:14: error: unknown name 'w'\n  return a + w * t.x;\n             ^\n"
                                                     "2 errors and 1 warning generated.\n");
    // With nothing to tell, the report is an empty string, with no line saying that 0 errors were
    // generated.
    EXPECT_EQ(hlsl::Report(Compile("float4 main(float4 c : COLOR0) : COLOR { return c; }")), "");
}

}  // namespace
