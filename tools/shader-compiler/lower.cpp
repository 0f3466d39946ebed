// The lowerer's run: the entry function and the checks of the functions nothing calls, the graph
// helpers, scopes, globals and uniforms, the entry's signature, and the budgets.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "d3d9/shader/program.h"
#include "lower.h"

namespace standin::hlsl::lowering {

// Splits the trailing digits off as the index and matches the rest without regard to case:
// "TexCoord3" is the usage TEXCOORD with index 3, "COLOR" has index 0.
Semantic ParseSemantic(const std::string& text) {
    std::string name;
    for (char c : text) name += char(std::toupper(static_cast<unsigned char>(c)));
    std::size_t digits = name.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
    Semantic s;
    s.index = digits < name.size() ? std::atoi(name.c_str() + digits) : 0;
    name.resize(digits);
    using namespace standin::shader;
    if (name == "VPOS") s.vpos = s.ok = true;
    else if (name == "VFACE") s.vface = s.ok = true;
    // A semantic is a declaration usage in capitals, or one of the later spellings of three of them.
    static const std::map<std::string, int> kAliases = {{"SV_POSITION", kUsagePosition}, {"SV_TARGET", kUsageColor}, {"SV_DEPTH", kUsageDepth}};
    int usage = -1;
    for (int k = 0; k < kUsageCount && usage < 0; ++k) {
        std::string upper = UsageName(k);
        for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
        if (upper == name) usage = k;
    }
    // Looked up after the index was split off, so SV_TARGET1 becomes colour 1.
    const auto alias = kAliases.find(name);
    if (alias != kAliases.end()) usage = alias->second;
    if (usage >= 0) {
        // A known usage with an index above 15 is still refused.
        s.ok = s.index < 16;
        s.usage = usage;
    }
    return s;
}

// The order matters: the function table and the globals' scope must be filled before Entry
// evaluates a body that uses them. Globals are evaluated even when there turns out to be no entry.
void Lowerer::Run() {
    for (const Function& f : module_.functions) functions_[f.name].push_back(&f);
    scopes_.emplace_back();
    Globals();
    for (const Technique& t : module_.techniques)
        diag_.Note(t.pos, "technique" + (t.name.empty() ? std::string() : " '" + t.name + "'") + " ignored: a " + sh_.target +
                              " compilation makes one shader, not an effect");
    // A name can have declarations without a body and several overloads. The last one with a body
    // is taken.
    const auto found = functions_.find(options_.entry);
    const Function* entry = nullptr;
    if (found != functions_.end())
        for (const Function* f : found->second)
            if (f->body) entry = f;
    if (!entry) {
        // When the parser lost the declaration of this very name, its syntax error has been told
        // already and a second message would mislead.
        if (!module_.broken || !module_.lost.count(options_.entry))
            diag_.Error(Pos{0, 0, 0}, "no entry function '" + options_.entry + "' with a body");
        return;
    }
    Entry(*entry);
}

// Prepares a lowerer that checks functions instead of running an entry: the same function table
// and globals as in Run, without the remarks on techniques. Check needs it to have run once, since
// it keeps the first scope.
void Lowerer::StartChecking() {
    checking_ = true;
    for (const Function& g : module_.functions) functions_[g.name].push_back(&g);
    scopes_.emplace_back();
    Globals();
}

// Evaluates one function's body on its own, with placeholders for its arguments, for the sake of
// its errors. One lowerer checks many functions in turn, so the scopes of the one before are cut
// off first.
void Lowerer::Check(const Function& f) {
    scopes_.resize(1);  // the globals
    scopes_.emplace_back();
    for (const VarDecl& p : f.params) {
        // Caught for each parameter, so that one bad parameter hides neither the others' errors
        // nor the body's.
        try {
            Var* v = NewVar(p.name, p.type, p.pos);
            v->constant = p.isConst;
            // The variable stays in scope without a value of its own; Named ends any use of it
            // without another message.
            if (p.type.invalid) continue;
            if (p.type.base == Base::Sampler && !p.type.IsArray()) {
                UniformInfo u;
                u.name = p.name;
                u.type = p.type;
                u.pos = p.pos;
                // The index the entry pushed next will get. A sampler parameter needs a uniform of
                // its own, because texture reads name their sampler by that index.
                v->sampler = int(sh_.uniforms.size());
                sh_.uniforms.push_back(u);
                continue;
            }
            for (std::size_t i = 0; i < v->comps.size(); ++i) {
                if (i % 4 == 0) Grow();
                // Index -1 belongs to no signature entry. All placeholders share this one node,
                // which is enough here because it is not a constant and so is not folded like one.
                v->comps[i] = {g_.InputNode(-1, 4), int(i % 4)};
            }
        } catch (const LowerError&) {
        }
    }
    Var* ret = nullptr;
    // A void function leaves `ret` null. The slot is in no scope, so a name in the body cannot
    // find it.
    if (f.ret.base != Base::Void) {
        NewVarSlot();
        ret = &vars_.back();
        ret->type = f.ret;
        ret->comps = Ks(0, f.ret.Components());
    }
    RunBody(f, ret);
}

// Does not return: it unwinds to the nearest handler of LowerError, so code after a call may rely
// on the condition it checked.
void Lowerer::Fail(const Pos& pos, const std::string& message) {
    diag_.Error(pos, message);
    throw LowerError{};
}

// Gives up on an expression whose cause was already reported. The flag also silences the warnings
// about unwritten outputs, since the abandoned code may have been what wrote them.
void Lowerer::Quiet() {
    quieted_ = true;
    throw LowerError{};
}

// Does not return null. A name whose declaration could not be read, or whose type is invalid, ends
// quietly; only a name that is truly unknown is reported.
Var* Lowerer::Named(const Expr& e) {
    Var* v = Find(e.text);
    if (!v && module_.lost.count(e.text)) Quiet();
    if (!v) Fail(e.pos, "unknown name '" + e.text + "'");
    if (v->type.invalid) Quiet();
    return v;
}

// Call it before adding nodes. It stops the lowering once the graph has passed kMaxNodes, and
// `exhausted_` keeps the message to one while later calls just throw.
void Lowerer::Grow() {
    if (g_.Size() <= kMaxNodes) return;
    if (!exhausted_) diag_.Error(pos_, "the shader is too large to compile (it needs more than " + std::to_string(kMaxNodes) + " operations)");
    exhausted_ = true;
    throw LowerError{};
}

// Operations made through here are held to the node limit; Graph::Make does not check it.
Comps Lowerer::Alu(Op op, int width, std::vector<Operand> src) {
    Grow();
    return g_.Make(op, width, std::move(src));
}

// Operands may have one component or the full width; Make spreads the single ones.
Comps Lowerer::MadC(const Comps& a, const Comps& b, const Comps& c) {
    return Alu(Op::Mad, int(std::max({a.size(), b.size(), c.size()})), {O(a), O(b), O(c)});
}

// Makes one operation of width 1 for each component, for those that only exist as scalar
// instructions. A `b` of one component serves them all, and equal components end up as one node.
Comps Lowerer::Scalar(Op op, const Comps& a, const Comps* b) {
    Comps out;
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::vector<Operand> src{O({a[i]})};
        if (b) src.push_back(O({(*b)[b->size() == 1 ? 0 : i]}));
        out.push_back(Alu(op, 1, src)[0]);
    }
    return out;
}

