// The interpreter. Every instruction reads all of its sources into temporaries first, computes a
// temporary result for all 16 lanes, then stores it through the write mask, the lane mask and the
// predicate, so a destination that is also a source stays right.
#include "d3d9/shader/execute.h"

#include "d3d9/shader/flow.h"
#include "d3d9/shader/lane_math.h"

#include <cfloat>
#include <cmath>
#include <cstring>

namespace standin::shader {
namespace {

// NaN fails the first comparison and becomes 0, so the result lies in [0, 1] for every input.
inline float Saturate(float x) { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }

// With a NaN operand only Ne holds, as in ordinary float comparison. A code outside the six listed
// gives false.
bool Test(int code, float a, float b) {
    switch (Compare(code)) {
    case Compare::Gt: return a > b;
    case Compare::Eq: return a == b;
    case Compare::Ge: return a >= b;
    case Compare::Lt: return a < b;
    case Compare::Ne: return a != b;
    case Compare::Le: return a <= b;
    }
    return false;
}

// Derivatives from the 2x2 quads of the block: lanes 2k and 2k+1 are horizontal neighbours, lanes
// l and l+4 vertical ones (pipeline/pipeline.h). Both pixels of a pair get the same difference.
void Ddx(const Lanes& in, Lanes& out) {
    for (int l = 0; l < kLanes; ++l) {
        // Clearing bit 0 finds the left lane of the pair: lanes 6 and 7 both get in[7] - in[6].
        const int left = l & ~1;
        out.v[l] = in.v[left + 1] - in.v[left];
    }
}
void Ddy(const Lanes& in, Lanes& out) {
    for (int l = 0; l < kLanes; ++l) {
        // Clearing bit 2 finds the upper lane of the pair: lanes 9 and 13 both get in[13] - in[9].
        const int top = l & ~4;
        out.v[l] = in.v[top + 4] - in.v[top];
    }
}

void Fill(Vec4Lanes& v, float x, float y, float z, float w) {
    const float c[4] = {x, y, z, w};
    for (int k = 0; k < 4; ++k)
        for (int l = 0; l < kLanes; ++l) v.c[k].v[l] = c[k];
}

// Runs one program over one block of 16 lanes. RunMain passes the machine to RunFlow, which walks
// the instructions and works through the small functions under "Flow control". The mask exec_ says
// which lanes are live, and the stores honour it. Inputs and outputs are the caller's arrays, so
// results appear there directly.
class Machine {
public:
    Machine(const Program& p, const ConstantRegisters& k, const TextureSampler* sampler, Vec4Lanes* in, Vec4Lanes* out)
        : p_(p), k_(k), sampler_(sampler), in_(in), out_(out) {
        // Clearing is limited to the first tempsUsed registers to keep setup short, so that count
        // has to cover each temporary the program reads before writing.
        for (int i = 0; i < p.tempsUsed; ++i) Fill(r_[i], 0, 0, 0, 0);
        if (!p.pixel) std::memset(a0_, 0, sizeof a0_);
        std::memset(pred_, 0, sizeof pred_);
        if (p.usesVPos) Fill(misc_[0], 0, 0, 0, 0);
        if (p.usesVFace) Fill(misc_[1], 0, 0, 0, 0);
    }

    // Lets the caller fill vPos and vFace. That has to happen after construction, which zeroes
    // them, and before RunMain.
    Vec4Lanes& Misc(int i) { return misc_[i]; }
    std::uint32_t Killed() const { return killed_; }

    void RunMain(std::uint32_t lanes) {
        exec_ = lanes;
        RunFlow(*this, p_, 0, p_.mainEnd, 0);
        // The last instruction has no successor to trigger its report, so it is flushed here. A
        // tracer must be set before RunMain to see the run from its start.
        if (tracer_) TraceDone();
    }
    void SetTracer(ShaderTracer* tracer) { tracer_ = tracer; }

private:
    // >> Register access

    // The lane-array register behind a non-constant operand; null when the file has no such register.
    Vec4Lanes* Reg(RegType type, int index) {
        switch (type) {
        case RegType::Temp: return index >= 0 && index < kTempRegisters ? &r_[index] : nullptr;
        case RegType::Input:
            return index >= 0 && index < p_.limits.inputs ? &in_[index] : nullptr;
        case RegType::Addr:  // ps_2_0 t#
            // The t# registers of 2.0 pixel shaders share the input array with v# and start at
            // kTexCoordInputSlot.
            return p_.pixel && index >= 0 && index < 8 ? &in_[kTexCoordInputSlot + index] : nullptr;
        case RegType::Misc: return index >= 0 && index < 2 ? &misc_[index] : nullptr;
        case RegType::RastOut:
        case RegType::AttrOut:
        case RegType::Output: {
            // The three kinds of vertex output share one array, and OutputSlot turns type and
            // index into a position in it. A negative slot means no such register, which Store
            // treats as a write to be dropped.
            const int slot = OutputSlot(p_.IsSm3(), type, index);
            return slot >= 0 ? &out_[slot] : nullptr;
        }
        case RegType::ColorOut: return index >= 0 && index < 4 ? &out_[index] : nullptr;
        // A pixel shader's output array holds four colours first and depth as the fifth entry, the
        // layout that RunPixelShader sets up.
        case RegType::DepthOut: return &out_[4];
        default: return nullptr;
        }
    }

