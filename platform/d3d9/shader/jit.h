// Whole-shader machine code for straight-line programs (no flow control), AVX-512 (a block's
// sixteen lanes in one zmm register) or AVX2 (eight lanes at a time): the arithmetic steps and the
// transcendentals (rcp, rsq, exp, log, pow, nrm, sincos, from the same vector_math.inc as the steps
// and the interpreter) become inline code that keeps register components in vector registers from
// one instruction to the next, storing a temporary only when something later reads it from memory;
// the other steps (texture reads, derivatives, texkill) are calls to their step functions, with the
// cached values written back first. The results are the steps' to the bit: the same operations in
// the same order, no fused multiply-add.
//
// An experiment, off by default: STANDIN_SHADER_JIT=1 or SetJitEnabled(true) turns it on for
// shader objects made from then on.
#pragma once

#include <cstddef>
#include <memory>

#include "common/cpu.h"

namespace standin::shader {

struct KernelStep;
struct KernelContext;

class JitCode {
public:
    // Code for steps[0, count), which must stay where they are while the code lives: AVX-512 code
    // for Isa::Avx512, AVX2 for Isa::Avx2. Null for another set, one the CPU cannot run, or when the
    // code could not be made.
    static std::unique_ptr<JitCode> Compile(const KernelStep* steps, std::size_t count, cpu::Isa isa);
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
