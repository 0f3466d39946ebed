// The compiler's intrinsics, run on the device's interpreter in every model that has them: 16
// vertices or the 16 pixels of a block, each with its own inputs, checked against the same function
// computed in double here. Then the models that refuse them, and effect-style source.
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "compiler.h"
#include "d3d9/shader/kernel.h"
#include "helpers.h"

namespace shadertest {
namespace {

namespace hlsl = standin::hlsl;
namespace ctab = standin::constants;

// Bit m of a mask selects kTargets[m], so the two lists must keep the same order. kModel3 is 2 | 8
// = 10, which selects indexes 1 and 3, vs_3_0 and ps_3_0. A new model needs the next power of two
// here, an entry at the matching index below, and a higher limit in the loops that count m up to
// 4.
enum Models : unsigned { kVs2 = 1, kVs3 = 2, kPs2 = 4, kPs3 = 8, kAll = 15, kModel3 = kVs3 | kPs3 };
const char* const kTargets[] = {"vs_2_0", "vs_3_0", "ps_2_0", "ps_3_0"};

using Vec4 = std::array<double, 4>;
using Lanes4 = std::array<std::array<float, 4>, 16>;  // one float4 per vertex or pixel

// Joins the formatted errors one to a line, for the text shown when a test fails; a compilation
// without errors gives an empty string.
std::string Errors(const hlsl::Result& r) {
    std::string text;
    for (const auto& e : r.errors) text += hlsl::FormatDiagnostic(e) + "\n";
    return text;
}

// Compiles one string under the fixed name test.hlsl, which the expected notes of the effect test
// repeat. The callback reports failure for whatever it is asked, so a source must be complete in
// itself. The entry point is left at its default.
hlsl::Result Compile(const std::string& source, const std::string& target) {
    hlsl::Options options;
    options.target = target;
    return hlsl::Compile("test.hlsl", source, options, [](const std::string&, std::string&) { return false; });
}

// The check here is not fatal: after an error the test goes on and the tokens are still returned.
// Callers therefore look for an empty vector before they run anything, since the errors have been
// reported by then.
std::vector<std::uint32_t> CompileOk(const std::string& source, const std::string& target) {
    const hlsl::Result r = Compile(source, target);
    EXPECT_TRUE(r.errors.empty()) << target << ":\n" << Errors(r) << source;
    return r.tokens;
}

// main(a : TEXCOORD0, b : TEXCOORD1) returning `body`'s float4, as a vertex or pixel shader.
std::string Source(const std::string& target, const std::string& body, const std::string& globals = "") {
    // The first letter of the target tells the two stages apart, here and where the tests call
    // RunLanes.
    const bool pixel = target[0] == 'p';
    // A vertex shader also has to write a position, so its wrapper adds that output and sets it to
    // 0. The body's value goes to TEXCOORD0, the output RunLanes looks for; a pixel shader returns
    // it as COLOR0.
    return globals + "\nfloat4 main(float4 a : TEXCOORD0, float4 b : TEXCOORD1" +
           (pixel ? std::string(") : COLOR0 {\n") : std::string(", out float4 position : POSITION) : TEXCOORD0 {\nposition = 0;\n")) +
           body + "\n}\n";
}

// Runs the shader with lane l reading a[l] and b[l]; the float4 each lane returns. The device's
// compiled kernels, on every instruction set this machine has, must give the interpreter's bits.
Lanes4 RunLanes(const std::vector<std::uint32_t>& tokens, bool pixel, const Lanes4& a, const Lanes4& b,
                const TextureSampler* sampler = nullptr) {
    // The tokens are decoded once, and the interpreter and the kernels all work from that same
    // program, so a difference between them comes from execution and not from decoding.
    const Program p = DecodeOk(tokens);
    const Lanes4* values[2] = {&a, &b};
    // Turns one float4 per lane into one array of lanes per component, the layout the device
    // takes. The second argument is the TEXCOORD index, 0 for a and 1 for b; a shader with a
    // higher index would read past the end of values.
    auto fill = [&](Vec4Lanes& v, int which) {
        for (int l = 0; l < kLanes; ++l)
            for (int k = 0; k < 4; ++k) v.c[k].v[l] = (*values[which])[std::size_t(l)][std::size_t(k)];
    };
    // The inverse of fill: gathers the four components of each lane back into one float4.
    auto lanes = [](const Vec4Lanes& v) {
        Lanes4 out{};
        for (int l = 0; l < kLanes; ++l)
            for (int k = 0; k < 4; ++k) out[std::size_t(l)][std::size_t(k)] = v.c[k].v[l];
        return out;
    };
    // Nothing is loaded into these registers, so the shaders run through here must not depend on
    // uniform values. The effect test, which has one, sets its registers and runs its shader
    // itself.
    Registers regs;
    std::vector<Lanes4> results;  // the interpreter's, then each kernel's
    // An entry may be null when Compile yields no kernel for this program; the loops below skip
    // it. The list can also be shorter than three, as instruction sets this machine lacks are not
    // tried.
    std::vector<std::unique_ptr<Kernel>> kernels;
    for (const Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512})
        if (standin::cpu::Has(isa)) kernels.push_back(Kernel::Compile(p, isa));
    if (!pixel) {
        // The result is found by its semantic because the register slot is the compiler's choice
        // and the position takes a slot as well.
        int slot = -1;
        for (const OutputDecl& o : p.outputs)
            if (o.semantic == Semantic{kUsageTexCoord, 0}) slot = o.slot;
        EXPECT_GE(slot, 0) << "no TEXCOORD0 output";
        // The expectation above does not stop the function, and a slot of -1 must not index the
        // outputs. The caller then gets lanes of zeros.
        if (slot < 0) return {};
        // Run 0 is the interpreter and run r is kernels[r - 1], so results[0] is the reference for
        // the comparison at the end.
        for (std::size_t run = 0; run <= kernels.size(); ++run) {
            if (run > 0 && !kernels[run - 1]) continue;
            // Declared inside the loop so that each run starts from its own inputs and outputs,
            // and no run can pass on values left by the one before it.
            VertexLanes io;
            // Inputs the program does not declare hold (0, 0, 0, 1); the declared ones are
            // overwritten on the next line.
            for (auto& v : io.inputs) Splat(v, 0, 0, 0, 1);
            for (const InputDecl& d : p.inputs) fill(io.inputs[d.slot], d.semantic.index);
            if (run == 0) {
                RunVertexShader(p, regs.View(), sampler, 16, io);
            } else {
                // Bind ties the kernel to the registers and the sampler for this one run, so both
                // must outlive the call that follows.
                BoundKernel bound;
                Bind(*kernels[run - 1], regs.View(), sampler, bound);
                RunVertexKernel(bound, 16, io);
            }
            results.push_back(lanes(io.outputs[slot]));
        }
    } else {
        // Maps an input register of the shader to a position in the batch's varyings. All entries
        // start at -1, no varying, and the loop below fills in those the program declares.
        Linkage link;
        for (int& v : link.inputVarying) v = -1;
        PixelBatch batch;
        // One bit for each of the 16 pixels: the whole block is covered, so every lane yields a
        // colour to check.
        batch.coverage = 0xFFFF;
        for (const InputDecl& d : p.inputs) {
            // The index is stored before the count goes up, so register and varying agree.
            // Varyings are packed in the order of the declarations: if TEXCOORD1 were the single
            // input, it would become varying 0 and be filled from b, because fill goes by the
            // semantic's index and not by the position.
            link.inputVarying[d.slot] = batch.varyingCount;
            fill(batch.varyings[batch.varyingCount++], d.semantic.index);
        }
        for (std::size_t run = 0; run <= kernels.size(); ++run) {
            if (run > 0 && !kernels[run - 1]) continue;
            // A new output for each run, for the same reason as the vertex path's io.
            PixelOutput o;
            if (run == 0) {
                RunPixelShader(p, regs.View(), link, sampler, batch, o);
            } else {
                BoundKernel bound;
                Bind(*kernels[run - 1], regs.View(), sampler, bound);
                RunPixelKernel(bound, link, batch, o);
            }
            results.push_back(lanes(o.color));
        }
    }
    // Compares each kernel with the interpreter; with no kernels the loop does nothing. Here r
    // counts the results that were kept, so a null kernel moves the numbers of those after it down
    // by one.
    for (std::size_t r = 1; r < results.size(); ++r)
        for (std::size_t l = 0; l < 16; ++l)
            for (std::size_t k = 0; k < 4; ++k) {
                const float x = results[0][l][k], y = results[r][l][k];
                // Comparing the bytes tells -0 from 0, which == would not. Two NaNs match whatever
                // their bits, since the payload is not part of what is required.
                EXPECT_TRUE(std::memcmp(&x, &y, 4) == 0 || (std::isnan(x) && std::isnan(y)))
                    << "kernel " << r << " lane " << l << " component " << k << ": interpreter " << x << ", kernel " << y;
            }
    return results[0];
}

// 64 probe values from lo to hi, both included; b takes them in another order, so that pairs vary.
struct Domain {
    // The range is cut into 63 equal steps: At(0) is lo and At(63) is hi. A range from -4 to 11.75
    // therefore moves by 15.75 / 63 = 0.25. A range symmetric about 0 skips 0 itself, which would
    // fall at i = 31.5.
    double lo, hi;
    // Rounded to float here, so that the shader and the double reference start from exactly the
    // same input and the rounding of the probe does not count as an error.
    float At(int i) const { return float(lo + (hi - lo) * i / 63); }
};
Lanes4 Probes(const Domain& d, bool shuffled) {
    Lanes4 v{};
    // Probe i goes to lane i / 4, component i % 4. As 37 is odd it has no common factor with 64,
    // so i * 37 % 64 meets each index once: 0, 37, 10, 47 and so on. The shuffled set holds the
    // same values as the plain one.
    for (int i = 0; i < 64; ++i) v[std::size_t(i / 4)][std::size_t(i % 4)] = d.At(shuffled ? (i * 37) % 64 : i);
    return v;
}

// One expression with its domains, models and reference. An error bound of 0, 0 asks for equality.
// The reference sees a whole float4 of a and of b, so it can model functions that mix components.
struct Case {
    const char* body;
    unsigned models;
    Domain a, b;
    std::function<Vec4(const Vec4& a, const Vec4& b)> reference;
    double absolute, relative;  // allowed error: absolute + relative * |reference|
};

// A reference applying f to each component of a (and b).
std::function<Vec4(const Vec4&, const Vec4&)> Each(double (*f)(double)) {
    // Takes a plain function pointer, so a lambda given to Each must capture nothing. The second
    // operand is ignored, which is why the cases built with it can name any domain for b.
    return [f](const Vec4& a, const Vec4&) { return Vec4{f(a[0]), f(a[1]), f(a[2]), f(a[3])}; };
}
// Pairs equal components of a and b. The operands arrive in the shader's order, so the atan2
// reference names its first parameter y.
std::function<Vec4(const Vec4&, const Vec4&)> Each2(std::function<double(double, double)> f) {
    return [f](const Vec4& a, const Vec4& b) { return Vec4{f(a[0], b[0]), f(a[1], b[1]), f(a[2], b[2]), f(a[3], b[3])}; };
}

// Runs each case in each model its mask allows: probes, compile, run, then a comparison of all 64
// results with the reference. A failure is reported and the loop moves on, so one bad intrinsic
// does not hide the others.
void CheckCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // a ascends while b is shuffled. With both in the same order and equal domains, each pair
        // would hold two equal values, and functions such as min, step and lerp would hardly be
        // tested.
        const Lanes4 a = Probes(c.a, false), b = Probes(c.b, true);
        for (int m = 0; m < 4; ++m) {
            if (!(c.models & (1u << m))) continue;
            const std::string target = kTargets[m];
            SCOPED_TRACE(target + ": " + c.body);
            const std::vector<std::uint32_t> tokens = CompileOk(Source(target, c.body), target);
            if (tokens.empty()) continue;
            const Lanes4 out = RunLanes(tokens, target[0] == 'p', a, b);
            // Limits the output when a whole function is wrong. The count is looked at between
            // lanes, so a lane that starts with 3 failures can still add 4, for 7 at the most.
            int failures = 0;
            for (std::size_t l = 0; l < 16 && failures < 4; ++l) {
                Vec4 da, db;
                for (std::size_t k = 0; k < 4; ++k) {
                    da[k] = a[l][k];
                    db[k] = b[l][k];
                }
                const Vec4 want = c.reference(da, db);
                for (std::size_t k = 0; k < 4; ++k) {
                    const double got = out[l][k], bound = c.absolute + c.relative * std::fabs(want[k]);
                    // Written as "within the bound, go on" so that a NaN fails: any comparison
                    // with NaN is false and falls through to the report. Two equal infinities fail
                    // as well, because their difference is NaN; values like that need a test of
                    // their own.
                    if (std::fabs(got - want[k]) <= bound) continue;
                    ++failures;
                    ADD_FAILURE() << "lane " << l << " component " << k << ": a = " << da[k] << ", b = " << db[k] << ": got " << got
                                  << ", want " << want[k] << " within " << bound;
                }
            }
        }
    }
}

