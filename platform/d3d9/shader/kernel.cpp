// The shader compiler: decoded instructions -> steps, the binding of a draw's constants and
// samplers, and the two stage runners. The steps themselves are in kernel_steps.inc.
#include "d3d9/shader/kernel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "d3d9/environment.h"
#include "d3d9/shader/jit.h"
#include "d3d9/shader/kernel_steps.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    static std::size_t Epilogue(const Kernel& k) { return k.epilogue_; }
};

namespace {

constexpr std::uint32_t kAllLanes = (1u << kLanes) - 1;

// >> Instruction sets

StepFns Pick(Isa isa, const KernelStep& step) {
    switch (isa) {
    case Isa::Avx2: return PickAvx2(step);
    case Isa::Avx512: return PickAvx512(step);
    default: return PickPortable(step);
    }
}

std::atomic<int> kernelsEnabled{-1};  // -1: not yet read from the environment

// >> Compiling

// The register slot behind an operand, as the interpreter's Machine::Reg finds it; the zero slot
// where it finds none.
int SlotOf(const Program& p, RegType type, int index) {
    switch (type) {
    case RegType::Temp: return index >= 0 && index < kTempRegisters ? kTempSlot0 + index : kZeroSlot;
    case RegType::Input: return index >= 0 && index < p.limits.inputs ? kInputSlot0 + index : kZeroSlot;
    case RegType::Addr:  // ps_2_0 t#; a0 in a vertex shader is no value register
        return p.pixel && index >= 0 && index < 8 ? kInputSlot0 + kTexCoordInputSlot + index : kZeroSlot;
    case RegType::Misc: return index >= 0 && index < 2 ? kMiscSlot0 + index : kZeroSlot;
    case RegType::RastOut:
    case RegType::AttrOut:
    case RegType::Output: {
        const int slot = OutputSlot(p.IsSm3(), type, index);
        return slot >= 0 ? kOutputSlot0 + slot : kZeroSlot;
    }
    case RegType::ColorOut: return index >= 0 && index < 4 ? kOutputSlot0 + index : kZeroSlot;
    case RegType::DepthOut: return kDepthOutSlot;
    default: return kZeroSlot;
    }
}

// Components of source `s` that channels `channels` of the instruction read, as a mask.
std::uint8_t Swizzled(std::uint8_t swizzle, std::uint8_t channels) {
    std::uint8_t taken = 0;
    for (int k = 0; k < 4; ++k)
        if (channels & (1 << k)) taken |= std::uint8_t(1 << SwizzleComponent(swizzle, k));
    return taken;
}

// Calls `read(temp, components)` for every temporary component the instruction's result (or
// effect) can depend on, with its write mask and swizzles.
template <class F>
void TempReads(const Instruction& in, F read) {
    const std::uint8_t m = in.dest.mask;
    auto src = [&](const Source& s, std::uint8_t channels, int offset = 0) {
        const int index = s.index + offset;
        if (s.type == RegType::Temp && index >= 0 && index < kTempRegisters && channels)
            read(index, Swizzled(s.swizzle, channels));
    };
    switch (in.op) {
    case Op::Mov: case Op::Add: case Op::Sub: case Op::Mul: case Op::Mad: case Op::Min: case Op::Max:
    case Op::Slt: case Op::Sge: case Op::Abs: case Op::Frc: case Op::Lrp: case Op::Cmp: case Op::Dsx:
    case Op::Dsy: case Op::SetP: case Op::MovA:
        for (int i = 0; i < in.sourceCount && i < 3; ++i) src(in.src[i], m);
        break;
    case Op::Sgn: src(in.src[0], m); break;  // the SM2 form's scratch registers play no part
    case Op::Dp3: src(in.src[0], 7); src(in.src[1], 7); break;
    case Op::Dp4: src(in.src[0], 0xF); src(in.src[1], 0xF); break;
    case Op::Dp2Add: src(in.src[0], 3); src(in.src[1], 3); src(in.src[2], 1); break;
    case Op::Rcp: case Op::Rsq: case Op::Exp: case Op::ExpP: case Op::Log: case Op::LogP: case Op::SinCos:
        src(in.src[0], 1);
        break;
    case Op::Pow: case Op::IfC: case Op::BreakC: src(in.src[0], 1); src(in.src[1], 1); break;
    case Op::M4x4: case Op::M4x3: case Op::M3x4: case Op::M3x3: case Op::M3x2: {
        const OpInfo& info = InfoOf(in.op);
        const std::uint8_t columns = info.matrixColumns == 4 ? 0xF : 7;
        src(in.src[0], columns);
        for (int r = 0; r < info.matrixRows; ++r)
            if (m & (1 << r)) src(in.src[1], columns, r);
        break;
    }
    case Op::Crs: src(in.src[0], 7); src(in.src[1], 7); break;
    case Op::Dst: src(in.src[0], 6); src(in.src[1], 0xA); break;
    case Op::Nrm: src(in.src[0], std::uint8_t(7 | m)); break;
    case Op::Lit: src(in.src[0], 0xB); break;
    case Op::TexKill:
        if (in.dest.type == RegType::Temp && in.dest.index < kTempRegisters) read(in.dest.index, m);
        break;
    default:  // texture reads (their samplers may use every coordinate) and anything else: all of it
        for (int i = 0; i < in.sourceCount && i < 4; ++i) src(in.src[i], 0xF);
        break;
    }
}

// Which components of the temporaries may be read before they are written, so that they must start
// at 0 as the interpreter's do. Only writes at the top level of the main body count as made (every
// lane, always run before what follows); reads count anywhere, a subroutine's at each call.
void ReadBeforeWritten(const Program& p, std::uint8_t zero[kTempRegisters]) {
    std::fill(zero, zero + kTempRegisters, std::uint8_t{0});
    // What each subroutine reads, with the subroutines it calls.
    const std::size_t subs = p.subroutines.size();
    std::vector<std::array<std::uint8_t, kTempRegisters>> reads(subs);
    std::vector<std::vector<std::size_t>> callees(subs);
    auto subIndex = [&](int label) -> int {
        for (std::size_t i = 0; i < subs; ++i)
            if (p.subroutines[i].label == label) return int(i);
        return -1;
    };
    for (std::size_t i = 0; i < subs; ++i) {
        reads[i].fill(0);
        for (int pc = p.subroutines[i].begin; pc < p.subroutines[i].end; ++pc) {
            const Instruction& in = p.code[std::size_t(pc)];
            TempReads(in, [&](int t, std::uint8_t c) { reads[i][std::size_t(t)] |= c; });
            if (in.op == Op::Call || in.op == Op::CallNz)
                if (const int callee = subIndex(in.src[0].index); callee >= 0) callees[i].push_back(std::size_t(callee));
        }
    }
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t i = 0; i < subs; ++i)
            for (std::size_t callee : callees[i])
                for (std::size_t t = 0; t < kTempRegisters; ++t) {
                    const std::uint8_t more = std::uint8_t(reads[i][t] | reads[callee][t]);
                    if (more != reads[i][t]) reads[i][t] = more, changed = true;
                }
    }
    std::uint8_t written[kTempRegisters] = {};
    int depth = 0;
    for (int pc = 0; pc < p.mainEnd && pc < int(p.code.size()); ++pc) {
        const Instruction& in = p.code[std::size_t(pc)];
        TempReads(in, [&](int t, std::uint8_t c) { zero[t] |= std::uint8_t(c & ~written[t]); });
        switch (in.op) {
        case Op::If: case Op::IfC: case Op::Loop: case Op::Rep: ++depth; break;
        case Op::EndIf: case Op::EndLoop: case Op::EndRep: --depth; break;
        case Op::Call:
        case Op::CallNz:
            if (const int sub = subIndex(in.src[0].index); sub >= 0)
                for (int t = 0; t < kTempRegisters; ++t) zero[t] |= std::uint8_t(reads[std::size_t(sub)][std::size_t(t)] & ~written[t]);
            break;
        default:
            if (depth == 0 && !in.predicated && in.hasDest && in.dest.type == RegType::Temp && !in.dest.relative &&
                in.dest.index < kTempRegisters && in.op != Op::TexKill)
                written[in.dest.index] |= in.dest.mask;
            break;
        }
    }
}

