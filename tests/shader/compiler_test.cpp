// The HLSL compiler, judged by what its shaders do: tables of small shaders run through the device's
// interpreter in all four models, programs that must fail at a given place, and constant tables
// against their expected descriptions. Every compiled shader must pass the validator.
#include <cmath>
#include <map>

#include "compiler.h"
#include "helpers.h"

namespace shadertest {
namespace {

namespace hlsl = standin::hlsl;
namespace ctab = standin::constants;

// Source and RunShader take the stage from the first letter, so a name added here must start with
// 'v' or 'p'. Check runs its cases on this whole list when the caller names no targets.
const char* const kTargets[] = {"vs_2_0", "vs_3_0", "ps_2_0", "ps_3_0"};

// The source is compiled under the name test.hlsl, which the error tests expect to find in the
// diagnostics. The reader can be replaced, so tests with includes can serve files from memory
// instead of from disk.
hlsl::Result Compile(const std::string& source, const std::string& target, const hlsl::FileReader& reader = hlsl::ReadFile) {
    hlsl::Options options;
    options.target = target;
    return hlsl::Compile("test.hlsl", source, options, reader);
}

// One line per diagnostic, made to be streamed into a failed expectation. The result is empty when
// the compile had no errors.
std::string Errors(const hlsl::Result& r) {
    std::string text;
    for (const auto& e : r.errors) text += hlsl::FormatDiagnostic(e) + "\n";
    return text;
}

// Compiles, and checks that the device's validator accepts the result.
std::vector<std::uint32_t> CompileOk(const std::string& source, const std::string& target) {
    // This function returns a value, so it can use EXPECT but not ASSERT, which needs a void
    // function. A failed compile is therefore recorded here and handed on as an empty vector,
    // which callers have to test before they decode or run anything.
    const hlsl::Result r = Compile(source, target);
    EXPECT_TRUE(r.errors.empty()) << target << ":\n" << Errors(r) << source;
    if (!r.errors.empty()) return {};
    Program p;
    Error e;
    // A rejected program is recorded as a failure together with its assembly, but its tokens are
    // still returned.
    EXPECT_TRUE(Decode(r.tokens.data(), r.tokens.size(), p, e)) << e.Message() << "\n" << r.assembly;
    return r.tokens;
}

using Vec = std::vector<float>;

// Three inputs a, b, c (TEXCOORD0..2) on every lane; uniforms by name, laid out by the shader's table.
struct Inputs {
    // RunShader reads components 0 to 3 of whichever of these the shader declares, so a
    // replacement value needs four floats even if the shader uses fewer.
    Vec a{0, 0, 0, 0}, b{0, 0, 0, 0}, c{0, 0, 0, 0};
    // Flat floats, element after element: a float4 table[5] takes 20 of them. The size of the
    // vector is passed on as the count.
    std::map<std::string, Vec> uniforms;
};

// Wraps a body in a main that both stages can share. A vertex shader returns its result as
// TEXCOORD0, where RunShader looks for it, and also writes a position, because the compiler
// refuses a vertex shader without one. The globals end with a line break, so a directive in them
// cannot swallow the signature.
std::string Source(const std::string& target, const std::string& globals, const std::string& body) {
    const bool pixel = target[0] == 'p';
    return globals + "\nfloat4 main(float4 a : TEXCOORD0, float4 b : TEXCOORD1, float4 c : TEXCOORD2" +
           (pixel ? std::string(") : COLOR0") : std::string(", out float4 position : POSITION) : TEXCOORD0")) + " {\n" +
           (pixel ? "" : "position = float4(0, 0, 0, 1);\n") + body + "\n}\n";
}

// Takes the tokens as well as the values, because the name is resolved through the constant table
// inside them. It has to run before the register view is passed to the interpreter.
void SetUniforms(const std::vector<std::uint32_t>& tokens, const Inputs& in, Registers& regs) {
    for (const auto& u : in.uniforms) SetFloatArray(tokens, u.first.c_str(), u.second.data(), UINT(u.second.size()), regs);
}

// The value the shader returns, in lane 5; empty when it did not compile.
Vec RunShader(const std::string& target, const std::string& globals, const std::string& body, const Inputs& in) {
    // An empty result means the compile has already been reported; callers notice it by checking
    // for four components.
    const std::vector<std::uint32_t> tokens = CompileOk(Source(target, globals, body), target);
    if (tokens.empty()) return {};
    Registers regs;
    SetUniforms(tokens, in, regs);
    const standin::shader::Program p = DecodeOk(tokens);
    // Indexed by the semantic index of an input declaration: TEXCOORD1 picks b. The wrapper from
    // Source declares indices 0 to 2 and no others, which keeps the lookup in range.
    const Vec* values[3] = {&in.a, &in.b, &in.c};
    if (target[0] == 'v') {
        VertexLanes io;
        // Slots the program does not declare hold (0, 0, 0, 1); the loop below overwrites the
        // declared ones. The slot comes from the declaration and need not equal the semantic
        // index.
        for (auto& v : io.inputs) Splat(v, 0, 0, 0, 1);
        for (const InputDecl& d : p.inputs) {
            const Vec& v = *values[d.semantic.index];
            Splat(io.inputs[d.slot], v[0], v[1], v[2], v[3]);
        }
        RunVertexShader(p, regs.View(), nullptr, 16, io);
        // The wrapper also outputs a position, so the result is found by its semantic and not by
        // its place in the list.
        for (const OutputDecl& o : p.outputs)
            if (o.semantic == Semantic{kUsageTexCoord, 0}) return Lane(io.outputs[o.slot], 5);
        ADD_FAILURE() << "no TEXCOORD0 output";
        return {};
    }
    Linkage link;
    // -1 marks an input slot with no varying behind it. The loop below fills the slots the program
    // declares.
    for (int& v : link.inputVarying) v = -1;
    PixelBatch batch;
    // Sixteen set bits, one for each pixel of the 4x4 block, so lane 5, which is read at the end,
    // is covered.
    batch.coverage = 0xFFFF;
    for (const InputDecl& d : p.inputs) {
        // Varyings are packed in the order of the declarations and the linkage maps slots to them:
        // the first declared input gets varying 0 whatever its slot. The slot has to be linked
        // before the count goes up in the Splat below.
        link.inputVarying[d.slot] = batch.varyingCount;
        const Vec& v = *values[d.semantic.index];
        Splat(batch.varyings[batch.varyingCount++], v[0], v[1], v[2], v[3]);
    }
    PixelOutput out;
    RunPixelShader(p, regs.View(), link, nullptr, batch, out);
    return Lane(out.color, 5);
}

// Runs a pixel shader on one 4x4 block in which every input reads `varying`.
PixelOutput RunPixels(const standin::shader::Program& p, const ConstantRegisters& constants, const Vec4Lanes& varying,
                      const TextureSampler* sampler = nullptr) {
    Linkage link;
    for (int& v : link.inputVarying) v = -1;
    // The declared inputs share varying 0, so a shader with several inputs sees the same value in
    // each. Undeclared slots stay at -1.
    for (const InputDecl& d : p.inputs) link.inputVarying[d.slot] = 0;
    PixelBatch batch;
    batch.coverage = 0xFFFF;
    batch.varyingCount = 1;
    batch.varyings[0] = varying;
    PixelOutput out;
    RunPixelShader(p, constants, link, sampler, batch, out);
    return out;
}

Vec4Lanes Same(float x, float y, float z, float w) {
    Vec4Lanes v;
    Splat(v, x, y, z, w);
    return v;
}

// One row of a table: the body of main, the four components it should return, and declarations to
// put before main. The text is held by pointer, so a string built at run time has to outlive the
// Check call. The globals come last so that a row without them can leave them out.
struct Case {
    const char* body;
    Vec expected;
    const char* globals = "";
};

// The signs are mixed so that comparisons differ between components, and b has no zero, so a / b
// is defined: 1/2, -2/2, 3.5/-1 and -0.25/4 give (0.5, -1, -3.5, -0.0625).
const Inputs kIn{{1, -2, 3.5f, -0.25f}, {2, 2, -1, 4}, {0.5f, 1, 1, -1}, {}};

void Check(const std::vector<Case>& cases, const Inputs& in = kIn, std::vector<std::string> targets = {}, float tolerance = 1e-5f) {
    if (targets.empty()) targets.assign(std::begin(kTargets), std::end(kTargets));
    for (const Case& c : cases) {
        for (const std::string& target : targets) {
            SCOPED_TRACE(target + ": " + c.body);
            const Vec out = RunShader(target, c.globals, c.body, in);
            // A shader that failed to compile gives an empty vector, which the loop below would
            // read past. The ASSERT leaves Check altogether, so the rows after a failing one are
            // not run.
            ASSERT_EQ(out.size(), 4u);
            for (int k = 0; k < 4; ++k)
                EXPECT_NEAR(out[std::size_t(k)], c.expected[std::size_t(k)], tolerance * std::max(1.0f, std::fabs(c.expected[std::size_t(k)])))
                    << "component " << k;
        }
    }
}

// Conversions to int drop the fraction toward zero: 3.5 gives 3, -3.5 gives -3, -0.25 gives 0.
// Integer division does the same, so -7 / 2 is -3, while % on floats keeps the fraction: 3.5 % 2
// is 1.5. Matrix members come in two numberings: for {1, 2, 3, 4}, _m01 counts from zero and is 2,
// and _11 counts from one and is 1.
TEST(Compiler, ExpressionsSwizzlesMasksAndConversions) {
    Check({
        {"return a + b;", {3, 0, 2.5f, 3.75f}},
        {"return a - b * c;", {0, -4, 4.5f, 3.75f}},
        {"return a / b;", {0.5f, -1, -3.5f, -0.0625f}},
        {"return -a.wzyx;", {0.25f, -3.5f, 2, -1}},
        {"return a.x * b;", {2, 2, -1, 4}},
        {"float4 r = b; r.xz = a.yw; return r;", {-2, 2, -0.25f, 4}},
        {"float4 r = c; r.gb *= 2; r.a += 1; return r;", {0.5f, 2, 2, 0}},
        {"return float4(a.xy, b.z, 1);", {1, -2, -1, 1}},
        {"float3 v = a; return float4(v.zyx, 0);", {3.5f, -2, 1, 0}},  // truncation
        {"float2 v = 7; return v.xyxy;", {7, 7, 7, 7}},
        {"int i = a.z; int j = -a.z; return float4(i, j, (int)a.w, (int)1.9);", {3, -3, 0, 1}},
        {"int x = 7; int y = b.x; return float4(x / y, x % y, -x / y, 9 / 3);", {3, 1, -3, 3}},
        {"return a.z % b.x;", {1.5f, 1.5f, 1.5f, 1.5f}},
        {"bool4 t = a > 0; return t;", {1, 0, 1, 0}},
        {"return float4(a.x < b.x, a.x >= b.x, a.y == -2, a.y != -2);", {1, 0, 1, 0}},
        {"return float4(a.x <= 1, b.xyz > 1.5);", {1, 1, 1, 0}},
        {"return (a > 0) && (b > 0);", {1, 0, 0, 0}},
        {"return (a > 0) || (b > 3);", {1, 0, 1, 1}},
        {"return !(a > 0);", {0, 1, 0, 1}},
        {"float x = a.x; x++; ++x; x--; return x;", {2, 2, 2, 2}},
        {"float4 r = 0; r.x = r.y = 3; return r;", {3, 3, 0, 0}},
        {"static const float k = 2.5; return a * k;", {2.5f, -5, 8.75f, -0.625f}},
        {"return g * a;", {2, -4, 7, -0.5f}, "static float4 g = {2, 2, 2, 2};"},
        {"float2x2 m = {1, 2, 3, 4}; return float4(m[1], m._m01, m._11);", {3, 4, 2, 1}},
        {"half4 h = a; return h.x + h.z;", {4.5f, 4.5f, 4.5f, 4.5f}},
    });
}

// The table also runs on ps_2_0, which refuses a loop bounded by a uniform, so the loops here have
// limits the compiler can count, while some of the exits depend on inputs. In the row with the
// early return, s doubles through 2, 4, 8 and 16; 16 is not greater than b.w * 4 = 16, so the loop
// returns 32 in its fifth round. The break row adds 3.5 twice and stops at 7, the first sum above
// b.w = 4.
TEST(Compiler, ControlFlowForms) {
    Check({
        {"float4 r = c; if (a.x > b.x) r = a; else r = b; return r;", {2, 2, -1, 4}},
        {"if (a.x < b.x) { c.x = 9; } return c;", {9, 1, 1, -1}},
        {"if (1 > 2) return a; return b;", {2, 2, -1, 4}},
        {"if (a.x > 0) return b; return c;", {2, 2, -1, 4}},
        {"if (a.x < 0) return b; else if (a.y < 0) return c; return a;", {0.5f, 1, 1, -1}},
        {"return a > 0 ? a : b;", {1, 2, 3.5f, 4}},
        {"return a.x > 5 ? c : b;", {2, 2, -1, 4}},
        {"float4 s = 0; for (int i = 0; i < 4; i++) s += a * i; return s;", {6, -12, 21, -1.5f}},
        {"float4 s = 0; int i = 0; while (true) { if (i >= 3) break; s += b; i++; } return s;", {6, 6, -3, 12}},
        {"float s = 0; for (int i = 0; i < 4; i++) { if (s > b.w) break; s += a.z; } return s;", {7, 7, 7, 7}},
        {"float s = 0; for (int i = 0; i < 4; i++) { if (i == 1) continue; s += i; } return s;", {5, 5, 5, 5}},
        {"float s = 0; for (int i = 0; i < 4; i++) { if (a[i] < 0) continue; s += a[i]; } return s;", {4.5f, 4.5f, 4.5f, 4.5f}},
        {"float s = 0; int i = 0; do { s += 1; i++; } while (i < 3); return s;", {3, 3, 3, 3}},
        {"float s = 1; for (int i = 0; i < 5; i++) { s *= 2; if (s > b.w * 4) return s; } return 0;", {32, 32, 32, 32}},
        {"float k[3] = {1, 2, 3}; float s = 0; for (int i = 0; i < 3; i++) s += k[i] * a[i]; return s;", {7.5f, 7.5f, 7.5f, 7.5f}},
    });
}

// The float index is converted to int. The first row reads k[2] + a[2] = 30 + 3.5 = 33.5. The
// second writes through a computed index, which must change element 2 and keep its other
// components, so c comes back with y = 7.
TEST(Compiler, IndicesKnownOnlyWhenRunning) {
    // b = (2, 2, -1, 4): b.x picks element 2, b.w element 4.
    Check({
        {"float k[4] = {10, 20, 30, 40}; return k[b.x] + a[b.x];", {33.5f, 33.5f, 33.5f, 33.5f}},
        {"float4 k[3] = {a, b, c}; k[b.x].y = 7; return k[2];", {0.5f, 7, 1, -1}},
    });
    // Uniform arrays: through the address register in vertex shaders, by comparisons in pixel shaders.
    Inputs in = kIn;
    // Five float4 elements. Element 2 is (2, 4, 6, 8) and element 4 starts with 40, so the sum is
    // (42, 44, 46, 48).
    in.uniforms = {{"table", {0, 0, 0, 0, 1, 1, 1, 1, 2, 4, 6, 8, 3, 3, 3, 3, 40, 50, 60, 70}}};
    Check({{"return table[b.x] + table[b.w].x;", {42, 44, 46, 48}, "float4 table[5];"}}, in);
    // A T takes two registers, so the index has to be scaled by two: S[b.x - 1] is S[1], and its q
    // is the fourth register, (4, 5, 6, 7). An index used without scaling would land on another
    // member.
    in.uniforms = {{"S", {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 5, 6, 7}}};
    Check({{"return S[b.x - 1].q;", {4, 5, 6, 7}, "struct T { float4 p; float4 q; }; T S[2];"}}, in);
}

TEST(Compiler, FunctionsAndStructsAreInlined) {
    Check({
        {"return sq(a.z);", {12.25f, 12.25f, 12.25f, 12.25f}, "float sq(float x) { return x * x; }"},
        {"float2 l, h; split(a, l, h); return float4(h, l);", {3.5f, -0.25f, 1, -2},
         "void split(float4 v, out float2 lo, out float2 hi) { lo = v.xy; hi = v.zw; }"},
        {"float4 v = a; twice(v); return v;", {2, -4, 7, -0.5f}, "void twice(inout float4 v) { v *= 2; }"},
        {"return pick(a.x, b, c);", {2, 2, -1, 4}, "float4 pick(float s, float4 p, float4 q) { if (s > 0) return p; return q; }"},
        {"return f(1) + f(float2(1, 2)).y;", {3, 3, 3, 3}, "float f(float x) { return x; } float2 f(float2 x) { return x; }"},
        {"S s; s.p = a.xy; s.q = b.z; return float4(s.p, s.q, 0);", {1, -2, -1, 0}, "struct S { float2 p; float q; };"},
        {"S s = make(c); return float4(s.p, s.q, 0);", {0.5f, 1, 1, 0},
         "struct S { float2 p; float q; }; S make(float4 v) { S s; s.p = v.xy; s.q = v.z; return s; }"},
        {"return g();", {3, 3, 3, 3}, "static float counter = 1; float g() { counter += 2; return counter; }"},
    });
}

TEST(Compiler, Intrinsics) {
    const float kPi = 3.14159265f;
    Inputs in = kIn;
    // Chosen to give round results: 0.25 as the lerp weight, a sixth of pi so that the sine is
    // 0.5, and 4 and 8 for powers, roots and logarithms.
    in.c = {0.25f, kPi / 6, 4, 8};
    // Many arguments are multiplied by an input such as b.x or c.z, so the compiler cannot fold
    // the call and the instructions really run. In the smoothstep row the factor b.x / 2 is 1; the
    // value 1 gives t = 0.25, and t * t * (3 - 2t) = 0.0625 * 2.5 = 0.15625. The reflect row turns
    // (4, -4, 0) about the y axis into (4, 4, 0). The tolerance is wider than the default, 2e-4.
    Check(
        {
            {"return dot(a, b);", {-6.5f, -6.5f, -6.5f, -6.5f}},
            {"return dot(a.xyz, b.xyz);", {-5.5f, -5.5f, -5.5f, -5.5f}},
            {"return dot(a.xy, b.xy);", {-2, -2, -2, -2}},
            {"return float4(cross(a.xyz, b.xyz), 0);", {-5, 8, 6, 0}},
            {"return float4(normalize(float3(3, 0, 4) * b.x), 1);", {0.6f, 0, 0.8f, 1}},
            {"return normalize(float4(b.xy, 0, 0) * 2);", {0.70710677f, 0.70710677f, 0, 0}},
            {"return float4(length(float3(3, 4, 0) * b.x), length(a.x), distance(a.xy, b.xy), 0);", {10, 1, 4.1231056f, 0}},
            {"return saturate(a);", {1, 0, 1, 0}},
            {"return saturate(saturate(a * b) - 0.5);", {0.5f, 0, 0, 0}},
            {"return float4(saturate(dot(a.xyz, -b.xyz)), saturate(dot(a, b)), saturate(dot(a.xy, -b.xy)), saturate(a.x * 0.5));",
             {1, 0, 1, 0.5f}},
            {"return clamp(a, -1, 2);", {1, -1, 2, -0.25f}},
            {"return lerp(a, b, c.x);", {1.25f, -1, 2.375f, 0.8125f}},
            {"return min(a, b) + max(a, c) * 10;", {11, 3.2359877f, 39, 79.75f}},
            {"return abs(a);", {1, 2, 3.5f, 0.25f}},
            {"return pow(c.z, float4(0.5, 1, 2, 1.5));", {2, 4, 16, 8}},
            {"return float4(exp(0.0f + c.x * 0), exp2(c.z), log2(c.w), log(c.z * c.z));", {1, 16, 3, 2.7725887f}},
            {"return float4(sqrt(c.z), rsqrt(c.z), frac(a.z), frac(a.w));", {2, 0.5f, 0.5f, 0.75f}},
            {"return float4(floor(a.z), floor(a.w), ceil(a.z), ceil(a.w));", {3, -1, 4, 0}},
            {"return float4(sin(c.y), cos(c.y), sin(c.y + 2 * 3.14159265), cos(-c.y));", {0.5f, 0.8660254f, 0.5f, 0.8660254f}},
            {"float s, k; sincos(c.y * 2, s, k); return float4(s, k, 0, 0);", {0.8660254f, 0.5f, 0, 0}},
            {"return float4(reflect(float3(1, -1, 0) * c.z, float3(0, 1, 0)), 0);", {4, 4, 0, 0}},
            {"return step(0, a);", {1, 0, 1, 0}},
            {"return smoothstep(0, 4, float4(-1, 1, 2, 5) * b.x / 2);", {0, 0.15625f, 0.5f, 1}},
            {"return float4(any(a > 3), all(a > -3), any(b > 9), all(c > 0));", {1, 1, 0, 1}},
        },
        in, {}, 2e-4f);
}

TEST(Compiler, MatricesInBothMajors) {
    // m is given row by row, as SetFloatArray passes a D3DXMATRIX.
    Inputs in = kIn;
    // Sixteen different values, so a transposed or shifted matrix changes the products instead of
    // passing by symmetry.
    const Vec m = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    in.uniforms = {{"m", m}};
    in.a = {1, 0, 2, 1};
    // a x m = (1 + 18 + 13, 2 + 20 + 14, 3 + 22 + 15, 4 + 24 + 16); m x a = (1 + 6 + 4, 5 + 14 + 8, ...).
    const Vec vm = {32, 36, 40, 44}, mv = {11, 27, 43, 59};
    for (const char* major : {"", "column_major ", "row_major ", "#pragma pack_matrix(row_major)\n",
                              "#pragma pack_matrix(row_major)\ncolumn_major "}) {
        SCOPED_TRACE(major);
        // The cases below keep only g.c_str(), so g has to live until Check returns.
        const std::string g = std::string(major) + "float4x4 m;";
        // In the third row, m[1] is (5, 6, 7, 8), _m23 counts from zero and is 12, and _14 counts
        // from one and is 4, so 16 is added to the row. In the fourth, (32, 36, 40, 44) goes
        // through m once more: 32 + 180 + 360 + 572 = 1144, or 11.44 after the division. The casts
        // keep the upper left part, so x is 1 * 1 + 2 * 9 = 19.
        Check({
                  {"return mul(a, m);", vm, g.c_str()},
                  {"return mul(m, a);", mv, g.c_str()},
                  {"return m[1] + m._m23 + m._14;", {5 + 12 + 4, 6 + 16, 7 + 16, 8 + 16}, g.c_str()},
                  {"return mul(a, mul(m, m)) / 100;", {11.44f, 12.96f, 14.48f, 16}, g.c_str()},
                  {"float3x3 t = (float3x3)m; return float4(mul(a.xyz, t), 0);", {19, 22, 25, 0}, g.c_str()},
                  {"return float4(mul(a.xyz, (float3x4)m).xyz, 0);", {19, 22, 25, 0}, g.c_str()},
                  {"return mul(transpose(m), a);", vm, g.c_str()},
                  // Two-component products straight into the output (2 row 0 + row 1).
                  {"return mul(a.zx, (float2x4)m);", {7, 10, 13, 16}, g.c_str()},
              },
              in);
    }
}

// Random expressions, run on the device and folded by the compiler: the two must agree, whatever
// registers and swizzles the allocator chose. (A fixed seed: the same programs every run.)
class Expressions {
public:
    // The seed fixes the whole sequence of draws. The state carries over from one generated
    // program to the next, so adding or removing a call changes the programs that follow it.
    explicit Expressions(unsigned seed) : state_(seed) {}
    bool flowControl = false;  // [branch] on the ifs and [loop] on the loops
    // Builds the text of a float4 expression as a tree of the given depth; depth 0 gives a leaf.
    // The forms avoid undefined arithmetic: the root is taken of an absolute value, and a divisor
    // is abs(...) + 1, hence at least 1. The scalar result of dot is widened with .xxxx so that it
    // can stand wherever a vector can.
    std::string Vector(int depth) {
        static const char* const kLeaves[] = {"a", "b", "c", "a.wzyx", "b.yyxz", "float4(a.x, b.y, 1.5, c.z)", "c.xxxx", "float4(0.5, -1, 2, 0.25)"};
        // The argument has to match the number of leaves, which is eight.
        if (depth == 0) return kLeaves[Next(8)];
        // Both operands are generated before the operator is drawn, so a form with one operand,
        // such as abs, drops y but has used up its draws. The initializers run from left to right,
        // so x is drawn before y.
        const std::string x = Vector(depth - 1), y = Vector(depth - 1);
        // Draws 0 to 14 have their own case and 15 falls to the default.
        switch (Next(16)) {
        case 0: return "(" + x + " + " + y + ")";
        case 1: return "(" + x + " - " + y + ")";
        case 2: return "(" + x + " * " + y + ")";
        case 3: return "min(" + x + ", " + y + ")";
        case 4: return "max(" + x + ", " + y + ")";
        case 5: return "lerp(" + x + ", " + y + ", 0.25)";
        case 6: return "abs(" + x + ")";
        case 7: return "saturate(" + x + ")";
        case 8: return "-(" + x + ")";
        case 9: return "dot(" + x + ", " + y + ").xxxx";
        case 10: return "(" + x + ".x > " + y + ".y ? " + x + " : " + y + ")";
        case 11: return "sqrt(abs(" + x + "))";
        case 12: return "float4(cross(" + x + ".xyz, " + y + ".zxy), " + x + ".w)";
        case 13: return "frac(" + x + ")";
        case 14: return "(" + x + " / (abs(" + y + ") + 1))";
        default: return "float4((" + x + ").zw, (" + y + ").xy)";
        }
    }

