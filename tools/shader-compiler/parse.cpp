// Recursive-descent parser of the HLSL subset. After an error it skips to the end of the statement
// or declaration and goes on, so that one run reports every error it can find.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

#include "front.h"

namespace standin::hlsl {

int Type::Components() const {
    // Wide enough for a struct's count times an array length. Types without numeric components,
    // such as samplers, textures and strings, stay at 0.
    long long one = 0;
    if (base == Base::Struct && st) one = st->components;
    else if (base == Base::Bool || base == Base::Int || base == Base::Float) one = rows * cols;
    return int(std::min(arrayLength ? one * arrayLength : one, kMaxComponents + 1));
}

Expr::~Expr() {
    // Takes the tree apart with a list instead of recursion. Binary builds a + b + c + ... in a
    // loop, one level deeper per operator and not counted by Nest, so a long sum would otherwise
    // need one nested destructor call per term.
    std::vector<ExprP> pending = std::move(args);
    while (!pending.empty()) {
        ExprP e = std::move(pending.back());
        pending.pop_back();
        for (ExprP& a : e->args) pending.push_back(std::move(a));
        // By now the children have moved to the list; e is destroyed at the end of this round with
        // no arguments, so its own destructor has nothing to walk.
        e->args.clear();
    }
}

std::string Type::Name() const {
    std::string n;
    switch (base) {
    case Base::Void: n = "void"; break;
    case Base::Bool: n = "bool"; break;
    case Base::Int: n = "int"; break;
    case Base::Float: n = "float"; break;
    case Base::Sampler: {
        static const char* const kNames[] = {"sampler", "sampler1D", "sampler2D", "sampler3D", "samplerCUBE"};
        // Indexed by the enumerator's value: the names must stand in the order in which
        // SamplerKind declares its kinds.
        n = kNames[int(sampler)];
        break;
    }
    case Base::Struct: n = st ? st->name : "struct"; break;
    case Base::Texture: n = "texture"; break;
    case Base::String: n = "string"; break;
    }
    // The suffixes add up to the source spelling: float and 3 columns give float3, 4 rows and 3
    // columns float4x3, and a length of 8 appends [8].
    if (shape == Shape::Vector) n += std::to_string(cols);
    if (shape == Shape::Matrix) n += std::to_string(rows) + "x" + std::to_string(cols);
    if (arrayLength) n += "[" + std::to_string(arrayLength) + "]";
    return n;
}

// Structs are equal when they are the same definition, not when their members look alike. The
// sampler kind counts between samplers only, and the invalid mark is not compared.
bool Type::operator==(const Type& o) const {
    return base == o.base && shape == o.shape && rows == o.rows && cols == o.cols && st == o.st &&
           arrayLength == o.arrayLength && (base != Base::Sampler || sampler == o.sampler);
}

namespace {

// Carries nothing: the message must be recorded before the throw. It only unwinds to the nearest
// place that knows how to go on.
struct ParseError {};

constexpr int kMaxNesting = 200;  // of expressions and statements, so that hostile input cannot exhaust the stack

class Parser {
public:
    // The token list is kept by reference and must outlive the parser. It must not be empty and
    // has to finish with an End token, because reading past the end gives the last token again and
    // the loops stop on AtEnd.
    Parser(const std::vector<Token>& tokens, Module& module, Diagnostics& diag)
        : t_(tokens), module_(module), diag_(diag) {}

    void Run() {
        // Errors reported before parsing began are not held against the module; broken is set
        // below from the new ones alone.
        const int before = diag_.Errors();
        while (!AtEnd() && !diag_.Full()) {
            try {
                // Cleared for each declaration, so that a failure marks the names of this
                // declaration as lost and not those of earlier ones.
                declaring_.clear();
                TopLevel();
            } catch (const ParseError&) {
                // Uses of what could not be read report no errors of their own.
                module_.lost.insert(declaring_.begin(), declaring_.end());
                // Consumes at least one token unless the end is reached, which keeps this loop
                // from failing on the same token for ever.
                SkipDeclaration();
            }
        }
        module_.broken = diag_.Errors() > before;
    }

private:
    // >> Tokens

    const Token& Cur() const { return t_[std::min(at_, t_.size() - 1)]; }
    const Token& Ahead(std::size_t n) const { return t_[std::min(at_ + n, t_.size() - 1)]; }
    bool AtEnd() const { return Cur().kind == Tok::End; }
    // Compares the kind as well as the text, so a string that contains a brace is not taken for
    // one.
    bool Is(const char* p) const { return Cur().kind == Tok::Punct && Cur().text == p; }
    // Keywords come as ordinary identifiers and get their meaning from where they are asked for.
    bool IsWord(const char* w) const { return Cur().kind == Tok::Identifier && Cur().text == w; }
    bool Accept(const char* p) {
        if (!Is(p)) return false;
        ++at_;
        return true;
    }
    bool AcceptWord(const char* w) {
        if (!IsWord(w)) return false;
        ++at_;
        return true;
    }
    // Reports at the current token, so call it before moving past the token that is wrong. It does
    // not return.
    [[noreturn]] void Fail(const std::string& message) {
        diag_.Error(Cur().pos, message);
        throw ParseError{};
    }
    std::string Found() const { return AtEnd() ? "the end of the file" : "'" + Cur().text + "'"; }
    void Expect(const char* p) {
        if (Accept(p)) return;
        if (std::string(p) == ";" && at_ > 0) {
            // Where the ';' is missing: right after the token before, often at the end of its line.
            const Token& before = t_[at_ - 1];
            Pos after = before.pos;
            // The error points just behind the previous token and has no width. A token without a
            // span counts with the length of its text: one at column 9 with 3 characters puts the
            // error at column 12.
            after.column += before.pos.span > 0 ? before.pos.span : int(before.text.size());
            after.span = 0;
            diag_.Error(after, "expected ';'");
            // At the end of a line it is most likely all that is missing: go on as if it were there.
            if (AtEnd() || Cur().pos.line != before.pos.line || Cur().pos.file != before.pos.file) return;
            throw ParseError{};
        }
        Fail(std::string("expected '") + p + "', found " + Found());
    }
    // Widens the expression's range to the end of the token just read, on the same line.
    void Extend(Expr& e) const {
        if (at_ == 0) return;
        // For .xy with the dot at column 8 and xy at column 9, two wide, the member expression
        // starts at the dot and its span becomes 9 + 2 - 8 = 3. A range never shrinks and never
        // crosses a line.
        const Pos& last = t_[at_ - 1].pos;
        if (last.file == e.pos.file && last.line == e.pos.line && last.column >= e.pos.column)
            e.pos.span = std::max(e.pos.span, last.column + last.span - e.pos.column);
    }
    std::string Identifier(const char* what) {
        if (Cur().kind != Tok::Identifier) Fail(std::string("expected ") + what + ", found " + Found());
        return t_[at_++].text;
    }