// Instructions whose effect depends on the lane: the runner keeps their lane masks.
bool NeedsRunner(const Program& p) {
    for (const Instruction& in : p.code) {
        if (in.predicated || in.dest.relative) return true;
        for (int i = 0; i < in.sourceCount && i < 4; ++i)
            if (in.src[i].relative) return true;
        switch (in.op) {
        case Op::IfC: case Op::Break: case Op::BreakC: case Op::BreakP: case Op::SetP: case Op::MovA: return true;
        case Op::If: if (in.src[0].type != RegType::ConstBool) return true; break;
        case Op::CallNz: if (in.src[1].type != RegType::ConstBool) return true; break;
        default: break;
        }
    }
    return false;
}

// >> Steps of the runner's own, the same on every instruction set

template <class F>
inline std::uint32_t LaneMask(const float* a, const float* b, F f) {
#if defined(__SSE2__)
    // Four lanes at a time: f on vectors is the same ordered comparison as on floats.
    std::uint32_t m = 0;
    for (int l = 0; l < kLanes; l += 4)
        m |= std::uint32_t(_mm_movemask_ps(f(_mm_loadu_ps(a + l), _mm_loadu_ps(b + l)))) << l;
    return m;
#else
    std::uint32_t m = 0;
    for (int l = 0; l < kLanes; ++l) m |= std::uint32_t(f(a[l], b[l])) << l;
    return m;
#endif
}

// Lanes where a `code` b holds, the comparison picked once for all of them.
std::uint32_t HoldsMask(int code, const float* a, const float* b) {
#if defined(__SSE2__)
    // a != b holds for NaNs, as the unordered comparison does; the others are ordered.
    switch (Compare(code)) {
    case Compare::Gt: return LaneMask(a, b, [](__m128 x, __m128 y) { return _mm_cmpgt_ps(x, y); });
    case Compare::Eq: return LaneMask(a, b, [](__m128 x, __m128 y) { return _mm_cmpeq_ps(x, y); });
    case Compare::Ge: return LaneMask(a, b, [](__m128 x, __m128 y) { return _mm_cmpge_ps(x, y); });
    case Compare::Lt: return LaneMask(a, b, [](__m128 x, __m128 y) { return _mm_cmplt_ps(x, y); });
    case Compare::Ne: return LaneMask(a, b, [](__m128 x, __m128 y) { return _mm_cmpneq_ps(x, y); });
    case Compare::Le: return LaneMask(a, b, [](__m128 x, __m128 y) { return _mm_cmple_ps(x, y); });
    }
#else
    switch (Compare(code)) {
    case Compare::Gt: return LaneMask(a, b, [](float x, float y) { return x > y; });
    case Compare::Eq: return LaneMask(a, b, [](float x, float y) { return x == y; });
    case Compare::Ge: return LaneMask(a, b, [](float x, float y) { return x >= y; });
    case Compare::Lt: return LaneMask(a, b, [](float x, float y) { return x < y; });
    case Compare::Ne: return LaneMask(a, b, [](float x, float y) { return x != y; });
    case Compare::Le: return LaneMask(a, b, [](float x, float y) { return x <= y; });
    }
#endif
    return 0;
}

// Component k of an operand, lane by lane, modifier applied.
void Component(const KernelOperand& o, const KernelContext& c, int k, float out[kLanes]) {
    if (o.shape == Shape::Const) {
        const float x = c.bound->scalars[o.scalar[k]];
        for (int l = 0; l < kLanes; ++l) out[l] = x;
        return;
    }
    const float* r = c.reg[o.slot] + (o.shape == Shape::Plain ? k : o.comp[k]) * kLanes;
#if defined(__SSE2__)
    const __m128 andMask = _mm_castsi128_ps(_mm_set1_epi32(int(o.andMask)));
    const __m128 xorMask = _mm_castsi128_ps(_mm_set1_epi32(int(o.xorMask)));
    for (int l = 0; l < kLanes; l += 4) _mm_storeu_ps(out + l, _mm_xor_ps(_mm_and_ps(_mm_loadu_ps(r + l), andMask), xorMask));
#else
    for (int l = 0; l < kLanes; ++l) {
        std::uint32_t bits;
        std::memcpy(&bits, r + l, 4);
        bits = (bits & o.andMask) ^ o.xorMask;
        std::memcpy(out + l, &bits, 4);
    }
#endif
}

// The lanes in `keep` of `to` get `from`'s values back.
inline void Restore(float* to, const float* from, std::uint32_t keep) {
#if defined(__SSE2__)
    for (int l = 0; l < kLanes; l += 4) {
        const unsigned m = (keep >> l) & 0xF;
        if (!m) continue;
        const __m128i bits = _mm_set_epi32(m & 8 ? -1 : 0, m & 4 ? -1 : 0, m & 2 ? -1 : 0, m & 1 ? -1 : 0);
        const __m128 mask = _mm_castsi128_ps(bits);
        _mm_storeu_ps(to + l, _mm_or_ps(_mm_and_ps(mask, _mm_loadu_ps(from + l)), _mm_andnot_ps(mask, _mm_loadu_ps(to + l))));
    }
#else
    for (std::uint32_t m = keep; m; m &= m - 1) {
        const int l = __builtin_ctz(m);
        to[l] = from[l];
    }
#endif
}

// Lanes where the step may write component k: the running lanes, narrowed by its predicate.
inline std::uint32_t WriteLanes(const KernelStep& s, const KernelContext& c, int k) {
    if (!s.predicated) return c.exec;
    const std::uint32_t p = c.pred[s.predicate[k]];
    return c.exec & (s.predicateNot ? ~p & kAllLanes : p);
}

// c[n + a0.comp], c[n + aL], v[n + aL]: outside the file reads 0.
void GatherStep(const KernelStep& s, KernelContext& c) {
    const KernelStep::Gather& g = s.gather;
    const KernelOperand& o = s.src[0];
    const Program& p = c.bound->kernel->Source();
    float* out = c.reg[s.dst];
    const int size = g.constant ? p.limits.consts : p.limits.inputs;
    const float* constants = c.bound->constants.data();
    for (int l = 0; l < kLanes; ++l) {
        const int n = g.index + (g.direct ? 0 : g.loopCounter ? c.aL : c.a0[g.component][l]);
        const bool inside = n >= 0 && n < size;
        for (int k = 0; k < 4; ++k) {
            float x = 0.0f;
            if (inside) x = g.constant ? constants[std::size_t(n) * 4 + o.comp[k]] : c.reg[kInputSlot0 + n][o.comp[k] * kLanes + l];
            out[k * kLanes + l] = x;
        }
    }
    if (o.andMask == ~0u && o.xorMask == 0) return;
    for (int i = 0; i < 4 * kLanes; ++i) {
        const float x = out[i];
        out[i] = o.xorMask == 0 ? std::fabs(x) : o.andMask == ~0u ? -x : -std::fabs(x);
    }
}

void SetPStep(const KernelStep& s, KernelContext& c) {
    alignas(64) float a[kLanes], b[kLanes];
    for (int k = 0; k < 4; ++k) {
        if (!(s.mask & (1 << k))) continue;
        const std::uint32_t m = WriteLanes(s, c, k);
        Component(s.src[0], c, k, a);
        Component(s.src[1], c, k, b);
        const std::uint32_t cond = HoldsMask(s.control, a, b);
        c.pred[k] = (c.pred[k] & ~m) | (cond & m);
    }
}

