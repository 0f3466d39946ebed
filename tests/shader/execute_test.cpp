// The interpreter in the vertex stage, against hand-computed results: one table per instruction
// family, then flow control, relative addressing and constants.
#include <cfloat>
#include <cmath>

#include "helpers.h"

namespace shadertest {
namespace {

// Marks results that must be infinite; Check compares these exactly.
constexpr float kInf = INFINITY;

// Rows give only what they need: {{4}} sets v1 to (4, 0, 0, 0) and leaves v2 and v3 at zero,
// through the array's own zero fill and the default initializers.
struct Inputs {
    float a[4] = {0, 0, 0, 0};  // v1
    float b[4] = {0, 0, 0, 0};  // v2
    float c[4] = {0, 0, 0, 0};  // v3
};

// Runs `body` in a vs_3_0 shader whose result register is o1 (a texcoord: not clamped), with
// v1, v2, v3 as inputs on every lane and `constants` as c0, c1, ...
std::vector<float> RunVs(const std::string& body, const Inputs& in, const std::vector<std::vector<float>>& constants = {},
                       const std::string& extraDeclarations = "") {
    // The body is pasted after the declarations and the position write, so it may bring its own
    // def lines and labels. Every body has to leave its answer in o1, because that is the one
    // register read back.
    const std::string source = "vs_3_0\n"
                               "dcl_position v0\ndcl_texcoord0 v1\ndcl_texcoord1 v2\ndcl_texcoord2 v3\n"
                               "dcl_position o0\ndcl_texcoord0 o1\n" +
                               extraDeclarations + "mov o0, v0\n" + body + "\n";
    const Program p = DecodeOk(Assemble(source));
    // A program that did not decode gives an empty vector instead of being run; callers check for
    // four components before they index the result.
    if (p.code.empty()) return {};
    VertexLanes io;
    // Every input first gets (0, 0, 0, 1), then v1 to v3 are overwritten. The array index is the
    // register number, so inputs[1] is v1.
    for (auto& v : io.inputs) Splat(v, 0, 0, 0, 1);
    Splat(io.inputs[1], in.a[0], in.a[1], in.a[2], in.a[3]);
    Splat(io.inputs[2], in.b[0], in.b[1], in.b[2], in.b[3]);
    Splat(io.inputs[3], in.c[0], in.c[1], in.c[2], in.c[3]);
    // Room for the whole float file, zeroed, so a constant that a row does not pass reads 0, as
    // c200 does in one of the tables. Each row of constants must have four values.
    std::vector<float> storage(256 * 4, 0.0f);
    for (std::size_t i = 0; i < constants.size(); ++i)
        for (std::size_t k = 0; k < 4; ++k) storage[i * 4 + k] = constants[i][k];
    ConstantRegisters k;
    // The flat vector is viewed as rows of four floats. The registers hold only a pointer to it,
    // so storage has to stay alive until the shader has run. Int and bool registers are left
    // unset, and the flow control rows rely on that for b5.
    k.floats = reinterpret_cast<const float(*)[4]>(storage.data());
    k.floatCount = 256;
    RunVertexShader(p, k, nullptr, 16, io);
    // All 16 lanes were given equal inputs, so one of them can stand for the batch. Tests that
    // need lanes to differ fill VertexLanes themselves.
    return Lane(io.outputs[1], 5);
}

struct Case {
    const char* body;
    Inputs in;
    std::vector<float> expected;
};

// Runs each row as a shader of its own, so no register carries over from one row to the next; the
// body is the trace text that names a failing row.
void Check(const std::vector<Case>& cases, const std::vector<std::vector<float>>& constants = {}) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const std::vector<float> out = RunVs(c.body, c.in, constants);
        ASSERT_EQ(out.size(), 4u);
        for (int k = 0; k < 4; ++k) {
            // The difference of two equal infinities is NaN, which a tolerance test would reject,
            // hence the exact comparison. Finite values get 1e-5, scaled by the expected value
            // once that exceeds 1: an expected 8.25 may be off by 8.25e-5.
            if (std::isinf(c.expected[k])) EXPECT_EQ(out[k], c.expected[k]) << "component " << k;
            else EXPECT_NEAR(out[k], c.expected[k], 1e-5f * std::max(1.0f, std::fabs(c.expected[k]))) << "component " << k;
        }
    }
}

