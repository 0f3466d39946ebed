// Evaluates the entry function into the operation graph. Calls are inlined. An if whose condition is
// known when compiling runs one branch; any other runs both and selects each variable's result, or
// (shader model 3, [branch]) becomes a branch. Loops are unrolled, or (shader model 3: [loop], a
// count known only when running or a large one) lowered once into a loop of the shader's own.
// return, break and continue under flattened conditions become flags that guard every later
// assignment; in a loop of the shader's own, break and return leave it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "d3d9/shader/program.h"
#include "d3d9/shader/tokens.h"
#include "ir.h"

namespace standin::hlsl {
namespace {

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
    std::string name;
    Type type;
    Comps comps;
    int sampler = -1;
    bool constant = false;  // const and uniform values cannot be assigned
    bool uniform = false;
    bool flag = false;      // a flag of the control flow
    std::vector<bool> unset;  // components not yet given a value, for a variable declared without one
};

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

Semantic ParseSemantic(const std::string& text) {
    std::string name;
    for (char c : text) name += char(std::toupper(static_cast<unsigned char>(c)));
    std::size_t digits = name.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
    Semantic s;
    s.index = digits < name.size() ? std::atoi(name.c_str() + digits) : 0;
    name.resize(digits);
    using namespace standin::shader;
    static const std::map<std::string, int> kUsages = {
        {"POSITION", kUsagePosition}, {"SV_POSITION", kUsagePosition}, {"BLENDWEIGHT", kUsageBlendWeight},
        {"BLENDINDICES", kUsageBlendIndices}, {"NORMAL", kUsageNormal}, {"PSIZE", kUsagePSize},
        {"TEXCOORD", kUsageTexCoord}, {"TANGENT", kUsageTangent}, {"BINORMAL", kUsageBinormal},
        {"TESSFACTOR", kUsageTessFactor}, {"POSITIONT", kUsagePositionT}, {"COLOR", kUsageColor},
        {"SV_TARGET", kUsageColor}, {"FOG", kUsageFog}, {"DEPTH", kUsageDepth}, {"SV_DEPTH", kUsageDepth},
        {"SAMPLE", kUsageSample}};
    if (name == "VPOS") s.vpos = s.ok = true;
    else if (name == "VFACE") s.vface = s.ok = true;
    const auto u = kUsages.find(name);
    if (u != kUsages.end()) {
        s.ok = s.index < 16;
        s.usage = u->second;
    }
    return s;
}

class Lowerer {
public:
    Lowerer(const Module& module, const Options& options, Shader& shader, Diagnostics& diag)
        : module_(module), options_(options), sh_(shader), g_(shader.graph), diag_(diag) {}

    void Run() {
        for (const Function& f : module_.functions) functions_[f.name].push_back(&f);
        scopes_.emplace_back();
        Globals();
        for (const Technique& t : module_.techniques)
            diag_.Note(t.pos, "technique" + (t.name.empty() ? std::string() : " '" + t.name + "'") + " ignored: a " + sh_.target +
                                  " compilation makes one shader, not an effect");
        const auto found = functions_.find(options_.entry);
        const Function* entry = nullptr;
        if (found != functions_.end())
            for (const Function* f : found->second)
                if (f->body) entry = f;
        if (!entry) {
            if (!module_.broken || !module_.lost.count(options_.entry))
                diag_.Error(Pos{0, 0, 0}, "no entry function '" + options_.entry + "' with a body");
            return;
        }
        Entry(*entry);
    }

    // Makes this a checker of functions that nothing called.
    void StartChecking() {
        checking_ = true;
        for (const Function& g : module_.functions) functions_[g.name].push_back(&g);
        scopes_.emplace_back();
        Globals();
    }
    std::size_t GraphSize() const { return g_.Size(); }

    // Checks a function that nothing called, as if called with values unknown when compiling.
    void Check(const Function& f) {
        scopes_.resize(1);  // the globals
        scopes_.emplace_back();
        for (const VarDecl& p : f.params) {
            try {
                Var* v = NewVar(p.name, p.type, p.pos);
                v->constant = p.isConst;
                if (p.type.invalid) continue;
                if (p.type.base == Base::Sampler && !p.type.IsArray()) {
                    UniformInfo u;
                    u.name = p.name;
                    u.type = p.type;
                    u.pos = p.pos;
                    v->sampler = int(sh_.uniforms.size());
                    sh_.uniforms.push_back(u);
                    continue;
                }
                for (std::size_t i = 0; i < v->comps.size(); ++i) {
                    if (i % 4 == 0) Grow();
                    v->comps[i] = {g_.InputNode(-1, 4), int(i % 4)};
                }
            } catch (const LowerError&) {
            }
        }
        Var* ret = nullptr;
        if (f.ret.base != Base::Void) {
            vars_.emplace_back();
            ret = &vars_.back();
            ret->type = f.ret;
            ret->comps = Ks(0, f.ret.Components());
        }
        RunBody(f, ret);
    }

    // The functions whose bodies were checked.
    const std::set<const Function*>& Reached() const { return reached_; }

private:
    // >> Errors

    [[noreturn]] void Fail(const Pos& pos, const std::string& message) {
        diag_.Error(pos, message);
        throw LowerError{};
    }
    // Gives up on the statement without a message: its cause was reported already.
    [[noreturn]] void Quiet() {
        quieted_ = true;
        throw LowerError{};
    }
    Var* Named(const Expr& e) {
        Var* v = Find(e.text);
        if (!v && module_.lost.count(e.text)) Quiet();
        if (!v) Fail(e.pos, "unknown name '" + e.text + "'");
        if (v->type.invalid) Quiet();
        return v;
    }

    bool Pixel() const { return sh_.pixel; }
    bool Sm3() const { return sh_.major == 3; }

    // >> Graph helpers

    Comp K(float v) { return g_.Constant(v); }
    Comps Ks(float v, int n) { return Comps(std::size_t(n), K(v)); }
    static Operand O(const Comps& c, bool neg = false) { return Operand{c, neg}; }
    void Grow() {
        if (g_.Size() <= kMaxNodes) return;
        if (!exhausted_) diag_.Error(pos_, "the shader is too large to compile (it needs more than " + std::to_string(kMaxNodes) + " operations)");
        exhausted_ = true;
        throw LowerError{};
    }
    Comps Alu(Op op, int width, std::vector<Operand> src) {
        Grow();
        return g_.Make(op, width, std::move(src));
    }
    Comps Neg(const Comps& a) { return Alu(Op::Neg, int(a.size()), {O(a)}); }
    Comps AddC(const Comps& a, const Comps& b) { return Alu(Op::Add, int(std::max(a.size(), b.size())), {O(a), O(b)}); }
    Comps SubC(const Comps& a, const Comps& b) { return Alu(Op::Add, int(std::max(a.size(), b.size())), {O(a), O(b, true)}); }
    Comps MulC(const Comps& a, const Comps& b) { return Alu(Op::Mul, int(std::max(a.size(), b.size())), {O(a), O(b)}); }
    Comps MadC(const Comps& a, const Comps& b, const Comps& c) {
        return Alu(Op::Mad, int(std::max({a.size(), b.size(), c.size()})), {O(a), O(b), O(c)});
    }
    // Per-component operations through a scalar instruction.
    Comps Scalar(Op op, const Comps& a, const Comps* b = nullptr) {
        Comps out;
        for (std::size_t i = 0; i < a.size(); ++i) {
            std::vector<Operand> src{O({a[i]})};
            if (b) src.push_back(O({(*b)[b->size() == 1 ? 0 : i]}));
            out.push_back(Alu(op, 1, src)[0]);
        }
        return out;
    }
    Comps Dot(const Comps& a, const Comps& b) { return Alu(Op::Dot, 1, {O(a), O(b)}); }

    // Booleans are 0 and 1.
    Comps Lt(const Comps& a, const Comps& b) {
        const int w = int(std::max(a.size(), b.size()));
        if (!Pixel()) return Alu(Op::Slt, w, {O(a), O(b)});
        return Alu(Op::Cmp, w, {O(SubC(a, b)), O(Ks(0, 1)), O(Ks(1, 1))});
    }
    Comps Ge(const Comps& a, const Comps& b) {
        const int w = int(std::max(a.size(), b.size()));
        if (!Pixel()) return Alu(Op::Sge, w, {O(a), O(b)});
        return Alu(Op::Cmp, w, {O(SubC(a, b)), O(Ks(1, 1)), O(Ks(0, 1))});
    }
    Comps Eq(const Comps& a, const Comps& b, bool equal) {
        const int w = int(std::max(a.size(), b.size()));
        if (!Pixel()) {
            if (equal) return MulC(Ge(a, b), Ge(b, a));
            return Alu(Op::Max, w, {O(Lt(a, b)), O(Lt(b, a))});
        }
        const Comps d = Alu(Op::Abs, w, {O(SubC(a, b))});
        return Alu(Op::Cmp, w, {O(d, true), O(Ks(equal ? 1.0f : 0.0f, 1)), O(Ks(equal ? 0.0f : 1.0f, 1))});
    }
    Comps Not(const Comps& a) { return AddC(Ks(1, 1), Neg(a)); }
    Comps ToBool(const Comps& a) { return Eq(a, Ks(0, 1), false); }
    // cond ? a : b per component, cond being 0 or 1.
    Comps Select(const Comps& cond, const Comps& a, const Comps& b) {
        Comps out(a.size());
        bool same = true;
        for (std::size_t i = 0; i < a.size(); ++i) same = same && a[i] == b[i];
        if (same) return a;
        const std::size_t w = a.size();
        auto c = [&](std::size_t i) { return cond[cond.size() == 1 ? 0 : i]; };
        // Components where the condition is known or the sides agree need no instruction.
        Comps ca, cb, cc;
        std::vector<std::size_t> where;
        for (std::size_t i = 0; i < w; ++i) {
            if (a[i] == b[i]) out[i] = a[i];
            else if (Graph::IsConst(c(i))) out[i] = c(i).n->value != 0 ? a[i] : b[i];
            else {
                ca.push_back(a[i]);
                cb.push_back(b[i]);
                cc.push_back(c(i));
                where.push_back(i);
            }
        }
        if (where.empty()) return out;
        const int n = int(where.size());
        Comps r;
        if (Pixel()) {
            r = Alu(Op::Cmp, n, {O(cc, true), O(cb), O(ca)});
        } else if (Graph::AllConst(cb) && AllValue(cb, 0)) {
            r = MulC(ca, cc);
        } else if (Graph::AllConst(ca) && AllValue(ca, 0)) {
            r = MulC(cb, Not(cc));
        } else {
            // a * c + b * (1 - c): exact for either value of c.
            r = MadC(ca, cc, MulC(cb, Not(cc)));
        }
        for (int i = 0; i < n; ++i) out[where[std::size_t(i)]] = r[std::size_t(i)];
        return out;
    }
    static std::string Number(float f) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", double(f));
        return text;
    }
    static bool AllValue(const Comps& c, float v) {
        for (const Comp& k : c)
            if (k.n->value != v) return false;
        return true;
    }
    Comps And(const Comps& a, const Comps& b) { return MulC(a, b); }
    Comps Or(const Comps& a, const Comps& b) { return Alu(Op::Max, int(std::max(a.size(), b.size())), {O(a), O(b)}); }
    Comps Trunc(const Comps& x) {
        const int w = int(x.size());
        const Comps a = Alu(Op::Abs, w, {O(x)});
        const Comps t = SubC(a, Alu(Op::Frc, w, {O(a)}));
        if (Graph::AllConst(t)) return Select(Lt(x, Ks(0, 1)), Neg(t), t);
        // |x|'s integer part with x's sign: x >= 0 ? t : -t, or t (1 - 2 (x < 0)).
        if (Pixel()) return Alu(Op::Cmp, w, {O(x), O(t), O(t, true)});
        return MulC(t, MadC(Lt(x, Ks(0, 1)), {K(-2)}, {K(1)}));
    }
    Comps Floor(const Comps& x) { return SubC(x, Alu(Op::Frc, int(x.size()), {O(x)})); }
    Comps Sqrt(const Comps& x) { return Scalar(Op::Rcp, Scalar(Op::Rsq, x)); }
    Comps Div(const Comps& a, const Comps& b) {
        const std::size_t w = std::max(a.size(), b.size());
        auto at = [](const Comps& c, std::size_t i) { return c[c.size() == 1 ? 0 : i]; };
        if (Graph::AllConst(a) && Graph::AllConst(b)) {
            Comps out;
            for (std::size_t i = 0; i < w; ++i) out.push_back(K(at(a, i).n->value / at(b, i).n->value));
            return out;
        }
        // x * (1 / y), as the hardware divides: one reciprocal per divisor, one multiply.
        Comps inverse;
        for (std::size_t i = 0; i < w; ++i) {
            const Comp y = at(b, i);
            inverse.push_back(Graph::IsConst(y) ? K(1.0f / y.n->value) : Scalar(Op::Rcp, {y})[0]);
        }
        return MulC(a, inverse);
    }

    // >> Types and conversions

    static int Rank(Base b) { return b == Base::Bool ? 0 : b == Base::Int ? 1 : 2; }

    // Converts `v` to `to`, as an assignment, an argument or an explicit cast does.
    Value Convert(const Value& v, const Type& to, const Pos& pos, bool explicitCast = false) {
        if (to.invalid || v.type.invalid) Quiet();
        if (v.type == to) return v;
        if (to.base == Base::Sampler && v.type.base == Base::Sampler && !to.IsArray() && !v.type.IsArray()) {
            Value r = v;
            r.type = to;
            return r;
        }
        if (to.base == Base::Struct || v.type.base == Base::Struct || to.IsArray() || v.type.IsArray() ||
            !to.IsNumeric() || !v.type.IsNumeric()) {
            // An explicit cast between equally sized structs or arrays keeps the components.
            if (explicitCast && to.Components() == v.type.Components() && to.base != Base::Sampler) {
                Value r;
                r.type = to;
                r.comps = v.comps;
                return r;
            }
            Fail(pos, "cannot convert " + v.type.Name() + " to " + to.Name());
        }
        Comps c;
        const Type& from = v.type;
        if (from.Width() == 1) {
            c.assign(std::size_t(to.Width()), v.comps[0]);
        } else if (from.shape == Shape::Matrix && to.shape == Shape::Matrix) {
            if (to.rows > from.rows || to.cols > from.cols) Fail(pos, "cannot convert " + from.Name() + " to " + to.Name());
            for (int r = 0; r < to.rows; ++r)
                for (int k = 0; k < to.cols; ++k) c.push_back(v.comps[std::size_t(r * from.cols + k)]);
        } else if (to.Width() == 1) {
            c.push_back(v.comps[0]);  // truncation to the first component
        } else if (from.shape == to.shape || to.Width() == from.Width()) {
            if (to.Width() > from.Width()) Fail(pos, "cannot convert " + from.Name() + " to " + to.Name());
            c.assign(v.comps.begin(), v.comps.begin() + to.Width());
        } else {
            Fail(pos, "cannot convert " + from.Name() + " to " + to.Name());
        }
        if (!explicitCast && from.Width() > 1 && to.Width() < from.Width())
            diag_.Warning(pos, std::string("implicit truncation of ") + (from.shape == Shape::Matrix ? "matrix" : "vector") + " type (" +
                                   from.Name() + " to " + to.Name() + ")");
        if (to.base != from.base) {
            if (to.base == Base::Bool) c = ToBool(c);
            else if (to.base == Base::Int && from.base == Base::Float) {
                for (const Comp& k : c)
                    if (!explicitCast && Graph::IsConst(k) && std::isfinite(k.n->value) && k.n->value != std::trunc(k.n->value)) {
                        diag_.Warning(pos, "implicit conversion from 'float' to 'int' changes value from " + Number(k.n->value) + " to " +
                                               Number(std::trunc(k.n->value)));
                        break;
                    }
                c = Trunc(c);
            }
        }
        Value r;
        r.type = to;
        r.comps = c;
        return r;
    }

