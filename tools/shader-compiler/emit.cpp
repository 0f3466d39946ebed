// From the graph to assembly: only what reaches an output is kept, operations are scheduled operands
// first, and temporaries are given out per component so that small shaders stay small. Operands whose
// components lie in different registers are gathered with masked moves first. With flow control,
// each block's nodes are scheduled before the first of its steps that needs them, and a value a
// loop reads from before it lives to the loop's end.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>

#include "d3d9/shader/program.h"
#include "ir.h"

namespace standin::hlsl {
namespace {

namespace ctab = standin::constants;

struct EmitError {};

const char kLetters[] = "xyzw";

// Where a node's result lives: a register and, per component, its position there.
struct Loc {
    std::string reg;  // "r3", "v0", "c4", "t1", "oPos", ...
    char kind = 0;    // 'r' temp, 'v' input, 'c' constant, 'o' output
    int temp = -1;    // temp number when kind == 'r'
    int pos[4] = {0, 1, 2, 3};
};

std::string Float(float f) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", double(f));
    return text;
}

class Emitter {
public:
    Emitter(const Shader& sh, Diagnostics& diag) : sh_(sh), diag_(diag), where_(sh.entry) {
        limits_ = shader::LimitsOf(sh.pixel, sh.major);
        maxSlots_ = sh.major == 3 ? 512 : sh.pixel ? 64 : 256;
        flow_ = sh.graph.blocks.size() > 1;
    }

