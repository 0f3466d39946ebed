// See jit.h. The code keeps, for the eight lanes at hand, up to twelve register components in
// ymm0..ymm11 (least recently used goes first, stored only if changed), ymm12..ymm15 for operands
// with modifiers and intermediate results; rbx holds the context, r12 the bound scalars and four
// callee-saved registers the pointers to the register slots in use.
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
        align(64);
        for (auto& [bits, label] : pool_) {
            L(label);
            for (int l = 0; l < Width(); ++l) dd(bits);
        }
        readyRE();  // never writable and executable at once
    }

private:
    static constexpr int kCached = 24;  // at most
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
    Xbyak::Address Constant(std::uint32_t bits) { return Frame()[rip + pool_[bits]]; }
    Xbyak::Address Constant(float f) {
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        return Constant(bits);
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
        if (e.slot >= 0 && e.dirty) vmovups(At(e.slot, e.comp), Vec(pick));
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
        for (int i = 0; i < cached_; ++i)
            if (i != r && cache_[i].slot == slot && cache_[i].comp == comp) cache_[i] = Entry{};
        cache_[r].slot = slot;
        cache_[r].comp = comp;
        cache_[r].dirty = true;
        cache_[r].pinned = false;
    }

    void Flush(const std::uint64_t* liveAfter) {
        for (int i = 0; i < cached_; ++i) {
            Entry& e = cache_[i];
            if (e.slot >= 0 && e.dirty && (!IsTemp(e.slot) || Marked(liveAfter, e.slot, e.comp)))
                vmovups(At(e.slot, e.comp), Vec(i));
            e = Entry{};
        }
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
        std::vector<int> reg(nodes.size(), -1);
        std::vector<bool> freed(nodes.size(), false);
        bool spare[32] = {};
        for (int i = cached_; i < vectors_; ++i) spare[i] = true;
        bool maskFree[8] = {false, true, true, true, true, true, true, true};  // k1..k7
        auto alloc = [&](bool mask) {
            if (mask) {
                for (int i = 1; i < 8; ++i)
                    if (maskFree[i]) {
                        maskFree[i] = false;
                        return i;
                    }
                throw std::runtime_error("every mask register is in use");
            }
            for (int i = cached_; i < vectors_; ++i)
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
            if (last[std::size_t(i)] < 0 || n.k == K::Const) continue;
            if (n.k == K::Input) {
                reg[std::size_t(i)] = Get(n.slot, n.comp);
                continue;
            }
            // A constant in a place that takes only a register is loaded into the result's register
            // first: that register must then be none of the operands'.
            const bool loadFirst = n.k == K::Select ? isConst(n.c) : isConst(n.a);
            auto freeOperands = [&]() {
                for (int o : {n.a, n.b, n.c})
                    if (o >= 0 && last[std::size_t(o)] == i && reg[std::size_t(o)] >= 0 && !freed[std::size_t(o)]) {
                        release(o);
                        freed[std::size_t(o)] = true;
                    }
            };
            if (!loadFirst) freeOperands();
            const int dr = alloc(isMask(i));
            reg[std::size_t(i)] = dr;
            if (loadFirst) freeOperands();
            const Xbyak::Xmm d = Vec(dr);
            // Register (or the loaded constant) for the first operand, any operand for the second.
            auto first = [&](int o) -> Xbyak::Xmm {
                if (isConst(o)) {
                    vmovups(d, Constant(nodes[std::size_t(o)].bits));
                    return d;
                }
                return Vec(reg[std::size_t(o)]);
            };
            // f(the operand as memory or register): an Address must not be cut down to an Operand.
            auto with = [&](int o, const auto& f) {
                if (isConst(o)) f(Constant(nodes[std::size_t(o)].bits));
                else f(Vec(reg[std::size_t(o)]));
            };
            auto compare = [&](std::uint8_t code) {
                if (wide_) with(n.b, [&](const auto& x) { vcmpps(Xbyak::Opmask(dr), first(n.a), x, code); });
                else with(n.b, [&](const auto& x) { vcmpps(d, first(n.a), x, code); });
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
            if (r < 0) vmovups(Vec(c), Constant(nodes[std::size_t(v)].bits));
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

#else

struct JitCode::Impl {};
std::unique_ptr<JitCode> JitCode::Compile(const KernelStep*, std::size_t, cpu::Isa) { return nullptr; }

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