constexpr double kPi = 3.14159265358979323846;
// About twice the spacing of floats just above 1, which is 1.19e-7.
constexpr double kFloat = 2.4e-7;  // a few roundings of float arithmetic, relative

double RoundHalfEven(double x) { return std::nearbyint(x); }  // the default rounding mode: halves to even
// Both zeros give 0, as neither comparison holds for them.
double Sign(double x) { return x > 0 ? 1 : x < 0 ? -1 : 0; }
// Takes the distance from the floor, so negative inputs give a positive fraction: -0.25 becomes
// -0.25 + 1 = 0.75. This differs from modf, whose fraction keeps the sign.
double Frac(double x) { return x - std::floor(x); }
double Saturate(double x) { return std::min(1.0, std::max(0.0, x)); }

TEST(Intrinsics, ComponentWiseFunctionsMatchDoublePrecision) {
    // Each range stays where its functions are defined: positive starts above 0 for the logarithms
    // and rsqrt, and unit is the domain of acos and asin. angle goes a little beyond a full turn,
    // 6.283, on both sides, so that the reduction of the angle has work to do.
    const Domain wide{-10, 10}, unit{-1, 1}, positive{0.01, 100}, angle{-6.5, 6.5};
    // The bounds follow the shape of the function. exp2 grows, so its bound is relative: at 10 the
    // value is 1024 and about 0.001 is allowed. log2 passes through 0 at 1, where a relative bound
    // shrinks to nothing, so it has an absolute part too. Ranges given in place avoid poles and
    // undefined input: tan stops at 1.4, short of pi / 2, the base of pow is positive, and the
    // divisor of fmod starts at 0.7.
    CheckCases({
        {"return abs(a);", kAll, wide, wide, Each([](double x) { return std::fabs(x); }), 0, 0},
        {"return frac(a);", kAll, wide, wide, Each(Frac), 1e-6, 0},
        {"return floor(a);", kAll, wide, wide, Each([](double x) { return std::floor(x); }), 0, 0},
        {"return ceil(a);", kAll, wide, wide, Each([](double x) { return std::ceil(x); }), 0, 0},
        {"return trunc(a);", kAll, wide, wide, Each([](double x) { return std::trunc(x); }), 0, 0},
        // Steps of 0.25 from -4: every half, both signs, odd and even neighbours.
        {"return round(a);", kAll, {-4, 11.75}, wide, Each(RoundHalfEven), 0, 0},
        {"return saturate(a * 0.1 + 0.5);", kAll, {-7, 7}, wide, Each([](double x) { return Saturate(x * 0.1 + 0.5); }), 1e-7, 0},
        {"return sign(a);", kAll, wide, wide, Each(Sign), 0, 0},
        {"return radians(a) + degrees(b);", kAll, wide, unit, Each2([](double x, double y) { return x * kPi / 180 + y * 180 / kPi; }), 1e-6,
         kFloat},
        {"return exp2(a);", kAll, wide, wide, Each([](double x) { return std::exp2(x); }), 0, 1e-6},
        {"return exp(a);", kAll, wide, wide, Each([](double x) { return std::exp(x); }), 0, 4e-6},
        {"return log2(a);", kAll, positive, wide, Each([](double x) { return std::log2(x); }), 1e-6, kFloat},
        {"return log(a);", kAll, positive, wide, Each([](double x) { return std::log(x); }), 1e-6, kFloat},
        {"return log10(a);", kAll, positive, wide, Each([](double x) { return std::log10(x); }), 1e-6, kFloat},
        {"return sqrt(a) + rsqrt(b);", kAll, positive, positive,
         Each2([](double x, double y) { return std::sqrt(x) + 1 / std::sqrt(y); }), 0, 1e-6},
        // sin and cos bring the angle into [-pi, pi] with frc first: the reduction costs ~1e-6.
        {"return sin(a);", kAll, angle, wide, Each([](double x) { return std::sin(x); }), 2e-6, 0},
        {"return cos(a);", kAll, angle, wide, Each([](double x) { return std::cos(x); }), 2e-6, 0},
        {"return tan(a);", kAll, {-1.4, 1.4}, wide, Each([](double x) { return std::tan(x); }), 2e-6, 1e-5},
        {"float4 s, c; sincos(a, s, c); return s * 10 + c;", kAll, angle, wide,
         Each([](double x) { return 10 * std::sin(x) + std::cos(x); }), 2e-5, 0},
        // The polynomial approximations: atan within 1.2e-5 rad, acos and asin within 7e-5 rad (their
        // bounds in exact arithmetic: 1.15e-5 and 6.75e-5), with a little more for float rounding.
        {"return atan(a);", kAll, wide, wide, Each([](double x) { return std::atan(x); }), 1.3e-5, 0},
        {"return atan2(a, b);", kAll, {-3, 3}, {-3, 3}, Each2([](double y, double x) { return std::atan2(y, x); }), 1.3e-5, 0},
        {"return acos(a);", kAll, unit, wide, Each([](double x) { return std::acos(x); }), 7.2e-5, 0},
        {"return asin(a);", kAll, unit, wide, Each([](double x) { return std::asin(x); }), 7.2e-5, 0},
        {"return sinh(a);", kAll, {-5, 5}, wide, Each([](double x) { return std::sinh(x); }), 1e-6, 4e-6},
        {"return cosh(a);", kAll, {-5, 5}, wide, Each([](double x) { return std::cosh(x); }), 0, 4e-6},
        // Out to where e^2x overflows and underflows: exactly 1 and -1 there.
        {"return tanh(a * 10);", kAll, {-9, 9}, wide, Each([](double x) { return std::tanh(x * 10); }), 1e-6, 0},
        {"return min(a, b) + max(a, b) * 100;", kAll, wide, wide,
         Each2([](double x, double y) { return std::min(x, y) + 100 * std::max(x, y); }), 0, kFloat},
        {"return pow(a, b);", kAll, {0.1, 4}, {-3, 3}, Each2([](double x, double y) { return std::pow(x, y); }), 0, 2e-6},
        {"return fmod(a, b);", kAll, wide, {0.7, 3.1}, Each2([](double x, double y) { return std::fmod(x, y); }), 1e-5, 0},
        {"return step(a, b);", kAll, wide, wide, Each2([](double x, double y) { return y >= x ? 1.0 : 0.0; }), 0, 0},
        {"return ldexp(a, floor(b));", kAll, wide, {-6, 6}, Each2([](double x, double e) { return std::ldexp(x, int(std::floor(e))); }),
         0, 1e-6},
        {"return clamp(a, -2, b);", kAll, wide, {-1, 5}, Each2([](double x, double y) { return std::min(std::max(x, -2.0), y); }), 0, 0},
        {"return lerp(a, b, 0.3);", kAll, wide, wide, Each2([](double x, double y) { return x + (y - x) * 0.3; }), 1e-6, kFloat},
        {"return smoothstep(-5, 5, a);", kAll, wide, wide,
         Each([](double x) {
             // Clamping t flattens both ends: x = -10 gives -0.5, which becomes 0, and x = 0 gives
             // t = 0.5 and a result of 0.25 * 2 = 0.5.
             const double t = Saturate((x + 5) / 10);
             return t * t * (3 - 2 * t);
         }),
         1e-6, 0},
        {"float4 whole; float4 f = modf(a, whole); return f + whole * 100;", kAll, wide, wide,
         Each([](double x) {
             // Packs both results into one number, to check the out parameter along with the
             // return value. Both parts keep the sign of x: -2.5 splits into -0.5 and -2, giving
             // -200.5.
             double whole;
             const double f = std::modf(x, &whole);
             return f + whole * 100;
         }),
         1e-5, 1e-7},
        {"float4 e; float4 m = frexp(a, e); return m + e * 10;", kModel3, {-1000, 1000}, wide,
         Each([](double x) {
             // The mantissa's magnitude lies in [0.5, 1), so an exponent weighted by 10 cannot be
             // mistaken for it: 1000 is 0.9765625 * 2^10 and gives 100.9765625.
             int e;
             const double m = std::frexp(x, &e);
             return m + e * 10;
         }),
         1e-5, 0},
    });
}