TEST(Execute, ComponentwiseArithmetic) {
    const Inputs in{{1, -2, 3.5f, -0.25f}, {2, 2, -1, 4}, {0.5f, 1, 1, -1}};
    // Worth tracing: frc subtracts the floor, so -0.25 gives 0.75 and -2 gives 0. lrp does not
    // clamp its factor: in w it is -1, and -1 * (-0.25 - 4) + 4 = 8.25. A negated _abs source is
    // made positive first and negated after. A write mask keeps the other components, so v2 then
    // o1.xz from v1 gives (1, 2, 3.5, 4).
    Check({
        {"mov o1, v1", in, {1, -2, 3.5f, -0.25f}},
        {"add o1, v1, v2", in, {3, 0, 2.5f, 3.75f}},
        {"sub o1, v1, v2", in, {-1, -4, 4.5f, -4.25f}},
        {"mul o1, v1, v2", in, {2, -4, -3.5f, -1}},
        {"mad o1, v1, v2, v3", in, {2.5f, -3, -2.5f, -2}},
        {"min o1, v1, v2", in, {1, -2, -1, -0.25f}},
        {"max o1, v1, v2", in, {2, 2, 3.5f, 4}},
        {"slt o1, v1, v2", in, {1, 1, 0, 1}},
        {"sge o1, v1, v2", in, {0, 0, 1, 0}},
        {"abs o1, v1", in, {1, 2, 3.5f, 0.25f}},
        {"frc o1, v1", in, {0, 0, 0.5f, 0.75f}},
        {"lrp o1, v3, v1, v2", in, {1.5f, -2, 3.5f, 8.25f}},
        {"sgn o1, v1", in, {1, -1, 1, -1}},
        {"sgn o1, v3.zzzz", in, {1, 1, 1, 1}},
        {"mov o1, -v1.wzyx", in, {0.25f, -3.5f, 2, -1}},
        {"mov o1, v1_abs.yyyy", in, {2, 2, 2, 2}},
        {"mov o1, -v1_abs", in, {-1, -2, -3.5f, -0.25f}},
        {"mov_sat o1, v1", in, {1, 0, 1, 0}},
        {"mov o1, v2\nmov o1.xz, v1", in, {1, 2, 3.5f, 4}},
        {"mov r0, v1\nadd r0, r0.yxzw, r0\nmov o1, r0", in, {-1, -1, 7, -0.5f}},  // source read before the store
    });
    // Zero of either sign has sign 0, which a test for "not positive" alone would turn into -1.
    Check({{"sgn o1, v1", {{0, -0.0f, 5, -5}}, {0, 0, 1, -1}}});
}

TEST(Execute, DotProductsAndMatrices) {
    const Inputs in{{1, 2, 3, 4}, {5, 6, 7, 8}, {0.5f, 0, 0, 0}};
    // The rows become c0 to c3, and a matrix instruction takes one dot product with each
    // consecutive register. With v1 = (1, 2, 3, 4), m4x4 gives 1, 4, 9 and 1 + 2 + 3 + 4 = 10,
    // while m3x4 leaves out w and ends in 6.
    const std::vector<std::vector<float>> m = {{1, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 3, 0}, {1, 1, 1, 1}};
    // The narrower matrix forms write fewer components, so o1 is first filled with ones from c3 to
    // show that the rest survives. crs writes only xyz of r0, and the expected 0 in w means that a
    // temporary starts at zero.
    Check({
        {"dp3 o1, v1, v2", in, {38, 38, 38, 38}},
        {"dp4 o1, v1, v2", in, {70, 70, 70, 70}},
        {"m4x4 o1, v1, c0", in, {1, 4, 9, 10}},
        {"mov o1, c3\nm4x3 o1.xyz, v1, c0", in, {1, 4, 9, 1}},
        {"m3x4 o1, v1, c0", in, {1, 4, 9, 6}},
        {"mov o1, c3\nm3x3 o1.xyz, v1, c0", in, {1, 4, 9, 1}},
        {"mov o1, c3\nm3x2 o1.xy, v1, c0", in, {1, 4, 1, 1}},
        {"crs r0.xyz, v1, v2\nmov o1, r0", in, {-4, 8, -4, 0}},
        {"dst o1, v1, v2", in, {1, 12, 3, 8}},
    },
          m);
}

