// Evaluates the entry function into the operation graph. Calls are inlined. An if whose condition is
// known when compiling runs one branch; any other runs both and selects each variable's result, or
// (shader model 3, [branch]) becomes a branch. Loops are unrolled, or (shader model 3: [loop], a
// count known only when running or a large one) lowered once into a loop of the shader's own.
// return, break and continue under flattened conditions become flags that guard every later
// assignment; in a loop of the shader's own, break and return leave it.
//
// The lowerer: one class, its work in files by job:
//   lower.cpp              the run, the graph helpers, scopes, globals and uniforms, the entry's
//                          signature and the budgets
//   lower_types.cpp        conversions and the rules of types
//   lower_flow.cpp         statements, function bodies, ifs and loops
//   lower_expressions.cpp  expressions, places and calls of the source's functions
//   lower_intrinsics.cpp   the intrinsic functions: their table and bodies
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ir.h"

namespace standin::hlsl::lowering {

constexpr int kMaxUnrolledIterations = 1024;
constexpr int kUnrollSmall = 64;            // loops of a known count up to this are unrolled unless [loop] says
constexpr int kMaxRolledIterations = 255;   // what rep and loop count to
constexpr std::size_t kMaxNodes = 1 << 18;
constexpr int kMaxDepth = 1000;  // nested evaluations (calls times expression depth), for the stack's sake
constexpr int kMaxCallDepth = 32;
constexpr int kMaxChoices = 256;  // elements an index unknown when compiling may pick from
// Budgets of the whole compilation for what unrolling and inlining multiply: each is told once, by
// what grew, and ends the run well within a second.
constexpr long kMaxTotalIterations = 1 << 16;     // of all unrolled loops, nests and inlined copies included
constexpr long kMaxInlinedCalls = 1 << 14;
constexpr long kMaxEvaluations = 1 << 19;         // expressions evaluated
constexpr long kMaxVariableComponents = 1 << 22;  // held by all variables together

struct LowerError {};  // gives up on the current statement after it was reported

using FlowStep = Step;  // the class below has a Step of its own

struct Value {
    Type type;
    Comps comps;
    int sampler = -1;  // a sampler value: its uniform
};

struct Var {
    int id = 0;  // the order it was made in
    std::string name;
    Type type;
    Comps comps;
    int sampler = -1;
    bool constant = false;  // const and uniform values cannot be assigned
    bool uniform = false;
    bool flag = false;      // a flag of the control flow
    std::vector<bool> unset;  // components not yet given a value, for a variable declared without one
};

// Values of variables, kept in the order the variables were made so that what is built from them
// (selects, phis, their steps) does not depend on where the variables lie in memory.
struct ByVarCreation {
    bool operator()(const Var* a, const Var* b) const { return a->id < b->id; }
};
using VarValues = std::map<Var*, Comps, ByVarCreation>;

// Where an assignment lands: components of one variable.
struct Place {
    Var* var = nullptr;
    std::vector<int> index;  // into var->comps
    Type type;
    // An element picked by a value known only when running: `index` for each element it may be.
    std::vector<std::vector<int>> choices;
    Comp selector;
    // The picked components of a place.
    Place Narrow(const std::vector<int>& pick, const Type& t) const {
        Place r;
        r.var = var;
        r.type = t;
        r.selector = selector;
        if (choices.empty())
            for (int k : pick) r.index.push_back(index[std::size_t(k)]);
        for (const auto& c : choices) {
            r.choices.emplace_back();
            for (int k : pick) r.choices.back().push_back(c[std::size_t(k)]);
        }
        return r;
    }
};

struct Semantic {
    bool ok = false;
    int usage = 0, index = 0;
    bool vpos = false, vface = false, depth = false;
};

Semantic ParseSemantic(const std::string& text);

class Lowerer {
public:
    Lowerer(const Module& module, const Options& options, Shader& shader, Diagnostics& diag)
        : module_(module), options_(options), sh_(shader), g_(shader.graph), diag_(diag) {}

