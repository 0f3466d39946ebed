// Compiling decoded instructions into steps: the liveness of temporaries, the steps picked per
// instruction set, the runner's records for programs with conditions per lane, and the switches
// that say which instruction set and whether kernels run at all.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "d3d9/environment.h"
#include "d3d9/shader/jit.h"
#include "d3d9/shader/kernel_internal.h"

namespace standin::shader {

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

namespace {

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
        if (dynamic_) KernelAccess::ForwardedColor(k_) = true;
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

    // Flow control on the runner: what it tests.
    bool RunnerFlow(const shader::Instruction& in) {
        op_.control = in.control;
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
        case Op::CallNz: condition(in.src[1]); break;
        case Op::IfC:
        case Op::BreakC: {
            if (!Operand(in.src[0], 0, op_.a) || !Operand(in.src[1], 0, op_.b)) return false;
            // The comparison reads its registers as the steps do: each slot must point somewhere.
            for (const KernelOperand* o : {&op_.a, &op_.b})
                if (o->shape != Shape::Const) UseSlot(o->slot);
            return true;
        }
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
            kernel->jit_ = JitCode::Compile(kernel->steps_.data() + first, kernel->steps_.size() - first, isa);
        } else if (program.pixel && kernel->flow_ && JitEnabled()) {
            // The generated code follows the runner's instructions: flow control on constants is
            // compiled for the runner too, and stays on its trace where the code cannot be made.
            std::unique_ptr<Kernel> runner;
            if (!kernel->dynamic_) {
                runner.reset(KernelAccess::Make(program, isa));
                if (!Compiler(program, *runner, true).Run()) runner.reset();
            }
            Kernel& k = runner ? *runner : *kernel;
            if (k.dynamic_) GenerateFlow(k);
            if (runner && runner->jit_) return runner;
        }
        return kernel;
    }
    // Too long for a trace: the runner takes it; too many constants for a binding: they are read
    // from the bound file.
    const bool steps = compiler.TooManySteps(), scalars = compiler.TooManyScalars();
    if (!steps && !scalars) return nullptr;
    kernel.reset(KernelAccess::Make(program, isa));
    if (!Compiler(program, *kernel, true, scalars).Run()) return nullptr;
    if (program.pixel && JitEnabled()) GenerateFlow(*kernel);
    return kernel;
}

void Kernel::GenerateFlow(Kernel& k) {
    std::vector<JitSegment> segments;
    for (const Segment& s : k.segments_) segments.push_back({s.begin, s.end, s.straight});
    k.jit_ = JitCode::CompileFlow(k.program_, k.steps_.data(), k.steps_.size(), k.prologue_, k.epilogue_, k.ops_.data(),
                                  k.ops_.size(), segments.data(), segments.size(), k.isa_);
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

}  // namespace standin::shader