// sincos computes only the halves that are read: .x the cosine, .y the sine, both when both are.
TEST(Intrinsics, SinCosWritesOnlyTheHalvesThatAreRead) {
    // One component needs the sine alone, one the cosine alone, and one both of the same angle,
    // which covers the three masks counted below.
    const char* body = "return float4(sin(a.x), cos(a.y), sin(a.z) * 10 + cos(a.z), 0);";
    CheckCases({{body, kAll, {-3, 3}, {-3, 3}, [](const Vec4& a, const Vec4&) {
                     return Vec4{std::sin(a[0]), std::cos(a[1]), 10 * std::sin(a[2]) + std::cos(a[2]), 0};
                 }, 2e-5, 0}});
    // The values were checked above; here each target is compiled again for its assembly text,
    // which shows what was written and not just what was returned.
    for (const char* target : kTargets) {
        SCOPED_TRACE(target);
        const hlsl::Result r = Compile(Source(target, body), target);
        ASSERT_TRUE(r.errors.empty()) << Errors(r);
        std::map<std::string, int> masks;
        // The destination's mask is the text between the first dot and the first comma after the
        // instruction's name: in "sincos r0.xy, r1.x" that is "xy". The search resumes one
        // character further on, so each instruction is counted once.
        for (std::size_t at = r.assembly.find("sincos "); at != std::string::npos; at = r.assembly.find("sincos ", at + 1)) {
            const std::size_t dot = r.assembly.find('.', at), comma = r.assembly.find(',', at);
            ++masks[r.assembly.substr(dot + 1, comma - dot - 1)];
        }
        // Comparing the whole map also rejects extra instructions: the sine and cosine of a.z must
        // share one sincos, or "x" and "y" would be counted twice and "xy" not at all.
        EXPECT_EQ(masks, (std::map<std::string, int>{{"x", 1}, {"y", 1}, {"xy", 1}})) << r.assembly;
    }
}

