// Binding a draw's constants and samplers to a kernel (the trace of flow control on constants
// included), and the vertex and pixel entry points that set up the registers and run the steps.
// Compiling is in kernel_compile.cpp, the runner for conditions per lane in kernel_runner.cpp, the
// steps themselves in kernel_steps.inc.
#include "d3d9/shader/kernel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "d3d9/shader/flow.h"
#include "d3d9/shader/jit.h"
#include "d3d9/shader/kernel_internal.h"

namespace standin::shader {

namespace {

float Modified(float x, SrcMod mod) {
    switch (mod) {
    case SrcMod::Neg: return -x;
    case SrcMod::Abs: return std::fabs(x);
    case SrcMod::AbsNeg: return -std::fabs(x);
    default: return x;
    }
}

void Zero(Lanes& l) { std::memset(l.v, 0, sizeof l.v); }

// Walks the program's flow control with the draw's constants, as the interpreter does with every
// lane alike (the conditions are constants), listing the steps of the instructions it runs.
class Tracer {
public:
    Tracer(const Kernel& k, const ConstantRegisters& constants, std::vector<std::uint16_t>& trace)
        : p_(k.Source()), k_(k), constants_(constants), trace_(trace) {}

    void Trace() {
        trace_.clear();
        for (std::size_t i = 0; i < KernelAccess::Prologue(k_); ++i) trace_.push_back(std::uint16_t(i));
        RunFlow(*this, p_, 0, p_.mainEnd, 0);
        for (std::size_t i = KernelAccess::Epilogue(k_); i < KernelAccess::Steps(k_).size(); ++i)
            trace_.push_back(std::uint16_t(i));
    }

    // What RunFlow asks of the machine it walks: every lane runs or none does.
    std::uint32_t& Exec() { return exec_; }
    int& LoopCounter() { return aL_; }
    int& Executed() { return executed_; }
    void Begin(int, const Instruction&) {}
    std::uint32_t Condition(int, const Source& s) const {
        return ConstantBool(p_, constants_, s.index) != (s.modifier == SrcMod::Not) ? kAllLanes : 0;
    }
    std::uint32_t Compare(int, const Instruction&) const { return 0; }  // ifc, breakc: on the runner
    std::int32_t IntConstant(int n, int component) const { return ConstantInt(p_, constants_, n, component); }
    void Run(int pc, const Instruction&) {
        const std::int32_t step = KernelAccess::StepOf(k_)[std::size_t(pc)];
        if (step >= 0) trace_.push_back(std::uint16_t(step));
    }

private:
    const Program& p_;
    const Kernel& k_;
    const ConstantRegisters& constants_;
    std::vector<std::uint16_t>& trace_;
    std::uint32_t exec_ = kAllLanes;
    int aL_ = 0;
    int executed_ = 0;
};

const Vec4Lanes& ZeroRegister() {
    static const Vec4Lanes zero{};
    return zero;
}

// Registers are only read through the slots the steps name; inputs and the zero register never
// get written (the decoder refuses them as destinations), so dropping const is safe.
float* Slot(const Vec4Lanes& r) { return const_cast<float*>(r.c[0].v); }

}  // namespace

// Numbers each binding, so that a thread's pixel registers are set up again for a new one.
static std::atomic<std::uint64_t> bindings{0};

static long WorstCase(const BoundKernel& bound);

void Bind(const Kernel& kernel, const ConstantRegisters& constants, const TextureSampler* sampler, BoundKernel& bound) {
    bound.kernel = &kernel;
    bound.sampler = sampler;
    bound.binding = ++bindings;
    const auto& scalars = KernelAccess::Scalars(kernel);
    bound.scalarCount = int(scalars.size());
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        const KernelScalar& s = scalars[i];
        bound.scalars[i] = Modified(s.folded ? s.value : ConstantFloat(kernel.Source(), constants, s.reg, s.comp), s.mod);
    }
    const Program& p = kernel.Source();
    if (KernelAccess::Dynamic(kernel)) {
        // The constants as the interpreter reads them: the program's def/defi/defb first.
        for (int n = 0; n < kIntConstants; ++n)
            for (int c = 0; c < 4; ++c) bound.ints[n][c] = ConstantInt(p, constants, n, c);
        for (int n = 0; n < kBoolConstants; ++n) bound.bools[n] = ConstantBool(p, constants, n);
        if (KernelAccess::RelativeConstants(kernel)) {
            bound.constants.resize(std::size_t(std::max(p.limits.consts, 0)) * 4);
            for (int n = 0; n < p.limits.consts; ++n)
                for (int c = 0; c < 4; ++c) bound.constants[std::size_t(n) * 4 + std::size_t(c)] = ConstantFloat(p, constants, n, c);
        }
    } else if (KernelAccess::Flow(kernel)) {
        Tracer(kernel, constants, bound.trace).Trace();
    }
    // The generated code keeps no count of the instructions it runs: a binding whose loops may
    // reach the budget stays on the runner, which stops where the interpreter does.
    bound.jit = kernel.Jit() && (!KernelAccess::Dynamic(kernel) || WorstCase(bound) <= kMaxExecutedInstructions);
    for (int i = 0; i < kSamplerRegisters; ++i) {
        SamplerFacts& f = bound.samplers[i];
        if (!sampler) {
            f = SamplerFacts{};
            f.fetch = SamplerFacts::Fetch::Empty;
            f.needsDerivatives = false;
        } else {
            sampler->Describe(i, f);
        }
    }
}

