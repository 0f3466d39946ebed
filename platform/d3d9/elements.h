// Vertex element types: what each one occupies, supplies and means to the shader, in one table that
// declaration checks and vertex fetch both read.
#pragma once

#include <d3d9.h>

#include <cstdint>

namespace standin::d3d9 {

struct ElementType {
    UINT size = 0;       // bytes in the stream; 0: not a type a declaration may name
    int components = 0;  // the ones the type supplies; the rest read (0, 0, 0, 1)
    // Writes out[0 .. components-1] from the element's bytes.
    void (*decode)(const std::uint8_t* bytes, float* out) = nullptr;
};

// The row of a declaration type; an unknown one (UNUSED included) has size 0 and decodes nothing.
const ElementType& ElementTypeOf(BYTE type);

// One element as the shader sees it, the components its type does not give (0, 0, 0, 1).
inline void DecodeElement(BYTE type, const std::uint8_t* bytes, float out[4]) {
    out[0] = out[1] = out[2] = 0.0f;
    out[3] = 1.0f;
    const ElementType& row = ElementTypeOf(type);
    if (row.decode) row.decode(bytes, out);
}

}  // namespace standin::d3d9
