// The transcendental instructions one lane at a time, as the interpreter runs them: the same code
// as the compiled steps' (vector_math.inc), over a V of one float, so both give the same bits.
#pragma once

namespace standin::shader::lane {

float Rcp(float x);
float Rsq(float x);
float NrmFactor(float lengthSquared);
float Exp2(float x);
float Log2Abs(float x);
float PowAbs(float a, float b);
float Cos(float x);
float Sin(float x);
void SinCos(float x, float& cosine, float& sine);

}  // namespace standin::shader::lane