// Gives 1 where a < b, else 0. Pixel shaders have no slt, so cmp tests the sign of a - b: 1 and 3
// give -2, which picks 1, while equal values give 0, which counts as >= 0 and picks 0.
Comps Lowerer::Lt(const Comps& a, const Comps& b) {
    const int w = int(std::max(a.size(), b.size()));
    if (!Pixel()) return Alu(Op::Slt, w, {O(a), O(b)});
    return Alu(Op::Cmp, w, {O(SubC(a, b)), O(Ks(0, 1)), O(Ks(1, 1))});
}

// The same test as Lt with the two results exchanged, so equal values give 1.
Comps Lowerer::Ge(const Comps& a, const Comps& b) {
    const int w = int(std::max(a.size(), b.size()));
    if (!Pixel()) return Alu(Op::Sge, w, {O(a), O(b)});
    return Alu(Op::Cmp, w, {O(SubC(a, b)), O(Ks(1, 1)), O(Ks(0, 1))});
}

// A vertex shader builds it from two comparisons that are each 0 or 1: both >= for equal, either <
// for unequal. A pixel shader tests -|a - b| >= 0, which holds only when the difference is 0: 2
// and 5 give -3 and so the second choice.
Comps Lowerer::Eq(const Comps& a, const Comps& b, bool equal) {
    const int w = int(std::max(a.size(), b.size()));
    if (!Pixel()) {
        if (equal) return MulC(Ge(a, b), Ge(b, a));
        return Alu(Op::Max, w, {O(Lt(a, b)), O(Lt(b, a))});
    }
    const Comps d = Alu(Op::Abs, w, {O(SubC(a, b))});
    return Alu(Op::Cmp, w, {O(d, true), O(Ks(equal ? 1.0f : 0.0f, 1)), O(Ks(equal ? 0.0f : 1.0f, 1))});
}