    void Run();

    // Makes this a checker of functions that nothing called.
    void StartChecking();
    std::size_t GraphSize() const { return g_.Size(); }

    // Checks a function that nothing called, as if called with values unknown when compiling.
    void Check(const Function& f);

    // The functions whose bodies were checked.
    const std::set<const Function*>& Reached() const { return reached_; }

private:
    // >> Errors

    [[noreturn]] void Fail(const Pos& pos, const std::string& message);
    // Gives up on the statement without a message: its cause was reported already.
    [[noreturn]] void Quiet();
    Var* Named(const Expr& e);

    bool Pixel() const { return sh_.pixel; }
    bool Sm3() const { return sh_.major == 3; }

    // >> Graph helpers

    Comp K(float v) { return g_.Constant(v); }
    Comps Ks(float v, int n) { return Comps(std::size_t(n), K(v)); }
    static Operand O(const Comps& c, bool neg = false) { return Operand{c, neg}; }
    void Grow();
    Comps Alu(Op op, int width, std::vector<Operand> src);
    Comps Neg(const Comps& a) { return Alu(Op::Neg, int(a.size()), {O(a)}); }
    Comps AddC(const Comps& a, const Comps& b) { return Alu(Op::Add, int(std::max(a.size(), b.size())), {O(a), O(b)}); }
    Comps SubC(const Comps& a, const Comps& b) { return Alu(Op::Add, int(std::max(a.size(), b.size())), {O(a), O(b, true)}); }
    Comps MulC(const Comps& a, const Comps& b) { return Alu(Op::Mul, int(std::max(a.size(), b.size())), {O(a), O(b)}); }
    Comps MadC(const Comps& a, const Comps& b, const Comps& c);
    // Per-component operations through a scalar instruction.
    Comps Scalar(Op op, const Comps& a, const Comps* b = nullptr);
    Comps Dot(const Comps& a, const Comps& b) { return Alu(Op::Dot, 1, {O(a), O(b)}); }

    // Booleans are 0 and 1.
    Comps Lt(const Comps& a, const Comps& b);
    Comps Ge(const Comps& a, const Comps& b);
    Comps Eq(const Comps& a, const Comps& b, bool equal);
    Comps Not(const Comps& a) { return AddC(Ks(1, 1), Neg(a)); }
    Comps ToBool(const Comps& a) { return Eq(a, Ks(0, 1), false); }
    // cond ? a : b per component, cond being 0 or 1.
    Comps Select(const Comps& cond, const Comps& a, const Comps& b);
    static std::string Number(float f);
    static bool AllValue(const Comps& c, float v);
    Comps And(const Comps& a, const Comps& b) { return MulC(a, b); }
    Comps Or(const Comps& a, const Comps& b) { return Alu(Op::Max, int(std::max(a.size(), b.size())), {O(a), O(b)}); }
    Comps Trunc(const Comps& x);
    Comps Floor(const Comps& x) { return SubC(x, Alu(Op::Frc, int(x.size()), {O(x)})); }
    Comps Sqrt(const Comps& x) { return Scalar(Op::Rcp, Scalar(Op::Rsq, x)); }
    Comps Div(const Comps& a, const Comps& b);

    // >> Types and conversions

    static int Rank(Base b) { return b == Base::Bool ? 0 : b == Base::Int ? 1 : 2; }

    // Converts `v` to `to`, as an assignment, an argument or an explicit cast does.
    Value Convert(const Value& v, const Type& to, const Pos& pos, bool explicitCast = false);

    // The type both operands of an arithmetic operator become.
    Type Common(const Type& a, const Type& b, const Pos& pos, const char* op);
    static Type WithBase(Type t, Base b);
    Value Make(const Type& t, Comps c);
    Value FloatOf(const Value& v, const Pos& pos);