// Eight unrolled steps of r = r * r + sin(r * i) on a float4: 32 sines whose cosines nothing reads.
// Their slots go back at once, so the shader fits the temporaries with room to spare.
TEST(Intrinsics, UnrolledSinesFitTheTemporaries) {
    // Step 0 is r * r alone, since sin(0) is 0. Each step needs the result of the one before, so
    // the steps cannot be merged.
    const char* body = "float4 r = a; [unroll] for (int i = 0; i < 8; i++) r = r * r + sin(r * i); return r;";
    const Lanes4 a = Probes({-0.6, 0.6}, false);
    for (const char* target : {"ps_3_0", "vs_3_0"}) {
        SCOPED_TRACE(target);
        const hlsl::Result r = Compile(Source(target, body), target);
        ASSERT_TRUE(r.errors.empty()) << Errors(r);
        // Stays at -1 if the text names no temporary. The scan reads the number after each " r"; a
        // word such as rcp has no digits there, so atoi gives 0, which does not raise the maximum
        // beyond a register already in use.
        int highest = -1;
        for (std::size_t at = r.assembly.find(" r"); at != std::string::npos; at = r.assembly.find(" r", at + 1))
            highest = std::max(highest, std::atoi(r.assembly.c_str() + at + 2));
        // At most r0 to r7 may appear, which is one float4 for each of the eight steps.
        EXPECT_LT(highest, 8) << r.assembly;
        const Lanes4 out = RunLanes(r.tokens, target[0] == 'p', a, a);
        for (std::size_t l = 0; l < 16; ++l)
            for (std::size_t k = 0; k < 4; ++k) {
                // The device's sine is within 2e-6 after reduction; each step carries the error
                // before it on by the step's derivative.
                double x = a[l][k], bound = 0;
                // Carries the error and the value along together. The bound has to be updated
                // first, because it needs the x that enters the step. From x = 0.6, step 0 gives
                // 2e-6 + 2.4e-7 * 0.36, about 2.09e-6, and x = 0.36. Step 1 multiplies that by
                // 0.72 + cos(0.36), about 1.66, and adds its own error, for about 5.5e-6.
                for (int i = 0; i < 8; ++i) {
                    bound = std::fabs(2 * x + i * std::cos(x * i)) * bound + 2e-6 + kFloat * std::fabs(x * x);
                    x = x * x + std::sin(x * i);
                }
                // The derivative gives a first-order estimate; the factor 1.5 and the added 1e-6
                // leave room for what it does not count.
                EXPECT_NEAR(out[l][k], x, bound * 1.5 + 1e-6) << "lane " << l << " component " << k << " from " << a[l][k];
            }
    }
}

// Feeds chosen pairs to the functions whose results change at particular inputs, with one pair for
// each lane.
TEST(Intrinsics, EdgeValuesOfTheApproximationsAndTheWholeNumbers) {
    // Values the probes do not meet: zeros, exact halves, powers of two, the ends of the domains.
    Lanes4 a{}, b{};
    // Each pair is a, then b, and there must be 16 of them, one per lane. For atan2 they cover y =
    // 0 with x of either sign and with both zero, -0, and very small and very large ratios.
    const float kValues[16][2] = {{0, 0},     {0, -1},  {-0.0f, 1}, {1, 0},     {-1, 0},   {0.5f, 2},   {-0.5f, -2},  {2.5f, 1},
                                  {-2.5f, -1}, {1.5f, 3}, {8, -8},    {0.125f, 5}, {1e-20f, 1}, {-3.5f, 4}, {1e6f, -1e6f}, {7, 0.5f}};
    // All four components of a lane are equal, so a body can use .x throughout and return four
    // different functions of the same input.
    for (std::size_t l = 0; l < 16; ++l) {
        a[l] = {kValues[l][0], kValues[l][0], kValues[l][0], kValues[l][0]};
        b[l] = {kValues[l][1], kValues[l][1], kValues[l][1], kValues[l][1]};
    }
    // Unlike Case, the reference takes two scalars, since each lane holds one pair, and there is a
    // single tolerance, scaled where it is applied.
    struct Edge {
        const char* body;
        unsigned models;
        std::function<Vec4(double, double)> reference;
        double tolerance;
    };
    const Edge edges[] = {
        // atan2 takes -0 as 0: (-0, -1) gives pi, as the comparisons of a shader see it.
        {"return float4(atan2(a.x, b.x), atan(a.x), round(a.x), sign(a.x));", kAll,
         [](double x, double y) { return Vec4{std::atan2(std::fabs(x) == 0 ? 0.0 : x, y), std::atan(x), RoundHalfEven(x), Sign(x)}; }, 1.3e-5},
        {"return float4(acos(saturate(a.x)), asin(clamp(a.x, -1, 1)), trunc(a.x), ceil(a.x));", kAll,
         [](double x, double) { return Vec4{std::acos(Saturate(x)), std::asin(std::min(1.0, std::max(-1.0, x))), std::trunc(x), std::ceil(x)}; },
         7.2e-5},
        {"float e; float m = frexp(a.x, e); float w; float f = modf(a.x, w); return float4(m, e, f, w);", kModel3,
         [](double x, double) {
             // The whole-number results can be followed by hand: 8 gives m = 0.5 and e = 4, -3.5
             // gives -0.875 and 2, and 0 gives 0 and 0. modf splits -3.5 into -0.5 and -3.
             int e;
             const double m = std::frexp(x, &e);
             double w;
             const double f = std::modf(x, &w);
             return Vec4{m, double(e), f, w};
         },
         1e-6},
    };
    for (const Edge& e : edges) {
        for (int m = 0; m < 4; ++m) {
            if (!(e.models & (1u << m))) continue;
            const std::string target = kTargets[m];
            SCOPED_TRACE(target + ": " + e.body);
            const std::vector<std::uint32_t> tokens = CompileOk(Source(target, e.body), target);
            if (tokens.empty()) continue;
            const Lanes4 out = RunLanes(tokens, target[0] == 'p', a, b);
            for (std::size_t l = 0; l < 16; ++l) {
                const Vec4 want = e.reference(a[l][0], b[l][0]);
                // The tolerance is absolute for results up to 1 and relative beyond that, because
                // a float near 1e6 cannot be held to the same absolute error as one near 1.
                for (std::size_t k = 0; k < 4; ++k)
                    EXPECT_NEAR(out[l][k], want[k], e.tolerance * std::max(1.0, std::fabs(want[k])))
                        << "a = " << a[l][0] << ", b = " << b[l][0] << ", component " << k;
            }
        }
    }
}

