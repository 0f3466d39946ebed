// The scene: what is made at start-up, moved by the keys and drawn every frame.
#include "graphics/Graphics.h"
#include "graphics/GraphicsState.h"
#include "graphics/Mesh.h"

namespace Graphics {
namespace {

Mesh* cube = nullptr;
Mesh* plane = nullptr;
Mesh* cat = nullptr;

// Creates a mesh into its slot, then loads it and builds its buffers.
bool MakeMesh(Mesh*& slot, const char* path) {
    slot = new Mesh();
    return slot->Load(path) && slot->CreateBuffers();
}

void DestroyMesh(Mesh*& mesh) {
    delete mesh;
    mesh = nullptr;
}

}  // namespace

bool SetUpScene() {
    if (!MakeMesh(cube, "data/cube.mesh")) return false;
    if (!MakeMesh(plane, "data/plane.mesh")) return false;
    if (!MakeMesh(cat, "data/cat.mesh")) return false;
    return true;
}

void DrawScene() {}

void DestroySceneMeshes() {
    DestroyMesh(cube);
    DestroyMesh(plane);
    DestroyMesh(cat);
}

void DestroySceneMaterials() {}

void Update(float) {}

}  // namespace Graphics