    void SkipDeclaration() {
        // Ends behind a ';' outside braces or behind the '}' that closes the outermost brace.
        // Semicolons inside a function body are passed over, so the rest of the body is not read
        // as globals.
        int depth = 0;
        while (!AtEnd()) {
            if (Is("{")) ++depth;
            if (Is("}")) {
                // A '}' without a '{' before it brings the depth to -1 and ends the skip as well;
                // consuming it lets Run move on.
                if (--depth <= 0) {
                    ++at_;
                    Accept(";");
                    return;
                }
            }
            if (Is(";") && depth == 0) {
                ++at_;
                return;
            }
            ++at_;
        }
    }

    void SkipStatement() {
        int depth = 0;
        while (!AtEnd()) {
            if (Is("{")) ++depth;
            if (Is("}")) {
                // Left unread on purpose: Block has to see it to finish. Eating it would make the
                // block run on into the code after the function.
                if (depth == 0) return;  // the enclosing block's end
                if (--depth == 0) {
                    ++at_;
                    return;
                }
            }
            if (Is(";") && depth == 0) {
                ++at_;
                return;
            }
            ++at_;
        }
    }

    // >> Types

    // A built-in type name: float, float3, half4x4, int2, bool, sampler2D, matrix, vector, ...
    bool BuiltinType(const std::string& name, Type& type) const {
        // half and double become float, and uint becomes int, so a Type does not remember which
        // spelling was used.
        static const std::map<std::string, Base> kBases = {{"float", Base::Float}, {"half", Base::Float}, {"double", Base::Float},
                                                            {"int", Base::Int},     {"uint", Base::Int},   {"bool", Base::Bool}};
        static const std::map<std::string, SamplerKind> kSamplers = {{"sampler", SamplerKind::Any},      {"sampler1D", SamplerKind::Tex1D},
                                                                     {"sampler2D", SamplerKind::Tex2D},  {"sampler3D", SamplerKind::Tex3D},
                                                                     {"samplerCUBE", SamplerKind::Cube}, {"sampler_state", SamplerKind::Any}};
        if (name == "void") {
            type = Type{};
            return true;
        }
        // The effect framework's texture objects, which a shader reads through samplers.
        if (name == "texture" || name == "Texture" || name == "texture1D" || name == "texture2D" || name == "texture3D" ||
            name == "textureCUBE") {
            type = Type{};
            type.base = Base::Texture;
            return true;
        }
        if (name == "string") {  // effect parameters such as a file name, which no shader reads
            type = Type{};
            type.base = Base::String;
            return true;
        }
        if (name == "matrix") {
            type = Type::Matrix(Base::Float, 4, 4);
            return true;
        }
        if (name == "vector") {
            type = Type::Vector(Base::Float, 4);
            return true;
        }
        const auto s = kSamplers.find(name);
        // sampler_state introduces a block of states in Declarator and is therefore not a type
        // name.
        if (s != kSamplers.end() && name != "sampler_state") {
            type = Type{};
            type.base = Base::Sampler;
            type.sampler = s->second;
            return true;
        }
        for (const auto& b : kBases) {
            if (name.compare(0, b.first.size(), b.first) != 0) continue;
            // What follows the scalar name decides the shape: nothing is a scalar, "3" a vector,
            // "4x3" a matrix. Anything else, as in float5 or floatData, is no match, so a struct
            // may carry such a name.
            const std::string rest = name.substr(b.first.size());
            if (rest.empty()) {
                type = Type::Scalar(b.second);
                return true;
            }
            if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '4') {
                type = Type::Vector(b.second, rest[0] - '0');
                return true;
            }
            if (rest.size() == 3 && rest[0] >= '1' && rest[0] <= '4' && rest[1] == 'x' && rest[2] >= '1' && rest[2] <= '4') {
                type = Type::Matrix(b.second, rest[0] - '0', rest[2] - '0');
                return true;
            }
        }
        return false;
    }

    bool IsTypeName(const Token& t) const {
        if (t.kind != Tok::Identifier) return false;
        Type ignored;
        // A struct's name counts from the end of its definition on, since structs_ is filled
        // there. What looks like a type therefore depends on how far the parser has read.
        return BuiltinType(t.text, ignored) || structs_.count(t.text) || t.text == "struct";
    }

    static bool IsQualifier(const std::string& w) {
        static const char* const kWords[] = {"in", "out", "inout", "uniform", "static", "const", "extern", "shared", "volatile",
                                             "row_major", "column_major", "inline", "precise", "linear", "centroid",
                                             "nointerpolation", "noperspective"};
        for (const char* k : kWords)
            if (w == k) return true;
        return false;
    }

