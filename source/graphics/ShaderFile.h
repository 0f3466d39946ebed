// Checks of a compiled shader file before its bytes go to Direct3D, which walks a token stream with
// no length, and before its constant table is used to write registers.
#pragma once

#include <d3d9.h>
#include <d3dx9.h>

#include <cstddef>
#include <string>

// Why the token stream in the first `bytes` bytes does not end inside them (no end token, or a
// comment or instruction running past the end); empty when it does.
std::string ShaderStreamProblem(const DWORD* tokens, std::size_t bytes);

// Why the table names a register its shader's model does not have (for the shader whose version
// token is `version`); empty when every constant fits.
std::string ConstantTableProblem(ID3DXConstantTable* table, DWORD version);
