// Whole-shader machine code, AVX-512 (a block's sixteen lanes in one zmm register) or AVX2 (eight
// lanes at a time): the arithmetic steps and the transcendentals (rcp, rsq, exp, log, pow, nrm,
// sincos, from the same vector_math.inc as the steps and the interpreter) become inline code that
// keeps register components in vector registers from one instruction to the next, storing a
// temporary only when something later reads it from memory; the other steps (texture reads,
// derivatives, texkill) are calls to their step functions, with the cached values written back
// first. The results are the steps' to the bit: the same operations in the same order, no fused
// multiply-add.
//
// Programs with conditions per lane run their flow control as the runner does (flow.h), with its
// lane masks kept in the context: branches jump over code no lane runs, loops run while a lane
// does, inline writes under a partial mask or a predicate blend with the old values, steps it
// calls under a partial mask get their destination's other lanes back, and those that keep masks
// of their own (setp, texkill, predicated calls) go through the runner's rule (RunOwnStep).
// Subroutines are inlined at each call, up to the call depth the runner allows.
//
// On by default: STANDIN_SHADER_JIT=0 or SetJitEnabled(false) turns it off for shader objects made
// from then on (the interpreter stays the reference, behind STANDIN_SHADER_INTERPRETER=1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/cpu.h"

namespace standin::shader {

struct KernelStep;
struct Program;
struct KernelContext;
struct KernelOp;

// A piece of a program's main body: instructions [begin, end), a straight run at the top level or
// flow control.
struct JitSegment {
    std::int32_t begin, end;
    bool straight;
};

class JitCode {
public:
    // Code for steps[0, count), which must stay where they are while the code lives: AVX-512 code
    // for Isa::Avx512, AVX2 for Isa::Avx2. Null for another set, one the CPU cannot run, or when the
    // code could not be made.
    static std::unique_ptr<JitCode> Compile(const KernelStep* steps, std::size_t count, cpu::Isa isa);
    // Code for a program with conditions per lane, as the runner runs it: its instructions `ops`
    // (one per instruction of `program`) over the kernel's steps, the main body cut into
    // `segments`, then the steps from `epilogue` on. The steps before `prologue` are the caller's.
    // Null where the code would not give the runner's bits (the runner then takes the program).
    static std::unique_ptr<JitCode> CompileFlow(const Program& program, const KernelStep* steps, std::size_t stepCount,
                                                std::size_t prologue, std::size_t epilogue, const KernelOp* ops,
                                                std::size_t opCount, const JitSegment* segments, std::size_t segmentCount,
                                                cpu::Isa isa);
    ~JitCode();
    JitCode(const JitCode&) = delete;
    JitCode& operator=(const JitCode&) = delete;

    // Runs the steps on one block's registers.
    void Run(KernelContext& c) const;

    std::size_t CodeBytes() const { return bytes_; }
    int InlineSteps() const { return inlined_; }  // steps turned into inline code, the rest are calls

private:
    JitCode() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    void (*fn_)(KernelContext*, const float*) = nullptr;
    std::size_t bytes_ = 0;
    int inlined_ = 0;
};

void SetJitEnabled(bool enabled);
bool JitEnabled();

}  // namespace standin::shader
