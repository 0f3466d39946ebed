// What the kernel's files share: the compiler's access to a kernel's records, the runner's own
// steps and the two ways of running the steps. Not for use outside d3d9/shader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "d3d9/shader/kernel_steps.h"

namespace standin::shader {

struct KernelAccess {
    using Run = Kernel::Run;
    using Segment = Kernel::Segment;
    static std::vector<KernelStep>& Steps(Kernel& k) { return k.steps_; }
    static std::vector<KernelScalar>& Scalars(Kernel& k) { return k.scalars_; }
    static const std::vector<KernelStep>& Steps(const Kernel& k) { return k.steps_; }
    static const std::vector<KernelScalar>& Scalars(const Kernel& k) { return k.scalars_; }
    static std::vector<Kernel::Run>& Zeroed(Kernel& k) { return k.zeroed_; }
    static const std::vector<Kernel::Run>& Zeroed(const Kernel& k) { return k.zeroed_; }
    static bool& Dynamic(Kernel& k) { return k.dynamic_; }
    static bool Dynamic(const Kernel& k) { return k.dynamic_; }
    static bool& RelativeConstants(Kernel& k) { return k.relativeConstants_; }
    static bool RelativeConstants(const Kernel& k) { return k.relativeConstants_; }
    static std::vector<KernelOp>& Ops(Kernel& k) { return k.ops_; }
    static const std::vector<KernelOp>& Ops(const Kernel& k) { return k.ops_; }
    static std::vector<Kernel::Segment>& Segments(Kernel& k) { return k.segments_; }
    static const std::vector<Kernel::Segment>& Segments(const Kernel& k) { return k.segments_; }
    static std::uint8_t* OutputsWritten(Kernel& k) { return k.outputsWritten_; }
    static const std::uint8_t* OutputsWritten(const Kernel& k) { return k.outputsWritten_; }
    static std::vector<Kernel::Run>& Unwritten(Kernel& k) { return k.unwritten_; }
    static const std::vector<Kernel::Run>& Unwritten(const Kernel& k) { return k.unwritten_; }
    static std::vector<std::uint8_t>& Slots(Kernel& k) { return k.slots_; }
    static const std::vector<std::uint8_t>& Slots(const Kernel& k) { return k.slots_; }
    static Kernel* Make(const Program& p, Isa isa) { return new Kernel(p, isa); }
    static bool& Flow(Kernel& k) { return k.flow_; }
    static bool Flow(const Kernel& k) { return k.flow_; }
    static std::vector<std::int32_t>& StepOf(Kernel& k) { return k.stepOf_; }
    static const std::vector<std::int32_t>& StepOf(const Kernel& k) { return k.stepOf_; }
    static std::size_t& Prologue(Kernel& k) { return k.prologue_; }
    static std::size_t Prologue(const Kernel& k) { return k.prologue_; }
    static std::size_t& Epilogue(Kernel& k) { return k.epilogue_; }
    static bool& ForwardedColor(Kernel& k) { return k.forwardedColor_; }
    static bool ForwardedColor(const Kernel& k) { return k.forwardedColor_; }
    static std::size_t Epilogue(const Kernel& k) { return k.epilogue_; }
};

// The register slot behind an operand (kernel_compile.cpp).
int SlotOf(const Program& p, RegType type, int index);

// Steps of the runner's own, the same on every instruction set (kernel_runner.cpp).
void GatherStep(const KernelStep& s, KernelContext& c);
void SetPStep(const KernelStep& s, KernelContext& c);
void MovAStep(const KernelStep& s, KernelContext& c);

template <StepFn F>
void EachContext(const KernelStep& s, KernelContext* contexts, int count) {
    for (int b = 0; b < count; ++b) F(s, contexts[b]);
}

// The bound kernel's steps over one block's registers, from step `first` on (kernel_runner.cpp).
void RunSteps(const BoundKernel& bound, KernelContext& c, std::size_t first = 0);
// The runner's part of a run over `count` blocks.
void RunDynamic(const BoundKernel& bound, KernelContext* contexts, int count);

}  // namespace standin::shader