    // vector<float, 3> and matrix<float, 4, 4> after their keyword.
    Type Templated(bool matrix) {
        Expect("<");
        Type element;
        const std::string name = Identifier("a scalar type");
        if (!BuiltinType(name, element) || element.shape != Shape::Scalar || element.base == Base::Void || element.base == Base::Sampler ||
            element.base == Base::Texture || element.base == Base::String)
            Fail("expected a scalar type in " + std::string(matrix ? "matrix<>" : "vector<>"));
        auto dimension = [&] {
            Expect(",");
            if (Cur().kind != Tok::Number) Fail("expected a size 1 to 4, found " + Found());
            const int n = std::atoi(t_[at_++].text.c_str());
            if (n < 1 || n > 4) Fail("sizes are 1 to 4");
            return n;
        };
        // For a matrix the rows come first and then the columns, so matrix<float, 4, 3> is the
        // same type as float4x3.
        const int a = dimension();
        const int b = matrix ? dimension() : 0;
        Expect(">");
        return matrix ? Type::Matrix(element.base, a, b) : Type::Vector(element.base, a);
    }

    Type ParseType() {
        // Reads a type without qualifiers or array length; the callers take those before and after
        // it.
        if (IsWord("struct")) return StructType();
        const Pos pos = Cur().pos;
        const std::string name = Identifier("a type");
        // Without '<' these two words fall through to BuiltinType, which makes them float4x4 and
        // float4.
        if ((name == "vector" || name == "matrix") && Is("<")) return Templated(name == "matrix");
        Type type;
        if (BuiltinType(name, type)) return type;
        const auto s = structs_.find(name);
        if (s != structs_.end()) {
            type = Type{};
            type.base = Base::Struct;
            type.st = s->second;
            return type;
        }
        Pos at = pos;
        at.span = int(name.size());
        // For "flaot4" the message offers float4.
        const std::string like = Resembling(name);
        diag_.Error(at, "unknown type name '" + name + "'" + (like.empty() ? "" : "; did you mean '" + like + "'?"));
        // Goes on only if a name follows, as in "flaot4 color;". Otherwise there is nothing to
        // declare, and the error already reported ends the declaration or statement.
        if (Cur().kind != Tok::Identifier) throw ParseError{};
        // A declaration all the same: its name is known, its uses report nothing more.
        type = Type::Scalar(Base::Float);
        // The float is a placeholder; this mark tells it apart from a type that was really
        // written.
        type.invalid = true;
        return type;
    }

    // The type name closest to a misspelt one, if one is close.
    std::string Resembling(const std::string& name) const {
        if (name.size() > 32) return "";  // no type name is that long
        std::vector<std::string> names = {"void", "matrix", "vector", "sampler", "sampler1D", "sampler2D", "sampler3D", "samplerCUBE"};
        for (const char* b : {"float", "half", "int", "uint", "bool", "double"}) {
            names.push_back(b);
            for (int r = 1; r <= 4; ++r) {
                names.push_back(b + std::to_string(r));
                for (int c = 1; c <= 4; ++c) names.push_back(b + std::to_string(r) + "x" + std::to_string(c));
            }
        }
        for (const auto& st : structs_) names.push_back(st.first);
        std::string best;
        // A candidate must come closer than this. Six letters give max(1, 2) + 1 = 3, so up to two
        // edits are accepted; two letters give 2, so one edit. On a tie the earlier name stays.
        std::size_t bestDistance = std::max<std::size_t>(1, name.size() / 3) + 1;
        for (const std::string& n : names) {
            // Edit distance, a swap of two neighbours counting one.
            const std::size_t a = name.size(), b = n.size();
            std::vector<std::vector<std::size_t>> d(a + 1, std::vector<std::size_t>(b + 1));
            // d[i][j] is the cost of turning the first i letters of the misspelt name into the
            // first j letters of the candidate. The first row and column are plain deletions and
            // insertions.
            for (std::size_t i = 0; i <= a; ++i) d[i][0] = i;
            for (std::size_t j = 0; j <= b; ++j) d[0][j] = j;
            for (std::size_t i = 1; i <= a; ++i)
                for (std::size_t j = 1; j <= b; ++j) {
                    d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (name[i - 1] != n[j - 1])});
                    // For "flaot4" against "float4" the letters a and o are swapped: the cell
                    // after both takes the cost before them plus 1, so the distance is 1 instead
                    // of 2.
                    if (i > 1 && j > 1 && name[i - 1] == n[j - 2] && name[i - 2] == n[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
                }
            if (d[a][b] < bestDistance) {
                bestDistance = d[a][b];
                best = n;
            }
        }
        return best;
    }

