// The traced graph of one step: vector_math.inc and the steps' arithmetic run over a V that
// records each operation, which the emitter (jit_emit.cpp) turns into machine code. Kept apart as
// it knows nothing of machine code. Not for use outside the code generator's files.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "d3d9/shader/kernel_steps.h"

namespace standin::shader::jit {

// >> The steps made of the shared transcendental code (and the other steps without a fixed
// register pattern): vector_math.inc is run over a V that records each operation, so the emitted
// code makes the same operations in the same order as the step functions and the interpreter;
// registers are then given out by each value's last use.
namespace traced {

// Says which operation a node stands for. Input, Scalar and Const are leaves; the other kinds name
// their operands by index into the node list. Build calls V's functions, which go through Make to
// Trace::Push, so an operand is recorded before the node that uses it and the list can be walked
// front to back.
enum class K : std::uint8_t {
    Input, Scalar, Const, Add, Sub, Mul, Div, Min, Max, Sqrt, Floor, And, Xor, Lt, Gt, Ge, Neq, Select, ToInt, ToFloat
};
struct Node {
    K k;
    int a = -1, b = -1, c = -1;  // operands (Select: mask, taken, otherwise)
    std::uint32_t bits = 0;      // Const's value, And's and Xor's mask, Scalar's index
    int slot = 0, comp = 0;      // Input
};
// A handle to a node: its index in current->nodes. -1 means no node, used for operands an
// operation lacks and for result components a step does not write.
struct Val {
    int id = -1;
};

struct Trace {
    std::vector<Node> nodes;
    // Returns the index of the node for n. Only leaves are shared; an arithmetic node is appended
    // even if an equal one exists. Leaves compare by bits, slot and comp, so fields a kind does
    // not use must keep their defaults. Constants 0.0 and -0.0 stay apart, as their bits differ.
    int Push(const Node& n) {
        for (std::size_t i = 0; i < nodes.size(); ++i) {  // inputs and constants once each
            const Node& o = nodes[i];
            if ((n.k == K::Input || n.k == K::Scalar || n.k == K::Const) && o.k == n.k && o.bits == n.bits &&
                o.slot == n.slot && o.comp == n.comp)
                return int(i);
        }
        nodes.push_back(n);
        return int(nodes.size() - 1);
    }
};
// The graph being recorded on this thread. Make and In dereference it unchecked, so it must point
// at a Trace before Build or any function of V runs.
inline thread_local Trace* current = nullptr;

inline Val Make(K k, Val a = {}, Val b = {}, Val c = {}, std::uint32_t bits = 0) {
    Node n{k};
    n.a = a.id;
    n.b = b.id;
    n.c = c.id;
    n.bits = bits;
    return {current->Push(n)};
}

struct V {
    using T = Val;
    using M = Val;
    static T Set1(float x) {
        std::uint32_t bits;
        std::memcpy(&bits, &x, 4);
        return Make(K::Const, {}, {}, {}, bits);
    }
    // Bits default to 0, the pattern of 0.0f, so this shares its node with Set1(0.0f).
    static T Zero() { return Make(K::Const); }
    static T Add(T a, T b) { return Make(K::Add, a, b); }
    static T Sub(T a, T b) { return Make(K::Sub, a, b); }
    static T Mul(T a, T b) { return Make(K::Mul, a, b); }
    static T Div(T a, T b) { return Make(K::Div, a, b); }
    static T Min(T a, T b) { return Make(K::Min, a, b); }  // a < b ? a : b, as vminps
    static T Max(T a, T b) { return Make(K::Max, a, b); }  // a > b ? a : b
    static T Sqrt(T a) { return Make(K::Sqrt, a); }
    static T Floor(T a) { return Make(K::Floor, a); }
    // Masks are applied And first, then Xor, and a mask that changes nothing records no node. With
    // 0x7FFFFFFF and 0x80000000 the sign is cleared, then set, giving -|x| in two nodes; with ~0u
    // and 0 the result is x itself.
    static T Bits(T x, std::uint32_t andMask, std::uint32_t xorMask) {
        if (andMask != ~0u) x = Make(K::And, x, {}, {}, andMask);
        if (xorMask != 0) x = Make(K::Xor, x, {}, {}, xorMask);
        return x;
    }
    static M Lt(T a, T b) { return Make(K::Lt, a, b); }
    static M Gt(T a, T b) { return Make(K::Gt, a, b); }
    static M Ge(T a, T b) { return Make(K::Ge, a, b); }
    static M Neq(T a, T b) { return Make(K::Neq, a, b); }
    static T Select(M m, T a, T b) { return Make(K::Select, m, a, b); }
    static T FloatToIntBits(T x) { return Make(K::ToInt, x); }
    static T IntBitsToFloat(T x) { return Make(K::ToFloat, x); }
};

#include "d3d9/shader/vector_math.inc"

// Operand component k as the step functions read it (kernel_steps.inc's Src).
inline Val In(const KernelOperand& o, int k) {
    if (o.shape == Shape::Const) {
        Node n{K::Scalar};
        // Records which scalar is read, not its value, so the graph does not depend on a draw's
        // constants. No masks are applied here: Bind already put the modifier into the bound
        // scalar.
        n.bits = o.scalar[k];
        return {current->Push(n)};
    }
    Node n{K::Input};
    n.slot = o.slot;
    // A Plain operand reads component k directly and skips the masks; other shapes go through
    // comp, so with comp[0] == 3, k = 0 reads the fourth component.
    n.comp = o.shape == Shape::Plain ? k : o.comp[k];
    const Val v{current->Push(n)};
    return o.shape == Shape::Plain ? v : V::Bits(v, o.andMask, o.xorMask);
}

// The step's results per written component, as its step function computes them; false for an op
// this does not trace.
inline bool Build(const KernelStep& s, Val out[4]) {
    const Val zero = V::Zero();
    // Components a case below leaves alone still hold a valid node: a written component without a
    // formula, such as the fourth of Crs, comes out as 0.
    Val r[4] = {zero, zero, zero, zero};
    bool replicate = false;
    switch (s.op) {
    case Op::Mov: case Op::Add: case Op::Sub: case Op::Mul: case Op::Mad: case Op::Min: case Op::Max:
    case Op::Slt: case Op::Sge: case Op::Abs: case Op::Frc: case Op::Lrp: case Op::Cmp:
        // kernel_steps.inc's Compute, component by component
        for (int k = 0; k < 4; ++k) {
            if (!(s.mask & (1 << k))) continue;
            const Val a = In(s.src[0], k);
            // Operations with fewer sources reuse a for b and c, so operands the step does not
            // have are neither read nor recorded as inputs.
            const Val b = s.op == Op::Mov || s.op == Op::Abs || s.op == Op::Frc ? a : In(s.src[1], k);
            const Val c = s.op == Op::Mad || s.op == Op::Lrp || s.op == Op::Cmp ? In(s.src[2], k) : a;
            switch (s.op) {
            case Op::Mov: r[k] = a; break;
            case Op::Add: r[k] = V::Add(a, b); break;
            case Op::Sub: r[k] = V::Sub(a, b); break;
            case Op::Mul: r[k] = V::Mul(a, b); break;
            // Product and sum are two nodes, so the product counts as an operation of its own,
            // with its own rounding.
            case Op::Mad: r[k] = V::Add(V::Mul(a, b), c); break;
            case Op::Min: r[k] = V::Min(a, b); break;
            case Op::Max: r[k] = V::Max(a, b); break;
            case Op::Slt: r[k] = V::Select(V::Lt(a, b), V::Set1(1.0f), V::Zero()); break;
            case Op::Sge: r[k] = V::Select(V::Ge(a, b), V::Set1(1.0f), V::Zero()); break;
            case Op::Abs: r[k] = V::Bits(a, 0x7FFFFFFFu, 0); break;
            // Floor rounds down, so negative input also gives a positive fraction: -0.25 - (-1) =
            // 0.75.
            case Op::Frc: r[k] = V::Sub(a, V::Floor(a)); break;
            // With a = 0.25, b = 8 and c = 4 this is 0.25 * 4 + 4 = 5.
            case Op::Lrp: r[k] = V::Add(V::Mul(a, V::Sub(b, c)), c); break;
            default: r[k] = V::Select(V::Ge(a, V::Zero()), b, c); break;  // cmp
            }
        }
        break;
    case Op::Dp3: case Op::Dp4: case Op::Dp2Add: {
        // Terms are added left to right. Floating-point sums depend on their grouping, so
        // regrouping them could change the last bits of the result.
        Val x = V::Add(V::Mul(In(s.src[0], 0), In(s.src[1], 0)), V::Mul(In(s.src[0], 1), In(s.src[1], 1)));
        if (s.op == Op::Dp2Add) {
            x = V::Add(x, In(s.src[2], 0));
        } else {
            x = V::Add(x, V::Mul(In(s.src[0], 2), In(s.src[1], 2)));
            if (s.op == Op::Dp4) x = V::Add(x, V::Mul(In(s.src[0], 3), In(s.src[1], 3)));
        }
        r[0] = x;
        replicate = true;
        break;
    }
    case Op::Rcp: r[0] = vmath::Rcp(In(s.src[0], 0)); break;
    case Op::Rsq: r[0] = vmath::Rsq(In(s.src[0], 0)); break;
    case Op::Exp: case Op::ExpP: r[0] = vmath::Exp2(In(s.src[0], 0)); break;
    case Op::Log: case Op::LogP: r[0] = vmath::Log2Abs(In(s.src[0], 0)); break;
    case Op::Pow: r[0] = vmath::PowAbs(In(s.src[0], 0), In(s.src[1], 0)); break;
    case Op::Nrm: {
        Val a[4];
        for (int k = 0; k < 4; ++k) a[k] = In(s.src[0], k);
        // The factor comes from the first three components only, but it scales the fourth as well.
        const Val f = V::Add(V::Add(V::Mul(a[0], a[0]), V::Mul(a[1], a[1])), V::Mul(a[2], a[2]));
        const Val g = vmath::NrmFactor(f);
        for (int k = 0; k < 4; ++k) r[k] = V::Mul(a[k], g);
        break;
    }
    case Op::SinCos: {
        // Cosine goes to the first component and sine to the second; a mask of 3 asks for both in
        // one call, and with neither bit set nothing is computed.
        const bool cosine = s.mask & 1, sine = s.mask & 2;
        const Val x = In(s.src[0], 0);
        if (cosine && sine) vmath::SinCos<true, true>(x, r[0], r[1]);
        else if (cosine) vmath::SinCos<true, false>(x, r[0], r[1]);
        else if (sine) vmath::SinCos<false, true>(x, r[0], r[1]);
        break;
    }
    case Op::Sgn:
        for (int k = 0; k < 4; ++k)
            if (s.mask & (1 << k)) {
                const Val a = In(s.src[0], k);
                // Zero is neither above nor below 0, so it falls through both selects to 0; -2
                // fails the first and takes -1 from the second.
                r[k] = V::Select(V::Gt(a, V::Zero()), V::Set1(1.0f),
                                 V::Select(V::Lt(a, V::Zero()), V::Set1(-1.0f), V::Zero()));
            }
        break;
    case Op::Crs: {
        Val a[3], b[3];
        for (int k = 0; k < 3; ++k) {
            a[k] = In(s.src[0], k);
            b[k] = In(s.src[1], k);
        }
        r[0] = V::Sub(V::Mul(a[1], b[2]), V::Mul(a[2], b[1]));
        r[1] = V::Sub(V::Mul(a[2], b[0]), V::Mul(a[0], b[2]));
        r[2] = V::Sub(V::Mul(a[0], b[1]), V::Mul(a[1], b[0]));
        break;
    }
    case Op::Dst:
        r[0] = V::Set1(1.0f);
        r[1] = V::Mul(In(s.src[0], 1), In(s.src[1], 1));
        r[2] = In(s.src[0], 2);
        r[3] = In(s.src[1], 3);
        break;
    case Op::M4x4: case Op::M4x3: case Op::M3x4: case Op::M3x3: case Op::M3x2: {
        const bool four = s.op == Op::M4x4 || s.op == Op::M4x3;
        Val a[4];
        for (int k = 0; k < (four ? 4 : 3); ++k) a[k] = In(s.src[0], k);
        // Each row is a source operand of its own, starting at src[1]. Rows past s.rows keep the 0
        // from above, and the bound of 4 keeps r in range.
        for (int row = 0; row < s.rows && row < 4; ++row) {
            const KernelOperand& m = s.src[1 + row];
            Val x = V::Add(V::Add(V::Mul(a[0], In(m, 0)), V::Mul(a[1], In(m, 1))), V::Mul(a[2], In(m, 2)));
            if (four) x = V::Add(x, V::Mul(a[3], In(m, 3)));
            r[row] = x;
        }
        break;
    }
    // Leaves before out is touched, so the caller must not read out after false.
    default: return false;
    }
    // These operations compute r[0] alone, which is then copied to every component in the mask.
    replicate = replicate || s.op == Op::Rcp || s.op == Op::Rsq || s.op == Op::Exp || s.op == Op::ExpP ||
                s.op == Op::Log || s.op == Op::LogP || s.op == Op::Pow;
    for (int k = 0; k < 4; ++k) {
        out[k] = {};
        if (!(s.mask & (1 << k))) continue;
        Val x = replicate ? r[0] : r[k];
        // Max comes first: as x > 0 ? x : 0 it turns a NaN into 0 before Min sees it. 1.5 becomes
        // 1 and -2 becomes 0.
        if (s.saturate) x = V::Min(V::Max(x, V::Zero()), V::Set1(1.0f));
        out[k] = x;
    }
    return true;
}

// Tells whether Build handles op without recording anything. The list repeats the cases of Build's
// switch, so an operation added to one must be added to the other.
inline bool Traced(Op op) {
    switch (op) {
    case Op::Mov: case Op::Add: case Op::Sub: case Op::Mul: case Op::Mad: case Op::Min: case Op::Max:
    case Op::Slt: case Op::Sge: case Op::Abs: case Op::Frc: case Op::Lrp: case Op::Cmp:
    case Op::Dp3: case Op::Dp4: case Op::Dp2Add:
    case Op::Rcp: case Op::Rsq: case Op::Exp: case Op::ExpP: case Op::Log: case Op::LogP: case Op::Pow:
    case Op::Nrm: case Op::SinCos: case Op::Sgn: case Op::Crs: case Op::Dst:
    case Op::M4x4: case Op::M4x3: case Op::M3x4: case Op::M3x3: case Op::M3x2:
        return true;
    default: return false;
    }
}

}  // namespace traced

}  // namespace standin::shader::jit
