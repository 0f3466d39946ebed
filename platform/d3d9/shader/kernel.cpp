// The shader compiler: decoded instructions -> steps, the binding of a draw's constants and
// samplers, and the two stage runners. The steps themselves are in kernel_steps.inc.
#include "d3d9/shader/kernel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "d3d9/shader/kernel_steps.h"

namespace standin::shader {

struct KernelAccess {
    static std::vector<KernelStep>& Steps(Kernel& k) { return k.steps_; }
    static std::vector<KernelScalar>& Scalars(Kernel& k) { return k.scalars_; }
    static const std::vector<KernelStep>& Steps(const Kernel& k) { return k.steps_; }
    static const std::vector<KernelScalar>& Scalars(const Kernel& k) { return k.scalars_; }
    static std::uint32_t& ZeroTemps(Kernel& k) { return k.zeroTemps_; }
    static std::uint32_t ZeroTemps(const Kernel& k) { return k.zeroTemps_; }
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

bool CpuHas(Isa isa) {
#if defined(__x86_64__) || defined(__i386__)
    static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#if defined(__x86_64__)
    static const bool avx512 = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f"));
#else
    static const bool avx512 = false;
#endif
    return isa == Isa::Avx2 ? avx2 : isa == Isa::Avx512 ? avx512 : false;
#else
    (void)isa;
    return false;
#endif
}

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
    case RegType::Temp: return index >= 0 && index < 32 ? kTempSlot0 + index : kZeroSlot;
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

class Compiler {
public:
    Compiler(const Program& p, Kernel& k) : p_(p), k_(k) {}

