// Bit layout of Direct3D 9 shader tokens: version, instruction, parameter, declaration. Both the
// decoder and the assembler go through these helpers so the two can never disagree on a field.
#pragma once

#include <cstdint>

namespace standin::shader {

enum class RegType : std::uint8_t {
    Temp = 0,       // r#
    Input = 1,      // v#
    Const = 2,      // c#
    Addr = 3,       // a0 in a vertex shader, t# (Texture) in a pixel shader
    RastOut = 4,    // oPos, oFog, oPts
    AttrOut = 5,    // oD0, oD1
    Output = 6,     // oT# before vs_3_0, o# in vs_3_0
    ConstInt = 7,   // i#
    ColorOut = 8,   // oC#
    DepthOut = 9,   // oDepth
    Sampler = 10,   // s#
    Const2 = 11,
    Const3 = 12,
    Const4 = 13,
    ConstBool = 14, // b#
    Loop = 15,      // aL
    TempFloat16 = 16,
    Misc = 17,      // vPos (0), vFace (1)
    Label = 18,     // l#
    Predicate = 19, // p0
};
constexpr RegType kTextureReg = RegType::Addr;  // the pixel-shader meaning of type 3
constexpr int kRegTypeCount = 20;

enum class SrcMod : std::uint8_t {
    None = 0,
    Neg = 1,
    Bias = 2,
    BiasNeg = 3,
    Sign = 4,
    SignNeg = 5,
    Comp = 6,
    X2 = 7,
    X2Neg = 8,
    Dz = 9,
    Dw = 10,
    Abs = 11,
    AbsNeg = 12,
    Not = 13,
};

enum ResultMod : std::uint8_t { kSaturate = 1, kPartialPrecision = 2, kCentroid = 4 };

enum class TextureType : std::uint8_t { Unknown = 0, Tex1D = 1, Tex2D = 2, Cube = 3, Volume = 4 };

// Declaration usages (D3DDECLUSAGE values).
enum Usage : std::uint8_t {
    kUsagePosition = 0,
    kUsageBlendWeight = 1,
    kUsageBlendIndices = 2,
    kUsageNormal = 3,
    kUsagePSize = 4,
    kUsageTexCoord = 5,
    kUsageTangent = 6,
    kUsageBinormal = 7,
    kUsageTessFactor = 8,
    kUsagePositionT = 9,
    kUsageColor = 10,
    kUsageFog = 11,
    kUsageDepth = 12,
    kUsageSample = 13,
};
constexpr int kUsageCount = 14;

constexpr std::uint8_t kIdentitySwizzle = 0xE4;  // .xyzw
constexpr std::uint8_t kFullMask = 0xF;

namespace token {

constexpr bool IsVertexVersion(std::uint32_t t) { return (t >> 16) == 0xFFFE; }
constexpr bool IsPixelVersion(std::uint32_t t) { return (t >> 16) == 0xFFFF; }
constexpr int VersionMajor(std::uint32_t t) { return (t >> 8) & 0xFF; }
constexpr int VersionMinor(std::uint32_t t) { return t & 0xFF; }
constexpr std::uint32_t Version(bool pixel, int major, int minor) {
    return (pixel ? 0xFFFF0000u : 0xFFFE0000u) | (std::uint32_t(major) << 8) | std::uint32_t(minor);
}

// Instruction token.
constexpr std::uint32_t Opcode(std::uint32_t t) { return t & 0xFFFF; }
constexpr std::uint32_t Control(std::uint32_t t) { return (t >> 16) & 0xFF; }
constexpr int Length(std::uint32_t t) { return (t >> 24) & 0xF; }
constexpr bool Predicated(std::uint32_t t) { return (t >> 28) & 1; }
constexpr std::uint32_t Instruction(std::uint32_t opcode, std::uint32_t control, int length, bool predicated) {
    return (opcode & 0xFFFF) | ((control & 0xFF) << 16) | (std::uint32_t(length & 0xF) << 24) |
           (predicated ? 1u << 28 : 0u);
}

// Comment token.
constexpr bool IsComment(std::uint32_t t) { return (t & 0xFFFF) == 0xFFFE; }
constexpr std::uint32_t CommentLength(std::uint32_t t) { return (t >> 16) & 0x7FFF; }
constexpr std::uint32_t Comment(std::uint32_t length) { return 0xFFFE | ((length & 0x7FFF) << 16); }

// Parameter tokens (destination, source, relative address).
constexpr bool IsParameter(std::uint32_t t) { return (t >> 31) & 1; }
constexpr int RegNumber(std::uint32_t t) { return t & 0x7FF; }
constexpr int RegTypeOf(std::uint32_t t) { return ((t >> 28) & 7) | ((t >> 8) & 0x18); }
constexpr bool Relative(std::uint32_t t) { return (t >> 13) & 1; }
constexpr std::uint32_t Register(RegType type, int number) {
    const std::uint32_t ty = std::uint32_t(type);
    return 0x80000000u | ((ty & 7) << 28) | ((ty & 0x18) << 8) | (std::uint32_t(number) & 0x7FF);
}
constexpr int WriteMask(std::uint32_t t) { return (t >> 16) & 0xF; }
constexpr int ResultModifiers(std::uint32_t t) { return (t >> 20) & 0xF; }
constexpr int Shift(std::uint32_t t) { return (t >> 24) & 0xF; }
constexpr std::uint32_t Destination(RegType type, int number, int mask, int modifiers, bool relative) {
    return Register(type, number) | (std::uint32_t(mask & 0xF) << 16) | (std::uint32_t(modifiers & 0xF) << 20) |
           (relative ? 1u << 13 : 0u);
}
constexpr int Swizzle(std::uint32_t t) { return (t >> 16) & 0xFF; }
constexpr int SourceModifier(std::uint32_t t) { return (t >> 24) & 0xF; }
constexpr std::uint32_t Source(RegType type, int number, int swizzle, SrcMod modifier, bool relative) {
    return Register(type, number) | (std::uint32_t(swizzle & 0xFF) << 16) |
           (std::uint32_t(modifier) << 24) | (relative ? 1u << 13 : 0u);
}
// Bits 14..15 are reserved in parameter tokens.
constexpr bool ReservedBitsClear(std::uint32_t t) { return (t & 0x0000C000u) == 0; }

// Declaration token (the first operand of dcl).
constexpr int DclUsage(std::uint32_t t) { return t & 0x1F; }
constexpr int DclUsageIndex(std::uint32_t t) { return (t >> 16) & 0xF; }
constexpr int DclTextureType(std::uint32_t t) { return (t >> 27) & 0xF; }
constexpr std::uint32_t DclUsageToken(int usage, int index) {
    return 0x80000000u | (std::uint32_t(usage) & 0x1F) | ((std::uint32_t(index) & 0xF) << 16);
}
constexpr std::uint32_t DclSamplerToken(TextureType type) {
    return 0x80000000u | ((std::uint32_t(type) & 0xF) << 27);
}

}  // namespace token

// Component c (0..3) that swizzle feeds into result component k.
constexpr int SwizzleComponent(std::uint8_t swizzle, int k) { return (swizzle >> (2 * k)) & 3; }
constexpr bool IsReplicate(std::uint8_t swizzle) {
    return swizzle == 0x00 || swizzle == 0x55 || swizzle == 0xAA || swizzle == 0xFF;
}

}  // namespace standin::shader
