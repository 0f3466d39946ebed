/*
 * Assembles Direct3D 9 shader text (models 2 and 3) into tokens, with a constant table and an
 * optional source line table embedded as comment blocks ahead of the code. Run strips comments and
 * passes each line to Line, which picks the directive, version or instruction parser; these
 * collect code_, constants_ and lines_ in the Assembler's fields. A bad line throws LineError,
 * which Run records before it goes on, so one pass can report several errors. Only an error-free
 * source reaches Finish, which joins the parts and has the decoder check the result. The collected
 * state is never reset, so an Assembler serves one Run.
 */
#include "assembler.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "d3d9/shader/opcodes.h"
#include "d3d9/shader/program.h"
#include "d3d9/shader/tokens.h"
#include "d3dx9/constants/ctab.h"

namespace standin::assembler {
namespace {

using namespace standin::shader;
namespace ctab = standin::constants;

// Stops the reading of source lines; constants supplied through the options may still add errors
// after that.
constexpr std::size_t kMaxErrors = 20;

std::string Lower(std::string s) {
    // The cast matters here and in the other character tests: passing a negative char to the
    // <cctype> functions is undefined.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Cuts at each separator and keeps empty pieces, so that callers can complain about them: "a,,b"
// gives "a", "" and "b".
std::vector<std::string> Split(const std::string& s, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, separator)) parts.push_back(part);
    // getline does not deliver the empty piece after a final separator. Without this line "r0,
    // r1," would pass as two operands instead of failing with an empty one.
    if (!s.empty() && s.back() == separator) parts.push_back("");
    return parts;
}

std::vector<std::string> Words(const std::string& s) {
    std::vector<std::string> words;
    std::istringstream in(s);
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

// Reads a whole string as a decimal number; out is left untouched on failure. Base 10 means "010"
// is 10 and "0x10" is refused, because parsing stops at the x. Leading blanks and a sign are
// accepted, so callers that must not allow them check for themselves.
bool ParseInt(const std::string& text, long& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // errno catches values too large for long, *end catches trailing text as well as input without
    // any digits.
    if (errno || *end) return false;
    out = v;
    return true;
}

bool ParseFloat(const std::string& text, float& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const float v = std::strtof(text.c_str(), &end);
    // Only overflow is an error. A number too small for float may set ERANGE too, but is taken as
    // the tiny value or zero that strtof returns.
    if (errno == ERANGE && std::isinf(v)) return false;
    // Allows the C suffix, as in "0.5f".
    if (*end == 'f' || *end == 'F') ++end;
    if (*end) return false;
    out = v;
    return true;
}

// Thrown only inside this file, to give up on the current line with a message.
struct LineError {
    std::string message;
};

// The noreturn attribute lets functions such as ConstantRegister and Register end in a call to
// Fail without a return value.
[[noreturn]] void Fail(const std::string& message) { throw LineError{message}; }

// A register as type and number. The number is not yet checked against what the shader model
// offers.
struct Reg {
    RegType type;
    int index;
};

class Assembler {
public:
    Result Run(const std::string& source, const Options& options) {
        // The caller's creator is the starting value; a .creator line in the source replaces it.
        creator_ = options.creator;
        std::istringstream in(source);
        std::string raw;
        int lineNumber = 0;
        while (std::getline(in, raw)) {
            ++lineNumber;
            line_ = lineNumber;
            std::string text = Trim(raw);
            // A file's name may hold what would start a comment elsewhere.
            if (text.compare(0, 6, ".file ") != 0) {
                // Everything else loses its comment here, including the text of .creator, which
                // therefore cannot contain "//" or ";".
                const std::size_t slash = text.find("//");
                if (slash != std::string::npos) text.resize(slash);
                const std::size_t semicolon = text.find(';');
                if (semicolon != std::string::npos) text.resize(semicolon);
                text = Trim(text);
            }
            // Blank and comment lines are skipped but have already been counted, so error line
            // numbers match the source.
            if (text.empty()) continue;
            try {
                Line(text);
            } catch (const LineError& e) {
                // The failed line is dropped and reading continues. What it may have added to the
                // collected state does no harm, since any error suppresses the output.
                Error(lineNumber, e.message);
                if (result_.errors.size() >= kMaxErrors) break;
            }
        }
        if (result_.errors.empty() && !haveVersion_) Error(0, "no shader version line (vs_2_0, vs_3_0, ps_2_0 or ps_3_0)");
        // Constants from the options have no source line, so later messages about their registers
        // must not name the last line read.
        line_ = 0;
        // Added after the source has been read, so a clash in name or registers is reported
        // against the supplied constant.
        for (const ctab::Constant& c : options.constants) {
            try {
                AddConstant(c);
            } catch (const LineError& e) {
                Error(0, e.message);
            }
        }
        if (result_.errors.empty()) Finish();
        // Finish fills the tokens before its decoder check can fail, so they must be cleared here
        // for the caller not to receive a rejected shader.
        if (!result_.errors.empty()) result_.tokens.clear();
        return result_;
    }

private:
    void Error(int line, const std::string& message) { result_.errors.push_back({line, message}); }

    void Line(const std::string& text) {
        // Tested before the version, so directives may stand above the version line. Limits that
        // depend on the model therefore have to wait until Finish.
        if (text[0] == '.') return Directive(text);
        // Only the first line that is not a directive is tried as a version until one succeeds;
        // after that, such a line goes to Instruction.
        if (!haveVersion_) return Version(text);
        Instruction(text);
    }

    // >> Version

    void Version(const std::string& text) {
        const std::string v = Lower(text);
        if (v == "vs_2_0" || v == "vs_3_0" || v == "ps_2_0" || v == "ps_3_0") {
            pixel_ = v[0] == 'p';
            // In "vs_3_0" the character at index 3 is the major version.
            major_ = v[3] - '0';
            haveVersion_ = true;
            target_ = v;
            return;
        }
        Fail("expected the shader version (vs_2_0, vs_3_0, ps_2_0 or ps_3_0) before \"" + text + "\"");
    }

    // >> Directives

    void Directive(const std::string& text) {
        const std::vector<std::string> w = Words(text);
        if (w[0] == ".constant") return ConstantDirective(w);
        if (w[0] == ".sampler") return SamplerDirective(w);
        if (w[0] == ".file") return FileDirective(text, w);
        if (w[0] == ".line") return LineDirective(w);
        if (w[0] == ".creator") {
            // The rest of the line, as the constant table names its writer.
            creator_ = Trim(text.substr(w[0].size()));
            if (creator_.empty()) Fail(".creator needs a text");
            return;
        }
        Fail("unknown directive " + w[0] + " (expected .constant, .sampler, .creator, .file or .line)");
    }

    // Declares the next source file for .line. The name is read from the raw text and not from the
    // words, because it may contain blanks.
    void FileDirective(const std::string& text, const std::vector<std::string>& w) {
        long n = 0;
        // Numbers must run 0, 1, 2 and so on without gaps, since .line uses them directly as
        // indexes into lines_.files.
        if (w.size() < 3 || !ParseInt(w[1], n) || n != long(lines_.files.size()))
            Fail(".file needs the next file number (" + std::to_string(lines_.files.size()) + ") and a quoted name");
        const std::size_t open = text.find('"');
        std::string name;
        // Without an opening quote the loop does not run and closed stays false, which leads to
        // the error below.
        std::size_t at = open == std::string::npos ? text.size() : open + 1;
        bool closed = false;
        for (; at < text.size(); ++at) {
            if (text[at] == '\\' && at + 1 < text.size()) {
                name += text[++at];
            } else if (text[at] == '"') {
                closed = true;
                break;
            } else {
                name += text[at];
            }
        }
        // The order of the tests matters: without a closing quote, at equals text.size() and
        // substr(at + 1) would throw std::out_of_range.
        if (!closed || !Trim(text.substr(at + 1)).empty()) Fail(".file needs its name in double quotes");
        lines_.files.push_back(name);
    }

    void LineDirective(const std::vector<std::string>& w) {
        // A bare .line ends the mapping: following instructions get no entry until another .line
        // sets a position.
        if (w.size() == 1) {
            haveSourceLine_ = false;
            return;
        }
        long file = 0, line = 0;
        // The upper bound keeps the cast to int below exact where long has 64 bits.
        if (w.size() != 3 || !ParseInt(w[1], file) || !ParseInt(w[2], line) || line < 1 || line > 0x7FFFFFFF)
            Fail(".line needs a file number and a line number");
        if (file < 0 || file >= long(lines_.files.size())) Fail(".line names file " + w[1] + ", which no .file declared");
        // The position stays in force for all following instructions, not just the next one.
        haveSourceLine_ = true;
        sourceFile_ = int(file);
        sourceLine_ = int(line);
    }

    // Splits a register such as c12 into its set and number for the table directives. The bound of
    // 0xFFFF is that of the 16-bit field the callers store it in; Finish compares it with the
    // model's real register count.
    Reg ConstantRegister(const std::string& text, const std::string& name) {
        const std::string t = Lower(text);
        if (t.size() < 2) Fail("bad register \"" + text + "\" for " + name);
        long index;
        if (!ParseInt(t.substr(1), index) || index < 0 || index > 0xFFFF) Fail("bad register \"" + text + "\" for " + name);
        switch (t[0]) {
        case 'c': return {RegType::Const, int(index)};
        case 'i': return {RegType::ConstInt, int(index)};
        case 'b': return {RegType::ConstBool, int(index)};
        case 's': return {RegType::Sampler, int(index)};
        default: Fail("bad register \"" + text + "\" for " + name + " (expected c#, i#, b# or s#)");
        }
    }

    // {name:CLASS:TYPE:RxC:E,...}, TYPE being a list of the same kind for a struct member.
    std::vector<ctab::Member> Members(const std::string& text, std::size_t& at, int depth) {
        // Limits the recursion, so that deeply nested input ends in an error message and not in an
        // exhausted stack.
        if (depth > 8) Fail("structs nest too deeply");
        // The three helpers share the cursor at, which is a reference: a nested call moves the
        // caller's position past its closing brace.
        auto expect = [&](char ch) {
            if (at >= text.size() || text[at] != ch) Fail(std::string("expected '") + ch + "' in the members " + text);
            ++at;
        };
        auto word = [&] {
            const std::size_t start = at;
            while (at < text.size() && text[at] != ':' && text[at] != ',' && text[at] != '}' && text[at] != '{') ++at;
            return text.substr(start, at - start);
        };
        // Takes digits only, so a sign is refused and an empty number fails in ParseInt. The upper
        // bounds passed in are at most 65535, so the cast does not truncate.
        auto number = [&](long low, long high) {
            long n = 0;
            std::string digits;
            while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) digits += text[at++];
            if (!ParseInt(digits, n) || n < low || n > high) Fail("bad size in the members " + text);
            return std::uint16_t(n);
        };
        std::vector<ctab::Member> members;
        expect('{');
        // At least one member is needed: for "{}" the name is empty and CheckName fails. An
        // example list is {pos:vector:float:1x3:1,w:scalar:float:1x1:1}.
        do {
            ctab::Member m;
            m.name = word();
            CheckName(m.name);
            expect(':');
            ctab::Type t;
            const std::string cls = Lower(word());
            expect(':');
            if (cls == "struct") {
                t.typeClass = ctab::kClassStruct;
                t.type = 0;
                // A nested list stands where the type name would, as in light:struct:{...}:1x4:1,
                // and its sizes follow in the same way.
                t.members = Members(text, at, depth + 1);
            } else {
                static const char* const kClasses[] = {"scalar", "vector", "matrix_rows", "matrix_columns"};
                // A marker for "not found"; the position of a name in kClasses is the class number
                // stored, so the order of that list matters.
                t.typeClass = 99;
                for (std::uint16_t k = 0; k < 4; ++k)
                    if (cls == kClasses[k]) t.typeClass = k;
                if (t.typeClass == 99) Fail("unknown member class \"" + cls + "\"");
                const std::string type = Lower(word());
                t.type = type == "float" ? 3 : type == "int" ? 2 : type == "bool" ? 1 : 0;
                if (t.type == 0) Fail("unknown member type \"" + type + "\"");
            }
            expect(':');
            t.rows = number(0, 255);
            expect('x');
            t.columns = number(0, 255);
            expect(':');
            t.elements = number(1, 65535);
            // What a constant table reader takes: a member of numbers has 1 to 4 rows and columns.
            if (t.typeClass != ctab::kClassStruct && (t.rows < 1 || t.rows > 4 || t.columns < 1 || t.columns > 4))
                Fail("member " + m.name + " needs 1..4 rows and columns");
            // The type is held in a container with this one entry, which StructDirective reads as
            // type[0].
            m.type.push_back(t);
            members.push_back(m);
        } while (at < text.size() && text[at] == ',' && ++at);
        expect('}');
        return members;
    }

    // .constant NAME struct {MEMBERS} REGISTER [count=N] [rows=R] [columns=C] [elements=E] [registers=v,...]
    void StructDirective(const std::vector<std::string>& w) {
        // The words were split at blanks, so the member list must be written without any to arrive
        // whole in w[3].
        if (w.size() < 5) Fail(".constant NAME struct needs its {members} and a REGISTER");
        ctab::Constant c;
        c.name = w[1];
        CheckName(c.name);
        c.type.typeClass = ctab::kClassStruct;
        c.type.type = 0;
        std::size_t at = 0;
        c.type.members = Members(w[3], at, 0);
        // Members stops after the matching brace; anything glued on behind it would otherwise be
        // ignored.
        if (at != w[3].size()) Fail("unexpected text after the members of " + c.name);
        c.type.rows = 1;
        c.type.columns = 0;
        // By default a struct has one row with the columns of its members added up: a 1x4 and a
        // 1x3 member give 7. The rows and columns keys may replace this.
        for (const ctab::Member& m : c.type.members) c.type.columns = std::uint16_t(c.type.columns + m.type[0].rows * m.type[0].columns);
        const Reg reg = ConstantRegister(w[4], c.name);
        if (reg.type == RegType::Sampler) Fail("samplers are declared with .sampler");
        c.registerSet = reg.type == RegType::Const ? ctab::kSetFloat4 : reg.type == RegType::ConstInt ? ctab::kSetInt4 : ctab::kSetBool;
        c.registerIndex = std::uint16_t(reg.index);
        // Negative means no count was given, and the natural size is used below.
        long count = -1;
        for (std::size_t i = 5; i < w.size(); ++i) {
            const std::size_t eq = w[i].find('=');
            if (eq == std::string::npos) Fail("expected key=value, found \"" + w[i] + "\"");
            const std::string key = Lower(w[i].substr(0, eq)), value = w[i].substr(eq + 1);
            // Handled before the number check, since its value is a list and would fail ParseInt.
            if (key == "registers") {
                // The default value as it lies in the registers.
                c.hasDefault = true;
                for (const std::string& v : Split(value, ',')) {
                    std::uint32_t bits = 0;
                    float f;
                    long n;
                    // Float registers take the bits of the float, so 1 becomes 0x3F800000; integer
                    // and boolean registers take the integer itself.
                    if (c.registerSet == ctab::kSetFloat4 && ParseFloat(Lower(Trim(v)), f)) std::memcpy(&bits, &f, 4);
                    else if (c.registerSet != ctab::kSetFloat4 && ParseInt(Trim(v), n)) bits = std::uint32_t(std::int32_t(n));
                    else Fail("bad register value \"" + v + "\"");
                    c.defaultValue.push_back(bits);
                }
                continue;
            }
            long n = 0;
            if (!ParseInt(value, n)) Fail("bad number in " + w[i]);
            if (key == "count") count = n;
            else if (key == "rows") c.type.rows = std::uint16_t(n < 0 || n > 255 ? Fail1("rows must be 0..255") : n);
            else if (key == "columns") c.type.columns = std::uint16_t(n < 0 || n > 255 ? Fail1("columns must be 0..255") : n);
            else if (key == "elements") c.type.elements = std::uint16_t(n < 1 || n > 65535 ? Fail1("elements must be 1..65535") : n);
            else Fail("unknown key \"" + key + "\" (expected count, rows, columns, elements or registers)");
        }
        // The most registers the type can occupy. A smaller count is allowed, for a constant of
        // which only the first registers are used.
        const long natural = long(ctab::RegistersPerElement(c.type, c.registerSet)) * c.type.elements;
        if (count < 0) count = natural;
        if (count < 1 || count > natural) Fail("count must be 1.." + std::to_string(natural) + " for " + c.name);
        c.registerCount = std::uint16_t(count);
        // A boolean register holds one value, the others four: count=2 in c# registers needs eight
        // values.
        const std::size_t perRegister = c.registerSet == ctab::kSetBool ? 1 : 4;
        // Checked after all keys have been read, because count may follow registers on the line.
        if (c.hasDefault && c.defaultValue.size() != std::size_t(count) * perRegister)
            Fail(c.name + " needs " + std::to_string(std::size_t(count) * perRegister) + " register values, found " +
                 std::to_string(c.defaultValue.size()));
        AddConstant(c);
    }

    // Parses .constant NAME CLASS TYPE REGISTER with optional key=value words, and passes structs
    // on to StructDirective.
    void ConstantDirective(const std::vector<std::string>& w) {
        if (w.size() >= 3 && Lower(w[2]) == "struct") return StructDirective(w);
        if (w.size() < 5) Fail(".constant needs NAME CLASS TYPE REGISTER");
        ctab::Constant c;
        c.name = w[1];
        CheckName(c.name);
        const std::string cls = Lower(w[2]);
        if (cls == "scalar") c.type.typeClass = ctab::kClassScalar;
        else if (cls == "vector") c.type.typeClass = ctab::kClassVector;
        else if (cls == "matrix_rows") c.type.typeClass = ctab::kClassMatrixRows;
        else if (cls == "matrix_columns") c.type.typeClass = ctab::kClassMatrixColumns;
        else Fail("unknown class \"" + w[2] + "\" (expected scalar, vector, matrix_rows or matrix_columns)");
        const std::string type = Lower(w[3]);
        if (type == "float") c.type.type = 3;
        else if (type == "int") c.type.type = 2;
        else if (type == "bool") c.type.type = 1;
        else Fail("unknown type \"" + w[3] + "\" (expected float, int or bool)");
        const Reg reg = ConstantRegister(w[4], c.name);
        if (reg.type == RegType::Sampler) Fail("samplers are declared with .sampler");
        // The register letter decides the set, independently of the type: an int constant may live
        // in a c# register, in which case DefaultValue converts its defaults to float.
        c.registerSet = reg.type == RegType::Const ? ctab::kSetFloat4 : reg.type == RegType::ConstInt ? ctab::kSetInt4 : ctab::kSetBool;
        c.registerIndex = std::uint16_t(reg.index);
        // Depends on both matrix classes being numbered above scalar and vector.
        const bool matrix = c.type.typeClass >= ctab::kClassMatrixRows;
        // Starting sizes, which the rows and columns keys may replace: 4x4 for a matrix, 1x4 for a
        // vector, 1x1 for a scalar.
        c.type.rows = matrix ? 4 : 1;
        c.type.columns = c.type.typeClass == ctab::kClassScalar ? 1 : 4;

        long count = -1;
        std::vector<std::string> defaults;
        bool haveDefault = false;
        for (std::size_t i = 5; i < w.size(); ++i) {
            const std::size_t eq = w[i].find('=');
            if (eq == std::string::npos) Fail("expected key=value, found \"" + w[i] + "\"");
            const std::string key = Lower(w[i].substr(0, eq)), value = w[i].substr(eq + 1);
            long n = 0;
            if (key == "default") {
                // Kept as text for now, since rows, columns or elements may still follow and
                // decide how many values are needed.
                defaults = Split(value, ',');
                haveDefault = true;
                continue;
            }
            if (!ParseInt(value, n)) Fail("bad number in " + w[i]);
            if (key == "count") count = n;
            else if (key == "rows") c.type.rows = std::uint16_t(n < 1 || n > 4 ? Fail1("rows must be 1..4") : n);
            else if (key == "columns") c.type.columns = std::uint16_t(n < 1 || n > 4 ? Fail1("columns must be 1..4") : n);
            else if (key == "elements") c.type.elements = std::uint16_t(n < 1 || n > 65535 ? Fail1("elements must be 1..65535") : n);
            else Fail("unknown key \"" + key + "\" (expected count, rows, columns, elements or default)");
        }
        // The keys can set any size from 1 to 4, so the combinations a class does not permit are
        // refused here.
        if (c.type.typeClass == ctab::kClassScalar && (c.type.rows != 1 || c.type.columns != 1))
            Fail("a scalar has one row and one column");
        if (c.type.typeClass == ctab::kClassVector && c.type.rows != 1) Fail("a vector has one row");
        const long natural = long(ctab::RegistersPerElement(c.type, c.registerSet)) * c.type.elements;
        if (count < 0) count = natural;
        // A 4x4 matrix_rows constant in c# registers fills one register per row, so count=3
        // declares the first three rows alone.
        if (count < 1 || count > natural) Fail("count must be 1.." + std::to_string(natural) + " for " + c.name);
        c.registerCount = std::uint16_t(count);
        if (haveDefault) {
            c.hasDefault = true;
            // Called once type, register set and count are final, as the layout depends on all
            // three.
            c.defaultValue = DefaultValue(c, defaults);
        }
        AddConstant(c);
    }

    // Returns long so that a failure can stand as one arm of a conditional expression whose other
    // arm is the number; Fail itself returns void and would not fit there.
    static long Fail1(const std::string& message) { Fail(message); }

    // Defaults in register layout: what SetDefaults hands to the device unchanged.
    std::vector<std::uint32_t> DefaultValue(const ctab::Constant& c, const std::vector<std::string>& text) {
        // The values are given row by row for each element, whatever the matrix class; the second
        // half of the method rearranges them into registers.
        const ctab::Type& t = c.type;
        const std::size_t perElement = std::size_t(t.rows) * t.columns;
        if (text.size() != perElement * t.elements)
            Fail(c.name + " needs " + std::to_string(perElement * t.elements) + " default value" +
                 (perElement * t.elements == 1 ? "" : "s") + ", found " + std::to_string(text.size()));
        std::vector<std::uint32_t> values(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            const std::string v = Lower(Trim(text[i]));
            if (c.registerSet == ctab::kSetFloat4 && t.type == 3) {
                float f;
                if (!ParseFloat(v, f)) Fail("bad default value \"" + text[i] + "\"");
                std::memcpy(&values[i], &f, 4);
            } else {
                long n;
                if (v == "true") n = 1;
                else if (v == "false") n = 0;
                else if (!ParseInt(v, n)) Fail("bad default value \"" + text[i] + "\"");
                // Any non-zero number counts as true and is stored as 1.
                if (t.type == 1) n = n != 0;
                if (c.registerSet == ctab::kSetFloat4) {
                    const float f = float(n);
                    std::memcpy(&values[i], &f, 4);
                } else {
                    values[i] = std::uint32_t(std::int32_t(n));
                }
            }
        }
        // The 2x3 values 1..6 become (1,2,3,0) (4,5,6,0) for matrix_rows, but (1,4,0,0) (2,5,0,0)
        // (3,6,0,0) for matrix_columns, where each register holds a column.
        std::vector<std::uint32_t> layout;
        const bool columns = t.typeClass == ctab::kClassMatrixColumns;
        const std::uint32_t perRegister = c.registerSet == ctab::kSetBool ? 1 : 4;
        for (std::size_t e = 0; e < t.elements; ++e) {
            const std::uint32_t* v = &values[e * perElement];
            // Boolean registers hold a single value, so there is no padding to four; only the
            // order changes with the class.
            if (c.registerSet == ctab::kSetBool) {
                for (int i = 0; i < (columns ? t.columns : t.rows); ++i)
                    for (int j = 0; j < (columns ? t.rows : t.columns); ++j)
                        layout.push_back(columns ? v[j * t.columns + i] : v[i * t.columns + j]);
                continue;
            }
            // Here registers is how many one element fills and lanes is how many of the four
            // components carry values; the rest are set to zero.
            const int registers = columns ? t.columns : t.rows, lanes = columns ? t.rows : t.columns;
            for (int r = 0; r < registers; ++r)
                for (int k = 0; k < 4; ++k)
                    layout.push_back(k < lanes ? (columns ? v[k * t.columns + r] : v[r * t.columns + k]) : 0);
        }
        // Cuts the tail when count is below the natural size: a 4x4 matrix_rows with count=3 keeps
        // 12 of its 16 values.
        layout.resize(std::size_t(c.registerCount) * perRegister, 0);
        return layout;
    }

    void SamplerDirective(const std::vector<std::string>& w) {
        if (w.size() != 4) Fail(".sampler needs NAME TYPE REGISTER");
        ctab::Constant c;
        c.name = w[1];
        CheckName(c.name);
        static const std::map<std::string, std::uint16_t> kTypes = {
            {"sampler", 10}, {"sampler1d", 11}, {"sampler2d", 12}, {"sampler3d", 13}, {"samplercube", 14}};
        // Matched without regard to case, so sampler2D and SAMPLER2D both work.
        const auto found = kTypes.find(Lower(w[2]));
        if (found == kTypes.end()) Fail("unknown sampler type \"" + w[2] + "\"");
        const Reg reg = ConstantRegister(w[3], c.name);
        if (reg.type != RegType::Sampler) Fail("a sampler goes in an s# register");
        c.registerSet = ctab::kSetSampler;
        c.registerIndex = std::uint16_t(reg.index);
        // One register per declaration, so a group of samplers needs a line for each.
        c.registerCount = 1;
        c.type.typeClass = ctab::kClassObject;
        c.type.type = found->second;
        c.type.rows = c.type.columns = 1;
        AddConstant(c);
    }

    // Accepts letters, digits, '_' and '$', with no digit in front. Dots and brackets are refused,
    // so a struct's members cannot be declared as separate dotted names.
    static void CheckName(const std::string& name) {
        if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_' || name[0] == '$'))
            Fail("bad constant name \"" + name + "\"");
        for (char ch : name)
            if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '$'))
                Fail("bad constant name \"" + name + "\"");
    }

    // Throws before anything is stored, which keeps constants_ and constantLines_ the same length
    // and in step; Finish uses one index for both.
    void AddConstant(const ctab::Constant& c) {
        for (const auto& other : constants_) {
            if (other.name == c.name) Fail("constant " + c.name + " declared twice");
            // Ranges are half open: c4 with count 4 covers c4 to c7, so c8 does not clash with it.
            // Equal numbers in different sets, such as c4 and s4, never clash. The 16-bit fields
            // are added as int, so the sums do not wrap.
            if (other.registerSet == c.registerSet && c.registerIndex < other.registerIndex + other.registerCount &&
                other.registerIndex < c.registerIndex + c.registerCount)
                Fail("registers of " + c.name + " overlap those of " + other.name);
        }
        constants_.push_back(c);
        constantLines_.push_back(line_);
    }

    // >> Instructions

    void Emit(std::uint32_t t) { code_.push_back(t); }

    void Instruction(const std::string& text) {
        // Recorded before anything is emitted, so the entry points at the instruction's first
        // token. The offset is relative to code_ until Finish shifts it.
        if (haveSourceLine_) lines_.entries.push_back({std::uint32_t(code_.size()), sourceFile_, sourceLine_});
        std::string rest = text;
        bool predicated = false;
        std::uint32_t predicate = 0;
        // A leading predicate such as "(!p0.x)" is cut off here and turned into a token, which is
        // placed after the destination further down.
        if (rest[0] == '(') {
            const std::size_t close = rest.find(')');
            if (close == std::string::npos) Fail("unclosed predicate");
            std::string p = Trim(rest.substr(1, close - 1));
            SrcMod mod = SrcMod::None;
            if (!p.empty() && p[0] == '!') {
                mod = SrcMod::Not;
                p = Trim(p.substr(1));
            }
            std::uint8_t swizzle = kIdentitySwizzle;
            // The swizzle is split off first, so that what remains can be compared with the plain
            // name p0.
            const std::size_t dot = p.find('.');
            if (dot != std::string::npos) {
                swizzle = Swizzle(p.substr(dot + 1));
                p.resize(dot);
            }
            if (Lower(p) != "p0") Fail("a predicate is p0, found \"" + p + "\"");
            predicated = true;
            predicate = token::Source(RegType::Predicate, 0, swizzle, mod, false);
            rest = Trim(rest.substr(close + 1));
        }
        std::size_t space = 0;
        while (space < rest.size() && !std::isspace(static_cast<unsigned char>(rest[space]))) ++space;
        const std::string mnemonic = Lower(rest.substr(0, space));
        std::vector<std::string> operands;
        const std::string list = Trim(rest.substr(space));
        if (!list.empty())
            for (const std::string& o : Split(list, ',')) operands.push_back(Trim(o));
        // Catches "add r0,,r1" and a trailing comma, both of which Split hands on as empty pieces.
        for (const std::string& o : operands)
            if (o.empty()) Fail("empty operand");

        if (mnemonic.empty()) Fail("predicate without an instruction");
        // A failed line emits nothing before it throws in most parsers' checks, so the next line
        // simply overwrites the entry for the same offset.
        lineOfToken_[code_.size()] = line_;
        // The mnemonic is cut into base and suffixes: "mul_sat_pp" gives mul, sat and pp.
        std::vector<std::string> parts = Split(mnemonic, '_');
        const std::string base = parts[0];
        // Declarations and definitions have layouts of their own and return here, so they do not
        // add to result_.instructions.
        if (base == "dcl") return Dcl(parts, operands);
        if (base == "def" || base == "defi" || base == "defb") return Def(base, operands);

        // A comparison after the mnemonic makes another opcode of some (if_gt is ifc); ifc and breakc
        // are only written that way.
        std::uint32_t control = 0;
        const int compare = parts.size() > 1 ? CompareFromName(parts[1].c_str()) : 0;
        const OpInfo* info = compare ? FindOpByMnemonic(base, compare, &control) : nullptr;
        // The suffix is used up only if it served as a comparison: for "if_gt" modifiers begin at
        // part 2, for "add_sat" at part 1.
        std::size_t next = info ? 2 : 1;
        if (!info) {
            info = FindOpByMnemonic(base, 0, &control);
            // The base is looked up again with an arbitrary comparison, just to tell "needs a
            // comparison" from "unknown instruction".
            if (!info && FindOpByMnemonic(base, int(Compare::Gt), &control))
                Fail(base + " needs a comparison: " + base + "_gt, " + base + "_lt, " + base + "_ge, " + base + "_le, " + base +
                     "_eq or " + base + "_ne");
        }
        if (!info || info->layout != Layout::Plain) Fail("unknown instruction \"" + mnemonic + "\"");
        result_.instructions += info->slots;
        int modifiers = 0;
        for (; next < parts.size(); ++next) {
            if (parts[next] == "sat") modifiers |= kSaturate;
            else if (parts[next] == "pp") modifiers |= kPartialPrecision;
            else Fail("unknown modifier _" + parts[next] + " on " + base);
        }
        // Some instructions take a different number of sources in model 3, so the expected operand
        // count depends on the version line.
        const int sources = info->Sources(major_ == 3);
        const std::size_t expected = std::size_t(info->destinations + sources);
        if (operands.size() != expected)
            Fail(std::string(info->name) + " takes " + std::to_string(expected) + " operand" + (expected == 1 ? "" : "s") +
                 ", found " + std::to_string(operands.size()));
        if (modifiers && !info->destinations) Fail("modifiers need a destination");

        // Operands are collected apart from code_ because the instruction token in front of them
        // carries their length, known only at the end.
        std::vector<std::uint32_t> body;
        std::size_t o = 0;
        if (info->destinations) Destination(operands[o++], modifiers, body);
        // The order is fixed by the token format: destination, then predicate, then sources.
        if (predicated) body.push_back(predicate);
        for (; o < operands.size(); ++o) SourceOperand(operands[o], body);
        // The length field of the instruction token has four bits. Relative operands take two
        // tokens, so the count can exceed the number of operands.
        if (body.size() > 15) Fail("instruction too long");
        Emit(token::Instruction(info->opcode, control, int(body.size()), predicated));
        code_.insert(code_.end(), body.begin(), body.end());
    }

    // "xyzw"/"rgba" letters to component numbers.
    static int Component(char ch) {
        switch (std::tolower(static_cast<unsigned char>(ch))) {
        case 'x': case 'r': return 0;
        case 'y': case 'g': return 1;
        case 'z': case 'b': return 2;
        case 'w': case 'a': return 3;
        default: return -1;
        }
    }

    // Packs four component numbers, two bits each, with the first in the lowest bits: "xyzw" gives
    // 0xE4.
    static std::uint8_t Swizzle(const std::string& text) {
        if (text.empty() || text.size() > 4) Fail("bad swizzle ." + text);
        int c[4];
        for (std::size_t i = 0; i < 4; ++i) {
            // The last letter given is repeated, so "x" means xxxx and "xyz" means xyzz (0xA4).
            // The check for empty text above guarantees that c[i - 1] is not read at i = 0.
            const int k = i < text.size() ? Component(text[i]) : c[i - 1];
            if (k < 0) Fail("bad swizzle ." + text);
            c[i] = k;
        }
        return std::uint8_t(c[0] | (c[1] << 2) | (c[2] << 4) | (c[3] << 6));
    }

    static int Mask(const std::string& text) {
        if (text.empty() || text.size() > 4) Fail("bad write mask ." + text);
        int mask = 0, last = -1;
        for (char ch : text) {
            const int k = Component(ch);
            // Because last starts at -1, this one test refuses unknown letters (Component gives
            // -1), repeats and wrong order. "xz" passes and gives 1 | 4 = 5.
            if (k <= last) Fail("bad write mask ." + text + " (components in order, each once)");
            mask |= 1 << k;
            last = k;
        }
        return mask;
    }

    // A register name such as r3, oPos, vFace, c12, aL.
    Reg Register(const std::string& text) {
        const std::string t = Lower(text);
        Reg named{};
        // Names without a free number are tried first; all others are taken as letters followed by
        // a number.
        if (RegisterOfFixedName(t, pixel_, named.type, named.index)) return named;
        std::size_t digits = 0;
        while (digits < t.size() && std::isalpha(static_cast<unsigned char>(t[digits]))) ++digits;
        const std::string prefix = t.substr(0, digits);
        long index = 0;
        // The digit test at the end is needed because ParseInt would accept a sign, as in "r+3".
        if (digits == t.size() || !ParseInt(t.substr(digits), index) || index < 0 || index > 2047 ||
            !std::isdigit(static_cast<unsigned char>(t[digits])))
            Fail("bad register \"" + text + "\"");
        // Temp is just a placeholder that the lookup replaces. The shader kind is passed along
        // because it takes part in deciding what a prefix means.
        Reg numbered{RegType::Temp, int(index)};
        if (RegisterTypeOfPrefix(prefix, pixel_, numbered.type)) return numbered;
        Fail("unknown register \"" + text + "\"" + (pixel_ ? " in a pixel shader" : " in a vertex shader"));
    }

    // "c5", "c[a0.x + 5]", "c5[a0.x]", "v[aL]", "o[aL + 1]": register, and the relative part if any.
    struct Operand {
        Reg reg;
        bool relative = false;
        // Meaningful only while relative is set; it is then emitted right after the operand's own
        // token.
        std::uint32_t relToken = 0;
        std::string suffix;  // what follows: .swizzle, .mask, _abs
    };

    // Splits an operand into register, relative address and the remaining suffix, which the
    // callers interpret as a write mask or a swizzle.
    Operand ParseOperand(const std::string& text) {
        Operand o;
        const std::size_t open = text.find('[');
        std::size_t tail = 0;
        if (open == std::string::npos) {
            std::size_t end = 0;
            while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])))) ++end;
            o.reg = Register(text.substr(0, end));
            tail = end;
        } else {
            const std::size_t close = text.find(']', open);
            if (close == std::string::npos) Fail("unclosed [ in \"" + text + "\"");
            std::string head = text.substr(0, open);
            int offset = 0;
            // "c5[a0.x + 2]" has its own base number and yields 5 + 2 = 7, while "c[a0.x + 5]" is
            // read as c0 and yields 5.
            if (head.size() > 1 && std::isdigit(static_cast<unsigned char>(head.back()))) {
                o.reg = Register(head);
            } else {
                o.reg = Register(head + "0");
            }
            bool haveIndexRegister = false;
            // Terms are separated by '+' alone, so a negative offset has to be written as "a0.x +
            // -1"; "a0.x - 1" is refused as an unknown term.
            for (const std::string& term : Split(text.substr(open + 1, close - open - 1), '+')) {
                const std::string t = Lower(Trim(term));
                long n;
                if (ParseInt(t, n)) {
                    if (n < -4096 || n > 4096) Fail("register offset out of range in \"" + text + "\"");
                    offset += int(n);
                } else if (t == "al") {
                    o.relToken = token::Source(RegType::Loop, 0, 0x00, SrcMod::None, false);
                    haveIndexRegister = true;
                } else if (t.size() == 4 && t.compare(0, 3, "a0.") == 0 && Component(t[3]) >= 0) {
                    const int k = Component(t[3]);
                    // Multiplying by 0x55 copies the two-bit component into all four swizzle
                    // positions: y gives 0x55, w gives 0xFF.
                    o.relToken = token::Source(RegType::Addr, 0, k * 0x55, SrcMod::None, false);
                    haveIndexRegister = true;
                } else if (t == "a0") {
                    o.relToken = token::Source(RegType::Addr, 0, 0x00, SrcMod::None, false);
                    haveIndexRegister = true;
                } else {
                    Fail("bad relative address \"" + term + "\" (expected a0.x, aL and a number)");
                }
            }
            // A constant index such as c[5] is refused; it has to be written c5.
            if (!haveIndexRegister) Fail("relative address without a0 or aL in \"" + text + "\"");
            const int index = o.reg.index + offset;
            // Tested on the sum, since a negative offset may bring a base number back into range
            // or push it below zero.
            if (index < 0 || index > 2047) Fail("register number out of range in \"" + text + "\"");
            o.reg.index = index;
            o.relative = true;
            tail = close + 1;
        }
        o.suffix = text.substr(tail);
        return o;
    }

    void Destination(const std::string& text, int modifiers, std::vector<std::uint32_t>& body) {
        Operand o = ParseOperand(text);
        int mask = kFullMask;
        if (!o.suffix.empty()) {
            if (o.suffix[0] != '.') Fail("unexpected \"" + o.suffix + "\" after the destination");
            mask = Mask(o.suffix.substr(1));
        }
        body.push_back(token::Destination(o.reg.type, o.reg.index, mask, modifiers, o.relative));
        // The address token must directly follow the register token that was marked relative.
        if (o.relative) body.push_back(o.relToken);
    }

    // Takes the sign or '!' off the front and "_abs" from the middle, so that ParseOperand sees
    // just a register with an optional swizzle.
    void SourceOperand(const std::string& input, std::vector<std::uint32_t>& body) {
        std::string text = input;
        SrcMod mod = SrcMod::None;
        bool negate = false, logicalNot = false, abs = false;
        if (!text.empty() && text[0] == '-') {
            negate = true;
            text = Trim(text.substr(1));
        } else if (!text.empty() && text[0] == '!') {
            logicalNot = true;
            text = Trim(text.substr(1));
        }
        // "_abs" may stand before or after the swizzle.
        const std::string lower = Lower(text);
        const std::size_t absAt = lower.find("_abs");
        if (absAt != std::string::npos) {
            abs = true;
            // Lower keeps the length, so a position found in the lowered copy is valid in the
            // original: "r0_abs.x" becomes "r0.x".
            text.erase(absAt, 4);
        }
        Operand o = ParseOperand(text);
        std::uint8_t swizzle = kIdentitySwizzle;
        if (!o.suffix.empty()) {
            if (o.suffix[0] != '.') Fail("unexpected \"" + o.suffix + "\" after a source");
            swizzle = Swizzle(o.suffix.substr(1));
        }
        if (logicalNot) mod = SrcMod::Not;
        else if (abs) mod = negate ? SrcMod::AbsNeg : SrcMod::Abs;
        else if (negate) mod = SrcMod::Neg;
        body.push_back(token::Source(o.reg.type, o.reg.index, swizzle, mod, o.relative));
        if (o.relative) body.push_back(o.relToken);
    }

    void Dcl(const std::vector<std::string>& parts, const std::vector<std::string>& operands) {
        if (operands.size() != 1) Fail("dcl takes one register");
        // Stays in place for a declaration without usage or texture type, such as "dcl" or
        // "dcl_pp"; the suffix loop replaces it otherwise.
        std::uint32_t declaration = 0x80000000u;
        int modifiers = 0;
        bool sampler = false;
        for (std::size_t i = 1; i < parts.size(); ++i) {
            const std::string& p = parts[i];
            static const std::map<std::string, TextureType> kSamplers = {
                {"1d", TextureType::Tex1D}, {"2d", TextureType::Tex2D}, {"cube", TextureType::Cube}, {"volume", TextureType::Volume}};
            const auto s = kSamplers.find(p);
            // A texture type counts only as the first suffix, as does a usage further down, so
            // "dcl_2d_pp" is valid and "dcl_pp_2d" is not.
            if (s != kSamplers.end() && i == 1) {
                declaration = token::DclSamplerToken(s->second);
                sampler = true;
                continue;
            }
            if (p == "centroid") {
                modifiers |= kCentroid;
                continue;
            }
            if (p == "pp") {
                modifiers |= kPartialPrecision;
                continue;
            }
            if (i != 1) Fail("unknown dcl modifier _" + p);
            // Separates the usage from its index, reading back from the end: "texcoord3" is
            // texcoord with index 3, and "color" has index 0.
            std::size_t letters = p.size();
            while (letters > 0 && std::isdigit(static_cast<unsigned char>(p[letters - 1]))) --letters;
            const std::string usage = p.substr(0, letters);
            long index = 0;
            if (letters < p.size() && (!ParseInt(p.substr(letters), index) || index > 15)) Fail("bad usage index in dcl_" + p);
            int u = -1;
            for (int k = 0; k < kUsageCount; ++k)
                if (usage == UsageName(k)) u = k;
            if (u < 0) Fail("unknown usage dcl_" + p);
            declaration = token::DclUsageToken(u, int(index));
        }
        Operand o = ParseOperand(operands[0]);
        if (o.relative) Fail("a declared register cannot be relative");
        // Both ways of mismatch are refused: a texture type on a register that is not a sampler,
        // and a sampler without a texture type.
        if (sampler != (o.reg.type == RegType::Sampler))
            Fail(sampler ? "dcl_2d/cube/volume declare s# registers" : "a sampler is declared with dcl_2d, dcl_cube or dcl_volume");
        int mask = kFullMask;
        if (!o.suffix.empty()) {
            if (o.suffix[0] != '.') Fail("unexpected \"" + o.suffix + "\" after the register");
            mask = Mask(o.suffix.substr(1));
        }
        // A dcl is three tokens: the instruction with length 2, the declaration and the register
        // with its mask.
        Emit(token::Instruction(std::uint32_t(Op::Dcl), 0, 2, false));
        Emit(declaration);
        Emit(token::Destination(o.reg.type, o.reg.index, mask, modifiers, false));
    }

    void Def(const std::string& base, const std::vector<std::string>& operands) {
        const bool isBool = base == "defb";
        if (operands.size() != (isBool ? 2u : 5u)) Fail(base + " takes a register and " + (isBool ? "one value" : "four values"));
        Operand o = ParseOperand(operands[0]);
        if (o.relative || !o.suffix.empty()) Fail(base + " takes a plain register");
        // The mnemonic fixes the register set, and a different kind of register is an error rather
        // than a conversion.
        const RegType want = base == "def" ? RegType::Const : base == "defi" ? RegType::ConstInt : RegType::ConstBool;
        if (o.reg.type != want) Fail(base + " defines " + (base == "def" ? "c#" : base == "defi" ? "i#" : "b#") + " registers");
        const Op op = base == "def" ? Op::Def : base == "defi" ? Op::DefI : Op::DefB;
        // The length counts the register and its values: 1 + 1 for defb, 1 + 4 for def and defi.
        Emit(token::Instruction(std::uint32_t(op), 0, isBool ? 2 : 5, false));
        Emit(token::Destination(o.reg.type, o.reg.index, kFullMask, 0, false));
        for (std::size_t i = 1; i < operands.size(); ++i) {
            const std::string v = Lower(operands[i]);
            if (base == "def") {
                float f;
                if (!ParseFloat(v, f)) Fail("bad number \"" + operands[i] + "\"");
                std::uint32_t bits;
                // Stores the float's bit pattern as a token, so the value reaches the shader
                // without further rounding.
                std::memcpy(&bits, &f, 4);
                Emit(bits);
            } else if (isBool) {
                if (v != "true" && v != "false") Fail("defb takes true or false");
                Emit(v == "true" ? 1 : 0);
            } else {
                long n;
                // long may have 64 bits, so the 32-bit range is checked separately before the
                // cast.
                if (!ParseInt(v, n) || n < INT32_MIN || n > INT32_MAX) Fail("bad integer \"" + operands[i] + "\"");
                Emit(std::uint32_t(std::int32_t(n)));
            }
        }
    }

    // >> Output

    void Finish() {
        // Done here because constants may be declared above the version line or come from the
        // options, before or apart from knowing the model.
        const Limits limits = LimitsOf(pixel_, major_);
        for (std::size_t i = 0; i < constants_.size(); ++i) {
            const ctab::Constant& c = constants_[i];
            const int size = c.registerSet == ctab::kSetFloat4 ? limits.consts
                             : c.registerSet == ctab::kSetInt4 ? limits.ints
                             : c.registerSet == ctab::kSetBool ? limits.bools
                                                               : limits.samplers;
            // With 16 samplers, s15 with count 1 ends exactly at 16 and is accepted. Each offender
            // is reported at the line that declared it.
            if (c.registerIndex + c.registerCount > size)
                Error(constantLines_[i], "registers of " + c.name + " run past the " + std::to_string(size) + " this model has");
        }
        if (!result_.errors.empty()) return;

        ctab::Table table;
        table.creator = creator_;
        table.version = token::Version(pixel_, major_, 0);
        table.target = target_;
        table.constants = constants_;
        const std::vector<std::uint32_t> block = ctab::BuildCtab(table);
        // A comment token holds its length in 15 bits, which limits both tables.
        if (block.size() > 0x7FFF) return Error(0, "constant table too large for a comment block");

        std::vector<std::uint32_t>& out = result_.tokens;
        out.push_back(table.version);
        out.push_back(token::Comment(std::uint32_t(block.size())));
        out.insert(out.end(), block.begin(), block.end());
        if (!lines_.entries.empty()) {
            // The entries' offsets count from the version token: the table's own size comes first.
            const std::size_t size = BuildLineTable(lines_).size();
            if (size > 0x7FFF) return Error(0, "line table too large for a comment block");
            // The extra 1 is the comment token. If out holds 42 tokens and the table 12, the code
            // begins at 42 + 1 + 12 = 55, the same value codeStart gets below.
            const std::uint32_t codeAt = std::uint32_t(out.size() + 1 + size);
            for (LineEntry& e : lines_.entries) e.token += codeAt;
            const std::vector<std::uint32_t> lines = BuildLineTable(lines_);
            out.push_back(token::Comment(std::uint32_t(lines.size())));
            out.insert(out.end(), lines.begin(), lines.end());
        }
        const std::size_t codeStart = out.size();
        out.insert(out.end(), code_.begin(), code_.end());
        out.push_back(kEndToken);

        // The decoder has the last word on everything the line parser let through.
        Program program;
        shader::Error error;
        if (!Decode(out.data(), out.size(), program, error)) {
            int line = 0;
            if (error.token >= codeStart) {
                // Finds the last line that starts at or before the bad token: with lines starting
                // at offsets 0, 3 and 7, an error at 5 gives upper_bound 7, and one step back is
                // 3.
                auto it = lineOfToken_.upper_bound(error.token - codeStart);
                if (it != lineOfToken_.begin()) line = (--it)->second;
            }
            Error(line, error.Message());
            return;
        }
        result_.target = target_;
        result_.constants = int(constants_.size());
    }

    Result result_;
    std::string creator_;
    bool haveVersion_ = false;
    bool pixel_ = false;
    int major_ = 2;
    int line_ = 0;
    std::string target_;
    // Instruction tokens only; version, comment blocks and end token are added in Finish.
    std::vector<std::uint32_t> code_;
    std::map<std::size_t, int> lineOfToken_;  // first code token of each line -> line
    std::vector<ctab::Constant> constants_;
    // Source line of each entry in constants_, at the same index; 0 for those from the options.
    std::vector<int> constantLines_;
    LineTable lines_;  // offsets within code_ until Finish
    bool haveSourceLine_ = false;
    int sourceFile_ = 0, sourceLine_ = 0;
};

}  // namespace

Result Assemble(const std::string& source) { return Assemble(source, Options{}); }

Result Assemble(const std::string& source, const Options& options) {
    // A fresh object per call, so nothing collected from one source can leak into the next.
    Assembler assembler;
    return assembler.Run(source, options);
}

}  // namespace standin::assembler