// Here components mix, so the references work on whole vectors and spell out each formula in
// double. The error bounds grow with the number of products summed: 1e-5 for a 2x2 determinant,
// 1e-4 for 3x3 and 1e-3 for 4x4.
TEST(Intrinsics, VectorAndMatrixFunctionsMatchDoublePrecision) {
    auto dot3 = [](const double* x, const double* y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; };
    // Uses three components and returns 0 in the fourth. The division needs a length above 0,
    // which holds because the probes of the wide range skip 0.
    auto normalized = [dot3](const Vec4& v) {
        const double n = std::sqrt(dot3(v.data(), v.data()));
        return Vec4{v[0] / n, v[1] / n, v[2] / n, 0};
    };
    // The matrices the bodies build from a and b, row by row.
    auto det2 = [](double p, double q, double r, double s) { return p * s - q * r; };
    // Expands along the first row, with the signs +, -, + written out.
    auto det3 = [det2](const double m[3][3]) {
        return m[0][0] * det2(m[1][1], m[1][2], m[2][1], m[2][2]) - m[0][1] * det2(m[1][0], m[1][2], m[2][0], m[2][2]) +
               m[0][2] * det2(m[1][0], m[1][1], m[2][0], m[2][1]);
    };
    // Expands along row 0. For each column k the minor takes rows 1 to 3 without that column, and
    // j advances past kept columns only: for k = 1, columns 0, 2 and 3 go to 0, 1 and 2, and the
    // term is subtracted.
    auto det4 = [det3](const double m[4][4]) {
        double sum = 0;
        for (int k = 0; k < 4; ++k) {
            double minor[3][3];
            for (int r = 1; r < 4; ++r)
                for (int c = 0, j = 0; c < 4; ++c)
                    if (c != k) minor[r - 1][j++] = m[r][c];
            sum += (k % 2 ? -1 : 1) * m[0][k] * det3(minor);
        }
        return sum;
    };
    const Domain wide{-3, 3}, unit{-1, 1};
    CheckCases({
        {"return determinant(float2x2(a.xy, b.zw));", kAll, wide, wide,
         [det2](const Vec4& a, const Vec4& b) {
             // The shader returns a scalar as a float4, which repeats it in all four components,
             // so the reference does the same.
             const double d = det2(a[0], a[1], b[2], b[3]);
             return Vec4{d, d, d, d};
         },
         1e-5, kFloat},
        {"return determinant(float3x3(a.xyz, b.xyz, a.zxy * b.w + 1));", kAll, wide, wide,
         [det3](const Vec4& a, const Vec4& b) {
             // The third row follows the swizzle: a.zxy reads a[2], a[0], a[1], each multiplied by
             // b.w and increased by 1.
             const double m[3][3] = {{a[0], a[1], a[2]}, {b[0], b[1], b[2]}, {a[2] * b[3] + 1, a[0] * b[3] + 1, a[1] * b[3] + 1}};
             const double d = det3(m);
             return Vec4{d, d, d, d};
         },
         1e-4, 1e-6},
        {"float4x4 m = float4x4(a, b, a.yzwx * b.x + 1, b.wzyx - a); return determinant(m);", kAll, wide, wide,
         [det4](const Vec4& a, const Vec4& b) {
             // Rows three and four follow a.yzwx * b.x + 1 and b.wzyx - a. The swizzles differ
             // from row to row, so a wrong order of rows or components would show in the result.
             const double m[4][4] = {{a[0], a[1], a[2], a[3]},
                                     {b[0], b[1], b[2], b[3]},
                                     {a[1] * b[0] + 1, a[2] * b[0] + 1, a[3] * b[0] + 1, a[0] * b[0] + 1},
                                     {b[3] - a[0], b[2] - a[1], b[1] - a[2], b[0] - a[3]}};
             const double d = det4(m);
             return Vec4{d, d, d, d};
         },
         1e-3, 1e-5},
        {"return float4(refract(normalize(a.xyz), normalize(b.xyz), b.w * 0.5 + 1), 0);", kAll, wide, wide,
         [normalized, dot3](const Vec4& a, const Vec4& b) {
             const Vec4 i = normalized(a), n = normalized(b);
             // eta runs from -0.5 to 2.5 as b.w goes from -3 to 3, so both outcomes of refract
             // occur. With eta = 2 and d = 0.5, k is 1 - 4 * 0.75 = -2: there is no refracted ray
             // and the result is the zero vector.
             const double eta = b[3] * 0.5 + 1, d = dot3(n.data(), i.data()), k = 1 - eta * eta * (1 - d * d);
             if (k < 0) return Vec4{0, 0, 0, 0};
             Vec4 r{};
             for (int c = 0; c < 3; ++c) r[c] = eta * i[c] - (eta * d + std::sqrt(k)) * n[c];
             return r;
         },
         2e-5, 0},
        {"return float4(reflect(a.xyz, normalize(b.xyz)), distance(a, b));", kAll, wide, wide,
         [normalized, dot3](const Vec4& a, const Vec4& b) {
             // Only the normal is normalized, as in the body. distance takes all four components
             // while reflect takes three, so the two share no intermediate sum.
             const Vec4 n = normalized(b);
             const double d = dot3(a.data(), n.data());
             double dist = 0;
             for (int c = 0; c < 4; ++c) dist += (a[c] - b[c]) * (a[c] - b[c]);
             return Vec4{a[0] - 2 * d * n[0], a[1] - 2 * d * n[1], a[2] - 2 * d * n[2], std::sqrt(dist)};
         },
         1e-5, 1e-6},
        {"return float4(faceforward(a.xyz, b.xyz, float3(0.5, 1, -0.25)), 1);", kAll, wide, wide,
         [](const Vec4& a, const Vec4& b) {
             // The sign comes from the dot product of b with the constant vector: a negative one
             // keeps a, anything else flips it. The result is a or -a with no rounding, so the
             // bounds can be 0.
             const double s = b[0] * 0.5 + b[1] - b[2] * 0.25 < 0 ? 1 : -1;
             return Vec4{s * a[0], s * a[1], s * a[2], 1};
         },
         0, 0},
        {"return lit(a.x, a.y, b.z * 4 + 12) + lit(a.z, a.w, 2) * 10;", kAll, unit, unit,
         [](const Vec4& a, const Vec4& b) {
             // The specular term is 0 when either dot product is negative; otherwise nh is raised
             // to m, so (0.5, 0.5, 2) gives (1, 0.5, 0.25, 1). The first call's exponent, b.z * 4
             // + 12, runs from 8 to 16.
             auto lit = [](double nl, double nh, double m) {
                 return Vec4{1, nl < 0 ? 0 : nl, nl < 0 || nh < 0 ? 0 : std::pow(nh, m), 1};
             };
             const Vec4 x = lit(a[0], a[1], b[2] * 4 + 12), y = lit(a[2], a[3], 2);
             return Vec4{x[0] + 10 * y[0], x[1] + 10 * y[1], x[2] + 10 * y[2], x[3] + 10 * y[3]};
         },
         1e-6, 2e-6},
        {"return dst(a, b);", kAll, wide, wide, [](const Vec4& a, const Vec4& b) { return Vec4{1, a[1] * b[1], a[2], b[3]}; }, 0, kFloat},
        // The bytes of a D3DCOLOR, 0 to 252 in steps of 4, in BGRA order.
        {"return D3DCOLORtoUBYTE4(a);", kAll, {0, 252.0 / 255}, wide,
         [](const Vec4& a, const Vec4&) {
             // Swaps the first and third components and scales to whole bytes. The first lane
             // holds 0, 4, 8 and 12 over 255 and must give exactly (8, 4, 0, 12).
             return Vec4{std::round(a[2] * 255), std::round(a[1] * 255), std::round(a[0] * 255), std::round(a[3] * 255)};
         },
         0, 0},
    });
}

TEST(Intrinsics, InfinitiesAndNaNsAreClassified) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    Lanes4 a{}, b{};
    // Each lane has both infinities, a NaN and one finite value from -7.5 to 7.5, which is a
    // different one in each lane and never 0.
    for (std::size_t l = 0; l < 16; ++l) a[l] = {inf, -inf, nan, float(l) - 7.5f};
    for (const char* target : kTargets) {
        SCOPED_TRACE(target);
        const std::vector<std::uint32_t> tokens =
            CompileOk(Source(target, "return isfinite(a) + isinf(a) * 10 + isnan(a) * 100;"), target);
        ASSERT_FALSE(tokens.empty());
        const Lanes4 out = RunLanes(tokens, target[0] == 'p', a, b);
        // The weights 1, 10 and 100 give each test its own decimal digit, so the expected values
        // also state that each input belongs to one class and to no other.
        for (std::size_t l = 0; l < 16; ++l) EXPECT_EQ(out[l], (std::array<float, 4>{10, 10, 100, 1})) << "lane " << l;
    }
}

