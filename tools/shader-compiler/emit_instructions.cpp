// Instruction selection: where each operand is read from, gathering moves, and the instructions
// of each operation of the graph, outputs and discards.
#include <algorithm>
#include <cmath>

#include "emit.h"

namespace standin::hlsl::emitting {

// Tells which register and component hold c, and of what kind: v for an input, c for a constant,
// otherwise whatever was recorded when the node was placed. A literal has no place of its own, so
// callers must test for one before asking.
void Emitter::Where(Comp c, Reg& reg, int& pos, char& kind) {
    c = Resolve(c);
    Node* n = c.n;
    switch (n->op) {
    case Op::Input:
        reg = inputReg_[std::size_t(n->input)];
        pos = c.c;
        kind = 'v';
        return;
    case Op::Uniform:
        reg = Reg{shader::RegType::Const, uniformReg_[std::size_t(n->uniform)] + n->offset};
        pos = c.c;
        kind = 'c';
        return;
    default: {
        const auto l = loc_.find(n);
        if (l == loc_.end()) Fail("internal error: an operand was not computed before its use");
        reg = l->second.reg;
        pos = l->second.pos[c.c];
        kind = l->second.kind;
    }
    }
}

// Protects an operand until the instruction has read it. busy_ keeps whole registers from being
// chosen as scratch, and read_ keeps single components from being overwritten by FillInPlace.
void Emitter::HoldRead(Comp c) {
    const Comp r = Resolve(c);
    const auto l = loc_.find(r.n);
    if (l == loc_.end() || l->second.kind != 'r') return;
    busy_.insert(l->second.temp);
    read_.insert({l->second.temp, l->second.pos[r.c]});
}

// Tells whether one instruction can read this register besides those it already reads. Reading the
// same register again costs nothing. Otherwise a pixel shader of model 2 may read two constants
// and the other targets one, and inputs are limited to one register per type.
bool Emitter::PortFree(const Ports& p, char kind, const Reg& reg) const {
    const std::vector<Reg>& used = kind == 'c' ? p.constants : p.inputs;
    if (std::find(used.begin(), used.end(), reg) != used.end()) return true;
    if (kind == 'c') return int(used.size()) < (sh_.pixel && sh_.major == 2 ? 2 : 1);
    if (reg.type == shader::RegType::Misc) return true;  // vPos and vFace: registers of a type of their own
    for (const Reg& r : used)
        if (r.type == reg.type) return false;
    return true;
}

void Emitter::TakePort(Ports& p, char kind, const Reg& reg) {
    std::vector<Reg>& used = kind == 'c' ? p.constants : p.inputs;
    if (std::find(used.begin(), used.end(), reg) == used.end()) used.push_back(reg);
}

// Returns the text of an operand, emitting moves beforehand if it cannot be read as it stands. It
// is read directly if its components share one register, a port is free and the caller's demands
// on order and register type are met. Otherwise it is gathered in a scratch register, which is
// added to scratch and must be released by the caller after the instruction.
std::string Emitter::Source(const Operand& o, const std::vector<int>& slotComp, Ports& ports, std::vector<Loc>& scratch,
                   bool identity, bool temporaryOnly) {
    // slotComp[s] = index into o.comps, or -1.
    Reg reg;
    char kind = 0;
    int pos[4] = {-1, -1, -1, -1};
    bool one = true;
    bool constants = true;
    for (int s = 0; s < 4; ++s) {
        if (slotComp[std::size_t(s)] < 0) continue;
        constants = constants && Graph::IsConst(Resolve(o.comps[std::size_t(slotComp[std::size_t(s)])]));
    }
    if (constants) {
        LiteralSource(o, slotComp, reg, pos);
        kind = 'c';
    } else {
        for (int s = 0; s < 4; ++s) {
            if (slotComp[std::size_t(s)] < 0) continue;
            const Comp c = o.comps[std::size_t(slotComp[std::size_t(s)])];
            Reg r;
            int p;
            char k;
            // Literals mixed with computed values cannot come from one register, so this leads to
            // the gathering below.
            if (Graph::IsConst(Resolve(c))) {
                one = false;
                break;
            }
            Where(c, r, p, k);
            if (!reg.Valid()) {
                reg = r;
                kind = k;
            }
            if (r != reg) one = false;
            pos[s] = p;
        }
    }
    bool ok = one;
    if (ok && (kind == 'c' || kind == 'v') && !PortFree(ports, kind, reg)) ok = false;
    if (ok && identity)
        for (int s = 0; s < 4; ++s) ok = ok && (pos[s] < 0 || pos[s] == s);
    // Besides temporaries, texture coordinate registers are accepted here.
    if (ok && temporaryOnly && kind != 'r' && !(kind == 'v' && reg.type == shader::kTextureReg)) ok = false;
    if (!ok) {
        std::string filled;
        if (FillInPlace(o, slotComp, filled)) return filled;
        // Gather into slots of a scratch register, one masked move per source register.
        int width = 0;
        for (int s = 0; s < 4; ++s) width = slotComp[std::size_t(s)] >= 0 ? s + 1 : width;
        Loc loc;
        // The whole register is taken, and registers in busy_ are avoided because their values are
        // still to be read.
        const int t = Allocate(nullptr, 4, true, busy_);
        loc.kind = 'r';
        loc.temp = t;
        loc.reg = Reg{shader::RegType::Temp, t};
        scratch.push_back(loc);
        std::vector<bool> done(4, false);
        // For (v0.x, v0.y, 1, c3.w) this emits three moves: xy from v0, z from a literal and w
        // from c3. Each move reads a single register, so the port limits do not matter here.
        // Component s lands in slot s, so the result needs no reordering.
        for (int s = 0; s < 4; ++s) {
            if (slotComp[std::size_t(s)] < 0 || done[std::size_t(s)]) continue;
            // All remaining slots whose components share this slot's register go in one move.
            const Comp first = o.comps[std::size_t(slotComp[std::size_t(s)])];
            const bool firstConst = Graph::IsConst(Resolve(first));
            Reg r0;
            int p0 = 0;
            char k0 = 0;
            if (!firstConst) Where(first, r0, p0, k0);
            std::vector<int> group;
            for (int q = s; q < 4; ++q) {
                if (slotComp[std::size_t(q)] < 0 || done[std::size_t(q)]) continue;
                const Comp c = o.comps[std::size_t(slotComp[std::size_t(q)])];
                const bool isConst = Graph::IsConst(Resolve(c));
                if (isConst != firstConst) continue;
                if (!isConst) {
                    Reg r;
                    int p;
                    char k;
                    Where(c, r, p, k);
                    if (r != r0) continue;
                }
                group.push_back(q);
                done[std::size_t(q)] = true;
            }
            std::vector<int> slotOf(4, -1);
            // The sign is not copied into part. The moves carry plain values and the minus goes
            // once on the returned text.
            Operand part;
            part.comps = o.comps;
            for (int q : group) slotOf[std::size_t(q)] = slotComp[std::size_t(q)];
            std::string mask;
            for (int q : group) mask += kLetters[q];
            std::string src = SourceInOne(part, slotOf);
            Line(shader::Op::Mov, " " + Text(loc.reg) + (mask == "xyzw" ? "" : "." + mask) + ", " + src);
        }
        int at[4] = {-1, -1, -1, -1};
        for (int s = 0; s < 4; ++s)
            if (slotComp[std::size_t(s)] >= 0) at[s] = s;
        return std::string(o.neg ? "-" : "") + Text(loc.reg) + (identity ? "" : SwizzleText(at));
    }
    // The port is taken only when the register is read directly; a gathered operand comes from a
    // temporary and uses none.
    if (kind == 'c' || kind == 'v') TakePort(ports, kind, reg);
    return std::string(o.neg ? "-" : "") + Text(reg) + SwizzleText(pos);
}

// Saves a scratch register when literals merely complete a vector that is already in place. With
// r2.xyz in order and w free, (r2.xyz, 1) needs just one move into r2.w. It refuses if the
// computed components lie in different temporaries or out of order, so its result also suits
// callers that allow no swizzle.
bool Emitter::FillInPlace(const Operand& o, const std::vector<int>& slotComp, std::string& text) {
    int temp = -1;
    std::vector<int> constantSlots;
    int at[4] = {-1, -1, -1, -1};
    for (int s = 0; s < 4; ++s) {
        if (slotComp[std::size_t(s)] < 0) continue;
        at[s] = s;
        const Comp c = Resolve(o.comps[std::size_t(slotComp[std::size_t(s)])]);
        if (Graph::IsConst(c)) {
            constantSlots.push_back(s);
            continue;
        }
        const auto l = loc_.find(c.n);
        // Only a component that already sits in the slot where it will be read can stay there.
        if (l == loc_.end() || l->second.kind != 'r' || l->second.pos[c.c] != s) return false;
        if (temp >= 0 && l->second.temp != temp) return false;
        temp = l->second.temp;
    }
    if (temp < 0 || constantSlots.empty()) return false;
    // Free, and not a component of an operand that dies here (freed, but still to be read).
    for (int s : constantSlots)
        if (temps_[std::size_t(temp)][std::size_t(s)] || read_.count({temp, s})) return false;
    std::vector<int> slotOf(4, -1);
    std::string mask;
    for (int s : constantSlots) {
        slotOf[std::size_t(s)] = slotComp[std::size_t(s)];
        mask += kLetters[s];
    }
    const std::string reg = Text(Reg{shader::RegType::Temp, temp});
    Line(shader::Op::Mov, " " + reg + "." + mask + ", " + SourceInOne(o, slotOf));
    text = std::string(o.neg ? "-" : "") + reg + SwizzleText(at);
    return true;
}

// Collects the literals in slot order. Literal returns one position per value, so k advances over
// used slots alone: with slots x and z in use, positions[0] belongs to x and positions[1] to z.
void Emitter::LiteralSource(const Operand& o, const std::vector<int>& slotComp, Reg& reg, int (&pos)[4]) {
    std::vector<float> values;
    for (int s = 0; s < 4; ++s)
        if (slotComp[std::size_t(s)] >= 0) values.push_back(Resolve(o.comps[std::size_t(slotComp[std::size_t(s)])]).n->value);
    std::vector<int> positions;
    reg = Reg{shader::RegType::Const, Literal(values, positions)};
    int k = 0;
    for (int s = 0; s < 4; ++s)
        if (slotComp[std::size_t(s)] >= 0) pos[s] = positions[std::size_t(k++)];
}

// Reads components known to share one register, or to be all literals; the callers have grouped
// them so. At least one slot must be in use, as the largest index decides which of the two cases
// applies. The sign of o is left to the caller.
std::string Emitter::SourceInOne(const Operand& o, const std::vector<int>& slotComp) {
    int pos[4] = {-1, -1, -1, -1};
    Reg reg;
    bool constants = Graph::IsConst(Resolve(o.comps[std::size_t(*std::max_element(slotComp.begin(), slotComp.end()))]));
    if (constants) {
        LiteralSource(o, slotComp, reg, pos);
    } else {
        for (int s = 0; s < 4; ++s) {
            if (slotComp[std::size_t(s)] < 0) continue;
            char kind;
            Where(o.comps[std::size_t(slotComp[std::size_t(s)])], reg, pos[s], kind);
        }
    }
    return Text(reg) + SwizzleText(pos);
}

// Turns source positions into a swizzle, with -1 for a slot that is not read. {0, 1, 2, -1} gives
// no text, {0, -1, -1, -1} gives .xxxx and {2, -1, 0, -1} gives .zzxx.
std::string Emitter::SwizzleText(const int (&pos)[4]) {
    int p[4];
    int last = -1, used = 0;
    bool identity = true;
    for (int s = 0; s < 4; ++s) {
        if (pos[s] >= 0) last = pos[s];
        used += pos[s] >= 0 ? 1 : 0;
        identity = identity && (pos[s] < 0 || pos[s] == s);
    }
    // One component alone is read replicated, as scalar sources must be.
    if (identity && (used > 1 || pos[0] < 0)) return "";
    // Unused slots repeat the last used one (a replicate swizzle stays a replicate).
    int fill = -1;
    for (int s = 0; s < 4; ++s) {
        if (pos[s] >= 0) fill = pos[s];
        // Slots before the first used one have nothing to repeat yet and take the last used
        // position: {-1, 2, -1, -1} becomes .zzzz.
        p[s] = pos[s] >= 0 ? pos[s] : fill >= 0 ? fill : last;
    }
    if (p[0] == 0 && p[1] == 1 && p[2] == 2 && p[3] == 3) return "";
    std::string text = ".";
    for (int s = 0; s < 4; ++s) text += kLetters[p[s]];
    return text;
}

// Write masks name components in xyzw order, so the positions are sorted: a value placed at z and
// x gives .xz. Which result component goes where is settled by the operands' swizzles.
std::string Emitter::MaskText(const Loc& loc, int width) const {
    std::string m;
    std::vector<int> p(loc.pos, loc.pos + width);
    std::sort(p.begin(), p.end());
    for (int k : p) m += kLetters[k];
    return m == "xyzw" ? "" : "." + m;
}

// Neg and Sat are both moves. Instruction adds the minus sign for the one and the _sat suffix for
// the other.
shader::Op Emitter::Opcode(Op op) {
    switch (op) {
    case Op::Neg: return shader::Op::Mov;
    case Op::Add: return shader::Op::Add;
    case Op::Mul: return shader::Op::Mul;
    case Op::Mad: return shader::Op::Mad;
    case Op::Min: return shader::Op::Min;
    case Op::Max: return shader::Op::Max;
    case Op::Abs: return shader::Op::Abs;
    case Op::Frc: return shader::Op::Frc;
    case Op::Lrp: return shader::Op::Lrp;
    case Op::Cmp: return shader::Op::Cmp;
    case Op::Slt: return shader::Op::Slt;
    case Op::Sge: return shader::Op::Sge;
    case Op::Sat: return shader::Op::Mov;
    case Op::Rcp: return shader::Op::Rcp;
    case Op::Rsq: return shader::Op::Rsq;
    case Op::Exp: return shader::Op::Exp;
    case Op::Log: return shader::Op::Log;
    case Op::Pow: return shader::Op::Pow;
    case Op::Dsx: return shader::Op::Dsx;
    case Op::Dsy: return shader::Op::Dsy;
    default: return shader::Op::Nop;  // the other operations choose their instructions themselves
    }
}

// Tells whether the result may take over slots of operands that are read here for the last time.
// That works when one instruction reads everything before it writes. An operation spread over
// several instructions would overwrite operands its later ones still need.
bool Emitter::CanShareRegister(const Node* n) const {
    switch (n->op) {
    // A single product of 3 or 4 components is one instruction. Several products, or a short one
    // that may become mul and mad, read the operands again after the first write.
    case Op::Dot: return n->width == 1 && n->src[0].comps.size() >= 3;
    case Op::Rcp:
    case Op::Rsq:
    case Op::Exp:
    case Op::Log:
    case Op::Pow: return n->width == 1;
    case Op::Nrm:
    case Op::Crs:
    case Op::Load:
    case Op::SinCos: return false;
    default: return true;
    }
}

// Gives back the slots of temporaries whose last reader is n. It can run twice for one node,
// before the destination is placed and again at the end. freed makes the second run skip what the
// first released, since by then the destination may own that slot.
void Emitter::FreeDying(Node* n, std::set<std::pair<Node*, int>>& freed) {
    for (const Operand& o : n->src)
        for (const Comp& c : o.comps) {
            const Comp r = Resolve(c);
            if (freed.count(Key(r)) || lastUse_[Key(r)] != index_[n]) continue;
            const auto l = loc_.find(r.n);
            if (l == loc_.end() || l->second.kind != 'r') continue;
            freed.insert(Key(r));
            temps_[std::size_t(l->second.temp)][std::size_t(l->second.pos[r.c])] = false;
        }
}

// Emits the code of one node: operands are protected, the destination is placed, the lines are
// written and finish releases what is no longer needed. Whether sources are read before or after
// the destination is placed differs by operation and matters for register sharing.
void Emitter::Instruction(Node* n) {
    at_ = n->pos;
    // Scratch registers must not overwrite an operand before the instruction reads it.
    busy_.clear();
    read_.clear();
    for (const Operand& o : n->src)
        for (const Comp& c : o.comps) HoldRead(c);
    Ports ports;
    std::vector<Loc> scratch;
    std::vector<std::string> src;
    const bool sat = saturated_.count(n) > 0;
    const std::string suffix = sat || n->op == Op::Sat ? "_sat" : "";
    const int w = n->width;
    // These operations write given channels, so each result component must sit at its own
    // position.
    const bool fixed = n->op == Op::Tex || n->op == Op::SinCos || n->op == Op::Crs || n->op == Op::Nrm;
    const auto direct = direct_.find(n);
    // The destination's positions are needed before component-wise operands can be swizzled.
    std::set<std::pair<Node*, int>> freed;
    std::set<int> avoid;
    Loc dest;
    auto allocateDest = [&] {
        // A node chosen for direct output is computed straight into the output register and
        // occupies no temporary.
        if (direct != direct_.end()) {
            dest.kind = 'o';
            dest.reg = outputReg_[std::size_t(direct->second)];
            loc_[n] = dest;
            return;
        }
        if (CanShareRegister(n)) {
            FreeDying(n, freed);
        } else {
            // All operand registers are avoided, including those of values that die here, because
            // they may still be read after the first write.
            for (const Operand& o : n->src)
                for (const Comp& c : o.comps) {
                    const auto l = loc_.find(Resolve(c).n);
                    if (l != loc_.end() && l->second.kind == 'r') avoid.insert(l->second.temp);
                }
        }
        Allocate(n, n->op == Op::Tex ? 4 : w, fixed, avoid);
        dest = loc_[n];
    };
    auto finish = [&] {
        FreeDying(n, freed);
        for (const Loc& s : scratch) Release(s, 4);
        // Components nothing reads give their slots back at once (the cosine of a sin, the
        // unused channels of a texture read): kept, each would hold its slot to the end.
        const auto l = loc_.find(n);
        if (l == loc_.end() || l->second.kind != 'r') return;
        for (int i = 0; i < (n->op == Op::Tex ? 4 : w); ++i)
            if (i >= w || !lastUse_.count({n, i}))
                temps_[std::size_t(l->second.temp)][std::size_t(l->second.pos[i])] = false;
    };
    auto slotsOf = [&](int count) {
        std::vector<int> s(4, -1);
        for (int i = 0; i < count && i < 4; ++i) s[std::size_t(i)] = i;
        return s;
    };
    auto one = [&](int comp) {
        std::vector<int> s(4, -1);
        s[0] = comp;
        return s;
    };
    // An output register takes component i at letter i, while a temporary takes it wherever the
    // allocator put it.
    auto maskOne = [&](int i) { return std::string(".") + kLetters[dest.kind == 'o' ? i : dest.pos[i]]; };
    auto destText = [&](int width) { return Text(dest.reg) + (dest.kind == 'o' ? Mask(width) : MaskText(dest, width)); };

    switch (n->op) {
    case Op::Tex: {
        const bool ps2 = sh_.pixel && sh_.major == 2;
        const int coords = int(n->src[0].comps.size());
        // Sources are read before the destination is chosen so that they may share its register.
        src.push_back(Source(n->src[0], slotsOf(coords), ports, scratch, ps2, ps2));
        for (std::size_t g = 1; g < n->src.size(); ++g)  // gradients
            src.push_back(Source(n->src[g], slotsOf(int(n->src[g].comps.size())), ports, scratch));
        allocateDest();
        const shader::Op op = n->mode == TexMode::Lod ? shader::Op::TexLdL : n->mode == TexMode::Grad ? shader::Op::TexLdD : shader::Op::TexLd;
        const std::uint32_t control = n->mode == TexMode::Project ? shader::kTexLdProject : n->mode == TexMode::Bias ? shader::kTexLdBias : 0;
        // The line has no write mask, so all four channels are written. This is why allocateDest
        // reserves four slots even for a narrower result.
        std::string line = " " + Text(dest.reg) + ", " + src[0] + ", s" + std::to_string(uniformReg_[std::size_t(n->uniform)]);
        for (std::size_t g = 1; g < src.size(); ++g) line += ", " + src[g];
        Line(op, line, control);
        break;
    }
    // src[0] is one vector and each further source is multiplied with it, giving one result
    // component per source.
    case Op::Dot: {
        const int k = int(n->src[0].comps.size());
        const Operand& a = n->src[0];
        // The vector is gathered once for all its dot products.
        Ports portsOfA;
        const std::string vector = k >= 3 || (k == 2 && sh_.pixel) ? Source(a, slotsOf(k), portsOfA, scratch) : "";
        allocateDest();
        for (int j = 0; j < w; ++j) {
            // Each product is an instruction of its own and starts with only the shared vector's
            // ports taken.
            Ports p = portsOfA;
            std::vector<Loc> s2;
            const Operand& b = n->src[std::size_t(1 + j)];
            const std::string d = Text(dest.reg) + maskOne(j);
            if (k >= 3) {
                const std::string sa = vector, sb = Source(b, slotsOf(k), p, s2);
                Line(k == 4 ? shader::Op::Dp4 : shader::Op::Dp3, suffix + " " + d + ", " + sa + ", " + sb);
            } else if (k == 2 && sh_.pixel) {
                const std::string sa = vector, sb = Source(b, slotsOf(2), p, s2);
                // dp2add adds a third operand to the product, so a zero is supplied.
                Operand zero;
                zero.comps = {Comp{ZeroNode(), 0}};
                const std::string sz = Source(zero, one(0), p, s2);
                Line(shader::Op::Dp2Add, suffix + " " + d + ", " + sa + ", " + sb + ", " + sz);
            } else {
                std::string sa = Source(a, one(0), p, s2), sb = Source(b, one(0), p, s2);
                // An output register cannot be read back: the first product waits in a scratch one.
                std::string first = d;
                if (k == 2 && dest.kind == 'o') {
                    Loc loc;
                    loc.kind = 'r';
                    loc.temp = Allocate(nullptr, 4, true, busy_);
                    loc.reg = Reg{shader::RegType::Temp, loc.temp};
                    s2.push_back(loc);
                    first = Text(loc.reg) + ".x";
                }
                // When a mad follows, the first product must not be saturated. For (1.5, -1) and
                // (1, 1) the sum is 0.5, but clamping 1.5 to 1 first would give 0.
                Line(shader::Op::Mul, (k == 2 ? std::string(" ") : suffix + " ") + first + ", " + sa + ", " + sb);
                if (k == 2) {
                    // The mad is a separate instruction, so it starts with no ports taken.
                    Ports q;
                    std::vector<Loc> s3;
                    sa = Source(a, one(1), q, s3);
                    sb = Source(b, one(1), q, s3);
                    Line(shader::Op::Mad, suffix + " " + d + ", " + sa + ", " + sb + ", " + first);
                    for (const Loc& l : s3) Release(l, 4);
                }
            }
            for (const Loc& l : s2) Release(l, 4);
        }
        break;
    }
    case Op::Load: {
        const Comp index = Resolve(n->src[0].comps[0]);
        if (loopLoads_.count(n)) {
            // The loop register counts as the loop's counter does.
            allocateDest();
            int pos[4] = {-1, -1, -1, -1};
            for (int i = 0; i < w; ++i) pos[dest.pos[i]] = i;
            Line(shader::Op::Mov, " " + destText(w) + ", c[aL + " + std::to_string(uniformReg_[std::size_t(n->uniform)] + n->offset) + "]" +
                 SwizzleText(pos));
            break;
        }
        // a0 is loaded only when it does not already hold this index, so consecutive loads with
        // the same index share one mova. Item forgets the index at flow control.
        if (!(addressHolds_ == index)) {
            Line(shader::Op::MovA, " a0.x, " + Source(n->src[0], one(0), ports, scratch));
            addressHolds_ = index;
            // The index was read by the mova and does not count against the ports of the move
            // below.
            ports = Ports{};
        }
        allocateDest();
        int pos[4] = {-1, -1, -1, -1};
        // Maps destination slots back to loaded components. A result placed at y and z gives {-1,
        // 0, 1, -1} and the swizzle .yxyy, so y receives the first component and z the second.
        for (int i = 0; i < w; ++i) pos[dest.pos[i]] = i;
        Line(shader::Op::Mov, " " + destText(w) + ", c[a0.x + " + std::to_string(uniformReg_[std::size_t(n->uniform)] + n->offset) + "]" +
             SwizzleText(pos));
        break;
    }
    case Op::SinCos: {
        src.push_back(Source(n->src[0], one(0), ports, scratch));
        allocateDest();
        // Only the halves something reads are computed: .x the cosine, .y the sine.
        std::string mask;
        for (int i = 0; i < 2; ++i)
            if (lastUse_.count({n, i})) mask += kLetters[i];
        // The instruction needs a write mask, so both halves are written if neither is read.
        if (mask.empty()) mask = "xy";
        std::string line = " " + Text(dest.reg) + "." + mask + ", " + src[0];
        // In shader model 2 sincos takes two more constant registers as operands; in model 3 it
        // takes only the angle.
        if (sh_.major == 2) {
            static const float kA[4] = {-1.5500992e-06f, -2.1701389e-05f, 0.0026041667f, 0.00026041668f};
            static const float kB[4] = {-0.020833334f, -0.125f, 1.0f, 0.5f};
            line += ", c" + std::to_string(LiteralVector(kA)) + ", c" + std::to_string(LiteralVector(kB));
        }
        Line(shader::Op::SinCos, line);
        break;
    }
    case Op::Crs:
    case Op::Nrm: {
        for (const Operand& o : n->src) src.push_back(Source(o, slotsOf(3), ports, scratch));
        // The destination is kept off the source registers, as crs and nrm do not allow the two to
        // coincide.
        allocateDest();
        Line(n->op == Op::Crs ? shader::Op::Crs : shader::Op::Nrm, suffix + " " + Text(dest.reg) + ".xyz, " + src[0] +
             (n->op == Op::Crs ? ", " + src[1] : ""));
        break;
    }
    case Op::Rcp:
    case Op::Rsq:
    case Op::Exp:
    case Op::Log:
    case Op::Pow: {
        // One instruction per component, each reading replicated components.
        if (w == 1)
            for (const Operand& o : n->src) src.push_back(Source(o, one(0), ports, scratch));
        allocateDest();
        for (int i = 0; i < w; ++i) {
            Ports p;
            std::vector<Loc> s2;
            std::string text = suffix + " " + Text(dest.reg) + maskOne(i);
            for (std::size_t k = 0; k < n->src.size(); ++k)
                text += ", " + (w == 1 ? src[k] : Source(n->src[k], one(i), p, s2));
            Line(Opcode(n->op), text);
            for (const Loc& l : s2) Release(l, 4);
        }
        break;
    }
    default: {
        // Component-wise: operand component i goes to the swizzle slot of result component i,
        // known once the destination is placed; the operands are gathered first if needed.
        allocateDest();
        std::string text = suffix + " " + destText(w);
        for (const Operand& o : n->src) {
            std::vector<int> s(4, -1);
            // With the result at y and z this gives {-1, 0, 1, -1}: operand component 0 is read in
            // slot y and component 1 in slot z.
            for (int i = 0; i < w; ++i) s[std::size_t(dest.kind == 'o' ? i : dest.pos[i])] = i;
            text += ", " + Source(o, s, ports, scratch);
        }
        if (n->op == Op::Neg) {
            // The first comma ends the destination, so the minus goes in front of the source. If
            // the source already had one, the two cancel and both are removed.
            const std::size_t comma = text.find(", ");
            text.insert(comma + 2, "-");
            if (text.compare(comma + 2, 2, "--") == 0) text.erase(comma + 2, 2);
        }
        Line(Opcode(n->op), text);
        break;
    }
    }
    finish();
}

// Supplies a literal zero that belongs to no graph. The same node is returned on each call, so its
// address stays valid as long as the emitter.
Node* Emitter::ZeroNode() {
    if (!zero_) {
        zeroNode_.op = Op::Const;
        zeroNode_.value = 0;
        zero_ = &zeroNode_;
    }
    return zero_;
}

// Moves the finished values into the output registers. It must run after all items, when every
// value has its place.
void Emitter::Outputs() {
    for (std::size_t i = 0; i < sh_.outputs.size(); ++i) {
        const Signature& s = sh_.outputs[i];
        const int w = int(s.value.size());
        at_ = s.pos;
        // The index is compared as well, because a node computed directly into one output may also
        // feed another, which still needs its own move.
        if (direct_.count(Resolve(s.value[0]).n) && direct_[Resolve(s.value[0]).n] == int(i)) continue;
        Operand o;
        o.comps = s.value;
        std::vector<int> slots(4, -1);
        for (int k = 0; k < w; ++k) slots[std::size_t(k)] = k;
        Ports ports;
        std::vector<Loc> scratch;
        // A pixel output is written once and whole, from a temporary.
        const std::string src = Source(o, slots, ports, scratch);
        if (s.depth) Line(shader::Op::Mov, " " + Text(outputReg_[i]) + ", " + src);
        else Line(shader::Op::Mov, " " + Text(outputReg_[i]) + (sh_.pixel ? "" : Mask(w)) + ", " + src);
        for (const Loc& l : scratch) Release(l, 4);
    }
}

void Emitter::Kills() {
    for (const Operand& k : sh_.kills) KillOne(k);
}

// Emits one discard, both for kills inside flow control and for those at the end. The register is
// tested in place if all components share it and texkill accepts its type; otherwise the values
// are first moved to a temporary.
void Emitter::KillOne(const Operand& k) {
    {
        // texkill tests the components of its register's write mask: gather them first.
        Reg reg;
        char kind = 0;
        bool one = true;
        // texkill discards if any tested component is negative, so neither order nor repetition
        // matters. Components at z and x of r1 simply give texkill r1.xz.
        std::set<int> mask;
        for (const Comp& c : k.comps) {
            if (Graph::IsConst(Resolve(c))) {
                one = false;
                break;
            }
            Reg r;
            int p;
            char kd;
            Where(c, r, p, kd);
            if (!reg.Valid()) {
                reg = r;
                kind = kd;
            }
            one = one && r == reg;
            mask.insert(p);
        }
        // texkill takes no sign, so a negated operand goes through the move, which applies it.
        // Literals and constant registers take that way as well.
        const bool allowed = kind == 'r' || (kind == 'v' && reg.type == (sh_.major == 3 ? shader::RegType::Input : shader::kTextureReg));
        if (!one || !allowed || k.neg) {
            Operand o = k;
            std::vector<int> slots(4, -1);
            for (int i = 0; i < int(k.comps.size()) && i < 4; ++i) slots[std::size_t(i)] = i;
            Ports ports;
            std::vector<Loc> scratch;
            const int t = Allocate(nullptr, 4, true, {});
            Line(shader::Op::Mov, " " + Text(Reg{shader::RegType::Temp, t}) + Mask(int(k.comps.size())) + ", " + Source(o, slots, ports, scratch));
            for (const Loc& l : scratch) Release(l, 4);
            Line(shader::Op::TexKill, " " + Text(Reg{shader::RegType::Temp, t}) + Mask(int(k.comps.size())));
            // The temporary was reserved whole and is needed only by these two lines, so all four
            // slots are given back.
            temps_[std::size_t(t)] = {false, false, false, false};
            return;
        }
        std::string m;
        for (int p : mask) m += kLetters[p];
        Line(shader::Op::TexKill, " " + Text(reg) + (m == "xyzw" ? "" : "." + m));
    }
}

}  // namespace standin::hlsl::emitting
