// The program's Mesh on devices of each kind of vertex processing: its buffers' usage follows the
// device's creation flags.
//
// The one white-box test of the program: the program itself only ever makes a hardware-processing
// device, so a run through the harness cannot reach Mesh's software and mixed branches. It therefore
// links the program's objects, sets Graphics' device itself and puts back what Mesh leaves behind.
#include <cstdio>
#include <cstring>
#include <string>

#include "DeviceTest.h"
#include "TempFolder.h"
#include "graphics/GraphicsState.h"
#include "graphics/Mesh.h"

namespace devicetest {
namespace {

using testsupport::DeviceTest;

class MeshUsage : public DeviceTest, public testing::WithParamInterface<DWORD> {};

TEST_P(MeshUsage, FollowsTheDevicesVertexProcessing) {
    D3DPRESENT_PARAMETERS parameters{};
    parameters.BackBufferWidth = parameters.BackBufferHeight = 16;
    parameters.BackBufferFormat = D3DFMT_X8R8G8B8;
    parameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
    parameters.hDeviceWindow = window_;
    parameters.Windowed = TRUE;
    IDirect3DDevice9* device = nullptr;
    ASSERT_EQ(direct3d_->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window_, GetParam(), &parameters, &device),
              D3D_OK);

    testsupport::TempFolder folder;
    std::string file(8, '\0');
    const std::int32_t counts[2] = {3, 1};
    std::memcpy(&file[0], counts, 8);
    const float vertices[27] = {};
    file.append(reinterpret_cast<const char*>(vertices), sizeof vertices);
    const std::uint32_t indices[3] = {0, 1, 2};
    file.append(reinterpret_cast<const char*>(indices), sizeof indices);
    folder.Write("triangle.mesh", file);

    Graphics::device = device;
    Graphics::messageBoxOwner = window_;
    {
        Mesh mesh;
        ASSERT_TRUE(mesh.Load((folder / "triangle.mesh").c_str()));
        ASSERT_TRUE(mesh.CreateBuffers());
        D3DVERTEXBUFFER_DESC vertexDesc{};
        D3DINDEXBUFFER_DESC indexDesc{};
        mesh.vertexBuffer->GetDesc(&vertexDesc);
        mesh.indexBuffer->GetDesc(&indexDesc);
        const DWORD expected = GetParam() == D3DCREATE_SOFTWARE_VERTEXPROCESSING
                                   ? D3DUSAGE_WRITEONLY | D3DUSAGE_SOFTWAREPROCESSING
                                   : D3DUSAGE_WRITEONLY;
        EXPECT_EQ(vertexDesc.Usage, expected);
        EXPECT_EQ(indexDesc.Usage, expected);
        EXPECT_EQ(vertexDesc.Size, 72u);
        EXPECT_EQ(indexDesc.Size, 12u);
    }
    device->SetVertexDeclaration(nullptr);
    Graphics::vertexDeclaration->Release();
    Graphics::vertexDeclaration = nullptr;
    Graphics::device = nullptr;
    device->Release();
}

INSTANTIATE_TEST_SUITE_P(Processing, MeshUsage,
                         testing::Values(D3DCREATE_SOFTWARE_VERTEXPROCESSING, D3DCREATE_HARDWARE_VERTEXPROCESSING,
                                         D3DCREATE_MIXED_VERTEXPROCESSING));

}  // namespace
}  // namespace devicetest
