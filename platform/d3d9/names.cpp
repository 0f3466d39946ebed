/*
 * Turns Direct3D 9 enumeration values, viewports and float vectors into readable text. The
 * enumeration functions each pass their own constant table to one shared search, which falls back
 * to the decimal number, so an unlisted value still yields usable text. The viewport and vector
 * functions build their strings directly, share one float formatter and accept null. Nothing here
 * changes after start-up, so calls may come in any order.
 */
#include "d3d9/names.h"

#include <cstdio>

namespace standin::d3d9 {
namespace {

struct Name {
    DWORD value;
    const char* name;
};

// N is deduced from the table passed in, so a table can grow without a count to update. The scan
// runs front to back and the first entry with the value wins, so a second name for the same value
// would never be returned.
template <std::size_t N>
std::string Find(const Name (&table)[N], DWORD value) {
    for (const Name& entry : table)
        if (entry.value == value) return entry.name;
    return std::to_string(value);
}

// #x takes the argument as it is spelled, before macro expansion, so value and text come from one
// token and cannot drift apart.
#define STANDIN_NAME(x) {x, #x}
// D3DRS_LASTPIXEL is written out as 16 and its text, so that entry needs no constant of that name
// from the headers.
constexpr Name kRenderStates[] = {
    STANDIN_NAME(D3DRS_ZENABLE), STANDIN_NAME(D3DRS_FILLMODE), STANDIN_NAME(D3DRS_SHADEMODE),
    STANDIN_NAME(D3DRS_ZWRITEENABLE), STANDIN_NAME(D3DRS_ALPHATESTENABLE), {16, "D3DRS_LASTPIXEL"},
    STANDIN_NAME(D3DRS_SRCBLEND), STANDIN_NAME(D3DRS_DESTBLEND), STANDIN_NAME(D3DRS_CULLMODE),
    STANDIN_NAME(D3DRS_ZFUNC), STANDIN_NAME(D3DRS_ALPHAREF), STANDIN_NAME(D3DRS_ALPHAFUNC),
    STANDIN_NAME(D3DRS_ALPHABLENDENABLE), STANDIN_NAME(D3DRS_STENCILENABLE), STANDIN_NAME(D3DRS_CLIPPING),
    STANDIN_NAME(D3DRS_LIGHTING), STANDIN_NAME(D3DRS_COLORWRITEENABLE), STANDIN_NAME(D3DRS_BLENDOP),
    STANDIN_NAME(D3DRS_SCISSORTESTENABLE), STANDIN_NAME(D3DRS_SLOPESCALEDEPTHBIAS), STANDIN_NAME(D3DRS_DEPTHBIAS),
    STANDIN_NAME(D3DRS_SRGBWRITEENABLE),
};
constexpr Name kSamplerStates[] = {
    STANDIN_NAME(D3DSAMP_ADDRESSU),      STANDIN_NAME(D3DSAMP_ADDRESSV),      STANDIN_NAME(D3DSAMP_ADDRESSW),
    STANDIN_NAME(D3DSAMP_BORDERCOLOR),   STANDIN_NAME(D3DSAMP_MAGFILTER),     STANDIN_NAME(D3DSAMP_MINFILTER),
    STANDIN_NAME(D3DSAMP_MIPFILTER),     STANDIN_NAME(D3DSAMP_MIPMAPLODBIAS), STANDIN_NAME(D3DSAMP_MAXMIPLEVEL),
    STANDIN_NAME(D3DSAMP_MAXANISOTROPY), STANDIN_NAME(D3DSAMP_SRGBTEXTURE),
};
constexpr Name kPrimitives[] = {
    STANDIN_NAME(D3DPT_POINTLIST),    STANDIN_NAME(D3DPT_LINELIST),     STANDIN_NAME(D3DPT_LINESTRIP),
    STANDIN_NAME(D3DPT_TRIANGLELIST), STANDIN_NAME(D3DPT_TRIANGLESTRIP), STANDIN_NAME(D3DPT_TRIANGLEFAN),
};
constexpr Name kDeclTypes[] = {
    STANDIN_NAME(D3DDECLTYPE_FLOAT1),    STANDIN_NAME(D3DDECLTYPE_FLOAT2),    STANDIN_NAME(D3DDECLTYPE_FLOAT3),
    STANDIN_NAME(D3DDECLTYPE_FLOAT4),    STANDIN_NAME(D3DDECLTYPE_D3DCOLOR),  STANDIN_NAME(D3DDECLTYPE_UBYTE4),
    STANDIN_NAME(D3DDECLTYPE_SHORT2),    STANDIN_NAME(D3DDECLTYPE_SHORT4),    STANDIN_NAME(D3DDECLTYPE_UBYTE4N),
    STANDIN_NAME(D3DDECLTYPE_SHORT2N),   STANDIN_NAME(D3DDECLTYPE_SHORT4N),   STANDIN_NAME(D3DDECLTYPE_USHORT2N),
    STANDIN_NAME(D3DDECLTYPE_USHORT4N),  STANDIN_NAME(D3DDECLTYPE_UDEC3),     STANDIN_NAME(D3DDECLTYPE_DEC3N),
    STANDIN_NAME(D3DDECLTYPE_FLOAT16_2), STANDIN_NAME(D3DDECLTYPE_FLOAT16_4), STANDIN_NAME(D3DDECLTYPE_UNUSED),
};
constexpr Name kDeclUsages[] = {
    STANDIN_NAME(D3DDECLUSAGE_POSITION), STANDIN_NAME(D3DDECLUSAGE_BLENDWEIGHT), STANDIN_NAME(D3DDECLUSAGE_BLENDINDICES),
    STANDIN_NAME(D3DDECLUSAGE_NORMAL),   STANDIN_NAME(D3DDECLUSAGE_PSIZE),       STANDIN_NAME(D3DDECLUSAGE_TEXCOORD),
    STANDIN_NAME(D3DDECLUSAGE_TANGENT),  STANDIN_NAME(D3DDECLUSAGE_BINORMAL),    STANDIN_NAME(D3DDECLUSAGE_TESSFACTOR),
    STANDIN_NAME(D3DDECLUSAGE_POSITIONT), STANDIN_NAME(D3DDECLUSAGE_COLOR),      STANDIN_NAME(D3DDECLUSAGE_FOG),
    STANDIN_NAME(D3DDECLUSAGE_DEPTH),    STANDIN_NAME(D3DDECLUSAGE_SAMPLE),
};
#undef STANDIN_NAME

// Nine significant digits are enough to tell any two finite floats apart: 0.1f prints as
// 0.100000001, while 1.0f stays 1. The longest such text fits well within the 32 bytes.
std::string Number(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

}  // namespace

std::string RenderStateName(DWORD state) { return Find(kRenderStates, state); }
std::string SamplerStateName(DWORD type) { return Find(kSamplerStates, type); }
std::string PrimitiveName(DWORD type) { return Find(kPrimitives, type); }
std::string DeclTypeName(DWORD type) { return Find(kDeclTypes, type); }
std::string DeclUsageName(DWORD usage) { return Find(kDeclUsages, usage); }

std::string ViewportText(const D3DVIEWPORT9* viewport) {
    if (!viewport) return "null";
    return std::to_string(viewport->X) + ", " + std::to_string(viewport->Y) + ", " + std::to_string(viewport->Width) +
           " x " + std::to_string(viewport->Height) + ", " + Number(viewport->MinZ) + ".." + Number(viewport->MaxZ);
}

// The caller must supply four readable floats for each vector shown, that is 4 * min(vectors, 64).
// Zero vectors with a non-null pointer give an empty string.
std::string FloatsText(const float* data, UINT vectors) {
    if (!data) return "null";
    constexpr UINT kShown = 64;  // a whole register file is not worth a line of its own
    std::string text;
    for (UINT v = 0; v < vectors && v < kShown; ++v) {
        text += v ? " (" : "(";
        // Vectors lie end to end, so component 1 of vector 2 is data[9].
        for (int c = 0; c < 4; ++c) text += (c ? ", " : "") + Number(data[4 * v + c]);
        text += ")";
    }
    // The count is the total, not the number left out: 100 vectors print 64 and then "... (100
    // vectors)", while exactly 64 get no suffix.
    if (vectors > kShown) text += " ... (" + std::to_string(vectors) + " vectors)";
    return text;
}

}  // namespace standin::d3d9
