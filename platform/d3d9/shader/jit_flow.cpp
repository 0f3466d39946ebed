// The Emitter's flow control, for programs with conditions per lane, run as the runner runs them
// (jit.h): the lane masks on the stack, liveness over jumps and loops, if/else, loops, breaks,
// calls inlined, and the steps it calls with the runner's rule.
#include "d3d9/shader/jit_emitter.h"

#if STANDIN_JIT

#include <algorithm>

namespace standin::shader::jit {

void Emitter::BuildFlow(const FlowSource& f, int& inlined) {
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

// The 16 lanes of `bits` into mask slot `slot`: as they stand for AVX-512, else as 0 / ~0 dwords.
void Emitter::ExpandMask(const Xbyak::Reg32& bits, int slot) {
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

// The lanes a masked write takes: those written and, as the runner puts back only shaded
// lanes, the ones not shaded.
void Emitter::Unshaded(const Xbyak::Reg32& lanes) {
    mov(ecx, Ctx(offsetof(KernelContext, live)));
    not_(ecx);
    or_(lanes, ecx);
}

// Called from Commit: the result in vector register r keeps the old value of (slot, comp) in the
// lanes the step must not write.
void Emitter::Blend(int slot, int comp, int r) {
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

void Emitter::Gather(const KernelStep& s) {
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

void Emitter::CallStep(const KernelStep& s, bool ownRule) {
    vzeroupper();
    mov(rdi, reinterpret_cast<std::uintptr_t>(&s));
    mov(rsi, rbx);
    mov(rax, ownRule ? reinterpret_cast<std::uintptr_t>(&RunOwnStep) : reinterpret_cast<std::uintptr_t>(s.fn));
    call(rax);
}

void Emitter::AddReads(const KernelOperand& o, Live& l) {
    if (o.shape == Shape::Const || !IsTemp(o.slot)) return;
    for (int k = 0; k < 4; ++k) Mark(l.data(), o.slot, o.shape == Shape::Plain ? k : o.comp[k], true);
}

void Emitter::AddReads(const KernelStep& s, Live& l) {
    for (const KernelOperand& o : s.src) AddReads(o, l);
}

// Live before the step, from live after it.
Emitter::Live Emitter::Before(const Item& item, Live l) {
    const KernelStep& s = *item.step;
    if (item.full && item.own && !s.predicated && IsTemp(s.dst))
        for (int k = 0; k < 4; ++k)
            if (s.mask & (1 << k)) Mark(l.data(), s.dst, k, false);
    AddReads(s, l);
    return l;
}

// Element i + 1: live after item i (the last: `after`); the front: what the items need.
std::vector<Emitter::Live> Emitter::StraightLiveness(const std::vector<Item>& items, const Live& after) {
    std::vector<Live> live(items.size() + 1);
    live[items.size()] = after;
    for (std::size_t i = items.size(); i-- > 0;) live[i] = Before(items[i], live[i + 1]);
    return live;
}

std::vector<Emitter::Item> Emitter::Straight(const JitSegment& seg) const {
    const KernelOp& last = flow_->ops[seg.end - 1];
    const std::size_t first = std::size_t(flow_->ops[seg.begin].step), end = std::size_t(last.step + last.steps);
    if (end > flow_->stepCount || first > end) throw Refused();
    std::vector<Item> items;
    for (std::size_t i = first; i < end; ++i) items.push_back({&flow_->steps[i], true, true});
    return items;
}

// The items of instructions [begin, end), none of them flow control.
std::vector<Emitter::Item> Emitter::ItemsOf(int begin, int end, const std::vector<bool>& full, int base) const {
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
std::vector<bool> Emitter::FullLanes(int begin, int end, bool sub) const {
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
std::pair<std::vector<Emitter::Live>, std::vector<bool>> Emitter::Liveness(int begin, int end, const Live& after, bool sub) const {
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

// A called own step: as the runner's rule has it. Most steps run as they stand; under a
// partial mask (`masked`, else every lane runs) the lanes they must not write get their old
// values back, blended here.
void Emitter::CallOwn(const KernelStep& s, bool masked) {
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
void Emitter::Items(const std::vector<Item>& items, bool masked, bool runner, const std::vector<Live>& live) {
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
void Emitter::Run(int begin, int end, const std::vector<bool>& full, int base, const Live& after) {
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
void Emitter::Condition(const KernelOp& op) {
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
void Emitter::CompareMask(const KernelOp& op) {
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
void Emitter::Body(int begin, int end, int depth, const Live& after) {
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

}  // namespace standin::shader::jit

#endif