    // Statements over r (float4) and s (float): masked assignments, branches, loops with break and
    // continue, early returns.
    std::string Statements(int depth, bool inLoop) {
        // Emits one to three statements and recurses for the bodies of branches and loops. At
        // depth 0 the draw is limited to kinds 0 to 2, the plain assignments and sums, which is
        // what ends the recursion.
        std::string out;
        const int count = 1 + Next(3);
        for (int i = 0; i < count; ++i) {
            const int kind = depth == 0 ? Next(3) : Next(7);
            static const char* const kMasks[] = {"x", "yz", "xzw", "xyzw", "w"};
            static const char* const kOps[] = {" = ", " += ", " *= ", " -= "};
            const char* mask = kMasks[Next(5)];
            // The first letters of wzyx, as many as the mask has, so both sides of the assignment
            // have the same width: mask yz gives r.yz = (...).wz. The reversed order makes the
            // compiler move components between lanes.
            const std::string sw = std::string("wzyx").substr(0, std::string(mask).size());
            switch (kind) {
            case 0:
            case 1: out += "r." + std::string(mask) + kOps[Next(4)] + "(" + Vector(1) + ")." + sw + ";\n"; break;
            case 2: out += "s += dot(r, " + Vector(1) + ");\n"; break;
            case 3:
                // Both bodies get inLoop unchanged, because a branch inside a loop may still hold
                // a continue.
                out += std::string(flowControl ? "[branch] " : "") + "if ((" + Vector(1) + ").x > (" + Vector(0) + ").y) {\n" + Statements(depth - 1, inLoop) + "} else {\n" +
                       Statements(depth - 1, inLoop) + "}\n";
                break;
            case 4: {
                // The counter gets a fresh name from loops_, so a nested loop does not hide or
                // change the counter of the loop around it.
                const std::string n = "i" + std::to_string(loops_++);
                // One to three rounds, a limit the generated body cannot alter because it assigns
                // only to r and s. The break at the end of the body depends on r, so the number of
                // rounds can also depend on the inputs.
                out += std::string(flowControl ? "[loop] " : "") + "for (int " + n + " = 0; " + n + " < " + std::to_string(1 + Next(3)) + "; " + n + "++) {\n" +
                       Statements(depth - 1, true) + "if (r.x > " + std::to_string(Next(4)) + ") break;\n}\n";
                break;
            }
            case 5:
                // Outside a loop a continue would not compile, so this draw then adds nothing, and
                // a body may end up empty. Inside a for loop a continue still reaches the
                // increment, so the loop ends.
                if (inLoop) out += "if (s < r.y) continue;\n";
                break;
            // Returns from main early, also from inside loops. Callers append a final return for
            // the paths that do not come through here.
            default: out += "if (s > r.z + 1) return r * s;\n"; break;
            }
        }
        return out;
    }

private:
    // Not reset between calls, so names stay distinct across the programs of one generator too.
    int loops_ = 0;
    // A linear congruential generator whose unsigned arithmetic wraps by definition. The result
    // comes from the bits above the low 16, since the lowest bits of such a generator repeat after
    // very few steps. Seed 7 gives the state 3429651764, whose upper half is 52332, so the first
    // Next(8) returns 4 and the first leaf is b.yyxz. The argument must be positive.
    int Next(int n) {
        state_ = state_ * 1103515245u + 12345u;
        return int((state_ >> 16) % unsigned(n));
    }
    unsigned state_;
};

// Runs `body` with a, b, c as inputs and again with them as constants of the code, which the
// compiler folds: the two results must agree.
void ExpectSameAsFolded(const char* target, const std::string& body, float tolerance) {
    // Multiples of 0.25, which std::to_string writes exactly with its six decimals: 0.75 becomes
    // 0.750000. The inputs and the literals are therefore the same numbers, and a difference in
    // the results does not come from printing.
    const Inputs in{{0.75f, -1.25f, 1.5f, -0.5f}, {-2, 0.25f, 1, 1.75f}, {0.5f, -0.75f, -1.5f, 2}, {}};
    auto literal = [](const Vec& v) {
        return "float4(" + std::to_string(v[0]) + ", " + std::to_string(v[1]) + ", " + std::to_string(v[2]) + ", " +
               std::to_string(v[3]) + ")";
    };
    // Placed at the start of the body, these declarations hide main's parameters of the same
    // names, so the body runs unchanged on known values.
    const std::string constants = "float4 a = " + literal(in.a) + ", b = " + literal(in.b) + ", c = " + literal(in.c) + ";\n";
    SCOPED_TRACE(std::string(target) + ":\n" + body);
    const Vec run = RunShader(target, "", body, in);
    const Vec folded = RunShader(target, "", constants + body, in);
    // Both sizes are checked before indexing, because a shader that does not compile gives an
    // empty vector.
    ASSERT_EQ(run.size(), 4u);
    ASSERT_EQ(folded.size(), 4u);
    for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(run[std::size_t(k)], folded[std::size_t(k)], tolerance * std::max(1.0f, std::fabs(folded[std::size_t(k)])))
            << "component " << k;
}

TEST(Compiler, RandomExpressionsAgreeWithTheirFoldedValues) {
    Expressions random(7);
    for (int i = 0; i < 50; ++i) {
        // The depth cycles through 1, 2 and 3, which makes trees of 2, 4 and 8 leaves.
        const std::string e = random.Vector(1 + i % 3);
        for (const char* target : kTargets) ExpectSameAsFolded(target, "return " + e + ";", 1e-4f);
    }
}

TEST(Compiler, RandomControlFlowAgreesWithItsFoldedValue) {
    Expressions random(3);
    for (int i = 0; i < 12; ++i) {
        // r and s are the variables that Statements writes to. The final return covers the paths
        // without an early one; without it the compiler would reject them, since not every path
        // would return a value.
        const std::string body = "float4 r = a; float s = 0;\n" + random.Statements(2, false) + "return r + s;";
        // The tolerance is ten times that of the single expressions, since rounding differences
        // can add up over the statements and rounds of a program.
        for (const char* target : {"vs_3_0", "ps_3_0"}) ExpectSameAsFolded(target, body, 1e-3f);
    }
    // The same with branches and loops that the shader runs itself.
    Expressions flow(5);
    // Has to be set before the first call to Statements, because it changes the text that is
    // generated and not how a finished program is compiled.
    flow.flowControl = true;
    for (int i = 0; i < 24; ++i) {
        const std::string body = "float4 r = a; float s = 0;\n" + flow.Statements(3, false) + "return r + s;";
        for (const char* target : {"vs_3_0", "ps_3_0"}) ExpectSameAsFolded(target, body, 1e-3f);
    }
}

// The code may not depend on where the compiler's objects happen to lie in memory: each program
// compiles to the same bytes after other compilations left the heap in another state.
TEST(Compiler, TheSameSourceGivesTheSameBytesWhateverRanBefore) {
    // The seed, the flag and the depth are those of the second half of the test above, so these
    // are the same 24 bodies whose results are compared there.
    Expressions flow(5);
    flow.flowControl = true;
    std::vector<std::string> sources;
    for (int i = 0; i < 24; ++i)
        sources.push_back(Source("ps_3_0", "", "float4 r = a; float s = 0;\n" + flow.Statements(3, false) + "return r + s;"));
    std::vector<std::vector<std::uint32_t>> first;
    // The first pass compiles in order and keeps the tokens; the second goes backwards, so the
    // programs also have other predecessors than before.
    for (const std::string& source : sources) first.push_back(Compile(source, "ps_3_0").tokens);
    // Tests and then decrements, so the body sees 23 down to 0 and the unsigned index does not
    // wrap inside it.
    for (std::size_t i = sources.size(); i-- > 0;) {
        std::vector<std::string> heap;  // blocks of all sizes, every other one freed
        // Lengths run from 16 to 915 characters. The index i shifts the pattern, so the heap is
        // laid out differently for each program: with k = 1, i = 23 gives 306 and i = 22 gives
        // 295.
        for (std::size_t k = 0; k < 4000; ++k) heap.emplace_back(16 + (k * 37 + i * 11) % 900, 'x');
        // Swapping with an empty temporary gives the block back at once, where clear() could keep
        // the capacity. The other half stays allocated until the end of the round, so Compile has
        // to work in the gaps.
        for (std::size_t k = 0; k < heap.size(); k += 2) std::string().swap(heap[k]);
        EXPECT_EQ(Compile(sources[i], "ps_3_0").tokens, first[i]) << sources[i];
    }
}

// >> The pixel stage's own forms

// Answers every read with its coordinates plus 10 x the sampler number in red.
class EchoSampler final : public TextureSampler {
public:
    void Sample(const SampleRequest& r, Vec4Lanes& out) const override {
        // Keeps a copy of the request so that a test can look at its mode afterwards. With several
        // reads in one shader the latest one remains.
        last = r;
        for (int k = 0; k < 4; ++k) out.c[k] = r.coord->c[k];
        // Shows in the colour which sampler was used: register s2 read at x = 1 gives 1 + 20 = 21.
        for (int l = 0; l < kLanes; ++l) out.c[0].v[l] += float(10 * r.sampler);
    }
    // Mutable because Sample is const in the interface and still has to record the request.
    mutable SampleRequest last;
};

struct PixelCase {
    const char* source;
    const char* target;
    Vec expected;  // lane 5, pixel (1, 1): texcoord = (1, 1, 0.5, 2)
    // One bit per pixel of the block; 0 means that no pixel is discarded.
    std::uint32_t killed = 0;
    LodMode mode = LodMode::Implicit;
};

TEST(Compiler, PixelShaderForms) {
    // Since the sampler echoes its coordinates, the expected colour shows what the shader passed
    // to it. tex2Dproj divides by w = 2, so (1, 1, 0.5) becomes (0.5, 0.5, 0.25). The nested read
    // looks up (2, 2) with the result of the first read. For ddx(t.x * t.x), columns 0 and 1 of
    // the quad give 1 - 0 = 1, and ddy(t.y * 3) gives 3 - 0 = 3.
    const PixelCase cases[] = {
        {"sampler2D s : register(s2); float4 main(float4 t : TEXCOORD0) : COLOR { return tex2D(s, t.xy); }", "ps_2_0", {21, 1, 0.5f, 2}},
        {"sampler2D s; float4 main(float4 t : TEXCOORD0) : COLOR { return tex2Dproj(s, t); }", "ps_2_0", {0.5f, 0.5f, 0.25f, 2}},
        {"sampler2D s; float4 main(float4 t : TEXCOORD0) : COLOR { return tex2Dbias(s, t); }", "ps_2_0", {1, 1, 0.5f, 2}, 0,
         LodMode::Bias},
        {"sampler2D s; float4 main(float4 t : TEXCOORD0) : COLOR { return tex2Dlod(s, t.yxzw); }", "ps_3_0", {1, 1, 0.5f, 2}, 0,
         LodMode::Explicit},
        {"samplerCUBE s : register(s1); float4 main(float4 t : TEXCOORD0) : COLOR { return texCUBE(s, t.zyx); }", "ps_2_0",
         {10.5f, 1, 1, 0}},
        {"sampler2D s; float4 main(float4 t : TEXCOORD0) : COLOR { return tex2D(s, tex2D(s, t.xy * 2).yx); }", "ps_2_0", {2, 2, 0, 0}},
        {"float4 main(float4 t : TEXCOORD0) : COLOR { return float4(ddx(t.x * t.x), ddy(t.y * 3), 0, 0); }", "ps_3_0", {1, 3, 0, 0}},
        {"float4 main(float2 p : VPOS, float f : VFACE) : COLOR { return float4(p, f > 0, 0); }", "ps_3_0", {1, 1, 1, 0}},
        {"float4 main(float4 t : TEXCOORD0) : COLOR { clip(t.x - 1.5); return 1; }", "ps_2_0", {1, 1, 1, 1}, 0xF0F0u - 0x0000u},
        {"float4 main(float4 t : TEXCOORD0) : COLOR { if (t.y > 2) discard; return t; }", "ps_3_0", {1, 1, 0.5f, 2}, 0xF000u},
        {"float4 main(float4 t : TEXCOORD0, out float d : DEPTH) : COLOR { d = t.z; return t; }", "ps_2_0", {1, 1, 0.5f, 2}},
        // The vertex shader's output struct, its position unread.
        {"struct V { float4 p : POSITION; float4 t : TEXCOORD0; }; float4 main(V v) : COLOR { return v.t; }", "ps_2_0",
         {1, 1, 0.5f, 2}},
    };
    for (const PixelCase& c : cases) {
        SCOPED_TRACE(c.source);
        const std::vector<std::uint32_t> tokens = CompileOk(c.source, c.target);
        ASSERT_FALSE(tokens.empty());
        Vec4Lanes texcoord = Same(0, 0, 0.5f, 2);
        // Gives each pixel its own column in x and row in y, which the derivative and discard rows
        // depend on. Lane 5 is column 5 & 3 = 1, row 5 >> 2 = 1.
        for (int l = 0; l < kLanes; ++l) {
            texcoord.c[0].v[l] = float(l & 3);
            texcoord.c[1].v[l] = float(l >> 2);
        }
        EchoSampler sampler;
        const PixelOutput out = RunPixels(DecodeOk(tokens), ConstantRegisters{}, texcoord, &sampler);
        const Vec got = Lane(out.color, 5);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[std::size_t(k)], c.expected[std::size_t(k)], 1e-5f) << "component " << k;
        // clip(x - 1.5) keeps the pixels of columns 2 and 3.
        const std::uint32_t expectKilled = std::string(c.source).find("clip") != std::string::npos ? 0x3333u : c.killed;
        // In the discard row, t.y > 2 holds only for row 3, pixels 12 to 15, which is 0xF000.
        EXPECT_EQ(out.killed, expectKilled);
        // The search is case sensitive, so TEXCOORD does not count as a texture read. Shaders
        // without a read leave nothing in sampler.last to compare.
        if (std::string(c.source).find("tex") != std::string::npos) {
            EXPECT_EQ(sampler.last.mode, c.mode);
        }
        if (std::string(c.source).find("DEPTH") != std::string::npos) {
            // The depth comes from t.z, which is 0.5 in each pixel and exact in binary, so it can
            // be compared without a tolerance.
            EXPECT_TRUE(out.writesDepth);
            EXPECT_EQ(out.depth.v[5], 0.5f);
        }
    }
}

TEST(Compiler, VertexShaderReadsTexturesWithAnExplicitLevel) {
    const std::vector<std::uint32_t> tokens = CompileOk(
        "sampler2D heights; float4 main(float4 p : POSITION, out float4 t : TEXCOORD0) : POSITION {"
        " t = tex2Dlod(heights, float4(p.xy, 0, 3)); return p; }",
        "vs_3_0");
    ASSERT_FALSE(tokens.empty());
    const standin::shader::Program p = DecodeOk(tokens);
    VertexLanes io;
    for (auto& v : io.inputs) Splat(v, 0.25f, 0.5f, 0, 1);
    EchoSampler sampler;
    RunVertexShader(p, ConstantRegisters{}, &sampler, 16, io);
    EXPECT_EQ(sampler.last.mode, LodMode::Explicit);
    // tex2Dlod takes the level from the w of its coordinate, here the literal 3, and passes it on
    // once per lane.
    EXPECT_EQ(sampler.last.lod->v[0], 3.0f);
}

// >> Small shaders stay small

TEST(Compiler, TheDemoShadersCompileToTheirAssemblyVersions) {
    // The same instructions as the hand-written assembly, and the same table apart from its creator.
    for (const auto& pair : {std::make_pair("mesh", "vs_2_0"), std::make_pair("textured", "ps_2_0")}) {
        SCOPED_TRACE(pair.first);
        const std::string base = std::string(SHADER_SOURCE_DIR) + "/" + pair.first;
        const std::vector<std::uint32_t> compiled = CompileOk(ReadText(base + ".hlsl"), pair.second);
        const std::vector<std::uint32_t> assembled =
            Assemble(ReadText(base + (pair.second[0] == 'v' ? ".vsa" : ".psa")));
        // Keeps the version token and drops the comment right behind it, which holds the constant
        // table: its own token plus CommentLength tokens of content. With a length of 30 the code
        // goes on at index 32. The tables name different creators, so they are compared separately
        // below.
        auto code = [](const std::vector<std::uint32_t>& t) {
            std::vector<std::uint32_t> c(t.begin(), t.begin() + 1);
            c.insert(c.end(), t.begin() + 2 + long(token::CommentLength(t[1])), t.end());
            return c;
        };
        ASSERT_FALSE(compiled.empty());
        EXPECT_EQ(code(compiled), code(assembled));
        // Uses EXPECT because the lambda returns a value. If the table is not found or not parsed,
        // the failure is recorded and the comparisons go on with what was parsed.
        auto table = [](const std::vector<std::uint32_t>& t) {
            const std::uint8_t* data = nullptr;
            std::size_t size = 0;
            ctab::Table parsed;
            std::string error;
            EXPECT_TRUE(ctab::FindCtab(t.data(), t.size(), &data, &size));
            EXPECT_TRUE(ctab::ParseCtab(data, size, parsed, error)) << error;
            return parsed;
        };
        const ctab::Table a = table(compiled), b = table(assembled);
        EXPECT_EQ(a.creator, hlsl::kCreator);
        // The loop indexes both lists by position, so the sizes must agree first; this also
        // requires both versions to list their constants in the same order.
        ASSERT_EQ(a.constants.size(), b.constants.size());
        for (std::size_t i = 0; i < a.constants.size(); ++i) {
            EXPECT_EQ(a.constants[i].name, b.constants[i].name);
            EXPECT_EQ(a.constants[i].registerIndex, b.constants[i].registerIndex);
            EXPECT_EQ(a.constants[i].registerCount, b.constants[i].registerCount);
            EXPECT_EQ(a.constants[i].type.typeClass, b.constants[i].type.typeClass);
            EXPECT_EQ(a.constants[i].defaultValue, b.constants[i].defaultValue);
        }
    }
}

TEST(Compiler, TheReadmeExamplesCompile) {
    // Every ```hlsl block of the README, its target named at the end of its first line.
    const std::string readme = ReadText(README_PATH);
    int blocks = 0;
    for (std::size_t at = readme.find("```hlsl\n"); at != std::string::npos; at = readme.find("```hlsl\n", at + 1)) {
        // The opening mark, three backquotes, hlsl and the line break, is eight characters long,
        // so begin is the first character of the code.
        const std::size_t begin = at + 8, end = readme.find("```", begin);
        ASSERT_NE(end, std::string::npos);
        const std::string code = readme.substr(begin, end - begin);
        const std::string first = code.substr(0, code.find('\n'));
        // Target names such as ps_2_0 have six characters, so the first line of a block must end
        // in the target with nothing after it, not even a space.
        const std::string target = first.substr(first.size() - 6);
        SCOPED_TRACE(first);
        EXPECT_FALSE(CompileOk(code, target).empty());
        ++blocks;
    }
    // Guards against a search that finds nothing and would otherwise pass. When the README gains
    // or loses an hlsl block, this number has to follow.
    EXPECT_EQ(blocks, 2);
}

TEST(Compiler, ConstantsFoldAndDeadCodeGoes) {
    // x folds to 7 and x / 7 to 1, so the multiplication of t disappears, and sqrt(16) becomes 4.
    // The variable dead is the only user of TEXCOORD1 and of unused, so removing it has to remove
    // the input and the uniform as well.
    const hlsl::Result r = Compile(
        "float4 unused; float4 k;"
        "float4 main(float4 t : TEXCOORD0, float4 ignored : TEXCOORD1) : COLOR {"
        " float4 dead = ignored * unused; float x = 2 * 3 + 1; return t * (x / 7) + k * 0 + sqrt(16); }",
        "ps_2_0");
    ASSERT_TRUE(r.errors.empty()) << Errors(r);
    // t * 1 is t; k * 0 stays (it is not 0 for every k); the rest is constants.
    EXPECT_EQ(r.assembly.find("TEXCOORD1"), std::string::npos);
    EXPECT_EQ(r.assembly.find("t1"), std::string::npos) << r.assembly;
    EXPECT_EQ(r.constants, 1) << r.assembly;  // k, not unused
    // A square root worked out at run time would show up as a reciprocal square root; its absence
    // shows that the 4 was folded.
    EXPECT_EQ(r.assembly.find("rsq"), std::string::npos) << r.assembly;
    EXPECT_LE(r.instructions, 3) << r.assembly;
}

// >> Errors

TEST(Compiler, ErrorsNameTheirPlace) {
    struct Bad {
        const char* source;
        const char* target;
        // Both count from 1: in "  return x;" the name stands at column 10. A missing semicolon is
        // reported right after the last token, at column 11 of "  return 1", and not on the next
        // line.
        int line, column;
        const char* message;  // part of it
    };
    // Some rows fail late, after parsing has succeeded. Reading c[39] keeps the array up to that
    // element, 40 registers where ps_2_0 has 32. The loop with 70 rounds is unrolled and needs at
    // least one instruction per round, more than the 64 arithmetic slots of that target.
    const Bad cases[] = {
        {"float4 main() : COLOR {\n  return x;\n}", "ps_2_0", 2, 10, "unknown name 'x'"},
        {"float4 main() : COLOR {\n  float4 v = float3(1, 2);\n  return v;\n}", "ps_2_0", 2, 14, "float3 needs 3 components"},
        {"float4 main() : COLOR {\n  return 1\n}", "ps_2_0", 2, 11, "expected ';'"},
        {"float4 main(float4 n : NORMAL) : COLOR { return n; }", "ps_2_0", 1, 20, "ps_2_0 reads only"},
        {"float4 main(float2 p : VPOS) : COLOR { return p.xyxy; }", "ps_2_0", 1, 20, "needs ps_3_0"},
        {"sampler2D s;\nfloat4 main(float4 t : TEXCOORD0) : COLOR {\n  return tex2Dlod(s, t);\n}", "ps_2_0", 3, 10, "shader model 3"},
        {"float4 main(float4 t : TEXCOORD0) : COLOR { return ddx(t); }", "ps_2_0", 1, 52, "needs ps_3_0"},
        {"float4 main(float4 p : POSITION) : TEXCOORD0 { return p; }", "vs_2_0", 1, 8, "must write a POSITION"},
        {"float4 k;\nfloat4 main() : COLOR {\n  k = 1;\n  return k;\n}", "ps_2_0", 3, 3, "cannot be assigned"},
        {"float4 main(float4 t : TEXCOORD0, uniform float n) : COLOR {\n  float4 s = 0;\n  for (int i = 0; i < n; i++) s += t;\n  return s;\n}",
         "ps_2_0", 3, 3, "needs ps_3_0"},
        {"float4 main(float4 t : TEXCOORD0) : COLOR { return t.xyzq; }", "ps_2_0", 1, 53, "bad swizzle"},
        {"float4 main() : COLOR { float a[2] = {1, 2}; return a[2]; }", "ps_2_0", 1, 55, "outside"},
        {"float f(float x) { return f(x); }\nfloat4 main() : COLOR { return f(1); }", "ps_2_0", 1, 27, "recursion"},
        {"#if 1\nfloat4 main() : COLOR { return 0; }\n", "ps_2_0", 1, 1, "#if without #endif"},
        {"#include \"missing.h\"\nfloat4 main() : COLOR { return 0; }", "ps_2_0", 1, 1, "cannot open"},
        {"float4 c[40];\nfloat4 main() : COLOR { return c[39]; }", "ps_2_0", 1, 8, "beyond the 32"},
        {"float4 k : register(c0);\nfloat4 j : register(c0);\nfloat4 main() : COLOR { return k + j; }", "ps_2_0", 2, 8, "share register c0"},
        {"float4 main() : COLOR { return 1 | 2; }", "ps_2_0", 1, 34, "integer instructions"},
        {"float4 main(float4 t : TEXCOORD0) : COLOR {\n  if (t.x > 0) return t;\n}", "ps_2_0", 1, 8, "not every path"},
        {"float4 main(float4 t : TEXCOORD0) : COLOR { float4 s = t; for (int i = 0; i < 70; i++) s = s * t + 1; return s; }",
         "ps_2_0", 1, 8, "arithmetic instruction slots"},
    };
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.source);
        // The reader refuses every path, so the row with missing.h does not depend on what lies on
        // the disk.
        const hlsl::Result r = Compile(b.source, b.target, [](const std::string&, std::string&) { return false; });
        ASSERT_FALSE(r.errors.empty());
        // A failed compile must give no tokens, which lets callers such as CompileOk treat empty
        // as failed. Below, only the first diagnostic is compared; further ones may follow it.
        EXPECT_TRUE(r.tokens.empty());
        const hlsl::Diagnostic& d = r.errors[0];
        EXPECT_EQ(d.file, "test.hlsl");
        EXPECT_EQ(d.line, b.line) << Errors(r);
        EXPECT_EQ(d.column, b.column) << Errors(r);
        EXPECT_NE(d.message.find(b.message), std::string::npos) << Errors(r);
    }
}