    // The type both operands of an arithmetic operator become.
    Type Common(const Type& a, const Type& b, const Pos& pos, const char* op) {
        if (!a.IsNumeric() || !b.IsNumeric())
            Fail(pos, std::string("'") + op + "' needs numbers, not " + (a.IsNumeric() ? b : a).Name());
        const Base base = Rank(a.base) >= Rank(b.base) ? a.base : b.base;
        if (a.Width() == 1) return WithBase(b, base);
        if (b.Width() == 1) return WithBase(a, base);
        if (a.shape == Shape::Matrix && b.shape == Shape::Matrix)
            return Type::Matrix(base, std::min(a.rows, b.rows), std::min(a.cols, b.cols));
        if (a.shape == Shape::Vector && b.shape == Shape::Vector) return Type::Vector(base, std::min(a.cols, b.cols));
        if (a.Width() == b.Width()) return WithBase(a, base);
        Fail(pos, std::string("'") + op + "' cannot combine " + a.Name() + " and " + b.Name());
    }
    static Type WithBase(Type t, Base b) {
        t.base = b;
        return t;
    }
    Value Make(const Type& t, Comps c) {
        Value v;
        v.type = t;
        v.comps = std::move(c);
        return v;
    }
    Value FloatOf(const Value& v, const Pos& pos) {
        if (!v.type.IsNumeric()) Fail(pos, "expected a number, not " + v.type.Name());
        return Convert(v, WithBase(v.type, Base::Float), pos);
    }

    // >> Scopes

    Var* NewVar(const std::string& name, const Type& type, const Pos& pos) {
        auto& scope = scopes_.back();
        if (scope.count(name)) Fail(pos, "'" + name + "' is already declared here");
        if ((componentsSpent_ += type.Components()) > kMaxVariableComponents)
            Spend(componentsSpent_, kMaxVariableComponents, pos, "its variables hold too many components in all");
        vars_.emplace_back();
        Var* v = &vars_.back();
        v->name = name;
        v->type = type;
        v->comps = Ks(0, type.Components());
        scope[name] = v;
        return v;
    }
    Var* Find(const std::string& name) {
        for (auto s = scopes_.rbegin(); s != scopes_.rend(); ++s) {
            const auto f = s->find(name);
            if (f != s->end()) return f->second;
        }
        return nullptr;
    }

    // >> Globals and uniforms

    // Register offset and component of each logical component of a uniform of `type`.
    void Layout(const Type& type, bool rowMajor, int base, std::vector<std::pair<int, int>>& out, int& size) {
        const int elements = std::max(1, type.arrayLength);
        const Type one = type.Element();
        int per = 0;
        for (int e = 0; e < elements; ++e) {
            const int start = base + e * per;
            int used = 0;
            if (one.base == Base::Struct) {
                for (const Member& m : one.st->members) {
                    int s = 0;
                    Layout(m.type, rowMajor, start + used, out, s);
                    used += s;
                }
            } else if (one.shape == Shape::Matrix) {
                for (int r = 0; r < one.rows; ++r)
                    for (int c = 0; c < one.cols; ++c) out.push_back(rowMajor ? std::make_pair(start + r, c) : std::make_pair(start + c, r));
                used = rowMajor ? one.rows : one.cols;
            } else {
                for (int c = 0; c < one.cols; ++c) out.push_back({start, c});
                used = 1;
            }
            per = used;
        }
        size = per * elements;
    }

    void Globals() {
        for (const VarDecl& d : module_.globals) {
            try {
                Global(d);
            } catch (const LowerError&) {
            }
        }
    }

    bool ConstantInit(const VarDecl& d, Value& out) {
        if (!d.init) return false;
        out = Initializer(*d.init, d.type);
        return true;
    }

    void Global(const VarDecl& d) {
        pos_ = d.pos;
        if (d.type.base == Base::Void) Fail(d.pos, "a variable cannot be void");
        if (d.type.base == Base::String) {
            NewVar(d.name, d.type, d.pos)->constant = true;
            return;
        }
        if (d.type.base == Base::Texture) {
            // Only an effect binds a texture object; a shader reads the image through a sampler.
            if (d.init) Fail(d.init->pos, "a texture takes no value here: the application binds its image");
            NewVar(d.name, d.type, d.pos)->constant = true;
            return;
        }
        const bool uniform = !d.isStatic;
        if (!uniform) {
            Var* v = NewVar(d.name, d.type, d.pos);
            if (d.type.base == Base::Sampler) Fail(d.pos, "a sampler must be a uniform");
            Value init;
            if (ConstantInit(d, init)) v->comps = init.comps;
            v->constant = d.isConst;
            return;
        }
        AddUniform(d, d.name);
        if (d.hasStates) SamplerStates(d);
    }

    // A sampler_state block: its texture must exist, and the states are left to the application.
    void SamplerStates(const VarDecl& d) {
        for (const State& st : d.states) {
            if (st.name != "Texture" && st.name != "texture") continue;
            std::string name = st.value;
            if (name.size() > 4 && ((name.front() == '<' && name.back() == '>') || (name.front() == '(' && name.back() == ')')))
                name = name.substr(2, name.size() - 4);
            if (name == "NULL" || name == "null") continue;
            const Var* t = Find(name);
            if (!t) Fail(st.pos, "unknown texture '" + name + "' in the states of sampler " + d.name);
            if (t->type.base != Base::Texture) Fail(st.pos, "'" + name + "' is " + t->type.Name() + ", not a texture");
        }
        diag_.Note(d.pos, "the sampler_state of " + d.name + " ignored: a " + sh_.target +
                              " compilation makes one shader, not an effect; the application sets the sampler's states");
    }

    void AddUniform(const VarDecl& d, const std::string& name) {
        Var* v = NewVar(d.name, d.type, d.pos);
        v->uniform = v->constant = true;
        UniformInfo u;
        u.name = name;
        u.type = d.type;
        u.rowMajor = d.rowMajor;
        u.reg = d.reg;
        u.pos = d.pos;
        const int id = int(sh_.uniforms.size());
        if (d.type.base == Base::Sampler) {
            if (d.type.IsArray()) Fail(d.pos, "arrays of samplers are not supported");
            if (d.reg.set && d.reg.set != 's') Fail(d.reg.pos, "a sampler is bound to an s# register");
            u.registers = 1;
            v->sampler = id;
            sh_.uniforms.push_back(u);
            return;
        }
        if (d.type.base == Base::Struct)
            for (const Member& m : d.type.st->members)
                if (m.type.base == Base::Sampler) Fail(m.pos, "samplers inside structs are not supported");
        if (d.reg.set && d.reg.set != 'c') Fail(d.reg.pos, "numeric uniforms are bound to c# registers here");
        std::vector<std::pair<int, int>> layout;
        Layout(d.type, d.rowMajor, 0, layout, u.registers);
        if (d.init) {
            const Value init = Initializer(*d.init, d.type);
            if (!Graph::AllConst(init.comps)) Fail(d.init->pos, "the default value of a uniform must be a constant");
            u.defaults.assign(std::size_t(u.registers) * 4, 0.0f);
            for (std::size_t i = 0; i < layout.size(); ++i)
                u.defaults[std::size_t(layout[i].first * 4 + layout[i].second)] = init.comps[i].n->value;
        }
        sh_.uniforms.push_back(u);
        for (std::size_t i = 0; i < layout.size(); ++i) v->comps[i] = {g_.UniformNode(id, layout[i].first), layout[i].second};
    }

    // An initialiser: an expression or a brace list whose components fill the type in order.
    Value Initializer(const Expr& e, const Type& type) {
        if (e.kind != Expr::InitList) return Convert(Eval(e), type, e.pos);
        Comps flat;
        std::function<void(const Expr&)> gather = [&](const Expr& x) {
            if (x.kind == Expr::InitList) {
                for (const ExprP& a : x.args) gather(*a);
                return;
            }
            const Value v = Eval(x);
            if (v.type.base == Base::Sampler) Fail(x.pos, "a sampler cannot be part of an initialiser");
            for (const Comp& c : v.comps) flat.push_back(c);
        };
        gather(e);
        const int n = type.Components();
        if (int(flat.size()) != n)
            Fail(e.pos, type.Name() + " needs " + std::to_string(n) + " values, the initialiser has " + std::to_string(flat.size()));
        return Make(type, flat);
    }

    // >> Entry function

    void Entry(const Function& f) {
        pos_ = f.pos;
        sh_.entry = f.pos;
        const int before = diag_.Errors();
        entryBroken_ = f.broken;
        scopes_.emplace_back();
        // Inputs: parameters (and struct members) with semantics; uniform parameters get "$name".
        std::vector<std::pair<const VarDecl*, Var*>> outs;
        for (const VarDecl& p : f.params) {
            try {
                if (p.isUniform) {
                    AddUniform(p, "$" + p.name);
                    continue;
                }
                Var* v = NewVar(p.name, p.type, p.pos);
                if (p.in) v->comps = InputValue(p.type, p.semantic, p.pos, p.name);
                else v->unset.assign(v->comps.size(), true);
                if (p.out) outs.push_back({&p, v});
            } catch (const LowerError&) {
            }
        }
        Var* ret = nullptr;
        if (f.ret.base != Base::Void) {
            ret = NewVar("$return", f.ret, f.pos);
            ret->unset.assign(ret->comps.size(), true);
        }
        // The body is checked whatever was wrong before it; its outputs only when nothing was.
        RunBody(f, ret);
        if (diag_.Errors() > before) return;
        try {
            if (ret) Outputs(f.ret, f.semantic, f.pos, ret->comps, 0, "", ret->unset);
            for (const auto& o : outs)
                Outputs(o.first->type, o.first->semantic, o.first->pos, o.second->comps, 0, o.first->name, o.second->unset);
        } catch (const LowerError&) {
        }
        if (!Pixel()) {
            bool position = false;
            for (const Signature& s : sh_.outputs) position = position || (s.usage == shader::kUsagePosition && s.index == 0);
            if (!position && !diag_.Any()) diag_.Error(f.pos, "a vertex shader must write a POSITION output");
        }
    }

    static Signature SignatureOf(const std::string& semantic, const Semantic& s, const Pos& pos) {
        Signature sig;
        sig.semantic = semantic;
        sig.usage = s.usage;
        sig.index = s.index;
        sig.vpos = s.vpos;
        sig.vface = s.vface;
        sig.pos = pos;
        return sig;
    }

    Comps InputValue(const Type& type, const std::string& semantic, const Pos& pos, const std::string& name) {
        if (type.invalid) Quiet();
        if (type.base == Base::Struct && !type.IsArray()) {
            Comps all;
            for (const Member& m : type.st->members) {
                const Comps c = InputValue(m.type, m.semantic, m.pos, name + "." + m.name);
                all.insert(all.end(), c.begin(), c.end());
            }
            return all;
        }
        if (!type.IsNumeric() || type.shape == Shape::Matrix) Fail(pos, "input " + name + " must be a scalar or a vector");
        if (semantic.empty()) Fail(pos, "input " + name + " has no semantic");
        const Semantic s = ParseSemantic(semantic);
        if (!s.ok) Fail(pos, "unknown semantic " + semantic);
        using namespace standin::shader;
        if ((s.vpos || s.vface) && !(Pixel() && Sm3())) Fail(pos, semantic + " needs ps_3_0");
        // A pixel shader often takes the vertex shader's whole output, position included: an input
        // it cannot have is an error only where it is read.
        std::string unusable;
        const shader::Limits ps2 = shader::LimitsOf(true, 2);  // its colour and texture-coordinate inputs
        if (Pixel() && !Sm3() && !(s.usage == kUsageColor && s.index < ps2.inputs) &&
            !(s.usage == kUsageTexCoord && s.index < ps2.textures))
            unusable = "ps_2_0 reads only COLOR0, COLOR1 and TEXCOORD0 to TEXCOORD7, not " + semantic;
        if (Pixel() && Sm3() && (s.usage == kUsagePosition || s.usage == kUsagePositionT) && !s.vpos && !s.vface)
            unusable = "a pixel shader reads its position as VPOS, not " + semantic;
        for (const Signature& other : sh_.inputs)
            if (other.usage == s.usage && other.index == s.index && other.vpos == s.vpos && other.vface == s.vface)
                Fail(pos, "semantic " + semantic + " is used by two inputs");
        Signature sig = SignatureOf(semantic, s, pos);
        sig.width = s.vface ? 1 : s.vpos ? 2 : type.Width();
        sig.unusable = unusable;
        const int id = int(sh_.inputs.size());
        sh_.inputs.push_back(sig);
        Node* n = g_.InputNode(id, sig.width);
        Comps c;
        for (int i = 0; i < type.Width(); ++i) c.push_back(i < sig.width ? Comp{n, i} : K(0));
        if (type.base == Base::Bool) c = ToBool(c);
        return c;
    }

