// Flow control: the live blocks and steps, the order of their nodes, the registers loops and ifs
// test (i#, b#, aL, p0) and the phis' registers.
#include <algorithm>

#include "emit.h"

namespace standin::hlsl::emitting {

// Decides from the bottom up which steps of block b and of the blocks below it have an effect,
// collects them in liveSteps_ and returns whether it found one. seen_ must be filled first, since
// an assign counts only if its phi is in it.
bool Emitter::Mark(int b, bool inLiveLoop) {
    bool any = false;
    for (const Step& st : sh_.graph.blocks[std::size_t(b)].steps) {
        bool live = false;
        switch (st.kind) {
        case Step::Kill: live = true; break;
        case Step::Assign: live = seen_.count(st.phi) > 0; break;
        case Step::Break: live = inLiveLoop; break;
        case Step::If: {
            // Both sides are visited before the results are combined. One short-circuit expression
            // would leave the else side unmarked whenever the then side is live.
            const bool a = Mark(st.body, inLiveLoop);
            const bool e = st.elseBody >= 0 && Mark(st.elseBody, inLiveLoop);
            live = a || e;
            break;
        }
        case Step::Loop:
            // Breaks alone do not keep a loop. The first pass ignores the loop's own breaks and
            // asks whether anything else in the body is live; if so, the second adds those breaks
            // and the ifs that hold nothing but breaks. Marking a step twice is harmless, as
            // liveSteps_ is a set.
            live = Mark(st.body, false);
            if (live) Mark(st.body, true);
            break;
        }
        if (live) liveSteps_.insert(&st);
        any = any || live;
    }
    return any;
}

// Appends the operands that the step itself reads, not those of steps nested in it. Pull computes
// these values ahead of the step and Readers counts them, so an operand left out here would be
// missing from both.
void Emitter::StepOperands(const Step& st, std::vector<Comps>& out) {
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

// The block's own steps are enough to look at, because Mark makes an if or loop live whenever
// something inside it is.
bool Emitter::HasLiveSteps(int b) const {
    for (const Step& st : sh_.graph.blocks[std::size_t(b)].steps)
        if (liveSteps_.count(&st)) return true;
    return false;
}

// Finds which values may differ between pixels and which blocks pixels may run differently, then
// rejects gradient instructions in such blocks. The two sets feed each other: a varying test makes
// a block divergent, and an assign in a divergent block makes its phi varying. Both only grow, so
// the passes repeat until one changes nothing.
void Emitter::Divergence() {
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
    // Gives the innermost loop around block b, which may be b itself, or block 0 if there is none.
    // This is the loop that a break in b leaves.
    auto loopOf = [&](int b) {
        while (b > 0 && !g.blocks[std::size_t(b)].loop) b = g.blocks[std::size_t(b)].parent;
        return b;
    };
    // A hostile chain of phis could take a pass per link: past a bound, every block counts as divergent.
    int passes = 0;
    for (bool changed = true; changed; ++passes) {
        changed = false;
        if (passes == 64) {
            // Block 0 is left out because it lies inside no branch or loop.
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
            // Inputs are where variation starts. Other nodes take it from their operands, and phis
            // also from the assigns handled further down.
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
                    // With "if (v0.x > 0) break;" pixels leave the loop after different numbers of
                    // iterations, so the whole loop becomes divergent, including the code ahead of
                    // the break. The next pass hands the flag down to the blocks inside it.
                    const bool v = (st.conditional && (varies(st.test.a) || varies(st.test.b))) || (int(b) != loop && divergent[b]);
                    set(v, divergent[std::size_t(loop)]);
                }
                // A phi can vary although its value does not: after x = 1 in a branch that only
                // some pixels take, x depends on the pixel.
                if (st.kind == Step::Assign && !varying.count(st.phi) && (varying.count(st.value.n) || divergent[b])) {
                    varying.insert(st.phi);
                    changed = true;
                }
            }
    }
    for (Node* n : order_) {
        // Lod and Grad reads bring their own level or gradients. The other reads, like ddx and
        // ddy, compare neighbouring pixels, which works only if the neighbours run the same
        // instruction.
        const bool gradient = n->op == Op::Dsx || n->op == Op::Dsy || (n->op == Op::Tex && n->mode != TexMode::Lod && n->mode != TexMode::Grad);
        if (!gradient || !divergent[std::size_t(n->block)]) continue;
        where_ = n->pos;
        Fail(std::string(n->op == Op::Tex ? "a texture read with implicit gradients" : "ddx or ddy") +
             " inside a branch or loop that pixels may take differently (divergent gradient): read with tex2Dlod or "
             "tex2Dgrad, or move it out of the branch");
    }
}

// Follows the aliases to the node that finally stands for n. The chain must not be circular, or
// this would not return. Callers that also need the component use Resolve instead.
Node* Emitter::R(Node* n) const {
    for (auto a = alias_.find(n); a != alias_.end(); a = alias_.find(n)) n = a->second;
    return n;
}

// Appends compute items for c's node and everything it depends on, operands first, with an
// explicit stack so that long chains do not deepen the call stack. visited stops a second walk
// within one round. waiting collects nodes held up by a phi not yet written or by an operand not
// yet computed; they stay out of emitted_, so a later call with fresh sets tries them again.
void Emitter::Need(Comp c, int b, std::set<Node*>& visited, std::set<Node*>& waiting) {
    const Graph& g = sh_.graph;
    auto ready = [&](Node* m) {
        // The phi test comes first, so that a phi is ready only once Program has made it
        // available, whatever Free says of it.
        if (m->op == Op::Phi) return available_.count(m) > 0;
        return Free(m) || emitted_.count(m) > 0;
    };
    std::vector<std::pair<Node*, std::size_t>> stack;
    Node* root = R(c.n);
    if (Free(root) || emitted_.count(root) || !visited.insert(root).second) return;
    stack.push_back({root, 0});
    while (!stack.empty()) {
        Node* m = stack.back().first;
        // Counts components across all operands of m, so the scan resumes where it left off: with
        // operands of 3 and 2 components, next = 4 leaves just the last one. It refers into the
        // stack, which push_back may move, hence the continue right after a push.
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
        // A node is computed only where b lies within the node's own block. One that belongs to an
        // inner block is passed over here, and its users, finding it not ready, go into waiting.
        if (blocked || !g.Within(b, m->block)) {
            if (blocked) waiting.insert(m);
            continue;
        }
        emitted_.insert(m);
        items_.push_back({ItemKind::Compute, m, nullptr});
    }
}

// Computes in block b what the step and all live steps nested in it will read. Without the
// descent, a value of b first read inside a branch would be computed in that branch, and a reader
// after it could find a register that was not written on the path taken.
void Emitter::Pull(const Step& st, int b, std::set<Node*>& visited, std::set<Node*>& waiting) {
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

// Appends the items of block b in step order and recurses into ifs and loops. liveSteps_ and
// phisOf_ must be complete before the first call.
void Emitter::Program(int b) {
    const std::vector<Step>& steps = sh_.graph.blocks[std::size_t(b)].steps;
    bool pulledRest = false;
    // A new number on entry keeps the assigns of an if's two sides in separate runs, even when
    // Predicate removes the Else between them.
    ++runs_;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& st = steps[i];
        if (st.kind != Step::Assign) ++runs_;
        if (!liveSteps_.count(&st)) {
            // A loop that writes nothing leaves its phis as they came in.
            if (st.kind == Step::Loop) AvailableIn(st.body);
            continue;
        }
        // The sets are fresh for each step, so nodes that had to wait earlier are tried again now
        // that more phis may be available.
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
            // Predicate treats everything from begin to the end of items_ as this if, so it must
            // run before another item is appended.
            Predicate(begin);
            // The phis hold their merged values only after both sides, so they are released to
            // readers here and not inside either side.
            for (int side : {st.body, st.elseBody})
                if (side >= 0)
                    for (const Step& x : sh_.graph.blocks[std::size_t(side)].steps)
                        if (x.kind == Step::Assign) available_.insert(x.phi);
            break;
        }
        case Step::Loop:
            items_.push_back({ItemKind::LoopBegin, nullptr, &st});
            // Carried phis have a value from the top of each iteration, so the body may read them
            // before it reaches their assigns.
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

// Replaces a small if by predicated moves where the target has them. IfBegin, Assign, Else,
// Assign, EndIf becomes IfBegin with predicate 1, an Assign with 1 and an Assign with 2: five
// items shrink to three. Ifs that test a b# register stay as they are.
void Emitter::Predicate(std::size_t begin) {
    if (sh_.major < 3 || boolTests_.count(items_[begin].step)) return;
    bool others = false;
    // The bound skips the closing EndIf. Any computation, break, kill or nested flow between the
    // ends keeps the if.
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

void Emitter::AvailableIn(int block) {
    for (Node* n : phisOf_[block]) available_.insert(n);
}

// Fixes the order of all items, then works out where each component is defined and last read.
// UniformCounts and BoolConditions have to come first, because Program consults liveSteps_ and
// Predicate consults boolTests_.
void Emitter::Linearize() {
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
    // One past the last item: the position at which outputs and final kills read their values.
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
            // A write counts as a use too, so the register is held at least up to the phi's last
            // assign even if nothing reads it in between.
            uses[{it.step->phi, 0}].push_back(k);
        }
    }
    for (const Signature& s : sh_.outputs)
        for (const Comp& c : s.value) uses[Key(Resolve(c))].push_back(end);
    for (const Operand& k : sh_.kills)
        for (const Comp& c : k.comps) uses[Key(Resolve(c))].push_back(end);
    // A value defined before a loop and read inside it is needed again in the next iteration, so
    // it must live until the loop ends. Defined at item 2 and read at item 8 of a loop spanning
    // items 5 to 20, it gets last = 20 instead of 8. The check is repeated for each enclosing
    // loop.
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
        // The item at the extended end does not read the value, so the usual release at the last
        // reader would miss it. FreeExtended uses this list instead.
        if (last != plain) dyingAt_[last].push_back(u.first);
    }
    AssignInputsAndOutputs();
}