    Type StructType() {
        AcceptWord("struct");
        const Pos pos = Cur().pos;
        // The name may be missing, as in struct { float x; } a; such a struct is shown as
        // <anonymous> and cannot be named again.
        std::string name = Cur().kind == Tok::Identifier ? Identifier("a struct name") : "";
        if (!Is("{")) {
            const auto s = structs_.find(name);
            // Without a body this refers to a struct that was defined earlier.
            if (s == structs_.end()) Fail("unknown struct '" + name + "'");
            Type type;
            type.base = Base::Struct;
            type.st = s->second;
            return type;
        }
        Expect("{");
        auto def = std::make_unique<StructDef>();
        def->name = name.empty() ? "<anonymous>" : name;
        while (!Accept("}")) {
            if (AtEnd()) Fail("unclosed struct " + def->name);
            Qualifiers ignored;
            ParseQualifiers(ignored);
            const Type base = ParseType();
            // One type may declare several members. Each one gets its own array length, semantic
            // and position from the same base type.
            do {
                Member m;
                m.pos = Cur().pos;
                m.name = Identifier("a member name");
                m.type = ArraySuffix(base);
                if (Accept(":")) m.semantic = Identifier("a semantic");
                for (const Member& other : def->members)
                    if (other.name == m.name) diag_.Error(m.pos, "member '" + m.name + "' declared twice");
                // Told once; the struct is still defined, so that its uses add no errors.
                const long long before = def->components;
                // The sum is held at one past the limit, so it cannot overflow however many
                // members follow, and still shows as too large.
                def->components = std::min(before + m.type.Components(), kMaxComponents + 1);
                // Reports only the member that takes the sum over the limit, and only if it is not
                // too large by itself, which has already been reported where its own type was
                // read.
                if (def->components > kMaxComponents && before <= kMaxComponents && m.type.Components() <= kMaxComponents)
                    diag_.Error(m.pos, TooLarge("struct " + def->name));
                if (def->components > kMaxComponents) module_.tooLarge = true;
                def->members.push_back(m);
            } while (Accept(","));
            Expect(";");
        }
        if (def->members.empty()) diag_.Error(pos, "struct " + def->name + " has no members");
        Type type;
        type.base = Base::Struct;
        type.st = def.get();
        if (!name.empty()) {
            if (structs_.count(name)) diag_.Error(pos, "struct '" + name + "' defined twice");
            // Entered after the body has been read, so a struct cannot contain itself: inside its
            // own braces the name is still unknown. After a second definition, later uses get the
            // new one.
            structs_[name] = def.get();
        }
        // The module takes ownership here. Types and structs_ hold plain pointers to the
        // definition, which stay valid because moving the unique_ptr does not move the struct.
        module_.structs.push_back(std::move(def));
        return type;
    }

    // Takes the type by value, so that in "float a[3], b" the length stays with a. Without a '['
    // the type comes back unchanged.
    Type ArraySuffix(Type type) {
        if (!Accept("[")) return type;
        if (type.IsArray()) Fail("arrays of arrays are not supported");
        if (Cur().kind != Tok::Number) Fail("expected the array's length, found " + Found());
        const Pos pos = Cur().pos;
        // Base 0 also reads hexadecimal lengths: 0x10 is 16. A number too big for long is clamped
        // by strtol to its largest value and fails the range check.
        const long n = std::strtol(t_[at_++].text.c_str(), nullptr, 0);
        if (n < 1 || n > 65535) {
            diag_.Error(pos, "an array has 1 to 65535 elements");
            throw ParseError{};
        }
        Expect("]");
        type.arrayLength = int(n);
        // A legal length can still be too much for the element type. This is recorded without a
        // throw, so the variable is declared and its uses add no errors.
        if (type.Components() > kMaxComponents) {
            diag_.Error(pos, TooLarge(type.Name()));
            module_.tooLarge = true;
        }
        if (Is("[")) Fail("arrays of arrays are not supported");
        return type;
    }

    static std::string TooLarge(const std::string& type) {
        return type + " has more than " + std::to_string(kMaxComponents) + " components";
    }

    struct Qualifiers {
        bool isStatic = false, isConst = false, isUniform = false, rowMajor = false, columnMajor = false;
        bool in = false, out = false;
    };

    // Takes qualifiers in any order and number. Words that IsQualifier knows but that have no flag
    // here, such as extern or linear, are consumed without effect.
    void ParseQualifiers(Qualifiers& q) {
        while (Cur().kind == Tok::Identifier && IsQualifier(Cur().text)) {
            const std::string w = t_[at_++].text;
            if (w == "static") q.isStatic = true;
            else if (w == "const") q.isConst = true;
            else if (w == "uniform") q.isUniform = true;
            else if (w == "row_major") q.rowMajor = true;
            else if (w == "column_major") q.columnMajor = true;
            else if (w == "in") q.in = true;
            else if (w == "out") q.out = true;
            else if (w == "inout") q.in = q.out = true;
        }
    }

    // ": SEMANTIC" and ": register(c4)" after a declarator, in either order.
    void Annotations(VarDecl& d) {
        while (Accept(":")) {
            if (AcceptWord("register")) {
                Expect("(");
                d.reg.pos = Cur().pos;
                const std::string r = Identifier("a register such as c0 or s0");
                char* end = nullptr;
                // For c12 the digits after the letter give 12. A name of one letter has no number
                // and gets -1, which the check below refuses.
                const long n = r.size() > 1 ? std::strtol(r.c_str() + 1, &end, 10) : -1;
                const char set = char(std::tolower(static_cast<unsigned char>(r[0])));
                // A digit string with something behind it, as in c1x, is refused through end. The
                // error does not throw, since the closing parenthesis can still be read.
                if (n < 0 || n > 65535 || (end && *end) || (set != 'c' && set != 's' && set != 'i' && set != 'b'))
                    diag_.Error(d.reg.pos, "bad register '" + r + "' (expected c#, s#, i# or b#)");
                else d.reg = Register{set, int(n), d.reg.pos};
                Expect(")");
            } else {
                d.semantic = Identifier("a semantic");
            }
        }
    }

    // >> Declarations

    void TopLevel() {
        if (Accept(";")) return;
        // Has to come before ParseType, which would report the word as an unknown type.
        if (IsWord("technique") || IsWord("Technique")) return TechniqueBlock();
        if (Accept("#pack_rows") || Accept("#pack_columns")) {
            // Takes effect from this point of the source on; declarations already read keep their
            // order.
            rowMajorDefault_ = t_[at_ - 1].text == "#pack_rows";
            return;
        }
        Qualifiers q;
        ParseQualifiers(q);
        const Type type = ParseType();
        if (Accept(";")) return;  // struct definition alone
        const Pos namePos = Cur().pos;
        const std::string name = Identifier("a name");
        // Noted before the rest is read: if the initialiser or the parameters fail, Run can still
        // mark the name as lost.
        declaring_.push_back(name);
        if (Is("(")) return FunctionRest(type, name, namePos);
        VarDecl first = Declarator(q, type, name, namePos);
        module_.globals.push_back(std::move(first));
        while (Accept(",")) {
            const Pos p = Cur().pos;
            const std::string n = Identifier("a name");
            declaring_.push_back(n);
            module_.globals.push_back(Declarator(q, type, n, p));
        }
        Expect(";");
    }

