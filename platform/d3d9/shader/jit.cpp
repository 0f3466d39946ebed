// See jit.h. The code keeps, for the lanes at hand, register components in the first vector
// registers (AVX2: ymm0..11, eight lanes; AVX-512: zmm0..23, sixteen), least recently used going
// first and stored only if changed; the rest (ymm12..15, zmm24..31) and free cache registers hold
// a step's intermediate values, each step traced from the same code as the step functions and its
// registers given out by last use; with AVX-512 the comparisons go in k1..k7. rbx holds the
// context, r12 the bound scalars and four callee-saved registers the pointers to the register
// slots in use.
#include "d3d9/shader/jit.h"

#include <array>
#include <cfloat>
#include <cmath>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "common/cpu.h"
#include "d3d9/environment.h"
#include "d3d9/shader/kernel.h"
#include "d3d9/shader/kernel_internal.h"
#include "d3d9/shader/kernel_steps.h"

#if defined(__x86_64__) && __has_include(<xbyak/xbyak.h>)
#include <xbyak/xbyak.h>
#include <xbyak/xbyak_util.h>
#define STANDIN_JIT 1
#endif

namespace standin::shader {

#if STANDIN_JIT

namespace {

constexpr std::size_t kMaxJitSteps = 4096;

struct FlowSource {
    const Program* program;
    const KernelStep* steps;
    std::size_t stepCount;
    std::size_t epilogue;
    const KernelOp* ops;
    std::size_t opCount;
    const JitSegment* segments;
    std::size_t segmentCount;
};

// >> The steps made of the shared transcendental code (and the other steps without a fixed
// register pattern): vector_math.inc is run over a V that records each operation, so the emitted
// code makes the same operations in the same order as the step functions and the interpreter;
// registers are then given out by each value's last use.
namespace traced {

enum class K : std::uint8_t {
    Input, Scalar, Const, Add, Sub, Mul, Div, Min, Max, Sqrt, Floor, And, Xor, Lt, Gt, Ge, Neq, Select, ToInt, ToFloat
};
struct Node {
    K k;
    int a = -1, b = -1, c = -1;  // operands (Select: mask, taken, otherwise)
    std::uint32_t bits = 0;      // Const's value, And's and Xor's mask, Scalar's index
    int slot = 0, comp = 0;      // Input
};
struct Val {
    int id = -1;
};

struct Trace {
    std::vector<Node> nodes;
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
thread_local Trace* current = nullptr;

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
    static T Zero() { return Make(K::Const); }
    static T Add(T a, T b) { return Make(K::Add, a, b); }
    static T Sub(T a, T b) { return Make(K::Sub, a, b); }
    static T Mul(T a, T b) { return Make(K::Mul, a, b); }
    static T Div(T a, T b) { return Make(K::Div, a, b); }
    static T Min(T a, T b) { return Make(K::Min, a, b); }  // a < b ? a : b, as vminps
    static T Max(T a, T b) { return Make(K::Max, a, b); }  // a > b ? a : b
    static T Sqrt(T a) { return Make(K::Sqrt, a); }
    static T Floor(T a) { return Make(K::Floor, a); }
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
        n.bits = o.scalar[k];
        return {current->Push(n)};
    }
    Node n{K::Input};
    n.slot = o.slot;
    n.comp = o.shape == Shape::Plain ? k : o.comp[k];
    const Val v{current->Push(n)};
    return o.shape == Shape::Plain ? v : V::Bits(v, o.andMask, o.xorMask);
}

// The step's results per written component, as its step function computes them; false for an op
// this does not trace.
inline bool Build(const KernelStep& s, Val out[4]) {
    const Val zero = V::Zero();
    Val r[4] = {zero, zero, zero, zero};
    bool replicate = false;
    switch (s.op) {
    case Op::Mov: case Op::Add: case Op::Sub: case Op::Mul: case Op::Mad: case Op::Min: case Op::Max:
    case Op::Slt: case Op::Sge: case Op::Abs: case Op::Frc: case Op::Lrp: case Op::Cmp:
        // kernel_steps.inc's Compute, component by component
        for (int k = 0; k < 4; ++k) {
            if (!(s.mask & (1 << k))) continue;
            const Val a = In(s.src[0], k);
            const Val b = s.op == Op::Mov || s.op == Op::Abs || s.op == Op::Frc ? a : In(s.src[1], k);
            const Val c = s.op == Op::Mad || s.op == Op::Lrp || s.op == Op::Cmp ? In(s.src[2], k) : a;
            switch (s.op) {
            case Op::Mov: r[k] = a; break;
            case Op::Add: r[k] = V::Add(a, b); break;
            case Op::Sub: r[k] = V::Sub(a, b); break;
            case Op::Mul: r[k] = V::Mul(a, b); break;
            case Op::Mad: r[k] = V::Add(V::Mul(a, b), c); break;
            case Op::Min: r[k] = V::Min(a, b); break;
            case Op::Max: r[k] = V::Max(a, b); break;
            case Op::Slt: r[k] = V::Select(V::Lt(a, b), V::Set1(1.0f), V::Zero()); break;
            case Op::Sge: r[k] = V::Select(V::Ge(a, b), V::Set1(1.0f), V::Zero()); break;
            case Op::Abs: r[k] = V::Bits(a, 0x7FFFFFFFu, 0); break;
            case Op::Frc: r[k] = V::Sub(a, V::Floor(a)); break;
            case Op::Lrp: r[k] = V::Add(V::Mul(a, V::Sub(b, c)), c); break;
            default: r[k] = V::Select(V::Ge(a, V::Zero()), b, c); break;  // cmp
            }
        }
        break;
    case Op::Dp3: case Op::Dp4: case Op::Dp2Add: {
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
        const Val f = V::Add(V::Add(V::Mul(a[0], a[0]), V::Mul(a[1], a[1])), V::Mul(a[2], a[2]));
        const Val g = vmath::NrmFactor(f);
        for (int k = 0; k < 4; ++k) r[k] = V::Mul(a[k], g);
        break;
    }
    case Op::SinCos: {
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
        for (int row = 0; row < s.rows && row < 4; ++row) {
            const KernelOperand& m = s.src[1 + row];
            Val x = V::Add(V::Add(V::Mul(a[0], In(m, 0)), V::Mul(a[1], In(m, 1))), V::Mul(a[2], In(m, 2)));
            if (four) x = V::Add(x, V::Mul(a[3], In(m, 3)));
            r[row] = x;
        }
        break;
    }
    default: return false;
    }
    replicate = replicate || s.op == Op::Rcp || s.op == Op::Rsq || s.op == Op::Exp || s.op == Op::ExpP ||
                s.op == Op::Log || s.op == Op::LogP || s.op == Op::Pow;
    for (int k = 0; k < 4; ++k) {
        out[k] = {};
        if (!(s.mask & (1 << k))) continue;
        Val x = replicate ? r[0] : r[k];
        if (s.saturate) x = V::Min(V::Max(x, V::Zero()), V::Set1(1.0f));
        out[k] = x;
    }
    return true;
}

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

bool Inlined(const KernelStep& s) { return !s.predicated && traced::Traced(s.op); }

// Components of temporaries (bit 4 * r + k) that later steps read before writing them.
using TempSet = std::uint64_t[2];
void Mark(std::uint64_t set[2], int slot, int k, bool on) {
    const int bit = (slot - kTempSlot0) * 4 + k;
    if (on) set[bit >> 6] |= 1ull << (bit & 63);
    else set[bit >> 6] &= ~(1ull << (bit & 63));
}
bool Marked(const std::uint64_t set[2], int slot, int k) {
    const int bit = (slot - kTempSlot0) * 4 + k;
    return set[bit >> 6] >> (bit & 63) & 1;
}
bool IsTemp(int slot) { return slot >= kTempSlot0 && slot < kTempSlot0 + 32; }

class Emitter : public Xbyak::CodeGenerator {
public:
    // wide: AVX-512, the sixteen lanes of a block in one zmm register; else AVX2, eight at a time.
    explicit Emitter(bool wide)
        : Xbyak::CodeGenerator(4096, Xbyak::AutoGrow), wide_(wide), cached_(wide ? 24 : 12), vectors_(wide ? 32 : 16) {}

