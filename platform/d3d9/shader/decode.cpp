// Decoding and validation of a token stream. Two stages: ParseStream checks every instruction on its
// own (encoding, operand kinds, register ranges, modifiers), Decode then checks them together
// (declarations against uses, flow-control structure, labels) and gathers the program's facts.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "d3d9/shader/program.h"

namespace standin::shader {

// >> Errors

const char* ErrorText(ErrorId id) {
    // The macro turns each entry of the error list into one case, so the enum and its texts come
    // from the same list and cannot drift apart. An entry added there needs no edit here.
    switch (id) {
#define STANDIN_ERROR_TEXT(e, text) \
    case ErrorId::e:                \
        return text;
        STANDIN_SHADER_ERRORS(STANDIN_ERROR_TEXT)
#undef STANDIN_ERROR_TEXT
    }
    // Reached only when the id holds a value outside the list, for instance after a cast from an
    // integer.
    return "unknown error";
}

const char* ErrorName(ErrorId id) {
    switch (id) {
// Same expansion as in ErrorText, but #e yields the enumerator's own spelling, so renaming an
// entry changes the returned string too.
#define STANDIN_ERROR_NAME(e, text) \
    case ErrorId::e:                \
        return #e;
        STANDIN_SHADER_ERRORS(STANDIN_ERROR_NAME)
#undef STANDIN_ERROR_NAME
    }
    return "?";
}

// Builds the text as "<error text> at token 12 (detail)"; with an empty detail the parentheses are
// left out. The token is an index into the stream, counted from the version token at 0.
std::string Error::Message() const {
    std::string text = ErrorText(id);
    text += " at token " + std::to_string(token);
    if (!detail.empty()) text += " (" + detail + ")";
    return text;
}

// >> Model facts

Limits LimitsOf(bool pixel, int major) {
    //            temps inputs consts ints bools samplers textures outputs colorOut labels slots texSlots
    if (!pixel && major == 2) return {12, 16, 256, 16, 16, 0, 0, 8, 0, 16, 256, 0};
    // Any vertex major other than 2 lands here, and any pixel major other than 2 on the last row,
    // so callers must have ruled out other versions first, as the parser's Run does. A count of 0
    // means the model lacks that register file, which RegisterCount passes on.
    if (!pixel) return {32, 16, 256, 16, 16, 4, 0, 12, 0, 2048, 512, 0};
    if (major == 2) return {12, 2, 32, 0, 0, 16, 8, 0, 4, 0, 64, 32};
    return {32, 10, 224, 16, 16, 16, 0, 0, 4, 2048, 512, 0};
}

// Maps an output register to one flat slot number, or -1 when it is not an output of the model. In
// 3.0 the index is the slot. Before that the three register files are laid out side by side
// without overlap: 0 for oPos, 1 and 2 for AttrOut, 3 to 10 for Output, 11 and 12 for the other
// two RastOut registers. Output 5, for example, becomes slot 8.
int OutputSlot(bool sm3, RegType type, int index) {
    if (sm3) return type == RegType::Output && index >= 0 && index < 12 ? index : -1;
    switch (type) {
    case RegType::RastOut:
        return index == 0 ? 0 : index == 1 ? 11 : index == 2 ? 12 : -1;
    case RegType::AttrOut:
        return index >= 0 && index < 2 ? 1 + index : -1;
    case RegType::Output:
        return index >= 0 && index < 8 ? 3 + index : -1;
    default:
        return -1;
    }
}

// Unknown doubles as "not declared": CheckSourceUse relies on it to refuse a sampler without a
// dcl.
TextureType Program::SamplerType(int index) const {
    for (const SamplerDecl& s : samplers)
        if (s.index == index) return s.type;
    return TextureType::Unknown;
}

// The pointer goes into the subroutines vector, so it is valid only until another subroutine is
// appended. A null result means the label is not defined, or not yet recorded while CheckFlow is
// still walking the code.
const Program::Subroutine* Program::FindSubroutine(int label) const {
    for (const Subroutine& s : subroutines)
        if (s.label == label) return &s;
    return nullptr;
}

namespace {

// Fills `error` and gives false, for the reader's and the validator's `return Fail(...)`.
bool Failed(Error& error, ErrorId id, std::size_t at, std::string detail) {
    error.id = id;
    error.token = at;
    error.detail = std::move(detail);
    return false;
}

// Register count of a type in a model; 0 when the model has no such register.
int RegisterCount(const Limits& l, bool pixel, int major, RegType type) {
    const bool sm3 = major == 3;
    switch (type) {
    case RegType::Temp: return l.temps;
    case RegType::Input: return l.inputs;
    case RegType::Const: return l.consts;
    // The same type number names t# in a pixel shader and a0 in a vertex shader, so the count
    // depends on the stage: 8 in ps_2_0, 0 in ps_3_0, 1 for vertex shaders.
    case RegType::Addr: return pixel ? l.textures : 1;
    case RegType::RastOut: return !pixel && !sm3 ? 3 : 0;
    case RegType::AttrOut: return !pixel && !sm3 ? 2 : 0;
    case RegType::Output: return l.outputs;
    case RegType::ConstInt: return l.ints;
    case RegType::ColorOut: return l.colorOutputs;
    case RegType::DepthOut: return pixel ? 1 : 0;
    case RegType::Sampler: return l.samplers;
    case RegType::ConstBool: return l.bools;
    // aL is missing only from ps_2_0; both vertex models and ps_3_0 have the single register.
    case RegType::Loop: return pixel && !sm3 ? 0 : 1;
    // The two registers are vPos at index 0 and vFace at index 1.
    case RegType::Misc: return pixel && sm3 ? 2 : 0;
    case RegType::Label: return l.labels;
    case RegType::Predicate: return sm3 ? 1 : 0;
    default: return 0;
    }
}

// Reads the tokens of one instruction; never past its end.
class Reader {
public:
    // The range is half open: begin is the first operand token and end is one past the last.
    Reader(const std::uint32_t* tokens, std::size_t begin, std::size_t end) : t_(tokens), pos_(begin), end_(end) {}
    bool Next(std::uint32_t& out) {
        // At the end, out is left untouched, so callers must test the result before using the
        // token.
        if (pos_ >= end_) return false;
        out = t_[pos_++];
        return true;
    }
    // After a successful Next this is one past the token just read, which is why errors about that
    // token use Position() - 1.
    std::size_t Position() const { return pos_; }
    bool AtEnd() const { return pos_ == end_; }

private:
    const std::uint32_t* t_;
    std::size_t pos_, end_;
};

// What an operand slot accepts.
enum class Slot : std::uint8_t {
    Arith,      // ordinary source
    Sampler,    // s#
    Label,      // l#
    IntConst,   // i#
    LoopReg,    // aL
    Condition,  // b# or p0
    Predicate,  // p0
};

// Turns the token stream into Instruction records, one at a time, stopping at the first error. The
// helpers depend on pixel_, major_, limits_ and model_, so nothing may be parsed before Run has
// read the version token and set them. The token array is borrowed and must outlive the parser.
class Parser {
public:
    Parser(const std::uint32_t* tokens, std::size_t max, Error& error) : tokens_(tokens), max_(max), error_(error) {}