    VarDecl Declarator(const Qualifiers& q, const Type& base, const std::string& name, const Pos& pos) {
        VarDecl d;
        d.pos = pos;
        d.name = name;
        d.type = ArraySuffix(base);
        d.isStatic = q.isStatic;
        d.isConst = q.isConst;
        d.isUniform = q.isUniform;
        d.rowMajor = q.rowMajor || (rowMajorDefault_ && !q.columnMajor);
        // The order is fixed: array length, then semantic and register, then the annotations in
        // angle brackets, then the initialiser.
        Annotations(d);
        SkipAnnotations();
        if (Accept("=")) {
            if (IsWord("sampler_state")) {
                const Pos at = Cur().pos;
                ++at_;
                if (d.type.base != Base::Sampler) {
                    diag_.Error(at, "sampler_state initialises a sampler, not " + d.type.Name() + " " + d.name);
                    throw ParseError{};
                }
                d.hasStates = true;
                d.states = StateBlock();
            } else if (d.type.base == Base::String) {
                if (Cur().kind != Tok::String) Fail("expected a string for " + d.name + ", found " + Found());
                d.text = t_[at_++].text;
            } else {
                // Assignment and not Expression, because a comma here starts the next variable: in
                // "float a = 1, b = 2" the initialiser of a is 1.
                d.init = Is("{") ? InitList() : Assignment();
            }
        }
        return d;
    }

    // >> Effect syntax

    // `<string name = "...";>` after a name: the effect framework's annotations, which no shader reads.
    void SkipAnnotations() {
        if (!Is("<")) return;
        const Pos open = Cur().pos;
        // Counts the brackets so that nested pairs are skipped together. It stops behind the
        // matching '>', where a value or a body may follow.
        int depth = 0;
        do {
            if (AtEnd()) {
                diag_.Error(open, "unclosed annotations: expected '>'");
                throw ParseError{};
            }
            if (Is("<")) ++depth;
            if (Is(">")) --depth;
            ++at_;
        } while (depth > 0);
    }

    // `{ Name = value; Name[1] = value; ... }`, the values kept as their tokens.
    std::vector<State> StateBlock() {
        std::vector<State> states;
        Expect("{");
        while (!Accept("}")) {
            if (AtEnd()) Fail("expected '}' before the end of the file");
            State st;
            st.pos = Cur().pos;
            st.name = Identifier("a state name");
            if (Accept("[")) {
                if (Cur().kind != Tok::Number) Fail("expected a state index, found " + Found());
                // The index becomes part of the name, as in "Name[1]".
                st.name += "[" + t_[at_++].text + "]";
                Expect("]");
            }
            Expect("=");
            int depth = 0;
            // The value runs to the first ';' outside parentheses and braces. A closing bracket
            // that was not opened in the value means that the ';' is missing.
            while (!(depth == 0 && Is(";"))) {
                if (AtEnd()) Fail("expected ';' after the value of state " + st.name);
                if (Is("(") || Is("{")) ++depth;
                if (Is(")") || Is("}")) {
                    if (depth == 0) Fail("expected ';' after the value of state " + st.name + ", found " + Found());
                    --depth;
                }
                // Tokens are joined with single spaces, whatever the source had: <tex> is stored
                // as "< tex >". Code that reads the value must expect this form.
                st.value += (st.value.empty() ? "" : " ") + Cur().text;
                ++at_;
            }
            if (st.value.empty()) diag_.Error(Cur().pos, "state " + st.name + " has no value");
            Expect(";");
            states.push_back(st);
        }
        return states;
    }

    // technique [name] [<annotations>] { pass [name] [<annotations>] { states } ... }
    void TechniqueBlock() {
        Technique t;
        t.pos = Cur().pos;
        ++at_;
        if (Cur().kind == Tok::Identifier) t.name = Identifier("a technique name");
        SkipAnnotations();
        Expect("{");
        while (!Accept("}")) {
            if (AtEnd()) Fail("expected '}' before the end of the file");
            Technique::Pass p;
            p.pos = Cur().pos;
            if (!AcceptWord("pass") && !AcceptWord("Pass")) Fail("expected 'pass' in technique, found " + Found());
            if (Cur().kind == Tok::Identifier) p.name = Identifier("a pass name");
            SkipAnnotations();
            p.states = StateBlock();
            t.passes.push_back(std::move(p));
        }
        Accept(";");
        module_.techniques.push_back(std::move(t));
    }

    void FunctionRest(const Type& ret, const std::string& name, const Pos& pos) {
        Function f;
        f.pos = pos;
        f.name = name;
        f.ret = ret;
        Expect("(");
        // (void) means no parameters, just like (). The look at the next token tells it from a
        // parameter that wrongly has the type void.
        if (!Is(")") && !(IsWord("void") && Ahead(1).text == ")")) {
            do {
                Qualifiers q;
                ParseQualifiers(q);
                const Type type = ParseType();
                const Pos p = Cur().pos;
                VarDecl d;
                d.pos = p;
                d.name = Identifier("a parameter name");
                d.type = ArraySuffix(type);
                d.isUniform = q.isUniform;
                d.rowMajor = q.rowMajor || (rowMajorDefault_ && !q.columnMajor);
                d.isConst = q.isConst;
                // Without a direction a parameter is an input. "out" alone gives out only, while
                // "inout", or "in out", gives both.
                d.in = q.in || !q.out;
                d.out = q.out;
                Annotations(d);
                if (Accept("=")) d.init = Assignment();
                f.params.push_back(std::move(d));
            } while (Accept(","));
        } else {
            AcceptWord("void");
        }
        Expect(")");
        if (Accept(":")) f.semantic = Identifier("a semantic");
        const int before = diag_.Errors();
        // A ';' instead of a body makes this a prototype, whose body stays null.
        if (!Accept(";")) f.body = Block();
        // Block recovers from errors and returns a tree that lacks the failed statements, so the
        // mark is needed to tell such a body from a complete one.
        f.broken = diag_.Errors() > before;
        module_.functions.push_back(std::move(f));
    }