    void Build(const KernelStep* steps, std::size_t count, int& inlined) {
        std::vector<std::array<std::uint64_t, 2>> liveAfter(count);
        std::uint64_t live[2] = {0, 0};
        for (std::size_t i = count; i-- > 0;) {
            const KernelStep& s = steps[i];
            liveAfter[i] = {live[0], live[1]};
            if (!s.predicated && IsTemp(s.dst))
                for (int k = 0; k < 4; ++k)
                    if (s.mask & (1 << k)) Mark(live, s.dst, k, false);
            for (const KernelOperand& o : s.src)
                if (o.shape != Shape::Const && IsTemp(o.slot))
                    for (int k = 0; k < 4; ++k) Mark(live, o.slot, o.shape == Shape::Plain ? k : o.comp[k], true);
        }

        push(rbp); push(rbx); push(r12); push(r13); push(r14); push(r15);
        sub(rsp, 8);
        mov(rbx, rdi);
        mov(r12, rsi);
        for (std::size_t i = 0; i < count;) {
            if (!Inlined(steps[i])) {
                mov(rdi, reinterpret_cast<std::uintptr_t>(&steps[i]));
                mov(rsi, rbx);
                mov(rax, reinterpret_cast<std::uintptr_t>(steps[i].fn));
                call(rax);
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < count && Inlined(steps[end])) ++end;
            for (int j = 0; j < kLanes; j += Width()) {
                j_ = j;
                for (std::size_t k = i; k < end; ++k) Step(steps[k]);
                Flush(liveAfter[end - 1].data());
            }
            inlined += int(end - i);
            i = end;
        }
        vzeroupper();
        add(rsp, 8);
        pop(r15); pop(r14); pop(r13); pop(r12); pop(rbx); pop(rbp);
        ret();
        align(32);
        for (auto& [bits, label] : pool_) {
            L(label);
            for (int l = 0; l < (wide_ ? 1 : 8); ++l) dd(bits);
        }
        readyRE();  // never writable and executable at once
    }

    // >> Programs with conditions per lane

    // Throws Refused where the code would not be the runner's.
    void BuildFlow(const FlowSource& f, int& inlined) {
        flow_ = &f;
        inlined_ = &inlined;
        push(rbp); push(rbx); push(r12); push(r13); push(r14); push(r15);
        sub(rsp, kFlowStack);
        mov(rbx, rdi);
        mov(r12, rsi);
        // As the runner starts a block: every shaded lane running, no predicate, aL 0.
        mov(eax, Ctx(offsetof(KernelContext, live)));
        SetExec(eax);
        mov(Ctx(offsetof(KernelContext, aL)), 0);
        mov(qword[rbx + int(offsetof(KernelContext, pred))], 0);
        mov(qword[rbx + int(offsetof(KernelContext, pred) + 8)], 0);
        for (std::size_t i = 0; i < f.stepCount; ++i)
            if (InlineGather(f.steps[i]) && f.steps[i].gather.constant) {
                mov(rdi, rbx);
                mov(rax, reinterpret_cast<std::uintptr_t>(&ConstantFile));
                call(rax);
                mov(qword[rsp + kConstantsAt], rax);
                break;
            }
        // What each segment leaves for those after it: temporaries are dead at the end, unless
        // steps follow the body.
        const Live none{}, all{~0ull, ~0ull};
        std::vector<Live> liveAfter(f.segmentCount + 1);
        liveAfter[f.segmentCount] = f.epilogue < f.stepCount ? all : none;
        for (std::size_t i = f.segmentCount; i-- > 0;) {
            const JitSegment& seg = f.segments[i];
            if (seg.begin < 0 || seg.end > int(f.opCount) || seg.begin >= seg.end) throw Refused();
            liveAfter[i] = seg.straight ? StraightLiveness(Straight(seg), liveAfter[i + 1]).front()
                                        : Liveness(seg.begin, seg.end, liveAfter[i + 1], false).first.front();
        }
        for (std::size_t i = 0; i < f.segmentCount; ++i) {
            const JitSegment& seg = f.segments[i];
            if (seg.straight) {
                const std::vector<Item> items = Straight(seg);
                Items(items, false, false, StraightLiveness(items, liveAfter[i + 1]));
                continue;
            }
            Body(seg.begin, seg.end, 0, liveAfter[i + 1]);
            mov(eax, Ctx(offsetof(KernelContext, live)));
            SetExec(eax);
        }
        if (f.epilogue < f.stepCount) {
            std::vector<Item> items;
            for (std::size_t i = f.epilogue; i < f.stepCount; ++i) items.push_back({&f.steps[i], true, true});
            Items(items, false, false, std::vector<Live>(items.size() + 1, all));
        }
        vzeroupper();
        add(rsp, kFlowStack);
        pop(r15); pop(r14); pop(r13); pop(r12); pop(rbx); pop(rbp);
        ret();
        align(64);
        L(laneBits_);
        for (int l = 0; l < 8; ++l) dd(1u << l);
        align(32);
        for (auto& [bits, label] : pool_) {
            L(label);
            for (int l = 0; l < (wide_ ? 1 : 8); ++l) dd(bits);  // as Constant() reads them
        }
        readyRE();
    }

private:
    struct Refused : std::exception {};
    // Components of temporaries whose values something later may read (bit 4 * r + k).
    using Live = std::array<std::uint64_t, 2>;
    // The stack: lane masks (exec, then exec with p0.c and with !p0.c for each c; AVX2: 16 dwords
    // of 0 or ~0 each, AVX-512: the mask's bits), a called step's destination as it was, then each
    // body's frames (its ifs, its loops and a call's saved lanes) at offsets fixed by nesting depth.
    static constexpr int kMaskBytes = 4 * kLanes;
    static constexpr int kMaskSlots = 9;
    static constexpr int kIfFrame = 8, kLoopFrame = 24;
    static constexpr int kBodyFrames = kMaxIfDepth * kIfFrame + kMaxLoopDepth * kLoopFrame + 8;
    static constexpr int kSavedAt = kMaskSlots * kMaskBytes;  // a called step's destination before it ran
    static constexpr int kConstantsAt = kSavedAt + 4 * 4 * kLanes;  // the bound constant file
    static constexpr int kFramesAt = kConstantsAt + 16;
    static constexpr int kFlowStack = 8 + ((kFramesAt + (kMaxCallDepth + 1) * kBodyFrames + 15) & ~15);
    static_assert(kLanes == 16 && kFlowStack % 16 == 8, "masks of sixteen lanes; rsp 16-aligned after the pushes");
    static constexpr int kMaxFlowInstructions = 16384;  // with subroutines inlined

    const FlowSource* flow_ = nullptr;
    int* inlined_ = nullptr;
    int emitted_ = 0;
    Xbyak::Label laneBits_;
    // While inline steps of a flow body are emitted: the step at hand and whether its writes blend
    // with the running lanes' mask.
    const KernelStep* current_ = nullptr;
    bool blendExec_ = false;
    bool storeMasked_ = false;  // stores of cached values take only the lanes in k7