    int RelativeOffset(RegType relType, int component, int lane) const {
        // aL is one value for the whole block, while a0 may differ from lane to lane. That is why
        // Fetch resolves relative operands lane by lane.
        return relType == RegType::Loop ? aL_ : a0_[component][lane];
    }

    // Swizzle first, modifier second, and the result goes to v. The target must not be the source
    // register itself, since a swizzle such as .yxzw would then read components already
    // overwritten.
    void Fetch(const Source& s, Vec4Lanes& v) {
        int sw[4];
        for (int k = 0; k < 4; ++k) sw[k] = SwizzleComponent(s.swizzle, k);
        if (!s.relative) {
            if (s.type == RegType::Const) {
                for (int k = 0; k < 4; ++k) {
                    // The index is the same in every lane, so the constant is looked up once per
                    // component and spread over the block.
                    const float c = ConstantFloat(p_, k_, s.index, sw[k]);
                    for (int l = 0; l < kLanes; ++l) v.c[k].v[l] = c;
                }
            } else if (const Vec4Lanes* reg = Reg(s.type, s.index)) {
                for (int k = 0; k < 4; ++k) v.c[k] = reg->c[sw[k]];
            } else {
                // Reading a register that does not exist gives zeros instead of stale scratch
                // contents.
                Fill(v, 0, 0, 0, 0);
            }
        } else {
            for (int l = 0; l < kLanes; ++l) {
                // The offset may send lanes to different registers: base 4 with a0.x holding 3 in
                // lane 0 and 5 in lane 1 reads c7 and c9.
                const int n = s.index + RelativeOffset(s.relType, s.relComponent, l);
                for (int k = 0; k < 4; ++k) {
                    // Zero stands for whatever cannot be reached: a register type other than
                    // constants and inputs, or an input index outside the limits. Constants check
                    // their range in ConstantFloat.
                    float x = 0.0f;
                    if (s.type == RegType::Const) {
                        x = ConstantFloat(p_, k_, n, sw[k]);
                    } else if (s.type == RegType::Input) {
                        x = n >= 0 && n < p_.limits.inputs ? in_[n].c[sw[k]].v[l] : 0.0f;
                    }
                    v.c[k].v[l] = x;
                }
            }
        }
        // The modifier changes the fetched copy and leaves the register alone. SrcMod::Not has no
        // case here because it applies to booleans and predicates, which Condition and
        // PredicateMask handle.
        switch (s.modifier) {
        case SrcMod::Neg:
            for (int k = 0; k < 4; ++k)
                for (int l = 0; l < kLanes; ++l) v.c[k].v[l] = -v.c[k].v[l];
            break;
        case SrcMod::Abs:
            for (int k = 0; k < 4; ++k)
                for (int l = 0; l < kLanes; ++l) v.c[k].v[l] = std::fabs(v.c[k].v[l]);
            break;
        case SrcMod::AbsNeg:
            for (int k = 0; k < 4; ++k)
                for (int l = 0; l < kLanes; ++l) v.c[k].v[l] = -std::fabs(v.c[k].v[l]);
            break;
        default: break;
        }
    }

    // The source's value: the register itself when it is read as it stands, else a modified copy
    // in `scratch`.
    const Vec4Lanes& Get(const Source& s, Vec4Lanes& scratch) {
        // Constants cannot be returned directly because they are not stored per lane. The
        // reference may point at a live register, so it has to be used before the next Store, and
        // operands needed together have to be given different scratch registers.
        if (!s.relative && s.modifier == SrcMod::None && s.swizzle == kIdentitySwizzle && s.type != RegType::Const)
            if (const Vec4Lanes* reg = Reg(s.type, s.index)) return *reg;
        Fetch(s, scratch);
        return scratch;
    }

    // Lanes where the predicate allows component k of the destination to be written.
    std::uint32_t PredicateMask(const Instruction& in, int k) const {
        if (!in.predicated) return kAllLanes;
        // The predicate's swizzle picks which of its components guards component k: with p0.x, all
        // four destination components follow pred_[0].
        const std::uint32_t m = pred_[SwizzleComponent(in.predicate.swizzle, k)];
        // The complement also sets the bits above lane 15, and the mask removes them, so that
        // comparing with kAllLanes in Store still works.
        return in.predicate.modifier == SrcMod::Not ? ~m & kAllLanes : m;
    }

    // A component is written where three conditions meet: its bit in the write mask, a live lane
    // in exec_ and a predicate that allows it. Everything else keeps its former value, which is
    // how results from both sides of a branch end up in one register.
    void Store(const Instruction& in, const Vec4Lanes& v) {
        const Dest& d = in.dest;
        Vec4Lanes* reg = nullptr;
        if (d.relative) {
            // o[aL + n]: aL is uniform, so one register for all lanes.
            const int n = d.index + aL_;
            // The sum is checked against the shader's output limit before Reg maps it to a slot:
            // o[aL + 1] with aL at 2 writes o3.
            reg = n >= 0 && n < p_.limits.outputs ? Reg(d.type, n) : nullptr;
        } else {
            reg = Reg(d.type, d.index);
        }
        // A write to a register that does not exist is dropped without error.
        if (!reg) return;
        for (int k = 0; k < 4; ++k) {
            if (!(d.mask & (1 << k))) continue;
            const std::uint32_t m = exec_ & PredicateMask(in, k);
            Lanes& dst = reg->c[k];
            const Lanes& src = v.c[k];
            // Plain copy for the common case of a fully live block. Saturation needs the per-lane
            // path even then.
            if (m == kAllLanes && !d.saturate) {
                dst = src;
            } else if (d.saturate) {
                for (int l = 0; l < kLanes; ++l) dst.v[l] = ((m >> l) & 1) ? Saturate(src.v[l]) : dst.v[l];
            } else {
                for (int l = 0; l < kLanes; ++l) dst.v[l] = ((m >> l) & 1) ? src.v[l] : dst.v[l];
            }
        }
    }