void MovAStep(const KernelStep& s, KernelContext& c) {
    alignas(64) float a[kLanes];
    for (int k = 0; k < 4; ++k) {
        if (!(s.mask & (1 << k))) continue;
        const std::uint32_t m = WriteLanes(s, c, k);
        Component(s.src[0], c, k, a);
        for (int l = 0; l < kLanes; ++l) {
            if (!((m >> l) & 1)) continue;
            // Round to nearest, halves away from zero; clamp so the conversion is defined.
            float x = a[l];
            x = std::isnan(x) ? 0.0f : x < -65536.0f ? -65536.0f : x > 65536.0f ? 65536.0f : x;
            const float rounded = std::floor(std::fabs(x) + 0.5f);
            c.a0[k][l] = int(x < 0 ? -rounded : rounded);
        }
    }
}

template <StepFn F>
void EachContext(const KernelStep& s, KernelContext* contexts, int count) {
    for (int b = 0; b < count; ++b) F(s, contexts[b]);
}

class Compiler {
public:
    // `runner`: run the flow control on the runner even when the constants alone decide it.
    // `gatherConstants`: read the application's constants through gathers from the bound file, for
    // programs that read more constant components than a binding holds.
    Compiler(const Program& p, Kernel& k, bool runner, bool gatherConstants = false)
        : p_(p), k_(k), dynamic_(runner || gatherConstants || NeedsRunner(p)), gatherConstants_(gatherConstants) {}

    bool Run() {
        // A straight program longer than the budget of executed instructions stops where the
        // runner counts it out.
        if (!p_.usesFlowControl && p_.mainEnd > kMaxExecutedInstructions) dynamic_ = true;
        const bool flow = p_.usesFlowControl || dynamic_;
        KernelAccess::Flow(k_) = flow;
        KernelAccess::Dynamic(k_) = dynamic_;
        // With flow control every body is compiled, subroutines included; Bind or the runner picks
        // what runs.
        const int end = flow ? int(p_.code.size()) : p_.mainEnd;
        auto& stepOf = KernelAccess::StepOf(k_);
        for (int pc = 0; pc < end; ++pc) {
            const std::size_t before = KernelAccess::Steps(k_).size();
            op_ = KernelOp{};
            if (!Instruction(p_.code[std::size_t(pc)])) return false;
            const std::size_t after = KernelAccess::Steps(k_).size();
            if (flow) stepOf.push_back(after > before ? std::int32_t(before) : -1);
            if (dynamic_) {
                op_.op = p_.code[std::size_t(pc)].op;
                op_.step = std::int32_t(before);
                op_.steps = std::int32_t(after - before);
                KernelAccess::Ops(k_).push_back(op_);
            }
        }
        std::uint8_t zero[kTempRegisters];
        ReadBeforeWritten(p_, zero);
        for (int t = 0; t < p_.tempsUsed && t < kTempRegisters; ++t) zero_[t] = zero[t];
        // What runs is known only when bound or run: every output is cleared.
        if (flow) cleared_ = true;
        KernelAccess::Epilogue(k_) = KernelAccess::Steps(k_).size();
        if (!p_.pixel) Finish();
        if (p_.pixel && !p_.IsSm3()) KernelAccess::Prologue(k_) = ClampColors();
        if (dynamic_) StraightRuns();
        if (p_.pixel && (!flow || dynamic_)) ForwardColor();
        if (p_.pixel && (!flow || dynamic_) && !FoldTextureMuls()) return false;
        ZeroRuns();
        if (dynamic_) Segments();
        // Traces index steps in 16 bits; the runner does not.
        if (!dynamic_ && flow && KernelAccess::Steps(k_).size() > 0xFFFF) return false;
        return KernelAccess::Scalars(k_).size() <= std::size_t(kMaxKernelScalars);
    }

    bool TooManySteps() const { return !dynamic_ && KernelAccess::Steps(k_).size() > 0xFFFF; }
    bool TooManyScalars() const { return KernelAccess::Scalars(k_).size() > std::size_t(kMaxKernelScalars); }

private:
    // On the runner: for each instruction, whether it runs in a straight run of the main body (the
    // top level, no flow control, predication or relative destination); for each step, its instruction.
    void StraightRuns() {
        const auto& ops = KernelAccess::Ops(k_);
        straight_.assign(ops.size(), false);
        stepPc_.assign(KernelAccess::Steps(k_).size(), -1);
        for (std::size_t pc = 0; pc < ops.size(); ++pc)
            for (int i = 0; i < ops[pc].steps; ++i) stepPc_[std::size_t(ops[pc].step + i)] = int(pc);
        int depth = 0;
        for (int pc = 0; pc < p_.mainEnd; ++pc) {
            const KernelOp& op = ops[std::size_t(pc)];
            const bool flow = InfoOf(op.op).flags & kFlow;
            if (op.op == Op::If || op.op == Op::IfC || op.op == Op::Loop || op.op == Op::Rep) ++depth;
            straight_[std::size_t(pc)] = depth == 0 && !flow && !op.relativeDst &&
                                         !(op.own && KernelAccess::Steps(k_)[std::size_t(op.step + op.steps - 1)].predicated);
            if (op.op == Op::EndIf || op.op == Op::EndLoop || op.op == Op::EndRep) --depth;
        }
    }

    // Drops steps [first, first + count), each the one step of its instruction, keeping the
    // runner's records in step.
    void EraseSteps(std::size_t first, std::size_t count) {
        auto& steps = KernelAccess::Steps(k_);
        steps.erase(steps.begin() + std::ptrdiff_t(first), steps.begin() + std::ptrdiff_t(first + count));
        if (!dynamic_) return;
        const auto f = std::int32_t(first), n = std::int32_t(count);
        for (KernelOp& op : KernelAccess::Ops(k_)) {
            if (op.step >= f + n) {
                op.step -= n;
            } else if (op.step >= f && op.steps > 0) {
                op.step = f;
                op.steps = 0;
                op.own = false;
            } else if (op.step > f) {
                op.step = f;
            }
        }
        stepPc_.erase(stepPc_.begin() + std::ptrdiff_t(first), stepPc_.begin() + std::ptrdiff_t(first + count));
    }

    // The usual last instruction, mov oC0, r#: the steps that make r# write oC0 instead and the move
    // goes, when r# is whole before it is read, oC0 is written nowhere else and r# is not used after.
    void ForwardColor() {
        auto& steps = KernelAccess::Steps(k_);
        if (steps.empty()) return;
        // On the runner the main body's last step is followed by the subroutines': it must be the
        // last instruction's, in a straight run.
        std::size_t at = steps.size() - 1;
        if (dynamic_) {
            if (p_.mainEnd < 1) return;
            const KernelOp& op = KernelAccess::Ops(k_)[std::size_t(p_.mainEnd - 1)];
            if (!straight_[std::size_t(p_.mainEnd - 1)] || !op.own || op.steps != 1) return;
            at = std::size_t(op.step);
        }
        const KernelStep& last = steps[at];
        const int out = kOutputSlot0;
        const int t = last.src[0].slot;
        if (last.op != Op::Mov || last.dst != out || last.mask != kFullMask || last.saturate ||
            last.src[0].shape != Shape::Plain || t < kTempSlot0 || t >= kTempSlot0 + kTempRegisters ||
            zero_[t - kTempSlot0])
            return;
        for (std::size_t i = 0; i < steps.size(); ++i)
            if (i != at && steps[i].dst == out) return;
        EraseSteps(at, 1);
        for (KernelStep& s : steps) {
            if (s.dst == t) s.dst = std::uint8_t(out);
            for (KernelOperand& o : s.src)
                if (o.shape != Shape::Const && o.slot == t) o.slot = std::uint8_t(out);
        }
        for (KernelOp& op : KernelAccess::Ops(k_))
            for (KernelOperand* o : {&op.a, &op.b})
                if (o->shape != Shape::Const && o->slot == t) o->slot = std::uint8_t(out);
        auto& slots = KernelAccess::Slots(k_);
        slots.erase(std::remove(slots.begin(), slots.end(), std::uint8_t(t)), slots.end());
    }

