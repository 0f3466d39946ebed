// Register allocation: uniforms and samplers, the inputs and outputs of the signature, literal
// constants (def) and temporaries per component.
#include <algorithm>
#include <cstring>

#include "emit.h"

namespace standin::hlsl::emitting {

// Decides which register each used shader value lives in and builds the declaration text that goes
// with it. Used uniforms and samplers are placed first, and the resulting map of owned constant
// registers then tells the literal allocator which ones it must step around. Inputs and outputs
// get registers from their signature, with rules that depend on shader stage and model.
// Temporaries are handed out and returned component by component in a shared table of busy flags.
// Header needs the sampler registers chosen here, and literals need the finished owner map, so
// uniform allocation has to come before both.
void Emitter::AllocateUniforms() {
    std::vector<int> owner(std::size_t(ConstRegisters()), -1);
    std::vector<int> samplerOwner(std::size_t(limits_.samplers), -1);
    uniformReg_.assign(sh_.uniforms.size(), -1);
    // Claims count registers from at for uniform u. The range is checked before any owner is
    // written, so the loop below can index owners freely, and an overlap is reported with the
    // names of both uniforms.
    auto place = [&](int u, int at, int count, std::vector<int>& owners, const char* set) {
        const UniformInfo& info = sh_.uniforms[std::size_t(u)];
        if (at < 0 || at + count > int(owners.size())) {
            diag_.Error(info.pos, info.name + " needs registers " + set + std::to_string(at) + " to " + set +
                                      std::to_string(at + count - 1) + ", beyond the " + std::to_string(owners.size()) +
                                      " that " + sh_.target + " has");
            throw EmitError{};
        }
        for (int r = at; r < at + count; ++r) {
            if (owners[std::size_t(r)] >= 0) {
                diag_.Error(info.pos, info.name + " and " + sh_.uniforms[std::size_t(owners[std::size_t(r)])].name +
                                          " share register " + set + std::to_string(r));
                throw EmitError{};
            }
            owners[std::size_t(r)] = u;
        }
        uniformReg_[std::size_t(u)] = at;
    };
    auto used = [&](int u) {
        const UniformInfo& info = sh_.uniforms[std::size_t(u)];
        return info.type.base == Base::Sampler ? usedSamplers_.count(u) > 0 : uniformTop_.count(u) > 0;
    };
    // A sampler takes one register; other uniforms take the number recorded in uniformTop_. The
    // operator[] inserts nothing here, because used(u) has already found the key.
    auto count = [&](int u) { return sh_.uniforms[std::size_t(u)].type.base == Base::Sampler ? 1 : uniformTop_[u]; };
    // Bound uniforms first, then the others in order of declaration at the lowest free registers.
    for (int pass = 0; pass < 2; ++pass) {
        for (int u = 0; u < int(sh_.uniforms.size()); ++u) {
            const UniformInfo& info = sh_.uniforms[std::size_t(u)];
            // Unused uniforms keep register -1, which Table later takes as the sign to leave them
            // out. Bound ones go in pass 0 so that an automatic placement can't take a register
            // that a later declaration asks for.
            if (!used(u) || (pass == 0) != (info.reg.set != 0)) continue;
            const bool sampler = info.type.base == Base::Sampler;
            if (sampler && limits_.samplers == 0) {
                diag_.Error(info.pos, sh_.target + " has no samplers");
                throw EmitError{};
            }
            std::vector<int>& owners = sampler ? samplerOwner : owner;
            const char* set = sampler ? "s" : "c";
            if (pass == 0) {
                place(u, info.reg.index, count(u), owners, set);
                continue;
            }
            int at = 0;
            for (;; ++at) {
                bool free = true;
                // Registers past the end count as free, so the search ends even when no gap is
                // large enough, and place then reports the overrun. With 32 registers, c0 to c29
                // owned and 4 needed, the search stops at 30 and the error names c30 to c33.
                for (int r = at; r < at + count(u) && free; ++r) free = r >= int(owners.size()) || owners[std::size_t(r)] < 0;
                if (free) break;
            }
            place(u, at, count(u), owners, set);
        }
    }
    // Only the constant owners are kept; NewLiteralRegister reads them to find registers no
    // uniform holds.
    constOwner_ = owner;
}

void Emitter::AssignInputsAndOutputs() {
    inputReg_.assign(sh_.inputs.size(), Reg{});
    int next = 0;
    for (int i = 0; i < int(sh_.inputs.size()); ++i) {
        // An input that is never read gets no declaration and uses up no register, and its
        // unusable message is not raised either.
        if (!usedInputs_.count(i)) continue;
        const Signature& s = sh_.inputs[std::size_t(i)];
        if (!s.unusable.empty()) {
            diag_.Error(s.pos, s.unusable);
            throw EmitError{};
        }
        Reg reg;
        std::string dcl;
        if (s.vpos) {
            reg = Reg{shader::RegType::Misc, 0};
            dcl = "dcl " + Text(reg) + ".xy";
        } else if (s.vface) {
            reg = Reg{shader::RegType::Misc, 1};
            dcl = "dcl " + Text(reg);
        } else if (sh_.pixel && sh_.major == 2) {
            // Here the register number is the semantic index itself, so gaps between indices stay
            // gaps and the next counter is not touched.
            reg = Reg{s.usage == shader::kUsageColor ? shader::RegType::Input : shader::kTextureReg, s.index};
            dcl = "dcl " + Text(reg) + Mask(s.width);
        } else {
            if (next >= limits_.inputs) {
                diag_.Error(s.pos, "more inputs than the " + std::to_string(limits_.inputs) + " registers of " + sh_.target);
                throw EmitError{};
            }
            // Numbers run densely over the used inputs: if inputs 0 and 2 are used, they get
            // registers 0 and 1. Position and face inputs handled above don't advance the counter.
            reg = Reg{shader::RegType::Input, next++};
            dcl = std::string("dcl_") + shader::UsageName(s.usage) + (s.index ? std::to_string(s.index) : "") + " " + Text(reg) +
                  (sh_.pixel ? Mask(s.width) : "");
        }
        inputReg_[std::size_t(i)] = reg;
        dcls_ += dcl + "\n";
    }
    int nextOut = 0;
    // Outputs are not filtered by use, so outputReg_ gets one entry per output in the same order
    // as sh_.outputs.
    for (const Signature& s : sh_.outputs) {
        Reg reg;
        if (sh_.pixel) {
            reg = s.depth ? Reg{shader::RegType::DepthOut, 0} : Reg{shader::RegType::ColorOut, s.index};
        } else if (sh_.major == 2) {
            switch (s.usage) {
            case shader::kUsagePosition: reg = Reg{shader::RegType::RastOut, 0}; break;
            case shader::kUsageColor: reg = Reg{shader::RegType::AttrOut, s.index}; break;
            case shader::kUsageTexCoord: reg = Reg{shader::RegType::Output, s.index}; break;
            case shader::kUsageFog: reg = Reg{shader::RegType::RastOut, 1}; break;
            default: reg = Reg{shader::RegType::RastOut, 2}; break;  // oPts
            }
        } else {
            // Only this branch writes output declarations. Registers are numbered in signature
            // order and the dcl line ties each one to its usage; the branches above pick the
            // register from the usage or index alone.
            reg = Reg{shader::RegType::Output, nextOut++};
            dcls_ += std::string("dcl_") + shader::UsageName(s.usage) + (s.index ? std::to_string(s.index) : "") + " " + Text(reg) +
                     Mask(int(s.value.size())) + "\n";
        }
        outputReg_.push_back(reg);
    }
}

void Emitter::Header() {
    head_ = sh_.target + "\n";
    for (int u : usedSamplers_) {
        const UniformInfo& info = sh_.uniforms[std::size_t(u)];
        // The kind the code actually reads the sampler as wins over the declared one. If neither
        // is a cube or volume, the declaration falls back to 2d.
        const SamplerKind k = info.readAs == SamplerKind::Any ? info.type.sampler : info.readAs;
        const char* type = k == SamplerKind::Cube ? "cube" : k == SamplerKind::Tex3D ? "volume" : "2d";
        dcls_ += std::string("dcl_") + type + " s" + std::to_string(uniformReg_[std::size_t(u)]) + "\n";
    }
}

// Scans forward from the last register handed out, so none is given twice. With c0 to c3 and c5
// owned by uniforms, successive calls return 4, 6 and 7.
int Emitter::NewLiteralRegister() {
    int reg = nextLiteral_;
    while (reg < int(constOwner_.size()) && constOwner_[std::size_t(reg)] >= 0) ++reg;
    if (reg >= int(constOwner_.size())) Fail("no constant register is left for the shader's literal values");
    nextLiteral_ = reg + 1;
    return reg;
}

// Finds or makes a constant register holding all the values, and sets positions to the component
// of each one. A register with {0, 1} asked for {1, 2, 2} gains only the 2 and yields positions
// {1, 2, 2}. The values must contain at most four distinct ones, or no register can ever hold
// them.
int Emitter::Literal(const std::vector<float>& values, std::vector<int>& positions) {
    // Comparing bits keeps 0 and -0 apart and lets a NaN match itself, which == would not do.
    auto same = [](float a, float b) { return std::memcmp(&a, &b, 4) == 0; };
    for (std::size_t r = 0; r < literals_.size(); ++r) {
        std::vector<float>& have = literals_[r].values;
        std::vector<float> add;
        for (float v : values) {
            bool found = false;
            for (float h : have) found = found || same(h, v);
            for (float a : add) found = found || same(a, v);
            if (!found) add.push_back(v);
        }
        if (have.size() + add.size() > 4 || (literals_[r].exact && !add.empty())) continue;
        // New values are only appended, so positions returned by earlier calls stay valid.
        have.insert(have.end(), add.begin(), add.end());
        positions.clear();
        for (float v : values)
            for (std::size_t k = 0; k < have.size(); ++k)
                if (same(have[k], v)) {
                    positions.push_back(int(k));
                    break;
                }
        return literals_[r].reg;
    }
    const int reg = NewLiteralRegister();
    // The empty entry has room for four distinct values, so the repeated call finds a place at the
    // latest here.
    literals_.push_back({reg, {}});
    return Literal(values, positions);
}

// Used when the four values must sit in components 0 to 3 in the given order. Only exact entries
// are matched, and Literal may read from them but adds nothing to them.
int Emitter::LiteralVector(const float (&v)[4]) {
    for (const auto& l : literals_)
        if (l.values.size() == 4 && std::memcmp(l.values.data(), v, 16) == 0 && l.exact) return l.reg;
    const int reg = NewLiteralRegister();
    literals_.push_back({reg, std::vector<float>(v, v + 4), true});
    return reg;
}

// Reserves width components of one temporary outside avoid and returns its number. With a null n
// the components are still taken, but no location is recorded for them.
int Emitter::Allocate(Node* n, int width, bool fixed, const std::set<int>& avoid) {
    // Fixed placements use components 0..width-1; others take any free components, best fit.
    int best = -1, bestFree = 5;
    for (int r = 0; r < limits_.temps; ++r) {
        if (avoid.count(r)) continue;
        int freeCount = 0;
        for (int k = 0; k < 4; ++k) freeCount += temps_[std::size_t(r)][std::size_t(k)] ? 0 : 1;
        bool fits;
        if (fixed) {
            fits = true;
            for (int k = 0; k < width; ++k) fits = fits && !temps_[std::size_t(r)][std::size_t(k)];
        } else {
            fits = freeCount >= width;
        }
        // The fullest register that still fits wins, which saves emptier ones for wide values. For
        // width 2, a register with 2 free components beats one with 3, and such an exact fit ends
        // the search.
        if (fits && freeCount < bestFree) {
            best = r;
            bestFree = freeCount;
            if (freeCount == width) break;
        }
    }
    if (best < 0) Fail("the shader needs more than the " + std::to_string(limits_.temps) + " temporary registers of " + sh_.target);
    Loc loc;
    loc.kind = 'r';
    loc.temp = best;
    loc.reg = Reg{shader::RegType::Temp, best};
    int k = 0;
    // Takes the lowest free components: with 0 and 2 busy, width 2 gives positions 1 and 3. For a
    // fixed placement the first width components are known to be free, so pos[i] equals i.
    for (int i = 0; i < width; ++i) {
        while (temps_[std::size_t(best)][std::size_t(k)]) ++k;
        loc.pos[i] = k;
        temps_[std::size_t(best)][std::size_t(k)] = true;
        ++k;
    }
    if (n) loc_[n] = loc;
    return best;
}

// Frees the components listed in loc.pos, so width should be the one they were allocated with.
// Locations of another kind own no temporary and are ignored.
void Emitter::Release(const Loc& loc, int width) {
    if (loc.kind != 'r') return;
    for (int i = 0; i < width; ++i) temps_[std::size_t(loc.temp)][std::size_t(loc.pos[i])] = false;
}

}  // namespace standin::hlsl::emitting
