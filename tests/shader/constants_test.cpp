// Constant tables: reading CTAB blocks (and refusing hostile ones), lookups by handle and name, and
// the D3DX register layout of every kind of Set* call.
#include <d3dx9.h>

#include <cstring>
#include <functional>
#include <memory>

#include "d3dx9/constants/ctab.h"
#include "d3dx9/constants/layout.h"
#include "d3dx9/constants/table.h"
#include "helpers.h"

namespace shadertest {
namespace {

namespace ct = standin::constants;

// Serves vectors and scalars as well as matrices: the class and shape are set here, while the type
// and element count keep the defaults of ct::Type. Callers that need something else change the
// result, as RichTable does for its int and bool constants.
ct::Type Matrix(std::uint16_t cls, std::uint16_t rows = 4, std::uint16_t columns = 4) {
    ct::Type t;
    t.typeClass = cls;
    t.rows = rows;
    t.columns = columns;
    return t;
}

// Leaves hasDefault and defaultValue as ct::Constant sets them, so a constant with a default needs
// both filled in afterwards.
ct::Constant Make(const char* name, std::uint16_t set, std::uint16_t index, std::uint16_t count, ct::Type type) {
    ct::Constant c;
    c.name = name;
    c.registerSet = set;
    c.registerIndex = index;
    c.registerCount = count;
    c.type = std::move(type);
    return c;
}

// A table with one of everything: column- and row-major matrices, a sampler, an array of structs,
// an int, a bool array, a vector with a default, a matrix the compiler cut to 3 registers.
ct::Table RichTable() {
    // Constants are added out of name order on purpose of the checks that expect sorted output.
    // Float registers used are 0-3 mvp, 4-7 world, 8-10 cut, 12-15 lights and 20 tint. Many tests
    // below spell out these numbers, so moving a constant means updating their expectations.
    ct::Table t;
    t.creator = "test";
    t.version = 0xFFFE0300;
    t.target = "vs_3_0";
    t.constants.push_back(Make("mvp", ct::kSetFloat4, 0, 4, Matrix(ct::kClassMatrixColumns)));
    t.constants.push_back(Make("world", ct::kSetFloat4, 4, 4, Matrix(ct::kClassMatrixRows)));
    // Still declared as 4x4 although it owns three registers: a description must report 4 rows and
    // 4 columns, while a write must stop after register 10.
    t.constants.push_back(Make("cut", ct::kSetFloat4, 8, 3, Matrix(ct::kClassMatrixColumns)));
    ct::Type sampler;
    sampler.typeClass = ct::kClassObject;
    sampler.type = 12;
    sampler.rows = sampler.columns = 1;
    t.constants.push_back(Make("tex", ct::kSetSampler, 2, 1, sampler));
    ct::Type light;
    light.typeClass = ct::kClassStruct;
    light.type = 0;
    light.elements = 2;
    // One element takes a register for color and another for intensity, so two elements fill 4
    // registers: 12 and 13 for lights[0], 14 and 15 for lights[1]. The struct's 4 columns are the
    // 3 + 1 components of its members.
    ct::Member color{"color", {Matrix(ct::kClassVector, 1, 3)}};
    ct::Member intensity{"intensity", {Matrix(ct::kClassScalar, 1, 1)}};
    light.members = {color, intensity};
    light.rows = 1;
    light.columns = 4;
    t.constants.push_back(Make("lights", ct::kSetFloat4, 12, 4, light));
    ct::Type count = Matrix(ct::kClassScalar, 1, 1);
    count.type = 2;
    t.constants.push_back(Make("count", ct::kSetInt4, 1, 1, count));
    ct::Type flags = Matrix(ct::kClassScalar, 1, 1);
    flags.type = 1;
    flags.elements = 3;
    t.constants.push_back(Make("flags", ct::kSetBool, 4, 3, flags));
    ct::Constant tint = Make("tint", ct::kSetFloat4, 20, 1, Matrix(ct::kClassVector, 1, 3));
    tint.hasDefault = true;
    // Defaults are kept as raw 32-bit words, so the float bits are copied rather than converted. A
    // float3 still fills a whole register of four words, the last one zero.
    const float white[4] = {1, 1, 1, 0};
    tint.defaultValue.resize(4);
    std::memcpy(tint.defaultValue.data(), white, 16);
    t.constants.push_back(tint);
    return t;
}

// A shader stream carrying `table`: version, the CTAB comment, end.
std::vector<std::uint32_t> ShaderWith(const ct::Table& table) {
    // The block begins with its fourcc, so in the finished stream token 0 is the version, token 1
    // the comment token, token 2 the fourcc, and the data that table offsets count from starts at
    // token 3. The tests that patch or compare tokens rely on that 3.
    const std::vector<std::uint32_t> block = ct::BuildCtab(table);
    std::vector<std::uint32_t> tokens = {table.version, token::Comment(std::uint32_t(block.size()))};
    tokens.insert(tokens.end(), block.begin(), block.end());
    tokens.push_back(kEndToken);
    return tokens;
}

// Holds one reference and releases it at scope exit, also when an ASSERT leaves the test early.
// The member t is handed out as the output pointer and stays null if creation fails. Pass it by
// reference: a copy would release the same reference twice.
struct TableRef {
    ID3DXConstantTable* t = nullptr;
    ~TableRef() {
        if (t) t->Release();
    }
    ID3DXConstantTable* operator->() const { return t; }
};

// Reads `tokens` from an exactly-sized heap copy.
HRESULT Create(const std::vector<std::uint32_t>& tokens, TableRef& ref) {
    // With no spare room after the last token, a read beyond it leaves the allocation, where a
    // memory checker can see it. The size is passed along too, so the reader has a bound to keep
    // to. The copy is freed on return, before the caller uses the table.
    std::unique_ptr<DWORD[]> copy(new DWORD[tokens.size()]);
    std::copy(tokens.begin(), tokens.end(), copy.get());
    return ct::CreateConstantTable(copy.get(), tokens.size(), &ref.t);
}

TEST(ConstantTable, DescribesAndFindsConstants) {
    TableRef table;
    // The token vector is a temporary that is gone after this statement, so everything below reads
    // from a table whose source no longer exists.
    ASSERT_EQ(D3DXGetShaderConstantTable(ShaderWith(RichTable()).data(), &table.t), D3D_OK);
    D3DXCONSTANTTABLE_DESC desc;
    ASSERT_EQ(table->GetDesc(&desc), D3D_OK);
    EXPECT_STREQ(desc.Creator, "test");
    EXPECT_EQ(desc.Version, 0xFFFE0300u);
    EXPECT_EQ(desc.Constants, 8u);
    // Sorted by name, as the writer stores them.
    D3DXCONSTANT_DESC c;
    // Goes in as 0 and must come back as 1, which shows that the call itself writes the count.
    UINT n = 0;
    ASSERT_EQ(table->GetConstantDesc(table->GetConstant(nullptr, 0), &c, &n), D3D_OK);
    EXPECT_STREQ(c.Name, "count");
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(table->GetConstant(nullptr, 8), nullptr);

    // Expected description of one constant, array element or struct member, looked up by its path.
    struct Lookup {
        const char* name;
        D3DXREGISTER_SET set;
        UINT index, count;
        D3DXPARAMETER_CLASS cls;
        UINT rows, columns, elements;
    };
    // Registers of nested paths are the parent's start plus the offset inside it. For lights[1]
    // that is 12 + 1 * 2 = 14 with 2 registers; its intensity follows color at 15. flags[2] is 4 +
    // 2 = 6. An element picked from an array reports Elements as 1, where the array itself reports
    // 2.
    const Lookup lookups[] = {
        {"mvp", D3DXRS_FLOAT4, 0, 4, D3DXPC_MATRIX_COLUMNS, 4, 4, 1},
        {"world", D3DXRS_FLOAT4, 4, 4, D3DXPC_MATRIX_ROWS, 4, 4, 1},
        {"cut", D3DXRS_FLOAT4, 8, 3, D3DXPC_MATRIX_COLUMNS, 4, 4, 1},
        {"tex", D3DXRS_SAMPLER, 2, 1, D3DXPC_OBJECT, 1, 1, 1},
        {"lights", D3DXRS_FLOAT4, 12, 4, D3DXPC_STRUCT, 1, 4, 2},
        {"lights[1]", D3DXRS_FLOAT4, 14, 2, D3DXPC_STRUCT, 1, 4, 1},
        {"lights[1].intensity", D3DXRS_FLOAT4, 15, 1, D3DXPC_SCALAR, 1, 1, 1},
        {"lights[0].color", D3DXRS_FLOAT4, 12, 1, D3DXPC_VECTOR, 1, 3, 1},
        {"flags[2]", D3DXRS_BOOL, 6, 1, D3DXPC_SCALAR, 1, 1, 1},
        {"count", D3DXRS_INT4, 1, 1, D3DXPC_SCALAR, 1, 1, 1},
    };
    for (const Lookup& l : lookups) {
        SCOPED_TRACE(l.name);
        // A name string passed where a handle goes is looked up too.
        ASSERT_EQ(table->GetConstantDesc(l.name, &c, &n), D3D_OK);
        // The same path now goes through a real handle. Only the register index is compared
        // between the two descriptions; the other fields are checked on the one obtained by name.
        D3DXHANDLE h = table->GetConstantByName(nullptr, l.name);
        ASSERT_NE(h, nullptr);
        D3DXCONSTANT_DESC byHandle;
        ASSERT_EQ(table->GetConstantDesc(h, &byHandle, &n), D3D_OK);
        EXPECT_EQ(byHandle.RegisterIndex, c.RegisterIndex);
        EXPECT_EQ(c.RegisterSet, l.set);
        EXPECT_EQ(c.RegisterIndex, l.index);
        EXPECT_EQ(c.RegisterCount, l.count);
        EXPECT_EQ(c.Class, l.cls);
        EXPECT_EQ(c.Rows, l.rows);
        EXPECT_EQ(c.Columns, l.columns);
        EXPECT_EQ(c.Elements, l.elements);
    }
    // Each entry breaks the path rules in its own way: an empty or unknown name, a member of a
    // matrix, an index one past the end, an unclosed bracket, text after the bracket, a member of
    // an array with no element chosen, an index beyond a single object, and wrong letter case.
    for (const char* missing : {"", "nope", "mvp.x", "lights[2]", "lights[", "lights[1]x", "lights.color", "tex[1]", "Mvp"}) {
        EXPECT_EQ(table->GetConstantByName(nullptr, missing), nullptr) << missing;
        EXPECT_EQ(table->GetConstantDesc(missing, &c, &n), D3DERR_INVALIDCALL) << missing;
    }
    EXPECT_EQ(table->GetConstantByName(nullptr, nullptr), nullptr);

    // Children: by parent handle, by index, array elements.
    D3DXHANDLE lights = table->GetConstantByName(nullptr, "lights");
    // Handles are compared as pointers from here on: one node must give the same handle whether it
    // is reached by path, by index or through its parent.
    D3DXHANDLE second = table->GetConstantElement(lights, 1);
    EXPECT_EQ(second, table->GetConstantByName(nullptr, "lights[1]"));
    EXPECT_EQ(table->GetConstantElement(lights, 2), nullptr);
    // With a parent handle the name is resolved relative to that parent, so "intensity" is found
    // here although it is not found at the top level.
    EXPECT_EQ(table->GetConstantByName(second, "intensity"), table->GetConstantByName(nullptr, "lights[1].intensity"));
    EXPECT_EQ(table->GetConstant(second, 0), table->GetConstantByName(nullptr, "lights[1].color"));
    D3DXHANDLE mvp = table->GetConstantByName(nullptr, "mvp");
    // A constant that is not an array acts as an array of one: element 0 is the constant itself
    // and element 1 does not exist.
    EXPECT_EQ(table->GetConstantElement(mvp, 0), mvp);
    EXPECT_EQ(table->GetConstantElement(mvp, 1), nullptr);
    // Top-level lookups do not reach into struct members.
    EXPECT_EQ(table->GetConstantByName(nullptr, "intensity"), nullptr);

    // The result is the sampler register, not the position in the table: tex is sixth by name, at
    // position 5, but sits in register 2. A constant of another register set and an unknown name
    // both give UINT(-1).
    EXPECT_EQ(table->GetSamplerIndex("tex"), 2u);
    EXPECT_EQ(table->GetSamplerIndex(table->GetConstantByName(nullptr, "tex")), 2u);
    EXPECT_EQ(table->GetSamplerIndex("mvp"), UINT(-1));
    EXPECT_EQ(table->GetSamplerIndex("absent"), UINT(-1));

    ASSERT_EQ(table->GetConstantDesc("tint", &c, &n), D3D_OK);
    ASSERT_NE(c.DefaultValue, nullptr);
    EXPECT_EQ(static_cast<const float*>(c.DefaultValue)[2], 1.0f);
    EXPECT_EQ(static_cast<const float*>(c.DefaultValue)[3], 0.0f);
}

// A default value holds Bytes bytes, also where the file stores fewer (a matrix cut to fewer
// registers, a bool array given one register): what the file does not give reads as zero.
TEST(ConstantTable, DefaultValuesHoldTheirWholeSize) {
    // Both constants declare more data than their registers hold, so the stored default is shorter
    // than the described size.
    ct::Table t;
    t.version = 0xFFFE0300;
    ct::Constant cut = Make("cut", ct::kSetFloat4, 0, 1, Matrix(ct::kClassMatrixRows));
    cut.hasDefault = true;
    cut.defaultValue = {0x3F800000u, 0x3F800000u, 0x3F800000u, 0x3F800000u};  // one register of 1.0
    t.constants.push_back(cut);
    ct::Type flags = Matrix(ct::kClassScalar, 1, 1);
    flags.type = 1;
    flags.elements = 8;
    ct::Constant few = Make("few", ct::kSetBool, 0, 1, flags);
    // Eight bools are declared but only one register is given, so the file supplies a single word.
    few.hasDefault = true;
    few.defaultValue = {1u};
    t.constants.push_back(few);
    TableRef table;
    ASSERT_EQ(D3DXGetShaderConstantTable(ShaderWith(t).data(), &table.t), D3D_OK);
    // Bytes follows the declared type, not the registers: 4 * 4 floats of 4 bytes make 64, and 8
    // bools of 4 bytes make 32. Of those, cut has 4 stored words out of 16 and few has 1 out of 8.
    struct Case {
        const char* name;
        UINT bytes, stored;  // stored: leading words the file gives
        std::uint32_t value;
    } cases[] = {{"cut", 64, 4, 0x3F800000u}, {"few", 32, 1, 1u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        D3DXCONSTANT_DESC desc;
        UINT n = 1;
        ASSERT_EQ(table->GetConstantDesc(c.name, &desc, &n), D3D_OK);
        ASSERT_EQ(desc.Bytes, c.bytes);
        ASSERT_NE(desc.DefaultValue, nullptr);
        std::vector<std::uint32_t> words(c.bytes / 4);
        // Copies the full described size, so the buffer behind DefaultValue has to be that long
        // and not just as long as the stored words.
        std::memcpy(words.data(), desc.DefaultValue, c.bytes);
        for (UINT i = 0; i < words.size(); ++i) EXPECT_EQ(words[i], i < c.stored ? c.value : 0u) << "word " << i;
    }
}

TEST(ConstantTable, ReferenceCountingAndArguments) {
    const std::vector<std::uint32_t> tokens = ShaderWith(RichTable());
    ID3DXConstantTable* table = nullptr;
    ASSERT_EQ(D3DXGetShaderConstantTable(tokens.data(), &table), D3D_OK);
    // A new table starts with one reference, so AddRef gives 2, Release gives 1, and the last
    // Release at the end of this block gives 0.
    EXPECT_EQ(table->AddRef(), 2u);
    EXPECT_EQ(table->Release(), 1u);
    // The table owns a copy: the bytes may go.
    EXPECT_EQ(table->GetBufferSize(), (tokens[1] >> 16) * 4 - 4);
    // The buffer is the table data without the fourcc. The comment token keeps its length in
    // DWORDs in the high 16 bits, so the size is that length times 4, less 4 bytes, and the
    // contents match the stream from token 3.
    EXPECT_EQ(std::memcmp(table->GetBufferPointer(), tokens.data() + 3, table->GetBufferSize()), 0);
    // Sixteen floats are exactly what mvp takes, which leaves the null device as the reason for
    // the refusal.
    const float f[16] = {};
    EXPECT_EQ(table->SetFloatArray(nullptr, "mvp", f, 16), D3DERR_INVALIDCALL);
    EXPECT_EQ(table->SetDefaults(nullptr), D3DERR_INVALIDCALL);
    EXPECT_EQ(table->GetDesc(nullptr), D3DERR_INVALIDCALL);
    EXPECT_EQ(table->Release(), 0u);

    // A non-null marker that is never followed as a pointer. It lets the last check of the test
    // prove that a failed call sets the output to null, which a null start value could not show.
    ID3DXConstantTable* none = reinterpret_cast<ID3DXConstantTable*>(1);
    EXPECT_EQ(D3DXGetShaderConstantTable(nullptr, &none), D3DERR_INVALIDCALL);
    EXPECT_EQ(D3DXGetShaderConstantTable(tokens.data(), nullptr), D3DERR_INVALIDCALL);
    // A shader without a table.
    const std::vector<std::uint32_t> bare = {0xFFFF0200, token::Comment(1), 0x47554244, kEndToken};
    // The stream is well formed and has a comment, but that comment is no constant table. The
    // result is invalid data, distinct from the invalid call returned for null arguments.
    EXPECT_EQ(D3DXGetShaderConstantTable(bare.data(), &none), D3DXERR_INVALIDDATA);
    EXPECT_EQ(none, nullptr);
}

// Hostile blocks: every offset and count checked against the block, none read outside it.
TEST(ConstantTable, RefusesBlocksThatPointOutside) {
    const std::vector<std::uint32_t> good = ShaderWith(RichTable());
    // Byte offset (inside the data after the fourcc) of constant info i, field at `field`.
    auto u32 = [](std::vector<std::uint32_t>& t, std::size_t byte) -> std::uint32_t& { return t[3 + byte / 4]; };
    // Header byte 16 holds the offset of the first constant info. Within an info, byte 0 is the
    // name offset, 4 the register set (low half) and index (high half), 12 the type offset and 16
    // the default offset. All offsets count from token 3, so byte 16 is token 7.
    auto infos = [&](std::vector<std::uint32_t>& t) { return u32(t, 16); };
    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint32_t>&)> mutate;
    };
    // Some values are plainly too large; others test the arithmetic. An offset of 0xFFFFFFF0 plus
    // 0x20 wraps to 0x10 in 32 bits, and a count of 0xFFFFFFFF wraps when multiplied by the info
    // size. The type and default cases start inside the block, 8 and 4 bytes before its end, so
    // checking only the start offset would let them through.
    const std::vector<Case> cases = {
        {"header size 27", [&](auto& t) { u32(t, 0) = 27; }},
        {"creator past the end", [&](auto& t) { u32(t, 4) = 0x10000; }},
        {"target past the end", [&](auto& t) { u32(t, 24) = 0xFFFFFFF0; }},
        {"huge constant count", [&](auto& t) { u32(t, 12) = 0xFFFFFFFF; }},
        {"infos past the end", [&](auto& t) { u32(t, 16) = 0x7FFFFFF0; }},
        {"name past the end", [&](auto& t) { u32(t, infos(t)) = 0xFFFF; }},
        {"type info past the end", [&](auto& t) { u32(t, infos(t) + 12) = std::uint32_t((t.size() - 3) * 4 - 8); }},
        {"default past the end", [&](auto& t) { u32(t, infos(t) + 16) = std::uint32_t((t.size() - 3) * 4 - 4); }},
        {"register set 9", [&](auto& t) { u32(t, infos(t) + 4) = (u32(t, infos(t) + 4) & 0xFFFF0000u) | 9; }},
        {"unterminated string at the end",
         [&](auto& t) {
             // Fill the last DWORDs (target string) with non-zero bytes.
             t[t.size() - 1] = 0x41414141;
             // The last two words both lose their zero bytes, so no terminator is left there and
             // the string scan has to stop at the end of the block.
             t[t.size() - 2] = 0x41414141;
         }},
        {"block larger than the stream", [&](auto& t) { t[1] = token::Comment(0x7000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint32_t> t = good;
        // The cases that compute an offset from t.size() also depend on this: with the end token
        // gone, (t.size() - 3) * 4 is the exact size of the data.
        t.pop_back();  // no end token: nothing past the block
        c.mutate(t);
        TableRef table;
        EXPECT_EQ(Create(t, table), D3DXERR_INVALIDDATA);
        EXPECT_EQ(table.t, nullptr);
    }
    // Every truncation of the block is refused too.
    for (std::size_t size = 0; size + 1 < good.size(); ++size) {
        // The comment length is rewritten to match each cut, so the stream looks consistent and
        // the table reader has to notice the loss itself. The longest cut still lacks the last
        // word of the block. Only success is ruled out, not a particular error code.
        std::vector<std::uint32_t> t(good.begin(), good.begin() + long(size));
        if (t.size() > 1) t[1] = token::Comment(std::uint32_t(t.size() - 2));
        TableRef table;
        EXPECT_NE(Create(t, table), D3D_OK) << size;
    }
}

TEST(ConstantTable, RefusesTypesThatLoopOrExplode) {
    // A struct whose member type is the struct itself.
    ct::Table t;
    t.version = 0xFFFF0300;
    ct::Type s;
    s.typeClass = ct::kClassStruct;
    // The member starts as a plain scalar because the writer needs a finite type tree. The loop is
    // made afterwards by patching the written bytes.
    s.members = {ct::Member{"self", {Matrix(ct::kClassScalar, 1, 1)}}};
    t.constants.push_back(Make("loop", ct::kSetFloat4, 0, 1, s));
    std::vector<std::uint32_t> tokens = ShaderWith(t);
    // Point the member's type at the struct's own type info.
    const std::uint8_t* data = nullptr;
    // FindCtab gives a read-only view of the data after the fourcc, the same place as token 3.
    // Offsets are read through it, and the patch below goes through the token vector.
    std::size_t size = 0;
    ASSERT_TRUE(ct::FindCtab(tokens.data(), tokens.size(), &data, &size));
    std::uint32_t info, structType, memberInfo;
    std::memcpy(&info, data + 16, 4);                    // header: offset of the constant infos
    std::memcpy(&structType, data + info + 12, 4);       // constant info: offset of its type
    std::memcpy(&memberInfo, data + structType + 12, 4); // type info: offset of its members
    // A member info is a name offset followed by a type offset, hence the + 4. After this write
    // the path runs from the struct to its member and back to the same struct, so a reader that
    // simply follows types would never finish.
    std::memcpy(reinterpret_cast<std::uint8_t*>(tokens.data() + 3) + memberInfo + 4, &structType, 4);
    TableRef table;
    EXPECT_EQ(Create(tokens, table), D3DXERR_INVALIDDATA);

    // Rows outside 1..4.
    ct::Table wide;
    wide.version = 0xFFFF0300;
    // The single row is fine here; the 9 columns are what exceeds the limit of 4.
    wide.constants.push_back(Make("wide", ct::kSetFloat4, 0, 1, Matrix(ct::kClassVector, 1, 9)));
    TableRef table2;
    EXPECT_EQ(Create(ShaderWith(wide), table2), D3DXERR_INVALIDDATA);
}

// >> Register layout

struct Written {
    // Register number of the write, with its four lanes held below as a vector so that a whole
    // register can be compared with ==.
    UINT index;
    std::vector<float> value;
};

// Reinterprets the raw lanes of each write as floats and drops the register set. Use it for float
// registers only; int and bool writes hold other bit patterns and are checked directly in
// IntAndBoolRegisters.
std::vector<Written> Floats(const std::vector<ct::RegisterWrite>& writes) {
    std::vector<Written> out;
    for (const auto& w : writes) {
        float v[4];
        std::memcpy(v, w.value, 16);
        out.push_back({w.index, {v[0], v[1], v[2], v[3]}});
    }
    return out;
}

// Tests the layout step without a device or a table object: SetUp turns RichTable into nodes, and
// each test passes a node and some values to LayoutWrites and inspects the returned register
// writes.
class Layout : public ::testing::Test {
protected:
    void SetUp() override {
        const ct::Table t = RichTable();
        // The source table is local to SetUp and is destroyed before the test body runs, so the
        // nodes must not depend on it.
        ASSERT_TRUE(ct::BuildNodes(t, storage_, top_, defaults_));
    }
    // Compares with the node's own name, not a path, and the first match in storage order wins.
    // "intensity" therefore gives the member of lights[0], in register 13, and not the one of
    // lights[1].
    const ct::Node& Node(const std::string& path) {
        for (const auto& n : storage_)
            if (n->name == path) return *n;
        // A missing name fails the test but still returns a valid reference, so the caller can go
        // on. This needs at least one node in storage_.
        ADD_FAILURE() << path;
        return *storage_[0];
    }
    // Owns the nodes; top_ holds plain pointers that are valid only as long as these live.
    std::vector<std::unique_ptr<ct::Node>> storage_;
    std::vector<ct::Node*> top_;
    std::vector<std::vector<std::uint32_t>> defaults_;
};

float kM[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};  // row r, column c = kM[4r + c]

TEST_F(Layout, RowMajorMatrixToColumnMajorConstant) {
    const auto w = Floats(ct::LayoutWrites(Node("mvp"), {ct::ValueKind::Float, kM, 16}));
    ASSERT_EQ(w.size(), 4u);
    // Register i holds column i of the matrix: a dp4 with it gives component i of (row vector x M).
    EXPECT_EQ(w[0].index, 0u);
    // Column 0 is kM[0], kM[4], kM[8] and kM[12], which are 1, 5, 9 and 13.
    EXPECT_EQ(w[0].value, (std::vector<float>{1, 5, 9, 13}));
    EXPECT_EQ(w[3].index, 3u);
    EXPECT_EQ(w[3].value, (std::vector<float>{4, 8, 12, 16}));
}

TEST_F(Layout, EveryCallShape) {
    // The two optional flags at the end of values mark a matrix call and, for such a call, a
    // transposed source. Cases that leave them out stand for plain arrays of values.
    struct Case {
        const char* name;
        const char* node;
        ct::Values values;
        std::vector<Written> expected;
    };
    // These values are exact in binary floating point, so the results can be compared with == and
    // no tolerance.
    static const float three[3] = {0.5f, 0.25f, 2};
    static const int ints[3] = {3, -2, 7};
    // The 5 shows that a true value is normalised: it must arrive as 1.0, not 5.0.
    static const BOOL bools[3] = {5, 0, 1};
    static const float many[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Matrices are written whole or not at all, so 15 floats for mvp give no writes. With 7
    // floats, lights takes 3 for color, 1 for intensity and 3 for the next color; nothing is left
    // for register 15, which is skipped. For cut all 16 floats are read as a 4x4, but the fourth
    // column has no register and is dropped. Transposing a column-major constant puts the source
    // rows in its registers, and a row-major one then gets the columns.
    const Case cases[] = {
        {"rows get rows", "world", {ct::ValueKind::Float, kM, 16}, {{4, {1, 2, 3, 4}}, {5, {5, 6, 7, 8}}, {6, {9, 10, 11, 12}}, {7, {13, 14, 15, 16}}}},
        {"SetMatrix on columns", "mvp", {ct::ValueKind::Float, kM, 16, true, false}, {{0, {1, 5, 9, 13}}, {1, {2, 6, 10, 14}}, {2, {3, 7, 11, 15}}, {3, {4, 8, 12, 16}}}},
        {"SetMatrixTranspose on columns", "mvp", {ct::ValueKind::Float, kM, 16, true, true}, {{0, {1, 2, 3, 4}}, {1, {5, 6, 7, 8}}, {2, {9, 10, 11, 12}}, {3, {13, 14, 15, 16}}}},
        {"SetMatrixTranspose on rows", "world", {ct::ValueKind::Float, kM, 16, true, true}, {{4, {1, 5, 9, 13}}, {5, {2, 6, 10, 14}}, {6, {3, 7, 11, 15}}, {7, {4, 8, 12, 16}}}},
        {"too few floats write nothing", "mvp", {ct::ValueKind::Float, kM, 15}, {}},
        {"extra floats are ignored", "tint", {ct::ValueKind::Float, kM, 16}, {{20, {1, 2, 3, 0}}}},
        {"float3 padded with 0", "tint", {ct::ValueKind::Float, three, 3}, {{20, {0.5f, 0.25f, 2, 0}}}},
        {"register count limits the write", "cut", {ct::ValueKind::Float, kM, 16}, {{8, {1, 5, 9, 13}}, {9, {2, 6, 10, 14}}, {10, {3, 7, 11, 15}}}},
        {"struct array in order, partial member skipped", "lights", {ct::ValueKind::Float, many, 7},
         {{12, {1, 2, 3, 0}}, {13, {4, 0, 0, 0}}, {14, {5, 6, 7, 0}}}},
        {"one member", "intensity", {ct::ValueKind::Float, many, 1}, {{13, {1, 0, 0, 0}}}},
        {"sampler writes nothing", "tex", {ct::ValueKind::Float, many, 8}, {}},
        {"int to float", "tint", {ct::ValueKind::Int, ints, 3}, {{20, {3, -2, 7, 0}}}},
        {"bool to float", "tint", {ct::ValueKind::Bool, bools, 3}, {{20, {1, 0, 1, 0}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = Floats(ct::LayoutWrites(Node(c.node), c.values));
        // Must stop the test on a mismatch, because the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].index, c.expected[i].index);
            EXPECT_EQ(got[i].value, c.expected[i].value);
        }
    }
}

TEST_F(Layout, IntAndBoolRegisters) {
    // Shared by both halves of the test: 2.6 and -1.5 separate rounding from truth conversion, and
    // 0 is the one value that is false.
    const float f[3] = {2.6f, -1.5f, 0};
    auto ints = ct::LayoutWrites(Node("count"), {ct::ValueKind::Float, f, 1});
    ASSERT_EQ(ints.size(), 1u);
    EXPECT_EQ(ints[0].set, D3DXRS_INT4);
    EXPECT_EQ(ints[0].index, 1u);
    std::int32_t v[4];
    // The lanes hold integers here, so the bits are copied as int32 and do not go through Floats.
    std::memcpy(v, ints[0].value, 16);
    EXPECT_EQ(std::vector<int>(v, v + 4), (std::vector<int>{3, 0, 1, 0}));  // nearest; unused lanes (0, 0, 1, 0)

    // Each bool has a register of its own, so three values give writes to 4, 5 and 6 with only
    // lane 0 examined. Any non-zero float, negative ones included, becomes exactly 1.
    const auto bools = ct::LayoutWrites(Node("flags"), {ct::ValueKind::Float, f, 3});
    ASSERT_EQ(bools.size(), 3u);
    EXPECT_EQ(bools[0].set, D3DXRS_BOOL);
    EXPECT_EQ(bools[0].index, 4u);
    EXPECT_EQ(bools[0].value[0], 1u);
    EXPECT_EQ(bools[1].value[0], 1u);
    EXPECT_EQ(bools[2].index, 6u);
    EXPECT_EQ(bools[2].value[0], 0u);
    const BOOL two[2] = {0, 7};
    // Unlike a matrix, an array may be filled in part: two values for three elements give two
    // writes.
    EXPECT_EQ(ct::LayoutWrites(Node("flags"), {ct::ValueKind::Bool, two, 2}).size(), 2u);
}

// Checks the written block word by word and then reads it back. A test that only parsed its own
// output would miss a mistake made the same way by writer and reader.
TEST(Ctab, WrittenLayoutIsTheOneTheRealPlatformReads) {
    ct::Table t;
    t.creator = "c";
    t.version = 0xFFFF0200;
    t.target = "ps_2_0";
    // b is added before a, so the order found in the block shows that the writer sorts.
    t.constants.push_back(Make("b", ct::kSetFloat4, 3, 1, Matrix(ct::kClassVector, 1, 3)));
    t.constants.push_back(Make("a", ct::kSetSampler, 1, 1, Matrix(ct::kClassObject, 1, 1)));
    const std::vector<std::uint32_t> block = ct::BuildCtab(t);
    ASSERT_GE(block.size(), 8u);
    EXPECT_EQ(block[0], ct::kCtabFourcc);
    EXPECT_EQ(block[1], 28u);            // header size
    EXPECT_EQ(block[3], 0xFFFF0200u);    // version
    EXPECT_EQ(block[4], 2u);             // constants
    EXPECT_EQ(block[5], 28u);            // infos right after the header
    // Offsets count from the word after the fourcc, so byte offset n is word 1 + n / 4. The infos
    // at byte 28 therefore begin at block[8], and the target offset at header byte 24 is block[7].
    const auto* bytes = reinterpret_cast<const char*>(block.data() + 1);
    EXPECT_STREQ(bytes + block[2], "c");
    EXPECT_STREQ(bytes + block[7], "ps_2_0");
    // Sorted by name: "a" first; its info: name, set 3, index 1, count 1.
    EXPECT_STREQ(bytes + block[8], "a");
    // Set and index share one word, the set in the low half and the index in the high half: 3 and
    // 1 make 0x00010003.
    EXPECT_EQ(block[9], 3u | (1u << 16));
    // The count is only the low half of its word, so the upper half is masked off.
    EXPECT_EQ(block[10] & 0xFFFF, 1u);
    ct::Table back;
    std::string error;
    // The parser takes the data without the fourcc, so both the pointer and the size skip the
    // first word.
    ASSERT_TRUE(ct::ParseCtab(reinterpret_cast<const std::uint8_t*>(block.data() + 1), (block.size() - 1) * 4, back, error)) << error;
    ASSERT_EQ(back.constants.size(), 2u);
    // The sorted order survives the round trip, so b, added first, comes back second with its
    // three columns.
    EXPECT_EQ(back.constants[1].name, "b");
    EXPECT_EQ(back.constants[1].type.columns, 3);
    EXPECT_EQ(back.target, "ps_2_0");
}

}  // namespace
}  // namespace shadertest
