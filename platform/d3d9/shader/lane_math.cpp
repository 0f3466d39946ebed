// vector_math.inc over one float: the interpreter's transcendental instructions.
#include "d3d9/shader/lane_math.h"

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "d3d9/shader/scalar_lane.h"

namespace standin::shader::lane {
namespace {

using V = ScalarLane;

#include "d3d9/shader/vector_math.inc"

}  // namespace

// `vmath` is compiled here inside the unnamed namespace with `V` as `ScalarLane`, so `V` has to be
// declared ahead of the include.
float Rcp(float x) { return vmath::Rcp(x); }
float Rsq(float x) { return vmath::Rsq(x); }
float NrmFactor(float lengthSquared) { return vmath::NrmFactor(lengthSquared); }
float Exp2(float x) { return vmath::Exp2(x); }
float Log2Abs(float x) { return vmath::Log2Abs(x); }
float PowAbs(float a, float b) { return vmath::PowAbs(a, b); }
float Cos(float x) {
    float c = 0.0f, s = 0.0f;
    // The flags ask for cosine and sine in that order; `s` only fills the third argument.
    vmath::SinCos<true, false>(x, c, s);
    return c;
}
float Sin(float x) {
    float c = 0.0f, s = 0.0f;
    vmath::SinCos<false, true>(x, c, s);
    return s;
}
// Both flags set: one call fills both results.
void SinCos(float x, float& cosine, float& sine) { vmath::SinCos<true, true>(x, cosine, sine); }

}  // namespace standin::shader::lane