    // The version outputs and count are written only when the end token is reached. The vector is
    // appended to as parsing goes, so after a failure it can hold the instructions that came
    // before the bad one.
    bool Run(bool& pixel, int& major, int& minor, std::vector<Instruction>& all, std::size_t& count) {
        if (!tokens_) return Fail(ErrorId::NullStream, 0, "");
        if (max_ < 1) return Fail(ErrorId::Truncated, 0, "no version token");
        const std::uint32_t version = tokens_[0];
        if (!token::IsVertexVersion(version) && !token::IsPixelVersion(version))
            return Fail(ErrorId::BadVersion, 0, Hex(version));
        pixel_ = token::IsPixelVersion(version);
        major_ = token::VersionMajor(version);
        minor_ = token::VersionMinor(version);
        // Only 2_0 and 3_0 get past this point, which lets the rest of the code treat "not 3" as
        // 2.
        if ((major_ != 2 && major_ != 3) || minor_ != 0)
            return Fail(ErrorId::UnsupportedVersion, 0,
                        std::string(pixel_ ? "ps_" : "vs_") + std::to_string(major_) + "_" + std::to_string(minor_));
        limits_ = LimitsOf(pixel_, major_);
        // A bit to test against the set of models listed for each opcode.
        model_ = pixel_ ? (major_ == 3 ? kPs3 : kPs2) : (major_ == 3 ? kVs3 : kVs2);

        std::size_t pos = 1;
        for (;;) {
            // max_ is only an upper bound on the readable tokens; the end token decides the real
            // length, and a stream without one is refused rather than read further.
            if (pos >= max_) return Fail(ErrorId::Truncated, pos, "no end token");
            const std::uint32_t t = tokens_[pos];
            if (t == kEndToken) {
                // The count includes both the version token and the end token.
                count = pos + 1;
                break;
            }
            if (token::IsComment(t)) {
                if (t & 0x80000000u) return Fail(ErrorId::BadComment, pos, Hex(t));
                const std::size_t length = token::CommentLength(t);
                // Written as a subtraction so that a huge length cannot overflow; pos is below
                // max_ here, so the right side does not wrap. With max_ 10 and pos 4, up to 5
                // payload tokens fit. A payload of exactly 5 moves pos to 10, and the next round
                // then reports the missing end token.
                if (length > max_ - pos - 1) return Fail(ErrorId::CommentTooLong, pos, std::to_string(length) + " tokens");
                pos += 1 + length;
                continue;
            }
            Instruction in;
            std::size_t next = 0;
            if (!ParseInstruction(pos, in, next)) return false;
            all.push_back(in);
            pos = next;
        }
        pixel = pixel_;
        major = major_;
        minor = minor_;
        return true;
    }

private:
    bool Fail(ErrorId id, std::size_t at, std::string detail) { return Failed(error_, id, at, std::move(detail)); }
    static std::string Hex(std::uint32_t v) {
        char text[16];
        // The text needs 11 bytes with its terminator: "0x", eight digits and the zero.
        std::snprintf(text, sizeof text, "0x%08X", v);
        return text;
    }
    bool Sm3() const { return major_ == 3; }
    std::string Name(RegType type, int index) const { return RegisterText(type, index, pixel_, major_ == 3); }

    // Checks one instruction from the outside in: opcode token, model, length, control bits,
    // predication, then operands. On success, next is the index of the token after the
    // instruction, taken from the encoded length and not from what was consumed; the AtEnd checks
    // make the two agree.
    bool ParseInstruction(std::size_t pos, Instruction& in, std::size_t& next) {
        const std::uint32_t t = tokens_[pos];
        in.token = std::uint32_t(pos);
        if (t & 0x80000000u) return Fail(ErrorId::BadInstructionToken, pos, Hex(t));
        const OpInfo* info = FindOp(token::Opcode(t));
        if (!info) return Fail(ErrorId::UnknownOpcode, pos, Hex(token::Opcode(t)));
        // Tested before the remaining bits of the token, so an opcode foreign to the model is
        // reported as such even if those bits are bad as well.
        if (!(info->models & model_)) return Fail(ErrorId::OpcodeNotInModel, pos, info->name);
        if (t & 0x60000000u) return Fail(ErrorId::BadInstructionToken, pos, "reserved or co-issue bit");
        in.op = info->op;
        in.control = std::uint8_t(token::Control(t));
        in.predicated = token::Predicated(t);

        // The encoded length counts the operand tokens only, not the opcode token itself, hence
        // the + 1 in the reader's range and in next.
        const std::size_t length = std::size_t(token::Length(t));
        if (length > max_ - pos - 1) return Fail(ErrorId::Truncated, pos, std::string(info->name) + " runs past the end");
        // Confining the reader to this instruction means a missing operand is reported as a bad
        // length instead of swallowing the next instruction's opcode.
        Reader r(tokens_, pos + 1, pos + 1 + length);
        next = pos + 1 + length;

        // Control bits: only comparisons and texld flags carry any.
        if (info->flags & kCompare) {
            // CompareName gives null for a control value that is no comparison.
            if (!CompareName(in.control)) return Fail(ErrorId::BadComparison, pos, std::to_string(in.control));
        } else if (in.op == Op::TexLd) {
            // Two separate refusals: any bit outside the project and bias flags, and both flags at
            // once. Either flag alone, or none, is accepted.
            if (in.control & ~(kTexLdProject | kTexLdBias) || in.control == (kTexLdProject | kTexLdBias))
                return Fail(ErrorId::BadInstructionToken, pos, "texld flags");
        } else if (in.control != 0) {
            return Fail(ErrorId::BadInstructionToken, pos, std::string("control bits on ") + info->name);
        }
        if (in.predicated) {
            if (!Sm3()) return Fail(ErrorId::BadPredicate, pos, "predication needs shader model 3");
            // Declarations, definitions and flow instructions cannot carry a predicate;
            // conditional flow has its own forms, such as BreakP and CallNz.
            if (info->layout != Layout::Plain || (info->flags & kFlow))
                return Fail(ErrorId::BadPredicate, pos, std::string(info->name) + " cannot be predicated");
        }

        // Declarations and definitions carry raw data tokens as well as registers, so they have
        // their own readers and return from here. They never reach CheckOperands and must do their
        // own range checks.
        switch (info->layout) {
        case Layout::Dcl: return ParseDcl(r, in, pos);
        case Layout::Def:
        case Layout::DefI:
        case Layout::DefB: return ParseDef(r, in, *info, pos);
        case Layout::Plain: break;
        }

        in.hasDest = info->destinations > 0;
        // The number of sources is asked per model, since an instruction can take a different
        // number in 2.0 and 3.0.
        in.sourceCount = std::uint8_t(info->Sources(Sm3()));
        // The reads follow the order of the tokens: destination, then predicate, then sources.
        // Changing it would decode a token as the wrong operand.
        if (in.hasDest && !ReadDest(r, in.dest, pos)) return false;
        if (in.predicated) {
            if (!ReadSource(r, in.predicate, pos)) return false;
            // The predicate does not pass through CheckSource, so its type, index and modifier are
            // checked in full here.
            if (in.predicate.type != RegType::Predicate || in.predicate.index != 0 || in.predicate.relative ||
                (in.predicate.modifier != SrcMod::None && in.predicate.modifier != SrcMod::Not))
                return Fail(ErrorId::BadPredicate, pos, "predicate must be p0 or !p0");
        }
        for (int i = 0; i < in.sourceCount; ++i)
            if (!ReadSource(r, in.src[i], pos)) return false;
        if (!r.AtEnd()) return Fail(ErrorId::BadLength, pos, std::string(info->name) + " has extra tokens");
        return CheckOperands(in, *info, pos);
    }