    // Lanes where a condition operand (b#, p0, !b#, !p0) holds.
    std::uint32_t Condition(const Source& s) const {
        std::uint32_t m;
        // A boolean constant is the same for the whole block, so it gives all lanes or none. A
        // predicate can split them.
        if (s.type == RegType::ConstBool) m = ConstantBool(p_, k_, s.index) ? kAllLanes : 0;
        else m = pred_[SwizzleComponent(s.swizzle, 0)];
        return s.modifier == SrcMod::Not ? ~m & kAllLanes : m;
    }

    // Flow control compares one value per lane, the first component after the swizzle. The result
    // is a bit per lane, whether the lane is live or not, and exec_ is not applied here.
    std::uint32_t CompareMask(const Instruction& in) {
        Fetch(in.src[0], t_[0]);
        Fetch(in.src[1], t_[1]);
        std::uint32_t m = 0;
        for (int l = 0; l < kLanes; ++l)
            if (Test(in.control, t_[0].c[0].v[l], t_[1].c[0].v[l])) m |= 1u << l;
        return m;
    }

    // >> Arithmetic

    void Arithmetic(const Instruction& in) {
        // The result has its own scratch register because a, b and c may refer to live registers.
        // In crs r0, r0, r1 the later components still need the old r0 after the first has been
        // computed.
        Vec4Lanes& r = t_[4];
        // Texture instructions set up their own operands and use the same scratch registers for
        // them, so they branch off before any source is fetched.
        if (InfoOf(in.op).flags & kTexture) {
            Texture(in, r);
            Store(in, r);
            return;
        }
        // Every source is read before anything is stored, so the destination may be a source.
        const int n = in.sourceCount;
        // An operand that the instruction lacks is bound to scratch just to give the reference
        // something to refer to.
        const Vec4Lanes& a = n > 0 ? Get(in.src[0], t_[0]) : t_[0];
        const Vec4Lanes& b = n > 1 ? Get(in.src[1], t_[1]) : t_[1];
        // The SM2 forms of sincos and sgn name two scratch registers that play no part.
        const bool scratchSources = in.op == Op::SinCos || in.op == Op::Sgn;
        const Vec4Lanes& c = n > 2 && !scratchSources ? Get(in.src[2], t_[2]) : t_[2];

// The macros spell out the loops over components and lanes. A, B, C and R need k and l in scope,
// and all of them are undefined after the switch.
#define LANES for (int l = 0; l < kLanes; ++l)
#define EACH for (int k = 0; k < 4; ++k) LANES
#define A a.c[k].v[l]
#define B b.c[k].v[l]
#define C c.c[k].v[l]
#define R r.c[k].v[l]
        switch (in.op) {
        case Op::Mov: EACH R = A; break;
        case Op::Add: EACH R = A + B; break;
        case Op::Sub: EACH R = A - B; break;
        case Op::Mul: EACH R = A * B; break;
        case Op::Mad: EACH R = A * B + C; break;
        // If either operand is NaN the comparison fails and the second one is taken. Max behaves
        // the same way.
        case Op::Min: EACH R = A < B ? A : B; break;
        case Op::Max: EACH R = A > B ? A : B; break;
        case Op::Slt: EACH R = A < B ? 1.0f : 0.0f; break;
        case Op::Sge: EACH R = A >= B ? 1.0f : 0.0f; break;
        case Op::Abs: EACH R = std::fabs(A); break;
        // The result is measured from the next lower integer, so it is not negative for negative
        // input: -0.25 gives -0.25 - (-1) = 0.75.
        case Op::Frc: EACH R = A - std::floor(A); break;
        // The first source is the weight of the second: 0.25, 8 and 4 give 0.25 * (8 - 4) + 4 = 5.
        case Op::Lrp: EACH R = A * (B - C) + C; break;
        case Op::Cmp: EACH R = A >= 0.0f ? B : C; break;  // -0 >= 0 holds
        // Zero and NaN fail both comparisons and give 0.
        case Op::Sgn: EACH R = A > 0.0f ? 1.0f : A < 0.0f ? -1.0f : 0.0f; break;
        // The transcendental parts are the compiled steps' own code, one lane at a time (lane_math.h).
        case Op::Rcp: Scalar(a, r, lane::Rcp); break;
        case Op::Rsq: Scalar(a, r, lane::Rsq); break;
        case Op::Exp:
        case Op::ExpP: Scalar(a, r, lane::Exp2); break;
        case Op::Log:
        case Op::LogP: Scalar(a, r, lane::Log2Abs); break;
        case Op::Pow:
            // Two operands do not fit Scalar, so the loop is written out here, with the same
            // replication of one result over all components.
            LANES {
                const float x = lane::PowAbs(a.c[0].v[l], b.c[0].v[l]);
                for (int k = 0; k < 4; ++k) R = x;
            }
            break;
        case Op::Dp3:
            LANES {
                const float x = a.c[0].v[l] * b.c[0].v[l] + a.c[1].v[l] * b.c[1].v[l] + a.c[2].v[l] * b.c[2].v[l];
                for (int k = 0; k < 4; ++k) R = x;
            }
            break;
        case Op::Dp4:
            LANES {
                const float x = a.c[0].v[l] * b.c[0].v[l] + a.c[1].v[l] * b.c[1].v[l] + a.c[2].v[l] * b.c[2].v[l] +
                                a.c[3].v[l] * b.c[3].v[l];
                for (int k = 0; k < 4; ++k) R = x;
            }
            break;
        case Op::Dp2Add:
            // Two products plus the first component of the third source after its swizzle.
            LANES {
                const float x = a.c[0].v[l] * b.c[0].v[l] + a.c[1].v[l] * b.c[1].v[l] + c.c[0].v[l];
                for (int k = 0; k < 4; ++k) R = x;
            }
            break;
        case Op::M4x4:
        case Op::M4x3:
        case Op::M3x4:
        case Op::M3x3:
        case Op::M3x2: {
            const OpInfo& info = InfoOf(in.op);
            const int rows = info.matrixRows;
            const bool four = info.matrixColumns == 4;
            // Rows beyond matrixRows are not computed, so their components are zeroed first and a
            // wide write mask stores zeros there.
            Fill(r, 0, 0, 0, 0);
            for (int row = 0; row < rows; ++row) {
                // The operand names the first row, and the others follow in consecutive registers:
                // three rows from c4 read c4, c5 and c6. The index is stepped in a copy because
                // the instruction itself is shared and constant.
                Source m = in.src[1];
                m.index = std::uint16_t(m.index + row);
                // Reuses the scratch of the second source, which the matrix forms no longer need
                // once the loop starts. The vector in a lives elsewhere and stays intact across
                // the rows.
                const Vec4Lanes& mr = Get(m, t_[1]);
                LANES {
                    float x = a.c[0].v[l] * mr.c[0].v[l] + a.c[1].v[l] * mr.c[1].v[l] + a.c[2].v[l] * mr.c[2].v[l];
                    if (four) x += a.c[3].v[l] * mr.c[3].v[l];
                    r.c[row].v[l] = x;
                }
            }
            break;
        }
        case Op::Lit:
            // The exponent is clamped first, and the last term needs both x and y above zero. For
            // x = 0.5, y = 0.5 and w = 2 the result is (1, 0.5, 0.25, 1); with x at or below zero,
            // both middle terms are 0.
            LANES {
                const float x = a.c[0].v[l], y = a.c[1].v[l];
                float power = a.c[3].v[l];
                power = power < -127.9961f ? -127.9961f : power > 127.9961f ? 127.9961f : power;
                r.c[0].v[l] = 1.0f;
                r.c[1].v[l] = x > 0.0f ? x : 0.0f;
                r.c[2].v[l] = x > 0.0f && y > 0.0f ? lane::PowAbs(y, power) : 0.0f;
                r.c[3].v[l] = 1.0f;
            }
            break;
        case Op::Dst:
            // Builds an attenuation vector: with d*d in the first source's y and z, and 1/d in the
            // second's y and w, the result is (1, d, d*d, 1/d).
            LANES {
                r.c[0].v[l] = 1.0f;
                r.c[1].v[l] = a.c[1].v[l] * b.c[1].v[l];
                r.c[2].v[l] = a.c[2].v[l];
                r.c[3].v[l] = b.c[3].v[l];
            }
            break;
        case Op::Crs:
            LANES {
                r.c[0].v[l] = a.c[1].v[l] * b.c[2].v[l] - a.c[2].v[l] * b.c[1].v[l];
                r.c[1].v[l] = a.c[2].v[l] * b.c[0].v[l] - a.c[0].v[l] * b.c[2].v[l];
                r.c[2].v[l] = a.c[0].v[l] * b.c[1].v[l] - a.c[1].v[l] * b.c[0].v[l];
                r.c[3].v[l] = 0.0f;
            }
            break;
        case Op::Nrm:
            // The factor comes from the squared length of xyz alone, 25 for (3, 0, 4), but it
            // scales w as well.
            LANES {
                float f = a.c[0].v[l] * a.c[0].v[l] + a.c[1].v[l] * a.c[1].v[l] + a.c[2].v[l] * a.c[2].v[l];
                f = lane::NrmFactor(f);
                for (int k = 0; k < 4; ++k) R = A * f;
            }
            break;
        case Op::SinCos: {
            // Only what the write mask asks for: .x the cosine, .y the sine.
            const bool cosine = in.dest.mask & 1, sine = in.dest.mask & 2;
            // Both values are computed together when both are wanted. A component that the mask
            // leaves out holds 0 here and is not stored anyway.
            LANES {
                float co = 0.0f, si = 0.0f;
                if (cosine && sine) lane::SinCos(a.c[0].v[l], co, si);
                else if (cosine) co = lane::Cos(a.c[0].v[l]);
                else if (sine) si = lane::Sin(a.c[0].v[l]);
                r.c[0].v[l] = co;
                r.c[1].v[l] = si;
                r.c[2].v[l] = 0.0f;
                r.c[3].v[l] = 0.0f;
            }
            break;
        }
        case Op::Dsx:
            // The difference uses both lanes of a pair even if one is not live, so that lane
            // contributes whatever its register holds at this point.
            for (int k = 0; k < 4; ++k) Ddx(a.c[k], r.c[k]);
            break;
        case Op::Dsy:
            for (int k = 0; k < 4; ++k) Ddy(a.c[k], r.c[k]);
            break;
        // An instruction without a case here leaves its destination untouched, because the return
        // skips Store.
        default: return;
        }
#undef LANES
#undef EACH
#undef A
#undef B
#undef C
#undef R
        Store(in, r);
    }

