// What the code carries beside its instructions: the line table (debug information), the slots
// counted against the model's limits, and the constant table.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "emit.h"

namespace standin::hlsl::emitting {

// Collects the instruction text with its slot counts, then turns the finished state into the
// header, the constant definitions and the constant table. Each instruction passes through Line,
// which also notes the source position when it changes and adds to one of two slot counters.
// CheckLimits compares those counters with the model and joins the pieces of text, so it belongs
// after the last instruction and literal, and should run once because it appends and sums in
// place. Table relies on the registers already given to uniforms and describes their types through
// TypeOf.
void Emitter::Line(shader::Op op, const std::string& rest, std::uint32_t control, const std::string& predicate) {
    const shader::OpInfo& info = shader::InfoOf(op);
    // Debug information: the statement each instruction was made for.
    if (sh_.debug && at_.line > 0 && at_.file >= 0 && std::size_t(at_.file) < diag_.files.size() &&
        (at_.file != lineAt_.file || at_.line != lineAt_.line)) {
        auto f = fileNumbers_.find(at_.file);
        if (f == fileNumbers_.end()) {
            // Files are numbered from 0 in the order instructions first refer to them, and the
            // .file line is written only at that first reference.
            f = fileNumbers_.insert({at_.file, int(fileNumbers_.size())}).first;
            std::string quoted;
            for (char c : diag_.files[std::size_t(at_.file)]) {
                // Quotes and backslashes are escaped and line breaks dropped, so the name stays
                // one quoted string on one line.
                if (c == '"' || c == '\\') quoted += '\\';
                if (c != '\n' && c != '\r') quoted += c;
            }
            files_ += ".file " + std::to_string(f->second) + " \"" + quoted + "\"\n";
        }
        body_ += ".line " + std::to_string(f->second) + " " + std::to_string(at_.line) + "\n";
        // Remembering the last position written means a run of instructions from one statement
        // shares a single .line entry.
        lineAt_ = at_;
    }
    body_ += predicate + shader::Mnemonic(info, control) + rest + "\n";
    (info.textureSlot ? texSlots_ : slots_) += info.slots;
}

void Emitter::CheckLimits() {
    // A nonzero texture limit means two separate budgets; otherwise both counters draw on one.
    // With a shared limit of 64, 60 arithmetic and 5 texture slots fail, since 65 is over.
    if (limits_.textureSlots) {
        if (slots_ > limits_.slots)
            Fail("the shader needs " + std::to_string(slots_) + " arithmetic instruction slots; " + sh_.target + " has " +
                 std::to_string(limits_.slots));
        if (texSlots_ > limits_.textureSlots)
            Fail("the shader needs " + std::to_string(texSlots_) + " texture instruction slots; " + sh_.target + " has " +
                 std::to_string(limits_.textureSlots));
    } else if (slots_ + texSlots_ > limits_.slots) {
        Fail("the shader needs " + std::to_string(slots_ + texSlots_) + " instruction slots; " + sh_.target + " has " +
             std::to_string(limits_.slots));
    }
    // An entry whose first number is negative gets no defi line.
    for (const auto& d : intDefs_)
        if (d.second[0] >= 0)
            defs_ += "defi i" + std::to_string(d.first) + ", " + std::to_string(d.second[0]) + ", " + std::to_string(d.second[1]) + ", " +
                 std::to_string(d.second[2]) + ", 0\n";
    for (const auto& l : literals_) {
        // Works on a copy, so the padding zeros reach the def line without becoming values in
        // literals_.
        std::vector<float> v = l.values;
        while (v.size() < 4) v.push_back(0);
        defs_ += "def c" + std::to_string(l.reg) + ", " + Float(v[0]) + ", " + Float(v[1]) + ", " + Float(v[2]) + ", " +
                 Float(v[3]) + "\n";
    }
    // Header has already put the target name in head_, so file names and then declarations follow
    // it.
    head_ += files_ + dcls_;
    // From here on slots_ is the total, which is why the separate checks have to come first.
    slots_ += texSlots_;
}

void Emitter::Table(std::vector<ctab::Constant>& table) {
    for (int u = 0; u < int(sh_.uniforms.size()); ++u) {
        // A uniform without a register was not used by the code, so it is absent from the table.
        if (uniformReg_[std::size_t(u)] < 0) continue;
        const UniformInfo& info = sh_.uniforms[std::size_t(u)];
        ctab::Constant c;
        c.name = info.name;
        c.registerIndex = std::uint16_t(uniformReg_[std::size_t(u)]);
        if (info.type.base == Base::Sampler) {
            c.registerSet = ctab::kSetSampler;
            c.registerCount = 1;
            c.type.typeClass = ctab::kClassObject;
            static const std::uint16_t kTypes[] = {10, 11, 12, 13, 14};
            // The numeric value of the sampler kind is the index, so the order of that enum and
            // this array must agree. The declared kind is used here, even where Header declared
            // the sampler by how it is read.
            c.type.type = kTypes[int(info.type.sampler)];
            c.type.rows = c.type.columns = 1;
            c.type.elements = 1;
        } else if (boolUniforms_.count(u)) {
            c.registerSet = ctab::kSetBool;
            c.registerCount = 1;
            c.type = TypeOf(info.type, info.rowMajor);
        } else if (intUniforms_.count(u)) {
            c.registerSet = ctab::kSetInt4;
            c.registerCount = 1;
            c.type = TypeOf(info.type, info.rowMajor);
        } else {
            c.registerSet = ctab::kSetFloat4;
            // This is the same count that AllocateUniforms reserved, and at() relies on the entry
            // that made the uniform count as used.
            c.registerCount = std::uint16_t(uniformTop_.at(u));
            c.type = TypeOf(info.type, info.rowMajor);
            if (!info.defaults.empty()) {
                c.hasDefault = true;
                // Four floats are copied per register, so a count of 3 gives 12 values; defaults
                // must hold at least that many. The bits are kept unchanged, without any numeric
                // conversion.
                for (int i = 0; i < c.registerCount * 4; ++i) {
                    std::uint32_t bits;
                    std::memcpy(&bits, &info.defaults[std::size_t(i)], 4);
                    c.defaultValue.push_back(bits);
                }
            }
        }
        table.push_back(c);
    }
}

// Builds the table's description of a type, calling itself for struct members. The matrix order of
// the uniform is passed down to nested members, and something that is not an array counts as one
// element.
ctab::Type Emitter::TypeOf(const Type& t, bool rowMajor) {
    ctab::Type c;
    c.elements = std::uint16_t(std::max(1, t.arrayLength));
    if (t.base == Base::Struct) {
        c.typeClass = ctab::kClassStruct;
        c.type = 0;
        c.rows = 1;
        c.columns = 0;
        for (const Member& m : t.st->members) {
            ctab::Member member;
            member.name = m.name;
            member.type.push_back(TypeOf(m.type, rowMajor));
            // The struct's width is the sum over its members: members of 3 and 4 components make 7
            // columns.
            c.columns = std::uint16_t(c.columns + m.type.Element().Components());
            c.members.push_back(member);
        }
        return c;
    }
    // Any base other than bool and int is recorded with the last code.
    c.type = t.base == Base::Bool ? 1 : t.base == Base::Int ? 2 : 3;
    c.rows = std::uint16_t(t.rows);
    c.columns = std::uint16_t(t.cols);
    // rowMajor matters only for matrices; scalars and vectors are classified before it is looked
    // at.
    c.typeClass = t.shape == Shape::Scalar   ? ctab::kClassScalar
                  : t.shape == Shape::Vector ? ctab::kClassVector
                  : rowMajor                 ? ctab::kClassMatrixRows
                                             : ctab::kClassMatrixColumns;
    return c;
}

}  // namespace standin::hlsl::emitting
