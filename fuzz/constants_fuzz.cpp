// Constant tables: any bytes as the CTAB block of a shader (or, when the first byte is odd, as the
// whole token stream), read by D3DXGetShaderConstantTable; every constant, element and member of a
// table that is read is described, looked up by name and written through every kind of Set* call.
#include <d3dx9.h>

#include <cstring>
#include <string>
#include <vector>

#include "support.h"

namespace {

constexpr DWORD kEndToken = 0x0000FFFF;
// A comment token's length field has 15 bits, so one step covers at most 32767 tokens plus the
// comment token itself. The padding is longer than that.
constexpr std::size_t kGuardTokens = 32768 + 16;
constexpr DWORD kCtab = 0x42415443;  // "CTAB"

// Visits a constant, then its elements and members recursively. One Walk serves a whole input, so
// the budget is shared by all its top-level constants.
struct Walk {
    ID3DXConstantTable* table;
    IDirect3DDevice9* device;
    int budget = 4096;  // handles visited, so a table of many members stays quick

    void Visit(D3DXHANDLE handle, const std::string& name, int depth) {
        // Bounds the recursion whatever nesting the bytes describe. A null handle returns before
        // the budget is charged.
        if (!handle || --budget < 0 || depth > 12) return;
        D3DXCONSTANT_DESC desc[4];
        UINT count = 4;
        if (FAILED(table->GetConstantDesc(handle, desc, &count))) return;
        if (desc[0].DefaultValue && desc[0].Bytes) {
            // The whole default value may be read.
            std::vector<unsigned char> copy(desc[0].Bytes);
            // Reads every byte the description claims, so a wrong pointer or size shows up as a
            // bad read.
            std::memcpy(copy.data(), desc[0].DefaultValue, copy.size());
        }
        // The name is the path built on the way down, for example "a[1]" for the second element of
        // "a".
        table->GetConstantByName(nullptr, name.c_str());
        table->GetSamplerIndex(handle);

        static const float floats[64] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        const D3DXVECTOR4 vector = {1, 2, 3, 4};
        D3DXMATRIX matrix;
        D3DXMatrixIdentity(&matrix);
        // Every setter runs whatever the constant's type, so mismatched conversions are exercised
        // too; the results are deliberately ignored.
        table->SetFloat(device, handle, 0.5f);
        table->SetFloatArray(device, handle, floats, 64);
        table->SetInt(device, handle, 7);
        table->SetBool(device, handle, TRUE);
        table->SetVector(device, handle, &vector);
        table->SetMatrix(device, handle, &matrix);
        table->SetMatrixTranspose(device, handle, &matrix);

        // Elements comes from the input, so the loop is capped as well as the depth.
        for (UINT i = 0; i < desc[0].Elements && i < 64; ++i)
            Visit(table->GetConstantElement(handle, i), name + "[" + std::to_string(i) + "]", depth + 1);
        for (UINT i = 0; i < desc[0].StructMembers && i < 64; ++i) {
            // Members are reached by index here and looked up again by name, relative to their
            // parent.
            D3DXHANDLE member = table->GetConstant(handle, i);
            D3DXCONSTANT_DESC memberDesc;
            UINT one = 1;
            if (member && SUCCEEDED(table->GetConstantDesc(member, &memberDesc, &one)) && memberDesc.Name)
                table->GetConstantByName(handle, memberDesc.Name);
            Visit(member, name + ".", depth + 1);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const fuzzing::Platform& platform = fuzzing::SetUp();
    const bool whole = data[0] & 1;
    // Rounds up to whole tokens: 5 bytes need 2 words.
    const std::size_t bytes = size - 1, words = (bytes + 3) / 4;
    std::vector<DWORD> tokens;
    if (whole) {
        tokens.assign(words + kGuardTokens, kEndToken);
        std::memcpy(tokens.data(), data + 1, bytes);
    } else {
        // The length counts the CTAB tag as well as the data and must fit in 15 bits.
        if (words + 1 > 0x7FFF) return 0;
        // Version token, comment token, tag. Bit 1 of the first byte picks pixel or vertex shader
        // 3.0. Ten input bytes make 3 words, so the length is 4 and the comment token 0x0004FFFE.
        tokens = {data[0] & 2 ? 0xFFFF0300u : 0xFFFE0300u, DWORD(((words + 1) << 16) | 0xFFFE), kCtab};
        // Zero-filled first, so the unused bytes of a partly filled last word are defined.
        tokens.resize(tokens.size() + words, 0);
        std::memcpy(tokens.data() + 3, data + 1, bytes);
        tokens.push_back(kEndToken);
    }

    ID3DXConstantTable* table = nullptr;
    if (FAILED(D3DXGetShaderConstantTable(tokens.data(), &table)) || !table) return 0;
    D3DXCONSTANTTABLE_DESC desc;
    if (SUCCEEDED(table->GetDesc(&desc))) {
        Walk walk{table, platform.device};
        for (UINT i = 0; i < desc.Constants && i < 256; ++i) {
            D3DXHANDLE handle = table->GetConstant(nullptr, i);
            D3DXCONSTANT_DESC top;
            UINT one = 1;
            if (handle && SUCCEEDED(table->GetConstantDesc(handle, &top, &one)) && top.Name)
                walk.Visit(handle, top.Name, 0);
        }
        // Runs after the walk, so the defaults are written over the values the setters left.
        table->SetDefaults(platform.device);
    }
    // The buffer belongs to the table, so it is read in full before Release.
    std::vector<unsigned char> copy(table->GetBufferSize());
    if (!copy.empty()) std::memcpy(copy.data(), table->GetBufferPointer(), copy.size());
    table->Release();
    return 0;
}
