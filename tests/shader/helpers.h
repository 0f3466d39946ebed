// Small builders shared by the shader tests: assemble text, hand-encode token streams, run shaders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "assembler.h"
#include "d3dx9/constants/ctab.h"
#include "d3dx9/constants/layout.h"
#include "d3d9/shader/execute.h"
#include "d3d9/shader/program.h"
#include "d3d9/shader/tokens.h"

namespace shadertest {

using namespace standin::shader;
using standin::Lanes;
using standin::Vec4Lanes;
using standin::PixelBatch;
using standin::PixelOutput;
using standin::ShadedVertex;
using standin::kLanes;

// Errors are gathered into one message, each with its line, and reported with EXPECT, so the
// caller's test carries on with whatever tokens were produced.
inline std::vector<std::uint32_t> Assemble(const std::string& source) {
    const standin::assembler::Result r = standin::assembler::Assemble(source);
    std::string errors;
    for (const auto& e : r.errors) errors += "line " + std::to_string(e.line) + ": " + e.message + "\n";
    EXPECT_TRUE(r.errors.empty()) << errors << "in:\n" << source;
    return r.tokens;
}

// EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failed decode
// the caller still gets `p` as Decode left it.
inline Program DecodeOk(const std::vector<std::uint32_t>& tokens) {
    Program p;
    Error e;
    EXPECT_TRUE(Decode(tokens.data(), tokens.size(), p, e)) << e.Message();
    return p;
}

// A path that cannot be opened gives an empty string, not an exception.
inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Hand-encoded streams, for what the assembler would refuse to write.
struct Stream {
    std::vector<std::uint32_t> t;
    explicit Stream(std::uint32_t version) { t.push_back(version); }
    // The operand count in the instruction token comes from the list itself, so it matches the
    // tokens that follow. Use Raw to build a stream whose count is wrong.
    Stream& Ins(Op op, std::initializer_list<std::uint32_t> operands, std::uint32_t control = 0, bool predicated = false) {
        t.push_back(token::Instruction(std::uint32_t(op), control, int(operands.size()), predicated));
        t.insert(t.end(), operands.begin(), operands.end());
        return *this;
    }
    Stream& Raw(std::uint32_t v) {
        t.push_back(v);
        return *this;
    }
    Stream& End() { return Raw(kEndToken); }
};

inline std::uint32_t D(RegType type, int index, int mask = kFullMask) {
    return token::Destination(type, index, mask, 0, false);
}
inline std::uint32_t S(RegType type, int index, int swizzle = kIdentitySwizzle, SrcMod mod = SrcMod::None) {
    return token::Source(type, index, swizzle, mod, false);
}

// Storage is by component first and lane second, so one four-component value is spread over four
// arrays, the same in every lane.
inline void Splat(Vec4Lanes& v, float x, float y, float z, float w) {
    for (int l = 0; l < kLanes; ++l) {
        v.c[0].v[l] = x;
        v.c[1].v[l] = y;
        v.c[2].v[l] = z;
        v.c[3].v[l] = w;
    }
}

inline std::vector<float> Lane(const Vec4Lanes& v, int lane) {
    return {v.c[0].v[lane], v.c[1].v[lane], v.c[2].v[lane], v.c[3].v[lane]};
}

// The device's float constant registers.
struct Registers {
    float f[256][4] = {};
    // The view points into this object's array, so it must not outlive the Registers. Integer and
    // boolean registers keep the defaults of ConstantRegisters.
    ConstantRegisters View() const {
        ConstantRegisters k;
        k.floats = f;
        k.floatCount = 256;
        return k;
    }
};

// SetFloatArray(name, values, count) through the shader's own table, into `regs`.
inline void SetFloatArray(const std::vector<std::uint32_t>& tokens, const char* name, const float* values, UINT count,
                          Registers& regs, bool defaults = false) {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    // A failed ASSERT leaves only this helper. The calling test goes on, with `regs` unchanged.
    ASSERT_TRUE(standin::constants::FindCtab(tokens.data(), tokens.size(), &data, &size));
    standin::constants::Table table;
    std::string error;
    ASSERT_TRUE(standin::constants::ParseCtab(data, size, table, error)) << error;
    // `storage` holds the nodes by unique_ptr and `top` only raw pointers, so both must live until
    // the loop ends.
    std::vector<std::unique_ptr<standin::constants::Node>> storage;
    std::vector<standin::constants::Node*> top;
    std::vector<std::vector<std::uint32_t>> defaultValues;
    ASSERT_TRUE(standin::constants::BuildNodes(table, storage, top, defaultValues));
    for (const auto* node : top) {
        if (node->name != name) continue;
        if (defaults) {
            ASSERT_NE(node->desc.DefaultValue, nullptr);
            // A register is four floats, 16 bytes: a matrix of 4 registers at index 8 copies 64
            // bytes into c8 to c11. `values` and `count` are ignored in this mode.
            std::memcpy(regs.f[node->desc.RegisterIndex], node->desc.DefaultValue, 16 * node->desc.RegisterCount);
            return;
        }
        // LayoutWrites decides which registers the array reaches. Each write carries one whole
        // register, and registers it does not name keep their contents.
        for (const auto& w : standin::constants::LayoutWrites(*node, {standin::constants::ValueKind::Float, values, count}))
            std::memcpy(regs.f[w.index], w.value, 16);
        return;
    }
    FAIL() << name << " not in the table";
}

}  // namespace shadertest
