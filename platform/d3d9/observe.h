// What the harness may set and watch of the device's drawing.
#pragma once

#include <d3d9.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace standin::raster {
struct DrawCall;
}
namespace standin::shader {
struct Program;
struct Linkage;
struct ConstantRegisters;
struct VertexLanes;
class TextureSampler;
}  // namespace standin::shader

namespace standin::d3d9 {

struct DrawRecord {
    unsigned primitiveCount = 0;
    unsigned vertexCount = 0;                  // the NumVertices the call gave
    const float (*vertexFloats)[4] = nullptr;  // the device's vertex float registers at the draw
    int vertexFloatCount = 0;
    const float (*pixelFloats)[4] = nullptr;
    int pixelFloatCount = 0;
    std::string vertexShader, pixelShader, texture0;  // object ids ("null" for none)

    // What an observer that asked for the draw's inputs reads (SetDrawObserver with `inputs`); valid
    // during the call only, null otherwise.
    const raster::DrawCall* draw = nullptr;  // as the rasterizer takes it; its targets hold all before it
    D3DPRIMITIVETYPE primitive = D3DPT_TRIANGLELIST;
    const D3DVERTEXELEMENT9* elements = nullptr;  // the vertex declaration
    int elementCount = 0;
    const DWORD* renderStates = nullptr;   // 256 of them, by D3DRENDERSTATETYPE
    const std::array<DWORD, 14>* samplerStates = nullptr;  // per sampler slot, by D3DSAMPLERSTATETYPE
    IDirect3DBaseTexture9* const* textures = nullptr;  // per sampler slot
    int samplerSlots = 0;  // pixel samplers 0..15, then the vertex samplers
    IDirect3DVertexShader9* vertexShaderObject = nullptr;
    IDirect3DPixelShader9* pixelShaderObject = nullptr;
    const shader::Program* vertexProgram = nullptr;
    const shader::Program* pixelProgram = nullptr;  // null: the fixed diffuse-times-texture stage
    const shader::ConstantRegisters* vertexConstants = nullptr;
    const shader::ConstantRegisters* pixelConstants = nullptr;
    const shader::TextureSampler* vertexSampler = nullptr;
    const shader::TextureSampler* pixelSampler = nullptr;
    const shader::Linkage* linkage = nullptr;
    // Fills lane `lane` of the inputs with vertex `vertex` (the buffer's numbering) as the
    // declaration fetches it; false when the vertex lies outside the draw's buffers.
    std::function<bool(std::int64_t vertex, int lane, shader::VertexLanes& lanes)> fetchVertex;
};

// Worker threads of the rasterizer of devices created from now on; 0 for one per core.
void SetRasterizerThreads(unsigned threads);
unsigned RasterizerThreads();

// Pixel stages the live devices keep for draws queued until the frame is rasterized: what queued
// frames cost, which stays at one frame's draws however often Present fails.
std::size_t QueuedStagesHeld();

// Called at every draw the device accepts, before it rasterizes; empty to stop watching. With `inputs`,
// the device rasterizes what is queued before each draw and fills the record's input fields: slow,
// for the frame inspector.
void SetDrawObserver(std::function<void(const DrawRecord&)> observer, bool inputs = false);

}  // namespace standin::d3d9