// The most instructions code[begin, end) can execute with the bound loop counts, whichever way the
// lanes go; past the budget it stops counting.
static long WorstCase(const BoundKernel& bound, int begin, int end, int depth) {
    const Program& p = bound.kernel->Source();
    long total = 0;
    for (int pc = begin; pc < end && total <= kMaxExecutedInstructions; ++pc) {
        const Instruction& in = p.code[std::size_t(pc)];
        ++total;
        if (in.op == Op::Loop || in.op == Op::Rep) {
            const int n = in.src[in.op == Op::Loop ? 1 : 0].index;
            const int count = LoopCount(n >= 0 && n < kIntConstants ? bound.ints[n][0] : 0);
            total += long(count) * (WorstCase(bound, pc + 1, in.match, depth) + 1);
            pc = in.match;
        } else if ((in.op == Op::Call || in.op == Op::CallNz) && depth < kMaxCallDepth) {
            if (const Program::Subroutine* sub = p.FindSubroutine(in.src[0].index))
                total += WorstCase(bound, sub->begin, sub->end, depth + 1);
        }
    }
    return total;
}
static long WorstCase(const BoundKernel& bound) { return WorstCase(bound, 0, bound.kernel->Source().mainEnd, 0); }

bool LanesIndependent(const BoundKernel& bound) {
    // The budget of executed instructions is the block's: where the lanes of one part of it go may
    // cut short the others.
    if (KernelAccess::Dynamic(*bound.kernel) && WorstCase(bound) > kMaxExecutedInstructions) return false;
    for (const KernelStep& step : KernelAccess::Steps(*bound.kernel)) {
        if (step.op == Op::Dsx || step.op == Op::Dsy) return false;
        // texldl names its level; the others leave it to the sampler, which may look across lanes.
        const bool levelOfDetail = step.op == Op::TexLd || step.op == Op::TexLdD;
        if (levelOfDetail && bound.samplers[step.sampler].fetch == SamplerFacts::Fetch::General &&
            bound.samplers[step.sampler].needsDerivatives)
            return false;
    }
    return true;
}

// Every slot the kernel names reads the zero register until filled in; temporaries live in `temps`,
// those read before they are written cleared.
static void ZeroTemps(const Kernel& kernel, Vec4Lanes* temps) {
    Lanes* lanes = temps[0].c;
    for (const KernelAccess::Run& run : KernelAccess::Zeroed(kernel))
        std::memset(lanes + run.first, 0, sizeof(Lanes) * run.count);
}

