// The operation graph: sharing of equal operations and folding of constants, with the results the
// device's interpreter gives for the same instructions.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ir.h"

namespace standin::hlsl {
namespace {

// True when component i of the result depends only on component i of each operand. Make relies on
// this to spread a one-component operand, to fold component by component and to merge equal
// components, so an operation that mixes components has to be listed here.
bool ComponentWise(Op op) {
    switch (op) {
    case Op::Dot:
    case Op::SinCos:
    case Op::Crs:
    case Op::Nrm:
    case Op::Tex:
    case Op::Load:
    case Op::Phi:
    case Op::Const:
    case Op::Input:
    case Op::Uniform: return false;
    default: return true;
    }
}

// A NaN fails both comparisons and becomes 0.
float Saturate(float x) { return x > 1 ? 1.0f : x > 0 ? x : 0.0f; }

// Folds one component of a component-wise operation. `s` has three slots, and Make leaves those
// without an operand at 0. The way each comparison is written settles NaN: Min and Max give s[1]
// when either side is one, and Cmp takes s[2]. Frc goes through floor, so -0.25 gives 0.75.
float Component(Op op, const float* s) {
    switch (op) {
    case Op::Neg: return -s[0];
    case Op::Add: return s[0] + s[1];
    case Op::Mul: return s[0] * s[1];
    case Op::Mad: return s[0] * s[1] + s[2];
    case Op::Min: return s[0] < s[1] ? s[0] : s[1];
    case Op::Max: return s[0] >= s[1] ? s[0] : s[1];
    case Op::Abs: return std::fabs(s[0]);
    case Op::Frc: return s[0] - std::floor(s[0]);
    case Op::Lrp: return s[0] * (s[1] - s[2]) + s[2];
    case Op::Cmp: return s[0] >= 0 ? s[1] : s[2];
    case Op::Slt: return s[0] < s[1] ? 1.0f : 0.0f;
    case Op::Sge: return s[0] >= s[1] ? 1.0f : 0.0f;
    case Op::Sat: return Saturate(s[0]);
    case Op::Rcp: return s[0] == 1 ? 1.0f : 1.0f / s[0];
    case Op::Rsq: {
        const float a = std::fabs(s[0]);
        return a == 1 ? 1.0f : 1.0f / std::sqrt(a);
    }
    case Op::Exp: return std::exp2(s[0]);
    case Op::Log: return std::log2(std::fabs(s[0]));
    case Op::Pow: return std::pow(std::fabs(s[0]), s[1]);
    case Op::Dsx:
    case Op::Dsy: return 0;  // a constant does not change across pixels
    default: return 0;
    }
}

}  // namespace

bool Graph::AllConst(const Comps& c) {
    for (const Comp& k : c)
        if (!IsConst(k)) return false;
    return true;
}

// Block 0 has to exist before the first node, because `current` starts at 0 and constants, inputs
// and uniforms are placed there.
Graph::Graph() { blocks.emplace_back(); }

// The returned index stays valid as the code grows, but a reference into `blocks` does not: the
// push may move the whole vector.
int Graph::NewBlock(int parent, bool loop) {
    Block b;
    b.parent = parent;
    b.loop = loop;
    blocks.push_back(std::move(b));
    return int(blocks.size()) - 1;
}

// Walks the parent links outwards from `block`, which counts as inside itself. Add and CanLift use
// it to ask whether a value computed in `ancestor` is already known in `block`.
bool Graph::Within(int block, int ancestor) const {
    for (int b = block; b >= 0; b = blocks[std::size_t(b)].parent)
        if (b == ancestor) return true;
    return false;
}

// The block a node is computed in: the current one, or an outer one where its operands are
// already known. Values move out of loops (computed once, not every iteration) but not out of
// branches, which would compute what they skip.
int Graph::Place(const Node& n) const {
    // These need no computed operand, and block 0 encloses the others, so one node can serve the
    // whole shader.
    if (n.op == Op::Const || n.op == Op::Input || n.op == Op::Uniform) return 0;
    if (current == 0) return 0;
    std::vector<int> chain;  // current, its parent, ... the entry's block
    for (int b = current; b >= 0; b = blocks[std::size_t(b)].parent) chain.push_back(b);
    // Position in the chain of the innermost block that holds an operand; the node can go no
    // further out than that. Without operands it stays at the outermost block.
    std::size_t deepest = chain.size() - 1;
    for (const Operand& o : n.src)
        for (const Comp& c : o.comps) {
            const auto at = std::find(chain.begin(), chain.end(), c.n->block);
            if (at == chain.end()) return current;  // a value of a finished branch or loop
            deepest = std::min(deepest, std::size_t(at - chain.begin()));
        }
    // Steps outwards only while the block being left is a loop's body. With body 2 inside block 0
    // and all operands from block 0, the chain is {2, 0}, `deepest` is 1 and the node lands in
    // block 0; one operand from block 2 keeps it in 2.
    std::size_t at = 0;
    while (at < deepest && blocks[std::size_t(chain[at])].loop) ++at;
    return chain[at];
}

// The key spells out the operation, its parameters and its operands by node id. A new field of
// Node that changes the result must join the key, or different operations would be shared. Operand
// order counts: a + b and b + a are two nodes.
Node* Graph::Add(Node n) {
    std::string key = std::to_string(int(n.op)) + ":" + std::to_string(n.width) + ":" + std::to_string(int(n.mode)) + ":" +
                      std::to_string(n.uniform) + ":" + std::to_string(n.offset) + ":" + std::to_string(n.input);
    // The bit pattern keeps 0 and -0 apart, and floats that differ only in their last bit.
    std::uint32_t bits;
    std::memcpy(&bits, &n.value, 4);
    key += ":" + std::to_string(bits);
    for (const Operand& o : n.src) {
        key += o.neg ? "|-" : "|";
        for (const Comp& c : o.comps) key += std::to_string(c.n->id) + "." + std::to_string(c.c) + ",";
    }
    // A list, because the two sides of a branch may each hold their own copy: neither can see what
    // the other computed.
    std::vector<Node*>& same = shared_[key];
    // An equal node is shared where it has been computed on the way to this point.
    for (Node* found : same)
        if (Within(current, found->block)) return found;
    n.block = Place(n);
    n.pos = where;
    // Ids follow the order of creation and equal the index in nodes_. The deque does not move its
    // elements on push_back, which keeps the Node pointers held by components valid.
    n.id = int(nodes_.size());
    nodes_.push_back(std::move(n));
    Node* p = &nodes_.back();
    same.push_back(p);
    return p;
}

// Goes around Add: two phis look alike but get their values from different Assign steps, so
// sharing them would merge separate variables.
Node* Graph::PhiNode(int block) {
    Node n;
    n.op = Op::Phi;
    n.block = block;
    n.pos = where;
    n.id = int(nodes_.size());
    nodes_.push_back(std::move(n));
    return &nodes_.back();
}

Comp Graph::Constant(float v) {
    Node n;
    n.op = Op::Const;
    n.value = v;
    return {Add(std::move(n)), 0};
}

Node* Graph::InputNode(int input, int width) {
    Node n;
    n.op = Op::Input;
    n.input = input;
    n.width = width;
    return Add(std::move(n));
}

Node* Graph::UniformNode(int uniform, int offset) {
    Node n;
    n.op = Op::Uniform;
    n.uniform = uniform;
    n.offset = offset;
    n.width = 4;
    return Add(std::move(n));
}

// The index is an operand, so loads with different indices get different keys, and Place puts the
// load no further out than its index is known.
Node* Graph::LoadNode(int uniform, int offset, Comp index) {
    Node n;
    n.op = Op::Load;
    n.uniform = uniform;
    n.offset = offset;
    n.width = 4;
    n.src.push_back(Operand{{index}, false});
    return Add(std::move(n));
}

// Tidies the operands, then tries to cancel, fold, merge equal components, drop identities and
// fuse a Mad before it builds a node. Most rewrites call Make again, so the simpler form goes
// through the same steps. The components returned may belong to older nodes or to several
// different ones. For component-wise operations each operand needs one component or `width` of
// them.
Comps Graph::Make(Op op, int width, std::vector<Operand> src, TexMode mode, int sampler) {
    // Negated components become a negated operand (the source modifier), constants stay constants.
    for (Operand& o : src) {
        if (ComponentWise(op) && o.comps.size() == 1 && width > 1) o.comps.assign(std::size_t(width), o.comps[0]);
        bool allNeg = !o.comps.empty();
        for (const Comp& c : o.comps) allNeg = allNeg && c.n->op == Op::Neg;
        if (allNeg) {
            // Replaces each component by what its Neg node negates. The flag on that node's own
            // operand can be ignored, since a Neg is not built over a negated operand: -(-x)
            // returns early below.
            for (Comp& c : o.comps) c = c.n->src[0].comps[std::size_t(c.c)];
            o.neg = !o.neg;
        }
        if (o.neg && AllConst(o.comps)) {
            // From here on a constant operand carries its sign in its value, so the folding can
            // read `value` alone.
            for (Comp& c : o.comps) c = Constant(-c.n->value);
            o.neg = false;
        }
    }
    Comps out;
    if (op == Op::Neg) {
        if (src[0].neg) return src[0].comps;
    }
    // saturate(saturate(x)) is saturate(x).
    if (op == Op::Sat && !src[0].neg) {
        bool saturated = true;
        for (const Comp& c : src[0].comps) saturated = saturated && c.n->op == Op::Sat;
        if (saturated) return src[0].comps;
    }
    // 1 / (1 / x) is x.
    if (op == Op::Rcp && width == 1 && !src[0].neg && src[0].comps[0].n->op == Op::Rcp && !src[0].comps[0].n->src[0].neg)
        return src[0].comps[0].n->src[0].comps;
    bool constant = op != Op::Tex && op != Op::Dsx && op != Op::Dsy;
    for (const Operand& o : src) constant = constant && AllConst(o.comps);
    if (constant) {
        auto v = [&](int s, int i) { return src[std::size_t(s)].comps[std::size_t(i)].n->value; };
        if (ComponentWise(op)) {
            for (int i = 0; i < width; ++i) {
                float s[3] = {0, 0, 0};
                for (std::size_t k = 0; k < src.size() && k < 3; ++k) s[k] = v(int(k), i);
                out.push_back(Constant(Component(op, s)));
            }
            return out;
        }
        if (op == Op::Dot) {
            // Each result component pairs src[0] with the next operand: (1, 2, 3) with (4, 5, 6)
            // gives 4 + 10 + 18 = 32.
            const int n = int(src[0].comps.size());
            for (int j = 0; j < width; ++j) {
                float sum = 0;
                for (int i = 0; i < n; ++i) sum += v(0, i) * v(1 + j, i);
                out.push_back(Constant(sum));
            }
            return out;
        }
        if (op == Op::SinCos) return {Constant(std::cos(v(0, 0))), Constant(std::sin(v(0, 0)))};
        if (op == Op::Crs) {
            const float a[3] = {v(0, 0), v(0, 1), v(0, 2)}, b[3] = {v(1, 0), v(1, 1), v(1, 2)};
            return {Constant(a[1] * b[2] - a[2] * b[1]), Constant(a[2] * b[0] - a[0] * b[2]), Constant(a[0] * b[1] - a[1] * b[0])};
        }
        if (op == Op::Nrm) {
            const float f = v(0, 0) * v(0, 0) + v(0, 1) * v(0, 1) + v(0, 2) * v(0, 2);
            // A zero vector takes a finite factor, so it stays 0; infinity times 0 would be NaN.
            // (3, 0, 4) has f = 25 and k = 0.2, and becomes (0.6, 0, 0.8).
            const float k = f != 0 ? 1.0f / std::sqrt(f) : 3.402823466e38f;
            for (int i = 0; i < width; ++i) out.push_back(Constant(v(0, i) * k));
            return out;
        }
    }
    // Components that compute the same thing are computed once (a broadcast scalar stays one).
    if (ComponentWise(op) && width > 1) {
        // first[i] is the earliest component with the same operands as i. For operands picked as
        // x, x, y, x, `first` is {0, 0, 2, 0} and `unique` is {0, 2}: an operation of width 2 is
        // made and its results are handed out as 0, 0, 1, 0.
        std::vector<int> first(std::size_t(width), -1);
        std::vector<int> unique;
        for (int i = 0; i < width; ++i) {
            for (int j : unique) {
                bool same = true;
                for (const Operand& o : src) same = same && o.comps[std::size_t(i)] == o.comps[std::size_t(j)];
                if (same) {
                    first[std::size_t(i)] = j;
                    break;
                }
            }
            if (first[std::size_t(i)] < 0) {
                first[std::size_t(i)] = i;
                unique.push_back(i);
            }
        }
        if (int(unique.size()) < width) {
            std::vector<Operand> narrow = src;
            for (std::size_t k = 0; k < src.size(); ++k) {
                narrow[k].comps.clear();
                for (int i : unique) narrow[k].comps.push_back(src[k].comps[std::size_t(i)]);
            }
            const Comps r = Make(op, int(unique.size()), narrow, mode, sampler);
            for (int i = 0; i < width; ++i) {
                const int u = int(std::find(unique.begin(), unique.end(), first[std::size_t(i)]) - unique.begin());
                out.push_back(r[std::size_t(u)]);
            }
            return out;
        }
    }
    // x * 1 and x + 0 are x.
    if ((op == Op::Mul || op == Op::Add) && src.size() == 2) {
        const float identity = op == Op::Mul ? 1.0f : 0.0f;
        for (int k = 0; k < 2; ++k) {
            const Operand& o = src[std::size_t(k)];
            bool all = AllConst(o.comps) && !o.neg;
            // -0 compares equal to 0, so the sign bit is tested to let only +0 pass as the
            // identity of Add.
            for (const Comp& c : o.comps) all = all && c.n->value == identity && !std::signbit(c.n->value);
            if (!all) continue;
            const Operand& other = src[std::size_t(1 - k)];
            if (!other.neg) return other.comps;
            return Make(Op::Neg, width, {Operand{other.comps, false}});
        }
    }
    // x * y + z is one instruction.
    if (op == Op::Add && src.size() == 2) {
        for (int k = 0; k < 2; ++k) {
            const Operand& o = src[std::size_t(k)];
            Node* m = o.comps.empty() ? nullptr : o.comps[0].n;
            if (o.neg || !m || m->op != Op::Mul || m->width != width) continue;
            bool whole = true;
            // Only the whole product in its own order can be fused. A swizzled or partly used
            // product fails here and stays a separate operand of the Add.
            for (int i = 0; i < width; ++i) whole = whole && o.comps[std::size_t(i)] == Comp{m, i};
            if (!whole) continue;
            return Make(Op::Mad, width, {m->src[0], m->src[1], src[std::size_t(1 - k)]});
        }
    }
    Node n;
    n.op = op;
    n.width = width;
    n.src = std::move(src);
    n.mode = mode;
    n.uniform = sampler;
    // A gradient is taken outside flow control where its operands can be computed there.
    const bool gradient = op == Op::Dsx || op == Op::Dsy || (op == Op::Tex && mode != TexMode::Lod && mode != TexMode::Grad);
    int target = current;
    if (gradient && current != 0) {
        // Built outermost block first, so the loop below stops at the outermost block where all
        // operands can be had. If none qualifies the node stays in `current`.
        std::vector<int> chain;
        for (int b = current; b >= 0; b = blocks[std::size_t(b)].parent) chain.insert(chain.begin(), b);
        for (int b : chain) {
            // Whether a node can be lifted depends on the target, so the answers are not kept from
            // one block to the next.
            std::map<Node*, bool> memo;
            bool ok = true;
            for (const Operand& o : n.src)
                for (const Comp& c : o.comps) ok = ok && CanLift(c.n, b, memo);
            if (!ok) continue;
            for (Operand& o : n.src)
                for (Comp& c : o.comps) c = Lift(c, b);
            target = b;
            break;
        }
    }
    if (op == Op::Tex) {
        for (const Comp& c : n.src[0].comps)
            n.texDepth = std::max(n.texDepth, c.n->op == Op::Tex ? c.n->texDepth + 1 : c.n->texDepth);
    } else {
        for (const Operand& o : n.src)
            for (const Comp& c : o.comps) n.texDepth = std::max(n.texDepth, c.n->texDepth);
    }
    // Add takes both sharing and placement from `current`, so it is switched for this one call and
    // put back.
    const int saved = current;
    current = target;
    Node* p = Add(std::move(n));
    current = saved;
    for (int i = 0; i < width; ++i) out.push_back({p, i});
    return out;
}

// True when the node is already known in `target` or everything it is made from can be computed
// again there. `memo` saves walking a shared operand more than once.
bool Graph::CanLift(Node* n, int target, std::map<Node*, bool>& memo) const {
    if (Within(target, n->block)) return true;
    // A phi's value comes from Assign steps inside the flow control, so a copy outside could not
    // get it. One that is already visible from the target has passed the test above.
    if (n->op == Op::Phi) return false;
    const auto found = memo.find(n);
    if (found != memo.end()) return found->second;
    bool ok = true;
    for (const Operand& o : n->src)
        for (const Comp& c : o.comps) ok = ok && CanLift(c.n, target, memo);
    memo[n] = ok;
    return ok;
}

// Computes the node again in `target`, operands first, and returns the same component of the copy.
// CanLift must have agreed, since a phi is not refused here. The original stays where it was for
// its other users.
Comp Graph::Lift(Comp c, int target) {
    if (Within(target, c.n->block)) return c;
    Node copy = *c.n;
    for (Operand& o : copy.src)
        for (Comp& k : o.comps) k = Lift(k, target);
    const int saved = current;
    current = target;
    Node* p = Add(std::move(copy));
    current = saved;
    return {p, c.c};
}

}  // namespace standin::hlsl
