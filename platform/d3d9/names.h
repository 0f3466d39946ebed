// Names of the device's enumerations and values as text, for the call recorder and the inspector.
#pragma once

#include <d3d9.h>

#include <string>

namespace standin::d3d9 {

// "D3DRS_CULLMODE"; a state without a name gives its number.
std::string RenderStateName(DWORD state);
// "D3DSAMP_MAGFILTER"; likewise.
std::string SamplerStateName(DWORD type);
// "D3DPT_TRIANGLELIST"; likewise.
std::string PrimitiveName(DWORD type);
std::string DeclTypeName(DWORD type);
std::string DeclUsageName(DWORD usage);
// "x, y, w x h, minZ..maxZ", or "null".
std::string ViewportText(const D3DVIEWPORT9* viewport);
// The vectors as "(x, y, z, w) (x, y, z, w) ...", or "null"; long lists end in "... (N vectors)".
std::string FloatsText(const float* data, UINT vectors);

}  // namespace standin::d3d9