    Xbyak::Address Ctx(std::size_t offset) { return dword[rbx + int(offset)]; }
    Xbyak::Address Stack(int offset) { return dword[rsp + offset]; }
    static std::size_t BoundOffset(int which) {
        static const BoundKernel probe{};
        const char* base = reinterpret_cast<const char*>(&probe);
        return std::size_t((which == 0 ? reinterpret_cast<const char*>(probe.ints) : reinterpret_cast<const char*>(probe.bools)) - base);
    }

    void SetExec(const Xbyak::Reg32& r) {
        mov(Ctx(offsetof(KernelContext, exec)), r);
        mov(Ctx(offsetof(KernelContext, lanes)), r);
    }
    void LoadExec(const Xbyak::Reg32& r) { mov(r, Ctx(offsetof(KernelContext, exec))); }

    // After a label or a jump: which slot each pointer register holds is not known.
    void ForgetPointers() {
        for (Pointer& p : pointers_) p = Pointer{};
    }
    void ForgetCache() {
        for (Entry& e : cache_) e = Entry{};
    }

    // The 16 lanes of `bits` into mask slot `slot`: as they stand for AVX-512, else as 0 / ~0 dwords.
    void ExpandMask(const Xbyak::Reg32& bits, int slot) {
        if (wide_) {
            mov(Stack(slot * kMaskBytes), bits);
            return;
        }
        const Xbyak::Ymm m(14);
        for (int j = 0; j < kLanes; j += 8) {
            mov(edx, bits);
            if (j) shr(edx, j);
            vmovd(Xbyak::Xmm(14), edx);
            vpbroadcastd(m, Xbyak::Xmm(14));
            vpand(m, m, yword[rip + laneBits_]);
            vpcmpeqd(m, m, yword[rip + laneBits_]);
            vmovdqu(yword[rsp + slot * kMaskBytes + j * 4], m);
        }
    }
    static int PredicateSlot(int comp, bool negated) { return 1 + comp * 2 + (negated ? 1 : 0); }
    // The lanes a masked write takes: those written and, as the runner puts back only shaded
    // lanes, the ones not shaded.
    void Unshaded(const Xbyak::Reg32& lanes) {
        mov(ecx, Ctx(offsetof(KernelContext, live)));
        not_(ecx);
        or_(lanes, ecx);
    }

    // Called from Commit: the result in vector register r keeps the old value of (slot, comp) in the
    // lanes the step must not write.
    void Blend(int slot, int comp, int r) {
        const KernelStep& s = *current_;
        const int mask = s.predicated ? PredicateSlot(s.predicate[comp], s.predicateNot) : blendExec_ ? 0 : -1;
        if (mask < 0) return;
        const int old = Get(slot, comp);
        cache_[old].pinned = false;
        if (wide_) {
            kmovw(k1, word[rsp + mask * kMaskBytes]);
            vblendmps(Xbyak::Zmm(r) | k1, Xbyak::Zmm(old), Xbyak::Zmm(r));
            return;
        }
        const Xbyak::Ymm m(vectors_ - 1);
        vmovups(m, yword[rsp + mask * kMaskBytes + j_ * 4]);
        vblendvps(Xbyak::Ymm(r), Xbyak::Ymm(old), Xbyak::Ymm(r), m);
    }

    static const float* ConstantFile(const KernelContext* c) { return c->bound->constants.data(); }

    // c[n + aL], v[n + aL] and c[n]: one register for every lane (aL is the block's), read where it
    // lies into the gather's slot with the source's swizzle and modifier; outside the file, 0.
    static bool InlineGather(const KernelStep& s) {
        return s.op == Op::Nop && s.fn == &GatherStep && (s.gather.direct || s.gather.loopCounter);
    }
    void Gather(const KernelStep& s) {
        const KernelStep::Gather& g = s.gather;
        const KernelOperand& o = s.src[0];
        const Program& p = *flow_->program;
        const int size = g.constant ? p.limits.consts : p.limits.inputs;
        const Xbyak::Xmm v = Vec(vectors_ - 1);
        Xbyak::Label outside, done;
        auto put = [&](int k, int j) {
            if (o.andMask != ~0u) And(v, v, Constant(o.andMask));
            if (o.xorMask != 0) Xor(v, v, Constant(o.xorMask));
            vmovups(Frame()[rcx + (k * kLanes + j) * 4], v);
        };
        mov(rcx, qword[rbx + int(offsetof(KernelContext, reg) + sizeof(float*) * s.dst)]);
        const bool never = g.direct && (g.index < 0 || g.index >= size);
        if (!never) {
            if (g.direct) {
                mov(eax, g.index);
            } else {
                mov(eax, Ctx(offsetof(KernelContext, aL)));
                add(eax, g.index);
                cmp(eax, size);
                jae(outside, T_NEAR);  // below 0 too
            }
            if (g.constant) {
                mov(rdx, qword[rsp + kConstantsAt]);
                shl(eax, 4);
                add(rdx, rax);
            } else {
                mov(rdx, qword[rbx + rax * 8 + int(offsetof(KernelContext, reg) + sizeof(float*) * kInputSlot0)]);
            }
            for (int k = 0; k < 4; ++k)
                for (int j = 0; j < kLanes; j += Width()) {
                    if (g.constant) vbroadcastss(v, dword[rdx + o.comp[k] * 4]);
                    else vmovups(v, Frame()[rdx + (o.comp[k] * kLanes + j) * 4]);
                    put(k, j);
                }
            jmp(done, T_NEAR);
        }
        L(outside);
        for (int k = 0; k < 4; ++k)
            for (int j = 0; j < kLanes; j += Width()) {
                vxorps(Xbyak::Ymm(v.getIdx()), Xbyak::Ymm(v.getIdx()), Xbyak::Ymm(v.getIdx()));  // clears the zmm too
                put(k, j);
            }
        L(done);
    }

    void CallStep(const KernelStep& s, bool ownRule) {
        vzeroupper();
        mov(rdi, reinterpret_cast<std::uintptr_t>(&s));
        mov(rsi, rbx);
        mov(rax, ownRule ? reinterpret_cast<std::uintptr_t>(&RunOwnStep) : reinterpret_cast<std::uintptr_t>(s.fn));
        call(rax);
    }

    // Inline code for the step, predicated or not (writes under a mask blend).
    static bool InlineAny(const KernelStep& s) {
        if (!s.predicated) return Inlined(s);
        KernelStep plain = s;
        plain.predicated = false;
        return Inlined(plain);
    }

    struct Item {
        const KernelStep* step;
        bool own;   // the instruction's own step (else a gather before it)
        bool full;  // every shaded lane runs it, whatever the lanes do: its writes leave nothing old
    };

