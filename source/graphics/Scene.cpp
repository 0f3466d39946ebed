// The scene: what is made at start-up, moved by the keys and drawn every frame.
#include <windows.h>

#include "ContentFormat.h"
#include "graphics/Graphics.h"
#include "graphics/GraphicsState.h"
#include "graphics/Material.h"
#include "graphics/Mesh.h"

namespace Graphics {
namespace {

Mesh* cube = nullptr;
Mesh* plane = nullptr;
Mesh* cat = nullptr;
Material* wood = nullptr;
Material* stone = nullptr;
Material* catMaterial = nullptr;

D3DXMATRIX modelToWorld{};  // shared by every draw: draws 2 to 4 overwrite the cube's
D3DXMATRIX worldToView{};
D3DXMATRIX viewToScreen{};

// Moved by the keys (world units); the cube stays on the ground, the eye at z = -10.
struct {
    float x = 0.0f, y = 0.0f, z = 0.0f;
} cubePosition;
D3DXVECTOR3 eye(0.0f, 0.0f, -10.0f);
const D3DXVECTOR3 lookAt(0.0f, 0.0f, 0.0f);
const D3DXVECTOR3 up(0.0f, 1.0f, 0.0f);

// The pointer is stored before the load, so that shut-down destroys a mesh that failed.
bool MakeMesh(Mesh*& slot, const char* path) {
    slot = new Mesh();
    return slot->Load(path) && slot->CreateBuffers();
}

void MakeMaterial(Material*& slot, const char* path) {
    slot = new Material();
    slot->Load(path);
}

bool Held(int virtualKey) { return (GetAsyncKeyState(virtualKey) & 0xFFFE) != 0; }

void Draw(const Mesh& mesh, const Material& material) {
    // Without a vertex constant table there is nothing to place the mesh with: only the uploads go.
    if (ID3DXConstantTable* constants = material.vertexConstantTable) {
        constants->SetFloatArray(device, ContentFormat::kModelToWorldConstant, modelToWorld, 16);
        constants->SetFloatArray(device, ContentFormat::kWorldToViewConstant, worldToView, 16);
        constants->SetFloatArray(device, ContentFormat::kViewToScreenConstant, viewToScreen, 16);
    }
    device->SetVertexShader(material.vertexShader);
    device->SetPixelShader(material.pixelShader);
    device->SetTexture(material.samplerIndex, material.texture);
    device->SetStreamSource(0, mesh.vertexBuffer, 0, sizeof(MeshVertex));
    device->SetIndices(mesh.indexBuffer);
    device->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, static_cast<UINT>(*mesh.vertexCount), 0,
                                 static_cast<UINT>(*mesh.triangleCount));
}

template <class T>
void Destroy(T*& object) {
    delete object;
    object = nullptr;
}

}  // namespace

bool SetUpScene() {
    using namespace ContentFormat;
    if (!MakeMesh(cube, kMeshFiles[kCubeMesh])) return false;
    if (!MakeMesh(plane, kMeshFiles[kPlaneMesh])) return false;
    if (!MakeMesh(cat, kMeshFiles[kCatMesh])) return false;
    MakeMaterial(wood, kMaterialFiles[kWoodMaterial]);
    MakeMaterial(stone, kMaterialFiles[kStoneMaterial]);
    MakeMaterial(catMaterial, kMaterialFiles[kCatMaterial]);
    D3DXMatrixPerspectiveFovLH(&viewToScreen, D3DX_PI / 3.0f, 4.0f / 3.0f, 0.1f, 100.0f);
    return true;
}

void DrawScene() {
    Draw(*cube, *wood);
    D3DXMatrixTranslation(&modelToWorld, 0.0f, 0.0f, 0.0f);
    Draw(*plane, *stone);
    D3DXMatrixTranslation(&modelToWorld, 3.0f, 0.0f, 0.0f);
    Draw(*cat, *catMaterial);
    D3DXMatrixTranslation(&modelToWorld, -3.0f, 0.0f, 0.0f);
    Draw(*cat, *catMaterial);
}

void DestroySceneMeshes() {
    Destroy(cube);
    Destroy(plane);
    Destroy(cat);
}

void DestroySceneMaterials() {
    Destroy(wood);
    Destroy(stone);
    Destroy(catMaterial);
}

void Update(float seconds) {
    float directionX = 0.0f, directionZ = 0.0f;
    if (Held(VK_LEFT)) directionX = -1.0f;
    if (Held(VK_RIGHT)) directionX = +1.0f;  // Right wins
    if (Held(VK_UP)) directionZ = +1.0f;
    if (Held(VK_DOWN)) directionZ = -1.0f;  // Down wins
    cubePosition.x += directionX * seconds;
    cubePosition.z += directionZ * seconds;
    D3DXMatrixTranslation(&modelToWorld, cubePosition.x, cubePosition.y, cubePosition.z);

    float velocityX = 0.0f, velocityY = 0.0f;
    if (Held('A')) velocityX = -3.0f;
    if (Held('D')) velocityX = +3.0f;  // D wins
    if (Held('S')) velocityY = +3.0f;
    if (Held('W')) velocityY = -3.0f;  // W wins
    eye.x += velocityX * seconds;
    eye.y += velocityY * seconds;
    D3DXMatrixLookAtLH(&worldToView, &eye, &lookAt, &up);
}

}  // namespace Graphics