TEST(Execute, ScalarFunctionsAndTheirSpecialValues) {
    // rsq, log and pow work on the absolute value: -4 gives 0.5, -0.25 gives -2, and -2 to the
    // third gives 8. sincos puts the cosine in x and the sine in y and touches only the masked
    // components, so the nines stay. nrm takes its length from xyz but scales w too: (3, 0, 4, 10)
    // has length 5 and gives w = 2. A zero vector must give zeros, though 0 times an infinite
    // 1/sqrt(0) would be NaN.
    Check({
        {"rcp o1, v1.x", {{4}}, {0.25f, 0.25f, 0.25f, 0.25f}},
        {"rcp o1, v1.y", {{4, 1}}, {1, 1, 1, 1}},
        {"rcp o1, v1.x", {{0}}, {kInf, kInf, kInf, kInf}},
        {"rsq o1, v1.x", {{4}}, {0.5f, 0.5f, 0.5f, 0.5f}},
        {"rsq o1, v1.x", {{-4}}, {0.5f, 0.5f, 0.5f, 0.5f}},
        {"rsq o1, v1.x", {{0}}, {kInf, kInf, kInf, kInf}},
        {"exp o1, v1.z", {{0, 0, 3}}, {8, 8, 8, 8}},
        {"expp o1, v1.x", {{-1}}, {0.5f, 0.5f, 0.5f, 0.5f}},
        {"log o1, v1.x", {{8}}, {3, 3, 3, 3}},
        {"log o1, v1.x", {{-0.25f}}, {-2, -2, -2, -2}},
        {"log o1, v1.x", {{0}}, {-kInf, -kInf, -kInf, -kInf}},
        {"logp o1, v1.x", {{1}}, {0, 0, 0, 0}},
        {"pow o1, v1.x, v2.x", {{-2}, {3}}, {8, 8, 8, 8}},
        {"pow o1, v1.x, v2.x", {{4}, {0.5f}}, {2, 2, 2, 2}},
        {"mov o1, v3\nsincos o1.xy, v1.x", {{0}, {}, {9, 9, 9, 9}}, {1, 0, 9, 9}},
        {"mov o1, v3\nsincos o1.y, v1.w", {{0, 0, 0, 1.5707963f}, {}, {9, 9, 9, 9}}, {9, 1, 9, 9}},
        {"nrm o1, v1", {{3, 0, 4, 10}}, {0.6f, 0, 0.8f, 2}},
        {"nrm o1, v1", {{0, 0, 0, 0}}, {0, 0, 0, 0}},
    });
    // lit: (1, max(x, 0), x > 0 && y > 0 ? y^w : 0, 1), power clamped to +-127.9961.
    Check({
        {"lit o1, v1", {{0.5f, 4, 0, 0.5f}}, {1, 0.5f, 2, 1}},
        {"lit o1, v1", {{-0.5f, 4, 0, 0.5f}}, {1, 0, 0, 1}},
        {"lit o1, v1", {{0.5f, -1, 0, 2}}, {1, 0.5f, 0, 1}},
        {"lit o1, v1", {{1, 2, 0, 200}}, {1, 1, std::pow(2.0f, 127.9961f), 1}},
    });
}

