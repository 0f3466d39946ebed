// Expressions: operators, assignments, the places they write, constructors and calls of the
// source's own functions (inlined).
#include <algorithm>
#include <cmath>

#include "lower.h"

namespace standin::hlsl::lowering {

// Values are graph components, not computed results: an expression is lowered by building nodes,
// and a variable stands for the components it holds at this moment. Every nested expression comes
// back through here, so the budget and the depth limit below cover loops and inlined bodies too.
Value Lowerer::Eval(const Expr& e) {
    Spend(evaluationsSpent_, kMaxEvaluations, e.pos, "unrolled loops and inlined calls evaluate too many expressions");
    Grow();
    const Depth depth(depth_);
    if (depth.Value() > kMaxDepth) Fail(e.pos, "the code nests too deeply (calls within calls)");
    switch (e.kind) {
    case Expr::Literal: {
        // Bool is tested before int, so a literal flagged as both stays a bool.
        const Base b = e.isBool ? Base::Bool : e.isInt ? Base::Int : Base::Float;
        // Every literal is held as a float whatever its base, so whole numbers are exact only up
        // to 16777216.
        return Make(Type::Scalar(b), {K(float(e.number))});
    }
    case Expr::Name: {
        Var* v = Named(e);
        Value r = Make(v->type, v->comps);
        // The sampler is not among the components Make receives, so it has to be carried over by
        // hand.
        r.sampler = v->sampler;
        return r;
    }
    case Expr::InitList: Fail(e.pos, "a brace list only initialises a declaration");
    case Expr::Unary: return Unary(e);
    case Expr::Postfix: {
        const Place p = Lvalue(*e.args[0]);
        // The old value is taken before Step stores the new one, because it is the result of i++:
        // with i at 3 the expression gives 3 and i becomes 4.
        const Value old = Read(p);
        Step(p, old, e.text == "++" ? 1.0f : -1.0f, e.pos);
        return old;
    }
    case Expr::Binary: return Binary(e);
    case Expr::Assign: return Assign(e);
    case Expr::Ternary: {
        const Value c = Eval(*e.args[0]);
        // Both sides are evaluated whatever the condition is, so the side effects of both take
        // place. The condition only selects between finished values.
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
        // A condition of one component decides for the whole value; a wider one decides component
        // by component and must be as wide as the values. A bool3 can choose between two float3
        // values, a bool2 cannot.
        Comps cond = c.type.base == Base::Bool ? c.comps : ToBool(c.comps);
        if (cond.size() != 1 && int(cond.size()) != a.type.Components())
            Fail(e.pos, "the condition of ?: has " + std::to_string(cond.size()) + " components, the values " +
                            std::to_string(a.type.Components()));
        return Make(a.type, Select(cond, a.comps, b.comps));
    }
    case Expr::Call: return Call(e);
    case Expr::Construct: return Construct(e);
    // The last argument marks the conversion as an explicit cast, unlike the implicit conversions
    // made for ?: above.
    case Expr::Cast: return Convert(Eval(*e.args[0]), e.type, e.pos, true);
    case Expr::Member:
    case Expr::Index: return Read(Access(e));
    }
    // No return follows, so Fail has to leave by throwing. Other methods here end the same way.
    Fail(e.pos, "unsupported expression");
}

// Adds to a value the caller has already read, so the postfix form can keep that same value as its
// result. The single constant serves every component of a vector.
void Lowerer::Step(const Place& p, const Value& old, float by, const Pos& pos) {
    if (!old.type.IsNumeric()) Fail(pos, "++ and -- need a number");
    Store(p, AddC(old.comps, {K(by)}));
}

Value Lowerer::Unary(const Expr& e) {
    if (e.text == "++" || e.text == "--") {
        const Place p = Lvalue(*e.args[0]);
        Step(p, Read(p), e.text == "++" ? 1.0f : -1.0f, e.pos);
        // The prefix form yields what the place holds after the store, so it reads again instead
        // of reusing the value from before.
        return Read(p);
    }
    const Value v = Eval(*e.args[0]);
    if (!v.type.IsNumeric()) Fail(e.pos, "'" + e.text + "' needs a number, not " + v.type.Name());
    if (e.text == "+") return v;
    if (e.text == "-") {
        // The negative of a bool does not fit a bool, so the result becomes an int of the same
        // shape.
        const Type t = v.type.base == Base::Bool ? WithBase(v.type, Base::Int) : v.type;
        return Make(t, Neg(v.comps));
    }
    if (e.text == "!") {
        const Comps b = v.type.base == Base::Bool ? v.comps : ToBool(v.comps);
        return Make(WithBase(v.type, Base::Bool), Not(b));
    }
    Fail(e.pos, "'~' needs integer instructions, which shader models 2.0 and 3.0 do not have");
}

Value Lowerer::Binary(const Expr& e) {
    const std::string& op = e.text;
    if (op == ",") {
        // The left side is evaluated for its effects and its errors only; its value is dropped.
        Eval(*e.args[0]);
        return Eval(*e.args[1]);
    }
    // Left to right, so that the first error of the expression is the one reported.
    Value left = Eval(*e.args[0]);
    // C++ does not fix the order in which function arguments are evaluated, which is why left
    // needs a statement of its own.
    return Arith(op, std::move(left), Eval(*e.args[1]), e.pos);
}

// Shared by binary operators and compound assignments. Both operands arrive already evaluated, so
// && and || do not skip their right side. They are brought to one common type before any node is
// built.
Value Lowerer::Arith(const std::string& op, Value a, Value b, const Pos& pos) {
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
    // Arithmetic on two bools is done as int, so true + true can give 2. Comparisons keep the bool
    // operands, as their result is a bool anyway.
    if (!compare && t.base == Base::Bool) t = WithBase(t, Base::Int);
    a = Convert(a, t, pos);
    b = Convert(b, t, pos);
    const Comps& x = a.comps;
    const Comps& y = b.comps;
    if (compare) {
        const Type r = WithBase(t, Base::Bool);
        if (op == "<") return Make(r, Lt(x, y));
        if (op == ">") return Make(r, Lt(y, x));
        // There is no separate less-or-equal: a <= b is built as b >= a, just as a > b above is
        // built as b < a.
        if (op == "<=") return Make(r, Ge(y, x));
        if (op == ">=") return Make(r, Ge(x, y));
        return Make(r, Eq(x, y, op == "=="));
    }
    if (op == "+") return Make(t, AddC(x, y));
    if (op == "-") return Make(t, SubC(x, y));
    if (op == "*") return Make(t, MulC(x, y));
    if (op == "/" || op == "%") {
        // Only an int divisor already known to be zero can be reported here. A divisor known only
        // at run time, or a float zero, goes on to Div.
        for (const Comp& c : y)
            if (t.base == Base::Int && Graph::IsConst(c) && c.n->value == 0) Fail(pos, "integer division by zero");
        Comps q = Div(x, y);
        if (t.base == Base::Int) {
            // The reciprocal is not exact: nudge the quotient away from zero before truncating.
            bool exact = Graph::AllConst(q);
            // A quotient such as 6 / 3 may come out as 1.9999999, which would truncate to 1.
            // Scaled by 1 + 1/1048576 it is about 2.0000018 and truncates to 2. Being a factor, it
            // also moves negative quotients away from zero.
            if (!exact) q = MulC(q, {K(1.0f + 1.0f / 1048576)});
            q = Trunc(q);
            if (exact) {
                for (std::size_t i = 0; i < q.size(); ++i) {
                    // For a constant result the division is done again in double from the operands
                    // themselves, so no rounding from a reciprocal can reach the truncated value.
                    const double d = std::trunc(double(x[i].n->value) / double(y[i].n->value));
                    // Converting a double beyond the float range is undefined in C++, so such
                    // quotients become an infinity of the right sign explicitly.
                    q[i] = K(std::fabs(d) > 3.402823466e38 ? float(d > 0 ? INFINITY : -INFINITY) : float(d));
                }
            }
        }
        if (op == "/") return Make(t, q);
        if (t.base == Base::Float) q = Trunc(q);
        // The remainder takes the sign of the left operand because the quotient is cut toward
        // zero: -7 % 3 has q = -2, and -7 - 3 * -2 = -1. An int quotient was truncated above, a
        // float one just before this.
        return Make(t, SubC(x, MulC(y, q)));
    }
    Fail(pos, "unknown operator '" + op + "'");
}

// The place is settled first, then the right side is evaluated, and a compound assignment reads
// the old value last. In a += f() the addition therefore sees what f did to a.
Value Lowerer::Assign(const Expr& e) {
    const Place p = Lvalue(*e.args[0]);
    Value v = Eval(*e.args[1]);
    if (e.text != "=") v = Arith(e.text.substr(0, 1), Read(p), v, e.pos);
    // Compound arithmetic runs in the common type of both sides; only its result is converted to
    // the type of the place.
    v = Convert(v, p.type, e.args[1]->pos);
    if (p.type.base == Base::Sampler) {
        // A sampler has no components to store, so assigning one redirects the variable to the
        // other sampler.
        p.var->sampler = v.sampler;
        return v;
    }
    Store(p, v.comps);
    return Read(p);
}

// A place is either fixed, with its component numbers in index, or picked at run time, with one
// component list per element in choices and the element number in selector. Fixed places read
// directly; the others try the cheaper forms first and end with a chain of comparisons.
Value Lowerer::Read(const Place& p) {
    Value v;
    v.type = p.type;
    v.sampler = p.var->sampler;
    if (p.choices.empty()) {
        for (int i : p.index) v.comps.push_back(p.var->comps[std::size_t(i)]);
        return v;
    }
    if (p.type.base == Base::Sampler && checking_) Quiet();
    if (p.type.base == Base::Sampler) Fail(pos_, "a sampler cannot be picked by an index unknown when compiling");
    // Relative adds to v.comps only once it is sure to succeed. When it returns false the list is
    // still empty, and the forms below rely on that.
    if (!Pixel() && p.var->uniform && Relative(p, v.comps)) return v;
    if (Pixel() && CountsWithin(p.selector, p.choices.size())) {
        // A loop's counter is a whole element number: each element from the second on replaces
        // the one before where the counter reaches it, one cmp each (no relative constant reads
        // in pixel shaders). Thresholds halfway below, four to an add.
        for (int i : p.choices[0]) v.comps.push_back(p.var->comps[std::size_t(i)]);
        // With four elements and the counter at 2, the differences to 0.5, 1.5 and 2.5 are 1.5,
        // 0.5 and -0.5. Elements 1 and 2 replace in turn, element 3 does not, and element 2
        // remains.
        Comps above;
        for (std::size_t e = 1; e < p.choices.size(); e += 4) {
            Comps sel, at;
            for (std::size_t k = e; k < std::min(e + 4, p.choices.size()); ++k) {
                sel.push_back(p.selector);
                at.push_back(K(float(k) - 0.5f));
            }
            const Comps d = SubC(sel, at);
            above.insert(above.end(), d.begin(), d.end());
        }
        for (std::size_t e = 1; e < p.choices.size(); ++e) {
            Comps element;
            for (int i : p.choices[e]) element.push_back(p.var->comps[std::size_t(i)]);
            // above starts with the entry for element 1, hence e - 1. The elements must be visited
            // in rising order, since the last replacement wins.
            v.comps = Select({above[e - 1]}, element, v.comps);
        }
        return v;
    }
    // The element whose number the selector holds, by comparing it with each.
    for (int i : p.choices[0]) v.comps.push_back(p.var->comps[std::size_t(i)]);
    // Element 0 is the starting value and is never compared, so a selector that matches no
    // element, such as 7 among 4, yields element 0.
    for (std::size_t e = 1; e < p.choices.size(); ++e) {
        Comps element;
        for (int i : p.choices[e]) element.push_back(p.var->comps[std::size_t(i)]);
        v.comps = Select(Eq({p.selector}, {K(float(e))}, true), element, v.comps);
    }
    return v;
}

// True only if the selector is the counter of a rolled loop and all its values are valid element
// numbers. The threshold form in Read depends on this.
bool Lowerer::CountsWithin(const Comp& selector, std::size_t elements) const {
    for (const Loop& l : loops_) {
        if (!l.rolled || !l.counter || selector != Comp{l.counter, 0} || l.count <= 0) continue;
        // The counter moves in equal steps, so its two ends bound it in either direction. Start 0,
        // count 4 and stride 2 end at 6, which needs at least 7 elements.
        const long first = l.start, last = long(l.start) + long(l.count - 1) * l.stride;
        return std::min(first, last) >= 0 && std::max(first, last) < long(elements);
    }
    return false;
}

bool Lowerer::Relative(const Place& p, Comps& out) {
    // Each element's registers must follow the first's at a fixed distance.
    auto at = [&](std::size_t e, std::size_t k) { return p.var->comps[std::size_t(p.choices[e][k])]; };
    // The first component of element 1 sets the distance and everything else must agree with it.
    // Offsets 8, 12, 16 give a stride of 4; 8, 12, 20 are refused, because element 2 is 12 away
    // instead of 8.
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
    // The selector counts elements while the load counts offsets, so it is scaled by the stride:
    // element 2 at stride 4 loads 8 past the first element.
    const Comps index = MulC({p.selector}, {K(float(stride))});
    for (std::size_t k = 0; k < p.choices[0].size(); ++k) {
        const Comp first = at(0, k);
        Grow();
        out.push_back({g_.LoadNode(first.n->uniform, first.n->offset, index[0]), first.c});
    }
    return true;
}

// Access alone accepts places that can only be read; this adds the rules for writing. The value
// v.xx may be read, but as a target it names component 0 twice and is refused.
Place Lowerer::Lvalue(const Expr& e) {
    Place p = Access(e);
    if (p.var->constant) Fail(e.pos, "'" + p.var->name + "' cannot be assigned (it is " + (p.var->uniform ? "a uniform" : "const") + ")");
    std::set<int> seen;
    for (int i : p.choices.empty() ? p.index : p.choices[0])
        if (!seen.insert(i).second) Fail(e.pos, "a write mask names a component twice");
    return p;
}

int Lowerer::SwizzleIndex(char c) {
    switch (c) {
    case 'x': case 'r': return 0;
    case 'y': case 'g': return 1;
    case 'z': case 'b': return 2;
    case 'w': case 'a': return 3;
    default: return -1;
    }
}

// Turns a chain such as s.a[1].xy into a variable plus component numbers. It recurses to the
// innermost expression and then narrows the list at each step outward, so every step works on the
// type and components left by the one before.
Place Lowerer::Access(const Expr& e) {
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
            // Struct members lie one after another in declaration order. After a float3, a float2
            // member takes components 3 and 4.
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
                // Both forms may be chained in one swizzle, and r and c stay -1 for malformed text
                // so that the range check below rejects it. On a matrix with four columns, _m01
                // and _12 both name row 0, column 1, which is component 1.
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
            // The first letter decides the set for the whole swizzle, so .xy and .rg pass but .xg
            // is refused.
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
            // A float index is rounded down, since the comparisons in Read match whole numbers
            // only: 1.7 picks element 1.
            r.selector = iv.type.base == Base::Float ? Floor(iv.comps)[0] : iv.comps[0];
            // The slices are taken from p.index, not counted from zero, so an array inside a
            // struct keeps its offset. For three float4 elements, element 1 gets entries 4 to 7.
            for (int i = 0; i < count; ++i) r.choices.emplace_back(p.index.begin() + i * size, p.index.begin() + (i + 1) * size);
            return r;
        }
        const float f = iv.comps[0].n->value;
        // The range test is written in the negative so that NaN fails it as well. A constant index
        // must be whole: 2.5 is refused, not rounded down as an unknown one is.
        if (!(f >= 0 && f < float(count)) || f != std::floor(f))
            Fail(e.args[1]->pos, "index " + Number(f) + " is outside " + t.Name());
        const int i = int(f);
        std::vector<int> pick;
        // Matrices are laid out row by row, so row 2 of a matrix with three columns is components
        // 6, 7 and 8.
        for (int k = i * size; k < (i + 1) * size; ++k) pick.push_back(k);
        return p.Narrow(pick, element);
    }
    // Anything that is not a name, member or index has no storage of its own, so its value is put
    // into a fresh variable. This lets a swizzle or an index apply to the result of a call or an
    // operator.
    const Value v = Eval(e);
    NewVarSlot();
    Var* tmp = &vars_.back();
    tmp->name = "value";
    tmp->type = v.type;
    tmp->comps = v.comps;
    tmp->sampler = v.sampler;
    // Being constant, the temporary can be read through a place, but Lvalue refuses to write to
    // it.
    tmp->constant = true;
    Place p;
    p.var = tmp;
    p.type = v.type;
    for (int i = 0; i < v.type.Components(); ++i) p.index.push_back(i);
    return p;
}

