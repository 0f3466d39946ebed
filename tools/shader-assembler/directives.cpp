// The constant table of a token stream as the .constant and .sampler lines that declare it: the
// inverse of the assembler's directives, so that a disassembly assembles to the same bytes.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "assembler.h"
#include "d3dx9/constants/ctab.h"

namespace standin::assembler {
namespace {

namespace ctab = standin::constants;

// Reads the constant table out of a token stream and writes it back as directive text, one line
// per constant in table order, after a creator line where one is needed. Each constant is sent by
// its register set and class to the sampler, struct or plain form, and options equal to the
// assembler's defaults are left out. What a directive cannot express becomes a // line, so the
// text still assembles. The checks run before the name arrays are indexed, and that order has to
// stay.
const char* const kClassNames[] = {"scalar", "vector", "matrix_rows", "matrix_columns"};
// Indexed by the table's type number. Entry 0 is null and must not reach a std::string, so callers
// first make sure the type is 1 to 3.
const char* const kTypeNames[] = {nullptr, "bool", "int", "float"};
const char* const kSamplerNames[] = {"sampler", "sampler1d", "sampler2d", "sampler3d", "samplercube"};
constexpr std::uint16_t kFirstSamplerType = 10;

// Text from the table made safe for a comment line.
std::string Printable(std::string text) {
    // Bytes above 0x7E are replaced whether char is signed (they are negative, below 0x20) or
    // unsigned. Line breaks go too, as one would end the comment and leave the rest to be read as
    // source.
    for (char& ch : text)
        if (ch < 0x20 || ch > 0x7E) ch = '?';
    return text;
}

bool PlainName(const std::string& name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    for (char ch : name)
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '$')) return false;
    return true;
}

// Any set other than float4, int4 and bool gets the letter s.
std::string Register(std::uint16_t set, std::uint16_t index) {
    const char letter = set == ctab::kSetFloat4 ? 'c' : set == ctab::kSetInt4 ? 'i' : set == ctab::kSetBool ? 'b' : 's';
    return letter + std::to_string(index);
}

// One default value as the assembler reads it back.
std::string Value(const ctab::Constant& c, std::uint32_t bits) {
    char text[32];
    if (c.registerSet == ctab::kSetFloat4) {
        float f;
        std::memcpy(&f, &bits, 4);
        // Nine significant digits are enough to read back the same float: 0.1f is written as
        // 0.100000001.
        if (c.type.type == 3) std::snprintf(text, sizeof text, "%.9g", f);
        else std::snprintf(text, sizeof text, "%ld", static_cast<long>(f));  // an int or bool held as a float
    } else {
        // Integer and bool registers hold the number itself, so the bits are printed as signed:
        // 0xFFFFFFFF gives -1.
        std::snprintf(text, sizeof text, "%d", static_cast<int>(static_cast<std::int32_t>(bits)));
    }
    return text;
}

// The default values row by row, element after element, from their register layout (the reverse
// of the assembler's layout; registers the count leaves out read as 0).
std::string Defaults(const ctab::Constant& c) {
    const ctab::Type& t = c.type;
    const bool columns = t.typeClass == ctab::kClassMatrixColumns;
    const std::size_t perElement = std::size_t(t.rows) * t.columns;
    // With matrix_columns each register holds a column, so rows and columns swap roles: a 4x3
    // matrix takes 3 registers with 4 lanes used.
    const int registers = columns ? t.columns : t.rows, lanes = columns ? t.rows : t.columns;
    // A bool register holds one value, so those elements are packed; the others take 4 DWORDs per
    // register even when fewer lanes are used.
    const std::size_t elementSize = c.registerSet == ctab::kSetBool ? perElement : std::size_t(registers) * 4;
    std::string text;
    for (std::size_t e = 0; e < t.elements; ++e) {
        for (int row = 0; row < t.rows; ++row) {
            for (int column = 0; column < t.columns; ++column) {
                const int r = columns ? column : row, k = columns ? row : column;
                // For a float 4x3 matrix_columns, row 1 column 2 of element 1 has r = 2, k = 1 and
                // elementSize = 12, so it is read at 12 + 2 * 4 + 1 = 21.
                const std::size_t at = e * elementSize + (c.registerSet == ctab::kSetBool ? std::size_t(r) * lanes + k
                                                                                           : std::size_t(r) * 4 + k);
                const std::uint32_t bits = at < c.defaultValue.size() ? c.defaultValue[at] : 0;
                text += (text.empty() ? "" : ",") + Value(c, bits);
            }
        }
    }
    return text;
}

// A struct's members as .constant NAME struct writes them; false for one that cannot be said so.
bool Members(const std::vector<ctab::Member>& members, std::string& text, int depth) {
    if (depth > 8 || members.empty()) return false;
    text += "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
        // The size check comes before type[0] is read here, and StructDirective relies on it when
        // it sums the columns.
        if (members[i].type.size() != 1 || !PlainName(members[i].name)) return false;
        const ctab::Type& m = members[i].type[0];
        text += (i ? "," : "") + members[i].name + ":";
        if (m.typeClass == ctab::kClassStruct) {
            text += "struct:";
            if (!Members(m.members, text, depth + 1)) return false;
        } else {
            if (m.typeClass > ctab::kClassMatrixColumns || m.type < 1 || m.type > 3 || !m.members.empty()) return false;
            text += std::string(kClassNames[m.typeClass]) + ":" + kTypeNames[m.type];
        }
        text += ":" + std::to_string(m.rows) + "x" + std::to_string(m.columns) + ":" + std::to_string(m.elements);
    }
    text += "}";
    return true;
}