// In vs_2_0 these two instructions carry extra operands: sincos two constants, sgn two
// temporaries. The values must follow from the first source alone; r2 and r3 are never written
// here.
TEST(Execute, Sm2SinCosAndSgnUseTheirFirstSource) {
    const std::string source = R"(vs_2_0
        dcl_position v0
        def c0, -1.5500992e-006, -2.1701389e-005, 0.0026041667, 0.00026041668
        def c1, -0.020833334, -0.125, 1, 0.5
        def c2, 3.14159265, -3, 0, 0
        sincos r0.xy, c2.x, c0, c1
        sgn r1, c2.yyzz, r2, r3
        mov oPos, v0
        mov oT0, r0
        mov oT1, r1
    )";
    const Program p = DecodeOk(Assemble(source));
    VertexLanes io;
    for (auto& v : io.inputs) Splat(v, 0, 0, 0, 1);
    // No constants are passed in, so c0 to c2 come from the shader's def lines. One vertex is
    // shaded, and lane 0 is the one read.
    RunVertexShader(p, ConstantRegisters{}, nullptr, 1, io);
    // Outputs 3 and 4 are oT0 and oT1 in this model. The cosine and sine of pi are -1 and about 0,
    // and the sign of (-3, -3, 0, 0) is (-1, -1, 0, 0).
    EXPECT_NEAR(io.outputs[3].c[0].v[0], -1.0f, 1e-6f);
    EXPECT_NEAR(io.outputs[3].c[1].v[0], 0.0f, 1e-6f);
    EXPECT_EQ(Lane(io.outputs[4], 0), (std::vector<float>{-1, -1, 0, 0}));
}

TEST(Execute, RelativeAddressingAndConstants) {
    // The first component tells which register was read: 10 for c0 up to 13 for c3. The
    // application's c2 holds 12, so a 7 in the result can only come from the def.
    const std::vector<std::vector<float>> c = {{10, 0, 0, 0}, {11, 0, 0, 0}, {12, 0, 0, 0}, {13, 1, 2, 3}};
    // The address is rounded to nearest before the offset is added: 2 + 1 reads c3, and -1.5
    // becomes -2, so c[a0.x + 2] reads c0. The row with 1e30 has an address that no 32-bit integer
    // can hold, and it must still end as an out-of-range read of zeros.
    Check({
        {"mova a0.x, v1.x\nmov o1, c[a0.x + 1]", {{2}}, {13, 1, 2, 3}},
        {"mova a0.y, v1.x\nmov o1, c1[a0.y]", {{-0.6f}}, {10, 0, 0, 0}},  // -0.6 rounds to -1
        {"mova a0.x, v1.x\nmov o1, c[a0.x]", {{2.5f}}, {13, 1, 2, 3}},     // halves away from zero
        {"mova a0.x, v1.x\nmov o1, c[a0.x + 2]", {{-1.5f}}, {10, 0, 0, 0}},
        // Outside the register file: zeros, never a stray read.
        {"mova a0.x, v1.x\nmov o1, c[a0.x]", {{-3}}, {0, 0, 0, 0}},
        {"mova a0.x, v1.x\nmov o1, c[a0.x + 200]", {{100}}, {0, 0, 0, 0}},
        {"mova a0.x, v1.x\nmov o1, c[a0.x]", {{1e30f}}, {0, 0, 0, 0}},
        // The shader's def wins over the application's value, also when reached relatively.
        {"def c2, 7, 7, 7, 7\nmov o1, c2", {}, {7, 7, 7, 7}},
        {"def c2, 7, 7, 7, 7\nmova a0.x, v1.x\nmov o1, c[a0.x + 1]", {{1}}, {7, 7, 7, 7}},
        {"mov o1, c3.wzyx", {}, {3, 2, 1, 13}},
    },
          c);
    // A constant the application did not set reads 0.
    Check({{"mov o1, c200", {}, {0, 0, 0, 0}}});
}