    // >> Liveness: at the end of each inline run only what later steps may read is stored. A write
    // under a mask or a predicate keeps the other lanes' old values, so only writes where every lane
    // runs (`full`) end an older value's life.
    static void AddReads(const KernelOperand& o, Live& l) {
        if (o.shape == Shape::Const || !IsTemp(o.slot)) return;
        for (int k = 0; k < 4; ++k) Mark(l.data(), o.slot, o.shape == Shape::Plain ? k : o.comp[k], true);
    }
    static void AddReads(const KernelStep& s, Live& l) {
        for (const KernelOperand& o : s.src) AddReads(o, l);
    }
    // Live before the step, from live after it.
    static Live Before(const Item& item, Live l) {
        const KernelStep& s = *item.step;
        if (item.full && item.own && !s.predicated && IsTemp(s.dst))
            for (int k = 0; k < 4; ++k)
                if (s.mask & (1 << k)) Mark(l.data(), s.dst, k, false);
        AddReads(s, l);
        return l;
    }
    // Element i + 1: live after item i (the last: `after`); the front: what the items need.
    static std::vector<Live> StraightLiveness(const std::vector<Item>& items, const Live& after) {
        std::vector<Live> live(items.size() + 1);
        live[items.size()] = after;
        for (std::size_t i = items.size(); i-- > 0;) live[i] = Before(items[i], live[i + 1]);
        return live;
    }
    std::vector<Item> Straight(const JitSegment& seg) const {
        const KernelOp& last = flow_->ops[seg.end - 1];
        const std::size_t first = std::size_t(flow_->ops[seg.begin].step), end = std::size_t(last.step + last.steps);
        if (end > flow_->stepCount || first > end) throw Refused();
        std::vector<Item> items;
        for (std::size_t i = first; i < end; ++i) items.push_back({&flow_->steps[i], true, true});
        return items;
    }
    // The items of instructions [begin, end), none of them flow control.
    std::vector<Item> ItemsOf(int begin, int end, const std::vector<bool>& full, int base) const {
        std::vector<Item> items;
        for (int pc = begin; pc < end; ++pc) {
            const KernelOp& op = flow_->ops[pc];
            if (op.relativeDst) throw Refused();
            const int gathers = op.steps - (op.own ? 1 : 0);
            if (op.step < 0 || op.step + op.steps > int(flow_->stepCount) || gathers < 0) throw Refused();
            for (int i = 0; i < op.steps; ++i)
                items.push_back({&flow_->steps[op.step + i], op.own && i == gathers, full[std::size_t(pc - base)]});
        }
        return items;
    }

    // Where in code[begin, end) every shaded lane surely runs: outside any if, in loops no lane can
    // leave early, before any break or return outside a loop. None in a subroutine.
    std::vector<bool> FullLanes(int begin, int end, bool sub) const {
        std::vector<bool> full(std::size_t(end - begin), false);
        if (sub) return full;
        const Program& p = *flow_->program;
        std::vector<bool> outer;  // per open if or loop: fullness outside it
        int loops = 0;
        bool cur = true, ended = false;
        for (int pc = begin; pc < end; ++pc) {
            const Instruction& in = p.code[std::size_t(pc)];
            full[std::size_t(pc - begin)] = cur && !ended;
            switch (in.op) {
            case Op::If: case Op::IfC: outer.push_back(cur); cur = false; break;
            case Op::Loop: case Op::Rep: {
                outer.push_back(cur);
                ++loops;
                for (int i = pc + 1; i < in.match && i < end && cur; ++i) {
                    const Op o = p.code[std::size_t(i)].op;
                    cur = !(o == Op::Break || o == Op::BreakC || o == Op::BreakP || o == Op::Ret || o == Op::Label);
                }
                break;
            }
            case Op::EndIf: case Op::EndLoop: case Op::EndRep:
                if (outer.empty()) throw Refused();
                if (in.op != Op::EndIf) --loops;
                cur = outer.back();
                outer.pop_back();
                break;
            case Op::Break: case Op::BreakC: case Op::BreakP: case Op::Ret: case Op::Label:
                if (!loops) ended = true;
                break;
            default: break;
            }
        }
        return full;
    }

    // Live before each instruction of code[begin, end) (`after`: live past the end), over its jumps
    // and loops to a fixed point; with the fullness used.
    std::pair<std::vector<Live>, std::vector<bool>> Liveness(int begin, int end, const Live& after, bool sub) const {
        const Program& p = *flow_->program;
        const std::vector<bool> full = FullLanes(begin, end, sub);
        const std::size_t n = std::size_t(end - begin);
        std::vector<Live> in(n);
        // Whatever a subroutine may read, for the calls.
        Live called{};
        for (std::size_t i = std::size_t(std::max(p.mainEnd, 0)); i < flow_->opCount; ++i) {
            const KernelOp& op = flow_->ops[i];
            for (int k = 0; k < op.steps; ++k)
                if (op.step + k < int(flow_->stepCount)) AddReads(flow_->steps[op.step + k], called);
            AddReads(op.a, called);
            AddReads(op.b, called);
        }
        auto at = [&](int pc) -> Live { return pc >= end || pc < begin ? after : in[std::size_t(pc - begin)]; };
        auto join = [](Live a, const Live& b) {
            a[0] |= b[0];
            a[1] |= b[1];
            return a;
        };
        for (bool changed = true; changed;) {
            changed = false;
            for (int pc = end; pc-- > begin;) {
                const Instruction& ins = p.code[std::size_t(pc)];
                const KernelOp& op = flow_->ops[pc];
                Live out = at(pc + 1);
                switch (ins.op) {
                case Op::If: case Op::IfC: out = join(join(out, at(ins.match)), at(ins.end + 1)); break;
                case Op::Else: out = join(out, at(ins.match)); break;
                case Op::Loop: case Op::Rep: out = join(out, at(ins.match + 1)); break;
                case Op::EndLoop: case Op::EndRep: out = join(out, at(ins.match + 1)); break;
                case Op::Ret: case Op::Label: out = after; break;
                case Op::Call: case Op::CallNz: out = join(out, called); break;
                default: break;
                }
                Live l = out;
                if (InfoOf(op.op).flags & kFlow) {
                    AddReads(op.a, l);
                    AddReads(op.b, l);
                    for (int k = 0; k < op.steps; ++k)
                        if (op.step + k < int(flow_->stepCount)) AddReads(flow_->steps[op.step + k], l);
                } else {
                    const std::vector<Item> items = ItemsOf(pc, pc + 1, full, begin);
                    for (std::size_t k = items.size(); k-- > 0;) l = Before(items[k], l);
                }
                if (l != in[std::size_t(pc - begin)]) {
                    in[std::size_t(pc - begin)] = l;
                    changed = true;
                }
            }
        }
        return {in, full};
    }

    // Own steps that keep their own masks: they always go through the runner's rule.
    static bool OwnMasks(const KernelStep& s) {
        return s.predicated || s.op == Op::SetP || s.op == Op::MovA || s.op == Op::TexKill;
    }

    // A called own step: as the runner's rule has it. Most steps run as they stand; under a
    // partial mask (`masked`, else every lane runs) the lanes they must not write get their old
    // values back, blended here.
    void CallOwn(const KernelStep& s, bool masked) {
        if (OwnMasks(s)) {
            CallStep(s, true);
            return;
        }
        if (!masked) {
            CallStep(s, false);
            return;
        }
        const auto dst = qword[rbx + int(offsetof(KernelContext, reg) + sizeof(float*) * s.dst)];
        const Xbyak::Xmm saved = Vec(vectors_ - 3), mask = Vec(vectors_ - 2), fresh = Vec(vectors_ - 1);
        mov(rax, dst);
        for (int k = 0; k < 4; ++k)
            if (s.mask & (1 << k))
                for (int j = 0; j < kLanes; j += Width()) {
                    vmovups(fresh, Frame()[rax + (k * kLanes + j) * 4]);
                    vmovups(Frame()[rsp + kSavedAt + (k * kLanes + j) * 4], fresh);
                }
        CallStep(s, false);
        mov(rax, dst);
        if (wide_) kmovw(k1, word[rsp]);
        for (int k = 0; k < 4; ++k)
            if (s.mask & (1 << k))
                for (int j = 0; j < kLanes; j += Width()) {
                    vmovups(saved, Frame()[rsp + kSavedAt + (k * kLanes + j) * 4]);
                    if (wide_) {
                        vblendmps(Xbyak::Zmm(fresh.getIdx()) | k1, Xbyak::Zmm(saved.getIdx()), Frame()[rax + (k * kLanes + j) * 4]);
                    } else {
                        vmovups(mask, Frame()[rsp + j * 4]);
                        vblendvps(fresh, saved, Frame()[rax + (k * kLanes + j) * 4], mask);
                    }
                    vmovups(Frame()[rax + (k * kLanes + j) * 4], fresh);
                }
    }