    // `name` is "" for the return value; `unset` the components never given a value.
    void Outputs(const Type& type, const std::string& semantic, const Pos& pos, const Comps& comps, std::size_t at,
                 const std::string& name, const std::vector<bool>& unset) {
        if (type.invalid) Quiet();
        if (type.base == Base::Struct && !type.IsArray()) {
            std::size_t offset = at;
            for (const Member& m : type.st->members) {
                Outputs(m.type, m.semantic, m.pos, comps, offset, name.empty() ? m.name : name + "." + m.name, unset);
                offset += std::size_t(m.type.Components());
            }
            return;
        }
        const std::string shown = name.empty() ? "the return value" : name;
        std::size_t missing = 0;
        for (std::size_t i = at; i < at + std::size_t(type.Components()) && i < unset.size(); ++i) missing += unset[i];
        if (missing > 0 && !semantic.empty() && !quieted_ && !entryBroken_)
            diag_.Warning(pos, "output " + (name.empty() ? shown : "'" + name + "'") + " (" + semantic + ") is " +
                                   (missing == std::size_t(type.Components()) ? "never written; it is 0" : "not completely written; the rest is 0"));
        if (!type.IsNumeric() || type.shape == Shape::Matrix) Fail(pos, "output " + shown + " must be a scalar or a vector");
        if (semantic.empty()) Fail(pos, "output " + shown + " has no semantic");
        const Semantic s = ParseSemantic(semantic);
        using namespace standin::shader;
        if (!s.ok || s.vpos || s.vface) Fail(pos, "semantic " + semantic + " cannot be an output");
        Signature sig = SignatureOf(semantic, s, pos);
        sig.width = type.Width();
        sig.value.assign(comps.begin() + long(at), comps.begin() + long(at) + type.Width());
        if (Pixel()) {
            if (s.usage == kUsageDepth && s.index == 0) {
                sig.depth = true;
                sig.value.resize(1);
            } else if (s.usage != kUsageColor || s.index >= shader::LimitsOf(true, Sm3() ? 3 : 2).colorOutputs) {
                Fail(pos, "a pixel shader writes COLOR0 to COLOR3 and DEPTH, not " + semantic);
            }
            // A colour is written whole: missing components are 0, alpha 1.
            while (!sig.depth && sig.value.size() < 4) sig.value.push_back(K(sig.value.size() == 3 ? 1.0f : 0.0f));
        } else if (!Sm3()) {
            const bool ok = (s.usage == kUsagePosition && s.index == 0) || (s.usage == kUsageColor && s.index < 2) ||
                            (s.usage == kUsageTexCoord && s.index < 8) || (s.usage == kUsageFog && s.index == 0) ||
                            (s.usage == kUsagePSize && s.index == 0);
            if (!ok) Fail(pos, "vs_2_0 writes POSITION, COLOR0, COLOR1, TEXCOORD0 to TEXCOORD7, FOG and PSIZE, not " + semantic);
            if (s.usage == kUsageFog || s.usage == kUsagePSize) sig.value.resize(1);
        }
        if (s.usage == kUsagePosition && s.index == 0 && !Pixel())
            while (sig.value.size() < 4) sig.value.push_back(K(sig.value.size() == 3 ? 1.0f : 0.0f));
        for (const Signature& other : sh_.outputs)
            if (other.usage == sig.usage && other.index == sig.index) Fail(pos, "semantic " + semantic + " is written by two outputs");
        const int vs3Outputs = shader::LimitsOf(false, 3).outputs;
        if (!Pixel() && Sm3() && int(sh_.outputs.size()) >= vs3Outputs)
            Fail(pos, "vs_3_0 has " + std::to_string(vs3Outputs) + " output registers");
        sh_.outputs.push_back(sig);
    }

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
        std::map<Var*, Comps> settled;  // what each variable written in the loop holds for real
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
    };

    // Flags whose product says whether the current statement runs. Assignments are guarded by all
    // but the loops' running flags; returns and discards by all of them.
    std::vector<Var*> flags_;
    std::vector<Frame> frames_;
    std::vector<Loop> loops_;
    // Variables written inside each dynamic branch, with their values before it.
    std::vector<std::map<Var*, Comps>> branches_;
    std::vector<Comp> conditions_;  // of the dynamic branches around the current statement
    std::vector<Test> conditionTests_;  // the same as comparisons
    bool terminated_ = false;  // the code here is not reached: a break or return left the loop before it
    int ifDepth_ = 0, loopDepth_ = 0;  // flow control of the shader's own around the current statement
    int phiGroups_ = 0;
    std::set<std::tuple<int, int, int>> ignored_;  // attributes told of

    Var* Flag(const std::string& name) {
        vars_.emplace_back();
        Var* v = &vars_.back();
        v->name = name;
        v->type = Type::Scalar(Base::Bool);
        v->comps = {K(1)};
        v->flag = true;
        return v;
    }

    Comp Alive(bool full = true) {
        // Writes inside a loop are not guarded by the flags outside it: the loop settles them.
        std::size_t from = 0;
        if (!full && !loops_.empty())
            for (std::size_t i = 0; i < flags_.size(); ++i)
                if (flags_[i] == loops_.back().running) from = i + 1;
        Comp a = K(1);
        for (std::size_t i = from; i < flags_.size(); ++i) a = And({a}, flags_[i]->comps)[0];
        return a;
    }
    bool Dead() {
        const Comp a = Alive();
        return Graph::IsConst(a) && a.n->value == 0;
    }

    // Every write of a variable goes through here.
    void Write(Var* v, std::size_t index, Comp value) {
        if (!branches_.empty()) {
            auto& saved = branches_.back();
            if (!saved.count(v)) saved[v] = v->comps;
        }
        if (!v->flag)
            for (Loop& l : loops_)
                if (!l.settled.count(v)) l.settled[v] = v->comps;
        v->comps[index] = value;
        if (index < v->unset.size()) v->unset[index] = false;
    }
    // Where the loop's iterations so far ran for real (`ran`), the variables' values are settled.
    void Settle(Loop& loop, Comp ran) {
        for (auto& s : loop.settled) s.second = Select({ran}, s.first->comps, s.second);
    }
    void Store(const Place& p, const Comps& value, bool full = false) {
        const Comp alive = Alive(full);
        if (!p.choices.empty()) {
            // Every element may be the one: each takes the value where the selector names it.
            for (std::size_t e = 0; e < p.choices.size(); ++e) {
                const Comp here = And({alive}, Eq({p.selector}, {K(float(e))}, true))[0];
                for (std::size_t i = 0; i < p.choices[e].size(); ++i) {
                    const std::size_t at = std::size_t(p.choices[e][i]);
                    Write(p.var, at, Select({here}, {value[i]}, {p.var->comps[at]})[0]);
                }
            }
            return;
        }
        for (std::size_t i = 0; i < p.index.size(); ++i) {
            Comp c = value[i];
            if (!Graph::IsConst(alive)) c = Select({alive}, {c}, {p.var->comps[std::size_t(p.index[i])]})[0];
            Write(p.var, std::size_t(p.index[i]), c);
        }
    }
    // Clears flags where the current statement runs (all judged before any of them changes).
    void Stop(const std::vector<Var*>& flags) {
        const Comp alive = Alive();
        for (Var* f : flags)
            if (f) Write(f, 0, Select({alive}, {K(0)}, f->comps)[0]);
    }

    void RunBody(const Function& f, Var* ret) {
        reached_.insert(&f);
        Frame frame;
        frame.ret = ret;
        frame.function = &f;
        frame.returned = Flag("$running");
        frames_.push_back(frame);
        flags_.push_back(frame.returned);
        Statement(*f.body);
        flags_.pop_back();
        frames_.pop_back();
        const Comp running = frame.returned->comps[0];
        const bool returned = Graph::IsConst(running) && running.n->value == 0;
        if (ret && !returned && !f.broken && !AlwaysReturns(*f.body) && !diag_.Any() && unfinished_.insert(&f).second)
            diag_.Error(f.pos, "not every path through '" + f.name + "' returns a value");
    }

    // Whether every path through `s` ends in a return, as the code is written.
    static bool AlwaysReturns(const Stmt& s) {
        switch (s.kind) {
        case Stmt::Return: return true;
        case Stmt::Block:
            for (const StmtP& x : s.stmts)
                if (AlwaysReturns(*x)) return true;
            return false;
        case Stmt::If: return s.elseBody && AlwaysReturns(*s.body) && AlwaysReturns(*s.elseBody);
        default: return false;
        }
    }

    void Statement(const Stmt& s) {
        if (exhausted_ || terminated_ || diag_.Full()) return;
        pos_ = s.pos;
        g_.where = s.pos;
        try {
            if (Dead()) return;
            StatementBody(s);
        } catch (const LowerError&) {
        }
    }

    // Spends one of a budget; past it, the run ends with one error that names what grew.
    void Spend(long& spent, long budget, const Pos& pos, const std::string& what) {
        if (exhausted_) throw LowerError{};
        if (++spent <= budget) return;
        exhausted_ = true;
        Fail(pos, "the shader is too large to compile: " + what + " (more than " + std::to_string(budget) + ")");
    }

    void StatementBody(const Stmt& s) {
        switch (s.kind) {
        case Stmt::Empty: return;
        case Stmt::ExprStmt: Eval(*s.expr); return;
        case Stmt::Decl:
            for (const VarDecl& d : s.decls) Local(d);
            return;
        case Stmt::Block:
            scopes_.emplace_back();
            for (const StmtP& x : s.stmts) Statement(*x);
            scopes_.pop_back();
            return;
        case Stmt::If: return If(s);
        case Stmt::For:
        case Stmt::While:
        case Stmt::DoWhile: return LoopStatement(s);
        case Stmt::Return: {
            const Frame f = frames_.back();  // a copy: the value's own calls push frames
            if (s.expr && !f.ret) Fail(s.pos, "a void function returns no value");
            if (!s.expr && f.ret) Fail(s.pos, "return needs a value of type " + f.ret->type.Name());
            if (f.ret) {
                const Value v = Convert(Eval(*s.expr), f.ret->type, s.expr->pos);
                Place p;
                p.var = f.ret;
                for (int i = 0; i < f.ret->type.Components(); ++i) p.index.push_back(i);
                if (v.type.base == Base::Sampler) f.ret->sampler = v.sampler;
                const std::vector<bool> unset = f.ret->unset;
                Store(p, v.comps, true);
                // A variable returned whole passes on what it never had.
                const Var* from = s.expr->kind == Expr::Name ? Find(s.expr->text) : nullptr;
                if (from && from->unset.size() == unset.size())
                    for (std::size_t i = 0; i < unset.size(); ++i) f.ret->unset[i] = unset[i] && from->unset[i];
            }
            // A return ends the function's loops as a break would.
            std::vector<Var*> stopped{f.returned};
            for (std::size_t i = 0; i < loops_.size(); ++i) {
                if (loopFrameDepth_[i] != frames_.size()) continue;
                stopped.push_back(loops_[i].running);
                stopped.push_back(loops_[i].next);
            }
            const Comp alive = Alive();  // where the return runs, before it stops the flags
            Stop(stopped);
            if (!loops_.empty() && loops_.back().rolled && loopFrameDepth_.back() == frames_.size()) Exit(loops_.back(), s.pos, alive);
            return;
        }
        case Stmt::Break:
        case Stmt::Continue:
            if (loops_.empty() || loopFrameDepth_.empty() || loopFrameDepth_.back() != frames_.size())
                Fail(s.pos, std::string(s.kind == Stmt::Break ? "break" : "continue") + " outside a loop");
            if (s.kind == Stmt::Break && loops_.back().rolled) return Exit(loops_.back(), s.pos, Alive());
            // A break also skips the rest of its iteration, as a continue does.
            if (s.kind == Stmt::Break) Stop({loops_.back().running, loops_.back().next});
            else Stop({loops_.back().next});
            return;
        case Stmt::Discard:
            if (!Pixel()) Fail(s.pos, "discard is for pixel shaders");
            Kill(Ks(-1, 1), s.pos);
            return;
        }
    }

    void Kill(const Comps& x, const Pos& pos) {
        if (!Pixel()) Fail(pos, "clip is for pixel shaders");
        // A discard is no variable that the branch's end could merge: it carries its conditions.
        Comp alive = Alive();
        for (const Comp& c : conditions_) alive = And({alive}, {c})[0];
        Comps v = Graph::IsConst(alive) ? x : Select({alive}, x, Ks(0, int(x.size())));
        if (Graph::AllConst(v)) {
            bool any = false;
            for (const Comp& c : v) any = any || c.n->value < 0;
            if (!any) return;
        }
        if (g_.current != 0) {
            FlowStep step;
            step.kind = FlowStep::Kill;
            step.pos = pos;
            step.kill = O(v);
            g_.blocks[std::size_t(g_.current)].steps.push_back(step);
            return;
        }
        sh_.kills.push_back(O(v));
    }

    void Local(const VarDecl& d) {
        if (d.type.base == Base::Void) Fail(d.pos, "a variable cannot be void");
        Value init;
        const bool has = d.init != nullptr;
        try {
            if (has) init = Initializer(*d.init, d.type);
        } catch (const LowerError&) {
            NewVar(d.name, d.type, d.pos);  // declared all the same, so that its uses give no more errors
            throw;
        }
        Var* v = NewVar(d.name, d.type, d.pos);
        if (d.type.base == Base::Sampler) {
            if (!has) Fail(d.pos, "a local sampler needs a value");
            v->sampler = init.sampler;
        }
        if (has) v->comps = init.comps;
        else v->unset.assign(v->comps.size(), true);
        v->constant = d.isConst;
        if (d.isConst && !has) Fail(d.pos, "a const variable needs a value");
    }

    // A condition as 0 or 1; with `test`, also as the comparison of two scalars that it is, or as
    // a test of the 0 or 1.
    Comp Condition(const Expr& e, Test* test = nullptr) {
        static const std::map<std::string, Compare> kCompares = {{"<", Compare::Lt}, {">", Compare::Gt}, {"<=", Compare::Le},
                                                                 {">=", Compare::Ge}, {"==", Compare::Eq}, {"!=", Compare::Ne}};
        const auto compare = test && e.kind == Expr::Binary ? kCompares.find(e.text) : kCompares.end();
        Value v;
        bool filled = false;
        if (compare != kCompares.end()) {
            const Value a = Eval(*e.args[0]), b = Eval(*e.args[1]);
            v = Arith(e.text, a, b, e.pos);
            if (a.type.IsNumeric() && b.type.IsNumeric() && a.type.Width() == 1 && b.type.Width() == 1) {
                *test = Test{O({a.comps[0]}), O({b.comps[0]}), compare->second};
                filled = true;
            }
        } else {
            v = Eval(e);
        }
        if (!v.type.IsNumeric() || v.type.Width() != 1) Fail(e.pos, "a condition must be a scalar, not " + v.type.Name());
        const Comp c = v.type.base == Base::Bool ? v.comps[0] : ToBool(v.comps)[0];
        if (test && !filled) *test = Test{O({c}), O({K(0)}), Compare::Ne};
        // !b of a bool uniform stays a test of b itself, for `if !b#`.
        if (test && !filled && e.kind == Expr::Unary && e.text == "!" && e.args[0]->kind == Expr::Name) {
            const Value b = Eval(*e.args[0]);
            if (b.type == Type::Scalar(Base::Bool) && UniformBool(b.comps[0])) *test = Test{O({b.comps[0]}), O({K(0)}), Compare::Eq};
        }
        return c;
    }

    // A scalar bool uniform that the application sets, read as itself.
    bool UniformBool(const Comp& c) const {
        if (!c.n || c.n->op != Op::Uniform || c.n->offset != 0 || c.c != 0) return false;
        const UniformInfo& u = sh_.uniforms[std::size_t(c.n->uniform)];
        return u.type == Type::Scalar(Base::Bool) && !u.reg.set && u.defaults.empty();
    }

    static Test Inverse(Test t) {
        switch (t.compare) {
        case Compare::Gt: t.compare = Compare::Le; break;
        case Compare::Le: t.compare = Compare::Gt; break;
        case Compare::Lt: t.compare = Compare::Ge; break;
        case Compare::Ge: t.compare = Compare::Lt; break;
        case Compare::Eq: t.compare = Compare::Ne; break;
        case Compare::Ne: t.compare = Compare::Eq; break;
        }
        return t;
    }

    // Runs `body` as one side of a dynamic branch; returns what it wrote, with the old values.
    std::map<Var*, Comps> Branch(const Stmt* body, bool& ended) {
        branches_.emplace_back();
        scopes_.emplace_back();
        const bool was = terminated_;
        terminated_ = false;
        if (body) Statement(*body);
        ended = terminated_;
        terminated_ = was;
        scopes_.pop_back();
        std::map<Var*, Comps> saved = std::move(branches_.back());
        branches_.pop_back();
        return saved;
    }

    static const Attribute* FindAttribute(const Stmt& s, const char* name) {
        for (const Attribute& a : s.attributes)
            if (a.name == name) return &a;
        return nullptr;
    }

    void If(const Stmt& s) {
        for (const Attribute& a : s.attributes)
            if (a.name == "loop" || a.name == "unroll" || a.name == "fastopt") Fail(a.pos, "[" + a.name + "] is for loops, not if");
        const Attribute* branch = FindAttribute(s, "branch");
        if (branch && FindAttribute(s, "flatten")) Fail(branch->pos, "[branch] and [flatten] cannot both be given");
        Test test;
        const Comp c = Condition(*s.expr, &test);
        if (Graph::IsConst(c)) {
            const Stmt* taken = c.n->value != 0 ? s.body.get() : s.elseBody.get();
            if (taken) {
                scopes_.emplace_back();
                Statement(*taken);
                scopes_.pop_back();
            }
            return;
        }
        // vs_2_0 and ps_2_0 have no branches on computed values: both sides run and each variable
        // takes its value by the condition.
        const bool flatten = FindAttribute(s, "flatten") != nullptr;
        const bool prefer = options_.flowControl == Options::FlowControl::Prefer && !flatten;
        // A bool uniform is the same for every pixel: a branch on its b# register costs no divergence.
        const bool staticBool = UniformBool(test.a.comps[0]) && Graph::IsConst(test.b.comps[0]) &&
                                test.b.comps[0].n->value == 0 && (test.compare == Compare::Ne || test.compare == Compare::Eq) &&
                                !flatten && options_.flowControl != Options::FlowControl::Avoid;
        if ((branch || prefer || staticBool) && Sm3()) return BranchingIf(s, test);
        if (branch) Ignored(*branch, sh_.target + " has no branches on computed values: both sides run");
        conditions_.push_back(c);
        conditionTests_.push_back(test);
        bool thenEnded = false, elseEnded = false;
        std::map<Var*, Comps> thenSaved = Branch(s.body.get(), thenEnded);
        conditions_.back() = Not({c})[0];
        conditionTests_.back() = Inverse(test);
        std::map<Var*, Comps> thenValues;
        for (auto& w : thenSaved) {
            thenValues[w.first] = w.first->comps;
            w.first->comps = w.second;  // the else side starts from the values before the if
        }
        std::map<Var*, Comps> elseSaved = Branch(s.elseBody.get(), elseEnded);
        conditions_.pop_back();
        conditionTests_.pop_back();
        std::map<Var*, Comps> before = thenSaved;
        before.insert(elseSaved.begin(), elseSaved.end());
        for (const auto& w : before) {
            Var* v = w.first;
            const auto t = thenValues.find(v);
            const Comps thenValue = t != thenValues.end() ? t->second : w.second;
            const Comps elseValue = v->comps;  // the original where the else side did not write
            // A side that left the loop has no say in what comes after the if.
            const Comps merged = thenEnded ? elseValue : elseEnded ? thenValue : Select({c}, thenValue, elseValue);
            v->comps = w.second;
            for (std::size_t i = 0; i < merged.size(); ++i) Write(v, i, merged[i]);
        }
        if (thenEnded && elseEnded) terminated_ = true;
    }

    // An attribute the model cannot follow, told once however often its code is lowered.
    void Ignored(const Attribute& a, const std::string& why) {
        if (checking_ || !ignored_.insert({a.pos.file, a.pos.line, a.pos.column}).second) return;
        diag_.Warning(a.pos, "[" + a.name + "] ignored: " + why);
    }

    void Nesting(const Pos& pos, bool loop) {
        if (loop && loopDepth_ >= shader::kMaxLoopDepth)
            Fail(pos, "loops nest more than " + std::to_string(shader::kMaxLoopDepth) + " deep in " + sh_.target);
        if (!loop && ifDepth_ >= shader::kMaxIfDepth)
            Fail(pos, "branches nest more than " + std::to_string(shader::kMaxIfDepth) + " deep in " + sh_.target);
    }

    void AssignStep(int block, Node* phi, Comp value) {
        FlowStep step;
        step.kind = FlowStep::Assign;
        step.pos = pos_;
        step.phi = phi;
        step.value = value;
        g_.blocks[std::size_t(block)].steps.push_back(step);
    }

    // An if that branches: each side is a block of its own, and each variable component the sides
    // leave different is a phi that both write.
    void BranchingIf(const Stmt& s, const Test& test) {
        Nesting(s.pos, false);
        const int parent = g_.current;
        FlowStep step;
        step.kind = FlowStep::If;
        step.pos = s.pos;
        step.test = test;
        step.body = g_.NewBlock(parent, false);
        step.elseBody = g_.NewBlock(parent, false);
        ++ifDepth_;
        bool thenEnded = false, elseEnded = false;
        g_.current = step.body;
        std::map<Var*, Comps> thenSaved = Branch(s.body.get(), thenEnded);
        std::map<Var*, Comps> thenValues;
        for (auto& w : thenSaved) {
            thenValues[w.first] = w.first->comps;
            w.first->comps = w.second;
        }
        g_.current = step.elseBody;
        std::map<Var*, Comps> elseSaved = Branch(s.elseBody.get(), elseEnded);
        --ifDepth_;
        g_.current = parent;
        std::map<Var*, Comps> before = thenSaved;
        before.insert(elseSaved.begin(), elseSaved.end());
        for (const auto& w : before) {
            Var* v = w.first;
            const auto t = thenValues.find(v);
            const Comps thenValue = t != thenValues.end() ? t->second : w.second;
            const Comps elseValue = v->comps;
            Comps merged = thenEnded ? elseValue : thenValue;
            if (!thenEnded && !elseEnded)
                for (std::size_t i = 0; i < merged.size(); ++i) {
                    if (thenValue[i] == elseValue[i]) continue;
                    Node* phi = g_.PhiNode(parent);
                    phi->group = phiGroups_ + int(i / 4);
                    phi->member = int(i % 4);
                    AssignStep(step.body, phi, thenValue[i]);
                    AssignStep(step.elseBody, phi, elseValue[i]);
                    merged[i] = {phi, 0};
                }
            phiGroups_ += int(merged.size() + 3) / 4;
            v->comps = w.second;
            for (std::size_t i = 0; i < merged.size(); ++i) Write(v, i, merged[i]);
        }
        if (g_.blocks[std::size_t(step.elseBody)].steps.empty()) step.elseBody = -1;
        g_.blocks[std::size_t(parent)].steps.push_back(step);
        if (thenEnded && elseEnded) terminated_ = true;
    }

    // The phis of a rolled loop take the variables' current values.
    void Commit(const Loop& loop) {
        for (const Loop::Carried& c : loop.phis) {
            const Comp now = c.var->comps[c.index];
            if (now != Comp{c.phi, 0}) AssignStep(g_.current, c.phi, now);
        }
    }

    // Leaves a rolled loop where the current statement runs; the code after it here is not reached.
    void Exit(const Loop& loop, const Pos& pos, const Comp& alive) {
        Comp when = alive;
        for (std::size_t k = loop.conditionsBase; k < conditions_.size(); ++k) when = And({when}, {conditions_[k]})[0];
        if (Graph::IsConst(when) && when.n->value == 0) return;
        terminated_ = true;
        bool commits = false;
        for (const Loop::Carried& c : loop.phis) commits = commits || c.var->comps[c.index] != Comp{c.phi, 0};
        FlowStep exit;
        exit.kind = FlowStep::Break;
        exit.pos = pos;
        if (Graph::IsConst(when)) {
            Commit(loop);
            g_.blocks[std::size_t(g_.current)].steps.push_back(exit);
            return;
        }
        // The one branch around the break, as its comparison, when the flags have nothing to add.
        Test test{O({when}), O({K(0)}), Compare::Ne};
        const bool one = conditions_.size() == loop.conditionsBase + 1 && Graph::IsConst(alive);
        if (one) test = conditionTests_.back();
        if (!commits) {
            exit.conditional = true;
            exit.test = test;
            g_.blocks[std::size_t(g_.current)].steps.push_back(exit);
            return;
        }
        Nesting(pos, false);
        const int parent = g_.current;
        FlowStep branch;
        branch.kind = FlowStep::If;
        branch.pos = pos;
        branch.test = test;
        branch.body = g_.NewBlock(parent, false);
        g_.current = branch.body;
        Commit(loop);
        g_.blocks[std::size_t(g_.current)].steps.push_back(exit);
        g_.current = parent;
        g_.blocks[std::size_t(parent)].steps.push_back(branch);
    }

    // How a loop is compiled: unrolled (by evaluating it) or as a loop of the shader's own.
    struct Plan {
        bool roll = false;
        int count = -1;        // iterations, when known when compiling
        int cap = kMaxUnrolledIterations;
        bool capped = false;   // [unroll(n)]: at most n iterations, and no error at n
        Var* counter = nullptr;  // the variable that counts, start, start + stride, ...
        int start = 0, stride = 0;
    };

    void LoopStatement(const Stmt& s) {
        scopes_.emplace_back();
        if (s.kind == Stmt::For && s.init) Statement(*s.init);
        const Plan plan = PlanLoop(s);
        if (plan.roll) RolledLoop(s, plan);
        else UnrolledLoop(s, plan);
        scopes_.pop_back();
    }

    Plan PlanLoop(const Stmt& s) {
        for (const Attribute& a : s.attributes)
            if (a.name == "branch" || a.name == "flatten") Fail(a.pos, "[" + a.name + "] is for if, not loops");
        const Attribute* unroll = FindAttribute(s, "unroll");
        const Attribute* loop = FindAttribute(s, "loop");
        if (unroll && loop) Fail(unroll->pos, "[unroll] and [loop] cannot both be given");
        Plan p;
        Counted(s, p);
        if (unroll) {
            if (unroll->count >= 0) {
                p.cap = std::min(unroll->count, kMaxUnrolledIterations);
                p.capped = true;
            }
            return p;
        }
        if (!Sm3()) {
            for (const char* name : {"loop", "fastopt"})
                if (const Attribute* a = FindAttribute(s, name)) Ignored(*a, sh_.target + " unrolls every loop");
            return p;
        }
        const bool rolled = loop || FindAttribute(s, "fastopt");
        if (p.count >= 0) {
            if (p.count > kMaxRolledIterations) {
                if (loop)
                    Fail(loop->pos, "this loop runs " + std::to_string(p.count) + " times; a loop of " + sh_.target + " runs at most " +
                                        std::to_string(kMaxRolledIterations) + " (leave out [loop] to unroll it)");
                return p;
            }
            if (options_.flowControl == Options::FlowControl::Avoid) p.roll = rolled;
            else if (options_.flowControl == Options::FlowControl::Prefer) p.roll = p.count > 1;
            else p.roll = rolled || p.count > kUnrollSmall;
            return p;
        }
        if (rolled) {
            p.roll = true;
            return p;
        }
        // A condition not known at the loop's start makes a loop; one that is, an unrolled loop.
        if (s.kind == Stmt::DoWhile && s.expr && Pure(*s.expr)) p.roll = true;
        if (s.expr && s.kind != Stmt::DoWhile && Pure(*s.expr)) {
            const Value c = Eval(*s.expr);
            p.roll = c.type.IsNumeric() && !Graph::AllConst(c.comps);
        }
        return p;
    }

    // for (i = A; i < B; i += S), A and S known when compiling and i not written in the body: i
    // counts A, A + S, ... (which the loop register can follow), and with B known too, the count,
    // found as the shader would count (in float).
    void Counted(const Stmt& s, Plan& p) {
        if (s.kind != Stmt::For || !s.expr || !s.step || !s.body || s.expr->kind != Expr::Binary) return;
        const Expr& c = *s.expr;
        static const char* const kOps[] = {"<", "<=", ">", ">=", "!="};
        if (std::find_if(std::begin(kOps), std::end(kOps), [&](const char* o) { return c.text == o; }) == std::end(kOps)) return;
        if (c.args[0]->kind != Expr::Name || !Pure(*c.args[1])) return;
        Var* v = Find(c.args[0]->text);
        if (!v || v->constant || v->flag || !v->type.IsNumeric() || v->type.Width() != 1 || !Graph::IsConst(v->comps[0])) return;
        const Value bound = Eval(*c.args[1]);
        if (!bound.type.IsNumeric() || bound.type.Width() != 1) return;
        const Expr& step = *s.step;
        float by = 0;
        if ((step.kind == Expr::Postfix || step.kind == Expr::Unary) && (step.text == "++" || step.text == "--")) {
            if (step.args[0]->kind != Expr::Name || step.args[0]->text != v->name) return;
            by = step.text == "++" ? 1.0f : -1.0f;
        } else if (step.kind == Expr::Assign && (step.text == "+=" || step.text == "-=")) {
            if (step.args[0]->kind != Expr::Name || step.args[0]->text != v->name || !Pure(*step.args[1])) return;
            const Value k = Eval(*step.args[1]);
            if (!k.type.IsNumeric() || k.type.Width() != 1 || !Graph::IsConst(k.comps[0])) return;
            by = step.text == "+=" ? k.comps[0].n->value : -k.comps[0].n->value;
            if (v->type.base != Base::Float && by != std::floor(by)) return;
        } else {
            return;
        }
        std::set<std::string> written;
        bool returns = false;
        std::set<const Function*> seen;
        Written(*s.body, written, returns, seen);
        if (written.count(v->name)) return;
        float x = v->comps[0].n->value;
        const float start = x;
        if (start == std::floor(start) && by == std::floor(by) && start >= 0 && start <= 255 && by >= -128 && by <= 127) {
            p.counter = v;
            p.start = int(start);
            p.stride = int(by);
        }
        if (!Graph::IsConst(bound.comps[0])) return;
        const float b = bound.comps[0].n->value;
        auto holds = [&](float i) {
            if (c.text == "<") return i < b;
            if (c.text == "<=") return i <= b;
            if (c.text == ">") return i > b;
            if (c.text == ">=") return i >= b;
            return i != b;
        };
        for (int n = 0; n <= kMaxUnrolledIterations; ++n) {
            if (!holds(x)) {
                p.count = n;
                return;
            }
            x += by;
        }
    }

    // Whether evaluating `e` changes nothing.
    bool Pure(const Expr& e) const {
        if (e.kind == Expr::Assign || e.kind == Expr::Postfix) return false;
        if (e.kind == Expr::Unary && (e.text == "++" || e.text == "--")) return false;
        if (e.kind == Expr::Call && (functions_.count(e.text) || e.text == "sincos" || e.text == "modf" || e.text == "frexp" ||
                                     e.text == "clip"))
            return false;
        for (const ExprP& a : e.args)
            if (a && !Pure(*a)) return false;
        return true;
    }

    // The names a statement may assign (the variables a rolled loop carries), and whether it returns.
    static const Expr* BaseName(const Expr* e) {
        while (e && (e->kind == Expr::Member || e->kind == Expr::Index)) e = e->args[0].get();
        return e && e->kind == Expr::Name ? e : nullptr;
    }
    void Written(const Stmt& s, std::set<std::string>& names, bool& returns, std::set<const Function*>& seen) const {
        if (s.kind == Stmt::Return) returns = true;
        for (const Expr* e : {s.expr.get(), s.step.get()})
            if (e) WrittenBy(*e, names, seen);
        for (const Stmt* x : {s.init.get(), s.body.get(), s.elseBody.get()})
            if (x) Written(*x, names, returns, seen);
        for (const StmtP& x : s.stmts) Written(*x, names, returns, seen);
        for (const VarDecl& d : s.decls)
            if (d.init) WrittenBy(*d.init, names, seen);
    }
    void WrittenBy(const Expr& e, std::set<std::string>& names, std::set<const Function*>& seen) const {
        const bool step = e.kind == Expr::Postfix || (e.kind == Expr::Unary && (e.text == "++" || e.text == "--"));
        if (e.kind == Expr::Assign || step)
            if (const Expr* b = BaseName(e.args[0].get())) names.insert(b->text);
        if (e.kind == Expr::Call) {
            const auto f = functions_.find(e.text);
            if (f != functions_.end() || e.text == "sincos" || e.text == "modf" || e.text == "frexp")
                for (const ExprP& a : e.args)
                    if (const Expr* b = BaseName(a.get())) names.insert(b->text);
            if (f != functions_.end())
                for (const Function* fn : f->second) {
                    bool returns = false;  // the callee's own
                    if (fn->body && seen.insert(fn).second) Written(*fn->body, names, returns, seen);
                }
        }
        for (const ExprP& a : e.args)
            if (a) WrittenBy(*a, names, seen);
    }

    // A loop of the shader's own: the body is lowered once into a block that rep or loop runs;
    // the variables it writes live in phis, which the end of each iteration and every break update.
    // A condition the count does not settle is a break at the top (or, for do-while, the bottom)
    // of a loop of kMaxRolledIterations.
    void RolledLoop(const Stmt& s, const Plan& plan) {
        if (plan.count == 0) return;
        Nesting(s.pos, true);
        const int parent = g_.current;
        FlowStep step;
        step.kind = FlowStep::Loop;
        step.pos = s.pos;
        step.body = g_.NewBlock(parent, true);
        step.count = plan.count >= 0 ? plan.count : kMaxRolledIterations;
        std::set<std::string> names;
        bool returns = false;
        std::set<const Function*> seen;
        Written(*s.body, names, returns, seen);
        if (s.step) WrittenBy(*s.step, names, seen);
        if (s.expr) WrittenBy(*s.expr, names, seen);
        std::vector<Var*> carried;
        auto carry = [&](Var* v) {
            if (v && std::find(carried.begin(), carried.end(), v) == carried.end()) carried.push_back(v);
        };
        for (const std::string& name : names) {
            Var* v = Find(name);
            if (v && !v->constant && !v->flag && v->type.base != Base::Sampler) carry(v);
        }
        if (returns) {
            carry(frames_.back().returned);
            carry(frames_.back().ret);
            for (std::size_t i = 0; i < loops_.size(); ++i)
                if (loopFrameDepth_[i] == frames_.size()) {
                    carry(loops_[i].running);
                    carry(loops_[i].next);
                }
        }
        loops_.emplace_back();
        loops_.back().rolled = true;
        loops_.back().conditionsBase = conditions_.size();
        loops_.back().next = Flag("$next");
        loopFrameDepth_.push_back(frames_.size());
        pos_ = s.pos;
        for (Var* v : carried) {
            for (std::size_t i = 0; i < v->comps.size(); ++i) {
                Node* phi = g_.PhiNode(step.body);
                phi->carried = true;
                phi->group = phiGroups_ + int(i / 4);
                phi->member = int(i % 4);
                AssignStep(parent, phi, v->comps[i]);
                Write(v, i, {phi, 0});
                loops_.back().phis.push_back({v, i, phi});
                if (v == plan.counter) {
                    step.counter = {phi, 0};
                    step.start = plan.start;
                    step.stride = plan.stride;
                }
            }
            phiGroups_ += int(v->comps.size() + 3) / 4;
        }
        ++loopDepth_;
        g_.current = step.body;
        const bool wasTerminated = terminated_;
        terminated_ = false;
        const std::size_t scopes = scopes_.size(), flags = flags_.size();
        scopes_.emplace_back();
        try {
            RolledBody(s, plan);
        } catch (const LowerError&) {
            // The condition or the step failed: what the loop set up is undone.
            scopes_.resize(scopes);
            flags_.resize(flags);
            terminated_ = wasTerminated;
            --loopDepth_;
            g_.current = parent;
            loops_.pop_back();
            loopFrameDepth_.pop_back();
            throw;
        }
        scopes_.pop_back();
        terminated_ = wasTerminated;
        --loopDepth_;
        g_.current = parent;
        const Loop done = std::move(loops_.back());
        loops_.pop_back();
        loopFrameDepth_.pop_back();
        for (const Loop::Carried& c : done.phis) c.var->comps[c.index] = {c.phi, 0};
        g_.blocks[std::size_t(parent)].steps.push_back(step);
    }

    void RolledBody(const Stmt& s, const Plan& plan) {
        if (plan.count < 0 && s.expr && s.kind != Stmt::DoWhile) {
            Test t;
            Condition(*s.expr, &t);
            FlowStep exit;
            exit.kind = FlowStep::Break;
            exit.pos = s.expr->pos;
            exit.conditional = true;
            exit.test = Inverse(t);
            g_.blocks[std::size_t(g_.current)].steps.push_back(exit);
        }
        flags_.push_back(loops_.back().next);
        Statement(*s.body);
        flags_.pop_back();
        if (!terminated_) {
            loops_.back().next->comps[0] = K(1);
            if (s.step) {
                pos_ = s.step->pos;
                g_.where = pos_;
                Eval(*s.step);
            }
            Test t;
            const bool bottom = plan.count < 0 && s.expr && s.kind == Stmt::DoWhile;
            if (bottom) Condition(*s.expr, &t);
            Commit(loops_.back());
            if (bottom) {
                FlowStep exit;
                exit.kind = FlowStep::Break;
                exit.pos = s.expr->pos;
                exit.conditional = true;
                exit.test = Inverse(t);
                g_.blocks[std::size_t(g_.current)].steps.push_back(exit);
            }
        }
    }

    void UnrolledLoop(const Stmt& s, const Plan& plan) {
        const Comp outside = Alive();
        loops_.emplace_back();
        loops_.back().running = Flag("$loop");
        loops_.back().running->comps[0] = outside;  // the loop runs where the code around it runs
        loops_.back().next = Flag("$next");
        loopFrameDepth_.push_back(frames_.size());
        flags_.push_back(loops_.back().running);
        int iterations = 0;
        bool first = true;
        for (;;) {
            Loop& loop = loops_.back();
            if (s.expr && !(s.kind == Stmt::DoWhile && first)) {
                const Comp c = Condition(*s.expr);
                if (Graph::IsConst(c) && c.n->value == 0) break;
                loop.running->comps[0] = And(loop.running->comps, {c})[0];
            }
            first = false;
            if (Dead()) break;
            // Checking a function no one calls, a first iteration or two are enough: the bounds may be unknown.
            if (checking_ && iterations >= 2) break;
            Spend(iterationsSpent_, kMaxTotalIterations, s.pos, "its loops unroll to too many iterations in all");
            if (++iterations > plan.cap) {
                if (plan.capped) break;
                std::string why = " (loops are unrolled: their bounds must be constants)";
                if (!Sm3()) why = " (" + sh_.target + " unrolls every loop; a loop whose count is known only when the shader runs needs " +
                                  (Pixel() ? "ps_3_0" : "vs_3_0") + ")";
                else if (FindAttribute(s, "unroll")) why = " ([unroll] needs a count known when compiling)";
                diag_.Error(s.pos, "the loop does not end within " + std::to_string(kMaxUnrolledIterations) +
                                       " iterations that the compiler can count" + why);
                break;
            }
            const Comp ran = loop.running->comps[0];
            flags_.push_back(loop.next);
            scopes_.emplace_back();
            Statement(*s.body);
            scopes_.pop_back();
            flags_.pop_back();
            Settle(loops_.back(), ran);
            loops_.back().next->comps[0] = K(1);
            if (s.step) {
                pos_ = s.step->pos;
                try {
                    Eval(*s.step);
                } catch (const LowerError&) {
                    break;
                }
            }
            Settle(loops_.back(), loops_.back().running->comps[0]);
            if (diag_.Any()) break;
        }
        Loop loop = std::move(loops_.back());
        flags_.pop_back();
        loopFrameDepth_.pop_back();
        loops_.pop_back();
        for (const auto& settled : loop.settled)
            for (std::size_t i = 0; i < settled.second.size(); ++i) Write(settled.first, i, settled.second[i]);
    }

    // >> Expressions

    Value Eval(const Expr& e) {
        Spend(evaluationsSpent_, kMaxEvaluations, e.pos, "unrolled loops and inlined calls evaluate too many expressions");
        Grow();
        const Depth depth(depth_);
        if (depth.Value() > kMaxDepth) Fail(e.pos, "the code nests too deeply (calls within calls)");
        switch (e.kind) {
        case Expr::Literal: {
            const Base b = e.isBool ? Base::Bool : e.isInt ? Base::Int : Base::Float;
            return Make(Type::Scalar(b), {K(float(e.number))});
        }
        case Expr::Name: {
            Var* v = Named(e);
            Value r = Make(v->type, v->comps);
            r.sampler = v->sampler;
            return r;
        }
        case Expr::InitList: Fail(e.pos, "a brace list only initialises a declaration");
        case Expr::Unary: return Unary(e);
        case Expr::Postfix: {
            const Place p = Lvalue(*e.args[0]);
            const Value old = Read(p);
            Step(p, old, e.text == "++" ? 1.0f : -1.0f, e.pos);
            return old;
        }
        case Expr::Binary: return Binary(e);
        case Expr::Assign: return Assign(e);
        case Expr::Ternary: {
            const Value c = Eval(*e.args[0]);
            Value a = Eval(*e.args[1]), b = Eval(*e.args[2]);
            if (!c.type.IsNumeric()) Fail(e.args[0]->pos, "the condition of ?: must be a number");
            if (a.type.IsNumeric() && b.type.IsNumeric() && a.type != b.type) {
                const Type t = Common(a.type, b.type, e.pos, "?:");
                a = Convert(a, t, e.pos);
                b = Convert(b, t, e.pos);
            } else if (a.type != b.type) {
                Fail(e.pos, "the two sides of ?: are " + a.type.Name() + " and " + b.type.Name());
            }
            if (a.type.base == Base::Sampler) Fail(e.pos, "?: cannot choose a sampler");
            Comps cond = c.type.base == Base::Bool ? c.comps : ToBool(c.comps);
            if (cond.size() != 1 && int(cond.size()) != a.type.Components())
                Fail(e.pos, "the condition of ?: has " + std::to_string(cond.size()) + " components, the values " +
                                std::to_string(a.type.Components()));
            return Make(a.type, Select(cond, a.comps, b.comps));
        }
        case Expr::Call: return Call(e);
        case Expr::Construct: return Construct(e);
        case Expr::Cast: return Convert(Eval(*e.args[0]), e.type, e.pos, true);
        case Expr::Member:
        case Expr::Index: return Read(Access(e));
        }
        Fail(e.pos, "unsupported expression");
    }

    void Step(const Place& p, const Value& old, float by, const Pos& pos) {
        if (!old.type.IsNumeric()) Fail(pos, "++ and -- need a number");
        Store(p, AddC(old.comps, {K(by)}));
    }

    Value Unary(const Expr& e) {
        if (e.text == "++" || e.text == "--") {
            const Place p = Lvalue(*e.args[0]);
            Step(p, Read(p), e.text == "++" ? 1.0f : -1.0f, e.pos);
            return Read(p);
        }
        const Value v = Eval(*e.args[0]);
        if (!v.type.IsNumeric()) Fail(e.pos, "'" + e.text + "' needs a number, not " + v.type.Name());
        if (e.text == "+") return v;
        if (e.text == "-") {
            const Type t = v.type.base == Base::Bool ? WithBase(v.type, Base::Int) : v.type;
            return Make(t, Neg(v.comps));
        }
        if (e.text == "!") {
            const Comps b = v.type.base == Base::Bool ? v.comps : ToBool(v.comps);
            return Make(WithBase(v.type, Base::Bool), Not(b));
        }
        Fail(e.pos, "'~' needs integer instructions, which shader models 2.0 and 3.0 do not have");
    }

    Value Binary(const Expr& e) {
        const std::string& op = e.text;
        if (op == ",") {
            Eval(*e.args[0]);
            return Eval(*e.args[1]);
        }
        // Left to right, so that the first error of the expression is the one reported.
        Value left = Eval(*e.args[0]);
        return Arith(op, std::move(left), Eval(*e.args[1]), e.pos);
    }

    Value Arith(const std::string& op, Value a, Value b, const Pos& pos) {
        if (op == "&" || op == "|" || op == "^" || op == "<<" || op == ">>")
            Fail(pos, "'" + op + "' needs integer instructions, which shader models 2.0 and 3.0 do not have");
        Type t = Common(a.type, b.type, pos, op.c_str());
        if (op == "&&" || op == "||") {
            t = WithBase(t, Base::Bool);
            a = Convert(a, t, pos);
            b = Convert(b, t, pos);
            return Make(t, op == "&&" ? And(a.comps, b.comps) : Or(a.comps, b.comps));
        }
        const bool compare = op == "<" || op == ">" || op == "<=" || op == ">=" || op == "==" || op == "!=";
        if (!compare && t.base == Base::Bool) t = WithBase(t, Base::Int);
        a = Convert(a, t, pos);
        b = Convert(b, t, pos);
        const Comps& x = a.comps;
        const Comps& y = b.comps;
        if (compare) {
            const Type r = WithBase(t, Base::Bool);
            if (op == "<") return Make(r, Lt(x, y));
            if (op == ">") return Make(r, Lt(y, x));
            if (op == "<=") return Make(r, Ge(y, x));
            if (op == ">=") return Make(r, Ge(x, y));
            return Make(r, Eq(x, y, op == "=="));
        }
        if (op == "+") return Make(t, AddC(x, y));
        if (op == "-") return Make(t, SubC(x, y));
        if (op == "*") return Make(t, MulC(x, y));
        if (op == "/" || op == "%") {
            for (const Comp& c : y)
                if (t.base == Base::Int && Graph::IsConst(c) && c.n->value == 0) Fail(pos, "integer division by zero");
            Comps q = Div(x, y);
            if (t.base == Base::Int) {
                // The reciprocal is not exact: nudge the quotient away from zero before truncating.
                bool exact = Graph::AllConst(q);
                if (!exact) q = MulC(q, {K(1.0f + 1.0f / 1048576)});
                q = Trunc(q);
                if (exact) {
                    for (std::size_t i = 0; i < q.size(); ++i) {
                        const double d = std::trunc(double(x[i].n->value) / double(y[i].n->value));
                        q[i] = K(std::fabs(d) > 3.402823466e38 ? float(d > 0 ? INFINITY : -INFINITY) : float(d));
                    }
                }
            }
            if (op == "/") return Make(t, q);
            if (t.base == Base::Float) q = Trunc(q);
            return Make(t, SubC(x, MulC(y, q)));
        }
        Fail(pos, "unknown operator '" + op + "'");
    }

    Value Assign(const Expr& e) {
        const Place p = Lvalue(*e.args[0]);
        Value v = Eval(*e.args[1]);
        if (e.text != "=") v = Arith(e.text.substr(0, 1), Read(p), v, e.pos);
        v = Convert(v, p.type, e.args[1]->pos);
        if (p.type.base == Base::Sampler) {
            p.var->sampler = v.sampler;
            return v;
        }
        Store(p, v.comps);
        return Read(p);
    }

    Value Read(const Place& p) {
        Value v;
        v.type = p.type;
        v.sampler = p.var->sampler;
        if (p.choices.empty()) {
            for (int i : p.index) v.comps.push_back(p.var->comps[std::size_t(i)]);
            return v;
        }
        if (p.type.base == Base::Sampler && checking_) Quiet();
        if (p.type.base == Base::Sampler) Fail(pos_, "a sampler cannot be picked by an index unknown when compiling");
        if (!Pixel() && p.var->uniform && Relative(p, v.comps)) return v;
        // The element whose number the selector holds, by comparing it with each.
        for (int i : p.choices[0]) v.comps.push_back(p.var->comps[std::size_t(i)]);
        for (std::size_t e = 1; e < p.choices.size(); ++e) {
            Comps element;
            for (int i : p.choices[e]) element.push_back(p.var->comps[std::size_t(i)]);
            v.comps = Select(Eq({p.selector}, {K(float(e))}, true), element, v.comps);
        }
        return v;
    }

    // A uniform array read with a vertex shader's address register: c[a0.x + n].
    bool Relative(const Place& p, Comps& out) {
        // Each element's registers must follow the first's at a fixed distance.
        auto at = [&](std::size_t e, std::size_t k) { return p.var->comps[std::size_t(p.choices[e][k])]; };
        int stride = 0;
        for (std::size_t e = 0; e < p.choices.size(); ++e)
            for (std::size_t k = 0; k < p.choices[e].size(); ++k) {
                const Comp c = at(e, k), first = at(0, k);
                if (c.n->op != Op::Uniform || c.c != first.c) return false;
                const int d = c.n->offset - first.n->offset;
                if (e == 1 && k == 0) stride = d;
                if (d != int(e) * stride) return false;
            }
        if (p.choices.size() > 1 && stride <= 0) return false;
        const Comps index = MulC({p.selector}, {K(float(stride))});
        for (std::size_t k = 0; k < p.choices[0].size(); ++k) {
            const Comp first = at(0, k);
            Grow();
            out.push_back({g_.LoadNode(first.n->uniform, first.n->offset, index[0]), first.c});
        }
        return true;
    }

    Place Lvalue(const Expr& e) {
        Place p = Access(e);
        if (p.var->constant) Fail(e.pos, "'" + p.var->name + "' cannot be assigned (it is " + (p.var->uniform ? "a uniform" : "const") + ")");
        std::set<int> seen;
        for (int i : p.choices.empty() ? p.index : p.choices[0])
            if (!seen.insert(i).second) Fail(e.pos, "a write mask names a component twice");
        return p;
    }

    static int SwizzleIndex(char c) {
        switch (c) {
        case 'x': case 'r': return 0;
        case 'y': case 'g': return 1;
        case 'z': case 'b': return 2;
        case 'w': case 'a': return 3;
        default: return -1;
        }
    }

    // A name, member, swizzle or element as components of a variable. A value that is not a
    // variable (a call's result) becomes a temporary variable.
    Place Access(const Expr& e) {
        if (e.kind == Expr::Name) {
            Var* v = Named(e);
            Place p;
            p.var = v;
            p.type = v->type;
            for (int i = 0; i < v->type.Components(); ++i) p.index.push_back(i);
            return p;
        }
        if (e.kind == Expr::Member) {
            Place p = Access(*e.args[0]);
            const Type& t = p.type;
            if (t.base == Base::Struct && !t.IsArray()) {
                int offset = 0;
                for (const Member& m : t.st->members) {
                    if (m.name == e.text) {
                        std::vector<int> pick;
                        for (int k = 0; k < m.type.Components(); ++k) pick.push_back(offset + k);
                        return p.Narrow(pick, m.type);
                    }
                    offset += m.type.Components();
                }
                Fail(e.pos, t.Name() + " has no member '" + e.text + "'");
            }
            if (!t.IsNumeric()) Fail(e.pos, t.Name() + " has no member '" + e.text + "'");
            std::vector<int> pick;
            if (t.shape == Shape::Matrix) {
                // _m00 (zero-based) and _11 (one-based) element swizzles.
                const std::string& s = e.text;
                std::size_t i = 0;
                while (i < s.size()) {
                    int r = -1, c = -1;
                    if (s.compare(i, 2, "_m") == 0 && i + 3 < s.size() + 0 && i + 4 <= s.size()) {
                        r = s[i + 2] - '0';
                        c = s[i + 3] - '0';
                        i += 4;
                    } else if (s[i] == '_' && i + 3 <= s.size()) {
                        r = s[i + 1] - '1';
                        c = s[i + 2] - '1';
                        i += 3;
                    } else {
                        r = -1;
                        i = s.size();
                    }
                    if (r < 0 || r >= t.rows || c < 0 || c >= t.cols) Fail(e.pos, "bad matrix swizzle ." + s + " on " + t.Name());
                    pick.push_back(r * t.cols + c);
                }
            } else {
                if (e.text.size() > 4) Fail(e.pos, "bad swizzle ." + e.text);
                const bool xyzw = SwizzleIndex(e.text[0]) >= 0 && std::string("xyzw").find(e.text[0]) != std::string::npos;
                for (char c : e.text) {
                    const int k = SwizzleIndex(c);
                    const bool sameSet = (std::string("xyzw").find(c) != std::string::npos) == xyzw;
                    if (k < 0 || k >= t.Width() || !sameSet) Fail(e.pos, "bad swizzle ." + e.text + " on " + t.Name());
                    pick.push_back(k);
                }
            }
            return p.Narrow(pick, Type::Vector(t.base, int(pick.size())));
        }
        if (e.kind == Expr::Index) {
            Place p = Access(*e.args[0]);
            const Value iv = Eval(*e.args[1]);
            if (!iv.type.IsNumeric() || iv.type.Width() != 1) Fail(e.args[1]->pos, "an index must be a scalar");
            const Type& t = p.type;
            int count = 0, size = 0;
            Type element;
            if (t.IsArray()) {
                element = t.Element();
                count = t.arrayLength;
                size = element.Components();
            } else if (t.shape == Shape::Matrix) {
                element = Type::Vector(t.base, t.cols);
                count = t.rows;
                size = t.cols;
            } else if (t.shape == Shape::Vector) {
                element = Type::Scalar(t.base);
                count = t.cols;
                size = 1;
            } else {
                Fail(e.pos, t.Name() + " cannot be indexed");
            }
            if (!Graph::IsConst(iv.comps[0])) {
                if (checking_ && (!p.choices.empty() || count > kMaxChoices)) Quiet();
                if (!p.choices.empty()) Fail(e.args[1]->pos, "only one index of an access may be unknown when compiling");
                if (count > kMaxChoices) Fail(e.args[1]->pos, "an index unknown when compiling picks from at most " +
                                                                   std::to_string(kMaxChoices) + " elements");
                Place r;
                r.var = p.var;
                r.type = element;
                r.selector = iv.type.base == Base::Float ? Floor(iv.comps)[0] : iv.comps[0];
                for (int i = 0; i < count; ++i) r.choices.emplace_back(p.index.begin() + i * size, p.index.begin() + (i + 1) * size);
                return r;
            }
            const float f = iv.comps[0].n->value;
            if (!(f >= 0 && f < float(count)) || f != std::floor(f))
                Fail(e.args[1]->pos, "index " + Number(f) + " is outside " + t.Name());
            const int i = int(f);
            std::vector<int> pick;
            for (int k = i * size; k < (i + 1) * size; ++k) pick.push_back(k);
            return p.Narrow(pick, element);
        }
        const Value v = Eval(e);
        vars_.emplace_back();
        Var* tmp = &vars_.back();
        tmp->name = "value";
        tmp->type = v.type;
        tmp->comps = v.comps;
        tmp->sampler = v.sampler;
        tmp->constant = true;
        Place p;
        p.var = tmp;
        p.type = v.type;
        for (int i = 0; i < v.type.Components(); ++i) p.index.push_back(i);
        return p;
    }

    Value Construct(const Expr& e) {
        const Type& t = e.type;
        if (!t.IsNumeric()) Fail(e.pos, "cannot construct " + t.Name());
        Comps flat;
        for (const ExprP& a : e.args) {
            const Value v = Eval(*a);
            if (!v.type.IsNumeric()) Fail(a->pos, "a constructor takes numbers, not " + v.type.Name());
            const Value c = Convert(v, WithBase(v.type, t.base), a->pos, true);  // a constructor converts as a cast does
            flat.insert(flat.end(), c.comps.begin(), c.comps.end());
        }
        if (flat.size() == 1 && t.Width() > 1) flat.assign(std::size_t(t.Width()), flat[0]);
        if (int(flat.size()) != t.Width())
            Fail(e.pos, t.Name() + " needs " + std::to_string(t.Width()) + " components, given " + std::to_string(flat.size()));
        return Make(t, flat);
    }

    // >> Calls

    Value Call(const Expr& e) {
        const auto user = functions_.find(e.text);
        if (user != functions_.end()) return UserCall(e, user->second);
        if (module_.lost.count(e.text)) Quiet();
        return Intrinsic(e);
    }

    static int ConversionCost(const Type& from, const Type& to) {
        if (from == to || from.invalid || to.invalid) return 0;
        if (from.base == Base::Sampler || to.base == Base::Sampler)
            return from.base == to.base && !from.IsArray() && !to.IsArray() ? 1 : -1;
        if (!from.IsNumeric() || !to.IsNumeric()) return -1;
        if (from.shape == to.shape && from.rows == to.rows && from.cols == to.cols) return 1;
        if (from.Width() == 1) return 2;
        if (from.shape == to.shape && to.rows <= from.rows && to.cols <= from.cols) return 3;
        if (to.Width() == 1) return 4;
        return -1;
    }

    Value UserCall(const Expr& e, const std::vector<const Function*>& candidates) {
        std::vector<Value> args;
        for (const ExprP& a : e.args) args.push_back(Eval(*a));
        // Overloads: the one whose parameters match exactly, else the only one with as many parameters.
        // Overloads: the one whose parameters take the arguments with the cheapest conversions.
        const Function* f = nullptr;
        int matches = 0, best = 1 << 30;
        for (const Function* c : candidates) {
            if (!c->body || c->params.size() != args.size()) continue;
            int cost = 0;
            for (std::size_t i = 0; i < args.size() && cost >= 0; ++i) {
                const int k = ConversionCost(args[i].type, c->params[i].type);
                cost = k < 0 ? -1 : cost + k;
            }
            if (cost < 0) continue;
            if (cost < best) {
                best = cost;
                f = c;
                matches = 1;
            } else if (cost == best) {
                ++matches;
            }
        }
        if (!f || matches > 1) {
            std::string given;
            for (const Value& a : args) given += (given.empty() ? "" : ", ") + a.type.Name();
            diag_.Error(e.pos, (f ? "call to '" + e.text + "' is ambiguous" : "no matching function for call to '" + e.text + "'") +
                                   " with (" + given + ")");
            for (const Function* c : candidates) {
                if (!c->body) continue;
                int cost = c->params.size() == args.size() ? 0 : -1;
                for (std::size_t i = 0; i < args.size() && cost >= 0; ++i) {
                    const int k = ConversionCost(args[i].type, c->params[i].type);
                    cost = k < 0 ? -1 : cost + k;
                }
                if (f && cost != best) continue;  // ambiguous: only the ties
                std::string takes;
                for (const VarDecl& p : c->params) takes += (takes.empty() ? "" : ", ") + p.type.Name();
                diag_.Explain(c->pos, "candidate function takes " + (takes.empty() ? std::string("no arguments") : takes));
            }
            Quiet();
        }
        if (int(frames_.size()) > kMaxCallDepth) Fail(e.pos, "calls nested too deeply (recursion is not supported)");
        Spend(callsSpent_, kMaxInlinedCalls, e.pos, "too many calls are inlined");
        for (const Frame& fr : frames_)
            if (fr.function == f) Fail(e.pos, "'" + f->name + "' calls itself (recursion is not supported)");
        std::vector<Place> outPlaces(args.size());
        std::vector<Var*> params;
        auto savedScopes = std::move(scopes_);
        scopes_.clear();
        scopes_.push_back(savedScopes.front());  // globals only
        scopes_.emplace_back();
        auto restore = [&] { scopes_ = std::move(savedScopes); };
        try {
            for (std::size_t i = 0; i < args.size(); ++i) {
                const VarDecl& p = f->params[i];
                if (p.isUniform) Fail(p.pos, "only the entry function has uniform parameters");
                Var* v = NewVar(p.name, p.type, p.pos);
                if (p.in) {
                    const Value c = Convert(args[i], p.type, e.args[i]->pos);
                    v->comps = c.comps;
                    v->sampler = c.sampler;
                }
                v->constant = p.isConst;
                params.push_back(v);
            }
        } catch (const LowerError&) {
            restore();
            throw;
        }
        restore();
        for (std::size_t i = 0; i < args.size(); ++i)
            if (f->params[i].out) outPlaces[i] = Lvalue(*e.args[i]);
        Var* ret = nullptr;
        {
            auto outer = std::move(scopes_);
            scopes_.clear();
            scopes_.push_back(outer.front());
            scopes_.emplace_back();
            for (Var* v : params) scopes_.back()[v->name] = v;
            if (f->ret.base != Base::Void) {
                vars_.emplace_back();
                ret = &vars_.back();
                ret->type = f->ret;
                ret->comps = Ks(0, f->ret.Components());
            }
            RunBody(*f, ret);
            scopes_ = std::move(outer);
        }
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (!f->params[i].out) continue;
            const Value v = Convert(Make(params[i]->type, params[i]->comps), outPlaces[i].type, e.args[i]->pos);
            Store(outPlaces[i], v.comps);
        }
        Value r;
        r.type = f->ret;
        if (ret) {
            r.comps = ret->comps;
            r.sampler = ret->sampler;
        }
        return r;
    }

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

    static const std::map<std::string, IntrinsicDef>& Intrinsics() {
        static const std::map<std::string, IntrinsicDef> table = [] {
            using L = Lowerer;
            const std::vector<IntrinsicDef> list = {
                // Component-wise, one argument.
                {"abs", 1, 1, kAllModels, nullptr, [](L& l, const Comps& x) { return l.AbsC(x); }},
                {"frac", 1, 1, kAllModels, nullptr, [](L& l, const Comps& x) { return l.Frc(x); }},
                {"floor", 1, 1, kAllModels, nullptr, [](L& l, const Comps& x) { return l.Floor(x); }},
                {"ceil", 1, 1, kAllModels, nullptr, [](L& l, const Comps& x) { return l.AddC(x, l.Frc(l.Neg(x))); }},
                {"trunc", 1, 1, kAllModels, nullptr, [](L& l, const Comps& x) { return l.Trunc(x); }},
                {"round", 1, 1, kAllModels, nullptr, [](L& l, const Comps& x) { return l.Round(x); }},
                {"saturate", 1, 1, kAllModels, nullptr, [](L& l, const Comps& x) { return l.Alu(Op::Sat, W(x), {O(x)}); }},
                {"exp2", 1, 1, kAllModels, nullptr, [](L& l, const Comps& x) { return l.Scalar(Op::Exp, x); }},
                {"exp", 1, 1, kAllModels, nullptr, [](L& l, const Comps& x) { return l.ExpE(x, 1); }},
                {"log2", 1, 1, kAllModels, nullptr, [](L& l, const Comps& x) { return l.Scalar(Op::Log, x); }},
                {"log", 1, 1, kAllModels, nullptr, [](L& l, const Comps& x) { return l.MulC(l.Scalar(Op::Log, x), {l.K(0.693147181f)}); }},
                {"log10", 1, 1, kAllModels, nullptr, [](L& l, const Comps& x) { return l.MulC(l.Scalar(Op::Log, x), {l.K(0.301029996f)}); }},
                {"sqrt", 1, 1, kAllModels, nullptr, [](L& l, const Comps& x) { return l.Sqrt(x); }},
                {"rsqrt", 1, 1, kAllModels, nullptr, [](L& l, const Comps& x) { return l.Scalar(Op::Rsq, x); }},
                {"rcp", 1, 1, kAllModels, nullptr, [](L& l, const Comps& x) { return l.Scalar(Op::Rcp, x); }},
                {"sign", 1, 1, kAllModels, nullptr, [](L& l, const Comps& x) { return l.SubC(l.Lt(l.Ks(0, 1), x), l.Lt(x, l.Ks(0, 1))); }},
                {"radians", 1, 1, kAllModels, nullptr, [](L& l, const Comps& x) { return l.MulC(x, {l.K(0.0174532925f)}); }},
                {"degrees", 1, 1, kAllModels, nullptr, [](L& l, const Comps& x) { return l.MulC(x, {l.K(57.2957795f)}); }},
                {"sin", 1, 1, kAllModels, nullptr, [](L& l, const Comps& x) { return l.SinCosOf(x, 1); }},
                {"cos", 1, 1, kAllModels, nullptr, [](L& l, const Comps& x) { return l.SinCosOf(x, 0); }},
                {"tan", 1, 1, kAllModels, nullptr, [](L& l, const Comps& x) { return l.Div(l.SinCosOf(x, 1), l.SinCosOf(x, 0)); }},
                {"asin", 1, 1, kAllModels, nullptr, [](L& l, const Comps& x) { return l.SubC({l.K(kHalfPi)}, l.Acos(x)); }},
                {"acos", 1, 1, kAllModels, nullptr, [](L& l, const Comps& x) { return l.Acos(x); }},
                {"atan", 1, 1, kAllModels, nullptr, [](L& l, const Comps& x) { return l.Atan2(x, l.Ks(1, 1)); }},
                {"sinh", 1, 1, kAllModels, nullptr, [](L& l, const Comps& x) { return l.MulC(l.SubC(l.ExpE(x, 1), l.ExpE(x, -1)), {l.K(0.5f)}); }},
                {"cosh", 1, 1, kAllModels, nullptr, [](L& l, const Comps& x) { return l.MulC(l.AddC(l.ExpE(x, 1), l.ExpE(x, -1)), {l.K(0.5f)}); }},
                // 1 - 2 / (e^2x + 1): exact limits for large |x|, where e^2x is 0 or infinite.
                {"tanh", 1, 1, kAllModels, nullptr,
                 [](L& l, const Comps& x) { return l.SubC({l.K(1)}, l.Div({l.K(2)}, l.AddC(l.ExpE(x, 2), {l.K(1)}))); }},
                {"ddx", 1, 1, kPs3, nullptr, [](L& l, const Comps& x) { return l.Alu(Op::Dsx, W(x), {O(x)}); }},
                {"ddy", 1, 1, kPs3, nullptr, [](L& l, const Comps& x) { return l.Alu(Op::Dsy, W(x), {O(x)}); }},
                {"fwidth", 1, 1, kPs3, nullptr,
                 [](L& l, const Comps& x) { return l.AddC(l.AbsC(l.Alu(Op::Dsx, W(x), {O(x)})), l.AbsC(l.Alu(Op::Dsy, W(x), {O(x)}))); }},
                {"isfinite", 1, 1, kAllModels, [](L& l, Args& c) { return l.Classify(c, 0); }},
                {"isinf", 1, 1, kAllModels, [](L& l, Args& c) { return l.Classify(c, 1); }},
                {"isnan", 1, 1, kAllModels, [](L& l, Args& c) { return l.Classify(c, 2); }},
                // Component-wise, several arguments.
                {"min", 2, 2, kAllModels, [](L& l, Args& c) { const auto v = c.Same(2); return l.Make(v[0].type, l.MinC(v[0].comps, v[1].comps)); }},
                {"max", 2, 2, kAllModels, [](L& l, Args& c) { const auto v = c.Same(2); return l.Make(v[0].type, l.MaxC(v[0].comps, v[1].comps)); }},
                {"pow", 2, 2, kAllModels,
                 [](L& l, Args& c) { const auto v = c.Same(2); return l.Make(v[0].type, l.Scalar(Op::Pow, v[0].comps, &v[1].comps)); }},
                {"fmod", 2, 2, kAllModels,
                 [](L& l, Args& c) {
                     const auto v = c.Same(2);
                     const Comps q = l.Trunc(l.Div(v[0].comps, v[1].comps));
                     return l.Make(v[0].type, l.SubC(v[0].comps, l.MulC(v[1].comps, q)));
                 }},
                {"step", 2, 2, kAllModels, [](L& l, Args& c) { const auto v = c.Same(2); return l.Make(v[0].type, l.Ge(v[1].comps, v[0].comps)); }},
                {"atan2", 2, 2, kAllModels, [](L& l, Args& c) { const auto v = c.Same(2); return l.Make(v[0].type, l.Atan2(v[0].comps, v[1].comps)); }},
                {"ldexp", 2, 2, kAllModels,
                 [](L& l, Args& c) { const auto v = c.Same(2); return l.Make(v[0].type, l.MulC(v[0].comps, l.Scalar(Op::Exp, v[1].comps))); }},
                {"clamp", 3, 3, kAllModels,
                 [](L& l, Args& c) { const auto v = c.Same(3); return l.Make(v[0].type, l.MinC(l.MaxC(v[0].comps, v[1].comps), v[2].comps)); }},
                {"lerp", 3, 3, kAllModels,
                 [](L& l, Args& c) {
                     const auto v = c.Same(3);
                     return l.Make(v[0].type, l.Alu(Op::Lrp, v[0].type.Components(), {O(v[2].comps), O(v[1].comps), O(v[0].comps)}));
                 }},
                {"smoothstep", 3, 3, kAllModels,
                 [](L& l, Args& c) {
                     const auto v = c.Same(3);
                     const Comps t = l.Alu(Op::Sat, v[0].type.Components(), {O(l.Div(l.SubC(v[2].comps, v[0].comps), l.SubC(v[1].comps, v[0].comps)))});
                     return l.Make(v[0].type, l.MulC(l.MulC(t, t), l.MadC(t, {l.K(-2)}, {l.K(3)})));
                 }},
                // Out parameters.
                {"sincos", 3, 3, kAllModels, [](L& l, Args& c) {
                     const Value x = c.Vector(0);
                     c.Out(1, l.Make(x.type, l.SinCosOf(x.comps, 1)));
                     c.Out(2, l.Make(x.type, l.SinCosOf(x.comps, 0)));
                     return Value{};
                 }, nullptr, 6},
                {"modf", 2, 2, kAllModels, [](L& l, Args& c) {
                     const Value x = c.Numeric(0);
                     const Comps whole = l.Trunc(x.comps);
                     c.Out(1, l.Make(x.type, whole));
                     return l.Make(x.type, l.SubC(x.comps, whole));
                 }, nullptr, 2},
                {"frexp", 2, 2, kModel3, [](L& l, Args& c) { return l.Frexp(c); }, nullptr, 2},
                // Vectors.
                {"dot", 2, 2, kAllModels, [](L& l, Args& c) {
                     const auto v = c.Same(2, 0, true);
                     return l.Make(Type::Scalar(Base::Float), l.Dot(v[0].comps, v[1].comps));
                 }},
                {"length", 1, 1, kAllModels, [](L& l, Args& c) {
                     const Comps x = c.Vector(0).comps;
                     return l.Make(Type::Scalar(Base::Float), x.size() == 1 ? l.AbsC(x) : l.Sqrt(l.Dot(x, x)));
                 }},
                {"normalize", 1, 1, kAllModels, [](L& l, Args& c) {
                     const Value x = c.Vector(0);
                     const Comps& v = x.comps;
                     if (v.size() == 3) return l.Make(x.type, l.Alu(Op::Nrm, 3, {O(v)}));
                     return l.Make(x.type, l.MulC(v, l.Scalar(Op::Rsq, l.Dot(v, v))));
                 }},
                {"distance", 2, 2, kAllModels, [](L& l, Args& c) {
                     const auto v = c.Same(2, 0, true);
                     const Comps d = l.SubC(v[0].comps, v[1].comps);
                     return l.Make(Type::Scalar(Base::Float), d.size() == 1 ? l.AbsC(d) : l.Sqrt(l.Dot(d, d)));
                 }},
                {"cross", 2, 2, kAllModels, [](L& l, Args& c) {
                     const Type f3 = Type::Vector(Base::Float, 3);
                     const Value x = l.Convert(c.Numeric(0), f3, c.At(0)), y = l.Convert(c.Numeric(1), f3, c.At(1));
                     return l.Make(f3, l.Alu(Op::Crs, 3, {O(x.comps), O(y.comps)}));
                 }},
                {"reflect", 2, 2, kAllModels, [](L& l, Args& c) {
                     const auto v = c.Same(2, 0, true);
                     const Comps d2 = l.MulC(l.Dot(v[0].comps, v[1].comps), {l.K(-2)});
                     return l.Make(v[0].type, l.MadC(v[1].comps, d2, v[0].comps));
                 }},
                {"refract", 3, 3, kAllModels, [](L& l, Args& c) { return l.Refract(c); }},
                // n where i meets the surface from its front (dot(i, ng) < 0), else -n.
                {"faceforward", 3, 3, kAllModels, [](L& l, Args& c) {
                     const auto v = c.Same(3, 0, true);
                     const Comps front = l.Lt(l.Dot(v[1].comps, v[2].comps), {l.K(0)});
                     return l.Make(v[0].type, l.Select(front, v[0].comps, l.Neg(v[0].comps)));
                 }},
                {"any", 1, 1, kAllModels, [](L& l, Args& c) { return l.AnyAll(c, true); }},
                {"all", 1, 1, kAllModels, [](L& l, Args& c) { return l.AnyAll(c, false); }},
                {"lit", 3, 3, kAllModels, [](L& l, Args& c) { return l.Lit(c); }},
                // (1, a.y b.y, a.z, b.w), as the dst instruction.
                {"dst", 2, 2, kAllModels, [](L& l, Args& c) {
                     const Type f4 = Type::Vector(Base::Float, 4);
                     const Comps a = l.Convert(c.Numeric(0), f4, c.At(0)).comps, b = l.Convert(c.Numeric(1), f4, c.At(1)).comps;
                     return l.Make(f4, {l.K(1), l.MulC({a[1]}, {b[1]})[0], a[2], b[3]});
                 }},
                // A D3DCOLOR vertex element read as UBYTE4: bytes in BGRA order, each 0..255. The factor
                // is a little over 255 so that a byte's colour never lands below the byte; colours are
                // not negative, so the floor is the integer part.
                {"D3DCOLORtoUBYTE4", 1, 1, kAllModels, [](L& l, Args& c) {
                     const Comps x = l.Convert(c.Numeric(0), Type::Vector(Base::Float, 4), c.At(0)).comps;
                     return l.Make(Type::Vector(Base::Int, 4), l.Floor(l.MulC({x[2], x[1], x[0], x[3]}, {l.K(255.001953f)})));
                 }},
                // Matrices.
                {"transpose", 1, 1, kAllModels, [](L& l, Args& c) {
                     const Value m = c.Numeric(0);
                     if (m.type.shape != Shape::Matrix) return m;
                     Comps t;
                     for (int k = 0; k < m.type.cols; ++k)
                         for (int r = 0; r < m.type.rows; ++r) t.push_back(m.comps[std::size_t(r * m.type.cols + k)]);
                     return l.Make(Type::Matrix(Base::Float, m.type.cols, m.type.rows), t);
                 }},
                {"determinant", 1, 1, kAllModels, [](L& l, Args& c) { return l.Determinant(c); }},
                {"mul", 2, 2, kAllModels, [](L& l, Args& c) { return l.Mul(c.Numeric(0), c.Numeric(1), c.e.pos); }},
                // Pixels.
                {"clip", 1, 1, kPixelModels, [](L& l, Args& c) {
                     l.Kill(c.Numeric(0).comps, c.e.pos);
                     return Value{};
                 }},
                {"noise", 1, 1, 0, nullptr, nullptr, 0, "it is for texture shaders (procedural texture fills) only"},
            };
            std::map<std::string, IntrinsicDef> byName;
            for (const IntrinsicDef& d : list) byName[d.name] = d;
            // The texture family: tex1D, tex2Dproj, texCUBElod, tex3Dgrad, ...
            const std::pair<const char*, SamplerKind> kinds[] = {
                {"1D", SamplerKind::Tex1D}, {"2D", SamplerKind::Tex2D}, {"3D", SamplerKind::Tex3D}, {"CUBE", SamplerKind::Cube}};
            const Lowering texture = [](L& l, Args& c) { return l.Texture(c); };
            for (const auto& k : kinds) {
                const std::string base = std::string("tex") + k.first;
                auto add = [&](const std::string& suffix, int minArgs, int maxArgs, unsigned models, const char* refusal, TexMode mode) {
                    IntrinsicDef d{base + suffix, minArgs, maxArgs, models, texture};
                    d.refusal = refusal;
                    d.kind = k.second;
                    d.mode = mode;
                    byName[d.name] = d;
                };
                const char* vertex = "vertex shaders read textures only with an explicit level (the lod forms, shader model 3)";
                add("", 2, 4, kPixelModels, vertex, TexMode::Plain);
                add("proj", 2, 2, kPixelModels, vertex, TexMode::Project);
                add("bias", 2, 2, kPixelModels, vertex, TexMode::Bias);
                add("lod", 2, 2, kModel3, nullptr, TexMode::Lod);
                add("grad", 4, 4, kPs3, nullptr, TexMode::Grad);
            }
            return byName;
        }();
        return table;
    }

    // The value of an intrinsic call.
    Value Intrinsic(const Expr& e) {
        const std::string& name = e.text;
        const auto found = Intrinsics().find(name);
        if (found == Intrinsics().end()) Fail(e.pos, "unknown function '" + name + "'");
        const IntrinsicDef& d = found->second;
        if (!(d.models & Model())) {
            std::string why = d.refusal ? d.refusal : "";
            if (why.empty()) why = d.models == kPixelModels ? "it is for pixel shaders" : d.models == kPs3 ? "it needs ps_3_0" : "it needs shader model 3";
            Fail(e.pos, "'" + name + "' is not available in " + sh_.target + ": " + why);
        }
        const int n = int(e.args.size());
        if (n < d.minArgs || n > d.maxArgs) {
            const std::string count = d.minArgs == d.maxArgs ? std::to_string(d.minArgs)
                                      : d.maxArgs == d.minArgs + 1 ? std::to_string(d.minArgs) + " or " + std::to_string(d.maxArgs)
                                                                   : std::to_string(d.minArgs) + " to " + std::to_string(d.maxArgs);
            Fail(e.pos, name + " takes " + count + " argument" + (d.maxArgs == 1 ? "" : "s") + ", not " + std::to_string(n));
        }
        Args c{*this, e, {}};
        for (std::size_t i = 0; i < e.args.size(); ++i) c.a.push_back((d.outs >> i) & 1 ? Value{} : Eval(*e.args[i]));
        c.def = &d;
        if (d.each) {
            const std::vector<Value> v = c.Same(1);
            return Make(v[0].type, d.each(*this, v[0].comps));
        }
        return d.lower(*this, c);
    }

    static int W(const Comps& x) { return int(x.size()); }
    Comps AbsC(const Comps& x) { return Alu(Op::Abs, W(x), {O(x)}); }
    Comps Frc(const Comps& x) { return Alu(Op::Frc, W(x), {O(x)}); }
    Comps MinC(const Comps& a, const Comps& b) { return Alu(Op::Min, int(std::max(a.size(), b.size())), {O(a), O(b)}); }
    Comps MaxC(const Comps& a, const Comps& b) { return Alu(Op::Max, int(std::max(a.size(), b.size())), {O(a), O(b)}); }
    // e^(k x) through exp2.
    Comps ExpE(const Comps& x, float k) { return Scalar(Op::Exp, MulC(x, {K(1.44269504f * k)})); }
    // sin (which = 1) or cos (0) of every component.
    Comps SinCosOf(const Comps& x, int which) {
        Comps out;
        for (const Comp& c : x) out.push_back(SinCos(c)[std::size_t(which)]);
        return out;
    }

    // The nearest integer, halves to the even one.
    Comps Round(const Comps& x) {
        const Comps f = Frc(x);
        const Comps whole = SubC(x, f);  // exact, as is f
        const Comps up = Lt(Ks(0.5f, 1), f);
        const Comps half = Eq(f, Ks(0.5f, 1), true);
        const Comps odd = MulC(Frc(MulC(whole, {K(0.5f)})), {K(2)});
        return AddC(whole, MadC(half, odd, up));
    }

    static constexpr float kPi = 3.14159265f, kHalfPi = 1.57079633f;

    // atan2 per component, within 1.2e-5 rad: atan of min/max of |y| and |x| in [0, 1] by an odd
    // polynomial (Abramowitz and Stegun 4.4.49), then moved into the quadrant of (x, y).
    Comps Atan2(const Comps& y, const Comps& x) {
        const Comps ax = AbsC(x), ay = AbsC(y);
        // The floor keeps atan2(0, 0) at 0 rather than 0 / 0.
        const Comps t = Div(MinC(ax, ay), MaxC(MaxC(ax, ay), {K(1e-30f)}));
        const Comps t2 = MulC(t, t);
        Comps p = MadC(t2, {K(0.0208351f)}, {K(-0.0851330f)});
        p = MadC(p, t2, {K(0.1801410f)});
        p = MadC(p, t2, {K(-0.3302995f)});
        p = MadC(p, t2, {K(0.9998660f)});
        Comps r = MulC(p, t);
        const int w = W(r);
        r = Select(Lt(ax, ay), SubC(Ks(kHalfPi, w), r), r);
        r = Select(Lt(x, Ks(0, 1)), SubC(Ks(kPi, w), r), r);
        return Select(Lt(y, Ks(0, 1)), Neg(r), r);
    }

    // acos per component, within 7e-5 rad: sqrt(1 - |x|) times a cubic in |x| (Abramowitz and
    // Stegun 4.4.45), mirrored for x < 0.
    Comps Acos(const Comps& x) {
        const Comps ax = AbsC(x);
        Comps p = MadC(ax, {K(-0.0187293f)}, {K(0.0742610f)});
        p = MadC(p, ax, {K(-0.2121144f)});
        p = MadC(p, ax, {K(1.5707288f)});
        p = MulC(p, Sqrt(SubC(Ks(1, 1), ax)));
        return Select(Lt(x, Ks(0, 1)), SubC(Ks(kPi, W(p)), p), p);
    }

    // isfinite (0), isinf (1) or isnan (2): bools of the argument's shape. Infinities and NaNs are
    // the values for which x - x is not 0; NaNs those that compare false with themselves.
    Value Classify(Args& c, int which) {
        const Value x = c.Numeric(0);
        const Comps& v = x.comps;
        const Comps finite = Eq(SubC(v, v), Ks(0, 1), true);
        Comps nan;
        if (Pixel()) {
            nan = MulC(Alu(Op::Cmp, W(v), {O(v), O(Ks(0, 1)), O(Ks(1, 1))}), Alu(Op::Cmp, W(v), {O(v, true), O(Ks(0, 1)), O(Ks(1, 1))}));
        } else {
            nan = Not(Alu(Op::Sge, W(v), {O(v), O(v)}));
        }
        const Comps r = which == 0 ? finite : which == 2 ? nan : MulC(Not(finite), Not(nan));
        return Make(WithBase(x.type, Base::Bool), r);
    }

    // frexp(x, out e): x = m 2^e with 0.5 <= |m| < 1; 0 gives 0 and 0.
    Value Frexp(Args& c) {
        const Value x = c.Numeric(0);
        const Comps& v = x.comps;
        const int w = W(v);
        const Comps magnitude = MaxC(AbsC(v), {K(1.17549435e-38f)});  // no logarithm of 0
        Comps e = AddC(Floor(Scalar(Op::Log, magnitude)), {K(1)});
        Comps m = MulC(v, Scalar(Op::Exp, Neg(e)));
        // A logarithm rounded across a power of two puts m just outside [0.5, 1): one step back.
        const Comps am = AbsC(m);
        const Comps low = Lt(am, Ks(0.5f, 1)), high = Ge(am, Ks(1, 1));
        m = MulC(m, MadC(high, {K(-0.5f)}, AddC(low, {K(1)})));
        e = AddC(e, SubC(high, low));
        const Comps zero = Eq(v, Ks(0, 1), true);
        c.Out(1, Make(x.type, Select(zero, Ks(0, w), e)));
        return Make(x.type, Select(zero, Ks(0, w), m));
    }

    // refract(i, n, eta): eta i - (eta dot(n, i) + sqrt(k)) n with k = 1 - eta^2 (1 - dot(n, i)^2);
    // 0 where k < 0 (total internal reflection).
    Value Refract(Args& c) {
        const auto v = c.Same(2, 0, true);
        const Comps eta = c.ScalarArg(2).comps;
        const Comps d = Dot(v[1].comps, v[0].comps);
        const Comps k = SubC({K(1)}, MulC(MulC(eta, eta), SubC({K(1)}, MulC(d, d))));
        const Comps r = SubC(MulC(eta, v[0].comps), MulC(MadC(eta, d, Sqrt(k)), v[1].comps));
        return Make(v[0].type, Select(Lt(k, {K(0)}), Ks(0, W(r)), r));
    }

    // lit(n.l, n.h, m) = (1, max(n.l, 0), n.l < 0 or n.h < 0 ? 0 : n.h^m, 1).
    Value Lit(Args& c) {
        const Comps nl = c.ScalarArg(0).comps, nh = c.ScalarArg(1).comps, m = c.ScalarArg(2).comps;
        const Comps shadowed = Or(Lt(nl, {K(0)}), Lt(nh, {K(0)}));
        const Comps specular = Select(shadowed, {K(0)}, Scalar(Op::Pow, nh, &m));
        return Make(Type::Vector(Base::Float, 4), {K(1), MaxC(nl, {K(0)})[0], specular[0], K(1)});
    }

    Value AnyAll(Args& c, bool any) {
        const Value x = c.Numeric(0);
        const Comps r = c.a[0].type.base == Base::Bool ? c.a[0].comps : ToBool(x.comps);
        Comp acc = r[0];
        for (std::size_t i = 1; i < r.size(); ++i) acc = (any ? Or({acc}, {r[i]}) : And({acc}, {r[i]}))[0];
        return Make(Type::Scalar(Base::Bool), {acc});
    }

    Value Determinant(Args& c) {
        const Value m = c.Numeric(0);
        const Type& t = m.type;
        if (t.rows != t.cols) Fail(c.At(0), "determinant takes a square matrix, not " + t.Name());
        const int n = t.rows;
        auto at = [&](int r, int k) { return m.comps[std::size_t(r * n + k)]; };
        auto row = [&](int r) {
            Comps out;
            for (int k = 0; k < n; ++k) out.push_back(at(r, k));
            return out;
        };
        const Type f = Type::Scalar(Base::Float);
        if (n == 1) return Make(f, {at(0, 0)});
        if (n == 2) return Make(f, SubC(MulC({at(0, 0)}, {at(1, 1)}), MulC({at(0, 1)}, {at(1, 0)})));
        if (n == 3) return Make(f, Dot(row(0), Alu(Op::Crs, 3, {O(row(1)), O(row(2))})));
        // Laplace's expansion by the 2x2 minors of the first two rows and of the last two.
        static const int kPairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
        auto minors = [&](int r, std::size_t from, std::size_t count) {
            Comps a, b, cc, d;
            for (std::size_t p = from; p < from + count; ++p) {
                a.push_back(at(r, kPairs[p][0]));
                b.push_back(at(r + 1, kPairs[p][1]));
                cc.push_back(at(r + 1, kPairs[p][0]));
                d.push_back(at(r, kPairs[p][1]));
            }
            return SubC(MulC(a, b), MulC(cc, d));
        };
        // The complement of pair p is pair 5 - p, with the sign (+ - + + - +).
        auto complement = [&](std::size_t from, std::size_t count) {
            Comps a, b, cc, d;
            for (std::size_t p = from; p < from + count; ++p) {
                const int* q = kPairs[5 - p];
                const bool minus = p == 1 || p == 4;
                a.push_back(at(minus ? 3 : 2, q[0]));
                b.push_back(at(minus ? 2 : 3, q[1]));
                cc.push_back(at(minus ? 2 : 3, q[0]));
                d.push_back(at(minus ? 3 : 2, q[1]));
            }
            return SubC(MulC(a, b), MulC(cc, d));
        };
        const Comps first = Dot(minors(0, 0, 4), complement(0, 4));
        const Comps second = Dot(minors(0, 4, 2), complement(4, 2));
        return Make(f, AddC(first, second));
    }

    // cos and sin of one component, the argument first brought into [-pi, pi] as the instruction wants.
    Comps SinCos(const Comp& x) {
        if (Graph::IsConst(x)) return {K(std::cos(x.n->value)), K(std::sin(x.n->value))};
        const float kTwoPi = 6.28318530718f;
        const Comps turns = Alu(Op::Frc, 1, {O(MadC({x}, {K(1.0f / kTwoPi)}, {K(0.5f)}))});
        const Comps angle = MadC(turns, {K(kTwoPi)}, {K(-3.14159265359f)});
        return Alu(Op::SinCos, 2, {O(angle)});
    }

    // Row-register-like: all components from one node (one register when emitted).
    static bool OneNode(const Comps& c) {
        for (const Comp& k : c)
            if (k.n != c[0].n || Graph::IsConst(k)) return false;
        return !c.empty();
    }

    // result_j = v . lines[j], as dot products or, when the lines' transposes are registers, as
    // multiply-adds of the transposes.
    Comps Dots(const Comps& v, const std::vector<Comps>& lines) {
        bool linesRegisters = true, transposeRegisters = true;
        for (const Comps& l : lines) linesRegisters = linesRegisters && OneNode(l);
        const std::size_t k = v.size();
        std::vector<Comps> transposed(k);
        for (std::size_t i = 0; i < k; ++i) {
            for (const Comps& l : lines) transposed[i].push_back(l[i]);
            transposeRegisters = transposeRegisters && OneNode(transposed[i]);
        }
        if (!linesRegisters && transposeRegisters) {
            Comps acc = MulC({v[0]}, transposed[0]);
            for (std::size_t i = 1; i < k; ++i) acc = MadC({v[i]}, transposed[i], acc);
            return acc;
        }
        std::vector<Operand> src{O(v)};
        for (const Comps& l : lines) src.push_back(O(l));
        return Alu(Op::Dot, int(lines.size()), src);
    }

    Value Mul(Value a, Value b, const Pos& pos) {
        const Type& ta = a.type;
        const Type& tb = b.type;
        if (ta.Width() == 1 || tb.Width() == 1) {
            const Type t = Common(ta, tb, pos, "mul");
            return Make(t, MulC(Convert(a, t, pos).comps, Convert(b, t, pos).comps));
        }
        auto row = [](const Value& m, int r, int n) {
            Comps c;
            for (int i = 0; i < n; ++i) c.push_back(m.comps[std::size_t(r * m.type.cols + i)]);
            return c;
        };
        auto column = [](const Value& m, int c, int n) {
            Comps out;
            for (int i = 0; i < n; ++i) out.push_back(m.comps[std::size_t(i * m.type.cols + c)]);
            return out;
        };
        const bool ma = ta.shape == Shape::Matrix, mb = tb.shape == Shape::Matrix;
        if (!ma && !mb) {
            const int n = std::min(ta.cols, tb.cols);
            return Make(Type::Scalar(Base::Float), Dot(Comps(a.comps.begin(), a.comps.begin() + n), Comps(b.comps.begin(), b.comps.begin() + n)));
        }
        if (!ma) {  // row vector x matrix
            const int k = std::min(ta.cols, tb.rows);
            std::vector<Comps> lines;
            for (int j = 0; j < tb.cols; ++j) lines.push_back(column(b, j, k));
            return Make(Type::Vector(Base::Float, tb.cols), Dots(Comps(a.comps.begin(), a.comps.begin() + k), lines));
        }
        if (!mb) {  // matrix x column vector
            const int k = std::min(ta.cols, tb.cols);
            std::vector<Comps> lines;
            for (int i = 0; i < ta.rows; ++i) lines.push_back(row(a, i, k));
            return Make(Type::Vector(Base::Float, ta.rows), Dots(Comps(b.comps.begin(), b.comps.begin() + k), lines));
        }
        const int k = std::min(ta.cols, tb.rows);
        Comps out;
        for (int i = 0; i < ta.rows; ++i) {
            std::vector<Comps> lines;
            for (int j = 0; j < tb.cols; ++j) lines.push_back(column(b, j, k));
            const Comps r = Dots(row(a, i, k), lines);
            out.insert(out.end(), r.begin(), r.end());
        }
        return Make(Type::Matrix(Base::Float, ta.rows, tb.cols), out);
    }

    // tex1D/2D/3D/CUBE and their proj, bias, lod and grad forms (and the plain form with gradients).
    Value Texture(Args& c) {
        const IntrinsicDef& d = *c.def;
        const Expr& e = c.e;
        const std::vector<Value>& a = c.a;
        const bool gradients = a.size() == 4;
        if (a.size() == 3) Fail(e.pos, e.text + " takes a sampler and a coordinate, and two gradients after them or none");
        if (gradients && !(Pixel() && Sm3()))
            Fail(e.pos, "'" + e.text + "' with gradients is not available in " + sh_.target + ": it needs ps_3_0 (texldd)");
        if (a[0].type.base == Base::Texture)
            Fail(e.args[0]->pos, e.text + " reads through a sampler, and " + e.args[0]->text +
                                     " is a texture (declare sampler2D s = sampler_state { Texture = <" + e.args[0]->text + ">; };)");
        if (a[0].type.base != Base::Sampler || a[0].sampler < 0) Fail(e.args[0]->pos, e.text + " needs a sampler first");
        if (!a[1].type.IsNumeric() || a[1].type.shape == Shape::Matrix) Fail(e.args[1]->pos, e.text + " needs a vector coordinate");
        const int axes = d.kind == SamplerKind::Tex1D ? 1 : d.kind == SamplerKind::Tex2D ? 2 : 3;
        const int coords = d.mode == TexMode::Plain || d.mode == TexMode::Grad ? axes : 4;
        auto vec = [&](std::size_t i, int n) {
            Comps v = Convert(FloatOf(a[i], e.args[i]->pos), Type::Vector(Base::Float, n), e.args[i]->pos).comps;
            // A 1D texture is a 2D texture one texel high.
            if (d.kind == SamplerKind::Tex1D && n == 1) v.push_back(K(0));
            return v;
        };
        UniformInfo& s = sh_.uniforms[std::size_t(a[0].sampler)];
        const SamplerKind declared = s.type.sampler;
        if (declared != SamplerKind::Any && declared != d.kind) Fail(e.pos, e.text + " cannot read " + s.type.Name() + " " + s.name);
        if (s.readAs != SamplerKind::Any && s.readAs != d.kind) Fail(e.pos, "sampler " + s.name + " is read as two kinds of texture");
        s.readAs = d.kind;
        std::vector<Operand> src{O(vec(1, coords))};
        if (gradients)
            for (std::size_t i = 2; i < 4; ++i) src.push_back(O(vec(i, axes)));
        Grow();
        const Comps r = g_.Make(Op::Tex, 4, src, gradients ? TexMode::Grad : d.mode, a[0].sampler);
        return Make(Type::Vector(Base::Float, 4), r);
    }

    const Module& module_;
    const Options& options_;
    Shader& sh_;
    Graph& g_;
    Diagnostics& diag_;
    std::map<std::string, std::vector<const Function*>> functions_;
    std::vector<std::map<std::string, Var*>> scopes_;
    std::deque<Var> vars_;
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

}  // namespace

