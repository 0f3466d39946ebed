// Inside the shader compiler: the step records the compiler fills and the per-instruction-set step
// functions run. Not for use outside d3d9/shader.
#pragma once

#include <cstdint>
#include <type_traits>

#include "d3d9/shader/kernel.h"

namespace standin::shader {

// Register slots of a running kernel: each points at the 4 x 16 floats of one register.
constexpr int kTempSlot0 = 0;                          // r0..r31
constexpr int kInputSlot0 = kTempSlot0 + kTempRegisters;  // interpreter input slots 0..23
constexpr int kOutputSlot0 = kInputSlot0 + kInputSlots;  // vertex output slots; pixel oC0..oC3, oDepth
constexpr int kMiscSlot0 = kOutputSlot0 + kOutputSlots;  // vPos, vFace
constexpr int kZeroSlot = kMiscSlot0 + 2;              // reads as 0 (registers a file does not have)
constexpr int kColorSlot0 = kZeroSlot + 1;            // ps_2_0 v0, v1 as clamped on the way in
constexpr int kGatherSlot0 = kColorSlot0 + 2;          // relatively addressed sources, gathered per lane
constexpr int kGatherSlots = 5;                        // a matrix's vector and its four rows
constexpr int kRelativeDstSlot = kGatherSlot0 + kGatherSlots;  // o[aL + n], pointed at before each write
constexpr int kSlots = kRelativeDstSlot + 1;
constexpr int kDepthOutSlot = kOutputSlot0 + 4;

enum class Shape : std::uint8_t {
    Reg,    // lanes of a register, with the modifier as sign and magnitude masks
    Const,  // one bound scalar per component, modifier applied when bound
    Plain,  // lanes of a register as they stand (.xyzw, no modifier); three-source steps take it as Reg
};

struct KernelOperand {
    Shape shape = Shape::Reg;
    std::uint8_t slot = kZeroSlot;
    std::uint8_t comp[4] = {0, 1, 2, 3};       // register component behind each swizzled component
    std::uint32_t andMask = ~0u, xorMask = 0;  // Reg: abs clears the sign bit, neg flips it
    std::uint16_t scalar[4] = {0, 0, 0, 0};    // Const: index into BoundKernel::scalars
};

struct KernelContext {
    float* reg[kSlots];
    const BoundKernel* bound;
    std::uint32_t lanes;   // lanes whose results are used (sampler requests)
    std::uint32_t killed;  // texkill
    // Programs with conditions per lane: the lanes running, the predicate, the address registers,
    // the instructions executed so far (the interpreter's budget) and whether it ran out.
    std::uint32_t live;    // the lanes shaded at all
    std::uint32_t exec;
    std::uint32_t pred[4];
    int aL;
    int executed;
    bool stopped;
    float* sink;           // takes writes to o[aL + n] outside the file
    std::int32_t a0[4][kLanes];
};

using StepFn = void (*)(const KernelStep&, KernelContext&);
// The same step over the registers of `count` blocks in turn.
using StepsFn = void (*)(const KernelStep&, KernelContext* contexts, int count);
struct StepFns {
    StepFn one = nullptr;
    StepsFn many = nullptr;
};

struct KernelStep {
    StepFn fn = nullptr;
    StepsFn fnMany = nullptr;  // the same over several blocks
    Op op = Op::Nop;
    std::uint8_t mask = 0;       // destination components written
    bool saturate = false;
    std::int8_t single = -1;     // the one component written, when it is one and not saturated
    std::uint8_t dst = kZeroSlot;
    std::uint8_t rows = 0;       // matrix rows (src[1..rows])
    bool pixel = false;
    std::uint8_t sampler = 0;    // texture reads: s#, its declared type, flags, result swizzle
    TextureType texType = TextureType::Unknown;
    std::uint8_t control = 0;
    std::uint8_t texSwizzle = kIdentitySwizzle;
    // A whole texld with the multiplies that follow it folded in: the components of mulMask[i]
    // multiplied by src[1 + i] (plain or constant) in turn, before the one store.
    std::uint8_t muls = 0;
    std::uint8_t mulMask[2] = {0, 0};
    // (p0.swizzle) and (!p0.swizzle): the predicate component behind each written component.
    bool predicated = false, predicateNot = false;
    std::uint8_t predicate[4] = {0, 1, 2, 3};
    // A gather: c[index + a0.comp], c[index + aL], v[...] read lane by lane into dst, with src[0]'s
    // swizzle and modifier.
    struct Gather {
        std::int32_t index = 0;
        bool constant = true;     // else an input
        bool loopCounter = false;  // aL, else a0
        bool direct = false;       // c[index] itself (a program reading more constants than a binding holds)
        std::uint8_t component = 0;
    } gather;
    KernelOperand src[5];
};

// What the runner does at one instruction of a program with conditions per lane: its steps (the
// gathers of its relative sources, then its own) and, for flow control, what it tests.
struct KernelOp {
    Op op = Op::Nop;
    std::uint8_t control = 0;  // comparison of ifc and breakc
    std::int32_t step = 0;  // first step
    std::int32_t steps = 0;  // how many (the last is the instruction's own, if `own`)
    bool own = false;
    bool relativeDst = false;  // the own step writes o[aL + dstIndex]
    std::int32_t dstIndex = 0;
    KernelOperand a, b;         // ifc, breakc
    // if, callnz, breakp: b# (constant) or p0's component, either maybe negated.
    bool boolConstant = false, conditionNot = false;
    std::uint8_t conditionComp = 0;
    std::int32_t index = 0;     // b#
};

// The runner's rule for an instruction's own step while lanes may be off (c.exec): setp and mova
// keep their own masks, texkill kills only running lanes, any other step runs as it stands when
// every lane runs and otherwise leaves the lanes it must not write as they were.
void RunOwnStep(const KernelStep& s, KernelContext& c);

// A constant component a kernel reads: folded from a def, or the application's register.
struct KernelScalar {
    std::int32_t reg = 0;
    std::uint8_t comp = 0;
    SrcMod mod = SrcMod::None;
    bool folded = false;
    float value = 0.0f;
};

// The step functions (one block, several) for a filled-in step (op, source shapes, rows), null when
// the op has none.
StepFns PickPortable(const KernelStep& step);
StepFns PickAvx2(const KernelStep& step);
StepFns PickAvx512(const KernelStep& step);

}  // namespace standin::shader