TEST(Compiler, EveryErrorIsReported) {
    const hlsl::Result r = Compile(
        "float4 main() : COLOR {\n"
        "  float4 a = q;\n"
        "  float4 b = 1 +;\n"
        "  float4 c = w;\n"
        "  return a;\n"
        "}\n",
        "ps_2_0");
    // The names are looked up around the syntax error, and the messages come in the order of the lines.
    ASSERT_EQ(r.errors.size(), 3u) << Errors(r);
    EXPECT_EQ(r.errors[0].line, 2);
    EXPECT_EQ(r.errors[1].line, 3);
    EXPECT_EQ(r.errors[2].line, 4);
    // A declaration that fails still declares its name: `return a + c` adds no errors of its own.
    const hlsl::Result two = Compile("float4 main() : COLOR {\n  float4 a = q;\n  float4 c = w;\n  return a + c + u;\n}\n", "ps_2_0");
    ASSERT_EQ(two.errors.size(), 3u) << Errors(two);
    EXPECT_EQ(two.errors[1].line, 3);
    EXPECT_EQ(two.errors[2].line, 4);
    // The form is file, line, column, severity and message. The column is that of the name: q is
    // the 14th character of its line.
    EXPECT_EQ(hlsl::FormatDiagnostic(two.errors[0]), "test.hlsl:2:14: error: unknown name 'q'");
}

