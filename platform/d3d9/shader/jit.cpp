// See jit.h. The code keeps, for the lanes at hand, register components in the first vector
// registers (AVX2: ymm0..11, eight lanes; AVX-512: zmm0..23, sixteen), least recently used going
// first and stored only if changed; the rest (ymm12..15, zmm24..31) and free cache registers hold
// a step's intermediate values, each step traced from the same code as the step functions and its
// registers given out by last use; with AVX-512 the comparisons go in k1..k7. rbx holds the
// context, r12 the bound scalars and four callee-saved registers the pointers to the register
// slots in use. This file compiles and runs the code and holds the switch; the emitter is in
// jit_emitter.h, jit_emit.cpp (cache, straight-line code) and jit_flow.cpp (flow control).
#include "d3d9/shader/jit.h"

#include <atomic>
#include <cstddef>
#include <memory>

#include "common/cpu.h"
#include "d3d9/environment.h"
#include "d3d9/shader/jit_emitter.h"
#include "d3d9/shader/kernel.h"

namespace standin::shader {

#if STANDIN_JIT

namespace {

constexpr std::size_t kMaxJitSteps = 4096;

}  // namespace

struct JitCode::Impl {
    explicit Impl(bool wide) : code(wide) {}
    jit::Emitter code;
};

std::unique_ptr<JitCode> JitCode::Compile(const KernelStep* steps, std::size_t count, cpu::Isa isa) {
    // Past this the code would be megabytes for a program the budget cuts short anyway.
    if (isa < cpu::Isa::Avx2 || !cpu::Runs(isa) || count > kMaxJitSteps) return nullptr;
    for (std::size_t i = 0; i < count; ++i)
        if (!steps[i].fn) return nullptr;
    std::unique_ptr<JitCode> jit(new JitCode());
    try {
        jit->impl_ = std::make_unique<Impl>(isa == cpu::Isa::Avx512);
        jit->impl_->code.Build(steps, count, jit->inlined_);
    } catch (const std::exception&) {
        return nullptr;
    }
    jit->fn_ = jit->impl_->code.getCode<void (*)(KernelContext*, const float*)>();
    jit->bytes_ = jit->impl_->code.getSize();
    return jit;
}

std::unique_ptr<JitCode> JitCode::CompileFlow(const Program& program, const KernelStep* steps, std::size_t stepCount,
                                              std::size_t prologue, std::size_t epilogue, const KernelOp* ops,
                                              std::size_t opCount, const JitSegment* segments, std::size_t segmentCount,
                                              cpu::Isa isa) {
    if (isa < cpu::Isa::Avx2 || !cpu::Runs(isa) || stepCount > kMaxJitSteps || opCount != program.code.size()) return nullptr;
    for (std::size_t i = prologue; i < stepCount; ++i)
        if (!steps[i].fn) return nullptr;
    std::unique_ptr<JitCode> jit(new JitCode());
    try {
        jit->impl_ = std::make_unique<Impl>(isa == cpu::Isa::Avx512);
        const jit::FlowSource source{&program, steps, stepCount, epilogue, ops, opCount, segments, segmentCount};
        jit->impl_->code.BuildFlow(source, jit->inlined_);
    } catch (const std::exception&) {
        return nullptr;
    }
    jit->fn_ = jit->impl_->code.getCode<void (*)(KernelContext*, const float*)>();
    jit->bytes_ = jit->impl_->code.getSize();
    return jit;
}

#else

struct JitCode::Impl {};
std::unique_ptr<JitCode> JitCode::Compile(const KernelStep*, std::size_t, cpu::Isa) { return nullptr; }
std::unique_ptr<JitCode> JitCode::CompileFlow(const Program&, const KernelStep*, std::size_t, std::size_t, std::size_t,
                                              const KernelOp*, std::size_t, const JitSegment*, std::size_t, cpu::Isa) {
    return nullptr;
}

#endif

JitCode::~JitCode() = default;

void JitCode::Run(KernelContext& c) const { fn_(&c, c.bound->scalars); }

namespace {
std::atomic<int> jitEnabled{-1};
}

void SetJitEnabled(bool enabled) { jitEnabled = enabled ? 1 : 0; }

bool JitEnabled() {
    int v = jitEnabled.load();
    if (v < 0) {
        v = d3d9::JitFromEnvironment() ? 1 : 0;
        jitEnabled = v;
    }
    return v == 1;
}

}  // namespace standin::shader
