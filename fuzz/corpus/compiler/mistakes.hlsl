﻿#define K 1
#define K 2
struct Out { float4 p : POSITION; float2 uv : TEXCOORD0; };
float3 f(float3 v) { return v; }
float3 f(float3 v, float k) { return v * k; }
float4 unused(float4 v, int n) { for (int i = 0; i < n; i++) v += q; return v; }
flaot4 g;
float4 main(float4 t : TEXCOORD0) : COLOR {
  flaot k = 2;
  float2 x = t
  int i = 3.7;
  float4 b = 1 +;
  return float4(f(x), 1) * k * b;
}
