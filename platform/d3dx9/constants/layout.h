// How a constant table maps values onto shader constant registers, kept apart from the device so it
// can be checked on its own: a constant (or one of its elements or members) plus the caller's values
// give a list of register writes.
#pragma once

#include <d3dx9.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "d3dx9/constants/ctab.h"

namespace standin::constants {

// One constant, array element or struct member of a table. Elements and members get their own nodes,
// with their registers inside their parent's.
struct Node {
    std::string name;
    D3DXCONSTANT_DESC desc{};     // desc.Name points at `name`
    std::vector<Node*> elements;  // when desc.Elements > 1
    std::vector<Node*> members;   // struct members (of a non-array struct or of one element)
};

// Builds the node tree of a table; nodes are owned by `storage`, `top` lists the table's constants.
// False when the table describes more nodes than kMaxNodes.
constexpr std::size_t kMaxNodes = 65536;
bool BuildNodes(const Table& table, std::vector<std::unique_ptr<Node>>& storage, std::vector<Node*>& top,
                std::vector<std::vector<std::uint32_t>>& defaults);

enum class ValueKind { Float, Int, Bool };

// Values as a Set* call passes them. A matrix call (SetMatrix, SetMatrixTranspose) reads a 4x4
// row-major D3DXMATRIX for every matrix and takes its top-left rows x columns.
struct Values {
    ValueKind kind = ValueKind::Float;
    const void* data = nullptr;  // float, INT or BOOL array
    UINT count = 0;
    bool matrix = false;
    bool transpose = false;
};

struct RegisterWrite {
    D3DXREGISTER_SET set;
    UINT index;
    std::uint32_t value[4];  // FLOAT4: float bits; INT4: int; BOOL: value[0] (0 or 1)
};

// The registers `values` give for `node`, in ascending order. Follows D3DX: leaves are filled in
// order while whole leaves of input remain (a partly covered leaf, and what follows it, is skipped);
// no more than the node's RegisterCount registers are written; unused FLOAT4 lanes are 0, unused
// INT4 lanes (0, 0, 1, 0); samplers write nothing.
std::vector<RegisterWrite> LayoutWrites(const Node& node, const Values& values);
// The same into `out`, whose memory is reused from call to call.
void LayoutWrites(const Node& node, const Values& values, std::vector<RegisterWrite>& out);

}  // namespace standin::constants
