// Pixel shader of every mesh: texture sample x vertex colour x material colour.
// The material colour arrives already divided by 255 (255 gives 1.0), unclamped; its default is white
// so a material without a colour shows the texture as it is.
sampler2D g_sampler_diffuse;
float3 g_color_perMaterial = float3(1, 1, 1);

float4 main(float2 texcoord : TEXCOORD0, float4 color : COLOR0) : COLOR0
{
    float4 result = tex2D(g_sampler_diffuse, texcoord) * color;
    result.rgb *= g_color_perMaterial;  // the alpha is the texture's and the vertex's alone
    return result;
}
