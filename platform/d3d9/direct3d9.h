#pragma once

#include <d3d9.h>

#include "common/com.h"

namespace standin::d3d9 {

class Direct3D9 final : public ComObject<IDirect3D9> {
public:
    Direct3D9() : ComObject("IDirect3D9") {}
    HRESULT CreateDevice(UINT adapter, D3DDEVTYPE deviceType, HWND focusWindow, DWORD behaviorFlags,
                         D3DPRESENT_PARAMETERS* parameters, IDirect3DDevice9** device) override;
};

// What the program passed to the last CreateDevice, before the runtime filled in its choices.
const D3DPRESENT_PARAMETERS& LastRequestedPresentParameters();
void ForgetLastRequestedPresentParameters();

}  // namespace standin::d3d9