    // The next token as a register parameter, `missing` when there is none.
    bool ReadParameter(Reader& r, std::uint32_t& t, std::size_t pos, const char* missing) {
        // A missing token is blamed on the instruction, as there is no token to point at; a
        // malformed one is reported at its own position.
        if (!r.Next(t)) return Fail(ErrorId::BadLength, pos, missing);
        if (!token::IsParameter(t) || !token::ReservedBitsClear(t))
            return Fail(ErrorId::BadParameterToken, r.Position() - 1, Hex(t));
        return true;
    }

    // Reads the extra token that follows a relatively addressed register. It must be read right
    // after that register's token, before the next operand.
    bool ReadRelative(Reader& r, RegType& type, std::uint8_t& component, std::size_t pos) {
        std::uint32_t t;
        if (!ReadParameter(r, t, pos, "missing relative-address token")) return false;
        type = RegType(token::RegTypeOf(t));
        // The Addr type counts as a0 only in vertex shaders, because in pixel shaders it means t#.
        // aL is accepted in both vertex models and in ps_3_0.
        const bool ok = (type == RegType::Addr && !pixel_) || (type == RegType::Loop && (Sm3() || !pixel_));
        // The index register must be register 0 and cannot be relatively addressed itself, so the
        // nesting stops at one level.
        if (!ok || token::RegNumber(t) != 0 || token::Relative(t))
            return Fail(ErrorId::BadRelativeAddress, r.Position() - 1, "index register must be a0 or aL");
        // A swizzle holds two bits per channel and the lowest pair picks the component used as the
        // index: 0x55 & 3 is 1, which selects y.
        component = std::uint8_t(token::Swizzle(t) & 3);
        return true;
    }

    // The register a parameter token names; its relative-address token, if any, is left to read.
    template <class Operand>
    bool ReadRegister(Reader& r, Operand& o, std::uint32_t& t, std::size_t pos, const char* missing) {
        if (!ReadParameter(r, t, pos, missing)) return false;
        o.type = RegType(token::RegTypeOf(t));
        o.index = std::uint16_t(token::RegNumber(t));
        o.relative = token::Relative(t);
        return true;
    }

    bool ReadDest(Reader& r, Dest& d, std::size_t pos) {
        std::uint32_t t;
        if (!ReadRegister(r, d, t, pos, "missing destination")) return false;
        d.mask = std::uint8_t(token::WriteMask(t));
        const int mods = token::ResultModifiers(t);
        // Refuses unknown modifier bits and any result shift. Centroid passes here because dcl
        // shares this reader; CheckDest refuses it for ordinary instructions.
        if (mods & ~(kSaturate | kPartialPrecision | kCentroid) || token::Shift(t) != 0)
            return Fail(ErrorId::BadModifier, r.Position() - 1, "result modifier or shift");
        d.saturate = mods & kSaturate;
        d.partial = mods & kPartialPrecision;
        d.centroid = mods & kCentroid;
        return !d.relative || ReadRelative(r, d.relType, d.relComponent, pos);
    }

    bool ReadSource(Reader& r, Source& s, std::size_t pos) {
        std::uint32_t t;
        if (!ReadRegister(r, s, t, pos, "missing source")) return false;
        s.swizzle = std::uint8_t(token::Swizzle(t));
        // The cast can produce a value with no enumerator. It is caught later, by the default case
        // in CheckSource or by the predicate check in ParseInstruction.
        s.modifier = SrcMod(token::SourceModifier(t));
        return !s.relative || ReadRelative(r, s.relType, s.relComponent, pos);
    }

    // Separates two errors: a count of 0 means the model has no such register at all, otherwise
    // the index is too high. In ps_2_0, i0 is a bad register type, while c32 is out of range
    // because the model has 32 constants.
    bool CheckRange(RegType type, int index, std::size_t pos) {
        const int count = RegisterCount(limits_, pixel_, major_, type);
        if (count == 0) return Fail(ErrorId::BadRegisterType, pos, Name(type, index));
        if (index >= count) return Fail(ErrorId::RegisterOutOfRange, pos, Name(type, index));
        return true;
    }

