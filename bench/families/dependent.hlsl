// Dependent texture reads: each of four reads takes its coordinate from the one before, then a
// fifth from the blend of them all. dependent.glsl is its twin for the peer. The reads name their
// level (tex2Dlod), as reads under a branch or in a loop must. -D DYNAMIC_BRANCH takes the last
// read under a branch, -D DYNAMIC_LOOP keeps the chain a loop.
#include "family.hlsli"

float4 main(float2 texcoord : TEXCOORD0, float4 color : COLOR0) : COLOR0
{
    float2 uv = texcoord;
    float4 sum = 0.0;
    float weight = 0.5;
    LOOP for (int i = 0; i < 4; ++i) {
        const float4 t = tex2Dlod(g_sampler_diffuse, float4(uv, 0.0, 0.0));
        sum += weight * t;
        uv = uv * 1.5 + (t.rg - 0.5) * 0.25;
        weight *= 0.75;
    }
    float4 result = sum;
    BRANCH if (sum.g > 0.5) {
        result = lerp(sum, tex2Dlod(g_sampler_diffuse, float4(sum.rb + uv, 0.0, 0.0)), 0.5);
    } else {
        result = sum * 0.5;
    }
    return float4(result.rgb * color.rgb * g_color_perMaterial, 1.0);
}