    // The usual texld r#, then mul r#, r#, x (x a plain register other than r# or a constant),
    // once or twice: the multiplies join the texld's step, which stores r# once. Each multiplies as
    // its own step would, in the same order.
    bool FoldTextureMuls() {
        auto& steps = KernelAccess::Steps(k_);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            KernelStep& t = steps[i];
            if (t.op != Op::TexLd || (t.control & kTexLdProject) || t.mask != kFullMask || t.saturate ||
                t.texSwizzle != kIdentitySwizzle)
                continue;
            std::size_t folded = 0;
            while (t.muls < 2 && i + 1 + folded < steps.size()) {
                // On the runner: instructions one after the other, in a straight run, a step each.
                if (dynamic_ && !(stepPc_[i] >= 0 && straight_[std::size_t(stepPc_[i])] &&
                                  stepPc_[i + 1 + folded] == stepPc_[i] + 1 + int(folded) &&
                                  straight_[std::size_t(stepPc_[i + 1 + folded])] &&
                                  KernelAccess::Ops(k_)[std::size_t(stepPc_[i + 1 + folded])].steps == 1))
                    break;
                const KernelStep& m = steps[i + 1 + folded];
                const KernelOperand& x = m.src[1];
                if (m.op != Op::Mul || m.saturate || m.dst != t.dst || m.src[0].shape != Shape::Plain ||
                    m.src[0].slot != t.dst || !(x.shape == Shape::Const || (x.shape == Shape::Plain && x.slot != t.dst)))
                    break;
                t.src[1 + t.muls] = x;
                t.mulMask[t.muls++] = m.mask;
                ++folded;
            }
            if (!folded) continue;
            EraseSteps(i + 1, folded);
            const StepFns fns = Pick(k_.InstructionSet(), t);
            if (!fns.one) return false;
            t.fn = fns.one;
            t.fnMany = fns.many;
        }
        return true;
    }

    // ps_2_0 colour inputs arrive clamped to [0, 1]: saturating moves into their own slots come first.
    std::size_t ClampColors() {
        auto& steps = KernelAccess::Steps(k_);
        const std::size_t body = steps.size();
        for (int i = 0; i < 2; ++i) {
            if (!(colorsRead_ & (1 << i))) continue;
            KernelStep s;
            s.op = Op::Mov;
            s.mask = kFullMask;
            s.saturate = true;
            s.dst = std::uint8_t(kColorSlot0 + i);
            s.src[0].shape = Shape::Plain;
            s.src[0].slot = std::uint8_t(kInputSlot0 + i);
            Add(s);
        }
        std::rotate(steps.begin(), steps.begin() + std::ptrdiff_t(body), steps.end());
        // The instructions' steps moved up by the clamps in front of them.
        const std::size_t added = steps.size() - body;
        for (std::int32_t& step : KernelAccess::StepOf(k_))
            if (step >= 0) step += std::int32_t(added);
        for (KernelOp& op : KernelAccess::Ops(k_)) op.step += std::int32_t(added);
        KernelAccess::Epilogue(k_) += added;
        return added;
    }

    void Finish() {
        const std::uint8_t* written = KernelAccess::OutputsWritten(k_);
        // Before 3.0, oD0 and oD1 are colours clamped to [0, 1]: a saturating move onto themselves.
        // Components never written stay 0, which the clamp keeps.
        if (!p_.IsSm3())
            for (int slot = 1; slot <= 2; ++slot) {
                if (!written[slot]) continue;
                KernelStep s;
                s.op = Op::Mov;
                s.mask = written[slot];
                s.saturate = true;
                s.dst = std::uint8_t(kOutputSlot0 + slot);
                s.src[0].shape = Shape::Plain;
                s.src[0].slot = s.dst;
                Add(s);
            }
        auto& runs = KernelAccess::Unwritten(k_);
        for (int i = 0; i < kOutputSlots * 4; ++i) {
            if (!cleared_ && (written[i / 4] & (1 << (i % 4)))) continue;
            if (!runs.empty() && runs.back().first + runs.back().count == i) ++runs.back().count;
            else runs.push_back({std::uint16_t(i), 1});
        }
    }

    // The components of each temporary to clear before the steps run, in runs of Lanes.
    void ZeroRuns() {
        auto& runs = KernelAccess::Zeroed(k_);
        for (int i = 0; i < kTempRegisters * 4; ++i) {
            if (!(zero_[i / 4] & (1 << (i % 4)))) continue;
            if (!runs.empty() && runs.back().first + runs.back().count == i) ++runs.back().count;
            else runs.push_back({std::uint16_t(i), 1});
        }
    }

    // The main body cut where straight runs at the top level meet flow control.
    void Segments() {
        auto& segments = KernelAccess::Segments(k_);
        for (int pc = 0; pc < p_.mainEnd; ++pc) {
            const bool straight = straight_[std::size_t(pc)];
            if (!segments.empty() && segments.back().straight == straight) segments.back().end = pc + 1;
            else segments.push_back({pc, pc + 1, straight});
        }
    }

    // Flow control on the runner: where it goes and what it tests.
    bool RunnerFlow(const shader::Instruction& in) {
        op_.control = in.control;
        op_.match = in.match;
        op_.end = in.end;
        auto condition = [&](const Source& c) {
            op_.boolConstant = c.type == RegType::ConstBool;
            op_.index = c.index;
            op_.conditionComp = std::uint8_t(SwizzleComponent(c.swizzle, 0));
            op_.conditionNot = c.modifier == SrcMod::Not;
        };
        gathers_ = 0;
        switch (in.op) {
        case Op::If:
        case Op::BreakP: condition(in.src[0]); break;
        case Op::CallNz: condition(in.src[1]); [[fallthrough]];
        case Op::Call:
            if (const Program::Subroutine* sub = p_.FindSubroutine(in.src[0].index)) {
                op_.subBegin = sub->begin;
                op_.subEnd = sub->end;
            }
            break;
        case Op::IfC:
        case Op::BreakC: {
            if (!Operand(in.src[0], 0, op_.a) || !Operand(in.src[1], 0, op_.b)) return false;
            // The comparison reads its registers as the steps do: each slot must point somewhere.
            for (const KernelOperand* o : {&op_.a, &op_.b})
                if (o->shape != Shape::Const) UseSlot(o->slot);
            return true;
        }
        case Op::Loop: op_.index = in.src[1].index; break;
        case Op::Rep: op_.index = in.src[0].index; break;
        default: break;
        }
        return true;
    }

    bool Instruction(const shader::Instruction& in) {
        if (in.op == Op::Nop) return true;
        if (InfoOf(in.op).flags & kFlow) return dynamic_ ? RunnerFlow(in) : UniformFlow(in);
        if (!dynamic_ && (in.predicated || in.op == Op::MovA || in.op == Op::SetP || in.dest.relative)) return false;
        gathers_ = 0;

        KernelStep s;
        s.op = in.op;
        s.pixel = p_.pixel;
        s.mask = in.dest.mask;
        s.saturate = in.dest.saturate;
        s.control = in.control;
        if (in.predicated) {
            s.predicated = true;
            s.predicateNot = in.predicate.modifier == SrcMod::Not;
            for (int k = 0; k < 4; ++k) s.predicate[k] = std::uint8_t(SwizzleComponent(in.predicate.swizzle, k));
        }
        int dst = SlotOf(p_, in.dest.type, in.dest.index);
        if (in.dest.relative) {
            dst = kRelativeDstSlot;
            op_.relativeDst = true;
            op_.dstIndex = in.dest.index;
        }
        s.dst = std::uint8_t(dst);

        if (in.op == Op::SetP || in.op == Op::MovA) {
            // p0 and a0 live in the context; these steps keep their own lane masks.
            if (!Operand(in.src[0], 0, s.src[0]) || (in.op == Op::SetP && !Operand(in.src[1], 0, s.src[1]))) return false;
            s.dst = kZeroSlot;
            s.fn = in.op == Op::SetP ? &SetPStep : &MovAStep;
            s.fnMany = in.op == Op::SetP ? &EachContext<SetPStep> : &EachContext<MovAStep>;
            Own(s);
            return true;
        }
        if (in.op == Op::TexKill) {
            Source self;
            self.type = in.dest.type;
            self.index = in.dest.index;
            if (!Operand(self, 0, s.src[0])) return false;
            return Add(s);
        }
        // The interpreter drops a store with no register behind it; the step would compute nothing.
        const bool stored = dst != kZeroSlot;

        switch (in.op) {
        case Op::TexLd:
        case Op::TexLdL:
        case Op::TexLdD:
            if (!Operand(in.src[0], 0, s.src[0])) return false;
            s.sampler = std::uint8_t(in.src[1].index & 15);
            s.texType = p_.SamplerType(in.src[1].index);
            s.control = in.control;
            s.texSwizzle = in.src[1].swizzle;
            if (in.op == Op::TexLdD && (!Operand(in.src[2], 0, s.src[2]) || !Operand(in.src[3], 0, s.src[3])))
                return false;
            break;
        case Op::M4x4:
        case Op::M4x3:
        case Op::M3x4:
        case Op::M3x3:
        case Op::M3x2:
            s.rows = std::uint8_t(in.op == Op::M4x4 || in.op == Op::M3x4 ? 4 : in.op == Op::M3x2 ? 2 : 3);
            if (!Operand(in.src[0], 0, s.src[0])) return false;
            for (int r = 0; r < s.rows; ++r)
                if (!Operand(in.src[1], r, s.src[1 + r])) return false;
            break;
        default: {
            // The SM2 forms of sincos and sgn name two scratch registers that play no part.
            const int n = in.op == Op::SinCos || in.op == Op::Sgn ? 1 : in.sourceCount;
            for (int i = 0; i < n && i < 3; ++i)
                if (!Operand(in.src[i], 0, s.src[i])) return false;
            break;
        }
        }
        Wrote(in.dest, dst);
        if (!stored) return true;
        return Add(s);
    }

    // A step of the runner's own (no per-instruction-set forms).
    void Own(KernelStep& s) {
        KernelAccess::Steps(k_).push_back(s);
        op_.own = true;
        Use(s);
    }

    void UseSlot(int slot) {
        auto& slots = KernelAccess::Slots(k_);
        for (std::uint8_t u : slots)
            if (u == slot) return;
        slots.push_back(std::uint8_t(slot));
    }

    void Use(const KernelStep& s) {
        auto use = [&](int slot) { UseSlot(slot); };
        use(s.dst);
        for (const KernelOperand& o : s.src)
            if (o.shape != Shape::Const) use(o.slot);
        // A relative input read may reach any input register: each must read something.
        if (s.fn == &GatherStep && !s.gather.constant)
            for (int i = 0; i < p_.limits.inputs && i < kInputSlots; ++i) use(kInputSlot0 + i);
    }

    // Flow control Bind can follow with the constants alone.
    static bool UniformFlow(const shader::Instruction& in) {
        switch (in.op) {
        case Op::If: return in.src[0].type == RegType::ConstBool;
        case Op::CallNz: return in.src[1].type == RegType::ConstBool;
        case Op::Else:
        case Op::EndIf:
        case Op::Loop:
        case Op::EndLoop:
        case Op::Rep:
        case Op::EndRep:
        case Op::Call:
        case Op::Ret:
        case Op::Label: return true;
        default: return false;  // ifc, break, breakc, breakp: conditions per lane
        }
    }

    bool Add(KernelStep& s) {
        for (int k = 0; k < 4; ++k)
            if (s.mask == (1 << k) && !s.saturate) s.single = std::int8_t(k);
        const StepFns fns = Pick(k_.InstructionSet(), s);
        s.fn = fns.one;
        s.fnMany = fns.many;
        if (!s.fn) return false;
        KernelAccess::Steps(k_).push_back(s);
        op_.own = true;
        Use(s);
        return true;
    }

    // Fills `o` for source `s` (register index + offset, for matrix rows); notes temps read early.
    bool Operand(const Source& s, int offset, KernelOperand& o) {
        if (s.relative) return dynamic_ && Gather(s, offset, o);
        const int index = s.index + offset;
        int comp[4];
        for (int k = 0; k < 4; ++k) comp[k] = SwizzleComponent(s.swizzle, k);
        if (s.type == RegType::Const) {
            if (gatherConstants_) return Gather(s, offset, o);
            o.shape = Shape::Const;
            for (int k = 0; k < 4; ++k) o.scalar[k] = Scalar(index, comp[k], s.modifier);
            return true;
        }
        o.shape = Shape::Reg;
        o.slot = std::uint8_t(SlotOf(p_, s.type, index));
        for (int k = 0; k < 4; ++k) o.comp[k] = std::uint8_t(comp[k]);
        switch (s.modifier) {
        case SrcMod::Neg: o.xorMask = 0x80000000u; break;
        case SrcMod::Abs: o.andMask = 0x7FFFFFFFu; break;
        case SrcMod::AbsNeg:
            o.andMask = 0x7FFFFFFFu;
            o.xorMask = 0x80000000u;
            break;
        default: break;
        }
        if (s.swizzle == kIdentitySwizzle && o.andMask == ~0u && o.xorMask == 0) o.shape = Shape::Plain;
        if (p_.pixel && !p_.IsSm3() && s.type == RegType::Input && o.slot != kZeroSlot && index < 2) {
            o.slot = std::uint8_t(kColorSlot0 + index);
            colorsRead_ |= std::uint8_t(1 << index);
        }
        return true;
    }

    // A relatively addressed source: a step before the instruction's gathers it, lane by lane, into
    // a register of its own, which the instruction reads as it stands.
    bool Gather(const Source& s, int offset, KernelOperand& o) {
        if (gathers_ >= kGatherSlots || (s.type != RegType::Const && s.type != RegType::Input)) return false;
        KernelStep g;
        g.op = Op::Nop;
        g.mask = kFullMask;
        g.dst = std::uint8_t(kGatherSlot0 + gathers_++);
        g.gather.index = s.index + offset;
        g.gather.constant = s.type == RegType::Const;
        g.gather.loopCounter = s.relType == RegType::Loop;
        g.gather.direct = !s.relative;
        g.gather.component = std::uint8_t(s.relComponent & 3);
        KernelOperand& from = g.src[0];
        from.slot = kZeroSlot;
        for (int k = 0; k < 4; ++k) from.comp[k] = std::uint8_t(SwizzleComponent(s.swizzle, k));
        if (s.modifier == SrcMod::Neg || s.modifier == SrcMod::AbsNeg) from.xorMask = 0x80000000u;
        if (s.modifier == SrcMod::Abs || s.modifier == SrcMod::AbsNeg) from.andMask = 0x7FFFFFFFu;
        g.fn = &GatherStep;
        g.fnMany = &EachContext<GatherStep>;
        if (g.gather.constant) KernelAccess::RelativeConstants(k_) = true;
        KernelAccess::Steps(k_).push_back(g);
        Use(g);
        o = KernelOperand{};
        o.shape = Shape::Plain;
        o.slot = g.dst;
        return true;
    }

    std::uint16_t Scalar(int reg, int comp, SrcMod mod) {
        if (mod != SrcMod::Neg && mod != SrcMod::Abs && mod != SrcMod::AbsNeg) mod = SrcMod::None;
        KernelScalar s;
        s.reg = reg;
        s.comp = std::uint8_t(comp);
        s.mod = mod;
        if (reg < int(p_.floatDefSlot.size()) && p_.floatDefSlot[std::size_t(reg)] >= 0) {
            s.folded = true;
            s.value = p_.floatDefs[std::size_t(p_.floatDefSlot[std::size_t(reg)])].value[comp];
        }
        auto& all = KernelAccess::Scalars(k_);
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].reg == s.reg && all[i].comp == s.comp && all[i].mod == s.mod) return std::uint16_t(i);
        all.push_back(s);
        return std::uint16_t(all.size() > 0xFFFF ? 0xFFFF : all.size() - 1);
    }

    void Wrote(const Dest& d, int slot) {
        if (slot >= kOutputSlot0 && slot < kOutputSlot0 + kOutputSlots)
            KernelAccess::OutputsWritten(k_)[slot - kOutputSlot0] |= d.mask;
    }

    const Program& p_;
    Kernel& k_;
    bool dynamic_;
    bool gatherConstants_;
    KernelOp op_;          // the runner's record of the instruction being compiled
    int gathers_ = 0;      // gather registers the instruction has taken
    std::uint8_t zero_[kTempRegisters] = {};  // per temporary: components to clear
    std::vector<bool> straight_;  // runner: per instruction, in a straight run
    std::vector<int> stepPc_;     // runner: per step, its instruction
    std::uint8_t colorsRead_ = 0;  // bit i: ps_2_0 v# read
    bool cleared_ = false;         // every output is cleared before the steps run
};

