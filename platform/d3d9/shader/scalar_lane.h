// One float as the vector type of the steps and of vector_math.inc. The interpreter's lane math and
// the portable steps on machines without SSE2 run on it, with the same semantics lane by lane as the
// wider types, so they give the same bits.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace standin::shader {

struct ScalarLane {
    using T = float;
    using M = bool;
    static constexpr int W = 1;
    static T Load(const float* p) { return *p; }
    static void Store(float* p, T x) { *p = x; }
    static T Set1(float x) { return x; }
    static T Zero() { return 0.0f; }
    static T Add(T a, T b) { return a + b; }
    static T Sub(T a, T b) { return a - b; }
    static T Mul(T a, T b) { return a * b; }
    static T Div(T a, T b) { return a / b; }
    static T Min(T a, T b) { return a < b ? a : b; }
    static T Max(T a, T b) { return a > b ? a : b; }
    static T Sqrt(T a) { return std::sqrt(a); }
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
    static std::uint32_t Bitmask(M m) { return m ? 1u : 0u; }
    static T Floor(T x) { return std::floor(x); }
    // Truncating float to int32 conversion, the result's bits as a float (INT_MIN for NaN and out of
    // range, as x86 gives); and int32 bits to the float nearest them. Exact for whole numbers.
    static T FloatToIntBits(T x) {
        const std::int32_t i = x > -2147483904.0f && x < 2147483648.0f ? static_cast<std::int32_t>(x) : INT32_MIN;
        std::memcpy(&x, &i, 4);
        return x;
    }
    static T IntBitsToFloat(T x) {
        std::int32_t i;
        std::memcpy(&i, &x, 4);
        return static_cast<float>(i);
    }
};

}  // namespace standin::shader