    // >> Scopes

    Var* NewVar(const std::string& name, const Type& type, const Pos& pos);
    Var* Find(const std::string& name);

    // >> Globals and uniforms

    // Register offset and component of each logical component of a uniform of `type`.
    void Layout(const Type& type, bool rowMajor, int base, std::vector<std::pair<int, int>>& out, int& size);

    void Globals();

    bool ConstantInit(const VarDecl& d, Value& out);

    void Global(const VarDecl& d);

    // A sampler_state block: its texture must exist, and the states are left to the application.
    void SamplerStates(const VarDecl& d);

    void AddUniform(const VarDecl& d, const std::string& name);

    // An initialiser: an expression or a brace list whose components fill the type in order.
    Value Initializer(const Expr& e, const Type& type);

    // >> Entry function

    void Entry(const Function& f);

    static Signature SignatureOf(const std::string& semantic, const Semantic& s, const Pos& pos);

    Comps InputValue(const Type& type, const std::string& semantic, const Pos& pos, const std::string& name);

    // `name` is "" for the return value; `unset` the components never given a value.
    void Outputs(const Type& type, const std::string& semantic, const Pos& pos, const Comps& comps, std::size_t at,
                 const std::string& name, const std::vector<bool>& unset);

    // >> Functions and control

    struct Frame {
        Var* ret = nullptr;      // the return value, if any
        Var* returned = nullptr; // 1 while the function has not returned
        const Function* function = nullptr;
    };
    // Loops run speculatively: after a break the later iterations still compute, with the values
    // they would have had, and the variables take at the loop's end the values they had when it
    // broke. So a counter stays a constant and the loop's end can be found when compiling.
    struct Loop {
        Var* running = nullptr;         // 1 until a break (unrolled loops)
        Var* next = nullptr;            // 1 until a break or continue, reset every iteration
        VarValues settled;  // what each variable written in the loop holds for real
        // A loop of the shader's own (rep or loop): its variables' phis; the branches that were
        // flattened around it do not decide its breaks.
        bool rolled = false;
        struct Carried {
            Var* var;
            std::size_t index;
            Node* phi;
        };
        std::vector<Carried> phis;
        std::size_t conditionsBase = 0;
        // A rolled loop's counter, when it takes start, start + stride, ... for `count` iterations.
        Node* counter = nullptr;
        int start = 0, stride = 0, count = -1;
    };

    // Flags whose product says whether the current statement runs. Assignments are guarded by all
    // but the loops' running flags; returns and discards by all of them.
    std::vector<Var*> flags_;
    std::vector<Frame> frames_;
    std::vector<Loop> loops_;
    // Variables written inside each dynamic branch, with their values before it.
    std::vector<VarValues> branches_;
    std::vector<Comp> conditions_;  // of the dynamic branches around the current statement
    std::vector<Test> conditionTests_;  // the same as comparisons
    bool terminated_ = false;  // the code here is not reached: a break or return left the loop before it
    int ifDepth_ = 0, loopDepth_ = 0;  // flow control of the shader's own around the current statement
    int phiGroups_ = 0;
    std::set<std::tuple<int, int, int>> ignored_;  // attributes told of

    Var* Flag(const std::string& name);

    Comp Alive(bool full = true);
    bool Dead();

    // Every write of a variable goes through here.
    void Write(Var* v, std::size_t index, Comp value);
    // Where the loop's iterations so far ran for real (`ran`), the variables' values are settled.
    void Settle(Loop& loop, Comp ran);
    void Store(const Place& p, const Comps& value, bool full = false);
    // Clears flags where the current statement runs (all judged before any of them changes).
    void Stop(const std::vector<Var*>& flags);

    void RunBody(const Function& f, Var* ret);

    // Whether every path through `s` ends in a return, as the code is written.
    static bool AlwaysReturns(const Stmt& s);

    void Statement(const Stmt& s);