    // Scalar instructions take the first component of the swizzled source (fxc always writes a
    // replicate swizzle) and replicate the result.
    template <class F>
    static void Scalar(const Vec4Lanes& a, Vec4Lanes& r, F f) {
        // The function runs once per lane, not once per component, and it reads a before writing
        // r.
        for (int l = 0; l < kLanes; ++l) {
            const float x = f(a.c[0].v[l]);
            for (int k = 0; k < 4; ++k) r.c[k].v[l] = x;
        }
    }

    // Fills a request for the whole block and leaves the swizzled colour in result, which
    // Arithmetic stores. Coordinates, gradients, level of detail and samples each have their own
    // scratch register, all separate from t_[4], which is the result.
    void Texture(const Instruction& in, Vec4Lanes& result) {
        Vec4Lanes& coord = t_[0];
        Fetch(in.src[0], coord);
        const Source& s = in.src[1];
        SampleRequest request;
        request.sampler = s.index;
        request.type = p_.SamplerType(s.index);
        // The request names the live lanes without regard to the predicate. Store applies that
        // afterwards.
        request.lanes = exec_;
        Vec4Lanes& ddx = t_[1];
        Vec4Lanes& ddy = t_[2];
        Lanes& lod = t_[3].c[0];
        // A vertex shader has no pixel neighbours to take derivatives from, so any of its lookups
        // uses the level given in the coordinate's w.
        if (in.op == Op::TexLdL || !p_.pixel) {
            request.mode = LodMode::Explicit;
            lod = coord.c[3];
        } else if (in.op == Op::TexLdD) {
            request.mode = LodMode::Gradients;
            Fetch(in.src[2], ddx);
            Fetch(in.src[3], ddy);
        } else {
            // Projection comes before the derivatives, which have to describe the coordinates
            // actually sampled. (2, 4, 0, 2) becomes (1, 2, 0, 2), with w left undivided.
            if (in.control & kTexLdProject) {
                for (int k = 0; k < 3; ++k)
                    for (int l = 0; l < kLanes; ++l) coord.c[k].v[l] /= coord.c[3].v[l];
            }
            request.mode = (in.control & kTexLdBias) ? LodMode::Bias : LodMode::Implicit;
            if (in.control & kTexLdBias) lod = coord.c[3];
            // Derivatives are taken over the full block, live or not, since each lane depends on
            // its neighbour in the quad.
            for (int k = 0; k < 4; ++k) {
                Ddx(coord.c[k], ddx.c[k]);
                Ddy(coord.c[k], ddy.c[k]);
            }
        }
        // Pointers are set just for the parts that belong to the mode. An explicit level comes
        // without gradients.
        if (request.mode != LodMode::Explicit) {
            request.ddx = &ddx;
            request.ddy = &ddy;
        }
        if (request.mode == LodMode::Bias || request.mode == LodMode::Explicit) request.lod = &lod;
        // The request points into scratch registers that later instructions overwrite, so its
        // contents are valid during the Sample call and no longer.
        request.coord = &coord;

        // Samples are kept apart from the result so that a swizzle such as .zyxw reads unmodified
        // components. Without a sampler the fetch gives opaque black.
        Vec4Lanes& sampled = t_[5];
        if (sampler_) sampler_->Sample(request, sampled);
        else Fill(sampled, 0, 0, 0, 1);
        // The sampler operand's swizzle (ps_3_0) rearranges the fetched colour.
        for (int k = 0; k < 4; ++k) result.c[k] = sampled.c[SwizzleComponent(s.swizzle, k)];
    }