    // Checks a source in the order type, range, modifier, relative addressing. The slot says what
    // the instruction expects at that position, so the same register can be right in one place and
    // wrong in another.
    bool CheckSource(const Source& s, Slot slot, std::size_t pos) {
        bool typeOk = false;
        switch (slot) {
        case Slot::Arith:
            // t# is an ordinary source only in ps_2_0, and vPos and vFace only in ps_3_0. Without
            // the stage test, a0 in a vertex shader would pass as t#, since they share a type
            // number.
            typeOk = s.type == RegType::Temp || s.type == RegType::Input || s.type == RegType::Const ||
                     (pixel_ && !Sm3() && s.type == kTextureReg) || (pixel_ && Sm3() && s.type == RegType::Misc);
            break;
        case Slot::Sampler: typeOk = s.type == RegType::Sampler; break;
        case Slot::Label: typeOk = s.type == RegType::Label; break;
        case Slot::IntConst: typeOk = s.type == RegType::ConstInt; break;
        case Slot::LoopReg: typeOk = s.type == RegType::Loop; break;
        // Accepting b# here does not mean the model has it; CheckRange still refuses it in ps_2_0,
        // where the count is 0.
        case Slot::Condition: typeOk = s.type == RegType::ConstBool || (Sm3() && s.type == RegType::Predicate); break;
        case Slot::Predicate: typeOk = s.type == RegType::Predicate; break;
        }
        if (!typeOk) return Fail(ErrorId::BadRegisterType, pos, Name(s.type, s.index));
        if (!CheckRange(s.type, s.index, pos)) return false;

        switch (s.modifier) {
        case SrcMod::None: break;
        case SrcMod::Neg:
            if (slot != Slot::Arith) return Fail(ErrorId::BadModifier, pos, "negate on " + Name(s.type, s.index));
            break;
        case SrcMod::Abs:
        case SrcMod::AbsNeg:
            if (slot != Slot::Arith || !Sm3()) return Fail(ErrorId::BadModifier, pos, "abs needs shader model 3");
            break;
        case SrcMod::Not:
            // Logical not makes sense only for the boolean operands, b# and p0.
            if (slot != Slot::Condition && slot != Slot::Predicate)
                return Fail(ErrorId::BadModifier, pos, "not on " + Name(s.type, s.index));
            break;
        default: return Fail(ErrorId::BadModifier, pos, "source modifier " + std::to_string(int(s.modifier)));
        }

        if (s.relative) {
            bool ok = false;
            // Constants can be indexed by a0 or aL in vertex shaders but only by aL in ps_3_0.
            // Inputs can be indexed only in 3.0 and only by aL, so c4[a0.x] passes in vs_3_0 while
            // v1[a0.x] does not.
            if (slot == Slot::Arith && s.type == RegType::Const)
                ok = !pixel_ || (Sm3() && s.relType == RegType::Loop);
            if (slot == Slot::Arith && s.type == RegType::Input) ok = Sm3() && s.relType == RegType::Loop;
            if (!ok) return Fail(ErrorId::BadRelativeAddress, pos, Name(s.type, s.index));
        }
        if (slot == Slot::Arith && !pixel_ && s.type == RegType::Addr)
            return Fail(ErrorId::BadRegisterType, pos, "a0 is only an index register");
        return true;
    }

    // What a destination slot accepts, the counterpart of Slot for sources.
    enum class DestKind { Arith, Address, Predicate, Kill };

    // Like CheckSource, tests the type first and the range second, then the mask and modifiers. It
    // is not used for dcl and def, whose destinations name registers of other kinds.
    bool CheckDest(const Dest& d, DestKind kind, std::size_t pos) {
        bool typeOk = false;
        switch (kind) {
        case DestKind::Arith:
            // Temporaries are writable in every model; the following lines add the output
            // registers of the stage and model at hand.
            typeOk = d.type == RegType::Temp;
            if (!pixel_ && !Sm3())
                typeOk |= d.type == RegType::RastOut || d.type == RegType::AttrOut || d.type == RegType::Output;
            if (!pixel_ && Sm3()) typeOk |= d.type == RegType::Output;
            if (pixel_) typeOk |= d.type == RegType::ColorOut || d.type == RegType::DepthOut;
            break;
        case DestKind::Address: typeOk = !pixel_ && d.type == RegType::Addr; break;
        case DestKind::Predicate: typeOk = d.type == RegType::Predicate; break;
        case DestKind::Kill:
            // The register of texkill is encoded as a destination but is read, not written. That
            // is why inputs are allowed here: t# in 2.0 and v# in 3.0.
            typeOk = d.type == RegType::Temp || (!Sm3() && d.type == kTextureReg) || (Sm3() && d.type == RegType::Input);
            break;
        }
        if (!typeOk) return Fail(ErrorId::BadRegisterType, pos, "destination " + Name(d.type, d.index));
        if (!CheckRange(d.type, d.index, pos)) return false;
        if (d.mask == 0) return Fail(ErrorId::BadWriteMask, pos, "empty write mask");
        if (d.centroid) return Fail(ErrorId::BadModifier, pos, "centroid outside dcl");
        // The only indexed destination is o[aL] in vs_3_0.
        if (d.relative && !(Sm3() && !pixel_ && d.type == RegType::Output && d.relType == RegType::Loop))
            return Fail(ErrorId::BadRelativeAddress, pos, "destination " + Name(d.type, d.index));
        if (d.saturate && kind != DestKind::Arith) return Fail(ErrorId::BadModifier, pos, "saturate");
        return true;
    }

    // Instructions with special operands are listed in the switch and return there. The rest fall
    // through to the common rule of one arithmetic destination and arithmetic sources, followed by
    // limits on single instructions.
    bool CheckOperands(const Instruction& in, const OpInfo& info, std::size_t pos) {
        switch (in.op) {
        case Op::Loop: return CheckSource(in.src[0], Slot::LoopReg, pos) && CheckSource(in.src[1], Slot::IntConst, pos);
        case Op::Rep: return CheckSource(in.src[0], Slot::IntConst, pos);
        case Op::If: return CheckSource(in.src[0], Slot::Condition, pos);
        case Op::CallNz: return CheckSource(in.src[0], Slot::Label, pos) && CheckSource(in.src[1], Slot::Condition, pos);
        case Op::Call:
        case Op::Label: return CheckSource(in.src[0], Slot::Label, pos);
        case Op::BreakP: return CheckSource(in.src[0], Slot::Predicate, pos);
        case Op::TexKill: return CheckDest(in.dest, DestKind::Kill, pos);
        case Op::MovA:
            return CheckDest(in.dest, DestKind::Address, pos) && CheckSource(in.src[0], Slot::Arith, pos);
        case Op::SetP:
            return CheckDest(in.dest, DestKind::Predicate, pos) && CheckSource(in.src[0], Slot::Arith, pos) &&
                   CheckSource(in.src[1], Slot::Arith, pos);
        default: break;
        }
        if (in.hasDest && !CheckDest(in.dest, DestKind::Arith, pos)) return false;
        for (int i = 0; i < in.sourceCount; ++i) {
            // Texture instructions take the coordinate first and the sampler second, so only
            // source 1 is held to s#.
            const bool sampler = (info.flags & kTexture) && i == 1;
            if (!CheckSource(in.src[i], sampler ? Slot::Sampler : Slot::Arith, pos)) return false;
        }
        // The mask has one bit per component, x being 1 and w being 8. A mask of xyz is 7, and 7 &
        // ~3 leaves 4, so it is refused.
        if (in.op == Op::SinCos && (in.dest.mask & ~3)) return Fail(ErrorId::BadWriteMask, pos, "sincos writes .x/.y only");
        if (in.op == Op::Crs && (in.dest.mask & 8)) return Fail(ErrorId::BadWriteMask, pos, "crs cannot write .w");
        if (in.op == Op::Dp2Add && !IsReplicate(in.src[2].swizzle))
            return Fail(ErrorId::BadSwizzle, pos, "dp2add needs a replicate swizzle on its third source");
        // Each result component of these instructions depends on several components of the first
        // source, so if they are evaluated one component at a time, a shared register would be
        // overwritten while still needed. A relative destination is left out of the comparison
        // because its register is not known until run time.
        if ((in.op == Op::Nrm || in.op == Op::Crs || info.matrixRows) &&
            in.dest.type == in.src[0].type && in.dest.index == in.src[0].index && !in.dest.relative)
            return Fail(ErrorId::BadRegisterType, pos, std::string(info.name) + " destination must differ from its source");
        return true;
    }

