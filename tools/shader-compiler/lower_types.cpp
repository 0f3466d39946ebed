// The rules of types: conversions, the common type of two operands, the cost of converting an
// argument.
#include <algorithm>
#include <cmath>

#include "lower.h"

namespace standin::hlsl::lowering {

// Decides which types can become one another, and builds the converted values. Convert settles
// equal types, samplers and aggregates first, then chooses the components that fit the new shape,
// and changes the base type last. Common names the type two operands meet in, to which the caller
// then converts both, and ConversionCost rates a conversion without building anything. Narrowing
// is allowed but draws a warning unless it is an explicit cast; widening is allowed only from one
// component.
Value Lowerer::Convert(const Value& v, const Type& to, const Pos& pos, bool explicitCast) {
    if (to.invalid || v.type.invalid) Quiet();
    if (v.type == to) return v;
    if (to.base == Base::Sampler && v.type.base == Base::Sampler && !to.IsArray() && !v.type.IsArray()) {
        // Starts from a copy, so the sampler index survives and only the type changes.
        Value r = v;
        r.type = to;
        return r;
    }
    if (to.base == Base::Struct || v.type.base == Base::Struct || to.IsArray() || v.type.IsArray() ||
        !to.IsNumeric() || !v.type.IsNumeric()) {
        // An explicit cast between equally sized structs or arrays keeps the components.
        if (explicitCast && to.Components() == v.type.Components() && to.base != Base::Sampler) {
            // The components are taken over as they stand, with no rounding or test for truth even
            // if the base types differ.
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
        // Keeps the upper left corner: float4x4 to float3x3 takes components 0 1 2, 4 5 6 and 8 9
        // 10.
        for (int r = 0; r < to.rows; ++r)
            for (int k = 0; k < to.cols; ++k) c.push_back(v.comps[std::size_t(r * from.cols + k)]);
    } else if (to.Width() == 1) {
        c.push_back(v.comps[0]);  // truncation to the first component
    } else if (from.shape == to.shape || to.Width() == from.Width()) {
        // Reached by vectors, and by a vector and a matrix of equal width such as float4 and
        // float2x2, which share their component order.
        if (to.Width() > from.Width()) Fail(pos, "cannot convert " + from.Name() + " to " + to.Name());
        c.assign(v.comps.begin(), v.comps.begin() + to.Width());
    } else {
        Fail(pos, "cannot convert " + from.Name() + " to " + to.Name());
    }
    if (!explicitCast && from.Width() > 1 && to.Width() < from.Width())
        diag_.Warning(pos, std::string("implicit truncation of ") + (from.shape == Shape::Matrix ? "matrix" : "vector") + " type (" +
                               from.Name() + " to " + to.Name() + ")");
    if (to.base != from.base) {
        // Only conversions to bool and from float to int change the components. Int or bool to
        // float needs no operation.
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

Type Lowerer::Common(const Type& a, const Type& b, const Pos& pos, const char* op) {
    if (!a.IsNumeric() || !b.IsNumeric())
        Fail(pos, std::string("'") + op + "' needs numbers, not " + (a.IsNumeric() ? b : a).Name());
    // The higher-ranked base wins, whichever side it is on. The shape is chosen separately: one
    // component yields to the other operand, and two vectors or two matrices meet in the smaller
    // size, so float3x4 and float4x3 give float3x3.
    const Base base = Rank(a.base) >= Rank(b.base) ? a.base : b.base;
    if (a.Width() == 1) return WithBase(b, base);
    if (b.Width() == 1) return WithBase(a, base);
    if (a.shape == Shape::Matrix && b.shape == Shape::Matrix)
        return Type::Matrix(base, std::min(a.rows, b.rows), std::min(a.cols, b.cols));
    if (a.shape == Shape::Vector && b.shape == Shape::Vector) return Type::Vector(base, std::min(a.cols, b.cols));
    if (a.Width() == b.Width()) return WithBase(a, base);
    Fail(pos, std::string("'") + op + "' cannot combine " + a.Name() + " and " + b.Name());
}

Type Lowerer::WithBase(Type t, Base b) {
    t.base = b;
    return t;
}

// Only joins type and components. The caller must supply the right number of them, already in the
// form of the base type.
Value Lowerer::Make(const Type& t, Comps c) {
    Value v;
    v.type = t;
    v.comps = std::move(c);
    return v;
}

Value Lowerer::FloatOf(const Value& v, const Pos& pos) {
    if (!v.type.IsNumeric()) Fail(pos, "expected a number, not " + v.type.Name());
    return Convert(v, WithBase(v.type, Base::Float), pos);
}

// Lower is better and -1 means impossible: 0 for the same type, 1 for a change of base alone, 2
// for repeating a scalar, 3 for cutting within a shape, 4 for reducing to one component. The tests
// run in that order, so float4 to float3 is 3 and float4 to float is 4.
int Lowerer::ConversionCost(const Type& from, const Type& to) {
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

}  // namespace standin::hlsl::lowering