    // The items in order: inline runs a vector's lanes at a time, the rest called. `masked`: the running
    // lanes may be fewer than the shaded ones; `runner`: own steps follow the runner's rule.
    // live[i + 1]: what is live after item i.
    void Items(const std::vector<Item>& items, bool masked, bool runner, const std::vector<Live>& live) {
        for (std::size_t i = 0; i < items.size();) {
            const KernelStep& s = *items[i].step;
            if (!items[i].own && InlineGather(s)) {
                Gather(s);
                ++i;
                continue;
            }
            if (!items[i].own || !InlineAny(s)) {
                if (runner && items[i].own) CallOwn(s, masked);
                else CallStep(s, false);
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < items.size() && items[end].own && InlineAny(*items[end].step)) ++end;
            // The predicates' masks as they stand now, with the running lanes.
            bool expanded[kMaskSlots] = {};
            for (std::size_t k = i; k < end; ++k) {
                const KernelStep& p = *items[k].step;
                if (!p.predicated) continue;
                for (int c = 0; c < 4; ++c) {
                    if (!(p.mask & (1 << c))) continue;
                    const int slot = PredicateSlot(p.predicate[c], p.predicateNot);
                    if (expanded[slot]) continue;
                    expanded[slot] = true;
                    LoadExec(eax);
                    mov(ecx, Ctx(offsetof(KernelContext, pred) + 4 * p.predicate[c]));
                    if (p.predicateNot) not_(ecx);
                    and_(eax, ecx);
                    Unshaded(eax);
                    ExpandMask(eax, slot);
                }
            }
            // AVX-512 under a partial mask: values in registers may hold anything in the lanes not
            // running, as they leave the registers only through stores of the running lanes (k7).
            storeMasked_ = masked && wide_;
            if (storeMasked_) kmovw(k7, word[rsp]);
            for (int j = 0; j < kLanes; j += Width()) {
                j_ = j;
                for (std::size_t k = i; k < end; ++k) {
                    current_ = items[k].step;
                    blendExec_ = masked && !wide_;
                    Step(*items[k].step);
                }
                Flush(live[end].data());
            }
            current_ = nullptr;
            blendExec_ = storeMasked_ = false;
            if (!masked) *inlined_ += int(end - i);  // once, not for the masked twin
            i = end;
        }
    }

    // Instructions [begin, end) with no flow control inside flow control: skipped when no lane
    // runs; twice over, for every lane running and for some, unless every lane surely runs them or
    // each step keeps its own masks. `after`: live after them.
    void Run(int begin, int end, const std::vector<bool>& full, int base, const Live& after) {
        const std::vector<Item> items = ItemsOf(begin, end, full, base);
        if (items.empty()) return;
        bool twice = false, allFull = true;
        for (const Item& item : items) {
            twice = twice || (item.own && (InlineAny(*item.step) || !OwnMasks(*item.step)));
            allFull = allFull && item.full;
        }
        twice = twice && !allFull;
        const std::vector<Live> live = StraightLiveness(items, after);
        Xbyak::Label done, some;
        LoadExec(eax);
        test(eax, eax);
        jz(done, T_NEAR);
        if (twice) {
            cmp(eax, Ctx(offsetof(KernelContext, live)));
            jne(some, T_NEAR);
            Items(items, false, true, live);
            jmp(done, T_NEAR);
            L(some);
            ForgetPointers();
            LoadExec(eax);
            Unshaded(eax);
            ExpandMask(eax, 0);
            Items(items, true, true, live);
        } else {
            Items(items, false, true, live);
        }
        L(done);
        ForgetPointers();
    }

    // The condition of if b#, if p0, callnz and breakp as a lane mask in ecx.
    void Condition(const KernelOp& op) {
        if (op.boolConstant) {
            if (op.index >= 0 && op.index < kBoolConstants) {
                mov(rcx, qword[rbx + int(offsetof(KernelContext, bound))]);
                movzx(ecx, byte[rcx + int(BoundOffset(1)) + op.index]);
                neg(ecx);
                and_(ecx, int(kAllLanes));
            } else {
                xor_(ecx, ecx);
            }
        } else {
            mov(ecx, Ctx(offsetof(KernelContext, pred) + 4 * (op.conditionComp & 3)));
        }
        if (op.conditionNot) {
            not_(ecx);
            and_(ecx, int(kAllLanes));
        }
    }

    // ifc and breakc: their gathers, then a op b on component 0, as a lane mask in ecx.
    void CompareMask(const KernelOp& op) {
        for (int i = 0; i < op.steps - (op.own ? 1 : 0); ++i) {
            const KernelStep& g = flow_->steps[op.step + i];
            if (InlineGather(g)) Gather(g);
            else CallStep(g, false);
        }
        int code = -1;
        switch (Compare(op.control)) {
        case Compare::Gt: code = 0x0E; break;  // GT_OS
        case Compare::Eq: code = 0x00; break;  // EQ_OQ
        case Compare::Ge: code = 0x0D; break;  // GE_OS
        case Compare::Lt: code = 0x01; break;  // LT_OS
        case Compare::Ne: code = 0x04; break;  // NEQ_UQ: true for NaNs
        case Compare::Le: code = 0x02; break;  // LE_OS
        }
        if (code < 0) {
            xor_(ecx, ecx);
            return;
        }
        if (wide_) {
            j_ = 0;
            const Xbyak::Xmm a = Src(op.a, 0, cached_), b = Src(op.b, 0, cached_ + 1);
            vcmpps(k1, a, b, std::uint8_t(code));
            kmovw(ecx, k1);
            ForgetCache();
            return;
        }
        for (int j = 0; j < kLanes; j += 8) {
            j_ = j;
            const Xbyak::Xmm a = Src(op.a, 0, cached_), b = Src(op.b, 0, cached_ + 1);
            vcmpps(Vec(cached_ + 2), a, b, std::uint8_t(code));
            Unpin();
            vmovmskps(j ? edx : ecx, Vec(cached_ + 2));
            ForgetCache();  // the cache holds one half's values
        }
        shl(edx, 8);
        or_(ecx, edx);
    }