    // >> Statements

    StmtP Block() {
        auto s = std::make_unique<Stmt>();
        s->kind = Stmt::Block;
        s->pos = Cur().pos;
        Expect("{");
        while (!Accept("}")) {
            if (AtEnd()) Fail("expected '}' before the end of the file");
            // Once no more errors are taken, each enclosing block throws in turn until Run sees
            // the same and stops.
            if (diag_.Full()) throw ParseError{};
            try {
                s->stmts.push_back(Statement());
            } catch (const ParseError&) {
                // The failed statement is left out and the next one is read, so one body can
                // report several errors.
                SkipStatement();
            }
        }
        return s;
    }

    // [unroll], [loop], [branch], [flatten], [unroll(4)]: how an if or a loop is to be compiled.
    std::vector<Attribute> Attributes() {
        std::vector<Attribute> list;
        // A statement cannot start with an index, so '[' before a name is an attribute here.
        // Several may follow one another.
        while (Is("[") && Ahead(1).kind == Tok::Identifier) {
            ++at_;
            Attribute a;
            a.pos = Cur().pos;
            a.name = Cur().text;
            ++at_;
            if (Accept("(")) {
                if (Cur().kind == Tok::Number) {
                    const double v = std::strtod(Cur().text.c_str(), nullptr);
                    // The range check comes before the conversion, as a double beyond the range of
                    // int has no defined result: [unroll(4)] stores 4, 1e12 stores -1.
                    a.count = v >= 0 && v < 1e9 ? int(v) : -1;
                }
                while (!AtEnd() && !Is(")")) ++at_;
                Expect(")");
            }
            Expect("]");
            list.push_back(a);
        }
        return list;
    }

    bool StartsDeclaration() const {
        if (Cur().kind != Tok::Identifier) return false;
        if (IsQualifier(Cur().text)) return true;
        // Two names in a row: a declaration, whose type name ParseType may not know.
        if (Ahead(1).kind == Tok::Identifier && Cur().text != "struct") return true;
        if (!IsTypeName(Cur())) return false;
        // float4(...) is a constructor, not a declaration.
        if ((Cur().text == "vector" || Cur().text == "matrix") && Ahead(1).text == "<") return true;
        return Ahead(1).kind == Tok::Identifier || Cur().text == "struct";
    }

    StmtP Statement() {
        // Bodies of ifs and loops and the statements of a block all come back through here, so
        // this is the place where their nesting is counted.
        const Nest nest(*this);
        std::vector<Attribute> attributes = Attributes();
        auto s = std::make_unique<Stmt>();
        s->pos = Cur().pos;
        s->attributes = std::move(attributes);
        if (Is("{")) return Block();
        if (Accept(";")) return s;
        // The keywords have to be tried before SimpleStatement: "return x" is two names in a row
        // and would be read as a declaration of x.
        if (AcceptWord("if")) {
            s->kind = Stmt::If;
            Expect("(");
            s->expr = Expression();
            Expect(")");
            s->body = Statement();
            // The inner statement is read first and takes the else, so in "if (a) if (b) x; else
            // y;" the else belongs to b.
            if (AcceptWord("else")) s->elseBody = Statement();
            return s;
        }
        if (AcceptWord("for")) {
            s->kind = Stmt::For;
            Expect("(");
            // SimpleStatement consumes its own ';', and the other branch takes the bare one.
            // Either way the condition comes next; the condition and the step stay null when left
            // out.
            if (!Is(";")) s->init = SimpleStatement();
            else Expect(";");
            if (!Is(";")) s->expr = Expression();
            Expect(";");
            if (!Is(")")) s->step = Expression();
            Expect(")");
            s->body = Statement();
            return s;
        }
        if (AcceptWord("while")) {
            s->kind = Stmt::While;
            Expect("(");
            s->expr = Expression();
            Expect(")");
            s->body = Statement();
            return s;
        }
        if (AcceptWord("do")) {
            s->kind = Stmt::DoWhile;
            s->body = Statement();
            if (!AcceptWord("while")) Fail("expected 'while' after the body of do, found " + Found());
            Expect("(");
            s->expr = Expression();
            Expect(")");
            Expect(";");
            return s;
        }
        if (AcceptWord("return")) {
            s->kind = Stmt::Return;
            // A null expression marks a return without a value.
            if (!Is(";")) s->expr = Expression();
            Expect(";");
            return s;
        }
        if (AcceptWord("break")) {
            s->kind = Stmt::Break;
            Expect(";");
            return s;
        }
        if (AcceptWord("continue")) {
            s->kind = Stmt::Continue;
            Expect(";");
            return s;
        }
        if (AcceptWord("discard")) {
            s->kind = Stmt::Discard;
            Expect(";");
            return s;
        }
        return SimpleStatement();
    }

