// Hostile shaders: each must end in one clear error that names what grew, never an abort, a hang or
// unbounded memory. The process runs with 1 GiB of address space (not under the sanitizers, which
// reserve more), so a case that needs more fails with an out-of-memory error here; one that hangs
// fails by the test's timeout.
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "compiler.h"

namespace {

namespace hlsl = standin::hlsl;
namespace fs = std::filesystem;

// Used in pairs to build balanced nesting of any depth, such as n opening and n closing
// parentheses.
std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Struct `S<levels>`, each level holding two of the one before, the first holding `first`.
std::string NestedStructs(const std::string& first, int levels) {
    // The text grows by one line per level while the size doubles: S<n> holds 2^n copies of
    // `first`. With a float4 and 19 levels that is 4 * 2^19, or 2097152 components.
    std::string s = "struct S0 { " + first + "; };\n";
    for (int i = 1; i <= levels; ++i)
        s += "struct S" + std::to_string(i) + " { S" + std::to_string(i - 1) + " a; S" + std::to_string(i - 1) + " b; };\n";
    return s;
}

// A shader that is valid by itself, so a refusal must come from the text a case puts in front of
// it.
const char kMain[] = "float4 main() : COLOR { return 0; }\n";

// Gives each test a temporary folder with an inc/ subfolder, and helpers to write files, compile a
// source string and check that it was refused.
class CompilerBudgets : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests apart when they run in parallel.
        folder_ = fs::temp_directory_path() / ("budget-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_ / "inc");
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a failed cleanup does not turn into a
        // test failure.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    std::string Write(const std::string& name, const std::string& text) {
        const fs::path p = folder_ / name;
        // The stream is a temporary that is closed at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    // Compiles `source` as a file of the temporary folder, with its inc/ folder to search.
    hlsl::Result Compile(const std::string& source, const std::string& target = "ps_3_0") {
        // The source is passed as text and main.hlsl is not written to disk; its path serves to
        // place the source in the folder, so that quoted includes are found beside it.
        hlsl::Options options;
        options.target = target;
        options.includeDirs = {(folder_ / "inc").string()};
        return hlsl::Compile((folder_ / "main.hlsl").string(), source, options);
    }
    static std::string Errors(const hlsl::Result& r) {
        std::string text;
        for (const auto& e : r.errors) text += hlsl::FormatDiagnostic(e) + "\n";
        return text;
    }
    // The run ends in errors, the first of them saying `message`.
    static void ExpectRefused(const hlsl::Result& r, const std::string& message) {
        // In this helper the assertion returns from the helper alone, so the caller's loop goes on
        // with its remaining cases.
        ASSERT_FALSE(r.errors.empty());
        EXPECT_TRUE(r.tokens.empty());
        EXPECT_NE(r.errors[0].message.find(message), std::string::npos) << Errors(r);
        // A limit has to be reported as such; a message about an internal error would mean that
        // the compiler failed in some other way.
        EXPECT_EQ(r.errors[0].message.find("internal error"), std::string::npos) << Errors(r);
    }
    fs::path folder_;
};

struct Case {
    const char* what;
    // An owned string, because most sources are built at run time, while the other two members
    // point to literals.
    std::string source;
    const char* message;
};

TEST_F(CompilerBudgets, TypesAndVariablesAreCapped) {
    // Each array has 60000 * 4 = 240000 components, just under the cap of 262144 for one type, so
    // only the sum of all six can cause the refusal. The statics below use the same size for the
    // same reason and reach 7200000 in all.
    std::string uniforms;
    for (int i = 0; i < 6; ++i) uniforms += "float4 c" + std::to_string(i) + "[60000];\n";
    std::string statics;
    for (int i = 0; i < 30; ++i) statics += "static float4 s" + std::to_string(i) + "[60000];\n";
    // Expected struct names follow from the cap. Starting from a float4, S16 has 4 * 65536 =
    // 262144 components, exactly the limit, so S17 is the first one refused. With float4 x[65535],
    // S0 has 262140 and still fits, while S1 doubles it. S10 is 4096 components, allowed alone but
    // not 1000 times. The literal 0x100000000 is 2^32, one more than 32 bits can hold.
    const Case cases[] = {
        {"structs doubling 19 times, one global of the last", NestedStructs("float4 a", 19) + "S19 g;\n" + kMain,
         "struct S17 has more than 262144 components"},
        {"arrays of 65535 float4 doubling 14 times", NestedStructs("float4 x[65535]", 14) + "static S14 g;\n" + kMain,
         "struct S1 has more than 262144 components"},
        {"structs doubling 24 times", NestedStructs("float a; float b", 24) + kMain, "has more than 262144 components"},
        {"an array of a large struct", NestedStructs("float4 a", 10) + "static S10 g[1000];\n" + kMain,
         "S10[1000] has more than 262144 components"},
        {"uniforms enough to fill the graph before the first statement", uniforms + kMain, "too large to compile"},
        {"variables holding millions of components", statics + kMain, "its variables hold too many components in all"},
        {"an integer past 64 bits", "float4 main() : COLOR { int i = 99999999999999999999999999999999; return i; }\n",
         "the integer 99999999999999999999999999999999 does not fit in 32 bits"},
        {"an integer past 32 bits", "float4 main() : COLOR { uint i = 0x100000000; return i; }\n", "does not fit in 32 bits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectRefused(Compile(c.source), c.message);
    }
}

TEST_F(CompilerBudgets, UnrollingAndInliningAreCappedInAll) {
    // The inner body runs 20 * 1000 = 20000 times with 40 assignments, 800000 in all. The
    // iteration count has to stay below its own cap, or that error would come first and hide the
    // one expected here.
    std::string evaluations = "float4 main(float4 t : TEXCOORD0) : COLOR {\n  float4 s = t;\n  for (int i = 0; i < 20; i++)\n"
                              "    for (int j = 0; j < 1000; j++) {\n" +
                              Repeat("      s = t;\n", 40) + "    }\n  return s;\n}\n";
    std::string calls = "float f0(float x) { return x + 1; }\n";
    // Each function calls the one before it twice, so f20 leads to 2^20 = 1048576 calls of f0 from
    // about twenty short lines.
    for (int i = 1; i <= 20; ++i)
        calls += "float f" + std::to_string(i) + "(float x) { return f" + std::to_string(i - 1) + "(x) + f" +
                 std::to_string(i - 1) + "(x * 2); }\n";
    calls += "float4 main() : COLOR { return f20(1); }\n";
    // The loops of 1000 would come to 10^9 iterations when nested three deep. The chain of 60000
    // additions is about 120000 tokens, kept under the limit of 131072 so that nesting is what
    // gets refused.
    const Case cases[] = {
        {"three nested loops of 1000",
         "float4 main() : COLOR { float s = 0; for (int i = 0; i < 1000; i++) for (int j = 0; j < 1000; j++)"
         " for (int k = 0; k < 1000; k++) s += 1; return s; }\n",
         "its loops unroll to too many iterations in all"},
        {"a call tree of depth 20, each calling the next twice", calls, "too many calls are inlined"},
        {"loops whose bodies evaluate millions of expressions", evaluations, "evaluate too many expressions"},
        {"a chain of 60000 additions", "float4 main() : COLOR { return " + Repeat("1+", 60000) + "1; }\n", "nests too deeply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectRefused(Compile(c.source), c.message);
    }
}

TEST_F(CompilerBudgets, WhatThePreprocessorMultipliesIsCapped) {
    std::string doubling = "#define A0 x x\n";
    // A0 gives two tokens and each further macro doubles that, so A30 would expand to 2^31.
    for (int i = 1; i <= 30; ++i) doubling += "#define A" + std::to_string(i) + " A" + std::to_string(i - 1) + " A" + std::to_string(i - 1) + "\n";
    doubling += "A30\n";
    // W repeats its argument 2000 times and V applies it twice, so V(1) asks for 2000 * 2000 =
    // 4000000 tokens without deep nesting.
    std::string wide = "#define W(x) " + Repeat("x ", 2000) + "\n#define V(x) W(W(x))\nV(1)\n";
    // F nested 12 times would copy its argument 4^12 = 16777216 times. Parentheses are balanced
    // throughout, so depth is the only thing to refuse: the two uses of P open 60 each and are
    // closed by 120, which shows that depth counts after expansion. The 5 MiB source is one long
    // comment, so it meets the size limit without producing tokens.
    const Case cases[] = {
        {"a macro whose argument is used four times, nested 12 times",
         "#define F(x) (x+x+x+x)\nfloat4 main() : COLOR { return " + Repeat("F(", 12) + "1" + Repeat(")", 12) + "; }\n",
         "macro expansion too large"},
        {"object-like macros doubling 30 times", doubling, "macro expansion too large"},
        {"a macro using its argument 2000 times, twice", wide, "macro expansion too large"},
        {"macros nested 10000 deep", "#define F(x) x\n" + Repeat("F(", 10000) + "1" + Repeat(")", 10000) + "\n", "macros nest too deeply"},
        {"an #if of 5000 parentheses", "#if " + Repeat("(", 5000) + "1" + Repeat(")", 5000) + "\n#endif\n" + kMain,
         "#if expression nests too deeply"},
        {"an #if of 30000 ?:", "#if " + Repeat("1?", 30000) + "1" + Repeat(":1", 30000) + "\n#endif\n" + kMain,
         "#if expression nests too deeply"},
        {"an #if of a macro of 60 parentheses, twice",
         "#define P " + Repeat("(", 60) + "\n#if P P 1" + Repeat(")", 120) + "\n#endif\n" + kMain, "#if expression nests too deeply"},
        {"a source of 200000 tokens", "float4 main() : COLOR { return " + Repeat("1+", 100000) + "1; }\n",
         "the source has more than 131072 tokens"},
        {"a source of 5 MiB", "// " + std::string(5 << 20, 'x') + "\n" + kMain, "larger than the 4 MiB a shader may have"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectRefused(Compile(c.source), c.message);
    }
}

TEST_F(CompilerBudgets, IncludedFilesAreCheckedAsTheMainInputIs) {
    // Two includes per level double the work at every depth, so the nesting limit must end the
    // whole run and not just one branch.
    Write("self.h", "#include \"self.h\"\n#include \"self.h\"\n");
    // Holds only a comment, so that including it many times adds to the number of directives and
    // nothing else.
    Write("leaf.h", "// nothing\n");
    Write("inc/big.h", "// " + std::string(5 << 20, 'x') + "\n");
    // 140000 tokens in 280000 bytes: over the token limit but far below the size limit, so only
    // the total can refuse it.
    Write("inc/tokens.h", Repeat("x ", 140000));
    fs::create_directories(folder_ / "inc" / "folder.h");
    // Opening a pipe for reading normally waits for a writer, and none ever comes here, so the
    // file type must be checked before such an open. The second pipe covers the lookup beside the
    // source, this one the search folders.
    ASSERT_EQ(::mkfifo((folder_ / "inc" / "pipe.h").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((folder_ / "pipe.h").c_str(), 0600), 0);
    const Case cases[] = {
        {"a file including itself twice", "#include \"self.h\"\n", "#include nested too deeply"},
        {"a file included 1001 times", Repeat("#include \"leaf.h\"\n", 1001) + kMain, "more than 1000 #include directives"},
        {"a device", "#include \"/dev/zero\"\n" + std::string(kMain), "cannot open the included file \"/dev/zero\" (it is not a regular file)"},
        {"a named pipe beside the source", "#include \"pipe.h\"\n" + std::string(kMain), "(it is not a regular file)"},
        {"a named pipe found through -I", "#include <pipe.h>\n" + std::string(kMain), "(it is not a regular file)"},
        {"a folder", "#include <folder.h>\n" + std::string(kMain), "cannot open the included file \"folder.h\" (it is a folder)"},
        {"a file of 5 MiB", "#include <big.h>\n" + std::string(kMain), "(it is larger than 4 MiB)"},
        {"a file whose tokens pass the total", "#include <tokens.h>\n" + std::string(kMain), "the source has more than 131072 tokens"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectRefused(Compile(c.source), c.message);
    }
}

}  // namespace

// A main of its own is needed because the memory cap has to be in place before any test runs.
int main(int argc, char** argv) {
// The sanitizers reserve their shadow memory far beyond the cap.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(__has_feature)
#define DEMO_CAP_MEMORY 1
#elif defined(__has_feature)
#if !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
// Reached when the compiler offers __has_feature, which is then asked about the sanitizers in
// addition to the predefined macros.
#define DEMO_CAP_MEMORY 1
#endif
#endif
#ifdef DEMO_CAP_MEMORY
    // 2^30 bytes is 1 GiB. Soft and hard limits are set alike, so an unprivileged process cannot
    // raise the cap again later.
    const rlimit cap{rlim_t(1) << 30, rlim_t(1) << 30};
    ::setrlimit(RLIMIT_AS, &cap);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
