// Token stream to assembly text, in the syntax the shader assembler reads, so that the two round-trip.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "d3d9/shader/program.h"

namespace standin::shader {
namespace {

// The usage code of a declaration token indexes this table, so the order is fixed: usage 5 has to
// find texcoord.
const char* const kUsageNames[kUsageCount] = {"position", "blendweight", "blendindices", "normal", "psize",
                                              "texcoord", "tangent",     "binormal",     "tessfactor",
                                              "positiont", "color",      "fog",          "depth",  "sample"};

// One row serves both directions. RegisterText searches by type, model and index; the two lookups
// near the end search by name and stage. A name added here is therefore printed and recognised
// alike.
struct RegisterName {
    const char* name;
    RegType type;
    int index;            // the one register a fixed name stands for; kNumbered for a prefix
    std::uint8_t models;  // Model bits of the shaders the name belongs to
};
// Both marks are negative, so neither can be mistaken for a register number when RegisterText
// compares indices.
constexpr int kNumbered = -1;
constexpr int kWholeType = -2;  // a fixed name for every register of its type (there is one)

// Where two names share a type, the one of the shader's own stage (and model) is printed.
const RegisterName kRegisterNames[] = {
    {"r", RegType::Temp, kNumbered, kAll},
    {"v", RegType::Input, kNumbered, kAll},
    {"c", RegType::Const, kNumbered, kAll},
    {"a", RegType::Addr, kNumbered, kVs},
    {"t", kTextureReg, kNumbered, kPs},
    {"oPos", RegType::RastOut, 0, kAll},
    {"oFog", RegType::RastOut, 1, kAll},
    {"oPts", RegType::RastOut, 2, kAll},
    {"oD", RegType::AttrOut, kNumbered, kVs},
    {"oT", RegType::Output, kNumbered, kVs2},
    {"o", RegType::Output, kNumbered, kVs3},
    {"i", RegType::ConstInt, kNumbered, kAll},
    {"oC", RegType::ColorOut, kNumbered, kPs},
    {"oDepth", RegType::DepthOut, kWholeType, kAll},
    {"s", RegType::Sampler, kNumbered, kAll},
    {"b", RegType::ConstBool, kNumbered, kAll},
    {"aL", RegType::Loop, kWholeType, kAll},
    {"vPos", RegType::Misc, 0, kAll},
    {"vFace", RegType::Misc, 1, kAll},
    {"l", RegType::Label, kNumbered, kAll},
    {"p", RegType::Predicate, kNumbered, kAll},
};

// A full mask prints as nothing. Otherwise the letters come in xyzw order, bit 0 being x, so mask
// 5 gives ".xz".
std::string MaskText(int mask) {
    if (mask == kFullMask) return "";
    std::string text = ".";
    for (int c = 0; c < 4; ++c)
        if (mask & (1 << c)) text += "xyzw"[c];
    return text;
}

// Shortest form: the assembler repeats the last letter given.
std::string SwizzleText(std::uint8_t swizzle) {
    if (swizzle == kIdentitySwizzle) return "";
    // The last letter is dropped while it equals the one before it: x, y, z, z becomes ".xyz" and
    // x, x, x, x becomes ".x". The loop stops at one letter.
    int length = 4;
    while (length > 1 && SwizzleComponent(swizzle, length - 1) == SwizzleComponent(swizzle, length - 2)) --length;
    std::string text = ".";
    for (int k = 0; k < length; ++k) text += "xyzw"[SwizzleComponent(swizzle, k)];
    return text;
}

class Printer {
public:
    // Any major version other than 3 is printed with the 2.x register names and declaration rules.
    Printer(bool pixel, int major) : pixel_(pixel), sm3_(major == 3) {}

