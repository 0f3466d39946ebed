sampler2D s : register(s1);
samplerCUBE sky;
sampler3D volume;
float4x4 m;
float4 main(float4 a : TEXCOORD0, float4 b : TEXCOORD1) : COLOR0 {
    float4 e, w, s0, c0;
    sincos(a, s0, c0);
    float4 r = frexp(a, e) + modf(b, w) + atan2(a, b) + asin(saturate(a)) + acos(-saturate(b)) + tanh(a) + sinh(b) + cosh(a);
    r += round(a) + trunc(b) + sign(a) + ldexp(a, floor(b)) + fmod(a, b + 2) + isnan(a) + isinf(b) + isfinite(a);
    r += lit(a.x, a.y, b.z) + dst(a, b) + D3DCOLORtoUBYTE4(b) + determinant(m) + float4(refract(a.xyz, b.xyz, 0.9), 1);
    r += float4(faceforward(a.xyz, b.xyz, c0.xyz), 0) + fwidth(a) + ddx(b) + ddy(a) + s0 + c0 + e + w;
    r += tex2Dgrad(s, a.xy, b.xy, b.zw) + texCUBElod(sky, a) + tex3Dproj(volume, b) + tex2D(s, a.xy, ddx(b.xy), ddy(b.xy));
    return r;
}
