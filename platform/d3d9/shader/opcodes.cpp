/*
 * Expands the instruction list into one constant table and answers lookups in it. Decoding goes by
 * opcode through a direct index built on first use; names and mnemonics are found by scanning the
 * rows in order. Returned pointers refer to the static table, so callers never free them.
 */
#include "d3d9/shader/opcodes.h"

#include <cstring>
#include <string>

namespace standin::shader {
namespace {

const OpInfo kOps[] = {
#define STANDIN_OP_INFO(e, name, code, d, s2, s3, models, layout, flags, columns, rows, slots, texSlot, mnemonic) \
    {Op::e, name, code, d, s2, s3, models, Layout::layout, flags, columns, rows, slots, texSlot != 0, mnemonic},
    STANDIN_SHADER_OPCODES(STANDIN_OP_INFO)
#undef STANDIN_OP_INFO
};
constexpr int kOpCount = sizeof(kOps) / sizeof(kOps[0]);

// Opcodes of SM2/3 all lie below 0x61: a direct index.
struct Index {
    // Sized for the highest opcode, breakp at 0x60; gaps such as 0x31 stay null.
    const OpInfo* byCode[0x61] = {};
    Index() {
        for (const OpInfo& info : kOps) byCode[info.opcode] = &info;
    }
};
const Index& TheIndex() {
    static const Index index;
    return index;
}

const char* const kCompareNames[] = {nullptr, "gt", "eq", "ge", "lt", "ne", "le"};

}  // namespace

const OpInfo* FindOp(std::uint32_t opcode) {
    if (opcode >= sizeof(Index::byCode) / sizeof(Index::byCode[0])) return nullptr;
    return TheIndex().byCode[opcode];
}

const OpInfo* FindOpByName(const char* name) {
    for (const OpInfo& info : kOps)
        if (std::strcmp(info.name, name) == 0) return &info;
    return nullptr;
}

// Enumerators equal their opcodes, so the cast is the key; `op` must be a table row, as null is
// not checked.
const OpInfo& InfoOf(Op op) { return *FindOp(static_cast<std::uint32_t>(op)); }

const OpInfo* AllOps(int* count) {
    *count = kOpCount;
    return kOps;
}

std::string Mnemonic(const OpInfo& info, std::uint32_t control) {
    std::string text = info.mnemonic;
    // ifc with control 1 gives "if" + "_gt"; a code outside 1..6 adds no suffix.
    if ((info.flags & kCompare) && CompareName(int(control))) text += std::string("_") + CompareName(int(control));
    else if (info.op == Op::TexLd && (control & kTexLdProject)) text += "p";
    else if (info.op == Op::TexLd && (control & kTexLdBias)) text += "b";
    return text;
}

const OpInfo* FindOpByMnemonic(const std::string& base, int compare, std::uint32_t* control) {
    *control = 0;
    if (compare == 0 && (base == "texldp" || base == "texldb")) {
        *control = base == "texldp" ? kTexLdProject : kTexLdBias;
        return &InfoOf(Op::TexLd);
    }
    // "if" names two rows: compare 0 selects if, while 1 selects ifc and sets `*control` to 1.
    for (const OpInfo& info : kOps)
        if (base == info.mnemonic && ((info.flags & kCompare) != 0) == (compare != 0)) {
            *control = std::uint32_t(compare);
            return &info;
        }
    return nullptr;
}

const char* CompareName(int code) { return code >= 1 && code <= 6 ? kCompareNames[code] : nullptr; }

int CompareFromName(const char* name) {
    // Starts at 1 because entry 0 is null, which strcmp cannot take.
    for (int code = 1; code <= 6; ++code)
        if (std::strcmp(kCompareNames[code], name) == 0) return code;
    return 0;
}

}  // namespace standin::shader
