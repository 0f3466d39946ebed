// What the code generator's files share: the Emitter class (its register cache and straight-line
// emission in jit_emit.cpp, its flow-control emission in jit_flow.cpp), the source of a program with
// flow control and the tests of which steps become inline code. Small helpers stay defined here so
// that both halves inline them. Not for use outside the code generator's files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include "d3d9/shader/jit.h"
#include "d3d9/shader/jit_trace.h"
#include "d3d9/shader/kernel.h"
#include "d3d9/shader/kernel_internal.h"
#include "d3d9/shader/kernel_steps.h"

#if defined(__x86_64__) && __has_include(<xbyak/xbyak.h>)
#include <xbyak/xbyak.h>
#include <xbyak/xbyak_util.h>
#define STANDIN_JIT 1
#endif

#if STANDIN_JIT

namespace standin::shader::jit {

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

inline bool Inlined(const KernelStep& s) { return !s.predicated && traced::Traced(s.op); }

// Components of temporaries (bit 4 * r + k) that later steps read before writing them.
using TempSet = std::uint64_t[2];
inline void Mark(std::uint64_t set[2], int slot, int k, bool on) {
    const int bit = (slot - kTempSlot0) * 4 + k;
    if (on) set[bit >> 6] |= 1ull << (bit & 63);
    else set[bit >> 6] &= ~(1ull << (bit & 63));
}
inline bool Marked(const std::uint64_t set[2], int slot, int k) {
    const int bit = (slot - kTempSlot0) * 4 + k;
    return set[bit >> 6] >> (bit & 63) & 1;
}
inline bool IsTemp(int slot) { return slot >= kTempSlot0 && slot < kTempSlot0 + 32; }

class Emitter : public Xbyak::CodeGenerator {
public:
    // wide: AVX-512, the sixteen lanes of a block in one zmm register; else AVX2, eight at a time.
    explicit Emitter(bool wide)
        : Xbyak::CodeGenerator(4096, Xbyak::AutoGrow), wide_(wide), cached_(wide ? 24 : 12), vectors_(wide ? 32 : 16) {}

    void Build(const KernelStep* steps, std::size_t count, int& inlined);

    // >> Programs with conditions per lane

    // Throws Refused where the code would not be the runner's.
    void BuildFlow(const FlowSource& f, int& inlined);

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

    void ExpandMask(const Xbyak::Reg32& bits, int slot);
    static int PredicateSlot(int comp, bool negated) { return 1 + comp * 2 + (negated ? 1 : 0); }
    void Unshaded(const Xbyak::Reg32& lanes);
    void Blend(int slot, int comp, int r);

    static const float* ConstantFile(const KernelContext* c) { return c->bound->constants.data(); }

    // c[n + aL], v[n + aL] and c[n]: one register for every lane (aL is the block's), read where it
    // lies into the gather's slot with the source's swizzle and modifier; outside the file, 0.
    static bool InlineGather(const KernelStep& s) {
        return s.op == Op::Nop && s.fn == &GatherStep && (s.gather.direct || s.gather.loopCounter);
    }
    void Gather(const KernelStep& s);
    void CallStep(const KernelStep& s, bool ownRule);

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
    static void AddReads(const KernelOperand& o, Live& l);
    static void AddReads(const KernelStep& s, Live& l);
    static Live Before(const Item& item, Live l);
    static std::vector<Live> StraightLiveness(const std::vector<Item>& items, const Live& after);
    std::vector<Item> Straight(const JitSegment& seg) const;
    std::vector<Item> ItemsOf(int begin, int end, const std::vector<bool>& full, int base) const;
    std::vector<bool> FullLanes(int begin, int end, bool sub) const;
    std::pair<std::vector<Live>, std::vector<bool>> Liveness(int begin, int end, const Live& after, bool sub) const;

    // Own steps that keep their own masks: they always go through the runner's rule.
    static bool OwnMasks(const KernelStep& s) {
        return s.predicated || s.op == Op::SetP || s.op == Op::MovA || s.op == Op::TexKill;
    }

    void CallOwn(const KernelStep& s, bool masked);
    void Items(const std::vector<Item>& items, bool masked, bool runner, const std::vector<Live>& live);
    void Run(int begin, int end, const std::vector<bool>& full, int base, const Live& after);
    void Condition(const KernelOp& op);
    void CompareMask(const KernelOp& op);
    void Body(int begin, int end, int depth, const Live& after);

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

    Xbyak::Address At(int slot, int comp);
    int Alloc();
    int Get(int slot, int comp);

    void Unpin() {
        for (Entry& e : cache_)
            if (e.slot != -2) e.pinned = false;
    }

    Xbyak::Xmm Src(const KernelOperand& o, int k, int scratch);
    // Bit operations: AVX-512F has them only as integer operations.
    void And(const Xbyak::Xmm& d, const Xbyak::Xmm& a, const Xbyak::Operand& b) {
        if (wide_) vpandd(d, a, b);
        else vandps(d, a, b);
    }
    void Xor(const Xbyak::Xmm& d, const Xbyak::Xmm& a, const Xbyak::Operand& b) {
        if (wide_) vpxord(d, a, b);
        else vxorps(d, a, b);
    }

    void Commit(int slot, int comp, int r);

    void Store(const Xbyak::Address& at, int r) {
        if (storeMasked_) vmovups(at | k7, Vec(r));
        else vmovups(at, Vec(r));
    }

    void Flush(const std::uint64_t* liveAfter);
    int Broadcast(const traced::Node& n);
    void Materialize(const Xbyak::Xmm& d, const traced::Node& n);
    void Step(const KernelStep& s);
};

}  // namespace standin::shader::jit

#endif