    // Spends one of a budget; past it, the run ends with one error that names what grew.
    void Spend(long& spent, long budget, const Pos& pos, const std::string& what);

    void StatementBody(const Stmt& s);

    void Kill(const Comps& x, const Pos& pos);

    void Local(const VarDecl& d);

    // A condition as 0 or 1; with `test`, also as the comparison of two scalars that it is, or as
    // a test of the 0 or 1.
    Comp Condition(const Expr& e, Test* test = nullptr);

    // A scalar bool uniform that the application sets, read as itself.
    bool UniformBool(const Comp& c) const;

    static Test Inverse(Test t);

    // Runs `body` as one side of a dynamic branch; returns what it wrote, with the old values.
    VarValues Branch(const Stmt* body, bool& ended);

    static const Attribute* FindAttribute(const Stmt& s, const char* name);

    void If(const Stmt& s);

    // An attribute the model cannot follow, told once however often its code is lowered.
    void Ignored(const Attribute& a, const std::string& why);

    void Nesting(const Pos& pos, bool loop);

    void AssignStep(int block, Node* phi, Comp value);

    // An if that branches: each side is a block of its own, and each variable component the sides
    // leave different is a phi that both write.
    void BranchingIf(const Stmt& s, const Test& test);

    // The phis of a rolled loop take the variables' current values.
    void Commit(const Loop& loop);

    // Leaves a rolled loop where the current statement runs; the code after it here is not reached.
    void Exit(const Loop& loop, const Pos& pos, const Comp& alive);

    // How a loop is compiled: unrolled (by evaluating it) or as a loop of the shader's own.
    struct Plan {
        bool roll = false;
        int count = -1;        // iterations, when known when compiling
        int cap = kMaxUnrolledIterations;
        bool capped = false;   // [unroll(n)]: at most n iterations, and no error at n
        Var* counter = nullptr;  // the variable that counts, start, start + stride, ...
        int start = 0, stride = 0;
    };

    void LoopStatement(const Stmt& s);

    Plan PlanLoop(const Stmt& s);

    // for (i = A; i < B; i += S), A and S known when compiling and i not written in the body: i
    // counts A, A + S, ... (which the loop register can follow), and with B known too, the count,
    // found as the shader would count (in float).
    void Counted(const Stmt& s, Plan& p);

    // Whether evaluating `e` changes nothing.
    bool Pure(const Expr& e) const;

    // The names a statement may assign (the variables a rolled loop carries), and whether it returns.
    static const Expr* BaseName(const Expr* e);
    void Written(const Stmt& s, std::set<std::string>& names, bool& returns, std::set<const Function*>& seen) const;
    void WrittenBy(const Expr& e, std::set<std::string>& names, std::set<const Function*>& seen) const;

    // A loop of the shader's own: the body is lowered once into a block that rep or loop runs;
    // the variables it writes live in phis, which the end of each iteration and every break update.
    // A condition the count does not settle is a break at the top (or, for do-while, the bottom)
    // of a loop of kMaxRolledIterations.
    void RolledLoop(const Stmt& s, const Plan& plan);

    void RolledBody(const Stmt& s, const Plan& plan);

    void UnrolledLoop(const Stmt& s, const Plan& plan);

    // >> Expressions

    Value Eval(const Expr& e);

    void Step(const Place& p, const Value& old, float by, const Pos& pos);

    Value Unary(const Expr& e);

    Value Binary(const Expr& e);

    Value Arith(const std::string& op, Value a, Value b, const Pos& pos);

    Value Assign(const Expr& e);

    Value Read(const Place& p);
    // Whether `selector` is the counter of a rolled loop around the statement whose every value is
    // an element number below `elements`.
    bool CountsWithin(const Comp& selector, std::size_t elements) const;

    // A uniform array read with a vertex shader's address register: c[a0.x + n].
    bool Relative(const Place& p, Comps& out);