std::string StructDirective(const ctab::Constant& c) {
    const ctab::Type& t = c.type;
    std::string members;
    if (t.type != 0 || !Members(t.members, members, 0)) return "// " + c.name + ": a struct that .constant cannot declare\n";
    std::string line = ".constant " + c.name + " struct " + members + " " + Register(c.registerSet, c.registerIndex);
    std::uint32_t columns = 0;
    // The default for columns= is the sum of rows times columns over the direct members, leaving
    // out their element counts: a 1x4 and a 3x3 member give 4 + 9 = 13.
    for (const ctab::Member& m : t.members) columns += std::uint32_t(m.type[0].rows) * m.type[0].columns;
    const std::uint32_t natural = ctab::RegistersPerElement(t, c.registerSet) * t.elements;
    if (c.registerCount != natural) line += " count=" + std::to_string(c.registerCount);
    if (t.rows != 1) line += " rows=" + std::to_string(t.rows);
    if (t.columns != columns) line += " columns=" + std::to_string(t.columns);
    if (t.elements != 1) line += " elements=" + std::to_string(t.elements);
    if (c.hasDefault) {
        line += " registers=";
        for (std::size_t i = 0; i < c.defaultValue.size(); ++i) {
            char text[32];
            const std::uint32_t bits = c.defaultValue[i];
            float f;
            std::memcpy(&f, &bits, 4);
            // The members may differ in type, so the format follows the register set alone, unlike
            // in Value.
            if (c.registerSet == ctab::kSetFloat4) std::snprintf(text, sizeof text, "%.9g", f);
            else std::snprintf(text, sizeof text, "%d", static_cast<int>(static_cast<std::int32_t>(bits)));
            line += (i ? "," : "") + std::string(text);
        }
    }
    return line + "\n";
}

std::string Directive(const ctab::Constant& c) {
    const ctab::Type& t = c.type;
    // Tested first, so that everything below can put the name into a line as it is.
    if (!PlainName(c.name)) return "// " + Printable(c.name) + ": a name the assembler does not take\n";
    if (t.typeClass == ctab::kClassStruct && c.registerSet != ctab::kSetSampler) return StructDirective(c);
    if (c.registerSet == ctab::kSetSampler) {
        // Type 12 gives kind 2, sampler2d. A type below 10 gives a negative kind and is turned
        // down before the array is indexed.
        const int kind = t.type - kFirstSamplerType;
        if (t.typeClass != ctab::kClassObject || kind < 0 || kind > 4 || c.registerCount != 1)
            return "// " + c.name + ": a sampler that .sampler cannot declare\n";
        return ".sampler " + c.name + " " + kSamplerNames[kind] + " " + Register(c.registerSet, c.registerIndex) + "\n";
    }
    if (t.typeClass > ctab::kClassMatrixColumns || t.type < 1 || t.type > 3 || !t.members.empty())
        return "// " + c.name + ": a constant that .constant cannot declare\n";
    std::string line = ".constant " + c.name + " " + kClassNames[t.typeClass] + " " + kTypeNames[t.type] + " " +
                       Register(c.registerSet, c.registerIndex);
    const bool matrix = t.typeClass >= ctab::kClassMatrixRows;
    // These must match the defaults the assembler fills in: 1x1, 1x4 and 4x4. A 4x3 matrix
    // therefore gets columns=3 and no rows=.
    const std::uint16_t rows = matrix ? 4 : 1, columns = t.typeClass == ctab::kClassScalar ? 1 : 4;
    const std::uint32_t natural = ctab::RegistersPerElement(t, c.registerSet) * t.elements;
    if (c.registerCount != natural) line += " count=" + std::to_string(c.registerCount);
    if (t.rows != rows) line += " rows=" + std::to_string(t.rows);
    if (t.columns != columns) line += " columns=" + std::to_string(t.columns);
    if (t.elements != 1) line += " elements=" + std::to_string(t.elements);
    if (c.hasDefault) line += " default=" + Defaults(c);
    return line + "\n";
}

}  // namespace

// Returns an empty string when the stream has no table, and a single comment line when the table
// does not parse.
std::string TableDirectives(const std::uint32_t* tokens, std::size_t count) {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    if (!ctab::FindCtab(tokens, count, &data, &size)) return {};
    ctab::Table table;
    std::string error;
    if (!ctab::ParseCtab(data, size, table, error)) return "// the constant table cannot be read: " + Printable(error) + "\n";
    std::string lines;
    if (table.creator != kCreator) {
        // .creator takes the rest of its line, up to a comment.
        const std::string& c = table.creator;
        // A ; or // inside the creator would start a comment and cut it short, so such text is
        // only reported in a comment line. The empty test must stay first, since front() and
        // back() need a character.
        const bool plain = !c.empty() && Printable(c) == c && c.find(';') == std::string::npos && c.find("//") == std::string::npos &&
                           c.front() != ' ' && c.back() != ' ';
        lines += plain ? ".creator " + c + "\n" : "// constant table written by " + Printable(c) + "\n";
    }
    for (const ctab::Constant& c : table.constants) lines += Directive(c);
    return lines;
}

}  // namespace standin::assembler