// Lists what an item reads at its own position. Else, EndIf and the loop ends yield nothing
// although they carry a step, otherwise the test of an if would seem to be read again there.
std::vector<Comp> Emitter::ItemOperands(const Entry& it) {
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

// Loops with equal values share one register. Numbers follow the size of intDefs_, which also
// holds the entries UniformCounts reserved.
int Emitter::IntegerRegister(const std::array<int, 3>& value) {
    for (const auto& d : intDefs_)
        if (d.second == value) return d.first;
    const int reg = int(intDefs_.size());
    if (reg >= limits_.ints) Fail("the shader's loops need more than the " + std::to_string(limits_.ints) + " integer registers of " + sh_.target);
    intDefs_.push_back({reg, value});
    return reg;
}

// Counts component reads per node, after aliases are resolved. The result depends on liveSteps_,
// so it must be taken anew once steps have been removed from there.
std::map<const Node*, int> Emitter::Readers() const {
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
    return readers;
}

// Lets the application supply a loop's count in an integer register. A loop counting from 0 in
// steps of 1 whose first step is "break if i >= n", with n an int uniform, becomes a loop over
// that register, and the break goes away.
void Emitter::UniformCounts() {
    std::map<const Node*, std::vector<const Step*>, ByCreation> exits;  // a uniform's register -> the loops it counts
    std::map<const Node*, int> readers = Readers();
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
        // If two loops test n and a multiplication reads it as well, there are 3 reads against 2
        // tests, and n stays an ordinary constant.
        if (readers[e.first] != int(e.second.size())) continue;  // read as a number too
        const int u = e.first->uniform;
        // Counts from zero, so it agrees with the index in intDefs_ only while no literal loop has
        // taken a register. This has to run before items are emitted.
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

// Turns tests of a bool uniform against zero into tests of a b# register, provided nothing else
// reads the uniform. When the b# registers run out, the remaining tests stay numeric comparisons.
void Emitter::BoolConditions() {
    std::map<const Node*, std::vector<const Step*>, ByCreation> tests;
    std::map<const Node*, int> readers = Readers();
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
        // Recorded even if the uniform is turned down below, which does no harm: Item looks here
        // only for steps found in boolTests_.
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

// Finds constant loads indexed by exactly the counter of the innermost loop around them. They can
// use aL directly, and their loop is then emitted as "loop aL" instead of "rep". An index by an
// outer loop's counter does not qualify, as the search stops at the inner loop.
void Emitter::LoopRegisterReads() {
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

// Emits one item, then gives back the register slots of operands last read here. Items must be
// emitted in order, since that release relies on the positions Linearize computed.
void Emitter::Item(int k) {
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
    for (const Comp& c : ItemOperands(it)) HoldRead(c);
    Ports ports;
    std::vector<Loc> scratch;
    std::vector<int> one(4, -1);
    one[0] = 0;
    auto test = [&](const Test& t) {
        // Both sides draw on the same ports, so two registers that one instruction cannot read
        // together lead to a scratch copy of the second.
        const std::string a = Source(t.a, one, ports, scratch);
        const std::string b = Source(t.b, one, ports, scratch);
        return " " + a + ", " + b;
    };
    switch (it.kind) {
    case ItemKind::IfBegin: {
        const auto b = boolTests_.find(&st);
        if (b != boolTests_.end()) {
            Line(shader::Op::If, std::string(boolNot_.count(&st) ? " !b" : " b") + std::to_string(b->second));
            break;
        }
        if (!it.predicate) {
            Line(shader::Op::IfC, test(st.test), std::uint32_t(st.test.compare));
            break;
        }
        Line(shader::Op::SetP, " p0.x," + test(st.test), std::uint32_t(st.test.compare));
        break;
    }
    case ItemKind::Else: Line(shader::Op::Else, ""); break;
    case ItemKind::EndIf: Line(shader::Op::EndIf, ""); break;
    case ItemKind::LoopBegin: {
        const auto uniform = countedBy_.find(&st);
        // "rep" uses only the count, so start and stride are zeroed. Two such loops of 8
        // iterations, one from 0 and one from 2, then share a single register.
        const int reg = uniform != countedBy_.end() ? uniform->second
                        : loopRegister_.count(&st) ? IntegerRegister({st.count, st.start, st.stride})
                                                   : IntegerRegister({st.count, 0, 0});
        if (loopRegister_.count(&st)) Line(shader::Op::Loop, " aL, i" + std::to_string(reg));
        else Line(shader::Op::Rep, " i" + std::to_string(reg));
        break;
    }
    case ItemKind::EndLoop: Line(loopRegister_.count(&st) ? shader::Op::EndLoop : shader::Op::EndRep, ""); break;
    case ItemKind::Break:
        if (st.conditional) Line(shader::Op::BreakC, test(st.test), std::uint32_t(st.test.compare));
        else Line(shader::Op::Break, "");
        break;
    case ItemKind::Kill: KillOne(st.kill); break;
    case ItemKind::Assign:
        // The first assign of a run emits the moves for all of it; the later ones only release
        // their operands.
        if (k == 0 || items_[std::size_t(k - 1)].run != it.run) Run(k);
        break;
    case ItemKind::Compute: break;
    }
    for (const Loc& l : scratch) Release(l, 4);
    // An operand may be listed twice, and its slot is to be given back once.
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

// Emits a group of assigns as if they happened at the same moment: places are chosen first, values
// about to be overwritten are copied next, and the moves come last.
void Emitter::Run(int k) {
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
        // For x = y and y = x, the first move would destroy the value the second needs. Each phi
        // that is both read and written in the run is therefore copied once to a scratch
        // component.
        if (v->op != Op::Phi || !written.count(v) || runCopies_.count(v)) continue;
        const Loc from = loc_.at(v);
        // loc_ is keyed by this node's address, so the node has to stay where it is while the copy
        // is in use.
        copyNodes_.emplace_back();
        Allocate(&copyNodes_.back(), 1, false, busy_);
        const Loc copy = loc_[&copyNodes_.back()];
        Line(shader::Op::Mov, " " + Text(copy.reg) + "." + kLetters[copy.pos[0]] + ", " + Text(from.reg) + "." + kLetters[from.pos[0]]);
        runCopies_[v] = Text(copy.reg) + "." + kLetters[copy.pos[0]];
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
            Reg r;
            int p;
            char kind;
            Where(v, r, p, kind);
            // When a value already sits in its phi's slot no move is needed.
            if (r == d.reg && p == d.pos[0]) continue;  // already there
            from = Text(r);
        }
        const auto key = std::make_pair(Text(d.reg), from);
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
        // Each copy sits at a component of its own, so these moves are written one by one.
        if (key.second.compare(0, 5, "copy ") == 0) {
            for (const Step* st : group)
                Line(shader::Op::Mov, " " + Text(d.reg) + "." + kLetters[loc_.at(st->phi).pos[0]] + ", " + runCopies_.at(R(st->value.n)), 0, when);
            continue;
        }
        Ports ports;
        std::vector<Loc> scratch;
        const std::string src = Source(o, slots, ports, scratch);
        Line(shader::Op::Mov, " " + Text(d.reg) + (mask == "xyzw" ? "" : "." + mask) + ", " + src, 0, when);
        for (const Loc& l : scratch) Release(l, 4);
    }
}

// Places all live phis of one variable together in a single register, each taking one component.
// Later calls for the others then return at once.
void Emitter::AllocatePhi(Node* phi) {
    if (loc_.count(phi)) return;
    std::vector<Node*> members;
    for (Node* m : phiGroups_[phi->group])
        if (!loc_.count(m) && seen_.count(m)) members.push_back(m);
    if (members.empty()) members.push_back(phi);
    int best = -1;
    // Fixed placement keeps the components in order, so that the variable reads without a swizzle.
    const int width = int(members.size());
    // The first pass wants each member at its own component; the second accepts any register with
    // enough free slots.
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
        l.reg = Reg{shader::RegType::Temp, best};
        int c = m->member;
        // With x taken and members 0 and 1 to place, member 0 moves to y, and member 1, finding y
        // now taken, to z.
        if (temps_[std::size_t(best)][std::size_t(c)]) {
            while (temps_[std::size_t(best)][std::size_t(next)]) ++next;
            c = next;
        }
        temps_[std::size_t(best)][std::size_t(c)] = true;
        l.pos[0] = c;
        loc_[m] = l;
    }
}

// Frees the components whose life was stretched to the end of a loop. Inputs and uniforms may be
// listed too, but they occupy no temporary.
void Emitter::FreeExtended(int k) {
    const auto d = dyingAt_.find(k);
    if (d == dyingAt_.end()) return;
    for (const auto& key : d->second) {
        const auto l = loc_.find(key.first);
        if (l == loc_.end() || l->second.kind != 'r') continue;
        temps_[std::size_t(l->second.temp)][std::size_t(l->second.pos[key.second])] = false;
    }
}

}  // namespace standin::hlsl::emitting
