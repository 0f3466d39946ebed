// The compiler's front end: tokens, the preprocessor, the syntax tree and the parser.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "compiler.h"

namespace standin::hlsl {

struct Pos {
    int file = -1;  // index into Diagnostics::files
    int line = 0, column = 0;
    int span = 0;   // columns of the token or expression, for the range under a caret
};

// Every error and warning of a compilation, with the files they point into. The same message at the
// same place is kept once (a function called twice is checked twice).
class Diagnostics {
public:
    std::vector<std::string> files;
    std::vector<Diagnostic> list;
    std::vector<Diagnostic> notes;  // remarks that do not stop the compilation
    std::map<int, Pos> includedFrom;  // file -> the #include that first read it
    bool warningsAsErrors = false;
    void Error(const Pos& pos, const std::string& message);
    void Warning(const Pos& pos, const std::string& message);
    void Note(const Pos& pos, const std::string& message);  // a remark of its own
    // A note under the error or warning before it, dropped with it.
    void Explain(const Pos& pos, const std::string& message);
    bool Any() const { return errors_ > 0; }  // errors, that is
    bool Full() const { return errors_ >= 100; }  // enough to stop looking
    int Errors() const { return errors_; }

private:
    bool Add(const Pos& pos, const std::string& message, Severity severity);
    int errors_ = 0, warnings_ = 0, notes_ = 0;
    bool dropNotes_ = false;
};

// How deep a recursive function is while it runs, so that hostile input cannot exhaust the stack.
class Depth {
public:
    explicit Depth(int& counter) : counter_(++counter) {}
    ~Depth() { --counter_; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
    int Value() const { return counter_; }

private:
    int& counter_;
};

enum class Tok { Identifier, Number, String, Punct, End };

struct Token {
    Tok kind = Tok::End;
    std::string text;
    Pos pos;
    bool lineStart = false;  // first token on its line (for directives)
};

// Lexes and preprocesses `source` (#define, #undef, #if/#ifdef/#ifndef/#elif/#else/#endif, #include,
// #error; #pragma and #line are ignored). The result ends with one End token.
std::vector<Token> Preprocess(const std::string& path, const std::string& source, const Options& options,
                              const FileReader& reader, Diagnostics& diagnostics);

// >> Types

enum class Base { Void, Bool, Int, Float, Sampler, Struct, Texture, String };
enum class Shape { Scalar, Vector, Matrix };
enum class SamplerKind { Any, Tex1D, Tex2D, Tex3D, Cube };

struct StructDef;

struct Type {
    Base base = Base::Void;
    Shape shape = Shape::Scalar;
    int rows = 1, cols = 1;  // vector: 1 x n; matrix: rows x cols
    SamplerKind sampler = SamplerKind::Any;
    const StructDef* st = nullptr;
    int arrayLength = 0;     // 0: not an array
    bool invalid = false;    // named wrongly: its errors were reported, its uses report no more

