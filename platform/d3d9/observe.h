// What the harness may set and watch of the device's drawing.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace standin::d3d9 {

struct DrawRecord {
    unsigned primitiveCount = 0;
    unsigned vertexCount = 0;                  // the NumVertices the call gave
    const float (*vertexFloats)[4] = nullptr;  // the device's vertex float registers at the draw
    int vertexFloatCount = 0;
    const float (*pixelFloats)[4] = nullptr;
    int pixelFloatCount = 0;
    std::string vertexShader, pixelShader, texture0;  // object ids ("null" for none)
};

// Worker threads of the rasterizer of devices created from now on; 0 for one per core.
void SetRasterizerThreads(unsigned threads);
unsigned RasterizerThreads();

// Pixel stages the live devices keep for draws queued until the frame is rasterized: what queued
// frames cost, which stays at one frame's draws however often Present fails.
std::size_t QueuedStagesHeld();

// Called at every draw the device accepts, before it rasterizes; empty to stop watching.
void SetDrawObserver(std::function<void(const DrawRecord&)> observer);

}  // namespace standin::d3d9
