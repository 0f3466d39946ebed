// The runner for programs with conditions per lane: its own steps (setp, mova, gathers of
// relatively addressed registers), flow control with lane masks instruction by instruction, and the
// straight runs of the main body stepped over many blocks at once.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "d3d9/shader/flow.h"
#include "d3d9/shader/kernel_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace standin::shader {

namespace {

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

}  // namespace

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

namespace {

// The step where only some lanes may write: none (its work has no other effect), all of them,
// or the kept lanes saved and put back.
void Masked(const KernelStep& s, KernelContext& c) {
    float* dst = c.reg[s.dst];
    std::uint32_t keep[4], kept = 0, written = 0;
    for (int k = 0; k < 4; ++k) {
        const std::uint32_t lanes = s.mask & (1 << k) ? WriteLanes(s, c, k) : c.live;
        keep[k] = s.mask & (1 << k) ? ~lanes & c.live : 0;
        kept |= keep[k];
        written |= s.mask & (1 << k) ? lanes : 0;
    }
    if (!written) return;
    if (!kept) {
        s.fn(s, c);
        return;
    }
    alignas(64) float saved[4][kLanes];
    for (int k = 0; k < 4; ++k)
        if (keep[k]) std::memcpy(saved[k], dst + k * kLanes, sizeof saved[k]);
    s.fn(s, c);
    for (int k = 0; k < 4; ++k)
        if (keep[k]) Restore(dst + k * kLanes, saved[k], keep[k]);
}

}  // namespace

void RunOwnStep(const KernelStep& s, KernelContext& c) {
    if (s.fn == &SetPStep || s.fn == &MovAStep) {
        s.fn(s, c);
    } else if (s.op == Op::TexKill) {
        c.lanes = WriteLanes(s, c, 0);
        s.fn(s, c);
        c.lanes = c.exec;
    } else if (!s.predicated && c.exec == c.live) {
        s.fn(s, c);
    } else {
        Masked(s, c);
    }
}

namespace {

// Runs programs with conditions per lane through the interpreter's flow walk (RunFlow: lane masks,
// the budget of executed instructions and the call depth), with the compiled steps for the
// instructions' work. A step runs as it stands while every lane is active and it is not predicated;
// otherwise it runs on the registers as they are and the lanes it must not write get their old
// values back.
class Runner {
public:
    Runner(const BoundKernel& bound, KernelContext& c)
        : k_(*bound.kernel), p_(k_.Source()), bound_(bound), ops_(KernelAccess::Ops(k_)),
          steps_(KernelAccess::Steps(k_)), c_(c) {}

    // Runs code[begin, end); false when the budget ran out.
    bool Body(int begin, int end, int depth) { return RunFlow(*this, p_, begin, end, depth); }

    // What RunFlow asks of the machine it walks.
    std::uint32_t& Exec() { return c_.exec; }
    int& LoopCounter() { return c_.aL; }
    int& Executed() { return c_.executed; }
    void Begin(int, const shader::Instruction&) {}
    std::uint32_t Condition(int pc, const Source&) const { return Condition(ops_[std::size_t(pc)]); }
    std::uint32_t Compare(int pc, const shader::Instruction&) { return CompareMask(ops_[std::size_t(pc)]); }
    std::int32_t IntConstant(int n, int component) const {
        return n >= 0 && n < kIntConstants ? bound_.ints[n][component] : 0;
    }
    void Run(int pc, const shader::Instruction&) { Instruction(ops_[std::size_t(pc)]); }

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
        RunOwnStep(s, c_);
    }

    const Kernel& k_;
    const Program& p_;
    const BoundKernel& bound_;
    const std::vector<KernelOp>& ops_;
    const std::vector<KernelStep>& steps_;
    KernelContext& c_;
};

}  // namespace

void RunSteps(const BoundKernel& bound, KernelContext& c, std::size_t first) {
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

}  // namespace standin::shader
