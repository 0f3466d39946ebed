#ifndef ONCE
#define ONCE
#define CAT(a, b) a ## b
#define PICK(x, ...) x
#define APPLY(f, ...) f(__VA_ARGS__)
#define SCALE(v) ((v) * 0.5)
#include "a.h"
#if defined(CAT) && (__LINE__ > 3 ? 1 : 0)
#line 20 "renamed.hlsl"
float4 CAT(ma, in)(float4 t : TEXCOORD0) : COLOR {
  float4 r = APPLY(SCALE, t);
  r.x = PICK(__LINE__, 1, 2);
  return r;
}
#else
#error unreachable
#endif
#endif