TEST(Compiler, PreprocessorDefinesIncludesAndConditions) {
    // The key includes the directory, so the file is found only if the compiler joins "lib" to the
    // name it was asked for.
    const std::map<std::string, std::string> files = {
        {"lib/light.h", "#ifndef LIGHT_H\n#define LIGHT_H\n#define SCALE(x) ((x) * FACTOR)\nfloat4 Shade(float4 c) { return SCALE(c); }\n#endif\n"},
    };
    hlsl::Options options;
    options.target = "ps_2_0";
    options.defines = {{"FACTOR", "2"}, {"USE_ALPHA", "1"}};
    options.includeDirs = {"lib"};
    // The header is included twice, in both notations; its guard keeps Shade from being defined a
    // second time. Both defines from the options must reach the #if: with them ALPHA is 0.5, while
    // the other branches would give 7 or an error.
    const std::string source =
        "#include \"light.h\"\n#include <light.h>\n"
        "#if defined(USE_ALPHA) && FACTOR > 1\n#define ALPHA 0.5\n#elif 1\n#define ALPHA 7\n#else\n#error no\n#endif\n"
        "float4 main(float4 t : TEXCOORD0) : COLOR { float4 r = Shade(t); r.a = ALPHA; return r; }\n";
    // Returning false reports a path as absent, so the search can go on to the next place. The
    // text is set only on success.
    const hlsl::Result r = hlsl::Compile("main.hlsl", source, options, [&](const std::string& path, std::string& text) {
        const auto f = files.find(path);
        if (f == files.end()) return false;
        text = f->second;
        return true;
    });
    ASSERT_TRUE(r.errors.empty()) << Errors(r);
    const PixelOutput out = RunPixels(DecodeOk(r.tokens), ConstantRegisters{}, Same(1, 2, 3, 4));
    // Shade doubles (1, 2, 3, 4) to (2, 4, 6, 8), and then ALPHA replaces the last component.
    // These values are exact in binary, so plain equality is enough.
    EXPECT_EQ(Lane(out.color, 0), (Vec{2, 4, 6, 0.5f}));
}