Value Lowerer::Construct(const Expr& e) {
    const Type& t = e.type;
    if (!t.IsNumeric()) Fail(e.pos, "cannot construct " + t.Name());
    Comps flat;
    for (const ExprP& a : e.args) {
        const Value v = Eval(*a);
        if (!v.type.IsNumeric()) Fail(a->pos, "a constructor takes numbers, not " + v.type.Name());
        const Value c = Convert(v, WithBase(v.type, t.base), a->pos, true);  // a constructor converts as a cast does
        flat.insert(flat.end(), c.comps.begin(), c.comps.end());
    }
    // A single component fills the whole type, so float3(1) becomes 1, 1, 1. For a matrix it fills
    // every element, not just the diagonal. Otherwise the components must add up exactly, as 3 + 1
    // do in float4(v.xyz, 1).
    if (flat.size() == 1 && t.Width() > 1) flat.assign(std::size_t(t.Width()), flat[0]);
    if (int(flat.size()) != t.Width())
        Fail(e.pos, t.Name() + " needs " + std::to_string(t.Width()) + " components, given " + std::to_string(flat.size()));
    return Make(t, flat);
}

Value Lowerer::Call(const Expr& e) {
    // The source's own functions come before the intrinsics. Once a name is found here, an
    // intrinsic of that name is not tried, even if no overload fits.
    const auto user = functions_.find(e.text);
    if (user != functions_.end()) return UserCall(e, user->second);
    if (module_.lost.count(e.text)) Quiet();
    return Intrinsic(e);
}

