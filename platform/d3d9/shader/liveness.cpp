// Which components of a pixel shader's inputs its result can depend on: the rasterizer need not
// interpolate the others.
#include <algorithm>

#include "d3d9/shader/program.h"

namespace standin::shader {
namespace {

// Components the swizzle takes for the channels set in `channels`.
std::uint8_t Swizzled(std::uint8_t swizzle, std::uint8_t channels) {
    std::uint8_t taken = 0;
    for (int k = 0; k < 4; ++k)
        if (channels & (1 << k)) taken |= std::uint8_t(1 << SwizzleComponent(swizzle, k));
    return taken;
}

// Channel k of the result reads channel k of each source (through its swizzle) and nothing else.
bool Componentwise(Op op) {
    switch (op) {
    case Op::Mov: case Op::Add: case Op::Sub: case Op::Mul: case Op::Mad: case Op::Min: case Op::Max:
    case Op::Abs: case Op::Frc: case Op::Lrp: case Op::Cmp: case Op::Dsx: case Op::Dsy:
        return true;
    default:
        return false;
    }
}

class Liveness {
public:
    Liveness(const Program& p, std::uint8_t* inputs) : p_(p), inputs_(inputs) {}

    void Run() {
        std::fill(inputs_, inputs_ + kInputSlots, std::uint8_t{0});
        // Flow control (loops, branches, calls) is not followed: every component read anywhere counts.
        if (!p_.pixel || p_.usesFlowControl || !Backward()) Everything();
    }

private:
    // Input slot of a register, or -1.
    int InputSlot(RegType type, int index) const {
        if (type == RegType::Input) return index >= 0 && index < p_.limits.inputs ? index : -1;
        if (type == kTextureReg) return index >= 0 && index < 8 ? kTexCoordInputSlot + index : -1;
        return -1;
    }

    void Everything() {
        for (const Instruction& in : p_.code) {
            if (in.op == Op::TexKill) Read(in.dest.type, in.dest.index, kFullMask);
            for (int s = 0; s < in.sourceCount; ++s) {
                const Source& src = in.src[s];
                if (src.relative && src.type == RegType::Input) std::fill(inputs_, inputs_ + kInputSlots, kFullMask);
                const int rows = s == 1 ? InfoOf(in.op).matrixRows : 0;
                for (int r = 0; r < std::max(rows, 1); ++r) Read(src.type, src.index + r, Swizzled(src.swizzle, kFullMask));
            }
        }
    }

    // Walks the main body from its end, keeping the live channels of each temporary and output;
    // false when it meets what it does not follow.
    bool Backward() {
        colors_[0] = 0x7;  // oC0's red, green and blue: its alpha reaches no target
        depth_ = p_.writesDepth ? kFullMask : 0;
        for (int pc = p_.mainEnd - 1; pc >= 0; --pc) {
            const Instruction& in = p_.code[std::size_t(pc)];
            if (in.op == Op::Nop) continue;
            if (in.predicated || in.dest.relative) return false;
            if (in.op == Op::TexKill) {
                Read(in.dest.type, in.dest.index, kFullMask);
                continue;
            }
            if (!in.hasDest) return false;
            std::uint8_t* live = Live(in.dest.type, in.dest.index);
            if (!live) return false;
            const std::uint8_t used = *live & in.dest.mask;
            if (!used) continue;  // writes nothing anyone reads
            *live &= std::uint8_t(~in.dest.mask);
            for (int s = 0; s < in.sourceCount; ++s) {
                const Source& src = in.src[s];
                if (src.relative) return false;
                if (src.type == RegType::Sampler) continue;
                std::uint8_t channels = kFullMask;
                if (Componentwise(in.op)) channels = used;
                else if (in.op == Op::Dp3) channels = 0x7;
                else if (in.op == Op::Dp2Add && s < 2) channels = 0x3;
                else if (in.op == Op::TexLd && s == 0)
                    // q divides the coordinates for texldp, and is the bias for texldb.
                    channels = Coordinates(in) | ((in.control & (kTexLdProject | kTexLdBias)) ? 0x8 : 0);
                else if (in.op == Op::TexLdL && s == 0) channels = Coordinates(in) | 0x8;  // and the level
                else if (in.op == Op::TexLdD && s != 1) channels = Coordinates(in);  // and their gradients
                const int rows = s == 1 ? InfoOf(in.op).matrixRows : 0;
                for (int r = 0; r < std::max(rows, 1); ++r) Read(src.type, src.index + r, Swizzled(src.swizzle, channels));
            }
        }
        return true;
    }

    // The coordinates a texture read takes from its first source: u and v, and w for cube and volume
    // textures.
    std::uint8_t Coordinates(const Instruction& in) const {
        const TextureType type = p_.SamplerType(in.src[1].index);
        return type == TextureType::Cube || type == TextureType::Volume ? 0x7 : 0x3;
    }

    // Where the live channels of a register written are kept; null for one this does not follow.
    std::uint8_t* Live(RegType type, int index) {
        if (type == RegType::Temp && index >= 0 && index < kTempRegisters) return &temps_[index];
        if (type == RegType::ColorOut && index >= 0 && index < 4) return &colors_[index];
        if (type == RegType::DepthOut) return &depth_;
        return nullptr;
    }

    void Read(RegType type, int index, std::uint8_t components) {
        const int slot = InputSlot(type, index);
        if (slot >= 0) inputs_[slot] |= components;
        if (type == RegType::Temp && index >= 0 && index < kTempRegisters) temps_[index] |= components;
    }

    const Program& p_;
    std::uint8_t* inputs_;
    std::uint8_t temps_[kTempRegisters] = {};
    std::uint8_t colors_[4] = {};
    std::uint8_t depth_ = 0;
};

}  // namespace

void FindLiveInputs(Program& p) { Liveness(p, p.liveInputs).Run(); }

}  // namespace standin::shader