// >> Pixel-only forms

// Answers a read with (u, v, the x gradient of u, the y gradient of v) and records the request.
class GradientSampler final : public TextureSampler {
public:
    // RunLanes calls this again for each kernel, so what is kept afterwards comes from the last
    // run.
    void Sample(const SampleRequest& r, Vec4Lanes& out) const override {
        last = r;
        // The request's operands live only as long as the run: what is checked after it is copied.
        if (r.lod)
            for (int l = 0; l < kLanes; ++l) lod[l] = r.lod->v[l];
        out.c[0] = r.coord->c[0];
        out.c[1] = r.coord->c[1];
        for (int l = 0; l < kLanes; ++l) {
            // Stands for "no gradient given". The tests that read these two components expect
            // values of 0 or more, so gradients that fail to arrive are noticed.
            out.c[2].v[l] = r.ddx ? r.ddx->c[0].v[l] : -1;
            out.c[3].v[l] = r.ddy ? r.ddy->c[1].v[l] : -1;
        }
    }
    // Mutable because Sample is const in the interface. After a run, its plain members and whether
    // a pointer is null can still be checked, but the pointers must not be followed.
    mutable SampleRequest last;
    mutable float lod[kLanes] = {};
};

TEST(Intrinsics, GradientsAcrossTheBlock) {
    // Lane l is pixel (l & 3, l >> 2); a = (x, y, 0, 0). Differences are taken within 2x2 quads.
    Lanes4 a{}, b{};
    for (std::size_t l = 0; l < 16; ++l) a[l] = {float(l & 3), float(l >> 2), 0, 0};
    // The function is curved, so its differences vary across the block and a gradient taken over
    // the wrong pixels gives a different number. All values are small whole numbers, which float
    // holds exactly, so the test can ask for equality.
    auto f = [](double x, double y) { return x * x + 3 * y * y * y; };
    // x | 1 and x & ~1 are the right and left columns of the pixel's own quad, so both of its
    // columns share one difference: f(1) - f(0) = 1 for x = 0 or 1, and f(3) - f(2) = 5 for x = 2
    // or 3.
    auto dx = [&](int x, int y) { return f(x | 1, y) - f(x & ~1, y); };
    auto dy = [&](int x, int y) { return f(x, y | 1) - f(x, y & ~1); };
    const std::vector<std::uint32_t> tokens =
        CompileOk(Source("ps_3_0", "float v = a.x * a.x + 3 * a.y * a.y * a.y; return float4(ddx(v), ddy(v), fwidth(v), fwidth(-a.x));"),
                  "ps_3_0");
    ASSERT_FALSE(tokens.empty());
    const Lanes4 out = RunLanes(tokens, true, a, b);
    for (int l = 0; l < 16; ++l) {
        const int x = l & 3, y = l >> 2;
        // For pixel (2, 2) the differences are 5 across and 3 * (27 - 8) = 57 down, so fwidth is
        // 62. The last component, fwidth(-a.x), is 1 everywhere, since the absolute value removes
        // the minus sign.
        EXPECT_EQ(out[std::size_t(l)], (std::array<float, 4>{float(dx(x, y)), float(dy(x, y)), float(std::fabs(dx(x, y)) + std::fabs(dy(x, y))), 1}))
            << "pixel " << x << ", " << y;
    }
    // The gradient forms of the texture reads: texldd with the gradients as given.
    for (const char* read : {"tex2Dgrad(s, a.xy * 2, float2(a.x, 1), float2(1, a.y))", "tex2D(s, a.xy * 2, float2(a.x, 1), float2(1, a.y))"}) {
        SCOPED_TRACE(read);
        const hlsl::Result r = Compile(Source("ps_3_0", std::string("return ") + read + ";", "sampler2D s;"), "ps_3_0");
        ASSERT_TRUE(r.errors.empty()) << Errors(r);
        EXPECT_NE(r.assembly.find("texldd"), std::string::npos) << r.assembly;
        GradientSampler sampler;
        const Lanes4 t = RunLanes(r.tokens, true, a, b, &sampler);
        EXPECT_EQ(sampler.last.mode, LodMode::Gradients);
        // The sampler returns the x gradient of u and the y gradient of v, which the call sets to
        // a.x and a.y. Gradients derived from the coordinate a.xy * 2 would be 2 in both places,
        // so a match shows that the given ones arrived.
        for (int l = 0; l < 16; ++l)
            EXPECT_EQ(t[std::size_t(l)], (std::array<float, 4>{float(2 * (l & 3)), float(2 * (l >> 2)), float(l & 3), float(l >> 2)}));
    }
}

// Each form is checked twice: the assembly must name the expected instruction, and the sampler
// must be asked in the matching mode.
TEST(Intrinsics, EveryTextureFormReachesTheSamplerAsItsInstruction) {
    struct Form {
        const char* sampler;
        const char* read;
        const char* target;
        // The plain read is spelled with a trailing space, "texld ", so that texldp, texldb,
        // texldl and texldd do not match it.
        const char* instruction;
        LodMode mode;
    };
    const Form forms[] = {
        {"sampler1D", "tex1D(s, a.x)", "ps_2_0", "texld ", LodMode::Implicit},
        {"sampler1D", "tex1Dproj(s, a)", "ps_2_0", "texldp", LodMode::Implicit},
        {"sampler1D", "tex1Dbias(s, a)", "ps_2_0", "texldb", LodMode::Bias},
        {"sampler1D", "tex1Dlod(s, a)", "ps_3_0", "texldl", LodMode::Explicit},
        {"sampler1D", "tex1Dgrad(s, a.x, a.y, a.z)", "ps_3_0", "texldd", LodMode::Gradients},
        {"sampler2D", "tex2D(s, a.xy)", "ps_2_0", "texld ", LodMode::Implicit},
        {"sampler2D", "tex2Dproj(s, a)", "ps_3_0", "texldp", LodMode::Implicit},
        {"sampler2D", "tex2Dbias(s, a)", "ps_3_0", "texldb", LodMode::Bias},
        {"sampler3D", "tex3D(s, a.xyz)", "ps_2_0", "texld ", LodMode::Implicit},
        {"sampler3D", "tex3Dproj(s, a)", "ps_2_0", "texldp", LodMode::Implicit},
        {"sampler3D", "tex3Dbias(s, a)", "ps_2_0", "texldb", LodMode::Bias},
        {"sampler3D", "tex3Dlod(s, a)", "ps_3_0", "texldl", LodMode::Explicit},
        {"sampler3D", "tex3Dgrad(s, a.xyz, b.xyz, b.zyx)", "ps_3_0", "texldd", LodMode::Gradients},
        {"samplerCUBE", "texCUBE(s, a.xyz)", "ps_2_0", "texld ", LodMode::Implicit},
        {"samplerCUBE", "texCUBEproj(s, a)", "ps_2_0", "texldp", LodMode::Implicit},
        {"samplerCUBE", "texCUBEbias(s, a)", "ps_2_0", "texldb", LodMode::Bias},
        {"samplerCUBE", "texCUBElod(s, a)", "ps_3_0", "texldl", LodMode::Explicit},
        {"samplerCUBE", "texCUBEgrad(s, a.xyz, b.xyz, b.xyz)", "ps_3_0", "texldd", LodMode::Gradients},
        {"sampler", "tex2D(s, a.xy)", "ps_2_0", "texld ", LodMode::Implicit},
        {"sampler", "texCUBE(s, a.xyz)", "ps_2_0", "texld ", LodMode::Implicit},
        // Vertex shaders of model 3 read with an explicit level.
        {"sampler2D", "tex2Dlod(s, a)", "vs_3_0", "texldl", LodMode::Explicit},
        {"sampler3D", "tex3Dlod(s, a)", "vs_3_0", "texldl", LodMode::Explicit},
        {"samplerCUBE", "texCUBElod(s, a)", "vs_3_0", "texldl", LodMode::Explicit},
    };
    Lanes4 a{}, b{};
    for (std::size_t l = 0; l < 16; ++l) {
        // w is the divisor of the projected forms and the level or bias of the lod and bias forms;
        // 2 makes each of these visible in the result.
        a[l] = {0.25f, 0.5f, 0.75f, 2};
        b[l] = {1, 2, 3, 4};
    }
    for (const Form& f : forms) {
        SCOPED_TRACE(std::string(f.target) + ": " + f.sampler + " " + f.read);
        const hlsl::Result r = Compile(Source(f.target, std::string("return ") + f.read + ";", std::string(f.sampler) + " s;"), f.target);
        ASSERT_TRUE(r.errors.empty()) << Errors(r);
        EXPECT_NE(r.assembly.find(f.instruction), std::string::npos) << r.assembly;
        GradientSampler sampler;
        const Lanes4 out = RunLanes(r.tokens, f.target[0] == 'p', a, b, &sampler);
        EXPECT_EQ(sampler.last.mode, f.mode);
        // texldp divides u and v by w before the read.
        const bool project = std::string(f.instruction) == "texldp";
        // All lanes have the same input, so one lane is enough. With w = 2, a projected u is 0.25
        // / 2 = 0.125.
        EXPECT_FLOAT_EQ(out[5][0], project ? 0.125f : 0.25f);
        // A 1D read gives no meaning to the second coordinate, so it is checked for the other
        // kinds alone.
        if (std::string(f.read).find("1D") == std::string::npos) {
            EXPECT_FLOAT_EQ(out[5][1], project ? 0.25f : 0.5f);
        }
        // Both modes take their operand from a.w. The pointer is compared with null and not
        // followed, and the value comes from the copy made during the read.
        if (f.mode == LodMode::Explicit || f.mode == LodMode::Bias) {
            ASSERT_NE(sampler.last.lod, nullptr);
            EXPECT_EQ(sampler.lod[5], 2.0f);
        }
    }
}

