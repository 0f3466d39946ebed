// What every fuzz target shares: a headless device made once per process, a working folder holding
// a copy of the run folder's data, and a way to hand an input over as a file.
#pragma once

#include <d3d9.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzing {

struct Platform {
    HWND window = nullptr;
    IDirect3D9* direct3d = nullptr;
    IDirect3DDevice9* device = nullptr;  // 64x64, windowed, D16 depth
};

// Chooses the headless driver, makes the window and the device, and enters a folder of its own that
// holds the built run folder's data/ (so paths such as "data/shaders/mesh.vso" resolve), removed when
// the process ends, however it ends. libFuzzer's paths may be relative: they are made absolute before
// it reads them.
const Platform& SetUp();

// Writes `size` bytes to `name` in the working folder; returns the name.
std::string WriteInput(const char* name, const std::uint8_t* data, std::size_t size);

// The tokens of a compiled shader of the run folder ("mesh.vso", "textured.pso").
const std::vector<DWORD>& DemoShader(const char* name);

// Aborts unless D3DX reads the shader's constant table and the device makes the shader: for tools
// whose output must always be usable (`maker` names the tool in the message).
void RequireUsableShader(const Platform& platform, const std::vector<std::uint32_t>& tokens, const char* maker);

// Binds the run's own vertex and pixel shaders (made once), with identity transforms.
void BindDemoShaders(IDirect3DDevice9* device);

// Draws `vertexCount` vertices (24 bytes each: position, texture coordinate, packed colour, the run's
// vertex layout) as a triangle list with the shaders and texture bound now, on a cleared target.
void DrawTestTriangles(IDirect3DDevice9* device, const float* vertices, UINT vertexCount);

}  // namespace fuzzing