    // code[begin, end) as the runner's Body: if and loop frames at offsets fixed by their depth,
    // subroutines inlined; every label where a jump lands with the frames it expects.
    void Body(int begin, int end, int depth, const Live& after) {
        const KernelOp* ops = flow_->ops;
        const Program& program = *flow_->program;
        // Not structured bindings: the lambdas below capture these, which C++17 allows only for variables.
        const auto liveness = Liveness(begin, end, after, depth > 0);
        const std::vector<Live>& live = liveness.first;
        const std::vector<bool>& full = liveness.second;
        auto liveAt = [&](int pc) { return pc >= end ? after : live[std::size_t(pc - begin)]; };
        const int frames = kFramesAt + depth * kBodyFrames;
        auto ifFrame = [&](int d) { return frames + d * kIfFrame; };
        auto loopFrame = [&](int d) { return frames + kMaxIfDepth * kIfFrame + d * kLoopFrame; };
        const int callFrame = frames + kMaxIfDepth * kIfFrame + kMaxLoopDepth * kLoopFrame;
        int ifTop = 0, loopTop = 0;
        std::vector<Xbyak::Label> at(std::size_t(end - begin));
        std::vector<int> shape(std::size_t(end - begin), -1);  // ifTop * 16 + loopTop a label expects
        Xbyak::Label exit;
        auto target = [&](int pc) -> Xbyak::Label& {
            if (pc >= end) return exit;
            if (pc < begin) throw Refused();
            int& expected = shape[std::size_t(pc - begin)];
            if (expected >= 0 && expected != ifTop * 16 + loopTop) throw Refused();
            expected = ifTop * 16 + loopTop;
            return at[std::size_t(pc - begin)];
        };
        auto here = [&](int pc) {
            Xbyak::Label& l = target(pc);
            L(l);
            ForgetPointers();
        };
        // exec &= ~broken of the innermost loop, in eax.
        auto unbroken = [&]() {
            if (!loopTop) return;
            mov(ecx, Stack(loopFrame(loopTop - 1) + 4));
            not_(ecx);
            and_(eax, ecx);
        };
        auto clampIndex = [&](const Xbyak::Reg64& x) {  // to [-65536, 65536], as the runner's ClampIndex
            mov(r9, -65536);
            cmp(x, r9);
            cmovl(x, r9);
            mov(r9, 65536);
            cmp(x, r9);
            cmovg(x, r9);
        };
        for (int pc = begin; pc < end;) {
            const KernelOp& op = ops[pc];
            const Instruction& in = program.code[std::size_t(pc)];
            if (in.op != op.op) throw Refused();
            if (!(InfoOf(op.op).flags & kFlow)) {
                int stop = pc;
                while (stop < end && !(InfoOf(ops[stop].op).flags & kFlow)) ++stop;
                if ((emitted_ += stop - pc) > kMaxFlowInstructions) throw Refused();
                here(pc);
                Run(pc, stop, full, begin, liveAt(stop));
                pc = stop;
                continue;
            }
            if (++emitted_ > kMaxFlowInstructions) throw Refused();
            here(pc);
            switch (op.op) {
            case Op::If:
            case Op::IfC: {
                LoadExec(eax);
                test(eax, eax);
                jz(target(in.end + 1), T_NEAR);
                if (op.op == Op::If) Condition(op);
                else CompareMask(op);
                if (ifTop == kMaxIfDepth) throw Refused();
                const int f = ifFrame(ifTop++);
                LoadExec(eax);
                mov(Stack(f), eax);
                mov(Stack(f + 4), ecx);
                and_(eax, ecx);
                SetExec(eax);
                test(eax, eax);
                jz(target(in.match), T_NEAR);
                break;
            }
            case Op::Else: {
                if (!ifTop) throw Refused();
                const int f = ifFrame(ifTop - 1);
                mov(eax, Stack(f));
                mov(ecx, Stack(f + 4));
                not_(ecx);
                and_(eax, ecx);
                unbroken();
                SetExec(eax);
                test(eax, eax);
                jz(target(in.match), T_NEAR);
                break;
            }
            case Op::EndIf: {
                if (!ifTop) throw Refused();
                mov(eax, Stack(ifFrame(--ifTop)));
                unbroken();
                SetExec(eax);
                break;
            }
            case Op::Loop:
            case Op::Rep: {
                const bool loop = op.op == Op::Loop;
                const int n = in.src[loop ? 1 : 0].index;
                LoadExec(eax);
                test(eax, eax);
                jz(target(in.match + 1), T_NEAR);
                if (n < 0 || n >= kIntConstants) {  // counts 0
                    jmp(target(in.match + 1), T_NEAR);
                    break;
                }
                const int ints = int(BoundOffset(0)) + n * 16;
                mov(rdx, qword[rbx + int(offsetof(KernelContext, bound))]);
                mov(ecx, dword[rdx + ints]);
                xor_(r8d, r8d);
                test(ecx, ecx);
                cmovl(ecx, r8d);
                mov(r8d, 255);
                cmp(ecx, r8d);
                cmovg(ecx, r8d);
                test(ecx, ecx);
                jz(target(in.match + 1), T_NEAR);
                if (loopTop == kMaxLoopDepth) throw Refused();
                const int f = loopFrame(loopTop++);
                mov(Stack(f), eax);           // saved
                mov(Stack(f + 4), 0);         // broken
                mov(Stack(f + 8), 0);         // iteration
                mov(Stack(f + 12), ecx);      // count
                mov(r8d, Ctx(offsetof(KernelContext, aL)));
                mov(Stack(f + 20), r8d);      // aL outside
                if (loop) {
                    mov(r8d, dword[rdx + ints + 8]);
                    mov(Stack(f + 16), r8d);  // step
                    movsxd(r8, dword[rdx + ints + 4]);
                    clampIndex(r8);
                    mov(Ctx(offsetof(KernelContext, aL)), r8d);
                } else {
                    mov(Stack(f + 16), 0);
                }
                break;
            }
            case Op::EndLoop:
            case Op::EndRep: {
                if (!loopTop) throw Refused();
                const int f = loopFrame(loopTop - 1);
                Xbyak::Label leave;
                mov(eax, Stack(f));
                mov(ecx, Stack(f + 4));
                not_(ecx);
                and_(eax, ecx);
                SetExec(eax);
                mov(edx, Stack(f + 8));
                inc(edx);
                mov(Stack(f + 8), edx);
                cmp(edx, Stack(f + 12));
                jge(leave, T_NEAR);
                test(eax, eax);
                jz(leave, T_NEAR);
                if (op.op == Op::EndLoop) {
                    movsxd(r8, Ctx(offsetof(KernelContext, aL)));
                    movsxd(rcx, Stack(f + 16));
                    add(r8, rcx);
                    clampIndex(r8);
                    mov(Ctx(offsetof(KernelContext, aL)), r8d);
                }
                jmp(target(in.match + 1), T_NEAR);
                L(leave);
                mov(eax, Stack(f));
                SetExec(eax);
                mov(ecx, Stack(f + 20));
                mov(Ctx(offsetof(KernelContext, aL)), ecx);
                --loopTop;
                break;
            }
            case Op::Break:
                if (loopTop) {
                    LoadExec(eax);
                    or_(Stack(loopFrame(loopTop - 1) + 4), eax);
                }
                xor_(eax, eax);
                SetExec(eax);
                break;
            case Op::BreakC:
            case Op::BreakP: {
                if (!loopTop) break;
                Xbyak::Label skip;
                LoadExec(eax);
                test(eax, eax);
                jz(skip, T_NEAR);
                if (op.op == Op::BreakC) CompareMask(op);
                else Condition(op);
                LoadExec(eax);
                and_(ecx, eax);
                or_(Stack(loopFrame(loopTop - 1) + 4), ecx);
                not_(ecx);
                and_(eax, ecx);
                SetExec(eax);
                L(skip);
                ForgetPointers();
                break;
            }
            case Op::Call:
            case Op::CallNz: {
                if (depth >= kMaxCallDepth) break;
                Xbyak::Label skip, back;
                LoadExec(eax);
                test(eax, eax);
                jz(skip, T_NEAR);
                mov(Stack(callFrame), eax);
                if (op.op == Op::CallNz) {
                    Condition(op);
                    and_(eax, ecx);
                    SetExec(eax);
                    jz(back, T_NEAR);
                }
                if (const Program::Subroutine* sub = program.FindSubroutine(in.src[0].index)) {
                    if (sub->begin < 0 || sub->end > int(flow_->opCount) || sub->begin > sub->end) throw Refused();
                    ForgetPointers();
                    Body(sub->begin, sub->end, depth + 1, liveAt(pc + 1));
                }
                L(back);
                mov(eax, Stack(callFrame));
                SetExec(eax);
                L(skip);
                ForgetPointers();
                break;
            }
            case Op::Ret:
            case Op::Label: jmp(exit, T_NEAR); break;
            default: throw Refused();
            }
            ++pc;
        }
        L(exit);
        ForgetPointers();
    }