    bool Run(std::string& text, int& slots, std::vector<ctab::Constant>& table) {
        try {
            Collect();
            flow_ = flow_ && !liveSteps_.empty();  // branches and loops that compute nothing are gone
            if (flow_ && sh_.pixel) Divergence();
            if (flow_) LoopRegisterReads();
            if (flow_) UniformCounts();
            if (flow_) BoolConditions();
            AllocateUniforms();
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
        text = head_ + defs_ + body_;
        slots = slots_;
        Table(table);
        return true;
    }

private:
    // An entry of a program with flow control: a computation or a step.
    enum class ItemKind { Compute, IfBegin, Else, EndIf, LoopBegin, EndLoop, Break, Assign, Kill };
    struct Entry {
        ItemKind kind;
        Node* n;
        const Step* step;
        int run = -1;  // Assign: steps that follow one another in a block write their phis together
        int predicate = 0;  // IfBegin: 1 when it is a setp whose sides are predicated moves; Assign: 1 p0, 2 !p0
    };

    [[noreturn]] void Fail(const std::string& message) {
        diag_.Error(where_, message);
        throw EmitError{};
    }

    // >> What is used

    void Visited(Node* n) {
        if (n->op == Op::Uniform) {
            int& top = uniformTop_[n->uniform];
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

    // Values that need no instruction: constants, registers of the signature and of uniforms, and
    // phis, which their Assign steps write.
    static bool Free(const Node* n) {
        return n->op == Op::Const || n->op == Op::Input || n->op == Op::Uniform || n->op == Op::Phi;
    }

    Comp Resolve(Comp c) const {
        for (auto a = alias_.find(c.n); a != alias_.end(); a = alias_.find(c.n)) c.n = a->second;
        return c;
    }

    void Collect() {
        std::vector<const Comps*> roots;
        for (const Signature& s : sh_.outputs) roots.push_back(&s.value);
        for (const Operand& k : sh_.kills) roots.push_back(&k.comps);
        // Depth-first, operands before users (with a stack of its own: graphs can be deep).
        std::set<Node*>& seen = seen_;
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
            const std::size_t before = seen.size();
            liveSteps_.clear();
            Mark(0, false);
            stepRoots_.clear();
            for (const Step* st : liveSteps_) StepOperands(*st, stepRoots_);
            for (const Comps& r : stepRoots_)
                for (const Comp& c : r) visit(c.n);
            if (seen.size() == before) break;
        }
        for (const Comps& r : stepRoots_) roots.push_back(&r);
        // saturate(x) folds into x's instruction when nothing else reads x.
        std::map<Node*, int> readers;
        for (Node* n : order_)
            for (const Operand& o : n->src) {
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
            if (n->op != Op::Sat || n->src[0].neg) continue;
            const Comps& c = n->src[0].comps;
            Node* x = c[0].n;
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

    // >> Flow control

    // Marks the live steps of block `b`; whether there are any. A loop lives by what it writes,
    // and then its breaks with it.
    bool Mark(int b, bool inLiveLoop) {
        bool any = false;
        for (const Step& st : sh_.graph.blocks[std::size_t(b)].steps) {
            bool live = false;
            switch (st.kind) {
            case Step::Kill: live = true; break;
            case Step::Assign: live = seen_.count(st.phi) > 0; break;
            case Step::Break: live = inLiveLoop; break;
            case Step::If: {
                const bool a = Mark(st.body, inLiveLoop);
                const bool e = st.elseBody >= 0 && Mark(st.elseBody, inLiveLoop);
                live = a || e;
                break;
            }
            case Step::Loop:
                live = Mark(st.body, false);
                if (live) Mark(st.body, true);
                break;
            }
            if (live) liveSteps_.insert(&st);
            any = any || live;
        }
        return any;
    }

    static void StepOperands(const Step& st, std::vector<Comps>& out) {
        switch (st.kind) {
        case Step::If:
            out.push_back(st.test.a.comps);
            out.push_back(st.test.b.comps);
            break;
        case Step::Break:
            if (st.conditional) {
                out.push_back(st.test.a.comps);
                out.push_back(st.test.b.comps);
            }
            break;
        case Step::Assign: out.push_back({st.value}); break;
        case Step::Kill: out.push_back(st.kill.comps); break;
        case Step::Loop: break;
        }
    }

    bool HasLiveSteps(int b) const {
        for (const Step& st : sh_.graph.blocks[std::size_t(b)].steps)
            if (liveSteps_.count(&st)) return true;
        return false;
    }

    // Pixels that take different paths cannot share gradients: a texture read with implicit
    // gradients, or ddx/ddy, must not be where the pixels of a quad may part. A block is divergent
    // when its if tests a value that varies from pixel to pixel, or its loop breaks on one.
    void Divergence() {
        const Graph& g = sh_.graph;
        std::vector<char> divergent(g.blocks.size(), 0);
        std::set<const Node*> varying;
        std::map<int, int> ifOf;    // block -> the block holding its if
        std::map<int, const Step*> stepOf;
        for (std::size_t b = 0; b < g.blocks.size(); ++b)
            for (const Step& st : g.blocks[b].steps)
                if (st.kind == Step::If || st.kind == Step::Loop) {
                    stepOf[st.body] = &st;
                    if (st.elseBody >= 0) stepOf[st.elseBody] = &st;
                }
        auto varies = [&](const Operand& o) {
            for (const Comp& c : o.comps)
                if (varying.count(c.n)) return true;
            return false;
        };
        auto loopOf = [&](int b) {
            while (b > 0 && !g.blocks[std::size_t(b)].loop) b = g.blocks[std::size_t(b)].parent;
            return b;
        };
        // A hostile chain of phis could take a pass per link: past a bound, every block counts as divergent.
        int passes = 0;
        for (bool changed = true; changed; ++passes) {
            changed = false;
            if (passes == 64) {
                std::fill(divergent.begin() + 1, divergent.end(), char(1));
                break;
            }
            auto set = [&](bool cond, char& flag) {
                if (cond && !flag) {
                    flag = 1;
                    changed = true;
                }
            };
            for (const Node& n : const_cast<Graph&>(g).Nodes()) {
                if (varying.count(&n)) continue;
                bool v = n.op == Op::Input;
                for (const Operand& o : n.src) v = v || varies(o);
                if (v) {
                    varying.insert(&n);
                    changed = true;
                }
            }
            for (std::size_t b = 1; b < g.blocks.size(); ++b) {
                const Block& block = g.blocks[b];
                const Step* st = stepOf.count(int(b)) ? stepOf[int(b)] : nullptr;
                set(divergent[std::size_t(block.parent)] != 0, divergent[b]);
                if (st && st->kind == Step::If) set(varies(st->test.a) || varies(st->test.b), divergent[b]);
            }
            for (std::size_t b = 0; b < g.blocks.size(); ++b)
                for (const Step& st : g.blocks[b].steps) {
                    if (st.kind == Step::Break) {
                        const int loop = loopOf(int(b));
                        const bool v = (st.conditional && (varies(st.test.a) || varies(st.test.b))) || (int(b) != loop && divergent[b]);
                        set(v, divergent[std::size_t(loop)]);
                    }
                    if (st.kind == Step::Assign && !varying.count(st.phi) && (varying.count(st.value.n) || divergent[b])) {
                        varying.insert(st.phi);
                        changed = true;
                    }
                }
        }
        for (Node* n : order_) {
            const bool gradient = n->op == Op::Dsx || n->op == Op::Dsy || (n->op == Op::Tex && n->mode != TexMode::Lod && n->mode != TexMode::Grad);
            if (!gradient || !divergent[std::size_t(n->block)]) continue;
            where_ = n->pos;
            Fail(std::string(n->op == Op::Tex ? "a texture read with implicit gradients" : "ddx or ddy") +
                 " inside a branch or loop that pixels may take differently (divergent gradient): read with tex2Dlod or "
                 "tex2Dgrad, or move it out of the branch");
        }
    }

    Node* R(Node* n) const {
        for (auto a = alias_.find(n); a != alias_.end(); a = alias_.find(n)) n = a->second;
        return n;
    }

    // Puts the nodes that `c` needs, and that belong in block `b` or around it, in the program;
    // those of blocks inside `b` come with their own steps, and those that read a phi not yet
    // written wait for the steps that write it.
    void Need(Comp c, int b, std::set<Node*>& visited, std::set<Node*>& waiting) {
        const Graph& g = sh_.graph;
        auto ready = [&](Node* m) {
            if (m->op == Op::Phi) return available_.count(m) > 0;
            return Free(m) || emitted_.count(m) > 0;
        };
        std::vector<std::pair<Node*, std::size_t>> stack;
        Node* root = R(c.n);
        if (Free(root) || emitted_.count(root) || !visited.insert(root).second) return;
        stack.push_back({root, 0});
        while (!stack.empty()) {
            Node* m = stack.back().first;
            std::size_t& next = stack.back().second;
            Node* child = nullptr;
            std::size_t k = 0;
            for (const Operand& o : m->src) {
                for (const Comp& x : o.comps) {
                    if (k++ < next) continue;
                    ++next;
                    Node* r = R(x.n);
                    if (!Free(r) && !emitted_.count(r) && visited.insert(r).second) {
                        child = r;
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
            bool blocked = false;
            for (const Operand& o : m->src)
                for (const Comp& x : o.comps) {
                    Node* r = R(x.n);
                    blocked = blocked || waiting.count(r) || !ready(r);
                }
            if (blocked || !g.Within(b, m->block)) {
                if (blocked) waiting.insert(m);
                continue;
            }
            emitted_.insert(m);
            items_.push_back({ItemKind::Compute, m, nullptr});
        }
    }

    void Pull(const Step& st, int b, std::set<Node*>& visited, std::set<Node*>& waiting) {
        if (!liveSteps_.count(&st)) return;
        std::vector<Comps> operands;
        StepOperands(st, operands);
        for (const Comps& o : operands)
            for (const Comp& c : o) Need(c, b, visited, waiting);
        if (st.kind == Step::If || st.kind == Step::Loop)
            for (int child : {st.body, st.elseBody})
                if (child >= 0)
                    for (const Step& x : sh_.graph.blocks[std::size_t(child)].steps) Pull(x, b, visited, waiting);
    }

    void Program(int b) {
        const std::vector<Step>& steps = sh_.graph.blocks[std::size_t(b)].steps;
        bool pulledRest = false;
        ++runs_;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step& st = steps[i];
            if (st.kind != Step::Assign) ++runs_;
            if (!liveSteps_.count(&st)) {
                // A loop that writes nothing leaves its phis as they came in.
                if (st.kind == Step::Loop) AvailableIn(st.body);
                continue;
            }
            std::set<Node*> visited, waiting;
            // Assign steps write phis that the values of the later steps may read: those values
            // are computed first.
            if (st.kind == Step::Assign && !pulledRest) {
                for (std::size_t j = i; j < steps.size(); ++j) Pull(steps[j], b, visited, waiting);
                pulledRest = true;
            }
            Pull(st, b, visited, waiting);
            switch (st.kind) {
            case Step::If: {
                const std::size_t begin = items_.size();
                items_.push_back({ItemKind::IfBegin, nullptr, &st});
                Program(st.body);
                if (st.elseBody >= 0 && HasLiveSteps(st.elseBody)) {
                    items_.push_back({ItemKind::Else, nullptr, &st});
                    Program(st.elseBody);
                }
                items_.push_back({ItemKind::EndIf, nullptr, &st});
                Predicate(begin);
                for (int side : {st.body, st.elseBody})
                    if (side >= 0)
                        for (const Step& x : sh_.graph.blocks[std::size_t(side)].steps)
                            if (x.kind == Step::Assign) available_.insert(x.phi);
                break;
            }
            case Step::Loop:
                items_.push_back({ItemKind::LoopBegin, nullptr, &st});
                AvailableIn(st.body);
                Program(st.body);
                items_.push_back({ItemKind::EndLoop, nullptr, &st});
                break;
            case Step::Break: items_.push_back({ItemKind::Break, nullptr, &st}); break;
            case Step::Assign: items_.push_back({ItemKind::Assign, nullptr, &st, runs_}); break;
            case Step::Kill: items_.push_back({ItemKind::Kill, nullptr, &st}); break;
            }
        }
    }

    // An if whose sides only write phis from values computed before it is shorter predicated:
    // setp (one slot) in place of if_comp, else and endif (five).
    void Predicate(std::size_t begin) {
        if (sh_.major < 3 || boolTests_.count(items_[begin].step)) return;
        bool others = false;
        for (std::size_t k = begin + 1; k + 1 < items_.size(); ++k)
            others = others || (items_[k].kind != ItemKind::Assign && items_[k].kind != ItemKind::Else);
        if (others) return;
        std::vector<Entry> kept(items_.begin(), items_.begin() + long(begin));
        kept.push_back(items_[begin]);
        kept.back().predicate = 1;
        int side = 1;
        for (std::size_t k = begin + 1; k + 1 < items_.size(); ++k) {
            if (items_[k].kind == ItemKind::Else) {
                side = 2;
                continue;
            }
            kept.push_back(items_[k]);
            kept.back().predicate = side;
        }
        items_ = kept;
    }

    void AvailableIn(int block) {
        for (Node* n : phisOf_[block]) available_.insert(n);
    }

    // The program in order, and each value's last use: a value from before a loop that the loop
    // reads lives to the loop's end, since the next iteration reads it again.
    void Linearize() {
        for (Node& n : const_cast<Graph&>(sh_.graph).Nodes())
            if (n.op == Op::Phi) {
                phiGroups_[n.group].push_back(&n);
                if (n.carried) phisOf_[n.block].push_back(&n);
            }
        Program(0);
        std::set<Node*> visited, waiting;
        for (const Signature& s : sh_.outputs)
            for (const Comp& c : s.value) Need(c, 0, visited, waiting);
        for (const Operand& k : sh_.kills)
            for (const Comp& c : k.comps) Need(c, 0, visited, waiting);
        if (!waiting.empty()) Fail("internal error: a value waits for a phi that is never written");
        const int end = int(items_.size());
        std::map<std::pair<Node*, int>, int> def;
        std::map<std::pair<Node*, int>, std::vector<int>> uses;
        std::vector<std::pair<int, int>> loops;  // first and last item
        std::vector<int> parent;                  // the loop around each, or -1
        std::vector<int> innermost(std::size_t(end) + 1, -1);
        std::vector<int> open;
        for (int k = 0; k < end; ++k) {
            const Entry& it = items_[std::size_t(k)];
            if (it.kind == ItemKind::LoopBegin) {
                parent.push_back(open.empty() ? -1 : open.back());
                open.push_back(int(loops.size()));
                loops.push_back({k, -1});
            }
            innermost[std::size_t(k)] = open.empty() ? -1 : open.back();
            if (it.kind == ItemKind::EndLoop) {
                loops[std::size_t(open.back())].second = k;
                open.pop_back();
            }
            if (it.kind == ItemKind::Compute) {
                index_[it.n] = k;
                for (int i = 0; i < it.n->width; ++i) def.insert({{it.n, i}, k});
                for (const Operand& o : it.n->src)
                    for (const Comp& c : o.comps) uses[Key(Resolve(c))].push_back(k);
                continue;
            }
            for (const Comp& c : ItemOperands(it)) uses[Key(Resolve(c))].push_back(k);
            if (it.kind == ItemKind::Assign) {
                // A phi's register is taken with its variable's other phis, at the first of them.
                for (Node* m : phiGroups_[it.step->phi->group]) def.insert({{m, 0}, k});
                uses[{it.step->phi, 0}].push_back(k);
            }
        }
        for (const Signature& s : sh_.outputs)
            for (const Comp& c : s.value) uses[Key(Resolve(c))].push_back(end);
        for (const Operand& k : sh_.kills)
            for (const Comp& c : k.comps) uses[Key(Resolve(c))].push_back(end);
        for (const auto& u : uses) {
            const auto d = def.find(u.first);
            const int from = d == def.end() ? -1 : d->second;
            int last = 0, plain = 0;
            for (int at : u.second) {
                plain = std::max(plain, at);
                last = std::max(last, at);
                for (int l = innermost[std::size_t(at)]; l >= 0; l = parent[std::size_t(l)])
                    if (from < loops[std::size_t(l)].first) last = std::max(last, loops[std::size_t(l)].second);
            }
            lastUse_[u.first] = last;
            if (last != plain) dyingAt_[last].push_back(u.first);
        }
        AssignInputsAndOutputs();
    }

    static std::vector<Comp> ItemOperands(const Entry& it) {
        std::vector<Comp> out;
        if (!it.step) return out;
        if (it.kind == ItemKind::IfBegin || (it.kind == ItemKind::Break && it.step->conditional)) {
            out.push_back(it.step->test.a.comps[0]);
            out.push_back(it.step->test.b.comps[0]);
        } else if (it.kind == ItemKind::Assign) {
            out.push_back(it.step->value);
        } else if (it.kind == ItemKind::Kill) {
            out = it.step->kill.comps;
        }
        return out;
    }

    static const char* CompareName(Compare c) {
        switch (c) {
        case Compare::Gt: return "gt";
        case Compare::Eq: return "eq";
        case Compare::Ge: return "ge";
        case Compare::Lt: return "lt";
        case Compare::Ne: return "ne";
        case Compare::Le: return "le";
        }
        return "ne";
    }

    // The i# register of a loop's count, start and step, defined once for every loop that has them.
    int IntegerRegister(const std::array<int, 3>& value) {
        for (const auto& d : intDefs_)
            if (d.second == value) return d.first;
        const int reg = int(intDefs_.size());
        if (reg >= limits_.ints) Fail("the shader's loops need more than the " + std::to_string(limits_.ints) + " integer registers of " + sh_.target);
        intDefs_.push_back({reg, value});
        return reg;
    }

    // for (int i = 0; i < n; i++) with n a uniform int that nothing else reads: n goes to an i#
    // register, which rep and loop count by themselves (D3DX sets an int there as (n, 0, 1, 0)).
    void UniformCounts() {
        std::map<const Node*, std::vector<const Step*>> exits;  // a uniform's register -> the loops it counts
        std::map<const Node*, int> readers;
        for (Node* n : order_)
            for (const Operand& o : n->src)
                for (const Comp& c : o.comps) ++readers[Resolve(c).n];
        for (const Signature& sig : sh_.outputs)
            for (const Comp& c : sig.value) ++readers[Resolve(c).n];
        for (const Operand& k : sh_.kills)
            for (const Comp& c : k.comps) ++readers[Resolve(c).n];
        std::vector<Comps> stepOperands;
        for (const Step* st : liveSteps_) StepOperands(*st, stepOperands);
        for (const Comps& r : stepOperands)
            for (const Comp& c : r) ++readers[Resolve(c).n];
        for (const Block& b : sh_.graph.blocks)
            for (const Step& st : b.steps) {
                if (st.kind != Step::Loop || !liveSteps_.count(&st) || !st.counter.n || st.start != 0 || st.stride != 1) continue;
                const std::vector<Step>& body = sh_.graph.blocks[std::size_t(st.body)].steps;
                if (body.empty() || body[0].kind != Step::Break || !body[0].conditional || !liveSteps_.count(&body[0])) continue;
                const Test& t = body[0].test;
                const Comp a = Resolve(t.a.comps[0]), n = Resolve(t.b.comps[0]);
                if (t.compare != Compare::Ge || t.a.neg || t.b.neg || a != st.counter || n.n->op != Op::Uniform || n.c != 0 ||
                    n.n->offset != 0)
                    continue;
                const UniformInfo& u = sh_.uniforms[std::size_t(n.n->uniform)];
                if (u.type != Type::Scalar(Base::Int) || u.reg.set || !u.defaults.empty()) continue;
                exits[n.n].push_back(&st);
            }
        for (const auto& e : exits) {
            if (readers[e.first] != int(e.second.size())) continue;  // read as a number too
            const int u = e.first->uniform;
            const int reg = int(intUniforms_.size());
            intUniforms_[u] = reg;
            intDefs_.push_back({reg, {-1, -1, -1}});  // taken, defined by the application
            uniformTop_.erase(u);
            for (const Step* st : e.second) {
                liveSteps_.erase(&sh_.graph.blocks[std::size_t(st->body)].steps[0]);
                countedBy_[st] = reg;
            }
        }
    }

    // An if on a bool uniform tests its b# register (`if b#`) when nothing reads it as a number.
    void BoolConditions() {
        std::map<const Node*, std::vector<const Step*>> tests;
        std::map<const Node*, int> readers;
        for (Node* n : order_)
            for (const Operand& o : n->src)
                for (const Comp& c : o.comps) ++readers[Resolve(c).n];
        for (const Signature& sig : sh_.outputs)
            for (const Comp& c : sig.value) ++readers[Resolve(c).n];
        for (const Operand& k : sh_.kills)
            for (const Comp& c : k.comps) ++readers[Resolve(c).n];
        std::vector<Comps> stepOperands;
        for (const Step* st : liveSteps_) StepOperands(*st, stepOperands);
        for (const Comps& r : stepOperands)
            for (const Comp& c : r) ++readers[Resolve(c).n];
        for (const Step* st : liveSteps_) {
            if (st->kind != Step::If) continue;
            const Test& t = st->test;
            const Comp a = Resolve(t.a.comps[0]), b = Resolve(t.b.comps[0]);
            if ((t.compare != Compare::Ne && t.compare != Compare::Eq) || t.a.neg || a.n->op != Op::Uniform || a.c != 0 || a.n->offset != 0 ||
                !Graph::IsConst(b) || b.n->value != 0)
                continue;
            const UniformInfo& u = sh_.uniforms[std::size_t(a.n->uniform)];
            if (u.type != Type::Scalar(Base::Bool) || u.reg.set || !u.defaults.empty()) continue;
            tests[a.n].push_back(st);
            if (t.compare == Compare::Eq) boolNot_.insert(st);
        }
        for (const auto& e : tests) {
            if (readers[e.first] != int(e.second.size()) || int(boolUniforms_.size()) >= limits_.bools) continue;
            const int u = e.first->uniform;
            const int reg = int(boolUniforms_.size());
            boolUniforms_[u] = reg;
            uniformTop_.erase(u);
            for (const Step* st : e.second) boolTests_[st] = reg;
        }
    }

    // A vertex shader's uniform array read at the counter of the loop around it reads c[aL + n],
    // and the loop becomes `loop aL`, whose register counts as the counter does.
    void LoopRegisterReads() {
        if (sh_.pixel) return;
        const Graph& g = sh_.graph;
        std::map<int, const Step*> loopOf;  // a loop's body -> its step
        for (const Block& b : g.blocks)
            for (const Step& st : b.steps)
                if (st.kind == Step::Loop) loopOf[st.body] = &st;
        for (Node* n : order_) {
            if (n->op != Op::Load) continue;
            int b = n->block;
            while (b > 0 && !g.blocks[std::size_t(b)].loop) b = g.blocks[std::size_t(b)].parent;
            const auto loop = loopOf.find(b);
            if (b <= 0 || loop == loopOf.end() || !loop->second->counter.n) continue;
            if (Resolve(n->src[0].comps[0]) != loop->second->counter) continue;
            loopLoads_.insert(n);
            loopRegister_.insert(loop->second);
        }
    }

    void Item(int k) {
        const Entry& it = items_[std::size_t(k)];
        if (it.kind == ItemKind::Compute) {
            Instruction(it.n);
            FreeExtended(k);
            return;
        }
        const Step& st = *it.step;
        at_ = st.pos;
        addressHolds_ = Comp{};  // a0 is not known across flow control
        busy_.clear();
        read_.clear();
        for (const Comp& c : ItemOperands(it)) {
            const Comp r = Resolve(c);
            const auto l = loc_.find(r.n);
            if (l == loc_.end() || l->second.kind != 'r') continue;
            busy_.insert(l->second.temp);
            read_.insert({l->second.temp, l->second.pos[r.c]});
        }
        Ports ports;
        std::vector<Loc> scratch;
        std::vector<int> one(4, -1);
        one[0] = 0;
        auto test = [&](const Test& t) {
            const std::string a = Source(t.a, one, ports, scratch);
            const std::string b = Source(t.b, one, ports, scratch);
            return std::string("_") + CompareName(t.compare) + " " + a + ", " + b;
        };
        switch (it.kind) {
        case ItemKind::IfBegin: {
            const auto b = boolTests_.find(&st);
            if (b != boolTests_.end()) {
                Line(std::string(boolNot_.count(&st) ? "if !b" : "if b") + std::to_string(b->second));
                break;
            }
            if (!it.predicate) {
                Line("if" + test(st.test));
                break;
            }
            const std::string t = test(st.test);
            const std::size_t space = t.find(' ');
            Line("setp" + t.substr(0, space) + " p0.x," + t.substr(space));
            break;
        }
        case ItemKind::Else: Line("else"); break;
        case ItemKind::EndIf: Line("endif"); break;
        case ItemKind::LoopBegin: {
            const auto uniform = countedBy_.find(&st);
            const int reg = uniform != countedBy_.end() ? uniform->second
                            : loopRegister_.count(&st) ? IntegerRegister({st.count, st.start, st.stride})
                                                       : IntegerRegister({st.count, 0, 0});
            Line((loopRegister_.count(&st) ? "loop aL, i" : "rep i") + std::to_string(reg));
            break;
        }
        case ItemKind::EndLoop: Line(loopRegister_.count(&st) ? "endloop" : "endrep"); break;
        case ItemKind::Break: Line(st.conditional ? "break" + test(st.test) : std::string("break")); break;
        case ItemKind::Kill: KillOne(st.kill); break;
        case ItemKind::Assign:
            if (k == 0 || items_[std::size_t(k - 1)].run != it.run) Run(k);
            break;
        case ItemKind::Compute: break;
        }
        for (const Loc& l : scratch) Release(l, 4);
        std::set<std::pair<Node*, int>> freed;
        for (const Comp& c : ItemOperands(it)) {
            const Comp r = Resolve(c);
            if (freed.count(Key(r)) || lastUse_[Key(r)] != k) continue;
            const auto l = loc_.find(r.n);
            if (l == loc_.end() || l->second.kind != 'r') continue;
            freed.insert(Key(r));
            temps_[std::size_t(l->second.temp)][std::size_t(l->second.pos[r.c])] = false;
        }
        FreeExtended(k);
        const bool last = std::size_t(k + 1) == items_.size() || items_[std::size_t(k + 1)].run != it.run;
        if (it.kind == ItemKind::Assign && last) {
            for (const Loc& l : runScratch_) Release(l, 1);
            runScratch_.clear();
            runCopies_.clear();
        }
    }

    // The Assign steps of a run write their phis together: each variable's phis share a register,
    // and one move writes the components whose values lie in one register. A phi that the run
    // both writes and reads is read from a copy taken first.
    void Run(int k) {
        const int predicate = items_[std::size_t(k)].predicate;
        const std::string when = predicate == 1 ? "(p0.x) " : predicate == 2 ? "(!p0.x) " : "";
        std::vector<const Step*> run;
        for (std::size_t j = std::size_t(k); j < items_.size() && items_[j].run == items_[std::size_t(k)].run; ++j)
            run.push_back(items_[j].step);
        for (const Step* st : run) AllocatePhi(st->phi);
        std::set<Node*> written;
        for (const Step* st : run) written.insert(st->phi);
        for (const Step* st : run) {
            Node* v = R(st->value.n);
            if (v->op != Op::Phi || !written.count(v) || runCopies_.count(v)) continue;
            const Loc from = loc_.at(v);
            copyNodes_.emplace_back();
            Allocate(&copyNodes_.back(), 1, false, busy_);
            const Loc copy = loc_[&copyNodes_.back()];
            Line("mov " + copy.reg + "." + kLetters[copy.pos[0]] + ", " + from.reg + "." + kLetters[from.pos[0]]);
            runCopies_[v] = copy.reg + "." + kLetters[copy.pos[0]];
            runScratch_.push_back(copy);
        }
        // Moves by destination register, then by the register the values come from.
        std::map<std::pair<std::string, std::string>, std::vector<const Step*>> moves;
        std::vector<std::pair<std::string, std::string>> order;
        for (const Step* st : run) {
            const Loc& d = loc_.at(st->phi);
            std::string from;
            const Comp v = Resolve(st->value);
            const auto copy = runCopies_.find(v.n);
            if (copy != runCopies_.end()) {
                from = "copy " + copy->second;
            } else if (Graph::IsConst(v)) {
                from = "literal";
            } else {
                int p;
                char kind;
                Where(v, from, p, kind);
                if (from == d.reg && p == d.pos[0]) continue;  // already there
            }
            const auto key = std::make_pair(d.reg, from);
            if (!moves.count(key)) order.push_back(key);
            moves[key].push_back(st);
        }
        for (const auto& key : order) {
            const std::vector<const Step*>& group = moves[key];
            const Loc& d = loc_.at(group[0]->phi);
            std::string mask;
            std::vector<int> slots(4, -1);
            Operand o;
            for (const Step* st : group) {
                const int at = loc_.at(st->phi).pos[0];
                slots[std::size_t(at)] = int(o.comps.size());
                o.comps.push_back(st->value);
            }
            for (int c = 0; c < 4; ++c)
                if (slots[std::size_t(c)] >= 0) mask += kLetters[c];
            if (key.second.compare(0, 5, "copy ") == 0) {
                for (const Step* st : group)
                    Line(when + "mov " + d.reg + "." + kLetters[loc_.at(st->phi).pos[0]] + ", " + runCopies_.at(R(st->value.n)));
                continue;
            }
            Ports ports;
            std::vector<Loc> scratch;
            const std::string src = Source(o, slots, ports, scratch);
            Line(when + "mov " + d.reg + (mask == "xyzw" ? "" : "." + mask) + ", " + src);
            for (const Loc& l : scratch) Release(l, 4);
        }
    }

    // A phi's register: with the other phis of its variable, side by side.
    void AllocatePhi(Node* phi) {
        if (loc_.count(phi)) return;
        std::vector<Node*> members;
        for (Node* m : phiGroups_[phi->group])
            if (!loc_.count(m) && seen_.count(m)) members.push_back(m);
        if (members.empty()) members.push_back(phi);
        int best = -1;
        Loc loc;
        // Fixed placement keeps the components in order, so that the variable reads without a swizzle.
        const int width = int(members.size());
        for (int pass = 0; pass < 2 && best < 0; ++pass) {
            for (int r = 0; r < limits_.temps && best < 0; ++r) {
                if (busy_.count(r)) continue;
                bool fits = true;
                for (Node* m : members) {
                    const int c = pass == 0 ? m->member : -1;
                    if (c >= 0) fits = fits && !temps_[std::size_t(r)][std::size_t(c)];
                }
                int freeCount = 0;
                for (int c = 0; c < 4; ++c) freeCount += temps_[std::size_t(r)][std::size_t(c)] ? 0 : 1;
                if (pass == 1) fits = freeCount >= width;
                if (fits) best = r;
            }
        }
        if (best < 0) Fail("the shader needs more than the " + std::to_string(limits_.temps) + " temporary registers of " + sh_.target);
        int next = 0;
        for (Node* m : members) {
            Loc l;
            l.kind = 'r';
            l.temp = best;
            l.reg = "r" + std::to_string(best);
            int c = m->member;
            if (temps_[std::size_t(best)][std::size_t(c)]) {
                while (temps_[std::size_t(best)][std::size_t(next)]) ++next;
                c = next;
            }
            temps_[std::size_t(best)][std::size_t(c)] = true;
            l.pos[0] = c;
            loc_[m] = l;
        }
    }

    void FreeExtended(int k) {
        const auto d = dyingAt_.find(k);
        if (d == dyingAt_.end()) return;
        for (const auto& key : d->second) {
            const auto l = loc_.find(key.first);
            if (l == loc_.end() || l->second.kind != 'r') continue;
            temps_[std::size_t(l->second.temp)][std::size_t(l->second.pos[key.second])] = false;
        }
    }

    // >> Uniforms and samplers

    int ConstRegisters() const { return limits_.consts; }

    void AllocateUniforms() {
        std::vector<int> owner(std::size_t(ConstRegisters()), -1);
        std::vector<int> samplerOwner(std::size_t(limits_.samplers), -1);
        uniformReg_.assign(sh_.uniforms.size(), -1);
        auto place = [&](int u, int at, int count, std::vector<int>& owners, const char* set) {
            const UniformInfo& info = sh_.uniforms[std::size_t(u)];
            if (at < 0 || at + count > int(owners.size())) {
                diag_.Error(info.pos, info.name + " needs registers " + set + std::to_string(at) + " to " + set +
                                          std::to_string(at + count - 1) + ", beyond the " + std::to_string(owners.size()) +
                                          " that " + sh_.target + " has");
                throw EmitError{};
            }
            for (int r = at; r < at + count; ++r) {
                if (owners[std::size_t(r)] >= 0) {
                    diag_.Error(info.pos, info.name + " and " + sh_.uniforms[std::size_t(owners[std::size_t(r)])].name +
                                              " share register " + set + std::to_string(r));
                    throw EmitError{};
                }
                owners[std::size_t(r)] = u;
            }
            uniformReg_[std::size_t(u)] = at;
        };
        auto used = [&](int u) {
            const UniformInfo& info = sh_.uniforms[std::size_t(u)];
            return info.type.base == Base::Sampler ? usedSamplers_.count(u) > 0 : uniformTop_.count(u) > 0;
        };
        auto count = [&](int u) { return sh_.uniforms[std::size_t(u)].type.base == Base::Sampler ? 1 : uniformTop_[u]; };
        // Bound uniforms first, then the others in order of declaration at the lowest free registers.
        for (int pass = 0; pass < 2; ++pass) {
            for (int u = 0; u < int(sh_.uniforms.size()); ++u) {
                const UniformInfo& info = sh_.uniforms[std::size_t(u)];
                if (!used(u) || (pass == 0) != (info.reg.set != 0)) continue;
                const bool sampler = info.type.base == Base::Sampler;
                if (sampler && limits_.samplers == 0) {
                    diag_.Error(info.pos, sh_.target + " has no samplers");
                    throw EmitError{};
                }
                std::vector<int>& owners = sampler ? samplerOwner : owner;
                const char* set = sampler ? "s" : "c";
                if (pass == 0) {
                    place(u, info.reg.index, count(u), owners, set);
                    continue;
                }
                int at = 0;
                for (;; ++at) {
                    bool free = true;
                    for (int r = at; r < at + count(u) && free; ++r) free = r >= int(owners.size()) || owners[std::size_t(r)] < 0;
                    if (free) break;
                }
                place(u, at, count(u), owners, set);
            }
        }
        constOwner_ = owner;
    }

    // >> Scheduling and liveness

    static std::pair<Node*, int> Key(Comp c) { return {c.n, c.c}; }

    void Schedule() {
        for (std::size_t i = 0; i < order_.size(); ++i) index_[order_[i]] = int(i);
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
                const bool plain = n->op != Op::Const && n->op != Op::Input && n->op != Op::Uniform && n->op != Op::Tex && n->op != Op::Load &&
                                   n->op != Op::Nrm && n->op != Op::SinCos && n->op != Op::Crs;
                if (!exact || !plain || direct_.count(n)) continue;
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

    // >> Registers of the signature

    static std::string Mask(int width) { return width >= 4 ? "" : "." + std::string(kLetters, std::size_t(width)); }

    void AssignInputsAndOutputs() {
        inputReg_.assign(sh_.inputs.size(), "");
        int next = 0;
        for (int i = 0; i < int(sh_.inputs.size()); ++i) {
            if (!usedInputs_.count(i)) continue;
            const Signature& s = sh_.inputs[std::size_t(i)];
            if (!s.unusable.empty()) {
                diag_.Error(s.pos, s.unusable);
                throw EmitError{};
            }
            std::string reg;
            std::string dcl;
            if (s.vpos) {
                reg = "vPos";
                dcl = "dcl vPos.xy";
            } else if (s.vface) {
                reg = "vFace";
                dcl = "dcl vFace";
            } else if (sh_.pixel && sh_.major == 2) {
                reg = (s.usage == shader::kUsageColor ? "v" : "t") + std::to_string(s.index);
                dcl = "dcl " + reg + Mask(s.width);
            } else {
                if (next >= limits_.inputs) {
                    diag_.Error(s.pos, "more inputs than the " + std::to_string(limits_.inputs) + " registers of " + sh_.target);
                    throw EmitError{};
                }
                reg = "v" + std::to_string(next++);
                dcl = std::string("dcl_") + shader::UsageName(s.usage) + (s.index ? std::to_string(s.index) : "") + " " + reg +
                      (sh_.pixel ? Mask(s.width) : "");
            }
            inputReg_[std::size_t(i)] = reg;
            dcls_ += dcl + "\n";
        }
        int nextOut = 0;
        for (const Signature& s : sh_.outputs) {
            std::string reg;
            if (sh_.pixel) {
                reg = s.depth ? "oDepth" : "oC" + std::to_string(s.index);
            } else if (sh_.major == 2) {
                switch (s.usage) {
                case shader::kUsagePosition: reg = "oPos"; break;
                case shader::kUsageColor: reg = "oD" + std::to_string(s.index); break;
                case shader::kUsageTexCoord: reg = "oT" + std::to_string(s.index); break;
                case shader::kUsageFog: reg = "oFog"; break;
                default: reg = "oPts"; break;
                }
            } else {
                reg = "o" + std::to_string(nextOut++);
                dcls_ += std::string("dcl_") + shader::UsageName(s.usage) + (s.index ? std::to_string(s.index) : "") + " " + reg +
                         Mask(int(s.value.size())) + "\n";
            }
            outputReg_.push_back(reg);
        }
    }

    void Header() {
        head_ = sh_.target + "\n";
        for (int u : usedSamplers_) {
            const UniformInfo& info = sh_.uniforms[std::size_t(u)];
            const SamplerKind k = info.readAs == SamplerKind::Any ? info.type.sampler : info.readAs;
            const char* type = k == SamplerKind::Cube ? "cube" : k == SamplerKind::Tex3D ? "volume" : "2d";
            dcls_ += std::string("dcl_") + type + " s" + std::to_string(uniformReg_[std::size_t(u)]) + "\n";
        }
    }

    // >> Constants of the code (def)

    int NewLiteralRegister() {
        int reg = nextLiteral_;
        while (reg < int(constOwner_.size()) && constOwner_[std::size_t(reg)] >= 0) ++reg;
        if (reg >= int(constOwner_.size())) Fail("no constant register is left for the shader's literal values");
        nextLiteral_ = reg + 1;
        return reg;
    }

    // A c# register holding `values` somewhere; the positions of each value in it.
    int Literal(const std::vector<float>& values, std::vector<int>& positions) {
        auto same = [](float a, float b) { return std::memcmp(&a, &b, 4) == 0; };
        for (std::size_t r = 0; r < literals_.size(); ++r) {
            std::vector<float>& have = literals_[r].values;
            std::vector<float> add;
            for (float v : values) {
                bool found = false;
                for (float h : have) found = found || same(h, v);
                for (float a : add) found = found || same(a, v);
                if (!found) add.push_back(v);
            }
            if (have.size() + add.size() > 4 || (literals_[r].exact && !add.empty())) continue;
            have.insert(have.end(), add.begin(), add.end());
            positions.clear();
            for (float v : values)
                for (std::size_t k = 0; k < have.size(); ++k)
                    if (same(have[k], v)) {
                        positions.push_back(int(k));
                        break;
                    }
            return literals_[r].reg;
        }
        const int reg = NewLiteralRegister();
        literals_.push_back({reg, {}});
        return Literal(values, positions);
    }
    // A whole register of four values in order (the sincos constants).
    int LiteralVector(const float (&v)[4]) {
        for (const auto& l : literals_)
            if (l.values.size() == 4 && std::memcmp(l.values.data(), v, 16) == 0 && l.exact) return l.reg;
        const int reg = NewLiteralRegister();
        literals_.push_back({reg, std::vector<float>(v, v + 4), true});
        return reg;
    }

    // >> Temporaries

    int Allocate(Node* n, int width, bool fixed, const std::set<int>& avoid) {
        // Fixed placements use components 0..width-1; others take any free components, best fit.
        int best = -1, bestFree = 5;
        for (int r = 0; r < limits_.temps; ++r) {
            if (avoid.count(r)) continue;
            int freeCount = 0;
            for (int k = 0; k < 4; ++k) freeCount += temps_[std::size_t(r)][std::size_t(k)] ? 0 : 1;
            bool fits;
            if (fixed) {
                fits = true;
                for (int k = 0; k < width; ++k) fits = fits && !temps_[std::size_t(r)][std::size_t(k)];
            } else {
                fits = freeCount >= width;
            }
            if (fits && freeCount < bestFree) {
                best = r;
                bestFree = freeCount;
                if (freeCount == width) break;
            }
        }
        if (best < 0) Fail("the shader needs more than the " + std::to_string(limits_.temps) + " temporary registers of " + sh_.target);
        Loc loc;
        loc.kind = 'r';
        loc.temp = best;
        loc.reg = "r" + std::to_string(best);
        int k = 0;
        for (int i = 0; i < width; ++i) {
            while (temps_[std::size_t(best)][std::size_t(k)]) ++k;
            loc.pos[i] = k;
            temps_[std::size_t(best)][std::size_t(k)] = true;
            ++k;
        }
        if (n) loc_[n] = loc;
        return best;
    }
    void Release(const Loc& loc, int width) {
        if (loc.kind != 'r') return;
        for (int i = 0; i < width; ++i) temps_[std::size_t(loc.temp)][std::size_t(loc.pos[i])] = false;
    }

    // >> Operands

    // Location of one component of a value.
    void Where(Comp c, std::string& reg, int& pos, char& kind) {
        c = Resolve(c);
        Node* n = c.n;
        switch (n->op) {
        case Op::Input:
            reg = inputReg_[std::size_t(n->input)];
            pos = c.c;
            kind = 'v';
            return;
        case Op::Uniform:
            reg = "c" + std::to_string(uniformReg_[std::size_t(n->uniform)] + n->offset);
            pos = c.c;
            kind = 'c';
            return;
        default: {
            const auto l = loc_.find(n);
            if (l == loc_.end()) Fail("internal error: an operand was not computed before its use");
            reg = l->second.reg;
            pos = l->second.pos[c.c];
            kind = l->second.kind;
        }
        }
    }

    // Registers an instruction may read of each kind (the models' read ports): one c# (two in
    // ps_2_0), one v# and one t#.
    struct Ports {
        std::vector<std::string> constants, inputs;
    };
    bool PortFree(const Ports& p, char kind, const std::string& reg) const {
        const std::vector<std::string>& used = kind == 'c' ? p.constants : p.inputs;
        if (std::find(used.begin(), used.end(), reg) != used.end()) return true;
        if (kind == 'c') return int(used.size()) < (sh_.pixel && sh_.major == 2 ? 2 : 1);
        if (reg == "vPos" || reg == "vFace") return true;  // registers of a type of their own
        for (const std::string& r : used)
            if (r[0] == reg[0] && r != "vPos" && r != "vFace") return false;
        return true;
    }
    static void TakePort(Ports& p, char kind, const std::string& reg) {
        std::vector<std::string>& used = kind == 'c' ? p.constants : p.inputs;
        if (std::find(used.begin(), used.end(), reg) == used.end()) used.push_back(reg);
    }

    // Source text for `slots` (a component per swizzle slot, or none); gathers the components into a
    // scratch register when they are not all in one register, or when a read port is taken.
    std::string Source(const Operand& o, const std::vector<int>& slotComp, Ports& ports, std::vector<Loc>& scratch,
                       bool identity = false, bool temporaryOnly = false) {
        // slotComp[s] = index into o.comps, or -1.
        std::string reg;
        char kind = 0;
        int pos[4] = {-1, -1, -1, -1};
        bool one = true;
        bool constants = true;
        for (int s = 0; s < 4; ++s) {
            if (slotComp[std::size_t(s)] < 0) continue;
            constants = constants && Graph::IsConst(Resolve(o.comps[std::size_t(slotComp[std::size_t(s)])]));
        }
        if (constants) {
            LiteralSource(o, slotComp, reg, pos);
            kind = 'c';
        } else {
            for (int s = 0; s < 4; ++s) {
                if (slotComp[std::size_t(s)] < 0) continue;
                const Comp c = o.comps[std::size_t(slotComp[std::size_t(s)])];
                std::string r;
                int p;
                char k;
                if (Graph::IsConst(Resolve(c))) {
                    one = false;
                    break;
                }
                Where(c, r, p, k);
                if (reg.empty()) {
                    reg = r;
                    kind = k;
                }
                if (r != reg) one = false;
                pos[s] = p;
            }
        }
        bool ok = one;
        if (ok && (kind == 'c' || kind == 'v') && !PortFree(ports, kind, reg)) ok = false;
        if (ok && identity)
            for (int s = 0; s < 4; ++s) ok = ok && (pos[s] < 0 || pos[s] == s);
        if (ok && temporaryOnly && kind != 'r' && !(kind == 'v' && reg[0] == 't')) ok = false;
        if (!ok) {
            std::string filled;
            if (FillInPlace(o, slotComp, filled)) return filled;
            // Gather into slots of a scratch register, one masked move per source register.
            int width = 0;
            for (int s = 0; s < 4; ++s) width = slotComp[std::size_t(s)] >= 0 ? s + 1 : width;
            Loc loc;
            const int t = Allocate(nullptr, 4, true, busy_);
            loc.kind = 'r';
            loc.temp = t;
            loc.reg = "r" + std::to_string(t);
            scratch.push_back(loc);
            std::vector<bool> done(4, false);
            for (int s = 0; s < 4; ++s) {
                if (slotComp[std::size_t(s)] < 0 || done[std::size_t(s)]) continue;
                // All remaining slots whose components share this slot's register go in one move.
                const Comp first = o.comps[std::size_t(slotComp[std::size_t(s)])];
                const bool firstConst = Graph::IsConst(Resolve(first));
                std::string r0;
                int p0 = 0;
                char k0 = 0;
                if (!firstConst) Where(first, r0, p0, k0);
                std::vector<int> group;
                for (int q = s; q < 4; ++q) {
                    if (slotComp[std::size_t(q)] < 0 || done[std::size_t(q)]) continue;
                    const Comp c = o.comps[std::size_t(slotComp[std::size_t(q)])];
                    const bool isConst = Graph::IsConst(Resolve(c));
                    if (isConst != firstConst) continue;
                    if (!isConst) {
                        std::string r;
                        int p;
                        char k;
                        Where(c, r, p, k);
                        if (r != r0) continue;
                    }
                    group.push_back(q);
                    done[std::size_t(q)] = true;
                }
                std::vector<int> slotOf(4, -1);
                Operand part;
                part.comps = o.comps;
                for (int q : group) slotOf[std::size_t(q)] = slotComp[std::size_t(q)];
                std::string mask;
                for (int q : group) mask += kLetters[q];
                std::string src = SourceInOne(part, slotOf);
                Line("mov " + loc.reg + (mask == "xyzw" ? "" : "." + mask) + ", " + src);
            }
            int at[4] = {-1, -1, -1, -1};
            for (int s = 0; s < 4; ++s)
                if (slotComp[std::size_t(s)] >= 0) at[s] = s;
            return std::string(o.neg ? "-" : "") + loc.reg + (identity ? "" : SwizzleText(at));
        }
        if (kind == 'c' || kind == 'v') TakePort(ports, kind, reg);
        return std::string(o.neg ? "-" : "") + reg + SwizzleText(pos);
    }

    // float4(v.xyz, 1) with v in a temporary whose w is free: the constants are moved into the free
    // components of v's own register, and that register is the operand.
    bool FillInPlace(const Operand& o, const std::vector<int>& slotComp, std::string& text) {
        int temp = -1;
        std::vector<int> constantSlots;
        int at[4] = {-1, -1, -1, -1};
        for (int s = 0; s < 4; ++s) {
            if (slotComp[std::size_t(s)] < 0) continue;
            at[s] = s;
            const Comp c = Resolve(o.comps[std::size_t(slotComp[std::size_t(s)])]);
            if (Graph::IsConst(c)) {
                constantSlots.push_back(s);
                continue;
            }
            const auto l = loc_.find(c.n);
            if (l == loc_.end() || l->second.kind != 'r' || l->second.pos[c.c] != s) return false;
            if (temp >= 0 && l->second.temp != temp) return false;
            temp = l->second.temp;
        }
        if (temp < 0 || constantSlots.empty()) return false;
        // Free, and not a component of an operand that dies here (freed, but still to be read).
        for (int s : constantSlots)
            if (temps_[std::size_t(temp)][std::size_t(s)] || read_.count({temp, s})) return false;
        std::vector<int> slotOf(4, -1);
        std::string mask;
        for (int s : constantSlots) {
            slotOf[std::size_t(s)] = slotComp[std::size_t(s)];
            mask += kLetters[s];
        }
        const std::string reg = "r" + std::to_string(temp);
        Line("mov " + reg + "." + mask + ", " + SourceInOne(o, slotOf));
        text = std::string(o.neg ? "-" : "") + reg + SwizzleText(at);
        return true;
    }

    // The def register holding an operand's constant components, and their positions in it.
    void LiteralSource(const Operand& o, const std::vector<int>& slotComp, std::string& reg, int (&pos)[4]) {
        std::vector<float> values;
        for (int s = 0; s < 4; ++s)
            if (slotComp[std::size_t(s)] >= 0) values.push_back(Resolve(o.comps[std::size_t(slotComp[std::size_t(s)])]).n->value);
        std::vector<int> positions;
        reg = "c" + std::to_string(Literal(values, positions));
        int k = 0;
        for (int s = 0; s < 4; ++s)
            if (slotComp[std::size_t(s)] >= 0) pos[s] = positions[std::size_t(k++)];
    }

    // A source whose components are known to lie in one register (or to be constants).
    std::string SourceInOne(const Operand& o, const std::vector<int>& slotComp) {
        int pos[4] = {-1, -1, -1, -1};
        std::string reg;
        bool constants = Graph::IsConst(Resolve(o.comps[std::size_t(*std::max_element(slotComp.begin(), slotComp.end()))]));
        if (constants) {
            LiteralSource(o, slotComp, reg, pos);
        } else {
            for (int s = 0; s < 4; ++s) {
                if (slotComp[std::size_t(s)] < 0) continue;
                char kind;
                Where(o.comps[std::size_t(slotComp[std::size_t(s)])], reg, pos[s], kind);
            }
        }
        return reg + SwizzleText(pos);
    }

    static std::string SwizzleText(const int (&pos)[4]) {
        int p[4];
        int last = -1, used = 0;
        bool identity = true;
        for (int s = 0; s < 4; ++s) {
            if (pos[s] >= 0) last = pos[s];
            used += pos[s] >= 0 ? 1 : 0;
            identity = identity && (pos[s] < 0 || pos[s] == s);
        }
        // One component alone is read replicated, as scalar sources must be.
        if (identity && (used > 1 || pos[0] < 0)) return "";
        // Unused slots repeat the last used one (a replicate swizzle stays a replicate).
        int fill = -1;
        for (int s = 0; s < 4; ++s) {
            if (pos[s] >= 0) fill = pos[s];
            p[s] = pos[s] >= 0 ? pos[s] : fill >= 0 ? fill : last;
        }
        if (p[0] == 0 && p[1] == 1 && p[2] == 2 && p[3] == 3) return "";
        std::string text = ".";
        for (int s = 0; s < 4; ++s) text += kLetters[p[s]];
        return text;
    }

    // >> Instructions

    void Line(const std::string& text) {
        // Debug information: the statement each instruction was made for.
        if (sh_.debug && at_.line > 0 && at_.file >= 0 && std::size_t(at_.file) < diag_.files.size() &&
            (at_.file != lineAt_.file || at_.line != lineAt_.line)) {
            auto f = fileNumbers_.find(at_.file);
            if (f == fileNumbers_.end()) {
                f = fileNumbers_.insert({at_.file, int(fileNumbers_.size())}).first;
                std::string quoted;
                for (char c : diag_.files[std::size_t(at_.file)]) {
                    if (c == '"' || c == '\\') quoted += '\\';
                    if (c != '\n' && c != '\r') quoted += c;
                }
                files_ += ".file " + std::to_string(f->second) + " \"" + quoted + "\"\n";
            }
            body_ += ".line " + std::to_string(f->second) + " " + std::to_string(at_.line) + "\n";
            lineAt_ = at_;
        }
        body_ += text + "\n";
        static const std::map<std::string, int> kCost = {{"nrm", 3}, {"pow", 3}, {"sincos", 8}, {"crs", 2}, {"lrp", 2},
                                                         {"if", 3}, {"rep", 3}, {"loop", 3}, {"endrep", 2}, {"endloop", 2}};
        const std::string name = text.substr(0, text.find_first_of(" _"));
        const auto c = kCost.find(name);
        int cost = c == kCost.end() ? 1 : c->second;
        if (text.compare(0, 6, "break_") == 0) cost = 3;
        if (name == "texld" || name == "texldp" || name == "texldb" || name == "texldl" || name == "texldd" || name == "texkill") texSlots_ += 1;
        else slots_ += cost;
    }

    std::string MaskText(const Loc& loc, int width) const {
        std::string m;
        std::vector<int> p(loc.pos, loc.pos + width);
        std::sort(p.begin(), p.end());
        for (int k : p) m += kLetters[k];
        return m == "xyzw" ? "" : "." + m;
    }

    static const char* Name(Op op) {
        switch (op) {
        case Op::Neg: return "mov";
        case Op::Add: return "add";
        case Op::Mul: return "mul";
        case Op::Mad: return "mad";
        case Op::Min: return "min";
        case Op::Max: return "max";
        case Op::Abs: return "abs";
        case Op::Frc: return "frc";
        case Op::Lrp: return "lrp";
        case Op::Cmp: return "cmp";
        case Op::Slt: return "slt";
        case Op::Sge: return "sge";
        case Op::Sat: return "mov";
        case Op::Rcp: return "rcp";
        case Op::Rsq: return "rsq";
        case Op::Exp: return "exp";
        case Op::Log: return "log";
        case Op::Pow: return "pow";
        case Op::Dsx: return "dsx";
        case Op::Dsy: return "dsy";
        default: return "";
        }
    }

    bool CanShareRegister(const Node* n) const {
        switch (n->op) {
        case Op::Dot: return n->width == 1 && n->src[0].comps.size() >= 3;
        case Op::Rcp:
        case Op::Rsq:
        case Op::Exp:
        case Op::Log:
        case Op::Pow: return n->width == 1;
        case Op::Nrm:
        case Op::Crs:
        case Op::Load:
        case Op::SinCos: return false;
        default: return true;
        }
    }

    void FreeDying(Node* n, std::set<std::pair<Node*, int>>& freed) {
        for (const Operand& o : n->src)
            for (const Comp& c : o.comps) {
                const Comp r = Resolve(c);
                if (freed.count(Key(r)) || lastUse_[Key(r)] != index_[n]) continue;
                const auto l = loc_.find(r.n);
                if (l == loc_.end() || l->second.kind != 'r') continue;
                freed.insert(Key(r));
                temps_[std::size_t(l->second.temp)][std::size_t(l->second.pos[r.c])] = false;
            }
    }

    void Instruction(Node* n) {
        at_ = n->pos;
        // Scratch registers must not overwrite an operand before the instruction reads it.
        busy_.clear();
        read_.clear();
        for (const Operand& o : n->src)
            for (const Comp& c : o.comps) {
                const Comp r = Resolve(c);
                const auto l = loc_.find(r.n);
                if (l == loc_.end() || l->second.kind != 'r') continue;
                busy_.insert(l->second.temp);
                read_.insert({l->second.temp, l->second.pos[r.c]});
            }
        Ports ports;
        std::vector<Loc> scratch;
        std::vector<std::string> src;
        const bool sat = saturated_.count(n) > 0;
        const std::string suffix = sat || n->op == Op::Sat ? "_sat" : "";
        const int w = n->width;
        const bool fixed = n->op == Op::Tex || n->op == Op::SinCos || n->op == Op::Crs || n->op == Op::Nrm;
        const auto direct = direct_.find(n);
        // The destination's positions are needed before component-wise operands can be swizzled.
        std::set<std::pair<Node*, int>> freed;
        std::set<int> avoid;
        Loc dest;
        auto allocateDest = [&] {
            if (direct != direct_.end()) {
                dest.kind = 'o';
                dest.reg = outputReg_[std::size_t(direct->second)];
                loc_[n] = dest;
                return;
            }
            if (CanShareRegister(n)) {
                FreeDying(n, freed);
            } else {
                for (const Operand& o : n->src)
                    for (const Comp& c : o.comps) {
                        const auto l = loc_.find(Resolve(c).n);
                        if (l != loc_.end() && l->second.kind == 'r') avoid.insert(l->second.temp);
                    }
            }
            Allocate(n, n->op == Op::Tex ? 4 : w, fixed, avoid);
            dest = loc_[n];
        };
        auto finish = [&] {
            FreeDying(n, freed);
            for (const Loc& s : scratch) Release(s, 4);
            // Components nothing reads give their slots back at once (the cosine of a sin, the
            // unused channels of a texture read): kept, each would hold its slot to the end.
            const auto l = loc_.find(n);
            if (l == loc_.end() || l->second.kind != 'r') return;
            for (int i = 0; i < (n->op == Op::Tex ? 4 : w); ++i)
                if (i >= w || !lastUse_.count({n, i}))
                    temps_[std::size_t(l->second.temp)][std::size_t(l->second.pos[i])] = false;
        };
        auto slotsOf = [&](int count) {
            std::vector<int> s(4, -1);
            for (int i = 0; i < count && i < 4; ++i) s[std::size_t(i)] = i;
            return s;
        };
        auto one = [&](int comp) {
            std::vector<int> s(4, -1);
            s[0] = comp;
            return s;
        };
        auto maskOne = [&](int i) { return std::string(".") + kLetters[dest.kind == 'o' ? i : dest.pos[i]]; };
        auto destText = [&](int width) { return dest.reg + (dest.kind == 'o' ? Mask(width) : MaskText(dest, width)); };

        switch (n->op) {
        case Op::Tex: {
            const bool ps2 = sh_.pixel && sh_.major == 2;
            const int coords = int(n->src[0].comps.size());
            // Sources are read before the destination is chosen so that they may share its register.
            src.push_back(Source(n->src[0], slotsOf(coords), ports, scratch, ps2, ps2));
            for (std::size_t g = 1; g < n->src.size(); ++g)  // gradients
                src.push_back(Source(n->src[g], slotsOf(int(n->src[g].comps.size())), ports, scratch));
            allocateDest();
            const char* op = n->mode == TexMode::Project ? "texldp"
                             : n->mode == TexMode::Bias  ? "texldb"
                             : n->mode == TexMode::Lod   ? "texldl"
                             : n->mode == TexMode::Grad  ? "texldd"
                                                         : "texld";
            std::string line = std::string(op) + " " + dest.reg + ", " + src[0] + ", s" + std::to_string(uniformReg_[std::size_t(n->uniform)]);
            for (std::size_t g = 1; g < src.size(); ++g) line += ", " + src[g];
            Line(line);
            break;
        }
        case Op::Dot: {
            const int k = int(n->src[0].comps.size());
            const Operand& a = n->src[0];
            // The vector is gathered once for all its dot products.
            Ports portsOfA;
            const std::string vector = k >= 3 || (k == 2 && sh_.pixel) ? Source(a, slotsOf(k), portsOfA, scratch) : "";
            allocateDest();
            for (int j = 0; j < w; ++j) {
                Ports p = portsOfA;
                std::vector<Loc> s2;
                const Operand& b = n->src[std::size_t(1 + j)];
                const std::string d = dest.reg + maskOne(j);
                if (k >= 3) {
                    const std::string sa = vector, sb = Source(b, slotsOf(k), p, s2);
                    Line(std::string(k == 4 ? "dp4" : "dp3") + suffix + " " + d + ", " + sa + ", " + sb);
                } else if (k == 2 && sh_.pixel) {
                    const std::string sa = vector, sb = Source(b, slotsOf(2), p, s2);
                    Operand zero;
                    zero.comps = {Comp{ZeroNode(), 0}};
                    const std::string sz = Source(zero, one(0), p, s2);
                    Line("dp2add" + suffix + " " + d + ", " + sa + ", " + sb + ", " + sz);
                } else {
                    std::string sa = Source(a, one(0), p, s2), sb = Source(b, one(0), p, s2);
                    // An output register cannot be read back: the first product waits in a scratch one.
                    std::string first = d;
                    if (k == 2 && dest.kind == 'o') {
                        Loc loc;
                        loc.kind = 'r';
                        loc.temp = Allocate(nullptr, 4, true, busy_);
                        loc.reg = "r" + std::to_string(loc.temp);
                        s2.push_back(loc);
                        first = loc.reg + ".x";
                    }
                    Line((k == 2 ? std::string("mul ") : "mul" + suffix + " ") + first + ", " + sa + ", " + sb);
                    if (k == 2) {
                        Ports q;
                        std::vector<Loc> s3;
                        sa = Source(a, one(1), q, s3);
                        sb = Source(b, one(1), q, s3);
                        Line("mad" + suffix + " " + d + ", " + sa + ", " + sb + ", " + first);
                        for (const Loc& l : s3) Release(l, 4);
                    }
                }
                for (const Loc& l : s2) Release(l, 4);
            }
            break;
        }
        case Op::Load: {
            const Comp index = Resolve(n->src[0].comps[0]);
            if (loopLoads_.count(n)) {
                // The loop register counts as the loop's counter does.
                allocateDest();
                int pos[4] = {-1, -1, -1, -1};
                for (int i = 0; i < w; ++i) pos[dest.pos[i]] = i;
                Line("mov " + destText(w) + ", c[aL + " + std::to_string(uniformReg_[std::size_t(n->uniform)] + n->offset) + "]" +
                     SwizzleText(pos));
                break;
            }
            if (!(addressHolds_ == index)) {
                Line("mova a0.x, " + Source(n->src[0], one(0), ports, scratch));
                addressHolds_ = index;
                ports = Ports{};
            }
            allocateDest();
            int pos[4] = {-1, -1, -1, -1};
            for (int i = 0; i < w; ++i) pos[dest.pos[i]] = i;
            Line("mov " + destText(w) + ", c[a0.x + " + std::to_string(uniformReg_[std::size_t(n->uniform)] + n->offset) + "]" +
                 SwizzleText(pos));
            break;
        }
        case Op::SinCos: {
            src.push_back(Source(n->src[0], one(0), ports, scratch));
            allocateDest();
            // Only the halves something reads are computed: .x the cosine, .y the sine.
            std::string mask;
            for (int i = 0; i < 2; ++i)
                if (lastUse_.count({n, i})) mask += kLetters[i];
            if (mask.empty()) mask = "xy";
            std::string line = "sincos " + dest.reg + "." + mask + ", " + src[0];
            if (sh_.major == 2) {
                static const float kA[4] = {-1.5500992e-06f, -2.1701389e-05f, 0.0026041667f, 0.00026041668f};
                static const float kB[4] = {-0.020833334f, -0.125f, 1.0f, 0.5f};
                line += ", c" + std::to_string(LiteralVector(kA)) + ", c" + std::to_string(LiteralVector(kB));
            }
            Line(line);
            break;
        }
        case Op::Crs:
        case Op::Nrm: {
            for (const Operand& o : n->src) src.push_back(Source(o, slotsOf(3), ports, scratch));
            allocateDest();
            Line(std::string(n->op == Op::Crs ? "crs" : "nrm") + suffix + " " + dest.reg + ".xyz, " + src[0] +
                 (n->op == Op::Crs ? ", " + src[1] : ""));
            break;
        }
        case Op::Rcp:
        case Op::Rsq:
        case Op::Exp:
        case Op::Log:
        case Op::Pow: {
            // One instruction per component, each reading replicated components.
            if (w == 1)
                for (const Operand& o : n->src) src.push_back(Source(o, one(0), ports, scratch));
            allocateDest();
            for (int i = 0; i < w; ++i) {
                Ports p;
                std::vector<Loc> s2;
                std::string text = std::string(Name(n->op)) + suffix + " " + dest.reg + maskOne(i);
                for (std::size_t k = 0; k < n->src.size(); ++k)
                    text += ", " + (w == 1 ? src[k] : Source(n->src[k], one(i), p, s2));
                Line(text);
                for (const Loc& l : s2) Release(l, 4);
            }
            break;
        }
        default: {
            // Component-wise: operand component i goes to the swizzle slot of result component i,
            // known once the destination is placed; the operands are gathered first if needed.
            allocateDest();
            std::string text = std::string(Name(n->op)) + suffix + " " + destText(w);
            for (const Operand& o : n->src) {
                std::vector<int> s(4, -1);
                for (int i = 0; i < w; ++i) s[std::size_t(dest.kind == 'o' ? i : dest.pos[i])] = i;
                text += ", " + Source(o, s, ports, scratch);
            }
            if (n->op == Op::Neg) {
                const std::size_t comma = text.find(", ");
                text.insert(comma + 2, "-");
                if (text.compare(comma + 2, 2, "--") == 0) text.erase(comma + 2, 2);
            }
            Line(text);
            break;
        }
        }
        finish();
    }

    Node* ZeroNode() {
        if (!zero_) {
            zeroNode_.op = Op::Const;
            zeroNode_.value = 0;
            zero_ = &zeroNode_;
        }
        return zero_;
    }

    void Outputs() {
        for (std::size_t i = 0; i < sh_.outputs.size(); ++i) {
            const Signature& s = sh_.outputs[i];
            const int w = int(s.value.size());
            at_ = s.pos;
            if (direct_.count(Resolve(s.value[0]).n) && direct_[Resolve(s.value[0]).n] == int(i)) continue;
            Operand o;
            o.comps = s.value;
            std::vector<int> slots(4, -1);
            for (int k = 0; k < w; ++k) slots[std::size_t(k)] = k;
            Ports ports;
            std::vector<Loc> scratch;
            // A pixel output is written once and whole, from a temporary.
            const std::string src = Source(o, slots, ports, scratch);
            if (s.depth) Line("mov " + outputReg_[i] + ", " + src);
            else Line("mov " + outputReg_[i] + (sh_.pixel ? "" : Mask(w)) + ", " + src);
            for (const Loc& l : scratch) Release(l, 4);
        }
    }

    void Kills() {
        for (const Operand& k : sh_.kills) KillOne(k);
    }

    void KillOne(const Operand& k) {
        {
            // texkill tests the components of its register's write mask: gather them first.
            std::string reg;
            char kind = 0;
            bool one = true;
            std::set<int> mask;
            for (const Comp& c : k.comps) {
                if (Graph::IsConst(Resolve(c))) {
                    one = false;
                    break;
                }
                std::string r;
                int p;
                char kd;
                Where(c, r, p, kd);
                if (reg.empty()) {
                    reg = r;
                    kind = kd;
                }
                one = one && r == reg;
                mask.insert(p);
            }
            const bool allowed = kind == 'r' || (kind == 'v' && (sh_.major == 3 ? reg[0] == 'v' && reg != "vPos" && reg != "vFace" : reg[0] == 't'));
            if (!one || !allowed || k.neg) {
                Operand o = k;
                std::vector<int> slots(4, -1);
                for (int i = 0; i < int(k.comps.size()) && i < 4; ++i) slots[std::size_t(i)] = i;
                Ports ports;
                std::vector<Loc> scratch;
                const int t = Allocate(nullptr, 4, true, {});
                Line("mov r" + std::to_string(t) + Mask(int(k.comps.size())) + ", " + Source(o, slots, ports, scratch));
                for (const Loc& l : scratch) Release(l, 4);
                Line("texkill r" + std::to_string(t) + Mask(int(k.comps.size())));
                temps_[std::size_t(t)] = {false, false, false, false};
                return;
            }
            std::string m;
            for (int p : mask) m += kLetters[p];
            Line("texkill " + reg + (m == "xyzw" ? "" : "." + m));
        }
    }

    void CheckLimits() {
        if (sh_.pixel && sh_.major == 2) {
            if (slots_ > 64) Fail("the shader needs " + std::to_string(slots_) + " arithmetic instruction slots; ps_2_0 has 64");
            if (texSlots_ > 32) Fail("the shader needs " + std::to_string(texSlots_) + " texture instruction slots; ps_2_0 has 32");
        } else if (slots_ + texSlots_ > maxSlots_) {
            Fail("the shader needs " + std::to_string(slots_ + texSlots_) + " instruction slots; " + sh_.target + " has " +
                 std::to_string(maxSlots_));
        }
        for (const auto& d : intDefs_)
            if (d.second[0] >= 0)
                defs_ += "defi i" + std::to_string(d.first) + ", " + std::to_string(d.second[0]) + ", " + std::to_string(d.second[1]) + ", " +
                     std::to_string(d.second[2]) + ", 0\n";
        for (const auto& l : literals_) {
            std::vector<float> v = l.values;
            while (v.size() < 4) v.push_back(0);
            defs_ += "def c" + std::to_string(l.reg) + ", " + Float(v[0]) + ", " + Float(v[1]) + ", " + Float(v[2]) + ", " +
                     Float(v[3]) + "\n";
        }
        head_ += files_ + dcls_;
        slots_ += texSlots_;
    }

    // >> The constant table

    void Table(std::vector<ctab::Constant>& table) {
        for (int u = 0; u < int(sh_.uniforms.size()); ++u) {
            if (uniformReg_[std::size_t(u)] < 0) continue;
            const UniformInfo& info = sh_.uniforms[std::size_t(u)];
            ctab::Constant c;
            c.name = info.name;
            c.registerIndex = std::uint16_t(uniformReg_[std::size_t(u)]);
            if (info.type.base == Base::Sampler) {
                c.registerSet = ctab::kSetSampler;
                c.registerCount = 1;
                c.type.typeClass = ctab::kClassObject;
                static const std::uint16_t kTypes[] = {10, 11, 12, 13, 14};
                c.type.type = kTypes[int(info.type.sampler)];
                c.type.rows = c.type.columns = 1;
                c.type.elements = 1;
            } else if (boolUniforms_.count(u)) {
                c.registerSet = ctab::kSetBool;
                c.registerCount = 1;
                c.type = TypeOf(info.type, info.rowMajor);
            } else if (intUniforms_.count(u)) {
                c.registerSet = ctab::kSetInt4;
                c.registerCount = 1;
                c.type = TypeOf(info.type, info.rowMajor);
            } else {
                c.registerSet = ctab::kSetFloat4;
                c.registerCount = std::uint16_t(uniformTop_.at(u));
                c.type = TypeOf(info.type, info.rowMajor);
                if (!info.defaults.empty()) {
                    c.hasDefault = true;
                    for (int i = 0; i < c.registerCount * 4; ++i) {
                        std::uint32_t bits;
                        std::memcpy(&bits, &info.defaults[std::size_t(i)], 4);
                        c.defaultValue.push_back(bits);
                    }
                }
            }
            table.push_back(c);
        }
    }

    static ctab::Type TypeOf(const Type& t, bool rowMajor) {
        ctab::Type c;
        c.elements = std::uint16_t(std::max(1, t.arrayLength));
        if (t.base == Base::Struct) {
            c.typeClass = ctab::kClassStruct;
            c.type = 0;
            c.rows = 1;
            c.columns = 0;
            for (const Member& m : t.st->members) {
                ctab::Member member;
                member.name = m.name;
                member.type.push_back(TypeOf(m.type, rowMajor));
                c.columns = std::uint16_t(c.columns + m.type.Element().Components());
                c.members.push_back(member);
            }
            return c;
        }
        c.type = t.base == Base::Bool ? 1 : t.base == Base::Int ? 2 : 3;
        c.rows = std::uint16_t(t.rows);
        c.columns = std::uint16_t(t.cols);
        c.typeClass = t.shape == Shape::Scalar   ? ctab::kClassScalar
                      : t.shape == Shape::Vector ? ctab::kClassVector
                      : rowMajor                 ? ctab::kClassMatrixRows
                                                 : ctab::kClassMatrixColumns;
        return c;
    }

    const Shader& sh_;
    Diagnostics& diag_;
    Pos where_;  // what the shader as a whole does not fit is reported at its entry function
    // Flow control: the program as computations and steps in order.
    bool flow_ = false;
    std::vector<Entry> items_;
    std::set<Node*> seen_, emitted_, available_;
    std::set<const Step*> liveSteps_;
    std::vector<Comps> stepRoots_;
    std::map<int, std::vector<std::pair<Node*, int>>> dyingAt_;  // lives a loop made longer, by their end
    std::map<Node*, std::string> runCopies_;
    std::map<int, std::vector<Node*>> phiGroups_, phisOf_;
    int runs_ = 0;
    std::vector<Loc> runScratch_;
    std::deque<Node> copyNodes_;
    std::vector<std::pair<int, std::array<int, 3>>> intDefs_;  // i# and its count, start and step
    std::set<const Node*> loopLoads_;    // uniform reads at c[aL + n]
    std::set<const Step*> loopRegister_;  // loops that count in aL
    std::map<int, int> intUniforms_;      // uniform -> the i# that counts its loops
    std::map<const Step*, int> countedBy_;
    std::map<int, int> boolUniforms_;         // uniform -> the b# its ifs test
    std::map<const Step*, int> boolTests_;
    std::set<const Step*> boolNot_;           // of those, the ones taken when the bool is false
    shader::Limits limits_{};
    int maxSlots_ = 0;
    int slots_ = 0, texSlots_ = 0;
    std::vector<Node*> order_;
    std::map<Node*, int> index_;
    std::map<std::pair<Node*, int>, int> lastUse_;
    std::map<Node*, Node*> alias_;
    std::set<Node*> saturated_;
    std::map<Node*, int> direct_;
    std::map<int, int> uniformTop_;
    std::set<int> usedInputs_, usedSamplers_;
    std::vector<int> uniformReg_, constOwner_;
    std::vector<std::string> inputReg_, outputReg_;
    std::map<Node*, Loc> loc_;
    std::vector<std::array<bool, 4>> temps_ = std::vector<std::array<bool, 4>>(64, std::array<bool, 4>{false, false, false, false});
    std::set<int> busy_;  // temporaries the current instruction reads
    std::set<std::pair<int, int>> read_;  // and their components
    Comp addressHolds_;   // what a0.x was last loaded with
    struct LiteralReg {
        int reg;
        std::vector<float> values;
        bool exact = false;  // filled as one vector; nothing may be added
    };
    std::vector<LiteralReg> literals_;
    int nextLiteral_ = 0;
    Node zeroNode_;
    Node* zero_ = nullptr;
    std::string head_, dcls_, defs_, body_;
    Pos at_, lineAt_;                  // the statement of the instruction being written; of the last .line
    std::map<int, int> fileNumbers_;   // a source's index in the diagnostics -> its .file number
    std::string files_;
};

}  // namespace

bool Emit(const Shader& shader, std::string& assembly, int& slots, std::vector<constants::Constant>& table,
          Diagnostics& diag) {
    Emitter e(shader, diag);
    return e.Run(assembly, slots, table);
}

}  // namespace standin::hlsl