    // A declaration or an expression, with its ';'.
    StmtP SimpleStatement() {
        auto s = std::make_unique<Stmt>();
        s->pos = Cur().pos;
        if (StartsDeclaration()) {
            s->kind = Stmt::Decl;
            Qualifiers q;
            ParseQualifiers(q);
            if (q.isUniform || q.in || q.out) diag_.Error(s->pos, "a local variable cannot be uniform, in or out");
            const Type type = ParseType();
            do {
                const Pos p = Cur().pos;
                const std::string n = Identifier("a variable name");
                // The inner handler keeps the declarations read so far. Letting the error go on to
                // Block would drop the whole statement, and each later use of its variables would
                // be reported too.
                try {
                    s->decls.push_back(Declarator(q, type, n, p));
                } catch (const ParseError&) {
                    // Declared all the same, so that its uses report nothing more.
                    VarDecl d;
                    d.pos = p;
                    d.name = n;
                    d.type = type;
                    d.type.invalid = true;
                    s->decls.push_back(std::move(d));
                    SkipStatement();
                    return s;
                }
            } while (Accept(","));
            Expect(";");
            return s;
        }
        s->kind = Stmt::ExprStmt;
        s->expr = Expression();
        Expect(";");
        return s;
    }

    // >> Expressions

    ExprP Make(Expr::Kind kind, const Pos& pos, const std::string& text = "") {
        auto e = std::make_unique<Expr>();
        e->kind = kind;
        e->pos = pos;
        e->text = text;
        return e;
    }

    ExprP Expression() {
        // Used where a comma may join expressions: statements, conditions, parentheses and
        // indices. Argument lists and initialisers call Assignment, as the comma separates there.
        // "a, b, c" becomes ((a, b), c).
        ExprP e = Assignment();
        while (Is(",")) {
            // The comma operator: both sides run, the right one gives the value.
            const Pos pos = Cur().pos;
            ++at_;
            ExprP c = Make(Expr::Binary, pos, ",");
            c->args.push_back(std::move(e));
            c->args.push_back(Assignment());
            e = std::move(c);
        }
        return e;
    }

    ExprP InitList() {
        const Nest nest(*this);
        ExprP e = Make(Expr::InitList, Cur().pos);
        Expect("{");
        while (!Accept("}")) {
            // Inner braces become lists of their own, so the tree keeps the grouping of the
            // source.
            e->args.push_back(Is("{") ? InitList() : Assignment());
            // A comma before the closing brace is allowed: after "1, 2," the loop finds '}' and
            // stops. Empty braces give an empty list.
            if (!Accept(",")) {
                Expect("}");
                break;
            }
        }
        return e;
    }

    // Counts the nesting while a parse function runs.
    struct Nest {
        Parser& p;
        explicit Nest(Parser& parser) : p(parser) {
            // Assignment and Unary both count, so one pair of parentheses costs two levels, and
            // the limit of 200 is reached at about 100 nested pairs.
            if (++p.depth_ > kMaxNesting) {
                // Undone by hand, because the destructor does not run when the constructor throws.
                // Otherwise the count would stay too high for the rest of the source.
                --p.depth_;
                p.Fail("the code nests too deeply");
            }
        }
        ~Nest() { --p.depth_; }
    };

    ExprP Assignment() {
        const Nest nest(*this);
        ExprP left = Ternary();
        static const char* const kOps[] = {"=", "+=", "-=", "*=", "/=", "%="};
        for (const char* op : kOps) {
            if (!Is(op)) continue;
            ExprP e = Make(Expr::Assign, Cur().pos, op);
            ++at_;
            e->args.push_back(std::move(left));
            // Calls itself for the right side, so a = b = c becomes a = (b = c). Whether the left
            // side can be assigned to is not checked here.
            e->args.push_back(Assignment());
            return e;
        }
        return left;
    }

    ExprP Ternary() {
        ExprP c = Binary(0);
        if (!Is("?")) return c;
        ExprP e = Make(Expr::Ternary, Cur().pos, "?");
        ++at_;
        e->args.push_back(std::move(c));
        // The arguments are condition, value if true, value if false, in this order. The last one
        // may hold another '?', so a ? b : c ? d : e groups to the right.
        e->args.push_back(Assignment());
        Expect(":");
        e->args.push_back(Assignment());
        return e;
    }

    ExprP Binary(int level) {
        // From weakest to strongest; the index is the level, and past the last one Unary takes
        // over. Moving a row changes how expressions group.
        static const std::vector<std::vector<const char*>> kLevels = {
            {"||"}, {"&&"}, {"|"}, {"^"}, {"&"}, {"==", "!="}, {"<", ">", "<=", ">="}, {"<<", ">>"}, {"+", "-"}, {"*", "/", "%"}};
        if (level == int(kLevels.size())) return Unary();
        ExprP left = Binary(level + 1);
        for (;;) {
            const char* found = nullptr;
            for (const char* op : kLevels[std::size_t(level)])
                if (Is(op)) found = op;
            if (!found) return left;
            ExprP e = Make(Expr::Binary, Cur().pos, found);
            ++at_;
            e->args.push_back(std::move(left));
            // The right side is read one level stronger, and the loop then wraps the result: a - b
            // - c becomes (a - b) - c, while in a + b * c the right side of '+' is already b * c.
            e->args.push_back(Binary(level + 1));
            left = std::move(e);
        }
    }

    ExprP Unary() {
        const Nest nest(*this);
        static const char* const kOps[] = {"-", "+", "!", "~", "++", "--"};
        for (const char* op : kOps) {
            if (!Is(op)) continue;
            ExprP e = Make(Expr::Unary, Cur().pos, op);
            ++at_;
            e->args.push_back(Unary());
            return e;
        }
        // (type) value
        if (Is("(") && IsTypeName(Ahead(1)) && Ahead(1).text != "struct") {
            // A parenthesis before a type may also open a constructor call: in (float3(1, 2, 3))
            // the type is followed by '(' and not by ')'. The position then goes back, and Primary
            // reads it as an expression in parentheses.
            const std::size_t save = at_;
            const Pos pos = Cur().pos;
            ++at_;
            Type type = ParseType();
            if (Accept(")")) {
                ExprP e = Make(Expr::Cast, pos);
                e->type = type;
                // The cast binds to the next unary expression only: (float3)v * 2 casts v and then
                // multiplies.
                e->args.push_back(Unary());
                return e;
            }
            at_ = save;
        }
        return Postfix(Primary());
    }

