// The scene: what is made at start-up, moved by the keys and drawn every frame.
#include "graphics/Graphics.h"
#include "graphics/GraphicsState.h"

namespace Graphics {

bool SetUpScene() { return true; }

void DrawScene() {}

void DestroySceneMeshes() {}

void DestroySceneMaterials() {}

void Update(float) {}

}  // namespace Graphics