    // >> Instructions with their own effects

    void MovA(const Instruction& in) {
        // The address register holds integers in its own array, so the write mask, live lanes and
        // predicate are applied here instead of in Store.
        Fetch(in.src[0], t_[0]);
        for (int k = 0; k < 4; ++k) {
            if (!(in.dest.mask & (1 << k))) continue;
            const std::uint32_t m = exec_ & PredicateMask(in, k);
            for (int l = 0; l < kLanes; ++l) {
                if (!((m >> l) & 1)) continue;
                // Round to nearest, halves away from zero; clamp so the conversion is defined.
                float x = t_[0].c[k].v[l];
                // NaN fails both range tests, so it is caught first and becomes 0.
                x = std::isnan(x) ? 0.0f : x < -65536.0f ? -65536.0f : x > 65536.0f ? 65536.0f : x;
                // Rounds the magnitude and puts the sign back afterwards: -2.5 gives floor(3.0) =
                // 3 and then -3, while 2.4 gives 2.
                const float rounded = std::floor(std::fabs(x) + 0.5f);
                a0_[k][l] = int(x < 0 ? -rounded : rounded);
            }
        }
    }

    // Compares component by component, unlike CompareMask, and keeps the outcome as one bit per
    // lane in pred_.
    void SetP(const Instruction& in) {
        Fetch(in.src[0], t_[0]);
        Fetch(in.src[1], t_[1]);
        for (int k = 0; k < 4; ++k) {
            if (!(in.dest.mask & (1 << k))) continue;
            const std::uint32_t m = exec_ & PredicateMask(in, k);
            std::uint32_t cond = 0;
            for (int l = 0; l < kLanes; ++l)
                if (Test(in.control, t_[0].c[k].v[l], t_[1].c[k].v[l])) cond |= 1u << l;
            // Bits outside m survive: old value 0xF0F0, m 0x00FF and cond 0x000F give 0xF00F.
            pred_[k] = (pred_[k] & ~m) | (cond & m);
        }
    }