    static constexpr int kCached = 24;  // at most
    // Cache entries of no register slot: a pool constant (comp: its bits), a bound scalar (its index).
    static constexpr int kConstantEntry = 1000, kScalarEntry = 1001;
    struct Entry {
        int slot = -1, comp = 0;  // -1: free; -2: a result not yet committed
        bool dirty = false, pinned = false;
        unsigned age = 0;
    };
    const bool wide_;
    const int cached_, vectors_;  // registers of the cache (0 up), and in all; the rest are scratch
    Entry cache_[kCached];
    struct Pointer {
        int slot = -1;
        unsigned age = 0;
    };
    Pointer pointers_[4];
    unsigned clock_ = 0;
    int j_ = 0;
    std::map<std::uint32_t, Xbyak::Label> pool_;

    const Xbyak::Reg64& PointerReg(int i) const {
        const Xbyak::Reg64* regs[4] = {&rbp, &r13, &r14, &r15};  // this generator's own
        return *regs[i];
    }
    int Width() const { return wide_ ? 16 : 8; }
    Xbyak::Xmm Vec(int i) const { return wide_ ? Xbyak::Xmm(Xbyak::Zmm(i)) : Xbyak::Xmm(Xbyak::Ymm(i)); }
    const Xbyak::AddressFrame& Frame() const { return wide_ ? zword : yword; }
    // A constant as an operand: with AVX-512 one float of the pool broadcast, with AVX2 a row of eight.
    Xbyak::Address Constant(std::uint32_t bits) { return wide_ ? ptr_b[rip + pool_[bits]] : yword[rip + pool_[bits]]; }
    void LoadConstant(const Xbyak::Xmm& d, std::uint32_t bits) {
        if (wide_) vbroadcastss(d, dword[rip + pool_[bits]]);
        else vmovups(d, yword[rip + pool_[bits]]);
    }

    Xbyak::Address At(int slot, int comp) {
        int best = 0;
        for (int i = 0; i < 4; ++i) {
            if (pointers_[i].slot == slot) {
                pointers_[i].age = ++clock_;
                return Frame()[PointerReg(i) + (comp * kLanes + j_) * 4];
            }
            if (pointers_[i].age < pointers_[best].age) best = i;
        }
        pointers_[best] = {slot, ++clock_};
        mov(PointerReg(best), qword[rbx + int(offsetof(KernelContext, reg) + sizeof(float*) * std::size_t(slot))]);
        return Frame()[PointerReg(best) + (comp * kLanes + j_) * 4];
    }

    int Alloc() {
        int pick = -1;
        for (int i = 0; i < cached_; ++i) {
            if (cache_[i].pinned) continue;
            if (cache_[i].slot == -1) { pick = i; break; }
            if (pick < 0 || cache_[i].age < cache_[pick].age) pick = i;
        }
        if (pick < 0) throw std::runtime_error("every register is in use");
        Entry& e = cache_[pick];
        if (e.slot >= 0 && e.dirty) Store(At(e.slot, e.comp), pick);
        e = Entry{};
        e.pinned = true;
        e.age = ++clock_;
        return pick;
    }

    int Get(int slot, int comp) {
        for (int i = 0; i < cached_; ++i)
            if (cache_[i].slot == slot && cache_[i].comp == comp) {
                cache_[i].age = ++clock_;
                cache_[i].pinned = true;
                return i;
            }
        const int r = Alloc();
        cache_[r].slot = slot;
        cache_[r].comp = comp;
        vmovups(Vec(r), At(slot, comp));
        return r;
    }

    void Unpin() {
        for (Entry& e : cache_)
            if (e.slot != -2) e.pinned = false;
    }

    // The operand's component k, in a cached register or in vector register `scratch` when it needs work.
    Xbyak::Xmm Src(const KernelOperand& o, int k, int scratch) {
        const Xbyak::Xmm out = Vec(scratch);
        if (o.shape == Shape::Const) {
            vbroadcastss(out, dword[r12 + int(o.scalar[k]) * 4]);
            return out;
        }
        const Xbyak::Xmm v = Vec(Get(o.slot, o.shape == Shape::Plain ? k : o.comp[k]));
        if (o.shape == Shape::Plain || (o.andMask == ~0u && o.xorMask == 0)) return v;
        Xbyak::Xmm x = v;
        if (o.andMask != ~0u) {
            And(out, x, Constant(o.andMask));
            x = out;
        }
        if (o.xorMask != 0) Xor(out, x, Constant(o.xorMask));
        return out;
    }
    // Bit operations: AVX-512F has them only as integer operations.
    void And(const Xbyak::Xmm& d, const Xbyak::Xmm& a, const Xbyak::Operand& b) {
        if (wide_) vpandd(d, a, b);
        else vandps(d, a, b);
    }
    void Xor(const Xbyak::Xmm& d, const Xbyak::Xmm& a, const Xbyak::Operand& b) {
        if (wide_) vpxord(d, a, b);
        else vxorps(d, a, b);
    }

    void Commit(int slot, int comp, int r) {
        if (current_) Blend(slot, comp, r);
        for (int i = 0; i < cached_; ++i)
            if (i != r && cache_[i].slot == slot && cache_[i].comp == comp) cache_[i] = Entry{};
        cache_[r].slot = slot;
        cache_[r].comp = comp;
        cache_[r].dirty = true;
        cache_[r].pinned = false;
    }

    void Store(const Xbyak::Address& at, int r) {
        if (storeMasked_) vmovups(at | k7, Vec(r));
        else vmovups(at, Vec(r));
    }

    void Flush(const std::uint64_t* liveAfter) {
        for (int i = 0; i < cached_; ++i) {
            Entry& e = cache_[i];
            if (e.slot >= 0 && e.dirty && (!IsTemp(e.slot) || Marked(liveAfter, e.slot, e.comp)))
                Store(At(e.slot, e.comp), i);
            e = Entry{};
        }
    }

    // With AVX-512: a cached register holding a constant or bound scalar node, broadcast into one
    // the first time (such entries are never written back, so they cost nothing to evict). Made
    // while the instruction's operands are pinned, and used by the next instruction emitted.
    int Broadcast(const traced::Node& n) {
        const int slot = n.k == traced::K::Const ? kConstantEntry : kScalarEntry;
        for (int i = 0; i < cached_; ++i)
            if (cache_[i].slot == slot && cache_[i].comp == int(n.bits)) {
                cache_[i].age = ++clock_;
                return i;
            }
        const int r = Alloc();
        cache_[r].slot = slot;
        cache_[r].comp = int(n.bits);
        cache_[r].pinned = false;
        Materialize(Vec(r), n);
        return r;
    }

    // A constant or bound scalar node into register d.
    void Materialize(const Xbyak::Xmm& d, const traced::Node& n) {
        if (n.k == traced::K::Const) LoadConstant(d, n.bits);
        else vbroadcastss(d, dword[r12 + int(n.bits) * 4]);
    }