    bool Run() {
        const bool flow = p_.usesFlowControl;
        KernelAccess::Flow(k_) = flow;
        if (!flow && p_.mainEnd > kMaxExecutedInstructions) return false;
        // With flow control every body is compiled, subroutines included; Bind picks what runs.
        const int end = flow ? int(p_.code.size()) : p_.mainEnd;
        auto& stepOf = KernelAccess::StepOf(k_);
        for (int pc = 0; pc < end; ++pc) {
            const std::size_t before = KernelAccess::Steps(k_).size();
            if (!Instruction(p_.code[std::size_t(pc)])) return false;
            if (flow) stepOf.push_back(KernelAccess::Steps(k_).size() > before ? std::int32_t(before) : -1);
        }
        if (flow) {
            // What runs is known only when bound: every temp starts at 0 and every output is cleared.
            for (int t = 0; t < p_.tempsUsed && t < 32; ++t) KernelAccess::ZeroTemps(k_) |= 1u << t;
            cleared_ = true;
        }
        KernelAccess::Epilogue(k_) = KernelAccess::Steps(k_).size();
        if (!p_.pixel) Finish();
        if (p_.pixel && !p_.IsSm3()) KernelAccess::Prologue(k_) = ClampColors();
        if (p_.pixel && !flow) ForwardColor();
        if (p_.pixel && !flow && !FoldTextureMuls()) return false;
        if (KernelAccess::Steps(k_).size() > 0xFFFF) return false;  // traces index steps in 16 bits
        return KernelAccess::Scalars(k_).size() <= std::size_t(kMaxKernelScalars);
    }

private:
    // The usual last instruction, mov oC0, r#: the steps that make r# write oC0 instead and the move
    // goes, when r# is whole before it is read, oC0 is written nowhere else and r# is not used after.
    void ForwardColor() {
        auto& steps = KernelAccess::Steps(k_);
        if (steps.empty()) return;
        const KernelStep& last = steps.back();
        const int out = kOutputSlot0;
        const int t = last.src[0].slot;
        if (last.op != Op::Mov || last.dst != out || last.mask != kFullMask || last.saturate ||
            last.src[0].shape != Shape::Plain || t < kTempSlot0 || t >= kTempSlot0 + 32 ||
            (KernelAccess::ZeroTemps(k_) & (1u << (t - kTempSlot0))))
            return;
        for (std::size_t i = 0; i + 1 < steps.size(); ++i)
            if (steps[i].dst == out) return;
        steps.pop_back();
        for (KernelStep& s : steps) {
            if (s.dst == t) s.dst = std::uint8_t(out);
            for (KernelOperand& o : s.src)
                if (o.shape != Shape::Const && o.slot == t) o.slot = std::uint8_t(out);
        }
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
            steps.erase(steps.begin() + std::ptrdiff_t(i + 1), steps.begin() + std::ptrdiff_t(i + 1 + folded));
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

    bool Instruction(const shader::Instruction& in) {
        if (in.op == Op::Nop) return true;
        if (InfoOf(in.op).flags & kFlow) return UniformFlow(in);
        if (in.predicated || in.op == Op::MovA || in.op == Op::SetP) return false;
        if (in.dest.relative) return false;

        KernelStep s;
        s.op = in.op;
        s.pixel = p_.pixel;
        s.mask = in.dest.mask;
        s.saturate = in.dest.saturate;
        const int dst = SlotOf(p_, in.dest.type, in.dest.index);
        s.dst = std::uint8_t(dst);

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
        auto& slots = KernelAccess::Slots(k_);
        auto use = [&](int slot) {
            for (std::uint8_t u : slots)
                if (u == slot) return;
            slots.push_back(std::uint8_t(slot));
        };
        use(s.dst);
        for (const KernelOperand& o : s.src)
            if (o.shape != Shape::Const) use(o.slot);
        return true;
    }

    // Fills `o` for source `s` (register index + offset, for matrix rows); notes temps read early.
    bool Operand(const Source& s, int offset, KernelOperand& o) {
        if (s.relative) return false;
        const int index = s.index + offset;
        int comp[4];
        for (int k = 0; k < 4; ++k) comp[k] = SwizzleComponent(s.swizzle, k);
        if (s.type == RegType::Const) {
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
        if (o.slot >= kTempSlot0 && o.slot < kTempSlot0 + 32) {
            // Conservative: a read before all four components were written may see the initial zeros.
            if (tempWritten_[o.slot - kTempSlot0] != kFullMask) KernelAccess::ZeroTemps(k_) |= 1u << (o.slot - kTempSlot0);
        }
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
        if (slot >= kTempSlot0 && slot < kTempSlot0 + 32) tempWritten_[slot - kTempSlot0] |= d.mask;
        if (slot >= kOutputSlot0 && slot < kOutputSlot0 + kOutputSlots)
            KernelAccess::OutputsWritten(k_)[slot - kOutputSlot0] |= d.mask;
    }

    const Program& p_;
    Kernel& k_;
    std::uint8_t tempWritten_[32] = {};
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

void RunSteps(const BoundKernel& bound, KernelContext& c, std::size_t first = 0) {
    const std::vector<KernelStep>& steps = KernelAccess::Steps(*bound.kernel);
    if (!KernelAccess::Flow(*bound.kernel)) {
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
        IfFrame ifs[24];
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

const Vec4Lanes& ZeroRegister() {
    static const Vec4Lanes zero{};
    return zero;
}

// Registers are only read through the slots the steps name; inputs and the zero register never
// get written (the decoder refuses them as destinations), so dropping const is safe.
float* Slot(const Vec4Lanes& r) { return const_cast<float*>(r.c[0].v); }

}  // namespace

const char* IsaName(Isa isa) {
    switch (isa) {
    case Isa::Avx2: return "avx2";
    case Isa::Avx512: return "avx512";
    default: return "portable";
    }
}

bool IsaAvailable(Isa isa) { return isa == Isa::Portable || CpuHas(isa); }

Isa BestIsa() {
    static const Isa best = [] {
        Isa isa = IsaAvailable(Isa::Avx512) ? Isa::Avx512 : IsaAvailable(Isa::Avx2) ? Isa::Avx2 : Isa::Portable;
        // STANDIN_SHADER_ISA=portable|avx2|avx512 asks for one path, for comparing them.
        const char* want = std::getenv("STANDIN_SHADER_ISA");
        if (!want || !*want) return isa;
        for (Isa named : {Isa::Portable, Isa::Avx2, Isa::Avx512}) {
            if (std::strcmp(want, IsaName(named)) != 0) continue;
            if (IsaAvailable(named)) return named;
            std::fprintf(stderr, "standin: STANDIN_SHADER_ISA=%s: this processor cannot run it; %s is used\n", want,
                         IsaName(isa));
            return isa;
        }
        std::fprintf(stderr, "standin: STANDIN_SHADER_ISA takes portable, avx2 or avx512, not '%s'; it is ignored\n", want);
        return isa;
    }();
    return best;
}

Kernel::Kernel(const Program& program, Isa isa) : program_(program), isa_(isa) {}
Kernel::~Kernel() = default;

std::unique_ptr<Kernel> Kernel::Compile(const Program& program, Isa isa) {
    if (!IsaAvailable(isa)) return nullptr;
    std::unique_ptr<Kernel> kernel(KernelAccess::Make(program, isa));
    Compiler compiler(program, *kernel);
    if (!compiler.Run()) return nullptr;
    return kernel;
}

std::atomic<int> chosenIsa{-1};  // -1: the best

void SetKernelIsa(Isa isa) { chosenIsa = IsaAvailable(isa) ? int(isa) : -1; }
Isa KernelIsa() {
    const int chosen = chosenIsa;
    return chosen < 0 ? BestIsa() : Isa(chosen);
}

void SetKernelsEnabled(bool enabled) { kernelsEnabled = enabled ? 1 : 0; }

bool KernelsEnabled() {
    int state = kernelsEnabled;
    if (state < 0) {
        state = 1;
        // STANDIN_SHADER_INTERPRETER=1 runs every shader on the interpreter.
        const char* v = std::getenv("STANDIN_SHADER_INTERPRETER");
        if (v && *v) {
            if (std::strcmp(v, "1") == 0) state = 0;
            else if (std::strcmp(v, "0") != 0)
                std::fprintf(stderr, "standin: STANDIN_SHADER_INTERPRETER takes 0 or 1, not '%s'; it is ignored\n", v);
        }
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
    if (KernelAccess::Flow(kernel)) Tracer(kernel, constants, bound.trace).Run();
    for (int i = 0; i < 16; ++i) {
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

bool LanesIndependent(const BoundKernel& bound) {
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
static void PrepareRegisters(const Kernel& kernel, Vec4Lanes* temps, KernelContext& c) {
    float* zero = Slot(ZeroRegister());
    for (std::uint8_t slot : KernelAccess::Slots(kernel)) c.reg[slot] = zero;
    const std::uint32_t zeroTemps = KernelAccess::ZeroTemps(kernel);
    for (int t = 0; t < kernel.Source().tempsUsed && t < 32; ++t) {
        c.reg[kTempSlot0 + t] = temps[t].c[0].v;
        if (zeroTemps & (1u << t)) std::memset(&temps[t], 0, sizeof temps[t]);
    }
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

    alignas(64) Vec4Lanes temps[32];
    KernelContext c;
    PrepareRegisters(kernel, temps, c);
    for (int i = 0; i < p.limits.inputs && i < 16; ++i) c.reg[kInputSlot0 + i] = io.inputs[i].c[0].v;
    for (int o = 0; o < kOutputSlots; ++o) c.reg[kOutputSlot0 + o] = io.outputs[o].c[0].v;
    c.bound = &bound;
    c.lanes = count == kLanes ? kAllLanes : (1u << count) - 1;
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
    std::uint32_t zeroTemps = 0;  // temporaries read before they are written
    int perBatch = 0;            // registers of one batch in `store`
    // Per batch: the temporaries, then the ps_2_0 colour inputs clamped on the way in, oC1..oC3,
    // oDepth, vPos and vFace.
    std::vector<Vec4Lanes> store;
    KernelContext contexts[kMaxPixelBatches];

    static constexpr int kColors = 0, kExtra = 2, kMisc = 6, kOwn = 8;  // after the temporaries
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
        const int temps = std::min(std::max(p.tempsUsed, 0), 32);
        perBatch = temps + kOwn;
        zeroTemps = KernelAccess::ZeroTemps(kernel) & (temps == 32 ? ~0u : (1u << temps) - 1);
        store.resize(static_cast<std::size_t>(kMaxPixelBatches * perBatch));
        for (int i = 0; i < kMaxPixelBatches; ++i) {
            KernelContext& c = contexts[i];
            PrepareRegisters(kernel, Registers(i), c);
            for (int j = 0; j < 2; ++j) c.reg[kColorSlot0 + j] = Own(i, kColors + j).c[0].v;
            for (int j = 0; j < 4; ++j) c.reg[kOutputSlot0 + 1 + j] = Own(i, kExtra + j).c[0].v;
            if (p.usesVPos) c.reg[kMiscSlot0] = Own(i, kMisc).c[0].v;
            if (p.usesVFace) c.reg[kMiscSlot0 + 1] = Own(i, kMisc + 1).c[0].v;
            c.bound = &k;
            c.lanes = kAllLanes;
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
        for (std::uint32_t z = zeroTemps; z; z &= z - 1) std::memset(&Registers(i)[__builtin_ctz(z)], 0, sizeof(Vec4Lanes));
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
        if (KernelAccess::Flow(kernel)) {
            for (int i = 0; i < n; ++i) RunSteps(bound, run.contexts[i], run.first);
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