// The one reading of c#, i# and b# that the interpreter, the kernels' binding and the inspector share.
TEST(Execute, ConstantsResolveDefinitionsOverTheApplicationsWithinTheFile) {
    // One definition in each of the three files, c2, i1 and b3, with values that differ from what
    // the arrays below supply for the same registers.
    const Program p = DecodeOk(Assemble("vs_3_0\ndcl_position o0\ndef c2, 7, 8, 9, 10\ndefi i1, 3, 4, 5, 6\n"
                                        "defb b3, false\nmov o0, c0\n"));
    float floats[300][4] = {};
    std::int32_t ints[20][4] = {};
    std::int32_t bools[20] = {};
    // Each float register carries its own number in y and each int register in z, so a wrong index
    // shows up as a wrong value. All 20 bools are true, so a false result means the value was not
    // taken from the array.
    for (int n = 0; n < 300; ++n) floats[n][1] = float(n);
    for (int n = 0; n < 20; ++n) ints[n][2] = n, bools[n] = 1;
    ConstantRegisters k;
    k.floats = floats;
    k.floatCount = 300;  // past the program's 256 registers
    k.ints = ints;
    k.intCount = 20;
    k.bools = bools;
    // Fewer than the array holds: b5 is true in memory, yet it must read false because the count
    // ends before it.
    k.boolCount = 5;
    // n: c#.y, i#.z, b#.
    struct Row {
        int n;
        float f;
        std::int32_t i;
        bool b;
    };
    // Both limits apply, the size of the register file and the count set. Register 16 is inside
    // the 20 ints passed but past the file of 16, so it reads 0; 256 is inside the 300 floats and
    // reads 0 likewise. The last two rows are a negative index and one whose product with 4 no
    // longer fits a 32-bit int.
    for (const Row& r : std::vector<Row>{{0, 0, 0, true},
                                         {1, 1, 5, true},     // defi i1
                                         {2, 8, 2, true},     // def c2
                                         {3, 3, 3, false},    // defb b3
                                         {5, 5, 5, false},    // past the bools set
                                         {16, 16, 0, false},  // past the int and bool files
                                         {255, 255, 0, false},
                                         {256, 0, 0, false},  // past the float file, though set
                                         {-1, 0, 0, false},
                                         {1 << 30, 0, 0, false}}) {
        SCOPED_TRACE(r.n);
        EXPECT_EQ(ConstantFloat(p, k, r.n, 1), r.f);
        EXPECT_EQ(ConstantInt(p, k, r.n, 2), r.i);
        EXPECT_EQ(ConstantBool(p, k, r.n), r.b);
    }
    // Nothing set at all: the definitions still hold, the rest reads 0.
    EXPECT_EQ(ConstantFloat(p, ConstantRegisters{}, 2, 3), 10.0f);
    // c3 has no definition, so without application constants it falls to 0, while c2 and i1 keep
    // what the shader defined.
    EXPECT_EQ(ConstantFloat(p, ConstantRegisters{}, 3, 1), 0.0f);
    EXPECT_EQ(ConstantInt(p, ConstantRegisters{}, 1, 0), 3);
    EXPECT_FALSE(ConstantBool(p, ConstantRegisters{}, 0));
}

