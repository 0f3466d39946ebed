// See jit.h. The code keeps, for the eight lanes at hand, up to twelve register components in
// ymm0..ymm11 (least recently used goes first, stored only if changed), ymm12..ymm15 for operands
// with modifiers and intermediate results; rbx holds the context, r12 the bound scalars and four
// callee-saved registers the pointers to the register slots in use.
#include "d3d9/shader/jit.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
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

bool Inlined(const KernelStep& s) {
    if (s.predicated) return false;
    switch (s.op) {
    case Op::Mov: case Op::Add: case Op::Sub: case Op::Mul: case Op::Mad: case Op::Min: case Op::Max:
    case Op::Slt: case Op::Sge: case Op::Abs: case Op::Frc: case Op::Lrp: case Op::Cmp:
    case Op::Dp3: case Op::Dp4: case Op::Dp2Add:
        return true;
    default: return false;
    }
}

int Sources(Op op) {
    switch (op) {
    case Op::Mov: case Op::Abs: case Op::Frc: return 1;
    case Op::Mad: case Op::Lrp: case Op::Cmp: case Op::Dp2Add: return 3;
    default: return 2;
    }
}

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
    Emitter() : Xbyak::CodeGenerator(4096, Xbyak::AutoGrow) {}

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
            for (int j = 0; j < kLanes; j += 8) {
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
            for (int l = 0; l < 8; ++l) dd(bits);
        }
        readyRE();  // never writable and executable at once
    }