// Takes `a` where the condition is 1 and `b` where it is 0. Both sides must have the same number
// of components; the condition may have just one. Only undecided components go into the
// instruction.
Comps Lowerer::Select(const Comps& cond, const Comps& a, const Comps& b) {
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
        // cmp takes its first choice for values >= 0, so the condition is negated and the sides
        // are swapped: 0 stays >= 0 and picks b, 1 becomes -1 and picks a.
        r = Alu(Op::Cmp, n, {O(cc, true), O(cb), O(ca)});
    } else if (Graph::AllConst(cb) && AllValue(cb, 0)) {
        // With b all 0 the product alone selects, which works because the condition is exactly 0
        // or 1.
        r = MulC(ca, cc);
    } else if (Graph::AllConst(ca) && AllValue(ca, 0)) {
        r = MulC(cb, Not(cc));
    } else {
        // a * c + b * (1 - c): exact for either value of c.
        r = MadC(ca, cc, MulC(cb, Not(cc)));
    }
    // Puts the results back at the positions they were gathered from.
    for (int i = 0; i < n; ++i) out[where[std::size_t(i)]] = r[std::size_t(i)];
    return out;
}

std::string Lowerer::Number(float f) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", double(f));
    return text;
}

// Check AllConst first: `value` is 0 in nodes that are not constants, so any of them would pass
// for a constant 0.
bool Lowerer::AllValue(const Comps& c, float v) {
    for (const Comp& k : c)
        if (k.n->value != v) return false;
    return true;
}

Comps Lowerer::Trunc(const Comps& x) {
    const int w = int(x.size());
    const Comps a = Alu(Op::Abs, w, {O(x)});
    // |x| less its fraction. For x = -2.75 this is 2.75 - 0.75 = 2, and the sign is put back
    // below. Working on |x| rounds towards 0; floor of x itself would give -3.
    const Comps t = SubC(a, Alu(Op::Frc, w, {O(a)}));
    if (Graph::AllConst(t)) return Select(Lt(x, Ks(0, 1)), Neg(t), t);
    // |x|'s integer part with x's sign: x >= 0 ? t : -t, or t (1 - 2 (x < 0)).
    if (Pixel()) return Alu(Op::Cmp, w, {O(x), O(t), O(t, true)});
    // For x = -2.75 the comparison is 1, the factor 1 * -2 + 1 = -1 and the result -2; for x >= 0
    // the factor is 1.
    return MulC(t, MadC(Lt(x, Ks(0, 1)), {K(-2)}, {K(1)}));
}