    bool ParseDcl(Reader& r, Instruction& in, std::size_t pos) {
        std::uint32_t usage;
        // The declaration token is read raw, not through ReadParameter, because its bits mean
        // something other than those of a register token. Its reserved bits are checked further
        // down, once the register type is known.
        if (!r.Next(usage)) return Fail(ErrorId::BadLength, pos, "dcl without declaration token");
        if (!token::IsParameter(usage)) return Fail(ErrorId::BadDeclaration, pos, Hex(usage));
        // Kept whole, since the validator's Declare takes the semantic or the texture type from
        // it.
        in.dclToken = usage;
        in.hasDest = true;
        if (!ReadDest(r, in.dest, pos)) return false;
        if (!r.AtEnd()) return Fail(ErrorId::BadLength, pos, "dcl has extra tokens");
        const Dest& d = in.dest;
        if (d.relative || d.saturate) return Fail(ErrorId::BadDeclaration, pos, "modifier on a declared register");
        if (!CheckRange(d.type, d.index, pos)) return false;

        if (d.type == RegType::Sampler) {
            const int type = token::DclTextureType(usage);
            // A sampler declaration carries only the texture type, 1 to 4; bits 0 to 26 must be
            // zero.
            if (type < 1 || type > 4 || (usage & 0x07FFFFFFu) != 0)
                return Fail(ErrorId::BadDeclaration, pos, "sampler texture type " + std::to_string(type));
            // Samplers return before the mask check, so an empty mask is no error for them.
            return true;
        }
        // For other registers only the usage in bits 0 to 4 and the usage index in bits 16 to 19
        // may be set. The constant covers bits 5 to 15 and 20 to 26, and the texture type field
        // must be zero too.
        if (token::DclTextureType(usage) != 0 || (usage & 0x07F0FFE0u) != 0)
            return Fail(ErrorId::BadDeclaration, pos, "reserved bits of " + Hex(usage));
        if (d.mask == 0) return Fail(ErrorId::BadWriteMask, pos, "dcl with an empty mask");
        const int u = token::DclUsage(usage);
        // The usage field can hold values up to 31, more than there are usages, so it needs its
        // own bound.
        if (u >= kUsageCount) return Fail(ErrorId::BadDeclaration, pos, "usage " + std::to_string(u));
        const bool input = d.type == RegType::Input;
        bool ok;
        // Vertex shaders declare inputs, and outputs only in 3.0. In ps_2_0 the usage must be
        // zero, because the register itself implies the semantic. ps_3_0 declares inputs, vPos and
        // vFace.
        if (!pixel_) ok = input || (Sm3() && d.type == RegType::Output);
        else if (!Sm3()) ok = (input || d.type == kTextureReg) && u == 0 && token::DclUsageIndex(usage) == 0;
        else ok = input || d.type == RegType::Misc;
        if (!ok) return Fail(ErrorId::BadDeclaration, pos, "cannot declare " + Name(d.type, d.index));
        if (d.centroid && !pixel_) return Fail(ErrorId::BadDeclaration, pos, "centroid in a vertex shader");
        return true;
    }

    bool ParseDef(Reader& r, Instruction& in, const OpInfo& info, std::size_t pos) {
        in.hasDest = true;
        if (!ReadDest(r, in.dest, pos)) return false;
        const int values = info.layout == Layout::DefB ? 1 : 4;
        // Values are taken raw because any bit pattern is allowed. ReadParameter would refuse
        // 0x3F800000, the float 1.0, since its top bit is clear.
        for (int i = 0; i < values; ++i)
            if (!r.Next(in.value[i])) return Fail(ErrorId::BadLength, pos, std::string(info.name) + " is short of values");
        if (!r.AtEnd()) return Fail(ErrorId::BadLength, pos, std::string(info.name) + " has extra tokens");
        const RegType want = info.layout == Layout::Def    ? RegType::Const
                             : info.layout == Layout::DefI ? RegType::ConstInt
                                                           : RegType::ConstBool;
        if (in.dest.type != want) return Fail(ErrorId::BadRegisterType, pos, std::string(info.name) + " " + Name(in.dest.type, in.dest.index));
        if (in.dest.relative || in.dest.saturate) return Fail(ErrorId::BadModifier, pos, info.name);
        // The validator uses this index directly into its slot tables, so an unchecked one would
        // write outside them.
        return CheckRange(in.dest.type, in.dest.index, pos);
    }

    const std::uint32_t* tokens_;
    // Counts from the version token, so valid positions are 0 to max_ - 1.
    std::size_t max_;
    Error& error_;
    bool pixel_ = false;
    int major_ = 0, minor_ = 0;
    // All zero until Run has read the version, so any range check made earlier would refuse every
    // register.
    Limits limits_{};
    std::uint8_t model_ = 0;
};

// >> Whole-program checks

class Validator {
public:
    // Fills the program in place, and needs its pixel flag, version and limits to be set already.
    Validator(Program& p, Error& error) : p_(p), error_(error) {}

    // Declarations are gathered over the whole stream first, so a dcl or def counts for uses that
    // come before it as well. The later checks work on p_.code and rely on this order.
    bool Run(const std::vector<Instruction>& all) {
        if (!CollectDeclarations(all)) return false;
        for (const Instruction& in : all) {
            const Layout layout = InfoOf(in.op).layout;
            // Only executable instructions are kept. The indexes stored later, such as match, end
            // and mainEnd, therefore refer to p_.code and not to the parsed list; each
            // instruction's token still gives its place in the stream.
            if (layout == Layout::Plain) p_.code.push_back(in);
        }
        return CheckUses() && CheckFlow() && CollectOutputs();
    }

private:
    bool Fail(ErrorId id, std::size_t at, std::string detail) { return Failed(error_, id, at, std::move(detail)); }
    std::string Name(RegType type, int index) const { return RegisterText(type, index, p_.pixel, p_.IsSm3()); }