    std::string Reg(RegType type, int index, bool relative, RegType relType, int relComponent) const {
        std::string text = RegisterText(type, index, pixel_, sm3_);
        if (!relative) return text;
        // aL is a single number and takes no component, while a0 needs its letter. The fixed part
        // of the index stays in the name, so c12 offset by a0.x prints as "c12[a0.x]".
        std::string rel = relType == RegType::Loop ? "aL" : std::string("a0.") + "xyzw"[relComponent];
        return text + "[" + rel + "]";
    }

    std::string Dst(const Dest& d) const {
        return Reg(d.type, d.index, d.relative, d.relType, d.relComponent) + MaskText(d.mask);
    }

    std::string Src(const Source& s) const {
        const std::string reg = Reg(s.type, s.index, s.relative, s.relType, s.relComponent);
        const std::string swizzle = SwizzleText(s.swizzle);
        // The sign or "!" leads, and _abs stands between register and swizzle, as in "-c4_abs.x".
        switch (s.modifier) {
        case SrcMod::Neg: return "-" + reg + swizzle;
        case SrcMod::Abs: return reg + "_abs" + swizzle;
        case SrcMod::AbsNeg: return "-" + reg + "_abs" + swizzle;
        case SrcMod::Not: return "!" + reg + swizzle;
        default: return reg + swizzle;
        }
    }

    // Definitions and declarations return from inside the switch. Plain instructions leave it and
    // are built up as predicate, mnemonic with suffixes, destination, sources.
    std::string Line(const Instruction& in) const {
        const OpInfo& info = InfoOf(in.op);
        switch (info.layout) {
        case Layout::Dcl: return Dcl(in);
        case Layout::Def: {
            char text[160];
            float v[4];
            // The operands are stored as raw 32-bit words. Copying the bytes keeps the float's bit
            // pattern, where a cast would convert the integer value.
            std::memcpy(v, in.value, sizeof v);
            // Nine significant digits identify a 32-bit float uniquely, so reading the text back
            // gives the same value: 0.1f prints as 0.100000001.
            std::snprintf(text, sizeof text, "def %s, %.9g, %.9g, %.9g, %.9g", Dst(in.dest).c_str(), double(v[0]),
                          double(v[1]), double(v[2]), double(v[3]));
            return text;
        }
        case Layout::DefI: {
            char text[160];
            std::snprintf(text, sizeof text, "defi %s, %d, %d, %d, %d", Dst(in.dest).c_str(), int(in.value[0]),
                          int(in.value[1]), int(in.value[2]), int(in.value[3]));
            return text;
        }
        case Layout::DefB: return "defb " + Dst(in.dest) + (in.value[0] ? ", true" : ", false");
        case Layout::Plain: break;
        }

        std::string name = Mnemonic(info, in.control);
        if (in.hasDest && in.dest.saturate) name += "_sat";
        if (in.hasDest && in.dest.partial) name += "_pp";

        std::string text;
        if (in.predicated) text = "(" + Src(in.predicate) + ") ";
        text += name;
        // The first operand follows the mnemonic after a space and later ones after a comma.
        // Keeping the separator in a variable also covers instructions without a destination,
        // whose first source then takes the space.
        const char* separator = " ";
        if (in.hasDest) {
            text += separator + Dst(in.dest);
            separator = ", ";
        }
        for (int i = 0; i < in.sourceCount; ++i) {
            text += separator + Src(in.src[i]);
            separator = ", ";
        }
        return text;
    }

