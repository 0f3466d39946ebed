// Vertex shader of every mesh: model -> world -> view -> screen, texture coordinate and colour passed on.
// Positions are row vectors times the matrices, as D3DX builds them.
float4x4 g_transform_modelToWorld;
float4x4 g_transform_worldToView;
float4x4 g_transform_viewToScreen;

struct VertexOut {
    float4 position : POSITION;
    float2 texcoord : TEXCOORD0;
    float4 color : COLOR0;
};

VertexOut main(float4 position : POSITION,  // float3 from the stream, w = 1
               float2 texcoord : TEXCOORD0,
               float4 color : COLOR0)       // D3DCOLOR as r, g, b, a in 0..1
{
    VertexOut result;
    const float4 world = mul(position, g_transform_modelToWorld);
    const float4 view = mul(world, g_transform_worldToView);
    result.position = mul(view, g_transform_viewToScreen);
    result.texcoord = texcoord;
    result.color = color;
    return result;
}
