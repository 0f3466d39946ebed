// vector_math.inc over one float: the interpreter's transcendental instructions.
#include "d3d9/shader/lane_math.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace standin::shader::lane {
namespace {

// The subset of the steps' vector type the shared code uses, with the same semantics lane by lane.
struct V {
    using T = float;
    using M = bool;
    static T Set1(float x) { return x; }
    static T Zero() { return 0.0f; }
    static T Add(T a, T b) { return a + b; }
    static T Sub(T a, T b) { return a - b; }
    static T Mul(T a, T b) { return a * b; }
    static T Div(T a, T b) { return a / b; }
    static T Min(T a, T b) { return a < b ? a : b; }
    static T Max(T a, T b) { return a > b ? a : b; }
    static T Sqrt(T a) { return std::sqrt(a); }
    static T Floor(T x) { return std::floor(x); }
    static T Bits(T x, std::uint32_t andMask, std::uint32_t xorMask) {
        std::uint32_t i;
        std::memcpy(&i, &x, 4);
        i = (i & andMask) ^ xorMask;
        std::memcpy(&x, &i, 4);
        return x;
    }
    static M Lt(T a, T b) { return a < b; }
    static M Gt(T a, T b) { return a > b; }
    static M Ge(T a, T b) { return a >= b; }
    static M Neq(T a, T b) { return a != b; }
    static T Select(M m, T a, T b) { return m ? a : b; }
    // As x86's truncating conversion: INT_MIN for NaN and out of range.
    static T FloatToIntBits(T x) {
        const std::int32_t i = x > -2147483904.0f && x < 2147483648.0f ? static_cast<std::int32_t>(x) : INT32_MIN;
        T out;
        std::memcpy(&out, &i, 4);
        return out;
    }
    static T IntBitsToFloat(T x) {
        std::int32_t i;
        std::memcpy(&i, &x, 4);
        return static_cast<float>(i);
    }
};

#include "d3d9/shader/vector_math.inc"

}  // namespace

float Rcp(float x) { return vmath::Rcp(x); }
float Rsq(float x) { return vmath::Rsq(x); }
float NrmFactor(float lengthSquared) { return vmath::NrmFactor(lengthSquared); }
float Exp2(float x) { return vmath::Exp2(x); }
float Log2Abs(float x) { return vmath::Log2Abs(x); }
float PowAbs(float a, float b) { return vmath::PowAbs(a, b); }
float Cos(float x) {
    float c = 0.0f, s = 0.0f;
    vmath::SinCos<true, false>(x, c, s);
    return c;
}
float Sin(float x) {
    float c = 0.0f, s = 0.0f;
    vmath::SinCos<false, true>(x, c, s);
    return s;
}
void SinCos(float x, float& cosine, float& sine) { vmath::SinCos<true, true>(x, cosine, sine); }

}  // namespace standin::shader::lane