    bool CollectDeclarations(const std::vector<Instruction>& all) {
        // Each table maps a register index to its place in the matching list of definitions, with
        // -1 for none. The sizes come from the same limits ParseDef checked against, so the
        // indexes fit.
        p_.floatDefSlot.assign(std::size_t(p_.limits.consts), -1);
        p_.intDefSlot.assign(std::size_t(p_.limits.ints), -1);
        p_.boolDefSlot.assign(std::size_t(p_.limits.bools), -1);
        for (const Instruction& in : all) {
            const Dest& d = in.dest;
            switch (in.op) {
            case Op::Def: {
                FloatDef def{d.index, {}};
                // Copies the bits without conversion, so the token 0x3F800000 becomes the float
                // 1.0.
                std::memcpy(def.value, in.value, sizeof def.value);
                Define(p_.floatDefs, p_.floatDefSlot, def);
                break;
            }
            case Op::DefI: {
                IntDef def{d.index, {}};
                std::memcpy(def.value, in.value, sizeof def.value);
                Define(p_.intDefs, p_.intDefSlot, def);
                break;
            }
            // Any nonzero value counts as true.
            case Op::DefB: Define(p_.boolDefs, p_.boolDefSlot, BoolDef{d.index, in.value[0] != 0}); break;
            case Op::Dcl:
                if (!Declare(in)) return false;
                break;
            default: break;
            }
        }
        return true;
    }

    // Keeps one entry per register and remembers where it is. Defining c5, c2 and c5 again leaves
    // two entries: c5 at place 0 with the later value, c2 at place 1.
    template <class Def>
    static void Define(std::vector<Def>& defs, std::vector<std::int16_t>& slots, const Def& def) {
        std::int16_t& slot = slots[std::size_t(def.index)];
        if (slot >= 0) {
            defs[std::size_t(slot)] = def;  // a later def of the same register wins
        } else {
            slot = std::int16_t(defs.size());
            defs.push_back(def);
        }
    }

    // Records one dcl according to its register type. Semantics and slots are kept unique among
    // inputs and among outputs; repeating vPos or vFace merely sets the same flag again.
    bool Declare(const Instruction& in) {
        const Dest& d = in.dest;
        if (d.type == RegType::Sampler) {
            for (const SamplerDecl& s : p_.samplers)
                if (s.index == d.index) return Fail(ErrorId::DuplicateDeclaration, in.token, Name(d.type, d.index));
            p_.samplers.push_back({d.index, TextureType(token::DclTextureType(in.dclToken))});
            return true;
        }
        const Semantic sem{std::uint8_t(token::DclUsage(in.dclToken)), std::uint8_t(token::DclUsageIndex(in.dclToken))};
        if (d.type == RegType::Misc) {
            if (d.index == 0) p_.usesVPos = true;
            else p_.usesVFace = true;
            return true;
        }
        if (d.type == RegType::Output) {
            // Clashes on either the register or the semantic. This also refuses one register split
            // between two semantics by mask, so each slot stands for exactly one output.
            for (const OutputDecl& o : p_.outputs)
                if (o.slot == d.index || o.semantic == sem)
                    return Fail(ErrorId::DuplicateDeclaration, in.token, Name(d.type, d.index) + " (packed or repeated)");
            // The mask stays 0 until CollectOutputs fills it in from declaredOutputMask_.
            p_.outputs.push_back({int(d.index), sem, 0});
            // The key's presence also tells CheckUses that the register was declared.
            declaredOutputMask_[d.index] = d.mask;
            return true;
        }
        // An input: v# or a ps_2_0 t#. ps_2_0 carries the semantic in the register itself.
        InputDecl decl{};
        decl.type = d.type;
        decl.index = d.index;
        // t# registers are moved up by kTexCoordInputSlot so that v0 and t0 do not end up in the
        // same slot.
        decl.slot = d.type == kTextureReg ? kTexCoordInputSlot + d.index : d.index;
        decl.mask = d.mask;
        decl.centroid = d.centroid;
        // In ps_2_0, v1 becomes color 1 and t3 becomes texture coordinate 3. The usage in the
        // token was required to be zero, so using it would give every input the same semantic.
        if (p_.pixel && !p_.IsSm3()) decl.semantic = d.type == kTextureReg ? Semantic{kUsageTexCoord, std::uint8_t(d.index)}
                                                                     : Semantic{kUsageColor, std::uint8_t(d.index)};
        else decl.semantic = sem;
        for (const InputDecl& other : p_.inputs)
            if (other.slot == decl.slot || other.semantic == decl.semantic)
                return Fail(ErrorId::DuplicateDeclaration, in.token, Name(d.type, d.index) + " (packed or repeated)");
        p_.inputs.push_back(decl);
        return true;
    }

    // Uses the same slot mapping as Declare; the two must change together or declared t# registers
    // would not be found.
    bool InputDeclared(RegType type, int index) const {
        const int slot = type == kTextureReg ? kTexCoordInputSlot + index : index;
        for (const InputDecl& decl : p_.inputs)
            if (decl.slot == slot) return true;
        return false;
    }

    // Covers the registers that need a dcl. Others, such as temporaries and constants, pass
    // without a check.
    bool CheckSourceUse(const Source& s, std::size_t at) {
        if (s.type == RegType::Input || (p_.pixel && !p_.IsSm3() && s.type == kTextureReg)) {
            // A relatively addressed input reads a range; its base must at least be declared.
            if (!InputDeclared(s.type, s.index)) return Fail(ErrorId::UndeclaredRegister, at, Name(s.type, s.index));
        }
        if (s.type == RegType::Misc && !(s.index == 0 ? p_.usesVPos : p_.usesVFace))
            return Fail(ErrorId::UndeclaredRegister, at, s.index == 0 ? "vPos" : "vFace");
        if (s.type == RegType::Sampler && p_.SamplerType(s.index) == TextureType::Unknown)
            return Fail(ErrorId::UndeclaredRegister, at, Name(s.type, s.index));
        return true;
    }

