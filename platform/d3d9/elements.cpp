/*
 * Turns the bytes of one vertex element into floats, through a table with a size, a component
 * count and a decoder for each declaration type. ElementTypeOf picks the row, and DecodeElement
 * sets (0, 0, 0, 1) before calling the decoder, so a decoder writes only the components its type
 * supplies. The decoders keep no state and check no bounds: the caller must make sure that the
 * row's size in bytes can be read.
 */
#include "d3d9/elements.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace standin::d3d9 {
namespace {

// Copied with memcpy, here and in the next two, because an element may start at an address not
// aligned for its type.
std::uint16_t U16(const std::uint8_t* p, int i) { std::uint16_t v; std::memcpy(&v, p + 2 * i, 2); return v; }
std::int16_t S16(const std::uint8_t* p, int i) { std::int16_t v; std::memcpy(&v, p + 2 * i, 2); return v; }
std::uint32_t Word(const std::uint8_t* p) { std::uint32_t v; std::memcpy(&v, p, 4); return v; }

// Splits off 1 sign, 5 exponent and 10 mantissa bits. 0x3C00 has exponent 15 and mantissa 0, so
// 1024 * 2^-10 = 1. Exponent 0 has no implied leading bit: 0x0001 is 2^-24.
float HalfToFloat(std::uint16_t h) {
    const int exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
    const float sign = (h & 0x8000) ? -1.0f : 1.0f;
    if (exponent == 0) return sign * std::ldexp(static_cast<float>(mantissa), -24);
    if (exponent == 31) return mantissa ? NAN : sign * INFINITY;
    return sign * std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
}

// Signed normalized: both -32768 and -32767 read -1.
float Snorm16(std::int16_t v) { return std::max(-1.0f, v / 32767.0f); }

template <int kCount>
void Floats(const std::uint8_t* p, float* out) { std::memcpy(out, p, sizeof(float) * kCount); }
// 0xAARRGGBB arrives as (R, G, B, A), unlike UBYTE4N's byte order.
void Color(const std::uint8_t* p, float* out) {
    const std::uint32_t word = Word(p);
    out[0] = ((word >> 16) & 0xFF) / 255.0f, out[1] = ((word >> 8) & 0xFF) / 255.0f;
    out[2] = (word & 0xFF) / 255.0f, out[3] = (word >> 24) / 255.0f;
}
void Ubyte4(const std::uint8_t* p, float* out) { for (int i = 0; i < 4; ++i) out[i] = p[i]; }
void Ubyte4n(const std::uint8_t* p, float* out) { for (int i = 0; i < 4; ++i) out[i] = p[i] / 255.0f; }
template <int kCount>
void Shorts(const std::uint8_t* p, float* out) { for (int i = 0; i < kCount; ++i) out[i] = S16(p, i); }
template <int kCount>
void ShortsN(const std::uint8_t* p, float* out) { for (int i = 0; i < kCount; ++i) out[i] = Snorm16(S16(p, i)); }
template <int kCount>
void UshortsN(const std::uint8_t* p, float* out) { for (int i = 0; i < kCount; ++i) out[i] = U16(p, i) / 65535.0f; }
void Udec3(const std::uint8_t* p, float* out) {
    const std::uint32_t word = Word(p);
    for (int i = 0; i < 3; ++i) out[i] = static_cast<float>((word >> (10 * i)) & 0x3FF);
}
void Dec3n(const std::uint8_t* p, float* out) {
    const std::uint32_t word = Word(p);
    for (int i = 0; i < 3; ++i) {
        int v = static_cast<int>((word >> (10 * i)) & 0x3FF);
        // Extends the sign of a 10-bit field: 0x3FF becomes -1, and 0x200 becomes -512, which the
        // clamp below brings to -1.
        if (v & 0x200) v -= 0x400;
        out[i] = std::max(-1.0f, v / 511.0f);
    }
}
template <int kCount>
void Halves(const std::uint8_t* p, float* out) { for (int i = 0; i < kCount; ++i) out[i] = HalfToFloat(U16(p, i)); }

// Indexed by D3DDECLTYPE, FLOAT1 (0) to FLOAT16_4 (16).
constexpr ElementType kTypes[] = {
    {4, 1, Floats<1>},     // FLOAT1
    {8, 2, Floats<2>},     // FLOAT2
    {12, 3, Floats<3>},    // FLOAT3
    {16, 4, Floats<4>},    // FLOAT4
    {4, 4, Color},         // D3DCOLOR
    {4, 4, Ubyte4},        // UBYTE4
    {4, 2, Shorts<2>},     // SHORT2
    {8, 4, Shorts<4>},     // SHORT4
    {4, 4, Ubyte4n},       // UBYTE4N
    {4, 2, ShortsN<2>},    // SHORT2N
    {8, 4, ShortsN<4>},    // SHORT4N
    {4, 2, UshortsN<2>},   // USHORT2N
    {8, 4, UshortsN<4>},   // USHORT4N
    {4, 3, Udec3},         // UDEC3
    {4, 3, Dec3n},         // DEC3N
    {4, 2, Halves<2>},     // FLOAT16_2
    {8, 4, Halves<4>},     // FLOAT16_4
};
static_assert(sizeof(kTypes) / sizeof(kTypes[0]) == D3DDECLTYPE_UNUSED, "one row per type before UNUSED");
// Its null decoder makes DecodeElement leave the defaults in place.
constexpr ElementType kNone{};

}  // namespace

const ElementType& ElementTypeOf(BYTE type) { return type < D3DDECLTYPE_UNUSED ? kTypes[type] : kNone; }

}  // namespace standin::d3d9