    Place Lvalue(const Expr& e);

    static int SwizzleIndex(char c);

    // A name, member, swizzle or element as components of a variable. A value that is not a
    // variable (a call's result) becomes a temporary variable.
    Place Access(const Expr& e);

    Value Construct(const Expr& e);

    // >> Calls

    Value Call(const Expr& e);

    static int ConversionCost(const Type& from, const Type& to);

    Value UserCall(const Expr& e, const std::vector<const Function*>& candidates);

    // >> Intrinsics

    // The models an intrinsic is available in.
    enum : unsigned { kVs2 = 1, kVs3 = 2, kPs2 = 4, kPs3 = 8, kAllModels = 15, kPixelModels = kPs2 | kPs3, kModel3 = kVs3 | kPs3 };
    unsigned Model() const { return Pixel() ? (Sm3() ? kPs3 : kPs2) : (Sm3() ? kVs3 : kVs2); }

    struct IntrinsicDef;

    // A call's arguments, evaluated (but for the places its out parameters name), with the checks
    // the lowerings share.
    struct Args {
        Lowerer& l;
        const Expr& e;
        std::vector<Value> a;
        const IntrinsicDef* def = nullptr;
        const std::string& Name() const { return e.text; }
        const Pos& At(std::size_t i) const { return e.args[i]->pos; }
        Value Numeric(std::size_t i) const {
            if (!a[i].type.IsNumeric()) l.Fail(At(i), Name() + " takes numbers, not " + a[i].type.Name());
            return l.FloatOf(a[i], At(i));
        }
        Value Vector(std::size_t i) const {
            Value v = Numeric(i);
            if (v.type.shape == Shape::Matrix) l.Fail(At(i), Name() + " takes a scalar or a vector, not " + v.type.Name());
            return v;
        }
        Value ScalarArg(std::size_t i) const {
            const Value v = Numeric(i);
            if (v.type.Width() != 1) l.Fail(At(i), Name() + " takes a scalar here, not " + v.type.Name());
            return v;
        }
        // Arguments first..first+n-1 converted to one type, as component-wise functions take them.
        std::vector<Value> Same(std::size_t n, std::size_t first = 0, bool vectors = false) const {
            std::vector<Value> v;
            for (std::size_t i = first; i < first + n; ++i) v.push_back(vectors ? Vector(i) : Numeric(i));
            Type t = v[0].type;
            for (std::size_t i = 1; i < v.size(); ++i) t = l.Common(t, v[i].type, e.pos, Name().c_str());
            for (Value& x : v) x = l.Convert(x, t, e.pos);
            return v;
        }
        // Where out parameter i writes, with `value` converted to its type.
        void Out(std::size_t i, const Value& value) const {
            const Place p = l.Lvalue(*e.args[i]);
            l.Store(p, l.Convert(value, p.type, At(i)).comps);
        }
    };

    using Lowering = Value (*)(Lowerer&, Args&);
    using Each = Comps (*)(Lowerer&, const Comps&);  // a component-wise function of one argument

    struct IntrinsicDef {
        std::string name;
        int minArgs, maxArgs;
        unsigned models;
        Lowering lower = nullptr;
        Each each = nullptr;
        unsigned outs = 0;                     // bit i: argument i is an out parameter
        const char* refusal = nullptr;         // why other models cannot have it, when not said by `models`
        SamplerKind kind = SamplerKind::Any;   // texture reads
        TexMode mode = TexMode::Plain;
    };

    static const std::map<std::string, IntrinsicDef>& Intrinsics();

    // The value of an intrinsic call.
    Value Intrinsic(const Expr& e);

