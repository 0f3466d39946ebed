// How a mesh is drawn: shaders, their constant tables, a texture and the sampler it goes to, loaded
// from a material file (a Lua script returning a table).
#pragma once

#include <d3d9.h>
#include <d3dx9.h>

#include <cstdint>

class Material {
public:
    ~Material();

    // Fills the material from its file; what fails is reported and left empty.
    void Load(const char* path);

    ID3DXConstantTable* vertexConstantTable = nullptr;
    ID3DXConstantTable* pixelConstantTable = nullptr;
    IDirect3DVertexShader9* vertexShader = nullptr;
    IDirect3DPixelShader9* pixelShader = nullptr;
    IDirect3DTexture9* texture = nullptr;
    std::uint32_t samplerIndex = 0;  // texture stage of the pixel shader's sampler; 0 until the load finds it
};

// The colour has three components, red, green and blue, nominally 0 to 255.
bool LoadFragmentShader(const char* path, const std::int32_t* color, IDirect3DPixelShader9** shader,
                        ID3DXConstantTable** table);
bool LoadVertexShader(const char* path, IDirect3DVertexShader9** shader, ID3DXConstantTable** table);
// Reads a file whole into a malloc'd buffer that the caller frees; false when any step fails.
bool ReadWholeFile(const char* path, void** buffer);
