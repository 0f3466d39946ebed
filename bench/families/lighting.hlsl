// Lighting: a normal bent by the texture coordinate, four point lights in a loop, diffuse and a
// Blinn-Phong highlight (normalize, pow), the texture as albedo. lighting.glsl is its twin for the
// peer. -D DYNAMIC_BRANCH skips unlit lights with a branch, -D DYNAMIC_LOOP keeps the loop a loop.
#include "family.hlsli"

static const float3 kLightPosition[4] = {
    float3(-2.0, 1.5, -1.0), float3(2.0, 1.0, -1.5), float3(0.0, -2.0, -1.0), float3(0.5, 0.5, -3.0)};
static const float3 kLightColor[4] = {
    float3(1.0, 0.8, 0.6), float3(0.4, 0.6, 1.0), float3(0.5, 1.0, 0.5), float3(0.8, 0.8, 0.8)};

float4 main(float2 texcoord : TEXCOORD0, float4 color : COLOR0) : COLOR0
{
    const float3 position = float3(texcoord * 4.0 - 2.0, color.g);
    const float3 normal = normalize(float3(frac(texcoord * 8.0) - 0.5, 1.0));
    const float3 toEye = normalize(float3(0.0, 0.0, -4.0) - position);
    const float4 albedo = tex2D(g_sampler_diffuse, texcoord);
    float3 light = 0.1 * albedo.rgb;
    LOOP for (int i = 0; i < 4; ++i) {
        float3 toLight = kLightPosition[i] - position;
        const float distance2 = dot(toLight, toLight);
        toLight *= rsqrt(distance2);
        const float diffuse = dot(normal, toLight);
        BRANCH if (diffuse > 0.0) {
            const float3 halfway = normalize(toLight + toEye);
            const float highlight = pow(saturate(dot(normal, halfway)), 24.0);
            light += kLightColor[i] * (albedo.rgb * diffuse + highlight) / (1.0 + 0.25 * distance2);
        }
    }
    return float4(light * color.rgb * g_color_perMaterial, albedo.a);
}