void Lower(const Module& module, const Options& options, Shader& shader, Diagnostics& diag) {
    if (module.tooLarge) return;  // told by the parser; variables of such types cannot be made
    Lowerer l(module, options, shader, diag);
    try {
        l.Run();
        // Functions the entry does not call are checked as well, each on a shader of its own and for the
        // most permissive model, since another entry may be compiled for it.
        std::set<const Function*> reached = l.Reached();
        const std::size_t remarks = diag.notes.size();  // the checks' remarks would be about a model not compiled for
        std::unique_ptr<Shader> scratch;
        std::unique_ptr<Lowerer> check;
        for (const Function& f : module.functions) {
            if (!f.body || reached.count(&f) || diag.Full()) continue;
            // A new checker now and then, so that the graph of what was checked stays small.
            if (!check || check->GraphSize() > kMaxNodes / 4) {
                check.reset();
                scratch = std::make_unique<Shader>();
                scratch->target = "ps_3_0";
                scratch->pixel = true;
                scratch->major = 3;
                check = std::make_unique<Lowerer>(module, options, *scratch, diag);
                check->StartChecking();
            }
            check->Check(f);
            reached.insert(check->Reached().begin(), check->Reached().end());
        }
        diag.notes.resize(remarks);
    } catch (const LowerError&) {
        // told where it was thrown
    }
}

}  // namespace standin::hlsl