    static int W(const Comps& x) { return int(x.size()); }
    Comps AbsC(const Comps& x) { return Alu(Op::Abs, W(x), {O(x)}); }
    Comps Frc(const Comps& x) { return Alu(Op::Frc, W(x), {O(x)}); }
    Comps MinC(const Comps& a, const Comps& b) { return Alu(Op::Min, int(std::max(a.size(), b.size())), {O(a), O(b)}); }
    Comps MaxC(const Comps& a, const Comps& b) { return Alu(Op::Max, int(std::max(a.size(), b.size())), {O(a), O(b)}); }
    // e^(k x) through exp2.
    Comps ExpE(const Comps& x, float k) { return Scalar(Op::Exp, MulC(x, {K(1.44269504f * k)})); }
    // sin (which = 1) or cos (0) of every component.
    Comps SinCosOf(const Comps& x, int which);

    // The nearest integer, halves to the even one.
    Comps Round(const Comps& x);

    static constexpr float kPi = 3.14159265f, kHalfPi = 1.57079633f;

    // atan2 per component, within 1.2e-5 rad: atan of min/max of |y| and |x| in [0, 1] by an odd
    // polynomial (Abramowitz and Stegun 4.4.49), then moved into the quadrant of (x, y).
    Comps Atan2(const Comps& y, const Comps& x);

    // acos per component, within 7e-5 rad: sqrt(1 - |x|) times a cubic in |x| (Abramowitz and
    // Stegun 4.4.45), mirrored for x < 0.
    Comps Acos(const Comps& x);

    // isfinite (0), isinf (1) or isnan (2): bools of the argument's shape. Infinities and NaNs are
    // the values for which x - x is not 0; NaNs those that compare false with themselves.
    Value Classify(Args& c, int which);

    // frexp(x, out e): x = m 2^e with 0.5 <= |m| < 1; 0 gives 0 and 0.
    Value Frexp(Args& c);

    // refract(i, n, eta): eta i - (eta dot(n, i) + sqrt(k)) n with k = 1 - eta^2 (1 - dot(n, i)^2);
    // 0 where k < 0 (total internal reflection).
    Value Refract(Args& c);

    // lit(n.l, n.h, m) = (1, max(n.l, 0), n.l < 0 or n.h < 0 ? 0 : n.h^m, 1).
    Value Lit(Args& c);

    Value AnyAll(Args& c, bool any);

    Value Determinant(Args& c);

    // cos and sin of one component, the argument first brought into [-pi, pi] as the instruction wants.
    Comps SinCos(const Comp& x);

    // Row-register-like: all components from one node (one register when emitted).
    static bool OneNode(const Comps& c);

    // result_j = v . lines[j], as dot products or, when the lines' transposes are registers, as
    // multiply-adds of the transposes.
    Comps Dots(const Comps& v, const std::vector<Comps>& lines);

    Value Mul(Value a, Value b, const Pos& pos);

    // tex1D/2D/3D/CUBE and their proj, bias, lod and grad forms (and the plain form with gradients).
    Value Texture(Args& c);

    const Module& module_;
    const Options& options_;
    Shader& sh_;
    Graph& g_;
    Diagnostics& diag_;
    std::map<std::string, std::vector<const Function*>> functions_;
    std::vector<std::map<std::string, Var*>> scopes_;
    std::deque<Var> vars_;
    void NewVarSlot() {
        vars_.emplace_back();
        vars_.back().id = int(vars_.size());
    }
    std::vector<std::size_t> loopFrameDepth_;
    int depth_ = 0;
    long iterationsSpent_ = 0, callsSpent_ = 0, evaluationsSpent_ = 0, componentsSpent_ = 0;
    bool exhausted_ = false;  // a budget ran out: nothing more is evaluated
    std::set<const Function*> unfinished_;  // reported for a path without return
    std::set<const Function*> reached_;
    bool checking_ = false;
    bool entryBroken_ = false;  // the entry function has syntax errors
    bool quieted_ = false;  // a statement was given up for an error reported before: what it wrote is not known  // a function nothing calls: what depends on unknown values is not an error
    Pos pos_;
};

}  // namespace standin::hlsl::lowering
