// The rendering module: the Direct3D 9 device, the scene and the frame.
#pragma once

#include <windows.h>

namespace Graphics {

// Creates the device for the window and sets up the scene; false after a failure that has been shown.
bool Initialize(HWND window);
// Moves the cube and the camera by the seconds since the previous frame.
void Update(float seconds);
void Render();
// Releases everything Initialize made; always true.
bool ShutDown();

}  // namespace Graphics