float Modified(float x, SrcMod mod) {
    switch (mod) {
    case SrcMod::Neg: return -x;
    case SrcMod::Abs: return std::fabs(x);
    case SrcMod::AbsNeg: return -std::fabs(x);
    default: return x;
    }
}

void Zero(Lanes& l) { std::memset(l.v, 0, sizeof l.v); }

void RunDynamic(const BoundKernel& bound, KernelContext* contexts, int count);

void RunSteps(const BoundKernel& bound, KernelContext& c, std::size_t first = 0) {
    const Kernel& kernel = *bound.kernel;
    const std::vector<KernelStep>& steps = KernelAccess::Steps(kernel);
    if (KernelAccess::Dynamic(kernel)) {
        for (std::size_t i = first; i < KernelAccess::Prologue(kernel); ++i) steps[i].fn(steps[i], c);
        RunDynamic(bound, &c, 1);
        for (std::size_t i = KernelAccess::Epilogue(kernel); i < steps.size(); ++i) steps[i].fn(steps[i], c);
        return;
    }
    if (!KernelAccess::Flow(kernel)) {
        for (std::size_t i = first; i < steps.size(); ++i) steps[i].fn(steps[i], c);
        return;
    }
    for (std::uint16_t i : bound.trace) steps[i].fn(steps[i], c);
}