    // Compares each instruction with the declarations and gathers facts about the program on the
    // way: registers used, outputs written and the features it needs.
    bool CheckUses() {
        for (const Instruction& in : p_.code) {
            const OpInfo& info = InfoOf(in.op);
            for (int i = 0; i < in.sourceCount; ++i) {
                if (!CheckSourceUse(in.src[i], in.token)) return false;
                // tempsUsed is the highest index plus one, not the number of distinct registers: a
                // program that touches only r7 gives 8.
                if (in.src[i].type == RegType::Temp) p_.tempsUsed = std::max(p_.tempsUsed, in.src[i].index + 1);
            }
            // Matrix instructions read consecutive registers from their second source.
            const int matrixRows = info.matrixRows;
            // With a relative base the rows are known only at run time, so neither their range nor
            // their declarations can be checked here.
            if (matrixRows && !in.src[1].relative) {
                const Source& m = in.src[1];
                const int count = m.type == RegType::Const ? p_.limits.consts
                                  : m.type == RegType::Temp ? p_.limits.temps
                                                            : p_.limits.inputs;
                // The first row alone passed the parser's range check; this covers the rest. In a
                // vertex shader with 256 constants, four rows from c252 just fit, while from c253
                // the sum is 257 and is refused.
                if (m.index + matrixRows > count)
                    return Fail(ErrorId::RegisterOutOfRange, in.token, Name(m.type, m.index) + " + " + std::to_string(matrixRows - 1));
                // Starts at 1 because row 0 is the source itself, already checked in the loop
                // above.
                for (int row = 1; row < matrixRows; ++row) {
                    Source next = m;
                    next.index = std::uint16_t(m.index + row);
                    if (!CheckSourceUse(next, in.token)) return false;
                }
                if (m.type == RegType::Temp) p_.tempsUsed = std::max(p_.tempsUsed, m.index + matrixRows);
            }
            if (in.op == Op::TexKill) {
                // Wraps the register in a Source so that it goes through the same declaration
                // check as other reads.
                Source s;
                s.type = in.dest.type;
                s.index = in.dest.index;
                if (!CheckSourceUse(s, in.token)) return false;
                p_.usesTexKill = true;
                // A temporary texkill alone names is read like any other: it starts at 0.
                if (s.type == RegType::Temp) p_.tempsUsed = std::max(p_.tempsUsed, s.index + 1);
            }
            if (in.op == Op::Dsx || in.op == Op::Dsy) p_.usesDerivatives = true;
            // A plain texld in a pixel shader chooses its mip level from the screen-space
            // derivatives of the coordinate, so it needs them just as dsx and dsy do.
            if (p_.pixel && (in.op == Op::TexLd)) p_.usesDerivatives = true;
            if (info.flags & kFlow) p_.usesFlowControl = true;
            // The texkill register was handled as a read above and must not be counted as a write.
            if (!in.hasDest || in.op == Op::TexKill) continue;
            const Dest& d = in.dest;
            switch (d.type) {
            case RegType::Temp: p_.tempsUsed = std::max(p_.tempsUsed, d.index + 1); break;
            // One bit per color output, so writing oC2 sets the value 4. The parser limits the
            // index to 0 to 3.
            case RegType::ColorOut: p_.colorOutputsWritten |= std::uint8_t(1u << d.index); break;
            case RegType::DepthOut: p_.writesDepth = true; break;
            case RegType::Output:
                // Before 3.0 outputs have no declarations; CollectOutputs derives them from the
                // writes instead.
                if (p_.IsSm3()) {
                    if (!d.relative && !declaredOutputMask_.count(d.index))
                        return Fail(ErrorId::UndeclaredRegister, in.token, Name(d.type, d.index));
                    // The register behind o[aL] is unknown until run time, so all that can be
                    // asked is that some output is declared.
                    if (d.relative && p_.outputs.empty())
                        return Fail(ErrorId::UndeclaredRegister, in.token, "o[aL] with no declared output");
                }
                break;
            default: break;
            }
        }
        return true;
    }

    // Walks the code once with a stack of open blocks, linking each opening instruction to its end
    // and noting where the main body and the subroutines lie. Calls are resolved after the walk,
    // because subroutines come after the main body that calls them.
    bool CheckFlow() {
        struct Open {
            // Index of the instruction that opened the block, or of its else once that has been
            // seen.
            int at;
            bool sawElse;
        };
        std::vector<Open> stack;
        int loops = 0, ifs = 0;
        bool afterRet = false, inSubroutine = false;
        Program::Subroutine current{};
        // -1 stands for "no ret yet", so that only the first ret ends the main body.
        p_.mainEnd = -1;
        std::vector<int> calls;
        auto& code = p_.code;
        for (int i = 0; i < int(code.size()); ++i) {
            Instruction& in = code[std::size_t(i)];
            // Once a ret has closed the main body or a subroutine, only a label can start new
            // code.
            if (afterRet && in.op != Op::Label)
                return Fail(ErrorId::BadFlowControl, in.token, "instruction after ret outside a subroutine");
            switch (in.op) {
            case Op::If:
            case Op::IfC:
                if (++ifs > kMaxIfDepth) return Fail(ErrorId::TooDeeplyNested, in.token, "if");
                stack.push_back({i, false});
                break;
            case Op::Else:
                // The sawElse flag refuses a second else for the same if; a loop on top of the
                // stack is refused because blocks must nest.
                if (stack.empty() || !IsIf(code[std::size_t(stack.back().at)].op) || stack.back().sawElse)
                    return Fail(ErrorId::BadFlowControl, in.token, "else without if");
                code[std::size_t(stack.back().at)].match = i;
                stack.back().sawElse = true;
                stack.back().at = i;  // endif completes the else from here
                break;
            case Op::EndIf: {
                if (stack.empty() || !(IsIf(code[std::size_t(stack.back().at)].op) || code[std::size_t(stack.back().at)].op == Op::Else))
                    return Fail(ErrorId::BadFlowControl, in.token, "endif without if");
                Instruction& open = code[std::size_t(stack.back().at)];
                open.match = i;
                // Walk back from else to its if to record where the whole if ends.
                if (open.op == Op::Else) {
                    // For if at 0, else at 3 and endif at 5, the if has match 3 and the else gets
                    // match 5. The walk finds the if by its match of 3 and sets its end to 5.
                    // Nested ifs in between match their own else or endif, so they are passed
                    // over.
                    for (int j = stack.back().at - 1; j >= 0; --j)
                        if (IsIf(code[std::size_t(j)].op) && code[std::size_t(j)].match == stack.back().at) {
                            code[std::size_t(j)].end = i;
                            break;
                        }
                } else {
                    // Without an else, match and end of the if both point to the endif.
                    open.end = i;
                }
                stack.pop_back();
                --ifs;
                break;
            }
            case Op::Loop:
            case Op::Rep:
                // Loop and rep share one depth count, which the break check uses as well.
                if (++loops > kMaxLoopDepth) return Fail(ErrorId::TooDeeplyNested, in.token, "loop");
                stack.push_back({i, false});
                break;
            case Op::EndLoop:
            case Op::EndRep: {
                const Op want = in.op == Op::EndLoop ? Op::Loop : Op::Rep;
                if (stack.empty() || code[std::size_t(stack.back().at)].op != want)
                    return Fail(ErrorId::BadFlowControl, in.token, in.op == Op::EndLoop ? "endloop without loop" : "endrep without rep");
                // Linked both ways: the opening instruction knows where to leave and the closing
                // one where to go back.
                code[std::size_t(stack.back().at)].match = i;
                in.match = stack.back().at;
                stack.pop_back();
                --loops;
                break;
            }
            case Op::Break:
            case Op::BreakC:
            case Op::BreakP:
                // Uses the counter and not the top of the stack, since a break may sit in an if
                // within the loop.
                if (loops == 0) return Fail(ErrorId::BadFlowControl, in.token, "break outside a loop");
                break;
            case Op::Ret:
                // Since ret needs an empty stack, no block reaches from the main body into a
                // subroutine or from one subroutine into the next, and both depth counts are 0 at
                // each label.
                if (!stack.empty()) return Fail(ErrorId::BadFlowControl, in.token, "ret inside a block");
                if (inSubroutine) {
                    current.end = i;
                    // Recorded only at its ret, when both ends are known.
                    p_.subroutines.push_back(current);
                    inSubroutine = false;
                } else if (p_.mainEnd < 0) {
                    p_.mainEnd = i;
                }
                afterRet = true;
                break;
            case Op::Label:
                if (!afterRet) return Fail(ErrorId::BadFlowControl, in.token, "label before the main body's ret");
                if (p_.FindSubroutine(in.src[0].index))
                    return Fail(ErrorId::DuplicateLabel, in.token, Name(RegType::Label, in.src[0].index));
                // begin is the first instruction after the label, and end will be the index of the
                // ret.
                current = {in.src[0].index, i + 1, -1};
                inSubroutine = true;
                afterRet = false;
                break;
            case Op::Call:
            case Op::CallNz: calls.push_back(i); break;
            default: break;
            }
            // A subroutine may use the aL of the loop it is called from.
            for (int s = 0; s < in.sourceCount; ++s)
                if (in.src[s].relative && in.src[s].relType == RegType::Loop && !inSubroutine && !InLoop(stack))
                    return Fail(ErrorId::BadRelativeAddress, in.token, "aL outside a loop");
        }
        if (!stack.empty()) return Fail(ErrorId::BadFlowControl, code[std::size_t(stack.back().at)].token, "block not closed");
        // code.back() exists here, as a label must have been seen for inSubroutine to be set.
        if (inSubroutine) return Fail(ErrorId::BadFlowControl, code.back().token, "subroutine without ret");
        // A program without a ret runs to the end of the code, so mainEnd can be one past the last
        // instruction.
        if (p_.mainEnd < 0) p_.mainEnd = int(code.size());
        for (int i : calls) {
            Instruction& in = code[std::size_t(i)];
            const Program::Subroutine* sub = p_.FindSubroutine(in.src[0].index);
            if (!sub) return Fail(ErrorId::UndefinedLabel, in.token, Name(RegType::Label, in.src[0].index));
            // The index of the label instruction, which is the one before the subroutine's first.
            in.match = sub->begin - 1;
        }
        return true;
    }

