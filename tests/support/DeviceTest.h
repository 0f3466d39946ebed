// A real software device on the headless driver, created the way the program creates its own: a
// window, Direct3D9, a windowed 64x64 back buffer with a D16 automatic depth buffer.
#pragma once

#include <gtest/gtest.h>

#include <d3d9.h>

#include <string>
#include <vector>

#include "d3d9/device.h"
#include "drivers/headless/headless_driver.h"

namespace testsupport {

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Releases the device and the Direct3D object now (TearDown then has nothing left to do).
    void ReleaseDevice();
    // The device's own class, for what the interface has no getter for.
    const standin::d3d9::Device& Ours() const;

    standin::HeadlessDriver driver_;
    HWND window_ = nullptr;
    IDirect3D9* direct3d_ = nullptr;
    IDirect3DDevice9* device_ = nullptr;
    int liveAtStart_ = 0;  // COM objects alive before the fixture made any
};

// The tokens of a compiled shader file of the built run folder ("mesh.vso", "textured.pso").
std::vector<DWORD> DemoShader(const std::string& name);

// A vertex as the demo's meshes lay it out, and its declaration.
struct DemoVertex {
    float x, y, z, u, v;
    D3DCOLOR color;
};
inline const D3DVERTEXELEMENT9 kDemoVertexElements[] = {
    {0, 0, D3DDECLTYPE_FLOAT3, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_POSITION, 0},
    {0, 12, D3DDECLTYPE_FLOAT2, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_TEXCOORD, 0},
    {0, 20, D3DDECLTYPE_D3DCOLOR, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_COLOR, 0},
    D3DDECL_END(),
};

}  // namespace testsupport