Comps Lowerer::Div(const Comps& a, const Comps& b) {
    const std::size_t w = std::max(a.size(), b.size());
    auto at = [](const Comps& c, std::size_t i) { return c[c.size() == 1 ? 0 : i]; };
    if (Graph::AllConst(a) && Graph::AllConst(b)) {
        Comps out;
        // Two constants are divided directly, which rounds once instead of twice.
        for (std::size_t i = 0; i < w; ++i) out.push_back(K(at(a, i).n->value / at(b, i).n->value));
        return out;
    }
    // x * (1 / y), as the hardware divides: one reciprocal per divisor, one multiply.
    Comps inverse;
    for (std::size_t i = 0; i < w; ++i) {
        const Comp y = at(b, i);
        // A constant divisor costs no reciprocal instruction: x / 4 becomes x * 0.25.
        inverse.push_back(Graph::IsConst(y) ? K(1.0f / y.n->value) : Scalar(Op::Rcp, {y})[0]);
    }
    return MulC(a, inverse);
}

// A name may hide one from an outer scope but not repeat one in its own. The scope and many
// callers keep the returned pointer, so a variable's slot must stay in place while others are
// added.
Var* Lowerer::NewVar(const std::string& name, const Type& type, const Pos& pos) {
    auto& scope = scopes_.back();
    if (scope.count(name)) Fail(pos, "'" + name + "' is already declared here");
    // The counter is already above the budget here, so Spend reports it and does not return.
    if ((componentsSpent_ += type.Components()) > kMaxVariableComponents)
        Spend(componentsSpent_, kMaxVariableComponents, pos, "its variables hold too many components in all");
    NewVarSlot();
    Var* v = &vars_.back();
    v->name = name;
    v->type = type;
    // Variables start at 0, which is what an output that is never written ends up as.
    v->comps = Ks(0, type.Components());
    scope[name] = v;
    return v;
}

// Searches from the innermost scope outwards, so the nearest declaration wins. Returns null for an
// unknown name.
Var* Lowerer::Find(const std::string& name) {
    for (auto s = scopes_.rbegin(); s != scopes_.rend(); ++s) {
        const auto f = s->find(name);
        if (f != s->end()) return f->second;
    }
    return nullptr;
}

