// Creating a constant table from a token stream of known size (the public D3DXGetShaderConstantTable
// has no size and walks at most a fixed number of tokens).
#pragma once

#include <d3dx9.h>

#include <cstddef>

namespace standin::constants {

// D3DERR_INVALIDCALL for null arguments, D3DXERR_INVALIDDATA when tokens[0 .. maxTokens) hold no
// readable CTAB block; *table is null on failure.
HRESULT CreateConstantTable(const DWORD* function, std::size_t maxTokens, ID3DXConstantTable** table);

}  // namespace standin::constants