// Walks the program's flow control with the draw's constants as the interpreter's Machine::Body
// does with every lane alike (the conditions are constants), budget of executed instructions and
// call depth included, listing the steps of the instructions it runs.
class Tracer {
public:
    Tracer(const Kernel& k, const ConstantRegisters& constants, std::vector<std::uint16_t>& trace)
        : p_(k.Source()), k_(k), constants_(constants), trace_(trace) {}

    void Run() {
        trace_.clear();
        for (std::size_t i = 0; i < KernelAccess::Prologue(k_); ++i) trace_.push_back(std::uint16_t(i));
        Body(0, p_.mainEnd, 0);
        for (std::size_t i = KernelAccess::Epilogue(k_); i < KernelAccess::Steps(k_).size(); ++i)
            trace_.push_back(std::uint16_t(i));
    }

private:
    std::int32_t ConstI(int n, int c) const {
        if (n < 0 || n >= int(p_.intDefSlot.size())) return 0;
        const int slot = p_.intDefSlot[std::size_t(n)];
        if (slot >= 0) return p_.intDefs[std::size_t(slot)].value[c];
        return n < constants_.intCount ? constants_.ints[n][c] : 0;
    }
    bool ConstB(int n) const {
        if (n < 0 || n >= int(p_.boolDefSlot.size())) return false;
        const int slot = p_.boolDefSlot[std::size_t(n)];
        if (slot >= 0) return p_.boolDefs[std::size_t(slot)].value;
        return n < constants_.boolCount ? constants_.bools[n] != 0 : false;
    }
    bool Condition(const Source& s) const { return ConstB(s.index) != (s.modifier == SrcMod::Not); }

    bool Body(int begin, int end, int depth) {
        struct IfFrame {
            bool saved, cond;
        };
        struct LoopFrame {
            bool saved;
            int iteration, count;
        };
        IfFrame ifs[kMaxIfDepth];
        LoopFrame loops[4];
        int ifTop = 0, loopTop = 0;
        const auto& code = p_.code;
        const auto& stepOf = KernelAccess::StepOf(k_);
        for (int pc = begin; pc < end;) {
            if (++executed_ > kMaxExecutedInstructions) return false;
            const Instruction& in = code[std::size_t(pc)];
            switch (in.op) {
            case Op::If: {
                if (!exec_) {
                    pc = in.end + 1;
                    continue;
                }
                const bool cond = Condition(in.src[0]);
                ifs[ifTop++] = {exec_, cond};
                exec_ = exec_ && cond;
                if (!exec_) {
                    pc = in.match;
                    continue;
                }
                break;
            }
            case Op::Else: {
                const IfFrame& f = ifs[ifTop - 1];
                exec_ = f.saved && !f.cond;
                if (!exec_) {
                    pc = in.match;
                    continue;
                }
                break;
            }
            case Op::EndIf: exec_ = ifs[--ifTop].saved; break;
            case Op::Loop:
            case Op::Rep: {
                int count = ConstI(in.src[in.op == Op::Loop ? 1 : 0].index, 0);
                count = count < 0 ? 0 : count > 255 ? 255 : count;
                if (!exec_ || count == 0) {
                    pc = in.match + 1;
                    continue;
                }
                loops[loopTop++] = {exec_, 0, count};
                break;
            }
            case Op::EndLoop:
            case Op::EndRep: {
                LoopFrame& f = loops[loopTop - 1];
                exec_ = f.saved;
                if (++f.iteration < f.count && exec_) {
                    pc = in.match + 1;
                    continue;
                }
                --loopTop;
                break;
            }
            case Op::Call:
            case Op::CallNz: {
                if (!exec_ || depth >= kMaxCallDepth) break;
                if (in.op == Op::CallNz && !Condition(in.src[1])) break;
                const Program::Subroutine* sub = p_.FindSubroutine(in.src[0].index);
                if (sub && !Body(sub->begin, sub->end, depth + 1)) return false;
                break;
            }
            case Op::Ret:
            case Op::Label: return true;
            default:
                if (exec_ && stepOf[std::size_t(pc)] >= 0) trace_.push_back(std::uint16_t(stepOf[std::size_t(pc)]));
                break;
            }
            ++pc;
        }
        return true;
    }

