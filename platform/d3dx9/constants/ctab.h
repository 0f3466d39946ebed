// The "CTAB" constant table that a compiled shader carries in a comment block: reading it from a token
// stream (every offset checked against the block) and writing it (for the shader assembler).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace standin::constants {

constexpr std::uint32_t kCtabFourcc = 0x42415443;  // 'C','T','A','B'
constexpr std::uint32_t kHeaderSize = 28;
constexpr std::uint32_t kConstantInfoSize = 20;
constexpr std::uint32_t kTypeInfoSize = 16;
constexpr std::uint32_t kMemberInfoSize = 8;

// Values of D3DXREGISTER_SET, D3DXPARAMETER_CLASS and D3DXPARAMETER_TYPE.
enum RegisterSet : std::uint16_t { kSetBool = 0, kSetInt4 = 1, kSetFloat4 = 2, kSetSampler = 3 };
enum Class : std::uint16_t {
    kClassScalar = 0,
    kClassVector = 1,
    kClassMatrixRows = 2,
    kClassMatrixColumns = 3,
    kClassObject = 4,
    kClassStruct = 5
};

struct Type;
struct Member {
    std::string name;
    std::vector<Type> type;  // exactly one element (a vector so Type may be incomplete here)
};

struct Type {
    std::uint16_t typeClass = kClassVector;
    std::uint16_t type = 3;  // D3DXPT_FLOAT
    std::uint16_t rows = 1, columns = 4;
    std::uint16_t elements = 1;
    std::vector<Member> members;
};

struct Constant {
    std::string name;
    std::uint16_t registerSet = kSetFloat4;
    std::uint16_t registerIndex = 0;
    std::uint16_t registerCount = 1;
    Type type;
    bool hasDefault = false;
    std::vector<std::uint32_t> defaultValue;  // register layout: 4 DWORDs per FLOAT4/INT4 register, 1 per BOOL
};

struct Table {
    std::string creator;
    std::uint32_t version = 0;  // shader version token
    std::uint32_t flags = 0;
    std::string target;         // "vs_2_0", ...
    std::vector<Constant> constants;
};

// Registers one element of `type` takes in `set` (struct members laid out one after another).
std::uint32_t RegistersPerElement(const Type& type, std::uint16_t set);

// Finds the first comment block starting with "CTAB" in tokens[0 .. maxTokens), walking instructions
// by their length field; stops at the end token. `data` points just past the fourcc.
bool FindCtab(const std::uint32_t* tokens, std::size_t maxTokens, const std::uint8_t** data, std::size_t* size);

// Reads the table from its data (the bytes after the fourcc). False with a reason when any offset,
// count or string falls outside the block, or the header is not the 28-byte one.
bool ParseCtab(const std::uint8_t* data, std::size_t size, Table& table, std::string& error);

// The comment block's payload, fourcc first, padded to whole DWORDs; constants sorted by name.
std::vector<std::uint32_t> BuildCtab(const Table& table);

}  // namespace standin::constants