    static Type Scalar(Base b) { return Type{b, Shape::Scalar, 1, 1, SamplerKind::Any, nullptr, 0}; }
    static Type Vector(Base b, int n) {
        return n == 1 ? Scalar(b) : Type{b, Shape::Vector, 1, n, SamplerKind::Any, nullptr, 0};
    }
    static Type Matrix(Base b, int r, int c) { return Type{b, Shape::Matrix, r, c, SamplerKind::Any, nullptr, 0}; }
    bool IsNumeric() const { return arrayLength == 0 && (base == Base::Bool || base == Base::Int || base == Base::Float); }
    bool IsArray() const { return arrayLength > 0; }
    Type Element() const {
        Type t = *this;
        t.arrayLength = 0;
        return t;
    }
    int Width() const { return rows * cols; }  // components of one numeric value
    // Numeric components of the whole value (samplers count 0), kMaxComponents + 1 for any more.
    int Components() const;
    std::string Name() const;
    bool operator==(const Type& o) const;
    bool operator!=(const Type& o) const { return !(*this == o); }
};

struct Member {
    std::string name;
    Type type;
    std::string semantic;
    Pos pos;
};

// Numeric components one value of a type may have: the largest array of float4 fits.
constexpr long long kMaxComponents = 1 << 18;

struct StructDef {
    std::string name;
    std::vector<Member> members;
    long long components = 0;  // of one value, worked out once when the struct is defined
};

// >> Syntax tree

struct Expr;
using ExprP = std::unique_ptr<Expr>;

struct Expr {
    enum Kind { Literal, Name, Unary, Postfix, Binary, Assign, Ternary, Call, Construct, Cast, Member, Index, InitList };
    Kind kind = Literal;
    Pos pos;
    std::string text;  // operator, name, member or swizzle
    double number = 0;
    bool isInt = false, isBool = false;  // literal kinds (else float)
    Type type;                           // Construct, Cast
    std::vector<ExprP> args;             // operands, arguments, initialiser items
    Expr() = default;
    Expr(const Expr&) = delete;
    Expr& operator=(const Expr&) = delete;
    ~Expr();  // without recursion: a long chain of operators nests as deeply as it is long
};

struct Stmt;
using StmtP = std::unique_ptr<Stmt>;

struct Register {
    char set = 0;  // 'c', 's', 'i', 'b' or 0 for none
    int index = 0;
    Pos pos;
};

// One `Name = value;` of a sampler_state block or a pass, kept as written.
struct State {
    Pos pos;
    std::string name;
    std::string value;  // the tokens of the value, joined by spaces
};

struct VarDecl {
    Pos pos;
    std::string name;
    Type type;
    ExprP init;
    std::string text;  // the value of a string
    std::string semantic;
    Register reg;
    bool isStatic = false, isConst = false, isUniform = false;
    bool rowMajor = false;        // column-major unless row_major was written
    bool in = true, out = false;  // parameter direction
    bool hasStates = false;       // initialised by a sampler_state block
    std::vector<State> states;
};

// [branch], [flatten], [loop], [unroll], [unroll(n)], [fastopt] before an if or a loop.
struct Attribute {
    std::string name;
    int count = -1;  // [unroll(n)]
    Pos pos;
};

struct Stmt {
    enum Kind { ExprStmt, Decl, Block, If, For, While, DoWhile, Return, Break, Continue, Discard, Empty };
    Kind kind = Empty;
    Pos pos;
    ExprP expr;                 // ExprStmt, Return, condition of If/While/DoWhile/For
    ExprP step;                 // For
    StmtP init, body, elseBody; // For init; bodies
    std::vector<StmtP> stmts;   // Block
    std::vector<VarDecl> decls; // Decl
    std::vector<Attribute> attributes;
};

struct Function {
    Pos pos;
    std::string name;
    Type ret;
    std::string semantic;
    std::vector<VarDecl> params;
    StmtP body;  // null for a declaration without a body
    bool broken = false;  // its body had syntax errors: some statements are missing
};

// An effect's technique, which a compilation for one shader model only notes.
struct Technique {
    Pos pos;
    std::string name;
    struct Pass {
        Pos pos;
        std::string name;
        std::vector<State> states;
    };
    std::vector<Pass> passes;
};

struct Module {
    std::vector<std::unique_ptr<StructDef>> structs;
    std::vector<Technique> techniques;
    std::vector<VarDecl> globals;
    std::vector<Function> functions;
    bool broken = false;         // syntax errors were reported
    bool tooLarge = false;       // a type has more than kMaxComponents: nothing can be laid out
    std::set<std::string> lost;  // names whose declarations could not be read
};

void Parse(const std::vector<Token>& tokens, Module& module, Diagnostics& diagnostics);

// Warnings about the source as written (local variables never used).
void CheckSource(const Module& module, Diagnostics& diagnostics);

}  // namespace standin::hlsl