TEST(Compiler, PreprocessorTakesEveryC99Form) {
    // Pasting, variadic macros, __LINE__ and #line, a macro passed to a macro, a byte-order mark.
    const std::string source =
        "\xEF\xBB\xBF#define CAT(a, b) a ## b\n"
        "#define FIRST(x, ...) x\n"
        "#define REST(x, ...) float4(__VA_ARGS__)\n"
        "#define TWICE(f, x) f(f(x))\n"
        "#define HALF(x) ((x) * 0.5)\n"
        "#if defined(CAT) && !defined(NOPE) && (3 > 2 ? 1 : 0)\n"
        "float4 CAT(ma, in)(float4 t : TEXCOORD0) : COLOR {\n"
        "  float line = __LINE__;\n"  // line 8
        "#line 100\n"
        "  float later = __LINE__;\n"
        "  return REST(0, FIRST(line, 9), later, TWICE(HALF, 8), CAT(1, 0));\n"
        "}\n"
        "#endif\n";
    const hlsl::Result r = Compile(source, "ps_2_0");
    ASSERT_TRUE(r.errors.empty()) << Errors(r);
    const PixelOutput out = RunPixels(DecodeOk(r.tokens), ConstantRegisters{}, Same(1, 2, 3, 4));
    EXPECT_EQ(Lane(out.color, 0), (Vec{8, 100, 2, 10}));
}

