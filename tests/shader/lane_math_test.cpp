// The transcendental instructions' arithmetic (the interpreter's; the kernel test holds the compiled
// steps to the same bits) against double precision over sweeps of their inputs, each to the bound
// its comment promises, and their special values.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "d3d9/shader/lane_math.h"

namespace {

namespace lane = standin::shader::lane;

// Every n-th float from lo to hi by bit pattern (both of the same sign), so each binade is swept
// as densely as the next, plus the ends.
template <class F>
void SweepBits(float lo, float hi, std::uint32_t step, F f) {
    std::uint32_t a, b;
    std::memcpy(&a, &lo, 4);
    std::memcpy(&b, &hi, 4);
    // Negative floats have larger bit patterns the further they are from zero, so a numerically
    // ascending negative range arrives with a above b. Without the swap the loop would run zero
    // times and only the two ends would be tested.
    if (a > b) std::swap(a, b);
    // The counter is 64 bits wide so that adding step to an i near the top of the 32-bit range
    // cannot wrap round and keep the loop running.
    for (std::uint64_t i = a; i <= b; i += step) {
        float x;
        const std::uint32_t bits = static_cast<std::uint32_t>(i);
        std::memcpy(&x, &bits, 4);
        f(x);
    }
    // The stride usually jumps over hi, so both ends are passed explicitly; f therefore sees lo
    // twice and must not mind repeats.
    f(lo);
    f(hi);
}

// n evenly spaced values from lo to hi.
template <class F>
void SweepEven(double lo, double hi, int n, F f) {
    // The point is computed in double and rounded to float only at the end. Both ends are
    // included, which makes n + 1 calls.
    for (int i = 0; i <= n; ++i) f(static_cast<float>(lo + (hi - lo) * i / n));
}

// Keeps the largest error of a sweep and the input that gave it, so that a sweep of millions of
// points ends in one check.
struct Worst {
    double error = 0;
    float at = 0;
    void Take(double e, float x) {
        // A NaN compares false with everything and would slip past e > error, so it is stored as
        // infinity, which no bound admits. The comma keeps both assignments under the if.
        if (e > error || std::isnan(e)) error = std::isnan(e) ? INFINITY : e, at = x;
    }
};

// The error of `got` against `exact`: relative, or absolute when `absolute`.
double ErrorOf(float got, double exact, bool absolute) {
    const double d = std::fabs(static_cast<double>(got) - exact);
    // A relative error needs a nonzero exact value: at log2(1) = 0 even a perfect result gives 0 /
    // 0, which Worst counts as infinite. Sweeps with a relative bound must therefore miss such
    // points.
    return absolute ? d : d / std::fabs(exact);
}

// One row of the sweep test: sweep feeds inputs to a callback, which compares ours with exact,
// computed in double, and bound limits the worst error found.
struct Case {
    const char* name;
    std::function<void(const std::function<void(float)>&)> sweep;
    std::function<float(float)> ours;
    std::function<double(double)> exact;
    bool absolute;
    double bound;
};

TEST(LaneMath, EachFunctionStaysWithinItsBoundOverASweep) {
    // Rounding an exact normal result to float costs at most 2^-24 relative, so a bound of e24
    // leaves no room beyond that, while e23 and e22 allow two and four times as much.
    const double e22 = std::ldexp(1.0, -22), e23 = std::ldexp(1.0, -23), e24 = std::ldexp(1.0, -24);
    // Sine and cosine over the wide range are judged absolutely because they cross zero, where a
    // relative error would blow up. The reciprocal's range stops at 1e-37 and 1e37 so that its
    // results stay normal and finite.
    const Case cases[] = {
        // Normal results: below, gradual underflow is checked on its own.
        {"exp", [](auto f) { SweepEven(-126, 127.99, 2000000, f); }, lane::Exp2, [](double x) { return std::exp2(x); },
         false, e22},
        {"log", [](auto f) { SweepBits(FLT_TRUE_MIN, FLT_MAX, 61, f); }, lane::Log2Abs,
         [](double x) { return std::log2(x); }, false, e22},
        // Where e + log2(m) cancels most (x from 1/2 to sqrt(1/2)): every seventh float.
        {"log, 0.5 to 1", [](auto f) { SweepBits(0.5f, 0.99999f, 7, f); }, lane::Log2Abs,
         [](double x) { return std::log2(x); }, false, e22},
        {"log of negatives", [](auto f) { SweepBits(-1e-30f, -1e30f, 997, f); }, lane::Log2Abs,
         [](double x) { return std::log2(-x); }, false, e22},
        {"cos", [](auto f) { SweepEven(-8192, 8192, 4000000, f); }, lane::Cos, [](double x) { return std::cos(x); }, true,
         e23},
        {"sin", [](auto f) { SweepEven(-8192, 8192, 4000000, f); }, lane::Sin, [](double x) { return std::sin(x); }, true,
         e23},
        {"sin, small", [](auto f) { SweepBits(1e-30f, 1.0f, 97, f); }, lane::Sin, [](double x) { return std::sin(x); },
         false, e23},
        {"rcp", [](auto f) { SweepBits(1e-37f, 1e37f, 61, f); }, lane::Rcp, [](double x) { return 1 / x; }, false, e24},
        {"rsq", [](auto f) { SweepBits(FLT_TRUE_MIN, FLT_MAX, 61, f); }, lane::Rsq,
         [](double x) { return 1 / std::sqrt(x); }, false, e23},
        {"nrm's factor", [](auto f) { SweepBits(1e-37f, 1e37f, 61, f); }, lane::NrmFactor,
         [](double x) { return 1 / std::sqrt(x); }, false, e23},
    };
    for (const Case& c : cases) {
        Worst worst;
        // The lambda captures worst by reference, so the whole sweep gathers into it before the
        // single check below.
        c.sweep([&](float x) { worst.Take(ErrorOf(c.ours(x), c.exact(x), c.absolute), x); });
        EXPECT_LE(worst.error, c.bound) << c.name << " at " << worst.at << ": " << std::log2(worst.error) << " bits";
        std::printf("%-14s worst %s error 2^%.2f at %.9g\n", c.name, c.absolute ? "absolute" : "relative",
                    std::log2(worst.error), worst.at);
    }
}

// The sincos pair agrees with the single ones, and the results stay in [-1, 1] for any finite x.
TEST(LaneMath, SinCosIsBoundedForEveryFiniteArgument) {
    SweepBits(1e-3f, FLT_MAX, 4099, [](float x) {
        for (float v : {x, -x}) {
            // Both start at 2, outside the range of sine and cosine, so an output that SinCos
            // failed to write would be caught.
            float c = 2, s = 2;
            lane::SinCos(v, c, s);
            // A failed ASSERT returns only from this lambda, so the sweep still goes on to the
            // next x.
            ASSERT_EQ(c, lane::Cos(v)) << v;
            ASSERT_EQ(s, lane::Sin(v)) << v;
            // Written with <= so that a NaN, for which the comparison is false, fails as well.
            ASSERT_TRUE(std::fabs(c) <= 1.0f && std::fabs(s) <= 1.0f) << v << ": " << c << ", " << s;
        }
    });
}

// pow's error grows with the exponent y = b log2|a|: relative 2^-22 (1 + |y|).
TEST(LaneMath, PowStaysWithinItsBound) {
    Worst worst;
    for (float b : {-127.0f, -33.3f, -2.0f, -0.5f, -1e-3f, 1e-3f, 0.3333f, 1.0f, 2.0f, 4.5f, 16.0f, 64.0f, 127.0f}) {
        SweepBits(1e-30f, 1e30f, 4001, [&](float a) {
            const double exact = std::pow(static_cast<double>(a), static_cast<double>(b));
            // Powers that overflow float or fall below its normal range are skipped, since the
            // relative bound does not apply to them.
            if (exact < FLT_MIN || exact > FLT_MAX) return;
            const double y = b * std::log2(static_cast<double>(a));
            // Passing -a also checks that the base's sign is ignored. Dividing by 1 + |y| turns
            // the growing bound into a constant: for a = 1024 and b = 2, y is 20 and the allowed
            // error is 21 times 2^-22.
            worst.Take(ErrorOf(lane::PowAbs(-a, b), exact, false) / (1 + std::fabs(y)), a);
        });
    }
    EXPECT_LE(worst.error, std::ldexp(1.0, -22)) << "at a = " << worst.at;
    std::printf("pow            worst relative error / (1 + |y|) 2^%.2f\n", std::log2(worst.error));
}

TEST(LaneMath, SpecialValues) {
    const float inf = INFINITY, nan = NAN;
    struct Expect {
        const char* what;
        float got, want;
    };
    auto sin = [](float x) { return lane::Sin(x); };
    auto cos = [](float x) { return lane::Cos(x); };
    // Each result must match exactly, so NaN cannot be a wanted value here and is checked
    // separately below. Exp2(-151) is a quarter of the smallest float and rounds to 0.
    const Expect table[] = {
        {"rcp 1", lane::Rcp(1), 1},
        {"rcp 0", lane::Rcp(0), inf},
        {"rcp -0", lane::Rcp(-0.0f), -inf},
        {"rcp inf", lane::Rcp(inf), 0},
        {"rsq 1", lane::Rsq(1), 1},
        {"rsq -1", lane::Rsq(-1), 1},
        {"rsq 0", lane::Rsq(0), inf},
        {"rsq -inf", lane::Rsq(-inf), 0},
        {"nrm 0", lane::NrmFactor(0), FLT_MAX},
        {"exp 0", lane::Exp2(0), 1},
        {"exp 10", lane::Exp2(10), 1024},
        {"exp -149", lane::Exp2(-149), FLT_TRUE_MIN},
        {"exp -130", lane::Exp2(-130), std::ldexp(1.0f, -130)},
        {"exp -140.5", lane::Exp2(-140.5f), std::exp2(-140.5f)},
        {"exp -151", lane::Exp2(-151), 0},
        {"exp 127", lane::Exp2(127), std::ldexp(1.0f, 127)},
        {"exp 128", lane::Exp2(128), inf},
        {"exp 1e30", lane::Exp2(1e30f), inf},
        {"exp inf", lane::Exp2(inf), inf},
        {"exp -inf", lane::Exp2(-inf), 0},
        {"log 1", lane::Log2Abs(1), 0},
        {"log -8", lane::Log2Abs(-8), 3},
        {"log 2^-149", lane::Log2Abs(FLT_TRUE_MIN), -149},
        {"log 2^-130", lane::Log2Abs(std::ldexp(1.0f, -130)), -130},
        {"log 0", lane::Log2Abs(0), -inf},
        {"log -0", lane::Log2Abs(-0.0f), -inf},
        {"log inf", lane::Log2Abs(inf), inf},
        {"log -inf", lane::Log2Abs(-inf), inf},
        {"pow 0^0", lane::PowAbs(0, 0), 1},
        {"pow nan^0", lane::PowAbs(nan, 0), 1},
        {"pow 1^nan", lane::PowAbs(1, nan), 1},
        {"pow -1^inf", lane::PowAbs(-1, inf), 1},
        {"pow 0^2", lane::PowAbs(0, 2), 0},
        {"pow 0^-2", lane::PowAbs(0, -2), inf},
        {"pow -2^3", lane::PowAbs(-2, 3), 8},
        {"pow 4^0.5", lane::PowAbs(4, 0.5f), 2},
        {"pow inf^-1", lane::PowAbs(inf, -1), 0},
        {"pow 0.5^inf", lane::PowAbs(0.5f, inf), 0},
        {"pow 0.5^-inf", lane::PowAbs(0.5f, -inf), inf},
        {"pow 2^200", lane::PowAbs(2, 200), inf},
        {"sin 0", sin(0), 0},
        {"cos 0", cos(0), 1},
        {"sin 1e-30", sin(1e-30f), 1e-30f},
        {"cos -0", cos(-0.0f), 1},
    };
    for (const Expect& e : table) {
        EXPECT_EQ(e.got, e.want) << e.what;
        // 0 and -0 compare equal, so the sign bit is checked on its own; otherwise a reciprocal of
        // infinity that gave -0 would pass.
        EXPECT_EQ(std::signbit(e.got), std::signbit(e.want)) << e.what;
    }
    EXPECT_TRUE(std::signbit(sin(-0.0f)));
    EXPECT_EQ(sin(-0.0f), 0.0f);
    for (float x : {nan, inf, -inf}) {
        EXPECT_TRUE(std::isnan(sin(x))) << x;
        EXPECT_TRUE(std::isnan(cos(x))) << x;
    }
    // Both signs of NaN must come through. PowAbs is tried with it in either position, using 2 as
    // the other operand because an exponent of 0 or a base of 1 gives 1 even with a NaN.
    for (float x : {nan, -nan}) {
        EXPECT_TRUE(std::isnan(lane::Exp2(x)));
        EXPECT_TRUE(std::isnan(lane::Log2Abs(x)));
        EXPECT_TRUE(std::isnan(lane::PowAbs(x, 2)));
        EXPECT_TRUE(std::isnan(lane::PowAbs(2, x)));
        EXPECT_TRUE(std::isnan(lane::Rcp(x)));
        EXPECT_TRUE(std::isnan(lane::Rsq(x)));
    }
    // Gradual underflow: every result from 2^-149 to 2^-126 within one step of the exact one.
    SweepEven(-149, -126, 100000, [](float x) {
        // The tolerance is absolute because floats this small lie a fixed 2^-149 apart: near the
        // bottom, one step is as large as the result itself.
        EXPECT_LE(std::fabs(lane::Exp2(x) - std::exp2(static_cast<double>(x))), FLT_TRUE_MIN) << x;
    });
}

}  // namespace