static void PrepareRegisters(const Kernel& kernel, Vec4Lanes* temps, KernelContext& c) {
    float* zero = Slot(ZeroRegister());
    for (std::uint8_t slot : KernelAccess::Slots(kernel)) c.reg[slot] = zero;
    for (int t = 0; t < kernel.Source().tempsUsed && t < kTempRegisters; ++t) c.reg[kTempSlot0 + t] = temps[t].c[0].v;
    ZeroTemps(kernel, temps);
}

// The runner's registers: gathered sources and the sink for writes outside the output file.
static void PrepareScratch(Vec4Lanes* scratch, KernelContext& c) {
    for (int i = 0; i < kGatherSlots; ++i) c.reg[kGatherSlot0 + i] = scratch[i].c[0].v;
    c.sink = scratch[kGatherSlots].c[0].v;
    c.reg[kRelativeDstSlot] = c.sink;
}

void RunVertexKernel(const BoundKernel& bound, int count, VertexLanes& io, std::uint32_t wanted) {
    const Kernel& kernel = *bound.kernel;
    const Program& p = kernel.Source();
    if (count <= 0) {
        std::memset(io.outputs, 0, sizeof io.outputs);
        return;
    }
    Lanes* outputs = io.outputs[0].c;
    for (const auto& run : KernelAccess::Unwritten(kernel)) {
        // Each run split by output slot, the slots nobody reads left as they are.
        for (int i = run.first, end = run.first + run.count; i < end;) {
            const int slotEnd = std::min(end, (i / 4 + 1) * 4);
            if (wanted >> (i / 4) & 1) std::memset(outputs + i, 0, sizeof(Lanes) * std::size_t(slotEnd - i));
            i = slotEnd;
        }
    }
    if (count > kLanes) count = kLanes;

    alignas(64) Vec4Lanes temps[kTempRegisters];
    alignas(64) Vec4Lanes scratch[kGatherSlots + 1];
    KernelContext c;
    PrepareRegisters(kernel, temps, c);
    PrepareScratch(scratch, c);
    for (int i = 0; i < p.limits.inputs && i < kInputRegisters; ++i) c.reg[kInputSlot0 + i] = io.inputs[i].c[0].v;
    for (int o = 0; o < kOutputSlots; ++o) c.reg[kOutputSlot0 + o] = io.outputs[o].c[0].v;
    c.bound = &bound;
    c.lanes = count == kLanes ? kAllLanes : (1u << count) - 1;
    c.live = c.lanes;
    c.killed = 0;
    RunSteps(bound, c);

    // Lanes past the count are never shaded: 0, as the interpreter leaves them.
    if (count < kLanes)
        for (int o = 0; o < kOutputSlots; ++o)
            if (wanted >> o & 1)
                for (Lanes& l : io.outputs[o].c) std::memset(l.v + count, 0, sizeof(float) * std::size_t(kLanes - count));
}

namespace {

// One thread's registers for the pixel batches of one bound kernel, for up to kMaxPixelBatches
// batches shaded together. A rasterizer thread shades the batches of a draw one run after another,
// so the tables of where each register lives are set up once for them, not per run; only the inputs
// and outputs move with the batches.
struct PixelRun {
    std::uint64_t binding = 0;  // BoundKernel::binding the tables are for; 0: none
    const BoundKernel* bound = nullptr;
    const Linkage* linkage = nullptr;
    struct Input {
        std::uint8_t slot;     // register slot
        std::uint8_t varying;  // the batch's varying it reads
    };
    Input inputs[kInputSlots + 2];  // the declared inputs, and the colour slots that read them unclamped
    int inputCount = 0;
    int varyingCount = 0;
    std::uint32_t saturated = 0;
    std::size_t first = 0;       // the first step to run
    std::uint8_t unwritten = 0;  // oC0 components the steps may leave alone
    int perBatch = 0;            // registers of one batch in `store`
    // Per batch: the temporaries, then the ps_2_0 colour inputs clamped on the way in, oC1..oC3,
    // oDepth, vPos and vFace.
    std::vector<Vec4Lanes> store;
    KernelContext contexts[kMaxPixelBatches];