TEST(Compiler, PreprocessorErrorsPointIntoTheirFiles) {
    const std::map<std::string, std::string> files = {
        {"deep/a.h", "#include \"b.h\"\n"},
        {"deep/b.h", "float4 f() {\n  return nothing;\n}\n"},
    };
    const auto reader = [&](const std::string& path, std::string& text) {
        const auto f = files.find(path);
        if (f == files.end()) return false;
        text = f->second;
        return true;
    };
    struct Bad {
        std::string source;
        std::string file;
        int line, column;
        const char* message;
    };
    const Bad cases[] = {
        {"#include \"deep/a.h\"\nfloat4 main() : COLOR { return f(); }\n", "deep/b.h", 2, 10, "unknown name 'nothing'"},
        {"\n#line 40 \"named.hlsl\"\nfloat4 main() : COLOR { return q; }\n", "named.hlsl", 40, 32, "unknown name 'q'"},
        {"#define M(x) x\nfloat4 main() : COLOR { return M(1, 2); }\n", "test.hlsl", 2, 32, "too many arguments to macro M"},
        {"#define M(x, y) x\nfloat4 main() : COLOR { return M(1); }\n", "test.hlsl", 2, 32, "too few arguments to macro M"},
        {"#if 1 / 0\n#endif\n", "test.hlsl", 1, 1, "division by zero in #if"},
        {"\n#endif\n", "test.hlsl", 2, 1, "without #if"},
        {"#if 0\n#if 1\n#endif\n#endif\n#ifdef X\n", "test.hlsl", 5, 1, "#if without #endif"},
        {"#error stop  here\n", "test.hlsl", 1, 8, "#error stop here"},
        {"#bogus\n", "test.hlsl", 1, 1, "malformed directive"},
        {"float4 main() : COLOR { return 0; } /* open\n", "test.hlsl", 0, 0, "unterminated comment"},
        {"float4 main() : COLOR { return @; }\n", "test.hlsl", 1, 32, "stray '@'"},
        {"#pragma pack_matrix(sideways)\n", "test.hlsl", 1, 21, "pack_matrix takes row_major or column_major"},
    };
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.source);
        const hlsl::Result r = Compile(b.source, "ps_2_0", reader);
        ASSERT_FALSE(r.errors.empty());
        const hlsl::Diagnostic& d = r.errors[0];
        EXPECT_EQ(d.file, b.file) << Errors(r);
        if (b.line) {
            EXPECT_EQ(d.line, b.line) << Errors(r);
            EXPECT_EQ(d.column, b.column) << Errors(r);
        }
        EXPECT_NE(d.message.find(b.message), std::string::npos) << Errors(r);
    }
}