    ExprP Postfix(ExprP e) {
        for (;;) {
            // Runs before each suffix is looked for, so the expression just finished covers its
            // last token, such as the ']' of an index.
            Extend(*e);
            const Pos pos = Cur().pos;
            if (Accept(".")) {
                ExprP m = Make(Expr::Member, pos, Identifier("a member or swizzle"));
                m->args.push_back(std::move(e));
                e = std::move(m);
            } else if (Accept("[")) {
                ExprP i = Make(Expr::Index, pos);
                // The object comes first, the index second. For m[1][2] the loop makes the result
                // of m[1] the object of the second index.
                i->args.push_back(std::move(e));
                i->args.push_back(Expression());
                Expect("]");
                e = std::move(i);
            } else if (Is("++") || Is("--")) {
                ExprP p = Make(Expr::Postfix, pos, Cur().text);
                ++at_;
                p->args.push_back(std::move(e));
                e = std::move(p);
            } else {
                return e;
            }
        }
    }

    void Arguments(Expr& e) {
        Expect("(");
        if (Accept(")")) return;
        do e.args.push_back(Assignment());
        while (Accept(","));
        Expect(")");
    }

    ExprP Primary() {
        // A reference into the token list, not to the current position, so it still names this
        // token after at_ has moved on.
        const Token& t = Cur();
        if (t.kind == Tok::Number) return Number();
        if (Accept("(")) {
            ExprP e = Expression();
            Expect(")");
            return e;
        }
        if (t.kind == Tok::Identifier) {
            if (t.text == "true" || t.text == "false") {
                ExprP e = Make(Expr::Literal, t.pos);
                e->isBool = true;
                e->number = t.text == "true" ? 1 : 0;
                ++at_;
                return e;
            }
            // Types come before plain names, so float4(...) becomes a constructor and not a call
            // to a function of that name.
            if (IsTypeName(t) && t.text != "struct") {
                const Pos pos = t.pos;
                ExprP e = Make(Expr::Construct, pos);
                e->type = ParseType();
                if (!Is("(")) Fail("expected '(' after the type " + e->type.Name() + ", found " + Found());
                Arguments(*e);
                return e;
            }
            ExprP e = Make(Expr::Name, t.pos, t.text);
            ++at_;
            if (Is("(")) {
                // The name stays in text and the kind changes. Only a name directly before the
                // parenthesis can be called.
                e->kind = Expr::Call;
                Arguments(*e);
            }
            return e;
        }
        Fail("expected an expression, found " + Found());
    }

    ExprP Number() {
        const Token& t = t_[at_++];
        ExprP e = Make(Expr::Literal, t.pos);
        std::string s = t.text;
        // Has to be known first: in 0x1F the F is a digit and not a float suffix, and in 0xE0 the
        // E is no exponent.
        const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
        const bool floating = !hex && (s.find_first_of(".eE") != std::string::npos || s.back() == 'f' || s.back() == 'F' ||
                                       s.back() == 'h' || s.back() == 'H');
        char* end = nullptr;
        if (floating) {
            e->number = std::strtod(s.c_str(), &end);
            // One suffix letter is passed over, and whatever is left after it makes the number bad
            // below.
            if (*end == 'f' || *end == 'F' || *end == 'h' || *end == 'H' || *end == 'l' || *end == 'L') ++end;
        } else {
            e->isInt = true;
            // strtoull sets errno on overflow but does not clear it on success, so an old value
            // would be taken for an overflow here.
            errno = 0;
            // Base 0 follows the prefix: 0x10 is 16, 010 is 8 and 10 is 10. The double that holds
            // the result stores any 32-bit integer exactly.
            const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
            e->number = double(v);
            while (*end == 'u' || *end == 'U' || *end == 'l' || *end == 'L') ++end;
            // Integers have 32 bits; unsigned ones reach 4294967295.
            if (!*end && (errno == ERANGE || v > 0xFFFFFFFFull)) {
                diag_.Error(t.pos, "the integer " + s + " does not fit in 32 bits");
                return e;
            }
        }
        // 1e400 becomes infinite and is a bad number, while 1e39 is finite as a double but too
        // large for a float. Neither throws: the literal stays in the tree, and parsing goes on.
        if (*end || !std::isfinite(e->number)) diag_.Error(t.pos, "bad number '" + s + "'");
        else if (std::fabs(e->number) > 3.402823466e38) diag_.Error(t.pos, "the number " + s + " is too large for a float");
        return e;
    }

    const std::vector<Token>& t_;
    // Index of the next unread token.
    std::size_t at_ = 0;
    // Current nesting, changed by Nest alone, which restores it when an error unwinds.
    int depth_ = 0;
    bool rowMajorDefault_ = false;  // #pragma pack_matrix(row_major)
    Module& module_;
    Diagnostics& diag_;
    // Structs by name, for looking up types. The module owns the definitions, or the StructDef
    // would not outlast the parser.
    std::map<std::string, const StructDef*> structs_;
    std::vector<std::string> declaring_;  // names of the top-level declaration being read
};

}  // namespace

// Fills the module from one token list, and ParseError does not leave Run. A module with errors is
// still filled as far as it could be read, so check broken or the diagnostics before relying on
// it.
void Parse(const std::vector<Token>& tokens, Module& module, Diagnostics& diagnostics) {
    Parser p(tokens, module, diagnostics);
    p.Run();
}

}  // namespace standin::hlsl