    const Program& p_;
    const Kernel& k_;
    const ConstantRegisters& constants_;
    std::vector<std::uint16_t>& trace_;
    bool exec_ = true;
    int executed_ = 0;
};

// aL may start and step anywhere an int goes; kept where register numbers plus it cannot overflow.
inline int ClampIndex(std::int64_t x) { return int(x < -65536 ? -65536 : x > 65536 ? 65536 : x); }

// Runs programs with conditions per lane as the interpreter's Machine::Body does, instruction for
// instruction (lane masks, the budget of executed instructions and the call depth included), with
// the compiled steps for the instructions' work. A step runs as it stands while every lane is active
// and it is not predicated; otherwise it runs on the registers as they are and the lanes it must not
// write get their old values back.
class Runner {
public:
    Runner(const BoundKernel& bound, KernelContext& c)
        : k_(*bound.kernel), p_(k_.Source()), bound_(bound), ops_(KernelAccess::Ops(k_)),
          steps_(KernelAccess::Steps(k_)), c_(c) {}

    // Runs code[begin, end); false when the budget ran out.
    bool Body(int begin, int end, int depth) {
        struct IfFrame {
            std::uint32_t saved, cond;
        };
        struct LoopFrame {
            std::uint32_t saved, broken;
            int iteration, count, step, savedAL;
        };
        IfFrame ifs[kMaxIfDepth];
        LoopFrame loops[kMaxLoopDepth];
        int ifTop = 0, loopTop = 0;
        auto broken = [&]() { return loopTop ? loops[loopTop - 1].broken : 0u; };
        std::uint32_t& exec = c_.exec;
        for (int pc = begin; pc < end;) {
            if (++c_.executed > kMaxExecutedInstructions) return false;
            const KernelOp& op = ops_[std::size_t(pc)];
            switch (op.op) {
            case Op::If:
            case Op::IfC: {
                if (!exec) {
                    pc = op.end + 1;
                    continue;
                }
                const std::uint32_t cond = op.op == Op::If ? Condition(op) : CompareMask(op);
                if (ifTop == kMaxIfDepth) return false;  // the validator keeps within it
                ifs[ifTop++] = {exec, cond};
                exec &= cond;
                if (!exec) {
                    pc = op.match;
                    continue;
                }
                break;
            }
            case Op::Else: {
                if (!ifTop) return false;
                const IfFrame& f = ifs[ifTop - 1];
                exec = f.saved & ~f.cond & ~broken();
                if (!exec) {
                    pc = op.match;
                    continue;
                }
                break;
            }
            case Op::EndIf:
                if (!ifTop) return false;
                exec = ifs[--ifTop].saved & ~broken();
                break;
            case Op::Loop:
            case Op::Rep: {
                const bool loop = op.op == Op::Loop;
                const std::int32_t* i = bound_.ints[op.index & (kIntConstants - 1)];
                int count = op.index >= 0 && op.index < kIntConstants ? i[0] : 0;
                count = count < 0 ? 0 : count > 255 ? 255 : count;
                if (!exec || count == 0) {
                    pc = op.match + 1;
                    continue;
                }
                if (loopTop == kMaxLoopDepth) return false;
                loops[loopTop++] = {exec, 0, 0, count, loop ? i[2] : 0, c_.aL};
                if (loop) c_.aL = ClampIndex(i[1]);
                break;
            }
            case Op::EndLoop:
            case Op::EndRep: {
                if (!loopTop) return false;
                LoopFrame& f = loops[loopTop - 1];
                exec = f.saved & ~f.broken;
                if (++f.iteration < f.count && exec) {
                    if (op.op == Op::EndLoop) c_.aL = ClampIndex(std::int64_t(c_.aL) + f.step);
                    pc = op.match + 1;
                    continue;
                }
                exec = f.saved;
                c_.aL = f.savedAL;
                --loopTop;
                break;
            }
            case Op::Break:
                if (loopTop) loops[loopTop - 1].broken |= exec;
                exec = 0;
                break;
            case Op::BreakC:
            case Op::BreakP: {
                if (!exec || !loopTop) break;
                const std::uint32_t cond = (op.op == Op::BreakC ? CompareMask(op) : Condition(op)) & exec;
                loops[loopTop - 1].broken |= cond;
                exec &= ~cond;
                break;
            }
            case Op::Call:
            case Op::CallNz: {
                if (!exec || depth >= kMaxCallDepth) break;
                const std::uint32_t saved = exec;
                if (op.op == Op::CallNz) exec &= Condition(op);
                if (exec && op.subBegin >= 0 && !Body(op.subBegin, op.subEnd, depth + 1)) return false;
                exec = saved;
                break;
            }
            case Op::Ret:
            case Op::Label: return true;
            case Op::Nop: break;
            default:
                if (exec) Instruction(op);
                break;
            }
            ++pc;
        }
        return true;
    }

private:
    std::uint32_t Condition(const KernelOp& op) const {
        std::uint32_t m;
        if (op.boolConstant) m = op.index >= 0 && op.index < kBoolConstants && bound_.bools[op.index] ? kAllLanes : 0;
        else m = c_.pred[op.conditionComp];
        return op.conditionNot ? ~m & kAllLanes : m;
    }

    std::uint32_t CompareMask(const KernelOp& op) {
        Gathers(op);
        alignas(64) float a[kLanes], b[kLanes];
        Component(op.a, c_, 0, a);
        Component(op.b, c_, 0, b);
        return HoldsMask(op.control, a, b);
    }

    void Gathers(const KernelOp& op) {
        const int end = op.step + op.steps - (op.own ? 1 : 0);
        for (int i = op.step; i < end; ++i) steps_[std::size_t(i)].fn(steps_[std::size_t(i)], c_);
    }

    void Instruction(const KernelOp& op) {
        c_.lanes = c_.exec;
        Gathers(op);
        if (!op.own) return;
        const KernelStep& s = steps_[std::size_t(op.step + op.steps - 1)];
        if (op.relativeDst) {
            // o[aL + n]: aL is uniform, so one register for all lanes; none outside the file.
            const int n = op.dstIndex + c_.aL;
            const int slot = n >= 0 && n < p_.limits.outputs ? SlotOf(p_, RegType::Output, n) : kZeroSlot;
            c_.reg[kRelativeDstSlot] = slot == kZeroSlot ? c_.sink : c_.reg[slot];
        }
        if (s.fn == &SetPStep || s.fn == &MovAStep) {
            s.fn(s, c_);
        } else if (s.op == Op::TexKill) {
            c_.lanes = WriteLanes(s, c_, 0);
            s.fn(s, c_);
            c_.lanes = c_.exec;
        } else if (!s.predicated && c_.exec == c_.live) {
            s.fn(s, c_);
        } else {
            Masked(s);
        }
    }

    // The step where only some lanes may write: none (its work has no other effect), all of them,
    // or the kept lanes saved and put back.
    void Masked(const KernelStep& s) {
        float* dst = c_.reg[s.dst];
        std::uint32_t keep[4], kept = 0, written = 0;
        for (int k = 0; k < 4; ++k) {
            const std::uint32_t lanes = s.mask & (1 << k) ? WriteLanes(s, c_, k) : c_.live;
            keep[k] = s.mask & (1 << k) ? ~lanes & c_.live : 0;
            kept |= keep[k];
            written |= s.mask & (1 << k) ? lanes : 0;
        }
        if (!written) return;
        if (!kept) {
            s.fn(s, c_);
            return;
        }
        alignas(64) float saved[4][kLanes];
        for (int k = 0; k < 4; ++k)
            if (keep[k]) std::memcpy(saved[k], dst + k * kLanes, sizeof saved[k]);
        s.fn(s, c_);
        for (int k = 0; k < 4; ++k)
            if (keep[k]) Restore(dst + k * kLanes, saved[k], keep[k]);
    }