// >> Constant tables

struct Expected {
    const char* name;
    // In the order of the rows below: register set, first register, number of registers, then the
    // type. The count is in registers and not elements, so a matrix array counts several per
    // element.
    std::uint16_t set, index, count, typeClass, type, rows, columns, elements;
    Vec defaults;  // register layout; empty for none
};

void CheckTable(const std::string& source, const std::string& target, const std::vector<Expected>& expected) {
    SCOPED_TRACE(source);
    const std::vector<std::uint32_t> tokens = CompileOk(source, target);
    ASSERT_FALSE(tokens.empty());
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    ASSERT_TRUE(ctab::FindCtab(tokens.data(), tokens.size(), &data, &size));
    ctab::Table table;
    std::string error;
    ASSERT_TRUE(ctab::ParseCtab(data, size, table, error)) << error;
    EXPECT_EQ(table.target, target);
    // Rows are matched by position, so the expected list must be in the order of the table. The
    // size check also catches a uniform that the code does not use but the table still lists.
    ASSERT_EQ(table.constants.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const ctab::Constant& c = table.constants[i];
        const Expected& e = expected[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(c.name, e.name);
        EXPECT_EQ(c.registerSet, e.set);
        EXPECT_EQ(c.registerIndex, e.index);
        EXPECT_EQ(c.registerCount, e.count);
        EXPECT_EQ(c.type.typeClass, e.typeClass);
        EXPECT_EQ(c.type.type, e.type);
        EXPECT_EQ(c.type.rows, e.rows);
        EXPECT_EQ(c.type.columns, e.columns);
        EXPECT_EQ(c.type.elements, e.elements);
        EXPECT_EQ(c.hasDefault, !e.defaults.empty());
        Vec got;
        // Defaults are stored as 32-bit words. Copying the bytes recovers the float without
        // breaking the aliasing rules, which a pointer cast would do.
        for (std::uint32_t bits : c.defaultValue) {
            float f;
            std::memcpy(&f, &bits, 4);
            got.push_back(f);
        }
        if (!e.defaults.empty()) {
            EXPECT_EQ(got, e.defaults);
        }
    }
}

// Registers are handed out in the order of declaration, although the table is sorted by name:
// world takes 0 to 3, bones 4 to 11, tint 12, m2 13 and 14. Only bones[1] is read, so bones keeps
// two elements of four rows, 8 registers, while its type still says 3 elements. m2 is stored by
// columns, so {1, 2, 3, 4} becomes (1, 3, 0, 0) and (2, 4, 0, 0). sky takes sampler 0, since tex
// is bound to 3.
TEST(Compiler, ConstantTablesDescribeWhatTheCodeUses) {
    // Sorted by name; matrices in both majors, arrays trimmed to the registers read, defaults in
    // register layout, samplers, uniform parameters with '$'.
    CheckTable(
        "float4x4 world;\nrow_major float4x3 bones[3];\nfloat3 tint = {0.5, 0.25, 1};\nfloat4 unused;\n"
        "float2x2 m2 = {1, 2, 3, 4};\nint count = 3;\nbool flag = true;\nsampler2D tex : register(s3);\nsamplerCUBE sky;\n"
        "float4 main(float4 t : TEXCOORD0, uniform float gain) : COLOR {\n"
        "  float4 p = mul(t, world);\n  p.xyz += mul(t, bones[1]) + tint;\n  p.xy += mul(m2, t.xy);\n"
        "  return p * gain * count * flag + tex2D(tex, t.xy) + texCUBE(sky, t.xyz);\n}\n",
        "ps_3_0",
        {
            {"$gain", ctab::kSetFloat4, 17, 1, ctab::kClassScalar, 3, 1, 1, 1, {}},
            {"bones", ctab::kSetFloat4, 4, 8, ctab::kClassMatrixRows, 3, 4, 3, 3, {}},
            {"count", ctab::kSetFloat4, 15, 1, ctab::kClassScalar, 2, 1, 1, 1, {3, 0, 0, 0}},
            {"flag", ctab::kSetFloat4, 16, 1, ctab::kClassScalar, 1, 1, 1, 1, {1, 0, 0, 0}},
            {"m2", ctab::kSetFloat4, 13, 2, ctab::kClassMatrixColumns, 3, 2, 2, 1, {1, 3, 0, 0, 2, 4, 0, 0}},
            {"sky", ctab::kSetSampler, 0, 1, ctab::kClassObject, 14, 1, 1, 1, {}},
            {"tex", ctab::kSetSampler, 3, 1, ctab::kClassObject, 12, 1, 1, 1, {}},
            {"tint", ctab::kSetFloat4, 12, 1, ctab::kClassVector, 3, 1, 3, 1, {0.5f, 0.25f, 1, 0}},
            {"world", ctab::kSetFloat4, 0, 4, ctab::kClassMatrixColumns, 3, 4, 4, 1, {}},
        });
    // #pragma pack_matrix changes the default order; a declared order still holds.
    CheckTable("#pragma pack_matrix(row_major)\nfloat4x4 r;\ncolumn_major float4x4 c;\n"
               "float4 main(float4 t : TEXCOORD0) : COLOR { return mul(t, r) + mul(t, c); }",
               "ps_2_0",
               {
                   {"c", ctab::kSetFloat4, 4, 4, ctab::kClassMatrixColumns, 3, 4, 4, 1, {}},
                   {"r", ctab::kSetFloat4, 0, 4, ctab::kClassMatrixRows, 3, 4, 4, 1, {}},
               });
    // Bound registers are kept, and the others fill around them.
    CheckTable("float4 a : register(c2); float4 b; float4 c;\nfloat4 main() : COLOR { return a + b + c; }", "ps_2_0",
               {
                   {"a", ctab::kSetFloat4, 2, 1, ctab::kClassVector, 3, 1, 4, 1, {}},
                   {"b", ctab::kSetFloat4, 0, 1, ctab::kClassVector, 3, 1, 4, 1, {}},
                   {"c", ctab::kSetFloat4, 1, 1, ctab::kClassVector, 3, 1, 4, 1, {}},
               });
}

TEST(Compiler, StructUniformsAreLaidOutMemberAfterMember) {
    const std::string source =
        "struct Light { float3 direction; float4 color; };\nLight lights[2];\n"
        "float4 main(float4 n : TEXCOORD0) : COLOR {\n"
        "  return lights[0].color * dot(n.xyz, lights[0].direction) + lights[1].color;\n}\n";
    const std::vector<std::uint32_t> tokens = CompileOk(source, "ps_2_0");
    ASSERT_FALSE(tokens.empty());
    // Set through D3DX's layout: light 0 = (1, 0, 0), (1, 2, 3, 4); light 1 = (0, 0, 0), (10, 10, 10, 10).
    Registers regs;
    // Seven floats per light, without padding after the float3. In registers each member has its
    // own, so the setter must spread the values by the member types of the table and not copy them
    // in blocks of four.
    const float lights[] = {1, 0, 0, 1, 2, 3, 4, 0, 0, 0, 10, 10, 10, 10};
    SetFloatArray(tokens, "lights", lights, 14, regs);
    const PixelOutput out = RunPixels(DecodeOk(tokens), regs.View(), Same(2, 5, 5, 0));
    // The dot product of (2, 5, 5) and (1, 0, 0) is 2, so the result is 2 * (1, 2, 3, 4) + 10. The
    // fives would show in the result if a later float slipped into the direction.
    EXPECT_EQ(Lane(out.color, 0), (Vec{12, 14, 16, 18}));
}

}  // namespace
}  // namespace shadertest