TEST(Execute, UniformFlowControl) {
    // Constant cN holds N in all components, so a sum tells which registers were added. A loop of
    // count 3, start 2, step 1 adds c2, c3 and c4: 9. Count 2, start 4, step -2 adds 4 and 2: 6.
    // Zero and negative counts skip the body. In the nested case the outer aL is 2 and then 3
    // after the inner loop ends, giving 5. break_ge tests after the add, so it leaves with 3. The
    // two calls of l1 add 2 each.
    Check({
        {"defi i0, 5, 0, 0, 0\nmov r0, c0\nrep i0\nadd r0, r0, c1\nendrep\nmov o1, r0", {}, {5, 5, 5, 5}},
        {"defi i0, 0, 0, 0, 0\nmov r0, c0\nrep i0\nadd r0, r0, c1\nendrep\nmov o1, r0", {}, {0, 0, 0, 0}},
        {"defi i0, -3, 0, 0, 0\nmov r0, c0\nrep i0\nadd r0, r0, c1\nendrep\nmov o1, r0", {}, {0, 0, 0, 0}},
        // loop aL, i#: count, start, step; aL indexes constants.
        {"defi i0, 3, 2, 1, 0\nmov r0, c0\nloop aL, i0\nadd r0, r0, c[aL]\nendloop\nmov o1, r0", {}, {9, 9, 9, 9}},
        {"defi i0, 2, 4, -2, 0\nmov r0, c0\nloop aL, i0\nadd r0, r0, c[aL]\nendloop\nmov o1, r0", {}, {6, 6, 6, 6}},
        // aL far outside the file, stepping by huge amounts: reads are 0, nothing overflows.
        {"defi i0, 3, 2147483647, 2147483647, 0\nmov r0, c1\nloop aL, i0\nadd r0, r0, c[aL + 1]\nendloop\nmov o1, r0", {}, {1, 1, 1, 1}},
        // Nested loops restore the outer aL.
        {"defi i0, 2, 2, 1, 0\ndefi i1, 2, 0, 0, 0\nmov r0, c0\nloop aL, i0\nloop aL, i1\nendloop\n"
         "add r0, r0, c[aL]\nendloop\nmov o1, r0",
         {},
         {5, 5, 5, 5}},
        {"defb b0, true\nif b0\nmov o1, c2\nelse\nmov o1, c3\nendif", {}, {2, 2, 2, 2}},
        {"defb b0, true\nif !b0\nmov o1, c2\nelse\nmov o1, c3\nendif", {}, {3, 3, 3, 3}},
        {"if b5\nmov o1, c2\nelse\nmov o1, c3\nendif", {}, {3, 3, 3, 3}},  // unset bools are false
        {"defi i0, 4, 0, 0, 0\nmov r0, c0\nrep i0\nadd r0, r0, c1\nbreak\nendrep\nmov o1, r0", {}, {1, 1, 1, 1}},
        {"defi i0, 10, 0, 0, 0\nmov r0, c0\nrep i0\nadd r0, r0, c1\nbreak_ge r0.x, c3.x\nendrep\nmov o1, r0", {}, {3, 3, 3, 3}},
        {"mov r0, c0\ncall l1\ncall l1\nmov o1, r0\nret\nlabel l1\nadd r0, r0, c2\nret", {}, {4, 4, 4, 4}},
        {"defb b1, false\nmov r0, c0\ncallnz l1, b1\ncallnz l1, !b1\nmov o1, r0\nret\nlabel l1\nadd r0, r0, c2\nret",
         {},
         {2, 2, 2, 2}},
    },
          {{0, 0, 0, 0}, {1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}, {4, 4, 4, 4}});
}

TEST(Execute, PredicationAndSetp) {
    // p0 has a bit per component, and an unmasked setp writes all four: (1, 0, 5, -1) > (0, 0, 4,
    // 0) is true in x and z only. A swizzle on the predicate moves those bits: with x false and y
    // true, p0.yxxx lets only x through. In the loop, breakp leaves once r0 has reached 2, after
    // two of the eight passes.
    Check({
        {"setp_gt p0, v1, v2\nmov o1, c0\n(p0) mov o1, c1", {{1, 0, 5, -1}, {0, 0, 4, 0}}, {1, 0, 1, 0}},
        {"setp_gt p0, v1, v2\nmov o1, c0\n(!p0) mov o1, c1", {{1, 0, 5, -1}, {0, 0, 4, 0}}, {0, 1, 0, 1}},
        {"setp_eq p0, v1, v2\nmov o1, c0\n(p0.x) mov o1, c1", {{1, 0, 0, 0}, {1, 9, 9, 9}}, {1, 1, 1, 1}},
        {"setp_lt p0.xy, v1, v2\nmov o1, c0\n(p0.yxxx) mov o1, c1", {{5, 0}, {0, 1}}, {1, 0, 0, 0}},
        {"setp_ne p0.x, v1, v2\nmov o1, c0\nif p0.x\nmov o1, c1\nendif", {{1}, {2}}, {1, 1, 1, 1}},
        {"setp_le p0.x, v1, v2\nmov o1, c0\nif !p0.x\nmov o1, c1\nendif", {{1}, {2}}, {0, 0, 0, 0}},
        {"defi i0, 8, 0, 0, 0\nmov r0, c0\nrep i0\nadd r0, r0, c1\nsetp_ge p0.x, r0.x, c2.x\nbreakp p0.x\nendrep\nmov o1, r0",
         {},
         {2, 2, 2, 2}},
    },
          {{0, 0, 0, 0}, {1, 1, 1, 1}, {2, 2, 2, 2}});
}