// Appends a (register, component) pair for each numeric component, in the order a value holds
// them, and sets `size` to the registers used. Array elements and struct members each begin a new
// register: a float[3] gives (0, 0), (1, 0), (2, 0) and size 3.
void Lowerer::Layout(const Type& type, bool rowMajor, int base, std::vector<std::pair<int, int>>& out, int& size) {
    const int elements = std::max(1, type.arrayLength);
    const Type one = type.Element();
    int per = 0;
    for (int e = 0; e < elements; ++e) {
        // `per` is still 0 for the first element and afterwards the size of one, the same for all.
        const int start = base + e * per;
        int used = 0;
        if (one.base == Base::Struct) {
            for (const Member& m : one.st->members) {
                int s = 0;
                Layout(m.type, rowMajor, start + used, out, s);
                used += s;
            }
        } else if (one.shape == Shape::Matrix) {
            // Components are listed row by row in either case; only their place differs. In a
            // float4x3, row 1, column 2 is at (2, 1) column-major, with 3 registers in all, and at
            // (1, 2) row-major, with 4.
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

// Goes in source order, so an initialiser sees only the globals before it. Each is caught on its
// own, so one bad global does not stop the rest.
void Lowerer::Globals() {
    for (const VarDecl& d : module_.globals) {
        try {
            Global(d);
        } catch (const LowerError&) {
        }
    }
}

// Returns false and leaves `out` alone when there is no initialiser. It does not test whether the
// value is constant.
bool Lowerer::ConstantInit(const VarDecl& d, Value& out) {
    if (!d.init) return false;
    out = Initializer(*d.init, d.type);
    return true;
}

// A global that is not static is a uniform, whose value comes from the application; a static one
// is an ordinary variable. Strings and textures only get a name, which the states of a sampler can
// then refer to.
void Lowerer::Global(const VarDecl& d) {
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
        // Declared before its initialiser is evaluated: if that fails, the name stays known and
        // later uses are not reported as unknown.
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

void Lowerer::SamplerStates(const VarDecl& d) {
    for (const State& st : d.states) {
        if (st.name != "Texture" && st.name != "texture") continue;
        // The value is tokens joined by spaces, so the brackets take two characters at either end:
        // "< diffuse >" has 11, and the 7 from the third on are "diffuse".
        std::string name = st.value;
        if (name.size() > 4 && ((name.front() == '<' && name.back() == '>') || (name.front() == '(' && name.back() == ')')))
            name = name.substr(2, name.size() - 4);
        if (name == "NULL" || name == "null") continue;
        // Finds only textures declared before the sampler, since globals enter the scope in order.
        const Var* t = Find(name);
        if (!t) Fail(st.pos, "unknown texture '" + name + "' in the states of sampler " + d.name);
        if (t->type.base != Base::Texture) Fail(st.pos, "'" + name + "' is " + t->type.Name() + ", not a texture");
    }
    diag_.Note(d.pos, "the sampler_state of " + d.name + " ignored: a " + sh_.target +
                          " compilation makes one shader, not an effect; the application sets the sampler's states");
}

// `name` goes into the uniform table while the code finds the variable by its own name; the two
// differ for parameters of the entry. The table entry is pushed only after the checks, so a failed
// declaration leaves none behind.
void Lowerer::AddUniform(const VarDecl& d, const std::string& name) {
    Var* v = NewVar(d.name, d.type, d.pos);
    v->uniform = v->constant = true;
    UniformInfo u;
    u.name = name;
    u.type = d.type;
    u.rowMajor = d.rowMajor;
    u.reg = d.reg;
    u.pos = d.pos;
    // The position the push below will give the entry. Nodes and the variable refer to the uniform
    // by it, so no other uniform may be added in between.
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
        // Moves each component to its place in the registers, while unused places keep 0.
        // Component 5 of a column-major float4x3 is at (2, 1) and so goes to defaults[9].
        for (std::size_t i = 0; i < layout.size(); ++i)
            u.defaults[std::size_t(layout[i].first * 4 + layout[i].second)] = init.comps[i].n->value;
    }
    sh_.uniforms.push_back(u);
    // The variable reads the registers, not the default value, because the application may set
    // another one. Components in the same register share one node.
    for (std::size_t i = 0; i < layout.size(); ++i) v->comps[i] = {g_.UniformNode(id, layout[i].first), layout[i].second};
}

// A braced list is flattened whatever its nesting, so {{1, 2}, {3, 4}} and {1, 2, 3, 4} mean the
// same, and a vector in it counts as its components. The total must match exactly: nothing is
// padded or cut.
Value Lowerer::Initializer(const Expr& e, const Type& type) {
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

void Lowerer::Entry(const Function& f) {
    pos_ = f.pos;
    sh_.entry = f.pos;
    // Compared after the body ran, so that an entry with errors does not also get complaints about
    // its outputs.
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
            // An `in` parameter starts with its input's value. One that is only `out` has each
            // component marked unset, from which Outputs later tells what was never written.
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
        // The return value comes first and then the out parameters in order, which fixes the order
        // of the shader's outputs.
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

Signature Lowerer::SignatureOf(const std::string& semantic, const Semantic& s, const Pos& pos) {
    Signature sig;
    sig.semantic = semantic;
    sig.usage = s.usage;
    sig.index = s.index;
    sig.vpos = s.vpos;
    sig.vface = s.vface;
    sig.pos = pos;
    return sig;
}

// Makes the input registers behind one parameter. A struct is walked member by member and the
// pieces joined in order, as its components are laid out; each member needs its own semantic, and
// the struct's own is not used.
Comps Lowerer::InputValue(const Type& type, const std::string& semantic, const Pos& pos, const std::string& name) {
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
    // VPOS and VFACE are told apart by their flags, not by a usage, so they are left out
    // explicitly.
    if (Pixel() && Sm3() && (s.usage == kUsagePosition || s.usage == kUsagePositionT) && !s.vpos && !s.vface)
        unusable = "a pixel shader reads its position as VPOS, not " + semantic;
    for (const Signature& other : sh_.inputs)
        if (other.usage == s.usage && other.index == s.index && other.vpos == s.vpos && other.vface == s.vface)
            Fail(pos, "semantic " + semantic + " is used by two inputs");
    Signature sig = SignatureOf(semantic, s, pos);
    // VPOS supplies two components and VFACE one, whatever was declared. A float4 read from VPOS
    // is therefore x, y, 0, 0, filled up below.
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

// `at` is where this value starts within `comps`. For a struct of a float4 and a float2, the
// members are handled at 0 and 4.
void Lowerer::Outputs(const Type& type, const std::string& semantic, const Pos& pos, const Comps& comps, std::size_t at,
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
    // No warning when part of the body was skipped, for a syntax error or by Quiet: the missing
    // statements may have written the output.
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
            // Depth is one number, so only the first component is kept and it is not filled up
            // like a colour.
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
        // Fog and point size are single values; further components are dropped.
        if (s.usage == kUsageFog || s.usage == kUsagePSize) sig.value.resize(1);
    }
    // Fills a short position to four components: a float2 becomes (x, y, 0, 1).
    if (s.usage == kUsagePosition && s.index == 0 && !Pixel())
        while (sig.value.size() < 4) sig.value.push_back(K(sig.value.size() == 3 ? 1.0f : 0.0f));
    for (const Signature& other : sh_.outputs)
        if (other.usage == sig.usage && other.index == sig.index) Fail(pos, "semantic " + semantic + " is written by two outputs");
    const int vs3Outputs = shader::LimitsOf(false, 3).outputs;
    if (!Pixel() && Sm3() && int(sh_.outputs.size()) >= vs3Outputs)
        Fail(pos, "vs_3_0 has " + std::to_string(vs3Outputs) + " output registers");
    sh_.outputs.push_back(sig);
}

// Counts one unit of work against a budget and reports the first overrun. Once anything has
// exhausted the compilation, each call throws without a message, so the user sees a single error.
void Lowerer::Spend(long& spent, long budget, const Pos& pos, const std::string& what) {
    if (exhausted_) throw LowerError{};
    if (++spent <= budget) return;
    exhausted_ = true;
    Fail(pos, "the shader is too large to compile: " + what + " (more than " + std::to_string(budget) + ")");
}

}  // namespace standin::hlsl::lowering

namespace standin::hlsl {

using lowering::kMaxNodes;
using lowering::LowerError;
using lowering::Lowerer;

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
            // Skips what was already evaluated, by the entry or within an earlier check, and stops
            // looking once enough errors are listed.
            if (!f.body || reached.count(&f) || diag.Full()) continue;
            // A new checker now and then, so that the graph of what was checked stays small.
            if (!check || check->GraphSize() > kMaxNodes / 4) {
                // The old checker goes first because it works on the shader that is replaced next.
                check.reset();
                scratch = std::make_unique<Shader>();
                scratch->target = "ps_3_0";
                scratch->pixel = true;
                scratch->major = 3;
                check = std::make_unique<Lowerer>(module, options, *scratch, diag);
                check->StartChecking();
            }
            check->Check(f);
            // Functions called by the one just checked have been evaluated with it, so those
            // further down are not checked again.
            reached.insert(check->Reached().begin(), check->Reached().end());
        }
        diag.notes.resize(remarks);
    } catch (const LowerError&) {
        // told where it was thrown
    }
}

}  // namespace standin::hlsl
