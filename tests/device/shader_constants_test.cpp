// The device's constant registers: every register file round-trips, calls that do not fit write
// nothing, and the D3DX constant tables of the demo's shaders land where their layout says.
#include <d3dx9.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "DeviceTest.h"

namespace devicetest {

using testsupport::DemoShader;
using testsupport::DeviceTest;
namespace {

using standin::d3d9::Device;

// One register file as the tests see it: writes through the public call, reads back the whole file
// (through the device's accessors where the interface has no getter).
struct RegisterFile {
    const char* name;
    // Counted in registers, not values. The tests work out starts near the end of the file from
    // it: one back from the end is 223 for the pixel floats.
    UINT registers;
    // 4 for floats and ints, 1 for bools. The tests take a width of 1 to mean a bool file and ask
    // Pattern for zeros and ones, so another kind of file with width 1 would get the wrong
    // pattern.
    UINT width;  // values per register
    // The data is untyped so that one table can hold float, int and BOOL setters; the lambda casts
    // it back to what its call takes. `count` is in registers, so the caller must supply count *
    // width values.
    std::function<HRESULT(IDirect3DDevice9*, UINT start, const void* data, UINT count)> set;
    // Returns the file as 32-bit words in register order, which makes comparisons bitwise: a float
    // that came back nearly equal would still fail.
    std::function<std::vector<std::uint32_t>(const Device&)> contents;
};

// Takes the array by reference so that N and W come from its type. T must be 4 bytes wide, because
// N * W words are reserved and `sizeof file` bytes are copied; 256 registers of 4 floats give 1024
// words.
template <class T, std::size_t N, std::size_t W>
std::vector<std::uint32_t> Flatten(const T (&file)[N][W]) {
    std::vector<std::uint32_t> out(N * W);
    std::memcpy(out.data(), file, sizeof file);
    return out;
}
// One value per register, as in the bool files. The values are converted one by one and not
// normalised, so a register that held 5 would show up as 5 and not as 1.
template <std::size_t N>
std::vector<std::uint32_t> Flatten(const std::int32_t (&file)[N]) {
    return std::vector<std::uint32_t>(file, file + N);
}

// The register counts are the sizes the tests expect of the device; note 224 pixel floats against
// 256 vertex floats. An entry added here is picked up by both the round-trip test and the range
// test.
std::vector<RegisterFile> Files() {
    return {
        {"vertex float", 256, 4,
         [](IDirect3DDevice9* d, UINT s, const void* v, UINT n) {
             return d->SetVertexShaderConstantF(s, static_cast<const float*>(v), n);
         },
         [](const Device& d) { return Flatten(d.VertexConstants().floats); }},
        {"vertex int", 16, 4,
         [](IDirect3DDevice9* d, UINT s, const void* v, UINT n) {
             return d->SetVertexShaderConstantI(s, static_cast<const int*>(v), n);
         },
         [](const Device& d) { return Flatten(d.VertexConstants().ints); }},
        {"vertex bool", 16, 1,
         [](IDirect3DDevice9* d, UINT s, const void* v, UINT n) {
             return d->SetVertexShaderConstantB(s, static_cast<const BOOL*>(v), n);
         },
         [](const Device& d) { return Flatten(d.VertexConstants().bools); }},
        {"pixel float", 224, 4,
         [](IDirect3DDevice9* d, UINT s, const void* v, UINT n) {
             return d->SetPixelShaderConstantF(s, static_cast<const float*>(v), n);
         },
         [](const Device& d) { return Flatten(d.PixelConstants().floats); }},
        {"pixel int", 16, 4,
         [](IDirect3DDevice9* d, UINT s, const void* v, UINT n) {
             return d->SetPixelShaderConstantI(s, static_cast<const int*>(v), n);
         },
         [](const Device& d) { return Flatten(d.PixelConstants().ints); }},
        {"pixel bool", 16, 1,
         [](IDirect3DDevice9* d, UINT s, const void* v, UINT n) {
             return d->SetPixelShaderConstantB(s, static_cast<const BOOL*>(v), n);
         },
         [](const Device& d) { return Flatten(d.PixelConstants().bools); }},
    };
}

// Distinct values, valid as floats, ints and bools alike (bools store 0 or 1).
std::vector<std::uint32_t> Pattern(std::size_t n, std::uint32_t seed, bool boolean) {
    std::vector<std::uint32_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Quarter steps are exact in a float at these sizes, so no two values collapse into one:
        // seed 7 over 1024 words runs from 7.0 to 262.75.
        const float f = float(seed) + float(i) * 0.25f;
        // Copies the bits instead of converting the number, so an int file receives 7.0f as the
        // integer 0x40E00000.
        std::memcpy(&v[i], &f, 4);
        // Every third value is zero, at a place set by the seed: seed 7 gives 1, 1, 0, 1, 1, 0 and
        // so on.
        if (boolean) v[i] = (i + seed) % 3 == 0 ? 0u : 1u;
    }
    return v;
}

// Walks the files on one device, writing each through its public setter and reading it back whole.
// The order inside the loop matters: the zero check has to come before the first write to that
// file.
TEST_F(DeviceTest, EveryRegisterFileRoundTrips) {
    for (const RegisterFile& file : Files()) {
        SCOPED_TRACE(file.name);
        const bool boolean = file.width == 1;
        // Files earlier in the table have been written by now, so this also catches a write that
        // spilled from one of them into this file.
        EXPECT_EQ(file.contents(Ours()), std::vector<std::uint32_t>(file.registers * file.width, 0u))
            << "a new device starts at zero";
        const std::vector<std::uint32_t> whole = Pattern(file.registers * file.width, 7, boolean);
        ASSERT_EQ(file.set(device_, 0, whole.data(), file.registers), D3D_OK);
        EXPECT_EQ(file.contents(Ours()), whole);

        // A write in the middle touches its own registers only.
        const std::vector<std::uint32_t> part = Pattern(3 * file.width, 1000, boolean);
        ASSERT_EQ(file.set(device_, 5, part.data(), 3), D3D_OK);
        std::vector<std::uint32_t> expected = whole;
        // Offsets are in words: register 5 starts at word 20 in a file of width 4, and the three
        // registers cover words 20 to 31. In a bool file they are words 5 to 7.
        std::copy(part.begin(), part.end(), expected.begin() + 5 * file.width);
        EXPECT_EQ(file.contents(Ours()), expected);
    }
}

// A non-zero BOOL is stored as 1 whatever its value or sign, so 5 and -1 both come back as 1. The
// stored registers are read directly, without going through a getter that could normalise them.
TEST_F(DeviceTest, BoolRegistersHoldZeroOrOne) {
    const BOOL values[4] = {0, 1, 5, -1};
    ASSERT_EQ(device_->SetVertexShaderConstantB(0, values, 4), D3D_OK);
    // Start 12 with count 4 fills the last four of the 16 registers, so the conversion is also
    // checked away from register 0.
    ASSERT_EQ(device_->SetPixelShaderConstantB(12, values, 4), D3D_OK);
    const auto& vs = Ours().VertexConstants().bools;
    const auto& ps = Ours().PixelConstants().bools;
    EXPECT_EQ(std::vector<int>(vs, vs + 4), (std::vector<int>{0, 1, 1, 1}));
    EXPECT_EQ(std::vector<int>(ps + 12, ps + 16), (std::vector<int>{0, 1, 1, 1}));
}

// Runs the same ranges against each register file. A refused call must leave the file as it was,
// including the registers that would have fitted.
TEST_F(DeviceTest, CallsThatDoNotFitWriteNothing) {
    // A marker that is replaced by the file's size before the call. It has to differ from the real
    // counts in the table, one of which is 0xFFFFFFFF.
    constexpr UINT kWholeFile = 0xFFFFFFFEu;  // count: as many registers as the file has
    struct Range {
        const char* what;
        UINT start;  // counted back from the file's end when `fromEnd`
        bool fromEnd;
        UINT count;
        HRESULT expected;
    };
    // The two wrapping rows guard against a check on the sum alone: in 32 bits 0xFFFFFFFF + 2 is 1
    // and 1 + 0xFFFFFFFF is 0, which both look in range. With count 0 the start may equal the
    // file's size but not exceed it.
    const Range ranges[] = {
        {"the whole file", 0, false, kWholeFile, D3D_OK},
        {"the last register", 1, true, 1, D3D_OK},
        {"nothing, at the end", 0, true, 0, D3D_OK},
        {"nothing, at the start", 0, false, 0, D3D_OK},
        {"one past the end", 1, true, 2, D3DERR_INVALIDCALL},
        {"starting at the end", 0, true, 1, D3DERR_INVALIDCALL},
        {"starting past the end, count 0", 0xFFFFFFF0u, false, 0, D3DERR_INVALIDCALL},
        {"start + count wraps around", 0xFFFFFFFFu, false, 2, D3DERR_INVALIDCALL},
        {"count wraps around", 1, false, 0xFFFFFFFFu, D3DERR_INVALIDCALL},
    };
    for (const RegisterFile& file : Files()) {
        const std::vector<std::uint32_t> source = Pattern(file.registers * file.width + 8, 3, file.width == 1);
        const std::vector<std::uint32_t> zeros(file.registers * file.width, 0u);
        for (const Range& r : ranges) {
            SCOPED_TRACE(std::string(file.name) + ": " + r.what);
            // Resets the file before each range, since the rows that succeed leave their values
            // behind.
            ASSERT_EQ(file.set(device_, 0, zeros.data(), file.registers), D3D_OK);
            // "The last register" becomes 255 for the vertex floats and 15 for a bool file; rows
            // without `fromEnd` pass their start unchanged.
            const UINT start = r.fromEnd ? file.registers - r.start : r.start;
            const UINT count = r.count == kWholeFile ? file.registers : r.count;
            EXPECT_EQ(file.set(device_, start, source.data(), count), r.expected);
            // Stays all zeros for a refused range; an accepted one overlays exactly count * width
            // words.
            std::vector<std::uint32_t> expected = zeros;
            if (r.expected == D3D_OK)
                std::copy(source.begin(), source.begin() + count * file.width, expected.begin() + start * file.width);
            EXPECT_EQ(file.contents(Ours()), expected);
        }
        SCOPED_TRACE(file.name);
        EXPECT_EQ(file.set(device_, 0, nullptr, 1), D3DERR_INVALIDCALL);
        // Null data is refused even when there is nothing to copy, unlike a count of 0 with a
        // valid pointer, which the table above expects to succeed.
        EXPECT_EQ(file.set(device_, 0, nullptr, 0), D3DERR_INVALIDCALL);
    }
}

// Member function pointers let one body check both the vertex and the pixel pair, which differ in
// their calls and register count.
TEST_F(DeviceTest, FloatGettersCheckTheirRange) {
    struct Getter {
        const char* name;
        UINT registers;
        HRESULT (IDirect3DDevice9::*set)(UINT, const float*, UINT);
        HRESULT (IDirect3DDevice9::*get)(UINT, float*, UINT);
    };
    const Getter getters[] = {
        {"vertex", 256, &IDirect3DDevice9::SetVertexShaderConstantF, &IDirect3DDevice9::GetVertexShaderConstantF},
        {"pixel", 224, &IDirect3DDevice9::SetPixelShaderConstantF, &IDirect3DDevice9::GetPixelShaderConstantF},
    };
    for (const Getter& g : getters) {
        SCOPED_TRACE(g.name);
        const float value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        // Uses the top two registers, 254 and 255 or 222 and 223, so that the highest valid index
        // is covered.
        ASSERT_EQ((device_->*g.set)(g.registers - 2, value, 2), D3D_OK);
        float read[8];
        std::fill(std::begin(read), std::end(read), -1.0f);
        ASSERT_EQ((device_->*g.get)(g.registers - 2, read, 2), D3D_OK);
        EXPECT_EQ(std::vector<float>(read, read + 8), std::vector<float>(value, value + 8));

        std::fill(std::begin(read), std::end(read), -1.0f);
        // The first register of this range exists and the second does not. The start of 0xFFFFFFFF
        // on the next line would wrap to an end of 1.
        EXPECT_EQ((device_->*g.get)(g.registers - 1, read, 2), D3DERR_INVALIDCALL);
        EXPECT_EQ((device_->*g.get)(0xFFFFFFFFu, read, 2), D3DERR_INVALIDCALL);
        // -1 occurs nowhere in `value`, so a partial copy of the one register in range would show
        // here.
        EXPECT_EQ(std::vector<float>(read, read + 8), std::vector<float>(8, -1.0f)) << "nothing read";
        EXPECT_EQ((device_->*g.get)(0, nullptr, 1), D3DERR_INVALIDCALL);
        // An empty read may start exactly at the end, the same rule the setters follow.
        EXPECT_EQ((device_->*g.get)(g.registers, read, 0), D3D_OK);
    }
}

// >> Constant tables of the demo's shaders, writing through the device.

struct Table {
    // Holds the reference that D3DXGetShaderConstantTable hands over. Don't copy a filled Table:
    // both copies would release the same reference.
    ID3DXConstantTable* table = nullptr;
    // A destructor is needed because a failing ASSERT returns from the test at once and would skip
    // a Release written at its end.
    ~Table() {
        if (table) table->Release();
    }
};

// Sets a matrix through the constant table and then compares the whole vertex float file, so both
// the layout and stray writes are checked.
TEST_F(DeviceTest, ModelToWorldMatrixLandsAsTheTableLaysItOut) {
    const std::vector<DWORD> tokens = DemoShader("mesh.vso");
    Table t;
    ASSERT_EQ(D3DXGetShaderConstantTable(tokens.data(), &t.table), D3D_OK);
    const D3DXHANDLE handle = t.table->GetConstantByName(nullptr, "g_transform_modelToWorld");
    ASSERT_NE(handle, nullptr);
    D3DXCONSTANT_DESC desc{};
    UINT count = 0;
    ASSERT_EQ(t.table->GetConstantDesc(handle, &desc, &count), D3D_OK);
    // The loop below relies on these properties: a 4 by 4 float matrix in four registers that lie
    // wholly inside the file.
    ASSERT_EQ(desc.RegisterSet, D3DXRS_FLOAT4);
    ASSERT_EQ(desc.RegisterCount, 4u);
    ASSERT_EQ(desc.Rows, 4u);
    ASSERT_EQ(desc.Columns, 4u);
    ASSERT_LE(desc.RegisterIndex + desc.RegisterCount, 256u);

    // A row-major matrix, m[r * 4 + c], as the program passes a D3DXMATRIX.
    float m[16];
    // The value is 10 * row + column + 1, so row 1 is 11, 12, 13, 14. The entries are all
    // different, which makes a transposed matrix visible.
    for (int i = 0; i < 16; ++i) m[i] = float(10 * (i / 4) + i % 4 + 1);
    ASSERT_EQ(t.table->SetFloatArray(device_, handle, m, 16), D3D_OK);

    float registers[256][4];
    ASSERT_EQ(device_->GetVertexShaderConstantF(0, &registers[0][0], 256), D3D_OK);
    // The shader's own table decides the layout. Any class other than the two matrix classes fails
    // here instead of being compared as rows.
    const bool columns = desc.Class == D3DXPC_MATRIX_COLUMNS;
    ASSERT_TRUE(columns || desc.Class == D3DXPC_MATRIX_ROWS);
    for (UINT i = 0; i < 256; ++i) {
        for (UINT k = 0; k < 4; ++k) {
            float expected = 0.0f;
            if (i >= desc.RegisterIndex && i < desc.RegisterIndex + 4) {
                const UINT r = i - desc.RegisterIndex;
                // For the second register (r = 1) a column layout expects m[1], m[5], m[9], m[13],
                // which is 2, 12, 22, 32; a row layout expects 11, 12, 13, 14.
                expected = columns ? m[k * 4 + r] : m[r * 4 + k];  // column r, or row r
            }
            EXPECT_EQ(registers[i][k], expected) << "c" << i << " component " << k;
        }
    }
    EXPECT_EQ(Flatten(Ours().PixelConstants().floats), std::vector<std::uint32_t>(224 * 4, 0u))
        << "a vertex table writes no pixel register";
}

TEST_F(DeviceTest, SetDefaultsWritesTheMaterialColourDefault) {
    const std::vector<DWORD> tokens = DemoShader("textured.pso");
    Table t;
    ASSERT_EQ(D3DXGetShaderConstantTable(tokens.data(), &t.table), D3D_OK);
    const D3DXHANDLE handle = t.table->GetConstantByName(nullptr, "g_color_perMaterial");
    ASSERT_NE(handle, nullptr);
    D3DXCONSTANT_DESC desc{};
    ASSERT_EQ(t.table->GetConstantDesc(handle, &desc, nullptr), D3D_OK);
    ASSERT_EQ(desc.RegisterSet, D3DXRS_FLOAT4);
    ASSERT_EQ(desc.RegisterCount, 1u);
    // Needed before the comparison below, which reads four floats through this pointer.
    ASSERT_NE(desc.DefaultValue, nullptr);
    ASSERT_LT(desc.RegisterIndex, 224u);

    ASSERT_EQ(t.table->SetDefaults(device_), D3D_OK);
    // Starts at -1 so that a getter that returned D3D_OK without writing would fail the
    // comparison.
    float value[4] = {-1, -1, -1, -1};
    ASSERT_EQ(device_->GetPixelShaderConstantF(desc.RegisterIndex, value, 1), D3D_OK);
    const float* defaults = static_cast<const float*>(desc.DefaultValue);
    EXPECT_EQ(std::vector<float>(value, value + 4), std::vector<float>(defaults, defaults + 4));
    // The first three components are also pinned to 1; the fourth is compared with the table's
    // default only.
    EXPECT_EQ(std::vector<float>(value, value + 3), (std::vector<float>{1.0f, 1.0f, 1.0f})) << "white";
    EXPECT_EQ(Flatten(Ours().VertexConstants().floats), std::vector<std::uint32_t>(256 * 4, 0u))
        << "a pixel table writes no vertex register";
}

}  // namespace
}  // namespace devicetest
