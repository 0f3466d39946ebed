// Vertex element types: their sizes and decoding, and a declaration naming a type that does not exist.
#include <d3d9.h>

#include <cstdint>
#include <cstring>

#include "DeviceTest.h"
#include "d3d9/elements.h"

namespace devicetest {
namespace {

using standin::d3d9::DecodeElement;
using standin::d3d9::ElementTypeOf;

// Whole-component types take components times width, as SHORT4 with 4 * 2 = 8 bytes; UDEC3 and
// DEC3N pack three components into 4.
TEST(ElementTypes, SizesAndComponentsOfEveryType) {
    struct Case { BYTE type; UINT size; int components; };
    const Case cases[] = {
        {D3DDECLTYPE_FLOAT1, 4, 1},    {D3DDECLTYPE_FLOAT2, 8, 2},    {D3DDECLTYPE_FLOAT3, 12, 3},
        {D3DDECLTYPE_FLOAT4, 16, 4},   {D3DDECLTYPE_D3DCOLOR, 4, 4},  {D3DDECLTYPE_UBYTE4, 4, 4},
        {D3DDECLTYPE_SHORT2, 4, 2},    {D3DDECLTYPE_SHORT4, 8, 4},    {D3DDECLTYPE_UBYTE4N, 4, 4},
        {D3DDECLTYPE_SHORT2N, 4, 2},   {D3DDECLTYPE_SHORT4N, 8, 4},   {D3DDECLTYPE_USHORT2N, 4, 2},
        {D3DDECLTYPE_USHORT4N, 8, 4},  {D3DDECLTYPE_UDEC3, 4, 3},     {D3DDECLTYPE_DEC3N, 4, 3},
        {D3DDECLTYPE_FLOAT16_2, 4, 2}, {D3DDECLTYPE_FLOAT16_4, 8, 4},
        // Not types an element may have: nothing to read.
        {D3DDECLTYPE_UNUSED, 0, 0},    {18, 0, 0},                    {255, 0, 0},
    };
    for (const Case& c : cases) {
        // The cast makes the trace print a number; a BYTE would print as a character.
        SCOPED_TRACE(static_cast<int>(c.type));
        EXPECT_EQ(ElementTypeOf(c.type).size, c.size);
        EXPECT_EQ(ElementTypeOf(c.type).components, c.components);
    }
}

// Components a type lacks are filled from (0, 0, 0, 1), so a two-component type expects 0 and 1 in
// its last two places.
TEST(ElementTypes, DecodeAsTheShaderSeesIt) {
    // Eight bytes suffice for the types listed here; FLOAT3 and FLOAT4 would need 12 and 16.
    struct Case { BYTE type; std::uint8_t bytes[8]; float expected[4]; };
    const float half = 0.5f, one = 1.0f;
    std::uint8_t halfFloat[4], oneFloat[4];
    // Copying the floats' own bytes gives the FLOAT2 case the machine's representation without
    // spelling it out.
    std::memcpy(halfFloat, &half, 4);
    std::memcpy(oneFloat, &one, 4);
    // The N types are scaled and the others keep their integer value: byte 0x33 is 51, so UBYTE4N
    // gives 51 / 255 = 0.2, while UBYTE4 leaves 250 as 250.
    const Case cases[] = {
        // Memory B, G, R, A: red is the third byte.
        {D3DDECLTYPE_D3DCOLOR, {0x00, 0x33, 0xFF, 0x66}, {1.0f, 0x33 / 255.0f, 0.0f, 0x66 / 255.0f}},
        {D3DDECLTYPE_UBYTE4N, {0x00, 0x33, 0xFF, 0x66}, {0.0f, 0x33 / 255.0f, 1.0f, 0x66 / 255.0f}},
        {D3DDECLTYPE_UBYTE4, {1, 2, 3, 250}, {1, 2, 3, 250}},
        {D3DDECLTYPE_FLOAT2, {halfFloat[0], halfFloat[1], halfFloat[2], halfFloat[3], oneFloat[0], oneFloat[1],
                              oneFloat[2], oneFloat[3]}, {0.5f, 1.0f, 0.0f, 1.0f}},
        // -32768 and -32767 both read -1.
        {D3DDECLTYPE_SHORT2N, {0x00, 0x80, 0x01, 0x80}, {-1.0f, -1.0f, 0.0f, 1.0f}},
        {D3DDECLTYPE_SHORT2, {0xFE, 0xFF, 0x07, 0x00}, {-2.0f, 7.0f, 0.0f, 1.0f}},
        {D3DDECLTYPE_USHORT2N, {0xFF, 0xFF, 0x00, 0x00}, {1.0f, 0.0f, 0.0f, 1.0f}},
        // x = 1023, y = 1, z = 0 in ten-bit fields.
        {D3DDECLTYPE_UDEC3, {0xFF, 0x07, 0x00, 0x00}, {1023.0f, 1.0f, 0.0f, 1.0f}},
        // x = 511 (1), y = -511 (-1), z = -512 (-1).
        {D3DDECLTYPE_DEC3N, {0xFF, 0x05, 0x08, 0x20}, {1.0f, -1.0f, -1.0f, 1.0f}},
        {D3DDECLTYPE_FLOAT16_2, {0x00, 0x3C, 0x00, 0xB8}, {1.0f, -0.5f, 0.0f, 1.0f}},
        {D3DDECLTYPE_FLOAT16_4, {0x00, 0x00, 0x00, 0x40, 0x00, 0x80, 0x00, 0x34}, {0.0f, 2.0f, -0.0f, 0.25f}},
        // No type: the defaults alone.
        {D3DDECLTYPE_UNUSED, {1, 2, 3, 4}, {0.0f, 0.0f, 0.0f, 1.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        // No case expects 9, so a component that DecodeElement fails to write shows up as a
        // mismatch.
        float out[4] = {9, 9, 9, 9};
        DecodeElement(c.type, c.bytes, out);
        // The comparison is exact, so the decoder's rounding must agree with the divisions written
        // in the table. Negative zero equals zero here, so the sign of a zero is not checked.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], c.expected[i]) << "component " << i;
    }
}

using ElementDeclarationTest = testsupport::DeviceTest;

// Every type the table knows is accepted; an unknown type is refused rather than read at a guessed size.
TEST_F(ElementDeclarationTest, UnknownTypesAreRefused) {
    // An int counter can pass 255 and end the loop; a BYTE would wrap to 0 and run for ever.
    for (int type = 0; type <= 255; ++type) {
        SCOPED_TRACE(type);
        // The first element is valid and fills bytes 0 to 15, so the second starts at 16 and its
        // type alone decides the result. When that type is D3DDECLTYPE_UNUSED the element is still
        // no terminator, since D3DDECL_END is marked by stream 0xFF and this one names stream 0.
        const D3DVERTEXELEMENT9 elements[] = {
            {0, 0, D3DDECLTYPE_FLOAT4, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_POSITION, 0},
            {0, 16, static_cast<BYTE>(type), D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_TEXCOORD, 0},
            D3DDECL_END(),
        };
        IDirect3DVertexDeclaration9* declaration = nullptr;
        const HRESULT hr = device_->CreateVertexDeclaration(elements, &declaration);
        // D3DDECLTYPE_UNUSED is 17, so types 0 to 16 must be accepted and 17 to 255 refused.
        EXPECT_EQ(hr, type < D3DDECLTYPE_UNUSED ? D3D_OK : D3DERR_INVALIDCALL);
        // A refused call must leave the pointer null, and an accepted one must hand back an
        // object, which the test then owns and releases on each pass.
        EXPECT_EQ(declaration != nullptr, SUCCEEDED(hr));
        if (declaration) declaration->Release();
    }
}

}  // namespace
}  // namespace devicetest
