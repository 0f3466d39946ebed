texture diffuseMap < string ResourceName = "stone.png"; >;
texture unusedMap;
sampler2D diffuse : register(s3) = sampler_state {
    Texture = <diffuseMap>;
    MinFilter = Linear; MagFilter = LINEAR; MipFilter = None;
    AddressU = Wrap; AddressV = (Clamp);
};
sampler plain = sampler_state { texture = (diffuseMap); MaxAnisotropy = 4; BorderColor = 0x00ff00ff; };
float4 tint < string UIName = "Tint"; float UIMin = 0; > = {1, 0.5, 0.25, 1};
float4 main(float4 a : TEXCOORD0, float4 b : TEXCOORD1) : COLOR0 {
    return tex2D(diffuse, a.xy) * tint + tex2D(plain, b.xy);
}
float4 vs(float4 p : POSITION) : POSITION { return p; }
technique Lit < string Group = "Basic"; > {
    pass P0 {
        VertexShader = compile vs_2_0 vs();
        PixelShader = compile ps_2_0 main();
        ZEnable = true; CullMode[0] = CCW; AlphaBlendEnable = FALSE;
    }
    pass { PixelShader = NULL; }
}
technique { pass One { } }
string description = "stone, lit";