    // The register to test is encoded as the destination, so it is turned into a source to be read
    // through Fetch. The write mask says which components are tested.
    void TexKill(const Instruction& in) {
        Source s;
        s.type = in.dest.type;
        s.index = in.dest.index;
        Fetch(s, t_[0]);
        std::uint32_t kill = 0;
        for (int k = 0; k < 4; ++k) {
            if (!(in.dest.mask & (1 << k))) continue;
            // One component below zero is enough to kill the lane. Negative zero and NaN do not
            // compare below zero and let it live.
            for (int l = 0; l < kLanes; ++l)
                if (t_[0].c[k].v[l] < 0.0f) kill |= 1u << l;
        }
        // Kills accumulate over the run and exec_ stays as it is. A killed lane therefore goes on
        // executing and still supplies values for its neighbours' derivatives. The first predicate
        // component decides for the whole lane.
        killed_ |= kill & exec_ & PredicateMask(in, 0);
    }

    // >> Flow control

    // What RunFlow asks of the machine it walks.
    friend bool RunFlow<Machine>(Machine&, const Program&, int, int, int);
    // Handed out by reference, so what RunFlow writes to the mask or the loop counter is what
    // Store and RelativeOffset see next.
    std::uint32_t& Exec() { return exec_; }
    int& LoopCounter() { return aL_; }
    int& Executed() { return executed_; }
    void Begin(int, const Instruction& in) {
        // Has to come before the instruction runs, since the trace records sources that the
        // instruction may overwrite.
        if (tracer_) TraceBegin(in);
    }
    std::uint32_t Condition(int, const Source& s) const { return Condition(s); }
    std::uint32_t Compare(int, const Instruction& in) { return CompareMask(in); }
    std::int32_t IntConstant(int n, int component) const { return ConstantInt(p_, k_, n, component); }
    void Run(int, const Instruction& in) {
        // These three write integers, predicate bits or the kill mask, which Store cannot reach.
        // The rest go through Arithmetic.
        switch (in.op) {
        case Op::MovA: MovA(in); break;
        case Op::SetP: SetP(in); break;
        case Op::TexKill: TexKill(in); break;
        default: Arithmetic(in); break;
        }
    }

    // The program, the constants and both register arrays are borrowed, so they have to outlive
    // the machine.
    const Program& p_;
    const ConstantRegisters& k_;
    const TextureSampler* sampler_;
    Vec4Lanes* in_;
    Vec4Lanes* out_;
    Vec4Lanes r_[kTempRegisters];
    Vec4Lanes misc_[2];
    // The instruction being traced is told once the next one begins or the run ends.
    void TraceBegin(const Instruction& in) {
        // Reports the previous instruction now, when its result is in place and nothing has
        // overwritten it yet.
        TraceDone();
        step_.instruction = &in;
        step_.lanes = exec_;
        step_.sourceCount = 0;
        // The trace step has room for four sources, which bounds the loop.
        for (int i = 0; i < in.sourceCount && i < 4; ++i) {
            TraceSource(in.src[i], step_.sources[i]);
            step_.sourceCount = i + 1;
        }
    }
    // A source as the trace shows it. Booleans, integers, aL and the predicate as numbers: b# 1 or 0
    // (before any !, so the register's own value), i# unswizzled as flow control reads it, p0 by
    // the source's swizzle with 1 where it holds.
    void TraceSource(const Source& s, Vec4Lanes& v) {
        switch (s.type) {
        // Samplers and labels have no value per lane, so the trace shows zeros.
        case RegType::Sampler:
        case RegType::Label: Fill(v, 0, 0, 0, 0); break;
        case RegType::ConstBool: {
            const float b = ConstantBool(p_, k_, s.index) ? 1.0f : 0.0f;
            Fill(v, b, b, b, b);
            break;
        }
        case RegType::ConstInt:
            Fill(v, float(ConstantInt(p_, k_, s.index, 0)), float(ConstantInt(p_, k_, s.index, 1)),
                 float(ConstantInt(p_, k_, s.index, 2)), float(ConstantInt(p_, k_, s.index, 3)));
            break;
        case RegType::Loop: Fill(v, float(aL_), float(aL_), float(aL_), float(aL_)); break;
        case RegType::Predicate:
            for (int k = 0; k < 4; ++k) {
                const std::uint32_t m = pred_[SwizzleComponent(s.swizzle, k)];
                for (int l = 0; l < kLanes; ++l) v.c[k].v[l] = (m >> l) & 1 ? 1.0f : 0.0f;
            }
            break;
        default: Fetch(s, v); break;
        }
    }
    void TraceDone() {
        // Nothing is pending before the first instruction, nor after a step has been reported.
        if (!step_.instruction) return;
        const Instruction& in = *step_.instruction;
        // loop's aL is the value it starts its body with.
        if (in.op == Op::Loop && step_.sourceCount > 0) TraceSource(in.src[0], step_.sources[0]);
        // A relative destination is not looked up, so its step counts as not written. Otherwise
        // the whole register is shown, including components that the mask left alone.
        const Vec4Lanes* reg = in.hasDest && !in.dest.relative ? Reg(in.dest.type, in.dest.index) : nullptr;
        step_.wrote = reg != nullptr;
        if (reg) step_.written = *reg;
        // Reg knows no predicate register, so a predicate destination is converted to ones and
        // zeros here.
        if (in.hasDest && in.dest.type == RegType::Predicate) {  // setp
            step_.wrote = true;
            Source p;
            p.type = RegType::Predicate;
            TraceSource(p, step_.written);
        }
        tracer_->Step(step_);
        // Null marks the step as reported, which keeps a second TraceDone from sending it again.
        step_.instruction = nullptr;
    }