    // Looks through all open blocks, not just the innermost. Only loop counts, as rep does not
    // provide aL. It is a template because the stack's element type is local to CheckFlow and
    // cannot be named here.
    template <class Stack>
    bool InLoop(const Stack& stack) const {
        for (const auto& open : stack)
            if (p_.code[std::size_t(open.at)].op == Op::Loop) return true;
        return false;
    }
    static bool IsIf(Op op) { return op == Op::If || op == Op::IfC; }

    bool CollectOutputs() {
        // Pixel outputs were already recorded by CheckUses, as color bits and a depth flag.
        if (p_.pixel) return true;
        if (p_.IsSm3()) {
            // In 3.0 the mask is the declared one, whatever the code really writes.
            for (OutputDecl& o : p_.outputs) o.mask = declaredOutputMask_[std::uint16_t(o.slot)];
            for (const OutputDecl& o : p_.outputs)
                if (o.semantic == Semantic{kUsagePosition, 0}) return true;
            // Reported at token 0 because no single instruction is at fault.
            return Fail(ErrorId::MissingPosition, 0, "no dcl_position o#");
        }
        // Before 3.0 the written registers are the outputs, each with its implied semantic.
        for (const Instruction& in : p_.code) {
            if (!in.hasDest) continue;
            const int slot = OutputSlot(false, in.dest.type, in.dest.index);
            // Temporaries and a0 have no output slot and are passed over.
            if (slot < 0) continue;
            OutputDecl* found = nullptr;
            for (OutputDecl& o : p_.outputs)
                if (o.slot == slot) found = &o;
            if (!found) {
                Semantic sem;
                if (in.dest.type == RegType::RastOut)
                    sem = {std::uint8_t(in.dest.index == 0 ? kUsagePosition : in.dest.index == 1 ? kUsageFog : kUsagePSize), 0};
                else if (in.dest.type == RegType::AttrOut) sem = {kUsageColor, std::uint8_t(in.dest.index)};
                else sem = {kUsageTexCoord, std::uint8_t(in.dest.index)};
                p_.outputs.push_back({slot, sem, 0});
                // The pointer is taken after the push, which may move the elements, and is not
                // kept beyond this round.
                found = &p_.outputs.back();
            }
            // Partial writes add up: xy is 3 and zw is 12, so together they give 15, the full
            // register.
            found->mask |= in.dest.mask;
        }
        // Slot 0 belongs to oPos in the OutputSlot layout. A write to any of its components is
        // enough to pass.
        for (const OutputDecl& o : p_.outputs)
            if (o.slot == 0) return true;
        return Fail(ErrorId::MissingPosition, 0, "oPos is never written");
    }

    Program& p_;
    Error& error_;
    // Declared write mask of each vs_3_0 output, by register index.
    std::map<std::uint16_t, std::uint8_t> declaredOutputMask_;
};

}  // namespace

// Clears the error first, so an old one does not survive a successful call. The vector is not
// cleared; new instructions go after whatever it holds. The other outputs have a meaning only when
// the result is true.
bool ParseStream(const std::uint32_t* tokens, std::size_t maxTokens, bool& pixel, int& major, int& minor,
                 std::vector<Instruction>& all, std::size_t& tokenCount, Error& error) {
    error = Error{};
    Parser parser(tokens, maxTokens, error);
    return parser.Run(pixel, major, minor, all, tokenCount);
}

// Runs both stages and leaves either a complete program or an empty one. Whatever the program held
// before is lost, even on failure.
bool Decode(const std::uint32_t* tokens, std::size_t maxTokens, Program& program, Error& error) {
    program = Program{};
    std::vector<Instruction> all;
    if (!ParseStream(tokens, maxTokens, program.pixel, program.major, program.minor, all, program.tokenCount, error))
        return false;
    // Must come before the validator runs, since it sizes its definition tables from these limits.
    program.limits = LimitsOf(program.pixel, program.major);
    Validator validator(program, error);
    if (!validator.Run(all)) {
        // The validator fills the program as it goes, so a failure leaves it half built; resetting
        // it keeps that from the caller, while the error stays.
        program = Program{};
        return false;
    }
    // Runs last, when the flow links, subroutines and declarations are in place and checked.
    FindLiveInputs(program);
    return true;
}

}  // namespace standin::shader