    // After the temporaries; kScratch: the runner's (PrepareScratch).
    static constexpr int kColors = 0, kExtra = 2, kMisc = 6, kScratch = 8, kOwn = kScratch + kGatherSlots + 1;
    Vec4Lanes* Registers(int b) { return store.data() + static_cast<std::size_t>(b * perBatch); }
    Vec4Lanes& Own(int b, int which) { return Registers(b)[perBatch - kOwn + which]; }

    bool Fits(const BoundKernel& k, const Linkage& l, const PixelBatch& b) const {
        return binding != 0 && binding == k.binding && bound == &k && linkage == &l && varyingCount == b.varyingCount &&
               saturated == b.saturated;
    }

    void SetUp(const BoundKernel& k, const Linkage& l, const PixelBatch& b) {
        const Kernel& kernel = *k.kernel;
        const Program& p = kernel.Source();
        binding = k.binding;
        bound = &k;
        linkage = &l;
        varyingCount = b.varyingCount;
        saturated = b.saturated;
        const int temps = std::min(std::max(p.tempsUsed, 0), kTempRegisters);
        perBatch = temps + kOwn;
        store.resize(static_cast<std::size_t>(kMaxPixelBatches * perBatch));
        for (int i = 0; i < kMaxPixelBatches; ++i) {
            KernelContext& c = contexts[i];
            PrepareRegisters(kernel, Registers(i), c);
            PrepareScratch(&Own(i, kScratch), c);
            for (int j = 0; j < 2; ++j) c.reg[kColorSlot0 + j] = Own(i, kColors + j).c[0].v;
            for (int j = 0; j < 4; ++j) c.reg[kOutputSlot0 + 1 + j] = Own(i, kExtra + j).c[0].v;
            if (p.usesVPos) c.reg[kMiscSlot0] = Own(i, kMisc).c[0].v;
            if (p.usesVFace) c.reg[kMiscSlot0 + 1] = Own(i, kMisc + 1).c[0].v;
            c.bound = &k;
            c.lanes = kAllLanes;
            c.live = kAllLanes;
        }
        inputCount = 0;
        auto input = [&](int slot, int v) { inputs[inputCount++] = {std::uint8_t(slot), std::uint8_t(v)}; };
        for (const InputDecl& decl : p.inputs) {
            if (decl.slot < 0 || decl.slot >= kInputSlots) continue;
            const int v = l.inputVarying[decl.slot];
            if (v < 0 || v >= b.varyingCount) continue;  // stays on the zero register
            if (inputCount < kInputSlots) input(kInputSlot0 + decl.slot, v);
        }
        unwritten = std::uint8_t(~(KernelAccess::Flow(kernel) ? 0 : KernelAccess::OutputsWritten(kernel)[0]) & 0xF);
        // ps_2_0 colours that arrive clamped already skip the clamping steps: their slots read the inputs.
        first = 0;
        const std::size_t prologue = KernelAccess::Prologue(kernel);
        if (prologue > 0 && !KernelAccess::Flow(kernel)) {
            const std::vector<KernelStep>& steps = KernelAccess::Steps(kernel);
            bool clamped = true;
            for (std::size_t i = 0; i < prologue; ++i) {
                const int v = l.inputVarying[steps[i].src[0].slot - kInputSlot0];
                clamped = clamped && v >= 0 && v < b.varyingCount && (b.saturated >> v & 1);
            }
            if (clamped && prologue <= 2) {
                for (std::size_t i = 0; i < prologue; ++i)
                    input(steps[i].dst, l.inputVarying[steps[i].src[0].slot - kInputSlot0]);
                first = prologue;
            }
        }
    }