// Per-lane conditions in a batch of vertices: each lane takes its own branch.
TEST(Execute, DivergentLanesInOneBatch) {
    const Program p = DecodeOk(Assemble(R"(vs_3_0
        dcl_position v0
        dcl_texcoord v1
        dcl_position o0
        dcl_texcoord o1
        def c0, 0, 1, 2, 0
        defi i0, 6, 0, 0, 0
        mov o0, v0
        mov r0, c0.x
        if_gt v1.x, c0.y
          mov r1, c0.z
        else
          mov r1, c0.y
        endif
        rep i0
          add r0, r0, c0.y
          break_ge r0.x, v1.x
        endrep
        add o1, r0, r1
    )"));
    VertexLanes io;
    for (auto& v : io.inputs) Splat(v, 0, 0, 0, 1);
    // Lanes 0 to 7 hold 0 to 7 and the pattern then starts again, so both sides of the if and
    // several different loop exits meet in one batch.
    for (int l = 0; l < kLanes; ++l) io.inputs[1].c[0].v[l] = float(l % 8);
    // The count is 10 of the 16 lanes, so the mask has to hold for the end of the batch as well as
    // for the branches.
    RunVertexShader(p, ConstantRegisters{}, nullptr, 10, io);
    for (int l = 0; l < 10; ++l) {
        const float x = float(l % 8);
        // The exit is tested after the add, so even x = 0 runs once, and the count in i0 caps the
        // loop at 6. Lane 4 gets 4 passes plus 2 from the if, so 6; lane 9 has x = 1 and gets 1 +
        // 1 = 2.
        const float loops = std::min(6.0f, std::max(1.0f, x));
        EXPECT_EQ(io.outputs[1].c[0].v[l], loops + (x > 1 ? 2.0f : 1.0f)) << "lane " << l;
    }
    // Lanes past the count are not shaded.
    EXPECT_EQ(io.outputs[1].c[0].v[12], 0.0f);
}

TEST(Execute, RunawayLoopsStop) {
    // 255^4 iterations would take hours; the instruction budget ends it.
    const std::string body = "defi i0, 255, 0, 0, 0\nmov r0, c0\nrep i0\nrep i0\nrep i0\nrep i0\n"
                             "add r0, r0, c1\nendrep\nendrep\nendrep\nendrep\nmov o1, r0";
    const std::vector<float> out = RunVs(body, {}, {{0, 0, 0, 0}, {1, 1, 1, 1}});
    ASSERT_EQ(out.size(), 4u);
    // Each addition of 1 is itself an executed instruction, and so are the loop instructions
    // around it, so the sum has to stay below the budget if the budget is what stopped it.
    EXPECT_LT(out[0], float(kMaxExecutedInstructions));
    // Recursion stops at the call depth limit.
    const std::vector<float> rec = RunVs("mov r0, c0\ncall l0\nmov o1, r0\nret\nlabel l0\nadd r0, r0, c1\ncall l0\nret", {},
                                       {{0, 0, 0, 0}, {1, 1, 1, 1}});
    // Every level adds 1 before it calls itself, so the sum is the number of levels entered. The
    // mov to o1 stands after the first call, so the shader must also carry on normally once the
    // limit is met.
    EXPECT_EQ(rec[0], float(kMaxCallDepth));
}

TEST(Execute, Sm2ColourOutputsAreClamped) {
    const Program p = DecodeOk(Assemble("vs_2_0\ndcl_position v0\ndcl_color v1\nmov oPos, v0\nmov oD0, v1\nmov oT0, v1\n"));
    VertexLanes io;
    for (auto& v : io.inputs) Splat(v, 0, 0, 0, 1);
    // The same value goes to a colour and to a texture coordinate, with components below 0, inside
    // the range and above 1.
    Splat(io.inputs[1], 2, -1, 0.5f, 1.5f);
    RunVertexShader(p, ConstantRegisters{}, nullptr, 1, io);
    // Output 1 is oD0 and is held to 0..1; output 3 is oT0 and passes unchanged. This is why the
    // vs_3_0 helper above reads a texcoord.
    EXPECT_EQ(Lane(io.outputs[1], 0), (std::vector<float>{1, 0, 0.5f, 1}));
    EXPECT_EQ(Lane(io.outputs[3], 0), (std::vector<float>{2, -1, 0.5f, 1.5f}));
}

}  // namespace
}  // namespace shadertest
