// The emitter's run: what reaches an output, and the order of a program without flow control.
#include <algorithm>
#include <cstdio>

#include "emit.h"

namespace standin::hlsl::emitting {

// Nine significant digits are enough for a float to read back as the same value: 0.1f is written
// as 0.100000001.
std::string Float(float f) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", double(f));
    return text;
}

// Collect comes first because the later steps work from the live nodes and steps it finds. Fail
// leaves from any depth by throwing, and the catch here turns that into false. The three results
// are assigned only after the try block, so a failed run leaves the caller's variables as they
// were.
bool Emitter::Run(std::string& text, int& slots, std::vector<ctab::Constant>& table) {
    try {
        Collect();
        flow_ = flow_ && !liveSteps_.empty();  // branches and loops that compute nothing are gone
        if (flow_ && sh_.pixel) Divergence();
        if (flow_) LoopRegisterReads();
        if (flow_) UniformCounts();
        if (flow_) BoolConditions();
        AllocateUniforms();
        // The i# and b# numbers go in after AllocateUniforms, so they replace whatever it set for
        // those uniforms.
        for (const auto& u : intUniforms_) uniformReg_[std::size_t(u.first)] = u.second;
        for (const auto& u : boolUniforms_) uniformReg_[std::size_t(u.first)] = u.second;
        if (flow_) Linearize();
        else Schedule();
        Header();
        if (flow_) {
            for (std::size_t k = 0; k < items_.size(); ++k) Item(int(k));
        } else {
            for (Node* n : order_) Instruction(n);
        }
        Outputs();
        Kills();
        CheckLimits();
    } catch (const EmitError&) {
        return false;
    }
    // The parts grow separately and are joined only once the last instruction is written, so a def
    // can be added late and still stand before the code that reads it.
    text = head_ + defs_ + body_;
    slots = slots_;
    Table(table);
    return true;
}

void Emitter::Fail(const std::string& message) {
    diag_.Error(where_, message);
    throw EmitError{};
}

// Collect calls this once per node, after the node's operands, which is what puts order_ in
// operands-first order.
void Emitter::Visited(Node* n) {
    if (n->op == Op::Uniform) {
        int& top = uniformTop_[n->uniform];
        // The count of registers needed from the uniform's start, not the number read: reads at
        // offsets 0 and 2 give 3.
        top = std::max(top, n->offset + 1);
    } else if (n->op == Op::Load) {
        uniformTop_[n->uniform] = sh_.uniforms[std::size_t(n->uniform)].registers;  // any element may be read
    } else if (n->op == Op::Input) {
        usedInputs_.insert(n->input);
    } else if (n->op == Op::Tex) {
        usedSamplers_.insert(n->uniform);
        if (sh_.pixel && sh_.major == 2 && n->texDepth > 3) Fail("more than four levels of dependent texture reads for ps_2_0");
    }
    if (!Free(n)) order_.push_back(n);
}

bool Emitter::Free(const Node* n) {
    return n->op == Op::Const || n->op == Op::Input || n->op == Op::Uniform || n->op == Op::Phi;
}

// Aliases can chain: in saturate(saturate(x)) the outer node leads to the inner one and that to x.
// The component number stays as it is, which holds because Collect aliases only operands that take
// every component in order.
Comp Emitter::Resolve(Comp c) const {
    for (auto a = alias_.find(c.n); a != alias_.end(); a = alias_.find(c.n)) c.n = a->second;
    return c;
}