// Inlines the call: pick the overload, fill fresh parameter variables, settle the places of the
// out arguments, lower the body, then copy the out values back. The arguments are evaluated first,
// while the caller's names are still in scope.
Value Lowerer::UserCall(const Expr& e, const std::vector<const Function*>& candidates) {
    std::vector<Value> args;
    for (const ExprP& a : e.args) args.push_back(Eval(*a));
    // Overloads: the one whose parameters match exactly, else the only one with as many parameters.
    // Overloads: the one whose parameters take the arguments with the cheapest conversions.
    const Function* f = nullptr;
    // best starts above any real cost, and matches counts the candidates sharing the lowest one.
    // Costs of 2, 1 and 1 end with best 1 and matches 2, which is ambiguous.
    int matches = 0, best = 1 << 30;
    for (const Function* c : candidates) {
        if (!c->body || c->params.size() != args.size()) continue;
        int cost = 0;
        for (std::size_t i = 0; i < args.size() && cost >= 0; ++i) {
            const int k = ConversionCost(args[i].type, c->params[i].type);
            // A negative cost means that the argument cannot be converted at all; it ends the loop
            // and drops the candidate.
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
        // Quiet must not return here, because f may still be null and is used below.
        Quiet();
    }
    if (int(frames_.size()) > kMaxCallDepth) Fail(e.pos, "calls nested too deeply (recursion is not supported)");
    Spend(callsSpent_, kMaxInlinedCalls, e.pos, "too many calls are inlined");
    // The comparison is by function, not by name, so an overload may call another one of the same
    // name. Inlining a function into itself would never end.
    for (const Frame& fr : frames_)
        if (fr.function == f) Fail(e.pos, "'" + f->name + "' calls itself (recursion is not supported)");
    std::vector<Place> outPlaces(args.size());
    std::vector<Var*> params;
    // The body must not see the caller's locals, so the scopes are set aside and only the global
    // one is kept beneath a new scope for the parameters.
    auto savedScopes = std::move(scopes_);
    scopes_.clear();
    scopes_.push_back(savedScopes.front());  // globals only
    scopes_.emplace_back();
    auto restore = [&] { scopes_ = std::move(savedScopes); };
    // A failed conversion must not leave the caller with the callee's scopes, so they are put back
    // before the error travels on.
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
    // The out arguments are written in the caller's names, so its scopes must be back before
    // Lvalue looks them up.
    restore();
    // Places are fixed before the body runs: if the body changes i, an argument a[i] still
    // receives its value in the element chosen at the call.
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
            NewVarSlot();
            // ret and the parameter pointers are used again after the body has run, which may add
            // variables, so vars_ must not move existing elements as it grows.
            ret = &vars_.back();
            ret->type = f->ret;
            ret->comps = Ks(0, f->ret.Components());
        }
        RunBody(*f, ret);
        scopes_ = std::move(outer);
    }
    // Out values reach the caller only now, from left to right. If the same variable is passed for
    // two out parameters, the later one wins.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!f->params[i].out) continue;
        const Value v = Convert(Make(params[i]->type, params[i]->comps), outPlaces[i].type, e.args[i]->pos);
        Store(outPlaces[i], v.comps);
    }
    Value r;
    // For a void function ret stays null, and the result has a type but no components.
    r.type = f->ret;
    if (ret) {
        r.comps = ret->comps;
        r.sampler = ret->sampler;
    }
    return r;
}

}  // namespace standin::hlsl::lowering
