/*
 * Vets compiled Direct3D 9 shader code in two independent steps, each returning a phrase that
 * describes the first problem found, or an empty string. The first walks the token stream by its
 * own lengths until it meets the end token. The second compares each constant's registers with
 * what the shader model offers. Neither keeps any state.
 */
#include "graphics/ShaderFile.h"

#include <cstdint>

namespace {

constexpr DWORD kEndToken = 0x0000FFFF;
constexpr DWORD kCommentOpcode = 0xFFFE;

// The high word tells the kind, 0xFFFE for vertex and 0xFFFF for pixel shaders; the low word holds
// the major and minor version.
bool IsVersion(DWORD token) { return (token >> 16) == 0xFFFE || (token >> 16) == 0xFFFF; }
bool IsPixel(DWORD version) { return (version >> 16) == 0xFFFF; }
DWORD Major(DWORD version) { return (version >> 8) & 0xFF; }

// For example, 0xFFFF0200 becomes "ps_2_0".
std::string ModelName(DWORD version) {
    return std::string(IsPixel(version) ? "ps_" : "vs_") + std::to_string(Major(version)) + "_" +
           std::to_string(version & 0xFF);
}

// Register files of a shader model, as Direct3D 9 gives each model at the least.
struct Registers {
    UINT floats, ints, bools, samplers;
};

// Any major version above 2 is given the limits of model 3.
Registers RegistersOf(DWORD version) {
    const DWORD major = Major(version);
    if (IsPixel(version)) {
        if (major < 2) return {8, 0, 0, 6};
        if (major == 2) return {32, 16, 16, 16};
        return {224, 16, 16, 16};
    }
    if (major < 2) return {96, 0, 0, 0};
    if (major == 2) return {256, 16, 16, 0};
    return {256, 16, 16, 4};
}

}  // namespace

std::string ShaderStreamProblem(const DWORD* tokens, std::size_t bytes) {
    // Bytes left over after the last whole token are ignored.
    const std::size_t count = bytes / sizeof(DWORD);
    if (count == 0) return "holds no shader";
    if (!IsVersion(tokens[0])) return "does not start with a shader version";
    const bool lengths = Major(tokens[0]) >= 2;  // earlier models give no instruction lengths
    for (std::size_t pos = 1; pos < count;) {
        const DWORD token = tokens[pos];
        if (token == kEndToken) return {};
        std::size_t length;
        if ((token & 0xFFFF) == kCommentOpcode) {
            // A comment's length has 15 bits and counts the tokens after its own. With 10 tokens
            // and a comment at position 4, at most 5 may follow.
            length = (token >> 16) & 0x7FFF;
            if (length > count - pos - 1) return "has a comment running past the end of the file";
        } else if (lengths) {
            length = (token >> 24) & 0x0F;
            if (length > count - pos - 1) return "has an instruction running past the end of the file";
        } else {
            length = 0;  // every token is looked at, so the end token is found wherever it lies
        }
        // The 1 stands for the token itself, so the walk moves forward even when the length is
        // zero.
        pos += 1 + length;
    }
    return "has no end token inside the file";
}

std::string ConstantTableProblem(ID3DXConstantTable* table, DWORD version) {
    D3DXCONSTANTTABLE_DESC tableDesc;
    if (FAILED(table->GetDesc(&tableDesc))) return "has a constant table that cannot be read";
    const Registers model = RegistersOf(version);
    for (UINT i = 0; i < tableDesc.Constants; ++i) {
        D3DXCONSTANT_DESC desc;
        // Tells GetConstantDesc that there is room for one description.
        UINT one = 1;
        const D3DXHANDLE constant = table->GetConstant(nullptr, i);
        if (!constant || FAILED(table->GetConstantDesc(constant, &desc, &one)))
            return "has a constant table that cannot be read";
        UINT size = 0;
        char prefix = 'c';
        switch (desc.RegisterSet) {
        case D3DXRS_BOOL: size = model.bools, prefix = 'b'; break;
        case D3DXRS_INT4: size = model.ints, prefix = 'i'; break;
        case D3DXRS_FLOAT4: size = model.floats, prefix = 'c'; break;
        case D3DXRS_SAMPLER: size = model.samplers, prefix = 's'; break;
        default: return std::string("has constant ") + desc.Name + " in a register set no model has";
        }
        // 64 bits: a table may give any index and count.
        if (std::uint64_t(desc.RegisterIndex) + desc.RegisterCount > size)
            return std::string("has constant ") + desc.Name + " at " + prefix + std::to_string(desc.RegisterIndex) +
                   (desc.RegisterCount > 1 ? " (" + std::to_string(desc.RegisterCount) + " registers)" : "") +
                   ", outside the " + std::to_string(size) + " " + prefix + " registers of " + ModelName(version);
    }
    return {};
}