void Emitter::Collect() {
    std::vector<const Comps*> roots;
    for (const Signature& s : sh_.outputs) roots.push_back(&s.value);
    for (const Operand& k : sh_.kills) roots.push_back(&k.comps);
    // Depth-first, operands before users (with a stack of its own: graphs can be deep).
    std::set<Node*>& seen = seen_;
    // `next` counts components across all operands in one run: with operands of 3 and 2
    // components, 4 means go on at the second component of the second. It refers into the stack,
    // so it must be advanced before push_back, which may move the elements.
    auto visit = [&](Node* root) {
        std::vector<std::pair<Node*, std::size_t>> stack;  // node, next operand component to look at
        if (seen.insert(root).second) stack.push_back({root, 0});
        while (!stack.empty()) {
            Node* n = stack.back().first;
            std::size_t& next = stack.back().second;
            std::size_t k = 0;
            Node* child = nullptr;
            for (const Operand& o : n->src) {
                for (const Comp& c : o.comps) {
                    if (k++ < next) continue;
                    ++next;
                    if (seen.insert(c.n).second) {
                        child = c.n;
                        break;
                    }
                }
                if (child) break;
            }
            if (child) {
                stack.push_back({child, 0});
                continue;
            }
            stack.pop_back();
            Visited(n);
        }
    };
    for (const Comps* r : roots)
        for (const Comp& c : *r) visit(c.n);
    // Steps are live by what they write; the values they read, and so more phis, with them.
    while (flow_) {
        // A pass that adds no node to `seen` ends the loop. The set only grows and the graph is
        // finite, so that pass comes.
        const std::size_t before = seen.size();
        liveSteps_.clear();
        Mark(0, false);
        stepRoots_.clear();
        for (const Step* st : liveSteps_) StepOperands(*st, stepRoots_);
        for (const Comps& r : stepRoots_)
            for (const Comp& c : r) visit(c.n);
        if (seen.size() == before) break;
    }
    // `roots` keeps pointers into stepRoots_, so they are taken only here, after the loop has
    // cleared and refilled it for the last time.
    for (const Comps& r : stepRoots_) roots.push_back(&r);
    // saturate(x) folds into x's instruction when nothing else reads x.
    std::map<Node*, int> readers;
    for (Node* n : order_)
        for (const Operand& o : n->src) {
            // A node counts once per operand, however many of its components are read: x.xy is one
            // reader, x * x is two.
            std::set<Node*> once;
            for (const Comp& c : o.comps) once.insert(c.n);
            for (Node* m : once) ++readers[m];
        }
    for (const Comps* r : roots) {
        std::set<Node*> once;
        for (const Comp& c : *r) once.insert(c.n);
        for (Node* m : once) ++readers[m];
    }
    for (Node* n : order_) {
        // With a negated operand the clamp applies to -x, which x's own instruction does not
        // produce.
        if (n->op != Op::Sat || n->src[0].neg) continue;
        const Comps& c = n->src[0].comps;
        Node* x = c[0].n;
        // The operand must be all of x in order: for a float3 x, x.xyz passes, x.xy and x.zyx do
        // not.
        bool identity = int(c.size()) == x->width;
        for (std::size_t i = 0; i < c.size(); ++i) identity = identity && c[i].n == x && c[i].c == int(i);
        const bool foldable = x->op != Op::Const && x->op != Op::Input && x->op != Op::Uniform && x->op != Op::Tex && x->op != Op::Load &&
                              x->op != Op::SinCos && x->op != Op::Neg;
        if (identity && foldable && readers[x] == 1 && !saturated_.count(x)) {
            saturated_.insert(x);
            alias_[n] = x;
        }
    }
    std::vector<Node*> kept;
    for (Node* n : order_)
        if (!alias_.count(n)) kept.push_back(n);
    order_ = kept;
}

void Emitter::Schedule() {
    for (std::size_t i = 0; i < order_.size(); ++i) index_[order_[i]] = int(i);
    // One past the last instruction: with five nodes, indices run 0 to 4 and `end` is 5, so what
    // outputs and kills read outlives every instruction.
    const int end = int(order_.size());
    // Liveness per component: a component's register slot is free after its last reader.
    for (Node* n : order_)
        for (const Operand& o : n->src)
            for (const Comp& c : o.comps) {
                int& last = lastUse_[Key(Resolve(c))];
                last = std::max(last, index_[n]);
            }
    for (const Signature& s : sh_.outputs)
        for (const Comp& c : s.value) lastUse_[Key(Resolve(c))] = end;
    for (const Operand& k : sh_.kills)
        for (const Comp& c : k.comps) lastUse_[Key(Resolve(c))] = end;
    // A vertex output whose value is exactly one operation's result is written by it directly.
    if (!sh_.pixel) {
        for (std::size_t i = 0; i < sh_.outputs.size(); ++i) {
            const Comps& v = sh_.outputs[i].value;
            Node* n = Resolve(v[0]).n;
            bool exact = int(v.size()) == n->width;
            for (std::size_t k = 0; k < v.size(); ++k) exact = exact && Resolve(v[k]).n == n && v[k].c == int(k);
            // Constants, inputs and uniforms have no instruction of their own that could write the
            // output.
            const bool plain = n->op != Op::Const && n->op != Op::Input && n->op != Op::Uniform && n->op != Op::Tex && n->op != Op::Load &&
                               n->op != Op::Nrm && n->op != Op::SinCos && n->op != Op::Crs;
            if (!exact || !plain || direct_.count(n)) continue;
            // Any other reader rules the direct write out, since a vertex shader cannot read its
            // output registers back. A value that goes to two outputs therefore stays out of
            // direct_.
            int readers = 0;
            for (Node* m : order_)
                for (const Operand& o : m->src)
                    for (const Comp& c : o.comps) readers += Resolve(c).n == n ? 1 : 0;
            for (std::size_t j = 0; j < sh_.outputs.size(); ++j)
                if (j != i)
                    for (const Comp& c : sh_.outputs[j].value) readers += Resolve(c).n == n ? 1 : 0;
            for (const Operand& k : sh_.kills)
                for (const Comp& c : k.comps) readers += Resolve(c).n == n ? 1 : 0;
            if (readers == 0) direct_[n] = int(i);
        }
    }
    AssignInputsAndOutputs();
}

}  // namespace standin::hlsl::emitting

namespace standin::hlsl {

// Each shader needs a new Emitter, whose members gather state over a run and are not reset. On
// false the reason is in `diag`.
bool Emit(const Shader& shader, std::string& assembly, int& slots, std::vector<constants::Constant>& table,
          Diagnostics& diag) {
    emitting::Emitter e(shader, diag);
    return e.Run(assembly, slots, table);
}

}  // namespace standin::hlsl
