// Procedural: value noise from a sine hash over three octaves, coloured by a cosine palette with an
// exponential glow (sin, cos, exp, frac, floor, lerp), over the texture. procedural.glsl is its twin for the peer.
// -D DYNAMIC_BRANCH takes the glow's two sides with a branch, -D DYNAMIC_LOOP keeps the octaves a loop.
#include "family.hlsli"

float Hash(float2 p)
{
    return frac(sin(dot(p, float2(12.9898, 78.233))) * 43758.5453);
}

float Noise(float2 p)
{
    const float2 cell = floor(p);
    const float2 f = frac(p);
    const float2 u = f * f * (3.0 - 2.0 * f);
    const float bottom = lerp(Hash(cell), Hash(cell + float2(1.0, 0.0)), u.x);
    const float top = lerp(Hash(cell + float2(0.0, 1.0)), Hash(cell + float2(1.0, 1.0)), u.x);
    return lerp(bottom, top, u.y);
}

float4 main(float2 texcoord : TEXCOORD0, float4 color : COLOR0) : COLOR0
{
    float2 p = texcoord * 6.0;
    float value = 0.0;
    float amplitude = 0.5;
    LOOP for (int octave = 0; octave < 3; ++octave) {
        value += amplitude * Noise(p);
        p = p * 2.0 + float2(1.7, 9.2);
        amplitude *= 0.5;
    }
    float3 c = 0.5 + 0.5 * cos(6.28318 * (value + float3(0.0, 0.33, 0.67)));
    const float glow = exp(-6.0 * value * value);
    BRANCH if (value > 0.45) {
        c = c * glow + 0.1 * sin(12.0 * p.x);
    } else {
        c = c * (1.0 - glow);
    }
    return float4(c * tex2D(g_sampler_diffuse, texcoord).rgb * color.rgb * g_color_perMaterial, 1.0);
}
