// The intrinsic functions: one table of name, arity, models and lowering, and the bodies of those
// that take more than one graph operation.
#include <algorithm>
#include <cmath>

#include "lower.h"

namespace standin::hlsl::lowering {

// Lowers calls of built-in functions to operations in a shader graph. The table is built once, on
// first use, and gives for each name its argument counts, a mask of shader models and a lowering.
// Intrinsic looks a call up, checks model and count, evaluates the arguments into an Args and
// passes on either bare components (each) or the whole call (lower). Longer lowerings have bodies
// of their own, reached through the same table. Texture also records in the shader's uniform which
// kind of texture a sampler reads, so one call can make a later one fail.
const std::map<std::string, Lowerer::IntrinsicDef>& Lowerer::Intrinsics() {
    static const std::map<std::string, IntrinsicDef> table = [] {
        using L = Lowerer;
        // An entry sets either each or lower, and Intrinsic takes each first when it is set. The
        // number after the two lowerings is outs, a mask of the arguments that are written rather
        // than read: bit i stands for argument i, so 6 marks arguments 1 and 2.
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
                 // The quotient is cut toward zero, so the remainder takes the sign of the
                 // dividend: for fmod(-5.5, 2) the quotient -2.75 becomes -2, and -5.5 + 4 gives
                 // -1.5.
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
                 // Lrp takes the weight first, then the end reached at weight 1, then the end at
                 // weight 0, which is the reverse of the order in lerp(a, b, s).
                 return l.Make(v[0].type, l.Alu(Op::Lrp, v[0].type.Components(), {O(v[2].comps), O(v[1].comps), O(v[0].comps)}));
             }},
            {"smoothstep", 3, 3, kAllModels,
             [](L& l, Args& c) {
                 const auto v = c.Same(3);
                 // The position of x between the two edges, held to 0..1, goes through t * t * (3
                 // - 2t). For smoothstep(0, 2, 0.5), t is 0.25 and the result is 0.0625 * 2.5 =
                 // 0.15625.
                 const Comps t = l.Alu(Op::Sat, v[0].type.Components(), {O(l.Div(l.SubC(v[2].comps, v[0].comps), l.SubC(v[1].comps, v[0].comps)))});
                 return l.Make(v[0].type, l.MulC(l.MulC(t, t), l.MadC(t, {l.K(-2)}, {l.K(3)})));
             }},
            // Out parameters.
            {"sincos", 3, 3, kAllModels, [](L& l, Args& c) {
                 const Value x = c.Vector(0);
                 // Index 1 of SinCosOf is the sine and index 0 the cosine, while the arguments
                 // take the sine first. The call has no result of its own, hence the empty Value.
                 c.Out(1, l.Make(x.type, l.SinCosOf(x.comps, 1)));
                 c.Out(2, l.Make(x.type, l.SinCosOf(x.comps, 0)));
                 return Value{};
             }, nullptr, 6},
            {"modf", 2, 2, kAllModels, [](L& l, Args& c) {
                 const Value x = c.Numeric(0);
                 // Whole part and fraction both keep the sign of x, and they add up to it again:
                 // -2.75 gives -2 and -0.75.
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
                 // With a single component the root of the square is just the absolute value,
                 // which saves the Dot and the Sqrt.
                 return l.Make(Type::Scalar(Base::Float), x.size() == 1 ? l.AbsC(x) : l.Sqrt(l.Dot(x, x)));
             }},
            {"normalize", 1, 1, kAllModels, [](L& l, Args& c) {
                 const Value x = c.Vector(0);
                 const Comps& v = x.comps;
                 // Nrm is used for three components only; other sizes are multiplied by the
                 // reciprocal square root of their squared length.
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
                 // Each argument is converted at its own position, so a message about it points at
                 // that argument. A longer vector is cut to three components with a warning, and a
                 // scalar is repeated.
                 const Value x = l.Convert(c.Numeric(0), f3, c.At(0)), y = l.Convert(c.Numeric(1), f3, c.At(1));
                 return l.Make(f3, l.Alu(Op::Crs, 3, {O(x.comps), O(y.comps)}));
             }},
            {"reflect", 2, 2, kAllModels, [](L& l, Args& c) {
                 const auto v = c.Same(2, 0, true);
                 // Computes i - 2 * dot(i, n) * n, with the factor -2 folded into the dot product.
                 // For i = (1, -1) and n = (0, 1) the dot is -1, d2 is 2 and the result is (1, 1).
                 const Comps d2 = l.MulC(l.Dot(v[0].comps, v[1].comps), {l.K(-2)});
                 return l.Make(v[0].type, l.MadC(v[1].comps, d2, v[0].comps));
             }},
            {"refract", 3, 3, kAllModels, [](L& l, Args& c) { return l.Refract(c); }},
            // n where i meets the surface from its front (dot(i, ng) < 0), else -n.
            {"faceforward", 3, 3, kAllModels, [](L& l, Args& c) {
                 const auto v = c.Same(3, 0, true);
                 // The comparison has one component, which picks the same way for every component
                 // of n. A dot product of exactly 0 gives -n.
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
                 // Byte 1 arrives as 1/255; times 255.001953 it is about 1.000008, and the floor
                 // is 1. Make only labels the result as int and converts nothing, so the Floor is
                 // what makes the components whole.
                 return l.Make(Type::Vector(Base::Int, 4), l.Floor(l.MulC({x[2], x[1], x[0], x[3]}, {l.K(255.001953f)})));
             }},
            // Matrices.
            {"transpose", 1, 1, kAllModels, [](L& l, Args& c) {
                 const Value m = c.Numeric(0);
                 // A scalar or vector is returned as it is.
                 if (m.type.shape != Shape::Matrix) return m;
                 Comps t;
                 // Components are stored row by row, so walking the columns outside and the rows
                 // inside writes the transposed order: a 2x3 matrix 0 1 2 3 4 5 becomes the 3x2
                 // matrix 0 3 1 4 2 5.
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
        // The name is the key, so a second entry of the same name would replace the first without
        // a message.
        for (const IntrinsicDef& d : list) byName[d.name] = d;
        // The texture family: tex1D, tex2Dproj, texCUBElod, tex3Dgrad, ...
        const std::pair<const char*, SamplerKind> kinds[] = {
            {"1D", SamplerKind::Tex1D}, {"2D", SamplerKind::Tex2D}, {"3D", SamplerKind::Tex3D}, {"CUBE", SamplerKind::Cube}};
        // The forms share this one lowering. It tells them apart by the kind and mode of the
        // entry, which it reads through c.def.
        const Lowering texture = [](L& l, Args& c) { return l.Texture(c); };
        for (const auto& k : kinds) {
            const std::string base = std::string("tex") + k.first;
            // Builds one entry, such as "tex2D" + "proj". A null refusal makes Intrinsic derive
            // the reason from the model mask instead.
            auto add = [&](const std::string& suffix, int minArgs, int maxArgs, unsigned models, const char* refusal, TexMode mode) {
                IntrinsicDef d{base + suffix, minArgs, maxArgs, models, texture};
                d.refusal = refusal;
                d.kind = k.second;
                d.mode = mode;
                byName[d.name] = d;
            };
            const char* vertex = "vertex shaders read textures only with an explicit level (the lod forms, shader model 3)";
            // Two to four arguments let the plain form take a pair of gradients. The range also
            // lets three through, which Texture itself refuses.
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

// The checks run from the most basic to the most particular, name, model, then argument count, and
// come before any argument is evaluated. A lowering can therefore count on a number of arguments
// within its entry's range.
Value Lowerer::Intrinsic(const Expr& e) {
    const std::string& name = e.text;
    const auto found = Intrinsics().find(name);
    if (found == Intrinsics().end()) Fail(e.pos, "unknown function '" + name + "'");
    const IntrinsicDef& d = found->second;
    // An entry whose mask is 0, such as noise, fails here for every model, so its null lowerings
    // are never called.
    if (!(d.models & Model())) {
        std::string why = d.refusal ? d.refusal : "";
        // Without a text of its own the reason follows from the mask: fwidth, with kPs3, gets "it
        // needs ps_3_0", and frexp, with kModel3, gets "it needs shader model 3".
        if (why.empty()) why = d.models == kPixelModels ? "it is for pixel shaders" : d.models == kPs3 ? "it needs ps_3_0" : "it needs shader model 3";
        Fail(e.pos, "'" + name + "' is not available in " + sh_.target + ": " + why);
    }
    const int n = int(e.args.size());
    if (n < d.minArgs || n > d.maxArgs) {
        // The wording follows the range: lerp gives "3" and tex2D gives "2 to 4"; "or" is for a
        // range of two neighbouring counts.
        const std::string count = d.minArgs == d.maxArgs ? std::to_string(d.minArgs)
                                  : d.maxArgs == d.minArgs + 1 ? std::to_string(d.minArgs) + " or " + std::to_string(d.maxArgs)
                                                               : std::to_string(d.minArgs) + " to " + std::to_string(d.maxArgs);
        Fail(e.pos, name + " takes " + count + " argument" + (d.maxArgs == 1 ? "" : "s") + ", not " + std::to_string(n));
    }
    Args c{*this, e, {}};
    // An argument marked in outs is not evaluated, as its old value is not needed. An empty Value
    // holds its place, so that index i in c.a still means argument i; the lowering stores the
    // result later through c.Out.
    for (std::size_t i = 0; i < e.args.size(); ++i) c.a.push_back((d.outs >> i) & 1 ? Value{} : Eval(*e.args[i]));
    // Must be set before the lowering runs, since Texture dereferences it.
    c.def = &d;
    if (d.each) {
        const std::vector<Value> v = c.Same(1);
        return Make(v[0].type, d.each(*this, v[0].comps));
    }
    return d.lower(*this, c);
}

// Works component by component, because SinCos takes one angle and returns the pair (cosine,
// sine); which selects from that pair, 0 for the cosine and 1 for the sine.
Comps Lowerer::SinCosOf(const Comps& x, int which) {
    Comps out;
    for (const Comp& c : x) out.push_back(SinCos(c)[std::size_t(which)]);
    return out;
}

// Rounds to the nearest whole number and a tie to the even one. The comparisons give 1 or 0 and
// are used as numbers. 2.5 has whole 2, half 1 and odd 0, so it stays 2; 3.5 has whole 3 and odd 1
// and becomes 4; -1.5 has whole -2 and becomes -2.
Comps Lowerer::Round(const Comps& x) {
    const Comps f = Frc(x);
    const Comps whole = SubC(x, f);  // exact, as is f
    const Comps up = Lt(Ks(0.5f, 1), f);
    const Comps half = Eq(f, Ks(0.5f, 1), true);
    // Half of an odd whole number has the fraction 0.5, so this is 1 for odd and 0 for even, for
    // negative numbers too.
    const Comps odd = MulC(Frc(MulC(whole, {K(0.5f)})), {K(2)});
    // up and half exclude each other, so at most 1 is added.
    return AddC(whole, MadC(half, odd, up));
}

// Approximates the arctangent by an odd polynomial in t, the smaller magnitude over the larger, so
// that t stays in 0..1. The three Selects then unfold the result to the full circle. For y = -2, x
// = -1, t is 0.5 and r is about 0.4637; it becomes 1.1071, then 2.0344, then -2.0344.
Comps Lowerer::Atan2(const Comps& y, const Comps& x) {
    const Comps ax = AbsC(x), ay = AbsC(y);
    // The floor keeps atan2(0, 0) at 0 rather than 0 / 0.
    const Comps t = Div(MinC(ax, ay), MaxC(MaxC(ax, ay), {K(1e-30f)}));
    const Comps t2 = MulC(t, t);
    Comps p = MadC(t2, {K(0.0208351f)}, {K(-0.0851330f)});
    p = MadC(p, t2, {K(0.1801410f)});
    p = MadC(p, t2, {K(-0.3302995f)});
    p = MadC(p, t2, {K(0.9998660f)});
    Comps r = MulC(p, t);
    // The width comes from r and not from x, since atan passes a single 1 as x for a y of any
    // width.
    const int w = W(r);
    // The order matters: first undo the swap of the two sides, then mirror for negative x, and
    // take the sign of y last, because the first two steps work on magnitudes.
    r = Select(Lt(ax, ay), SubC(Ks(kHalfPi, w), r), r);
    r = Select(Lt(x, Ks(0, 1)), SubC(Ks(kPi, w), r), r);
    return Select(Lt(y, Ks(0, 1)), Neg(r), r);
}

// A cubic in |x| times sqrt(1 - |x|) gives the angle for |x|, and a negative x is mirrored as pi
// minus that. The root makes the result exactly 0 at 1. For -0.5 the product is about 1.0472 and
// the result about 2.0944. asin is derived from this, so a change here moves both.
Comps Lowerer::Acos(const Comps& x) {
    const Comps ax = AbsC(x);
    Comps p = MadC(ax, {K(-0.0187293f)}, {K(0.0742610f)});
    p = MadC(p, ax, {K(-0.2121144f)});
    p = MadC(p, ax, {K(1.5707288f)});
    p = MulC(p, Sqrt(SubC(Ks(1, 1), ax)));
    return Select(Lt(x, Ks(0, 1)), SubC(Ks(kPi, W(p)), p), p);
}

// which is 0 for finite, 1 for infinite and 2 for NaN. The result is a bool of the same shape as
// the argument.
Value Lowerer::Classify(Args& c, int which) {
    const Value x = c.Numeric(0);
    const Comps& v = x.comps;
    // A finite number minus itself is 0, while infinity minus infinity and NaN minus NaN are NaN,
    // which is not equal to 0.
    const Comps finite = Eq(SubC(v, v), Ks(0, 1), true);
    Comps nan;
    if (Pixel()) {
        // Cmp picks its second operand where the first is >= 0 and its third elsewhere. A number
        // passes the test for v or for -v, which puts a 0 in the product; NaN fails both and
        // leaves 1 * 1.
        nan = MulC(Alu(Op::Cmp, W(v), {O(v), O(Ks(0, 1)), O(Ks(1, 1))}), Alu(Op::Cmp, W(v), {O(v, true), O(Ks(0, 1)), O(Ks(1, 1))}));
    } else {
        // Sge of a value with itself is 1 for each number, infinities included, and 0 for NaN.
        nan = Not(Alu(Op::Sge, W(v), {O(v), O(v)}));
    }
    // Infinite is what is left: neither finite nor NaN, with the product serving as the "and".
    const Comps r = which == 0 ? finite : which == 2 ? nan : MulC(Not(finite), Not(nan));
    return Make(WithBase(x.type, Base::Bool), r);
}

// Splits v into m * 2^e with |m| in [0.5, 1). For 6 the logarithm is about 2.58, so e is 2 + 1 = 3
// and m is 6 / 8 = 0.75. m is the result and e goes to the second argument.
Value Lowerer::Frexp(Args& c) {
    const Value x = c.Numeric(0);
    const Comps& v = x.comps;
    const int w = W(v);
    const Comps magnitude = MaxC(AbsC(v), {K(1.17549435e-38f)});  // no logarithm of 0
    Comps e = AddC(Floor(Scalar(Op::Log, magnitude)), {K(1)});
    Comps m = MulC(v, Scalar(Op::Exp, Neg(e)));
    // A logarithm rounded across a power of two puts m just outside [0.5, 1): one step back.
    const Comps am = AbsC(m);
    const Comps low = Lt(am, Ks(0.5f, 1)), high = Ge(am, Ks(1, 1));
    // The factor is 0.5 where m is too high, 2 where it is too low and 1 otherwise, and the next
    // line moves e the opposite way, so that m * 2^e is unchanged. If the logarithm of 8 came out
    // just under 3, m would be 1 and e 3; this makes them 0.5 and 4.
    m = MulC(m, MadC(high, {K(-0.5f)}, AddC(low, {K(1)})));
    e = AddC(e, SubC(high, low));
    // Zero has no such exponent: the clamped magnitude would leave e near -126, so both parts are
    // set to 0.
    const Comps zero = Eq(v, Ks(0, 1), true);
    c.Out(1, Make(x.type, Select(zero, Ks(0, w), e)));
    return Make(x.type, Select(zero, Ks(0, w), m));
}

// Arguments are i, n and the scalar ratio eta. Straight on, with d = -1 and eta = 1.5, k is 1 and
// the factor of n is -1.5 + 1 = -0.5, so i passes through unbent.
Value Lowerer::Refract(Args& c) {
    const auto v = c.Same(2, 0, true);
    const Comps eta = c.ScalarArg(2).comps;
    const Comps d = Dot(v[1].comps, v[0].comps);
    const Comps k = SubC({K(1)}, MulC(MulC(eta, eta), SubC({K(1)}, MulC(d, d))));
    const Comps r = SubC(MulC(eta, v[0].comps), MulC(MadC(eta, d, Sqrt(k)), v[1].comps));
    // A negative k means total internal reflection, and the result is the zero vector: eta = 1.5
    // with d = -0.5 gives k = 1 - 2.25 * 0.75 = -0.6875. The root of k is built in either case,
    // and Select drops what came of it.
    return Make(v[0].type, Select(Lt(k, {K(0)}), Ks(0, W(r)), r));
}

Value Lowerer::Lit(Args& c) {
    const Comps nl = c.ScalarArg(0).comps, nh = c.ScalarArg(1).comps, m = c.ScalarArg(2).comps;
    // Either dot product below 0 removes the highlight; exactly 0 does not. So lit(0.5, 0.5, 2) is
    // (1, 0.5, 0.25, 1), and lit(-0.2, 0.5, 2) is (1, 0, 0, 1).
    const Comps shadowed = Or(Lt(nl, {K(0)}), Lt(nh, {K(0)}));
    const Comps specular = Select(shadowed, {K(0)}, Scalar(Op::Pow, nh, &m));
    return Make(Type::Vector(Base::Float, 4), {K(1), MaxC(nl, {K(0)})[0], specular[0], K(1)});
}

Value Lowerer::AnyAll(Args& c, bool any) {
    const Value x = c.Numeric(0);
    // A bool argument is used directly; any other number goes through ToBool first, so that Or and
    // And work on truth values.
    const Comps r = c.a[0].type.base == Base::Bool ? c.a[0].comps : ToBool(x.comps);
    Comp acc = r[0];
    for (std::size_t i = 1; i < r.size(); ++i) acc = (any ? Or({acc}, {r[i]}) : And({acc}, {r[i]}))[0];
    return Make(Type::Scalar(Base::Bool), {acc});
}

// Sizes 1 to 3 have direct forms; the code after them assumes 4x4. The components are indexed row
// by row.
Value Lowerer::Determinant(Args& c) {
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
    // The determinant of a 3x3 matrix is the first row dotted with the cross product of the other
    // two.
    if (n == 3) return Make(f, Dot(row(0), Alu(Op::Crs, 3, {O(row(1)), O(row(2))})));
    // Laplace's expansion by the 2x2 minors of the first two rows and of the last two.
    static const int kPairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    // Computes count minors at once, one per component, from rows r and r + 1 and the column pairs
    // starting at from. For r = 0 and pair 0 this is m00 * m11 - m10 * m01.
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
            // Swapping the two rows negates a minor, which puts in the sign without a further
            // operation. Pair 1 is columns 0 and 2, its complement columns 1 and 3, and the
            // swapped form is m31 * m23 - m21 * m33.
            const bool minus = p == 1 || p == 4;
            a.push_back(at(minus ? 3 : 2, q[0]));
            b.push_back(at(minus ? 2 : 3, q[1]));
            cc.push_back(at(minus ? 2 : 3, q[0]));
            d.push_back(at(minus ? 3 : 2, q[1]));
        }
        return SubC(MulC(a, b), MulC(cc, d));
    };
    // Six products do not fit one vector of four components, so the sum is split into a dot
    // product of four and one of two.
    const Comps first = Dot(minors(0, 0, 4), complement(0, 4));
    const Comps second = Dot(minors(0, 4, 2), complement(4, 2));
    return Make(f, AddC(first, second));
}

// Returns the cosine first and the sine second; SinCosOf relies on that order. A constant angle is
// computed here and needs no operation in the graph.
Comps Lowerer::SinCos(const Comp& x) {
    if (Graph::IsConst(x)) return {K(std::cos(x.n->value)), K(std::sin(x.n->value))};
    const float kTwoPi = 6.28318530718f;
    // The SinCos instruction expects an angle between -pi and pi. Adding half a turn before taking
    // the fraction and subtracting pi after it brings x into that range: 7 is 1.114 turns, which
    // becomes 1.614, then 0.614, and ends near 0.717.
    const Comps turns = Alu(Op::Frc, 1, {O(MadC({x}, {K(1.0f / kTwoPi)}, {K(0.5f)}))});
    const Comps angle = MadC(turns, {K(kTwoPi)}, {K(-3.14159265359f)});
    return Alu(Op::SinCos, 2, {O(angle)});
}

// True if the components all come from one node that is not a constant, in whatever order. An
// empty list gives false. Dots uses this to see whether an operand can be read from a single
// place.
bool Lowerer::OneNode(const Comps& c) {
    for (const Comp& k : c)
        if (k.n != c[0].n || Graph::IsConst(k)) return false;
    return !c.empty();
}

// Gives one component per line, the dot product of v with that line. Each line must have at least
// as many components as v, and v must not be empty.
Comps Lowerer::Dots(const Comps& v, const std::vector<Comps>& lines) {
    bool linesRegisters = true, transposeRegisters = true;
    for (const Comps& l : lines) linesRegisters = linesRegisters && OneNode(l);
    const std::size_t k = v.size();
    std::vector<Comps> transposed(k);
    for (std::size_t i = 0; i < k; ++i) {
        for (const Comps& l : lines) transposed[i].push_back(l[i]);
        transposeRegisters = transposeRegisters && OneNode(transposed[i]);
    }
    // When a matrix has its rows in single nodes but the lines wanted are its columns, a Dot would
    // have to gather each line from several nodes. The same sums are then built as v[0] * row 0 +
    // v[1] * row 1 and so on. In all other cases one Dot with an operand per line is used.
    if (!linesRegisters && transposeRegisters) {
        Comps acc = MulC({v[0]}, transposed[0]);
        for (std::size_t i = 1; i < k; ++i) acc = MadC({v[i]}, transposed[i], acc);
        return acc;
    }
    std::vector<Operand> src{O(v)};
    for (const Comps& l : lines) src.push_back(O(l));
    return Alu(Op::Dot, int(lines.size()), src);
}

// Shapes decide the meaning: with a one-component operand it is a plain product, with two vectors
// a dot product, otherwise a matrix product in which a vector on the left is a row and one on the
// right a column. Where the inner sizes differ, the smaller one counts and the surplus is ignored.
Value Lowerer::Mul(Value a, Value b, const Pos& pos) {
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
    // Storage is by rows, so the next component of a column lies m.type.cols further on. n may be
    // less than the number of rows.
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
        // Result component j is the vector times column j of the matrix, so the result is as wide
        // as the matrix.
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
    // Each row of a is treated as a row vector times b, and the results are joined in row order:
    // 2x3 by 3x2 gives four components for a 2x2 matrix.
    for (int i = 0; i < ta.rows; ++i) {
        std::vector<Comps> lines;
        for (int j = 0; j < tb.cols; ++j) lines.push_back(column(b, j, k));
        const Comps r = Dots(row(a, i, k), lines);
        out.insert(out.end(), r.begin(), r.end());
    }
    return Make(Type::Matrix(Base::Float, ta.rows, tb.cols), out);
}

Value Lowerer::Texture(Args& c) {
    const IntrinsicDef& d = *c.def;
    const Expr& e = c.e;
    const std::vector<Value>& a = c.a;
    // Four arguments mean gradients for the plain form as well as the grad form. The table lets
    // the plain form into all pixel models, hence the separate check for ps_3_0 below.
    const bool gradients = a.size() == 4;
    if (a.size() == 3) Fail(e.pos, e.text + " takes a sampler and a coordinate, and two gradients after them or none");
    if (gradients && !(Pixel() && Sm3()))
        Fail(e.pos, "'" + e.text + "' with gradients is not available in " + sh_.target + ": it needs ps_3_0 (texldd)");
    if (a[0].type.base == Base::Texture)
        Fail(e.args[0]->pos, e.text + " reads through a sampler, and " + e.args[0]->text +
                                 " is a texture (declare sampler2D s = sampler_state { Texture = <" + e.args[0]->text + ">; };)");
    // The index must be known not to be negative before it is used on sh_.uniforms below.
    if (a[0].type.base != Base::Sampler || a[0].sampler < 0) Fail(e.args[0]->pos, e.text + " needs a sampler first");
    if (!a[1].type.IsNumeric() || a[1].type.shape == Shape::Matrix) Fail(e.args[1]->pos, e.text + " needs a vector coordinate");
    const int axes = d.kind == SamplerKind::Tex1D ? 1 : d.kind == SamplerKind::Tex2D ? 2 : 3;
    // The projected, biased and lod forms carry their divisor, bias or level in the fourth
    // component, so they need a full float4. A shorter vector fails in Convert; a scalar is
    // repeated.
    const int coords = d.mode == TexMode::Plain || d.mode == TexMode::Grad ? axes : 4;
    auto vec = [&](std::size_t i, int n) {
        Comps v = Convert(FloatOf(a[i], e.args[i]->pos), Type::Vector(Base::Float, n), e.args[i]->pos).comps;
        // A 1D texture is a 2D texture one texel high.
        if (d.kind == SamplerKind::Tex1D && n == 1) v.push_back(K(0));
        return v;
    };
    // A reference, because readAs has to stay set in the shader for later calls.
    UniformInfo& s = sh_.uniforms[std::size_t(a[0].sampler)];
    const SamplerKind declared = s.type.sampler;
    if (declared != SamplerKind::Any && declared != d.kind) Fail(e.pos, e.text + " cannot read " + s.type.Name() + " " + s.name);
    // The first read settles the kind of the sampler and each later read must agree: after
    // tex2D(s, ...), texCUBE(s, ...) fails even if s was declared without a kind.
    if (s.readAs != SamplerKind::Any && s.readAs != d.kind) Fail(e.pos, "sampler " + s.name + " is read as two kinds of texture");
    s.readAs = d.kind;
    std::vector<Operand> src{O(vec(1, coords))};
    // The operands are the coordinate, then the x gradient, then the y gradient. Gradients have
    // one component per axis, and vec pads them for 1D just like the coordinate.
    if (gradients)
        for (std::size_t i = 2; i < 4; ++i) src.push_back(O(vec(i, axes)));
    Grow();
    const Comps r = g_.Make(Op::Tex, 4, src, gradients ? TexMode::Grad : d.mode, a[0].sampler);
    return Make(Type::Vector(Base::Float, 4), r);
}

}  // namespace standin::hlsl::lowering
