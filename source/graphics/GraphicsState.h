// The rendering module's state, shared by its parts (device, scene, meshes, materials).
#pragma once

#include <d3d9.h>
#include <d3dx9.h>

class Mesh;

namespace Graphics {

extern IDirect3D9* direct3d;
extern IDirect3DDevice9* device;
extern HWND messageBoxOwner;  // owner of the rendering subsystem's message boxes
extern IDirect3DVertexDeclaration9* vertexDeclaration;  // shared by every mesh

// The scene: made once by SetUpScene, drawn every frame by DrawScene.
bool SetUpScene();
void DrawScene();
void DestroySceneMeshes();
void DestroySceneMaterials();

}  // namespace Graphics