    // A step, as traced: the registers past the cache's and the cache's own hold its values, each
    // freed at its last use; with AVX-512 the comparisons' results go in mask registers.
    void Step(const KernelStep& s) {
        using traced::K;
        traced::Trace trace;
        traced::current = &trace;
        traced::Val results[4];
        traced::Build(s, results);
        traced::current = nullptr;
        const std::vector<traced::Node>& nodes = trace.nodes;
        const int end = int(nodes.size());
        // Only what the results need, and where each value is last read (end: a result).
        std::vector<int> last(nodes.size(), -1);
        for (const traced::Val& v : results)
            if (v.id >= 0) last[std::size_t(v.id)] = end;
        for (int i = end; i-- > 0;) {
            if (last[std::size_t(i)] < 0) continue;
            for (int o : {nodes[std::size_t(i)].a, nodes[std::size_t(i)].b, nodes[std::size_t(i)].c})
                if (o >= 0 && last[std::size_t(o)] < i) last[std::size_t(o)] = i;
        }
        auto isMask = [&](int o) {
            const K k = nodes[std::size_t(o)].k;
            return wide_ && (k == K::Lt || k == K::Gt || k == K::Ge || k == K::Neq);
        };
        auto isConst = [&](int o) { return o >= 0 && nodes[std::size_t(o)].k == K::Const; };
        // With AVX-512 a bound scalar is read where it is used, broadcast from memory.
        auto isScalar = [&](int o) { return wide_ && o >= 0 && nodes[std::size_t(o)].k == K::Scalar; };
        auto isMemory = [&](int o) { return isConst(o) || isScalar(o); };
        std::vector<int> reg(nodes.size(), -1);
        std::vector<bool> freed(nodes.size(), false);
        bool spare[32] = {};
        for (int i = cached_; i < vectors_; ++i) spare[i] = true;
        bool maskFree[8] = {false, true, true, true, true, true, true, !storeMasked_};  // k1..k7
        auto alloc = [&](bool mask, bool result) {
            if (mask) {
                for (int i = 1; i < 8; ++i)
                    if (maskFree[i]) {
                        maskFree[i] = false;
                        return i;
                    }
                throw std::runtime_error("every mask register is in use");
            }
            for (int i = cached_; i < vectors_ && !result; ++i)  // results go where they stay
                if (spare[i]) {
                    spare[i] = false;
                    return i;
                }
            const int r = Alloc();
            cache_[r].slot = -3;
            return r;
        };
        auto release = [&](int o) {
            const int r = reg[std::size_t(o)];
            if (isMask(o)) maskFree[r] = true;
            else if (r >= cached_) spare[r] = true;
            else if (cache_[r].slot == -3) cache_[r] = Entry{};
            else cache_[r].pinned = false;  // an input, still cached
        };
        for (int i = 0; i < end; ++i) {
            const traced::Node& n = nodes[std::size_t(i)];
            if (last[std::size_t(i)] < 0 || isMemory(i)) continue;
            if (n.k == K::Input) {
                reg[std::size_t(i)] = Get(n.slot, n.comp);
                continue;
            }
            // A constant in a place that takes only a register is loaded into the result's register
            // first (or, for a mask, into one of its own): that register must then be none of the
            // operands', which are freed only after.
            const bool loadFirst = n.k == K::Select ? isMemory(n.c) : isMemory(n.a);
            auto freeOperands = [&]() {
                for (int o : {n.a, n.b, n.c})
                    if (o >= 0 && last[std::size_t(o)] == i && reg[std::size_t(o)] >= 0 && !freed[std::size_t(o)]) {
                        release(o);
                        freed[std::size_t(o)] = true;
                    }
            };
            if (!loadFirst) freeOperands();
            const int dr = alloc(isMask(i), last[std::size_t(i)] == end);
            reg[std::size_t(i)] = dr;
            const Xbyak::Xmm d = Vec(dr);
            // Register (or the loaded constant) for the first operand, any operand for the second.
            auto first = [&](int o) -> Xbyak::Xmm {
                if (isMemory(o)) {
                    if (wide_) return Vec(Broadcast(nodes[std::size_t(o)]));
                    Materialize(d, nodes[std::size_t(o)]);
                    return d;
                }
                return Vec(reg[std::size_t(o)]);
            };
            // f(the operand as memory or register): an Address must not be cut down to an Operand.
            auto with = [&](int o, const auto& f) {
                if (isConst(o)) f(Constant(nodes[std::size_t(o)].bits));
                else if (isScalar(o)) f(ptr_b[r12 + int(nodes[std::size_t(o)].bits) * 4]);
                else f(Vec(reg[std::size_t(o)]));
            };
            auto compare = [&](std::uint8_t code) {
                if (!wide_) {
                    with(n.b, [&](const auto& x) { vcmpps(d, first(n.a), x, code); });
                } else if (isMemory(n.a)) {  // d is a mask register
                    const int t = Broadcast(nodes[std::size_t(n.a)]);
                    with(n.b, [&](const auto& x) { vcmpps(Xbyak::Opmask(dr), Vec(t), x, code); });
                } else {
                    with(n.b, [&](const auto& x) { vcmpps(Xbyak::Opmask(dr), Vec(reg[std::size_t(n.a)]), x, code); });
                }
            };
            switch (n.k) {
            case K::Scalar: vbroadcastss(d, dword[r12 + int(n.bits) * 4]); break;
            case K::Add: with(n.b, [&](const auto& x) { vaddps(d, first(n.a), x); }); break;
            case K::Sub: with(n.b, [&](const auto& x) { vsubps(d, first(n.a), x); }); break;
            case K::Mul: with(n.b, [&](const auto& x) { vmulps(d, first(n.a), x); }); break;
            case K::Div: with(n.b, [&](const auto& x) { vdivps(d, first(n.a), x); }); break;
            case K::Min: with(n.b, [&](const auto& x) { vminps(d, first(n.a), x); }); break;
            case K::Max: with(n.b, [&](const auto& x) { vmaxps(d, first(n.a), x); }); break;
            case K::Sqrt: with(n.a, [&](const auto& x) { vsqrtps(d, x); }); break;
            case K::Floor:  // toward -inf, no exceptions
                if (wide_) with(n.a, [&](const auto& x) { vrndscaleps(d, x, 0x09); });
                else with(n.a, [&](const auto& x) { vroundps(d, x, 0x09); });
                break;
            case K::And: And(d, first(n.a), Constant(n.bits)); break;
            case K::Xor: Xor(d, first(n.a), Constant(n.bits)); break;
            case K::Lt: compare(0x11); break;   // LT_OQ
            case K::Gt: compare(0x1E); break;   // GT_OQ
            case K::Ge: compare(0x1D); break;   // GE_OQ
            case K::Neq: compare(0x04); break;  // NEQ_UQ
            case K::Select:  // mask ? b : c
                if (wide_) with(n.b, [&](const auto& x) { vblendmps(d | Xbyak::Opmask(reg[std::size_t(n.a)]), first(n.c), x); });
                else with(n.b, [&](const auto& x) { vblendvps(d, first(n.c), x, Vec(reg[std::size_t(n.a)])); });
                break;
            case K::ToInt: with(n.a, [&](const auto& x) { vcvttps2dq(d, x); }); break;
            case K::ToFloat: with(n.a, [&](const auto& x) { vcvtdq2ps(d, x); }); break;
            default: break;
            }
            if (loadFirst) freeOperands();
        }
        // Each written component gets a cached register of its own, then all are committed (a source
        // may be the destination).
        int into[4] = {-1, -1, -1, -1};
        for (int k = 0; k < 4; ++k) {
            const int v = results[k].id;
            if (v < 0) continue;
            const int r = reg[std::size_t(v)];
            if (r >= 0 && r < cached_ && cache_[r].slot == -3) {
                cache_[r].slot = -2;
                into[k] = r;
                continue;
            }
            const int c = Alloc();
            cache_[c].slot = -2;
            if (r < 0) Materialize(Vec(c), nodes[std::size_t(v)]);
            else vmovaps(Vec(c), Vec(r));
            into[k] = c;
        }
        for (Entry& e : cache_)
            if (e.slot == -3) e = Entry{};
        Unpin();
        for (int k = 0; k < 4; ++k)
            if (into[k] >= 0) Commit(s.dst, k, into[k]);
    }
};

}  // namespace

struct JitCode::Impl {
    explicit Impl(bool wide) : code(wide) {}
    Emitter code;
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
        const FlowSource source{&program, steps, stepCount, epilogue, ops, opCount, segments, segmentCount};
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