    std::string Dcl(const Instruction& in) const {
        const Dest& d = in.dest;
        std::string name = "dcl";
        // A sampler declaration names a texture type instead of a usage, and type 0 leaves the
        // bare "dcl".
        if (d.type == RegType::Sampler) {
            static const char* const kTypes[] = {"", "_1d", "_2d", "_cube", "_volume"};
            name += kTypes[token::DclTextureType(in.dclToken)];
            return name + " " + RegisterText(d.type, d.index, pixel_, sm3_);
        }
        // Pixel shaders before 3.0 declare inputs without a usage, and vPos and vFace carry none
        // in any model.
        const bool semantic = !(pixel_ && !sm3_) && d.type != RegType::Misc;
        if (semantic) {
            name += std::string("_") + kUsageNames[token::DclUsage(in.dclToken)];
            // Index 0 is left out: usage 5 prints as "dcl_texcoord" with index 0 and as
            // "dcl_texcoord2" with index 2.
            if (token::DclUsageIndex(in.dclToken)) name += std::to_string(token::DclUsageIndex(in.dclToken));
        }
        if (d.centroid) name += "_centroid";
        return name + " " + Dst(d);
    }

private:
    bool pixel_, sm3_;
};

}  // namespace

// Null tells the caller that the number is no usage. The string is static and must not be freed.
const char* UsageName(int usage) { return usage >= 0 && usage < kUsageCount ? kUsageNames[usage] : nullptr; }

std::string RegisterText(RegType type, int index, bool pixel, bool sm3) {
    const std::string n = std::to_string(index);
    // The name of the shader's own model first; failing that, one of its version in the other stage.
    const std::uint8_t model = pixel ? (sm3 ? kPs3 : kPs2) : (sm3 ? kVs3 : kVs2);
    const std::uint8_t version = sm3 ? (kVs3 | kPs3) : (kVs2 | kPs2);
    // The second pass still finds a readable name for a register that the shader's own model
    // lacks. Output register 3 in a 2.0 pixel shader matches no row for that model, then becomes
    // "oT3" through the vertex row of the same version.
    for (const std::uint8_t models : {model, version})
        for (const RegisterName& r : kRegisterNames) {
            if (r.type != type || !(r.models & models)) continue;
            if (r.index == kNumbered) return r.name + n;
            if (r.index == kWholeType || r.index == index) return r.name;
        }
    // Reached when no row fits, for example RastOut with index 3, which gives "rastout3". The
    // number is kept so that the text still tells registers apart.
    if (type == RegType::RastOut) return "rastout" + n;
    if (type == RegType::Misc) return "misc" + n;
    return "type" + std::to_string(int(type)) + "_" + n;
}

// Matches whole names such as oPos without regard to case, for either version of the stage. On
// failure type and index keep their former values.
bool RegisterOfFixedName(const std::string& name, bool pixel, RegType& type, int& index) {
    for (const RegisterName& r : kRegisterNames)
        if (r.index != kNumbered && (r.models & (pixel ? kPs : kVs)) && strcasecmp(r.name, name.c_str()) == 0) {
            type = r.type;
            // A whole-type name stands for a single register, so the internal mark is replaced by
            // index 0 before it leaves the table.
            index = r.index == kWholeType ? 0 : r.index;
            return true;
        }
    return false;
}

// Takes the letters without the number. The stage matters here: "a" is known in vertex shaders and
// "t" in pixel shaders.
bool RegisterTypeOfPrefix(const std::string& prefix, bool pixel, RegType& type) {
    for (const RegisterName& r : kRegisterNames)
        if (r.index == kNumbered && (r.models & (pixel ? kPs : kVs)) && strcasecmp(r.name, prefix.c_str()) == 0) {
            type = r.type;
            return true;
        }
    return false;
}

// The stream is parsed completely before anything is printed, so a failed parse leaves text as it
// was and returns false. On success the former content of text is replaced.
bool Disassemble(const std::uint32_t* tokens, std::size_t maxTokens, std::string& text, Error& error) {
    bool pixel = false;
    int major = 0, minor = 0;
    std::vector<Instruction> all;
    std::size_t count = 0;
    if (!ParseStream(tokens, maxTokens, pixel, major, minor, all, count, error)) return false;
    Printer printer(pixel, major);
    text = std::string(pixel ? "ps_" : "vs_") + std::to_string(major) + "_" + std::to_string(minor) + "\n";
    for (const Instruction& in : all) text += printer.Line(in) + "\n";
    return true;
}

}  // namespace standin::shader
