// The Emitter's register cache and its straight-line emission: programs without flow control
// (Build) and each inline step, traced (jit_trace.h) and given registers by last use (Step). See
// jit.cpp for the registers' roles.
#include "d3d9/shader/jit_emitter.h"

#if STANDIN_JIT

#include <stdexcept>

namespace standin::shader::jit {

void Emitter::Build(const KernelStep* steps, std::size_t count, int& inlined) {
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

Xbyak::Address Emitter::At(int slot, int comp) {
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

int Emitter::Alloc() {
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

int Emitter::Get(int slot, int comp) {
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

// The operand's component k, in a cached register or in vector register `scratch` when it needs work.
Xbyak::Xmm Emitter::Src(const KernelOperand& o, int k, int scratch) {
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

void Emitter::Commit(int slot, int comp, int r) {
    if (current_) Blend(slot, comp, r);
    for (int i = 0; i < cached_; ++i)
        if (i != r && cache_[i].slot == slot && cache_[i].comp == comp) cache_[i] = Entry{};
    cache_[r].slot = slot;
    cache_[r].comp = comp;
    cache_[r].dirty = true;
    cache_[r].pinned = false;
}

void Emitter::Flush(const std::uint64_t* liveAfter) {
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
int Emitter::Broadcast(const traced::Node& n) {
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
void Emitter::Materialize(const Xbyak::Xmm& d, const traced::Node& n) {
    if (n.k == traced::K::Const) LoadConstant(d, n.bits);
    else vbroadcastss(d, dword[r12 + int(n.bits) * 4]);
}

// A step, as traced: the registers past the cache's and the cache's own hold its values, each
// freed at its last use; with AVX-512 the comparisons' results go in mask registers.
void Emitter::Step(const KernelStep& s) {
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

}  // namespace standin::shader::jit

#endif