    // Points batch i's registers at its batch and output, and sets what the steps expect that may
    // have changed since the last run: temporaries read before they are written, outputs they leave
    // alone, the position and facing.
    void Prepare(int i, const Program& p, const PixelBatch& batch, PixelOutput& out) {
        KernelContext& c = contexts[i];
        for (int k = 0; k < inputCount; ++k) c.reg[inputs[k].slot] = Slot(batch.varyings[inputs[k].varying]);
        c.reg[kOutputSlot0] = out.color.c[0].v;
        c.killed = 0;
        ZeroTemps(*bound->kernel, Registers(i));
        if (unwritten)
            for (int k = 0; k < 4; ++k)
                if (unwritten & (1 << k)) Zero(out.color.c[k]);
        if (p.writesDepth) std::memset(&Own(i, kExtra + 3), 0, sizeof(Vec4Lanes));
        if (p.usesVPos) {
            Vec4Lanes& pos = Own(i, kMisc);
            std::memset(&pos, 0, sizeof pos);
            for (int l = 0; l < kLanes; ++l) {
                pos.c[0].v[l] = float(batch.x0 + (l & 3));
                pos.c[1].v[l] = float(batch.y0 + (l >> 2));
            }
        }
        if (p.usesVFace) {
            const float face = batch.frontFacing ? 1.0f : -1.0f;
            for (Lanes& l : Own(i, kMisc + 1).c)
                for (float& x : l.v) x = face;
        }
    }
};

}  // namespace

void RunPixelKernels(const BoundKernel& bound, const Linkage& linkage, const PixelBatch* const* batches,
                     PixelOutput* const* outs, int count) {
    if (count <= 0) return;
    // Initial-exec: the library is loaded with the program, and the general model costs a call.
    thread_local std::unique_ptr<PixelRun> local __attribute__((tls_model("initial-exec")));
    if (!local) local = std::make_unique<PixelRun>();
    PixelRun& run = *local;
    if (!run.Fits(bound, linkage, *batches[0])) run.SetUp(bound, linkage, *batches[0]);
    const Kernel& kernel = *bound.kernel;
    const Program& p = kernel.Source();
    for (int done = 0; done < count; done += kMaxPixelBatches) {
        const int n = std::min(count - done, kMaxPixelBatches);
        for (int i = 0; i < n; ++i) run.Prepare(i, p, *batches[done + i], *outs[done + i]);
        if (const JitCode* jit = bound.jit ? kernel.Jit() : nullptr) {
            const std::vector<KernelStep>& steps = KernelAccess::Steps(kernel);
            for (std::size_t s = run.first; s < KernelAccess::Prologue(kernel); ++s) steps[s].fnMany(steps[s], run.contexts, n);
            for (int i = 0; i < n; ++i) jit->Run(run.contexts[i]);
        } else if (KernelAccess::Dynamic(kernel)) {
            const std::vector<KernelStep>& steps = KernelAccess::Steps(kernel);
            for (std::size_t s = run.first; s < KernelAccess::Prologue(kernel); ++s) steps[s].fnMany(steps[s], run.contexts, n);
            RunDynamic(bound, run.contexts, n);
            for (std::size_t s = KernelAccess::Epilogue(kernel); s < steps.size(); ++s) steps[s].fnMany(steps[s], run.contexts, n);
            // A block whose budget ran out never ran the last instruction, the move into oC0 that
            // the steps before it write in its place: like the interpreter's, its oC0 stays 0.
            if (KernelAccess::ForwardedColor(kernel))
                for (int i = 0; i < n; ++i)
                    if (run.contexts[i].stopped)
                        for (Lanes& l : outs[done + i]->color.c) Zero(l);
        } else if (KernelAccess::Flow(kernel)) {
            for (int i = 0; i < n; ++i) RunSteps(bound, run.contexts[i], run.first);
        } else {
            const std::vector<KernelStep>& steps = KernelAccess::Steps(kernel);
            for (std::size_t s = run.first; s < steps.size(); ++s) steps[s].fnMany(steps[s], run.contexts, n);
        }
        for (int i = 0; i < n; ++i) {
            PixelOutput& out = *outs[done + i];
            out.killed = run.contexts[i].killed;
            out.writesDepth = p.writesDepth;
            if (p.writesDepth) out.depth = run.Own(i, PixelRun::kExtra + 3).c[0];
        }
    }
}

void RunPixelKernel(const BoundKernel& bound, const Linkage& linkage, const PixelBatch& batch, PixelOutput& out) {
    const PixelBatch* batches[1] = {&batch};
    PixelOutput* outs[1] = {&out};
    RunPixelKernels(bound, linkage, batches, outs, 1);
}

}  // namespace standin::shader