    const Kernel& k_;
    const Program& p_;
    const BoundKernel& bound_;
    const std::vector<KernelOp>& ops_;
    const std::vector<KernelStep>& steps_;
    KernelContext& c_;
};

// The runner's part of a run over `count` blocks: the straight runs of the main body step by step
// over all of them, the flow control between them block by block.
void RunDynamic(const BoundKernel& bound, KernelContext* contexts, int count) {
    const Kernel& kernel = *bound.kernel;
    const std::vector<KernelStep>& steps = KernelAccess::Steps(kernel);
    const std::vector<KernelOp>& ops = KernelAccess::Ops(kernel);
    for (int b = 0; b < count; ++b) {
        KernelContext& c = contexts[b];
        c.exec = c.live;
        c.lanes = c.live;
        c.aL = 0;
        c.executed = 0;
        c.stopped = false;
        std::memset(c.pred, 0, sizeof c.pred);
        if (!kernel.Source().pixel) std::memset(c.a0, 0, sizeof c.a0);
    }
    for (const KernelAccess::Segment& seg : KernelAccess::Segments(kernel)) {
        bool together = seg.straight;
        for (int b = 0; b < count && together; ++b)
            together = !contexts[b].stopped && contexts[b].executed + (seg.end - seg.begin) <= kMaxExecutedInstructions;
        if (together) {
            const KernelOp& last = ops[std::size_t(seg.end - 1)];
            const std::size_t first = std::size_t(ops[std::size_t(seg.begin)].step);
            const std::size_t end = std::size_t(last.step + last.steps);
            for (std::size_t i = first; i < end; ++i) steps[i].fnMany(steps[i], contexts, count);
            for (int b = 0; b < count; ++b) contexts[b].executed += seg.end - seg.begin;
            continue;
        }
        for (int b = 0; b < count; ++b) {
            KernelContext& c = contexts[b];
            if (c.stopped) continue;
            c.stopped = !Runner(bound, c).Body(seg.begin, seg.end, 0);
            c.lanes = c.exec = c.live;
        }
    }
}

const Vec4Lanes& ZeroRegister() {
    static const Vec4Lanes zero{};
    return zero;
}

// Registers are only read through the slots the steps name; inputs and the zero register never
// get written (the decoder refuses them as destinations), so dropping const is safe.
float* Slot(const Vec4Lanes& r) { return const_cast<float*>(r.c[0].v); }

}  // namespace

Isa BestIsa() {
    static const Isa best = d3d9::ShaderIsaFromEnvironment();
    return best;
}

Kernel::Kernel(const Program& program, Isa isa) : program_(program), isa_(isa) {}
Kernel::~Kernel() = default;

std::unique_ptr<Kernel> Kernel::Compile(const Program& program, Isa isa) {
    if (!cpu::Has(isa)) return nullptr;
    std::unique_ptr<Kernel> kernel(KernelAccess::Make(program, isa));
    Compiler compiler(program, *kernel, false);
    if (compiler.Run()) {
        if (program.pixel && !kernel->flow_ && !kernel->dynamic_ && JitEnabled()) {
            const std::size_t first = kernel->prologue_;
            kernel->jit_ = JitCode::Compile(kernel->steps_.data() + first, kernel->steps_.size() - first);
        }
        return kernel;
    }
    // Too long for a trace: the runner takes it; too many constants for a binding: they are read
    // from the bound file.
    const bool steps = compiler.TooManySteps(), scalars = compiler.TooManyScalars();
    if (!steps && !scalars) return nullptr;
    kernel.reset(KernelAccess::Make(program, isa));
    if (!Compiler(program, *kernel, true, scalars).Run()) return nullptr;
    return kernel;
}

Isa KernelIsa() { return cpu::Capped() ? cpu::Running() : BestIsa(); }

void SetKernelsEnabled(bool enabled) { kernelsEnabled = enabled ? 1 : 0; }

bool KernelsEnabled() {
    int state = kernelsEnabled;
    if (state < 0) {
        state = d3d9::InterpreterFromEnvironment() ? 0 : 1;
        kernelsEnabled = state;
    }
    return state == 1;
}

// Numbers each binding, so that a thread's pixel registers are set up again for a new one.
static std::atomic<std::uint64_t> bindings{0};

void Bind(const Kernel& kernel, const ConstantRegisters& constants, const TextureSampler* sampler, BoundKernel& bound) {
    bound.kernel = &kernel;
    bound.sampler = sampler;
    bound.binding = ++bindings;
    const auto& scalars = KernelAccess::Scalars(kernel);
    bound.scalarCount = int(scalars.size());
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        const KernelScalar& s = scalars[i];
        float x = s.folded ? s.value : s.reg >= 0 && s.reg < constants.floatCount ? constants.floats[s.reg][s.comp] : 0.0f;
        bound.scalars[i] = Modified(x, s.mod);
    }
    const Program& p = kernel.Source();
    if (KernelAccess::Dynamic(kernel)) {
        // The constants as the interpreter reads them: the program's def/defi/defb first.
        static_assert(kIntConstants == kBoolConstants, "one pass over both files");
        for (int n = 0; n < kIntConstants; ++n) {
            const int i = n < int(p.intDefSlot.size()) ? p.intDefSlot[std::size_t(n)] : -1;
            const int b = n < int(p.boolDefSlot.size()) ? p.boolDefSlot[std::size_t(n)] : -1;
            for (int c = 0; c < 4; ++c)
                bound.ints[n][c] = i >= 0 ? p.intDefs[std::size_t(i)].value[c] : n < constants.intCount ? constants.ints[n][c] : 0;
            bound.bools[n] = b >= 0 ? p.boolDefs[std::size_t(b)].value : n < constants.boolCount && constants.bools[n] != 0;
        }
        if (KernelAccess::RelativeConstants(kernel)) {
            bound.constants.resize(std::size_t(std::max(p.limits.consts, 0)) * 4);
            for (int n = 0; n < p.limits.consts; ++n) {
                const int f = n < int(p.floatDefSlot.size()) ? p.floatDefSlot[std::size_t(n)] : -1;
                for (int c = 0; c < 4; ++c)
                    bound.constants[std::size_t(n) * 4 + std::size_t(c)] =
                        f >= 0 ? p.floatDefs[std::size_t(f)].value[c] : n < constants.floatCount ? constants.floats[n][c] : 0.0f;
            }
        }
    } else if (KernelAccess::Flow(kernel)) {
        Tracer(kernel, constants, bound.trace).Run();
    }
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
            int count = n >= 0 && n < kIntConstants ? bound.ints[n][0] : 0;
            count = count < 0 ? 0 : count > 255 ? 255 : count;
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
        if (KernelAccess::Dynamic(kernel)) {
            const std::vector<KernelStep>& steps = KernelAccess::Steps(kernel);
            for (std::size_t s = run.first; s < KernelAccess::Prologue(kernel); ++s) steps[s].fnMany(steps[s], run.contexts, n);
            RunDynamic(bound, run.contexts, n);
            for (std::size_t s = KernelAccess::Epilogue(kernel); s < steps.size(); ++s) steps[s].fnMany(steps[s], run.contexts, n);
        } else if (KernelAccess::Flow(kernel)) {
            for (int i = 0; i < n; ++i) RunSteps(bound, run.contexts[i], run.first);
        } else if (const JitCode* jit = kernel.Jit()) {
            const std::vector<KernelStep>& steps = KernelAccess::Steps(kernel);
            for (std::size_t s = run.first; s < KernelAccess::Prologue(kernel); ++s) steps[s].fnMany(steps[s], run.contexts, n);
            for (int i = 0; i < n; ++i) jit->Run(run.contexts[i]);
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