private:
    static constexpr int kCached = 12;
    struct Entry {
        int slot = -1, comp = 0;  // -1: free; -2: a result not yet committed
        bool dirty = false, pinned = false;
        unsigned age = 0;
    };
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
    Xbyak::Address Constant(std::uint32_t bits) { return yword[rip + pool_[bits]]; }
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
                return yword[PointerReg(i) + (comp * kLanes + j_) * 4];
            }
            if (pointers_[i].age < pointers_[best].age) best = i;
        }
        pointers_[best] = {slot, ++clock_};
        mov(PointerReg(best), qword[rbx + int(offsetof(KernelContext, reg) + sizeof(float*) * std::size_t(slot))]);
        return yword[PointerReg(best) + (comp * kLanes + j_) * 4];
    }

    int Alloc() {
        int pick = -1;
        for (int i = 0; i < kCached; ++i) {
            if (cache_[i].pinned) continue;
            if (cache_[i].slot == -1) { pick = i; break; }
            if (pick < 0 || cache_[i].age < cache_[pick].age) pick = i;
        }
        Entry& e = cache_[pick];
        if (e.slot >= 0 && e.dirty) vmovups(At(e.slot, e.comp), Xbyak::Ymm(pick));
        e = Entry{};
        e.pinned = true;
        e.age = ++clock_;
        return pick;
    }

    int Get(int slot, int comp) {
        for (int i = 0; i < kCached; ++i)
            if (cache_[i].slot == slot && cache_[i].comp == comp) {
                cache_[i].age = ++clock_;
                cache_[i].pinned = true;
                return i;
            }
        const int r = Alloc();
        cache_[r].slot = slot;
        cache_[r].comp = comp;
        vmovups(Xbyak::Ymm(r), At(slot, comp));
        return r;
    }

    void Unpin() {
        for (Entry& e : cache_)
            if (e.slot != -2) e.pinned = false;
    }

    // The operand's component k, in a cached register or in ymm(scratch) when it needs work.
    Xbyak::Ymm Src(const KernelOperand& o, int k, int scratch) {
        const Xbyak::Ymm out(scratch);
        if (o.shape == Shape::Const) {
            vbroadcastss(out, dword[r12 + int(o.scalar[k]) * 4]);
            return out;
        }
        const Xbyak::Ymm v(Get(o.slot, o.shape == Shape::Plain ? k : o.comp[k]));
        if (o.shape == Shape::Plain || (o.andMask == ~0u && o.xorMask == 0)) return v;
        Xbyak::Ymm x = v;
        if (o.andMask != ~0u) {
            vandps(out, x, Constant(o.andMask));
            x = out;
        }
        if (o.xorMask != 0) vxorps(out, x, Constant(o.xorMask));
        return out;
    }

    void Saturate(const Xbyak::Ymm& r) {
        vmaxps(r, r, Constant(0u));
        vminps(r, r, Constant(1.0f));
    }

    void Commit(int slot, int comp, int r) {
        for (int i = 0; i < kCached; ++i)
            if (i != r && cache_[i].slot == slot && cache_[i].comp == comp) cache_[i] = Entry{};
        cache_[r].slot = slot;
        cache_[r].comp = comp;
        cache_[r].dirty = true;
        cache_[r].pinned = false;
    }

    void Flush(const std::uint64_t* liveAfter) {
        for (int i = 0; i < kCached; ++i) {
            Entry& e = cache_[i];
            if (e.slot >= 0 && e.dirty && (!IsTemp(e.slot) || Marked(liveAfter, e.slot, e.comp)))
                vmovups(At(e.slot, e.comp), Xbyak::Ymm(i));
            e = Entry{};
        }
    }

    void Step(const KernelStep& s) {
        const Xbyak::Ymm t(15);
        if (s.op == Op::Dp3 || s.op == Op::Dp4 || s.op == Op::Dp2Add) {
            const int n = s.op == Op::Dp4 ? 4 : s.op == Op::Dp3 ? 3 : 2;
            const int x = Alloc();
            cache_[x].slot = -2;
            const Xbyak::Ymm rx(x);
            for (int k = 0; k < n; ++k) {
                const Xbyak::Ymm a = Src(s.src[0], k, 12), b = Src(s.src[1], k, 13);
                if (k == 0) vmulps(rx, a, b);
                else {
                    vmulps(t, a, b);
                    vaddps(rx, rx, t);
                }
                Unpin();
            }
            if (s.op == Op::Dp2Add) {
                vaddps(rx, rx, Src(s.src[2], 0, 14));
                Unpin();
            }
            if (s.saturate) Saturate(rx);
            int results[4] = {-1, -1, -1, -1};
            bool first = true;
            for (int k = 0; k < 4; ++k) {
                if (!(s.mask & (1 << k))) continue;
                if (first) {
                    results[k] = x;
                    first = false;
                    continue;
                }
                results[k] = Alloc();
                cache_[results[k]].slot = -2;
                vmovaps(Xbyak::Ymm(results[k]), rx);
            }
            if (first) cache_[x] = Entry{};
            for (int k = 0; k < 4; ++k)
                if (results[k] >= 0) Commit(s.dst, k, results[k]);
            return;
        }
        const int n = Sources(s.op);
        int results[4] = {-1, -1, -1, -1};
        for (int k = 0; k < 4; ++k) {
            if (!(s.mask & (1 << k))) continue;
            const Xbyak::Ymm a = Src(s.src[0], k, 12);
            const Xbyak::Ymm b = n > 1 ? Src(s.src[1], k, 13) : a;
            const Xbyak::Ymm c = n > 2 ? Src(s.src[2], k, 14) : a;
            const int r = Alloc();
            cache_[r].slot = -2;
            const Xbyak::Ymm y(r);
            switch (s.op) {
            case Op::Mov: vmovaps(y, a); break;
            case Op::Add: vaddps(y, a, b); break;
            case Op::Sub: vsubps(y, a, b); break;
            case Op::Mul: vmulps(y, a, b); break;
            case Op::Mad: vmulps(y, a, b); vaddps(y, y, c); break;
            case Op::Min: vminps(y, a, b); break;
            case Op::Max: vmaxps(y, a, b); break;
            case Op::Slt: vcmpps(t, a, b, 0x11); vandps(y, t, Constant(1.0f)); break;  // LT_OQ
            case Op::Sge: vcmpps(t, a, b, 0x1D); vandps(y, t, Constant(1.0f)); break;  // GE_OQ
            case Op::Abs: vandps(y, a, Constant(0x7FFFFFFFu)); break;
            case Op::Frc: vroundps(t, a, 0x09); vsubps(y, a, t); break;  // floor, no exceptions
            case Op::Lrp: vsubps(t, b, c); vmulps(t, a, t); vaddps(y, t, c); break;
            case Op::Cmp: vxorps(t, t, t); vcmpps(t, a, t, 0x1D); vblendvps(y, c, b, t); break;
            default: break;
            }
            if (s.saturate) Saturate(y);
            results[k] = r;
            Unpin();
        }
        for (int k = 0; k < 4; ++k)
            if (results[k] >= 0) Commit(s.dst, k, results[k]);
    }
};

}  // namespace

struct JitCode::Impl {
    Emitter code;
};

std::unique_ptr<JitCode> JitCode::Compile(const KernelStep* steps, std::size_t count) {
    // Past this the code would be megabytes for a program the budget cuts short anyway.
    if (!cpu::Runs(cpu::Isa::Avx2) || count > kMaxJitSteps) return nullptr;
    for (std::size_t i = 0; i < count; ++i)
        if (!steps[i].fn) return nullptr;
    std::unique_ptr<JitCode> jit(new JitCode());
    try {
        jit->impl_ = std::make_unique<Impl>();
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
std::unique_ptr<JitCode> JitCode::Compile(const KernelStep*, std::size_t) { return nullptr; }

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