    ShaderTracer* tracer_ = nullptr;
    TraceStep step_;
    Vec4Lanes t_[6];  // scratch: sources, result, samples
    // Ordered by component, then lane. It is cleared for vertex shaders alone, as pixel shaders
    // use that register type for t#.
    std::int32_t a0_[4][kLanes];
    // One word per component with one bit per lane, so that predicates combine with exec_ by plain
    // bit operations.
    std::uint32_t pred_[4];
    int aL_ = 0;
    std::uint32_t exec_ = 0;
    std::uint32_t killed_ = 0;
    int executed_ = 0;
};

}  // namespace

float ConstantFloat(const Program& p, const ConstantRegisters& k, int n, int component) {
    // A relative index can be negative or too large, and such reads give 0.
    if (n < 0 || n >= p.limits.consts) return 0.0f;
    // A value defined in the shader itself takes precedence over the one set from outside. The
    // slot table maps a register to its definition, with a negative entry for none.
    const int def = n < int(p.floatDefSlot.size()) ? p.floatDefSlot[std::size_t(n)] : -1;
    if (def >= 0) return p.floatDefs[std::size_t(def)].value[component];
    // Registers within the shader's limit but beyond what the caller supplied read as 0.
    return n < k.floatCount ? k.floats[n][component] : 0.0f;
}

std::int32_t ConstantInt(const Program& p, const ConstantRegisters& k, int n, int component) {
    if (n < 0 || n >= p.limits.ints) return 0;
    // Same order as for floats: range, the shader's own definition, the caller's registers, then
    // 0.
    const int def = n < int(p.intDefSlot.size()) ? p.intDefSlot[std::size_t(n)] : -1;
    if (def >= 0) return p.intDefs[std::size_t(def)].value[component];
    return n < k.intCount ? k.ints[n][component] : 0;
}

bool ConstantBool(const Program& p, const ConstantRegisters& k, int n) {
    if (n < 0 || n >= p.limits.bools) return false;
    const int def = n < int(p.boolDefSlot.size()) ? p.boolDefSlot[std::size_t(n)] : -1;
    if (def >= 0) return p.boolDefs[std::size_t(def)].value;
    // Any nonzero word counts as true, and a register that was not supplied counts as false.
    return n < k.boolCount && k.bools[n] != 0;
}

void RunVertexShader(const Program& vs, const ConstantRegisters& constants, const TextureSampler* sampler, int count,
                     VertexLanes& io, ShaderTracer* tracer) {
    // Outputs are cleared before the count is looked at, so an empty call still leaves defined
    // values, as do outputs the shader never writes.
    for (Vec4Lanes& o : io.outputs) Fill(o, 0, 0, 0, 0);
    if (count <= 0) return;
    if (count > kLanes) count = kLanes;
    Machine machine(vs, constants, sampler, io.inputs, io.outputs);
    machine.SetTracer(tracer);
    // One bit per vertex from lane 0 up: 5 vertices give 0x1F. Lanes beyond the count do not store
    // results.
    machine.RunMain(count == kLanes ? kAllLanes : (1u << count) - 1);
    if (!vs.IsSm3()) {
        // oD0 and oD1 are colours: clamped to [0, 1] before 3.0.
        for (int slot = 1; slot <= 2; ++slot)
            for (int k = 0; k < 4; ++k)
                for (int l = 0; l < kLanes; ++l) io.outputs[slot].c[k].v[l] = Saturate(io.outputs[slot].c[k].v[l]);
    }
}

Linkage Link(const Program& vs, const Program* ps) {
    Linkage link;
    // -1 marks a pixel input without a matching vertex output. RunPixelShader fills such inputs
    // with zeros.
    for (int& v : link.inputVarying) v = -1;
    for (const OutputDecl& o : vs.outputs)
        if (o.semantic == Semantic{kUsagePosition, 0}) link.positionSlot = o.slot;
    // Returns the varying that carries an output, adding it if needed. Outputs already listed are
    // found by slot, so two inputs can share one varying. When the list is full the result is -1,
    // the same as no match.
    auto addVarying = [&](const OutputDecl& o) {
        for (int k = 0; k < link.varyingCount; ++k)
            if (link.varyingSlot[k] == o.slot) return k;
        if (link.varyingCount == kMaxVaryings) return -1;
        link.varyingSlot[link.varyingCount] = o.slot;
        link.varyingSemantic[link.varyingCount] = o.semantic;
        return link.varyingCount++;
    };
    // Without a pixel shader there is nothing to select by, so the outputs other than position are
    // passed on until the list is full.
    if (!ps) {
        for (const OutputDecl& o : vs.outputs)
            if (o.slot != link.positionSlot) addVarying(o);
        return link;
    }
    // Usage and usage index both have to match. Varyings are numbered in the order in which the
    // pixel inputs ask for them, and outputs that no input wants take no space.
    for (const InputDecl& input : ps->inputs)
        for (const OutputDecl& o : vs.outputs)
            if (o.semantic == input.semantic && o.slot != link.positionSlot) link.inputVarying[input.slot] = addVarying(o);
    return link;
}

void ToVertexRecords(const Linkage& linkage, const VertexLanes& io, int count, float* records) {
    // Register by register, each component's lanes in turn: the loads run along the lanes.
    const std::size_t floats = static_cast<std::size_t>(VertexRecordFloats(linkage.varyingCount));
    // Index -1 stands for the position, which thus comes first in each record.
    for (int i = -1; i < linkage.varyingCount; ++i) {
        const Vec4Lanes& r = io.outputs[i < 0 ? linkage.positionSlot : linkage.varyingSlot[i]];
        // Position takes floats 0 to 3 and varying i starts at 4 * (i + 1), so varying 1 starts at
        // 8. A vertex's record begins at its lane times the record size, so records needs room for
        // count whole records.
        float* at = records + 4 * (i + 1);
        for (int k = 0; k < 4; ++k)
            for (int l = 0; l < count; ++l) at[static_cast<std::size_t>(l) * floats + static_cast<std::size_t>(k)] = r.c[k].v[l];
    }
}

void RunPixelShader(const Program& ps, const ConstantRegisters& constants, const Linkage& linkage,
                    const TextureSampler* sampler, const PixelBatch& batch, PixelOutput& out, ShaderTracer* tracer) {
    Vec4Lanes inputs[kInputSlots];
    Vec4Lanes outputs[5];  // oC0..oC3, oDepth; only oC0 and oDepth are handed on
    // Gives the colour a defined value when the shader does not write oC0 in some lane.
    Fill(outputs[0], 0, 0, 0, 0);
    if (ps.writesDepth) Fill(outputs[4], 0, 0, 0, 0);
    for (const InputDecl& decl : ps.inputs) {
        // The link was built per input slot. A negative index, or one beyond the varyings in this
        // batch, means zeros.
        const int k = linkage.inputVarying[decl.slot];
        Vec4Lanes& dst = inputs[decl.slot];
        if (k >= 0 && k < batch.varyingCount) dst = batch.varyings[k];
        else Fill(dst, 0, 0, 0, 0);
        if (!ps.IsSm3() && decl.type == RegType::Input)  // ps_2_0 colours arrive clamped
            for (int c = 0; c < 4; ++c)
                for (int l = 0; l < kLanes; ++l) dst.c[c].v[l] = Saturate(dst.c[c].v[l]);
    }
    // Relatively addressed inputs may reach undeclared registers: give those zeros.
    if (ps.IsSm3())
        for (int slot = 0; slot < ps.limits.inputs; ++slot) {
            // A declared slot already holds its varying and must not be cleared, hence the search
            // through the declarations.
            bool declared = false;
            for (const InputDecl& decl : ps.inputs) declared |= decl.slot == slot;
            if (!declared) Fill(inputs[slot], 0, 0, 0, 0);
        }

    Machine machine(ps, constants, sampler, inputs, outputs);
    // Filled after construction, because the constructor zeroes these registers.
    if (ps.usesVPos) {
        Vec4Lanes& pos = machine.Misc(0);
        for (int l = 0; l < kLanes; ++l) {
            // The block is 4 by 4 pixels, row by row: lane 6 is column 2, row 1, so it gets (x0 +
            // 2, y0 + 1).
            pos.c[0].v[l] = float(batch.x0 + (l & 3));
            pos.c[1].v[l] = float(batch.y0 + (l >> 2));
        }
    }
    if (ps.usesVFace) {
        // The sign carries the facing, so a shader can test the register against zero.
        const float face = batch.frontFacing ? 1.0f : -1.0f;
        Fill(machine.Misc(1), face, face, face, face);
    }
    machine.SetTracer(tracer);
    // The whole block runs, which gives each quad all four values for its derivatives.
    machine.RunMain(kAllLanes);
    out.color = outputs[0];
    // Colours of killed lanes are still in out.color, so the caller has to apply this mask.
    out.killed = machine.Killed();
    out.writesDepth = ps.writesDepth;
    // Depth is the first component of oDepth. When the shader writes none, out.depth is left as it
    // was, and writesDepth tells the caller so.
    if (ps.writesDepth) out.depth = outputs[4].c[0];
}

}  // namespace standin::shader