// >> What the models refuse

TEST(Intrinsics, ModelsThatLackAnIntrinsicRefuseItWithTheReason) {
    // globals comes last with a default, so the rows that need no sampler can leave it out.
    struct Refusal {
        const char* body;
        const char* target;
        const char* message;  // part of it
        const char* globals = "";
    };
    const Refusal cases[] = {
        {"return ddx(a);", "ps_2_0", "'ddx' is not available in ps_2_0: it needs ps_3_0"},
        {"return ddy(a);", "vs_3_0", "'ddy' is not available in vs_3_0: it needs ps_3_0"},
        {"return fwidth(a);", "ps_2_0", "'fwidth' is not available in ps_2_0: it needs ps_3_0"},
        {"float4 e; return frexp(a, e);", "ps_2_0", "'frexp' is not available in ps_2_0: it needs shader model 3"},
        {"float4 e; return frexp(a, e);", "vs_2_0", "'frexp' is not available in vs_2_0: it needs shader model 3"},
        {"clip(a); return a;", "vs_3_0", "'clip' is not available in vs_3_0: it is for pixel shaders"},
        {"return noise(a);", "ps_3_0", "'noise' is not available in ps_3_0: it is for texture shaders"},
        {"return tex2D(s, a.xy);", "vs_3_0", "vertex shaders read textures only with an explicit level", "sampler2D s;"},
        {"return texCUBEbias(s, a);", "vs_3_0", "vertex shaders read textures only with an explicit level", "samplerCUBE s;"},
        {"return tex2Dlod(s, a);", "vs_2_0", "'tex2Dlod' is not available in vs_2_0: it needs shader model 3", "sampler2D s;"},
        {"return tex3Dlod(s, a);", "ps_2_0", "'tex3Dlod' is not available in ps_2_0: it needs shader model 3", "sampler3D s;"},
        {"return tex2Dgrad(s, a.xy, b.xy, b.xy);", "ps_2_0", "'tex2Dgrad' is not available in ps_2_0: it needs ps_3_0", "sampler2D s;"},
        {"return tex2D(s, a.xy, b.xy, b.xy);", "ps_2_0", "'tex2D' with gradients is not available in ps_2_0", "sampler2D s;"},
        {"return tex2D(s, a.xy, b.xy);", "ps_3_0", "tex2D takes a sampler and a coordinate, and two gradients", "sampler2D s;"},
        {"return tex2Dgrad(s, a.xy);", "ps_3_0", "tex2Dgrad takes 4 arguments, not 2", "sampler2D s;"},
        {"return tex3D(s, a.xyz);", "ps_3_0", "tex3D cannot read sampler2D s", "sampler2D s;"},
        {"return tex2D(t, a.xy);", "ps_3_0", "t is a texture", "texture t;"},
        {"return atan2(a);", "vs_2_0", "atan2 takes 2 arguments, not 1"},
        {"return clamp(a, b);", "ps_2_0", "clamp takes 3 arguments, not 2"},
        {"return determinant(float3x2(a.xyz, b.xyz));", "vs_3_0", "determinant takes a square matrix, not float3x2"},
        {"return lit(a.xy, a.z, a.w);", "vs_2_0", "lit takes a scalar here, not float2"},
        {"return hypot(a, b);", "ps_3_0", "unknown function 'hypot'"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(std::string(c.target) + ": " + c.body);
        const hlsl::Result r = Compile(Source(c.target, c.body, c.globals), c.target);
        // Must be fatal, because the lines below read errors[0].
        ASSERT_FALSE(r.errors.empty());
        EXPECT_TRUE(r.tokens.empty());
        // The first error has to be the expected one, so a refusal must not be preceded by another
        // complaint about the same call.
        EXPECT_NE(r.errors[0].message.find(c.message), std::string::npos) << Errors(r);
        EXPECT_GT(r.errors[0].line, 0) << Errors(r);
    }
}

// >> Effect-style source

const char* const kEffect =
    "texture diffuseMap < string ResourceName = \"stone.png\"; >;\n"
    "texture unusedMap;\n"
    "sampler2D diffuse : register(s3) = sampler_state {\n"
    "    Texture = <diffuseMap>;\n"
    "    MinFilter = Linear; MagFilter = LINEAR; MipFilter = None;\n"
    "    AddressU = Wrap; AddressV = (Clamp);\n"
    "};\n"
    "sampler plain = sampler_state { texture = (diffuseMap); MaxAnisotropy = 4; BorderColor = 0x00ff00ff; };\n"
    "float4 tint < string UIName = \"Tint\"; float UIMin = 0; > = {1, 0.5, 0.25, 1};\n"
    "float4 main(float4 a : TEXCOORD0, float4 b : TEXCOORD1) : COLOR0 {\n"
    "    return tex2D(diffuse, a.xy) * tint + tex2D(plain, b.xy);\n"
    "}\n"
    "float4 vs(float4 p : POSITION) : POSITION { return p; }\n"
    "technique Lit < string Group = \"Basic\"; > {\n"
    "    pass P0 {\n"
    "        VertexShader = compile vs_2_0 vs();\n"
    "        PixelShader = compile ps_2_0 main();\n"
    "        ZEnable = true; CullMode[0] = CCW; AlphaBlendEnable = FALSE;\n"
    "    }\n"
    "    pass { PixelShader = NULL; }\n"
    "}\n"
    "technique { pass One { } }\n"
    "string description = \"stone, lit\";\n";

// The source holds a pixel shader, a vertex shader, textures, annotations and techniques. The test
// looks at what is ignored with a note, at what reaches the constant table, and at the colour the
// shader gives.
TEST(Intrinsics, EffectStyleSourceCompilesAsOneShaderWithNotes) {
    for (const char* target : {"ps_2_0", "ps_3_0"}) {
        SCOPED_TRACE(target);
        const hlsl::Result r = Compile(kEffect, target);
        ASSERT_TRUE(r.errors.empty()) << Errors(r);
        // One note for each sampler_state, one for each technique, each at its declaration.
        std::vector<std::string> notes;
        for (const auto& n : r.notes) notes.push_back(hlsl::FormatDiagnostic(n));
        // Two samplers and two techniques make four. The passes, annotations, textures and the
        // string add no notes of their own. The count must be fatal, since the lines below index
        // the vector.
        ASSERT_EQ(notes.size(), 4u);
        EXPECT_EQ(notes[0], "test.hlsl:3:11: note: the sampler_state of diffuse ignored: a " + std::string(target) +
                                " compilation makes one shader, not an effect; the application sets the sampler's states");
        EXPECT_NE(notes[1].find("test.hlsl:8:9: note: the sampler_state of plain ignored"), std::string::npos) << notes[1];
        EXPECT_EQ(notes[2], "test.hlsl:14:1: note: technique 'Lit' ignored: a " + std::string(target) +
                                " compilation makes one shader, not an effect");
        EXPECT_EQ(notes[3].rfind("test.hlsl:22:1: note: technique ignored", 0), 0u) << notes[3];

        // The samplers keep their registers and table entries; textures and annotations have none.
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        ASSERT_TRUE(ctab::FindCtab(r.tokens.data(), r.tokens.size(), &data, &size));
        ctab::Table table;
        std::string error;
        ASSERT_TRUE(ctab::ParseCtab(data, size, table, error)) << error;
        // Two samplers and tint. The textures, the string and the annotation values have no entry.
        ASSERT_EQ(table.constants.size(), 3u);
        EXPECT_EQ(table.constants[0].name, "diffuse");
        EXPECT_EQ(table.constants[0].registerSet, ctab::kSetSampler);
        // diffuse keeps the s3 its declaration asks for, while plain, which names no register,
        // gets s0.
        EXPECT_EQ(table.constants[0].registerIndex, 3);
        EXPECT_EQ(table.constants[1].name, "plain");
        EXPECT_EQ(table.constants[1].registerSet, ctab::kSetSampler);
        EXPECT_EQ(table.constants[1].registerIndex, 0);
        EXPECT_EQ(table.constants[2].name, "tint");
        EXPECT_EQ(table.constants[2].defaultValue.size(), 4u);

        // And it runs: s3 and s0 read their coordinates.
        class Echo final : public TextureSampler {
        public:
            void Sample(const SampleRequest& r, Vec4Lanes& out) const override {
                // Copies the coordinate, then the next line replaces the fourth component with the
                // sampler's register, so the colour shows which samplers were read.
                for (int k = 0; k < 4; ++k) out.c[k] = r.coord->c[k];
                for (int l = 0; l < kLanes; ++l) out.c[3].v[l] = float(r.sampler);
            }
        } echo;
        Lanes4 a{}, b{};
        for (std::size_t l = 0; l < 16; ++l) {
            a[l] = {0.5f, 0.25f, 0, 0};
            b[l] = {2, 4, 0, 0};
        }
        Registers regs;
        // No values are passed in; the tint that reaches the registers is the {1, 0.5, 0.25, 1} of
        // the source, as the expected colour below requires.
        SetFloatArray(r.tokens, "tint", nullptr, 0, regs, true);
        const Program p = DecodeOk(r.tokens);
        Linkage link;
        for (int& v : link.inputVarying) v = -1;
        PixelBatch batch;
        batch.coverage = 0xFFFF;
        // The same linkage as in RunLanes, done here because this test needs its own registers.
        // Every pixel gets the same coordinates, (0.5, 0.25) for a and (2, 4) for b.
        for (const InputDecl& d : p.inputs) {
            link.inputVarying[d.slot] = batch.varyingCount;
            Splat(batch.varyings[batch.varyingCount++], d.semantic.index ? 2.0f : 0.5f, d.semantic.index ? 4.0f : 0.25f, 0, 0);
        }
        PixelOutput out;
        RunPixelShader(p, regs.View(), link, &echo, batch, out);
        // The read through s3 gives (0.5, 0.25, 0, 3), which tint turns into (0.5, 0.125, 0, 3);
        // the read through s0 adds (2, 4, 0, 0). A fourth component of 3 shows that diffuse was
        // read at s3 and plain at s0.
        EXPECT_EQ(Lane(out.color, 5), (std::vector<float>{0.5f + 2, 0.125f + 4, 0, 3}));
    }
    // A vertex shader of the same file, chosen by its entry.
    hlsl::Options options;
    options.target = "vs_3_0";
    // Without this the default entry would be compiled, as in the loop above, where the pixel
    // shader main is the one built.
    options.entry = "vs";
    const hlsl::Result v = hlsl::Compile("test.hlsl", kEffect, options, [](const std::string&, std::string&) { return false; });
    EXPECT_TRUE(v.errors.empty()) << Errors(v);
}

TEST(Intrinsics, EffectStyleMistakesAreErrorsWithTheirPlace) {
    struct Bad {
        const char* source;
        // Both count from 1. The place is that of the token to blame: in the first case column 31
        // is the start of Texture, the state whose value is unknown, and in the unclosed technique
        // column 40 is the last brace before the end.
        int line, column;
        const char* message;
    };
    const Bad cases[] = {
        {"sampler2D s = sampler_state { Texture = <missing>; };\nfloat4 main() : COLOR { return tex2D(s, 0); }", 1, 31,
         "unknown texture 'missing' in the states of sampler s"},
        {"float4 k;\nsampler2D s = sampler_state { Texture = <k>; };\nfloat4 main() : COLOR { return tex2D(s, 0); }", 2, 31,
         "'k' is float4, not a texture"},
        {"float4 k = sampler_state { Texture = <t>; };\nfloat4 main() : COLOR { return k; }", 1, 12, "sampler_state initialises a sampler"},
        {"sampler2D s = sampler_state { MinFilter = Linear }\nfloat4 main() : COLOR { return 0; }", 1, 50, "expected ';' after the value"},
        {"sampler2D s = sampler_state { MinFilter = ; };\nfloat4 main() : COLOR { return 0; }", 1, 43, "has no value"},
        {"texture t = 1;\nfloat4 main() : COLOR { return 0; }", 1, 13, "a texture takes no value"},
        {"string name = 1;\nfloat4 main() : COLOR { return 0; }", 1, 15, "expected a string for name, found '1'"},
        {"texture t;\nfloat4 main() : COLOR { return t; }", 2, 32, "cannot convert texture"},
        {"technique T { MinFilter = Linear; }\nfloat4 main() : COLOR { return 0; }", 1, 15, "expected 'pass'"},
        {"technique T { pass P { ZEnable = true; }\n", 1, 40, "expected '}' before the end of the file"},
        {"texture t < string name = \"x\";\nfloat4 main() : COLOR { return 0; }", 1, 11, "unclosed annotations"},
    };
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.source);
        const hlsl::Result r = Compile(b.source, "ps_3_0");
        ASSERT_FALSE(r.errors.empty());
        // Only the first error is compared, so later ones that follow from the same mistake do not
        // matter, but none may come before it.
        const hlsl::Diagnostic& d = r.errors[0];
        EXPECT_EQ(d.line, b.line) << Errors(r);
        EXPECT_EQ(d.column, b.column) << Errors(r);
        EXPECT_NE(d.message.find(b.message), std::string::npos) << Errors(r);
    }
}

}  // namespace
}  // namespace shadertest
