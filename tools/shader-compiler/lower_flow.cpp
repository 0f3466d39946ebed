// Statements: function bodies, locals, discard, ifs flattened or branching, and loops unrolled or
// of the shader's own, with the flags that return, break and continue become.
#include <algorithm>
#include <cmath>

#include "d3d9/shader/program.h"
#include "lower.h"

namespace standin::hlsl::lowering {

// Lowers the statements of a shader function into graph nodes and flow steps. A variable holds its
// current value as components, and Statement walks the body and replaces them through Store and
// Write. Write keeps the value from before, so that If and the loops can merge sides or iterations
// afterwards, by selects or by phi nodes assigned in blocks. Return, break and continue clear bool
// flags, made here as a constant 1, and Alive joins the open flags into the condition that guards
// writes. The members flags_, loops_, conditions_ and branches_ work as stacks, pushed and popped
// around the bodies.
Var* Lowerer::Flag(const std::string& name) {
    NewVarSlot();
    Var* v = &vars_.back();
    v->name = name;
    v->type = Type::Scalar(Base::Bool);
    v->comps = {K(1)};
    v->flag = true;
    return v;
}

// Ands the open flags into one condition, starting from a constant 1, so that code under no flag
// gets a constant. With full set every open flag counts; without it, only the flags pushed after
// the running flag of the innermost loop. A rolled loop has no running flag in flags_, so there
// the search finds nothing and all of them count.
Comp Lowerer::Alive(bool full) {
    // Writes inside a loop are not guarded by the flags outside it: the loop settles them.
    std::size_t from = 0;
    if (!full && !loops_.empty())
        for (std::size_t i = 0; i < flags_.size(); ++i)
            if (flags_[i] == loops_.back().running) from = i + 1;
    Comp a = K(1);
    for (std::size_t i = from; i < flags_.size(); ++i) a = And({a}, flags_[i]->comps)[0];
    return a;
}

bool Lowerer::Dead() {
    const Comp a = Alive();
    // Only a constant zero makes code dead. A flag computed in the shader leaves the statement to
    // be lowered, with its writes selected by that flag.
    return Graph::IsConst(a) && a.n->value == 0;
}

void Lowerer::Write(Var* v, std::size_t index, Comp value) {
    if (!branches_.empty()) {
        auto& saved = branches_.back();
        // Only the first write in a branch saves the old value, so that the map holds what the
        // variable was before the branch. The innermost branch alone records it; the merge at its
        // end goes through Write again and so reaches the branch outside.
        if (!saved.count(v)) saved[v] = v->comps;
    }
    // Every open loop needs the value from before its own first write, as a write in an inner loop
    // changes the variable for the outer ones too. Flags are left out, since they are what Settle
    // selects by.
    if (!v->flag)
        for (Loop& l : loops_)
            if (!l.settled.count(v)) l.settled[v] = v->comps;
    v->comps[index] = value;
    // One write clears the mark for good, even a write under a condition: the merges restore comps
    // but not unset.
    if (index < v->unset.size()) v->unset[index] = false;
}

// Folds what the variables hold now into the settled values: where ran is true the new value
// counts, elsewhere the one settled before. If x was settled as 1 and the iteration wrote 5, the
// result is ran ? 5 : 1.
void Lowerer::Settle(Loop& loop, Comp ran) {
    for (auto& s : loop.settled) s.second = Select({ran}, s.first->comps, s.second);
}

// Writes through Write, component by component, and keeps the old component where the code is not
// alive. The place is either a fixed list of component indices or, for an index computed in the
// shader, a list of choices with a selector.
void Lowerer::Store(const Place& p, const Comps& value, bool full) {
    const Comp alive = Alive(full);
    if (!p.choices.empty()) {
        // Every element may be the one: each takes the value where the selector names it.
        for (std::size_t e = 0; e < p.choices.size(); ++e) {
            // With three elements and a selector of 1, the comparisons with 0 and 2 fail and those
            // elements get their own old value back; only element 1 takes the new one.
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
        // A constant alive needs no select, which keeps straight code free of them.
        if (!Graph::IsConst(alive)) c = Select({alive}, {c}, {p.var->comps[std::size_t(p.index[i])]})[0];
        Write(p.var, std::size_t(p.index[i]), c);
    }
}

// Clears the flags where the code is alive and leaves them as they were elsewhere. Alive is read
// once, before the first write, because the flags cleared here may be among those it joins. A null
// entry is skipped, such as the running flag that a rolled loop does not have.
void Lowerer::Stop(const std::vector<Var*>& flags) {
    const Comp alive = Alive();
    for (Var* f : flags)
        if (f) Write(f, 0, Select({alive}, {K(0)}, f->comps)[0]);
}

// Lowers one call's body with a frame and a returned flag of its own. Statement catches
// LowerError, so the pops after it also run when a statement of the body fails.
void Lowerer::RunBody(const Function& f, Var* ret) {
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
    // Either proof is enough: the flag ended as a constant zero, or the syntax shows a return on
    // every path. The message is held back after any other error, which may have cost the return
    // statement itself, and is given once per function however often it is called.
    if (ret && !returned && !f.broken && !AlwaysReturns(*f.body) && !diag_.Any() && unfinished_.insert(&f).second)
        diag_.Error(f.pos, "not every path through '" + f.name + "' returns a value");
}

// Goes by syntax alone: a block returns if one of its statements does, and an if only when both
// sides do. Loops count as not returning, since their body may not run.
bool Lowerer::AlwaysReturns(const Stmt& s) {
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

void Lowerer::Statement(const Stmt& s) {
    // terminated_ is set once a break or return has left a rolled loop; what follows in the same
    // side or body is passed over until Branch or RolledLoop restores it.
    if (exhausted_ || terminated_ || diag_.Full()) return;
    pos_ = s.pos;
    g_.where = s.pos;
    try {
        if (Dead()) return;
        StatementBody(s);
    } catch (const LowerError&) {
    }
}

void Lowerer::StatementBody(const Stmt& s) {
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
            // The value is stored with the full set of flags, before Stop clears them: a path that
            // returned earlier keeps its first value.
            Store(p, v.comps, true);
            // A variable returned whole passes on what it never had.
            const Var* from = s.expr->kind == Expr::Name ? Find(s.expr->text) : nullptr;
            if (from && from->unset.size() == unset.size())
                for (std::size_t i = 0; i < unset.size(); ++i) f.ret->unset[i] = unset[i] && from->unset[i];
        }
        // A return ends the function's loops as a break would.
        std::vector<Var*> stopped{f.returned};
        for (std::size_t i = 0; i < loops_.size(); ++i) {
            // Calls are lowered in place, so loops_ can also hold loops of the callers. Only loops
            // opened at this frame depth end with the return.
            if (loopFrameDepth_[i] != frames_.size()) continue;
            stopped.push_back(loops_[i].running);
            stopped.push_back(loops_[i].next);
        }
        const Comp alive = Alive();  // where the return runs, before it stops the flags
        Stop(stopped);
        // Flags alone do not leave a rolled loop, so the return also needs a break step there.
        if (!loops_.empty() && loops_.back().rolled && loopFrameDepth_.back() == frames_.size()) Exit(loops_.back(), s.pos, alive);
        return;
    }
    case Stmt::Break:
    case Stmt::Continue:
        // The innermost loop must belong to this frame, or a break in a called function would end
        // its caller's loop.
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

// Records the values x that kill the pixel when one is below zero; discard passes a single -1.
// Where the code is not alive or a flattened condition fails, zero takes the place of x, which
// kills nothing: discard under if (c) becomes c ? -1 : 0.
void Lowerer::Kill(const Comps& x, const Pos& pos) {
    if (!Pixel()) Fail(pos, "clip is for pixel shaders");
    // A discard is no variable that the branch's end could merge: it carries its conditions.
    Comp alive = Alive();
    for (const Comp& c : conditions_) alive = And({alive}, {c})[0];
    Comps v = Graph::IsConst(alive) ? x : Select({alive}, x, Ks(0, int(x.size())));
    if (Graph::AllConst(v)) {
        bool any = false;
        for (const Comp& c : v) any = any || c.n->value < 0;
        // Constants with none below zero can never kill, so nothing is recorded. A constant
        // negative one goes on and is kept.
        if (!any) return;
    }
    // Inside a branch or loop block the kill has to be a step there, to run only when that block
    // does. Kills of block 0 are gathered on the shader instead.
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

void Lowerer::Local(const VarDecl& d) {
    if (d.type.base == Base::Void) Fail(d.pos, "a variable cannot be void");
    Value init;
    const bool has = d.init != nullptr;
    try {
        // The initializer is lowered before the name is declared, so a name used in it refers to
        // an outer variable and not to the new one.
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
    // Set directly and not through Write: the variable is new, so no branch or loop has an older
    // value of it to merge.
    if (has) v->comps = init.comps;
    else v->unset.assign(v->comps.size(), true);
    v->constant = d.isConst;
    if (d.isConst && !has) Fail(d.pos, "a const variable needs a value");
}

// Returns the condition as a bool component and, if test is given, also as a comparison that a
// flow step can use. For x < 3 the test is x, 3 and Lt; for anything that is not a comparison of
// scalars it is the bool itself against 0 with Ne.
Comp Lowerer::Condition(const Expr& e, Test* test) {
    static const std::map<std::string, Compare> kCompares = {{"<", Compare::Lt}, {">", Compare::Gt}, {"<=", Compare::Le},
                                                             {">=", Compare::Ge}, {"==", Compare::Eq}, {"!=", Compare::Ne}};
    const auto compare = test && e.kind == Expr::Binary ? kCompares.find(e.text) : kCompares.end();
    Value v;
    bool filled = false;
    if (compare != kCompares.end()) {
        // The operands are evaluated once here and shared by the value and the test. Calling Eval
        // on the whole expression as well would repeat their side effects.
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
        // Evaluating the operand a second time does no harm, as it is a plain name.
        const Value b = Eval(*e.args[0]);
        if (b.type == Type::Scalar(Base::Bool) && UniformBool(b.comps[0])) *test = Test{O({b.comps[0]}), O({K(0)}), Compare::Eq};
    }
    return c;
}

// True only for a whole scalar bool uniform read directly, with no register given and no default
// value. If uses it to choose a real branch even when none was asked for.
bool Lowerer::UniformBool(const Comp& c) const {
    if (!c.n || c.n->op != Op::Uniform || c.n->offset != 0 || c.c != 0) return false;
    const UniformInfo& u = sh_.uniforms[std::size_t(c.n->uniform)];
    return u.type == Type::Scalar(Base::Bool) && !u.reg.set && u.defaults.empty();
}

// Used where the flow step acts when the condition fails: a loop that goes on while i < n gets a
// break on i >= n.
Test Lowerer::Inverse(Test t) {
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

// Lowers one side of an if and returns the values its variables had before, while the variables
// themselves keep what the side wrote. The caller reads those and then puts the old ones back. A
// null body, as for a missing else, gives an empty map. ended tells whether the side left a rolled
// loop; terminated_ is restored so that this does not stop the code after the if.
VarValues Lowerer::Branch(const Stmt* body, bool& ended) {
    branches_.emplace_back();
    scopes_.emplace_back();
    const bool was = terminated_;
    terminated_ = false;
    if (body) Statement(*body);
    ended = terminated_;
    terminated_ = was;
    scopes_.pop_back();
    VarValues saved = std::move(branches_.back());
    branches_.pop_back();
    return saved;
}

const Attribute* Lowerer::FindAttribute(const Stmt& s, const char* name) {
    for (const Attribute& a : s.attributes)
        if (a.name == name) return &a;
    return nullptr;
}

void Lowerer::If(const Stmt& s) {
    for (const Attribute& a : s.attributes)
        if (a.name == "loop" || a.name == "unroll" || a.name == "fastopt") Fail(a.pos, "[" + a.name + "] is for loops, not if");
    const Attribute* branch = FindAttribute(s, "branch");
    if (branch && FindAttribute(s, "flatten")) Fail(branch->pos, "[branch] and [flatten] cannot both be given");
    Test test;
    const Comp c = Condition(*s.expr, &test);
    // With a constant condition only the taken side is lowered, straight into the current values,
    // so there is nothing to merge and the other side costs nothing.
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
    // Both sides run here, so a kill or a loop exit inside them must carry the condition itself;
    // Kill and Exit read it from these stacks.
    conditions_.push_back(c);
    conditionTests_.push_back(test);
    bool thenEnded = false, elseEnded = false;
    VarValues thenSaved = Branch(s.body.get(), thenEnded);
    conditions_.back() = Not({c})[0];
    conditionTests_.back() = Inverse(test);
    VarValues thenValues;
    for (auto& w : thenSaved) {
        thenValues[w.first] = w.first->comps;
        w.first->comps = w.second;  // the else side starts from the values before the if
    }
    VarValues elseSaved = Branch(s.elseBody.get(), elseEnded);
    conditions_.pop_back();
    conditionTests_.pop_back();
    // The union covers variables written on one side only. insert keeps an entry that is already
    // there, and both maps hold the same value from before the if, since the variables were put
    // back in between.
    VarValues before = thenSaved;
    before.insert(elseSaved.begin(), elseSaved.end());
    for (const auto& w : before) {
        Var* v = w.first;
        const auto t = thenValues.find(v);
        const Comps thenValue = t != thenValues.end() ? t->second : w.second;
        const Comps elseValue = v->comps;  // the original where the else side did not write
        // A side that left the loop has no say in what comes after the if.
        const Comps merged = thenEnded ? elseValue : elseEnded ? thenValue : Select({c}, thenValue, elseValue);
        // The old value goes back first, so that Write saves it, and not the else side's value,
        // for an enclosing branch or loop. With x = 1, then 2 or 3 by the sides, x is set back to
        // 1 and then written as c ? 2 : 3.
        v->comps = w.second;
        for (std::size_t i = 0; i < merged.size(); ++i) Write(v, i, merged[i]);
    }
    if (thenEnded && elseEnded) terminated_ = true;
}

void Lowerer::Ignored(const Attribute& a, const std::string& why) {
    // Unrolling and repeated calls lower the same statement many times; the position in ignored_
    // keeps the warning to one.
    if (checking_ || !ignored_.insert({a.pos.file, a.pos.line, a.pos.column}).second) return;
    diag_.Warning(a.pos, "[" + a.name + "] ignored: " + why);
}

// Called before a new block is opened, with the depth still that of the code around it, so a depth
// equal to the limit already fails.
void Lowerer::Nesting(const Pos& pos, bool loop) {
    if (loop && loopDepth_ >= shader::kMaxLoopDepth)
        Fail(pos, "loops nest more than " + std::to_string(shader::kMaxLoopDepth) + " deep in " + sh_.target);
    if (!loop && ifDepth_ >= shader::kMaxIfDepth)
        Fail(pos, "branches nest more than " + std::to_string(shader::kMaxIfDepth) + " deep in " + sh_.target);
}

void Lowerer::AssignStep(int block, Node* phi, Comp value) {
    FlowStep step;
    step.kind = FlowStep::Assign;
    step.pos = pos_;
    step.phi = phi;
    step.value = value;
    g_.blocks[std::size_t(block)].steps.push_back(step);
}

// Lowers the sides into blocks of their own, of which one runs. Variables merge through phi nodes
// that each side assigns at its end. Unlike If, it pushes nothing on conditions_, because the
// block already guards its steps.
void Lowerer::BranchingIf(const Stmt& s, const Test& test) {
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
    VarValues thenSaved = Branch(s.body.get(), thenEnded);
    VarValues thenValues;
    for (auto& w : thenSaved) {
        thenValues[w.first] = w.first->comps;
        w.first->comps = w.second;
    }
    g_.current = step.elseBody;
    VarValues elseSaved = Branch(s.elseBody.get(), elseEnded);
    --ifDepth_;
    g_.current = parent;
    VarValues before = thenSaved;
    before.insert(elseSaved.begin(), elseSaved.end());
    for (const auto& w : before) {
        Var* v = w.first;
        const auto t = thenValues.find(v);
        const Comps thenValue = t != thenValues.end() ? t->second : w.second;
        const Comps elseValue = v->comps;
        Comps merged = thenEnded ? elseValue : thenValue;
        if (!thenEnded && !elseEnded)
            for (std::size_t i = 0; i < merged.size(); ++i) {
                // A component that is the same on both sides needs no phi and stays as it is.
                if (thenValue[i] == elseValue[i]) continue;
                Node* phi = g_.PhiNode(parent);
                phi->group = phiGroups_ + int(i / 4);
                phi->member = int(i % 4);
                AssignStep(step.body, phi, thenValue[i]);
                AssignStep(step.elseBody, phi, elseValue[i]);
                merged[i] = {phi, 0};
            }
        // Components are grouped by four: six of them take two groups, the second holding members
        // 0 and 1, and (6 + 3) / 4 moves the counter on by 2. The groups are used up even if no
        // phi was made.
        phiGroups_ += int(merged.size() + 3) / 4;
        v->comps = w.second;
        for (std::size_t i = 0; i < merged.size(); ++i) Write(v, i, merged[i]);
    }
    // Tested only after the merge, because the else side may consist of nothing but the phi
    // assignments added there.
    if (g_.blocks[std::size_t(step.elseBody)].steps.empty()) step.elseBody = -1;
    // The step is added last, when its blocks are complete and it is known whether an else
    // remains.
    g_.blocks[std::size_t(parent)].steps.push_back(step);
    if (thenEnded && elseEnded) terminated_ = true;
}

// Assigns to the loop's phi nodes what their variables hold now, for the next iteration or the
// code after the loop. A component that still is its own phi has not changed and needs no step.
void Lowerer::Commit(const Loop& loop) {
    for (const Loop::Carried& c : loop.phis) {
        const Comp now = c.var->comps[c.index];
        if (now != Comp{c.phi, 0}) AssignStep(g_.current, c.phi, now);
    }
}

// Leaves a rolled loop where alive and the flattened conditions opened inside it hold. Conditions
// below conditionsBase were there before the loop and are merged by their own ifs.
void Lowerer::Exit(const Loop& loop, const Pos& pos, const Comp& alive) {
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
    // With no value to commit, a single conditional break will do: if (x > 3) break becomes a
    // break on x > 3.
    if (!commits) {
        exit.conditional = true;
        exit.test = test;
        g_.blocks[std::size_t(g_.current)].steps.push_back(exit);
        return;
    }
    // The changed values may be assigned only on the way out, so the commit and the break share a
    // block under the test. This counts as one more level of branch nesting.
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

void Lowerer::LoopStatement(const Stmt& s) {
    scopes_.emplace_back();
    // The init runs before PlanLoop, which reads the counter's start value from the variable. The
    // scope around both ends with the loop.
    if (s.kind == Stmt::For && s.init) Statement(*s.init);
    const Plan plan = PlanLoop(s);
    if (plan.roll) RolledLoop(s, plan);
    else UnrolledLoop(s, plan);
    scopes_.pop_back();
}

// Chooses between rolling and unrolling from the attributes, the target, the flow control option
// and the count, if Counted found one. A negative count means it is not known.
Lowerer::Plan Lowerer::PlanLoop(const Stmt& s) {
    for (const Attribute& a : s.attributes)
        if (a.name == "branch" || a.name == "flatten") Fail(a.pos, "[" + a.name + "] is for if, not loops");
    const Attribute* unroll = FindAttribute(s, "unroll");
    const Attribute* loop = FindAttribute(s, "loop");
    if (unroll && loop) Fail(unroll->pos, "[unroll] and [loop] cannot both be given");
    Plan p;
    Counted(s, p);
    if (unroll) {
        if (unroll->count >= 0) {
            // [unroll(n)] sets a cap that ends the unrolling quietly, and may not go beyond the
            // compiler's own limit.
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
        // A count too large for a rolled loop is an error only if [loop] demands one; otherwise
        // the loop is unrolled.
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
    // This is a trial, and the loop lowers its condition again later, so a condition with side
    // effects may not be evaluated here.
    if (s.expr && s.kind != Stmt::DoWhile && Pure(*s.expr)) {
        const Value c = Eval(*s.expr);
        p.roll = c.type.IsNumeric() && !Graph::AllConst(c.comps);
    }
    return p;
}

// Looks for a for loop that steps a scalar with a constant start against a bound, and fills in its
// count, its counter or both. A return on the way leaves the plan as it is, which sends the loop
// down the general path.
void Lowerer::Counted(const Stmt& s, Plan& p) {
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
        // A variable that is not a float cannot take a fraction as its step, so such a loop is not
        // counted.
        if (v->type.base != Base::Float && by != std::floor(by)) return;
    } else {
        return;
    }
    std::set<std::string> written;
    bool returns = false;
    std::set<const Function*> seen;
    Written(*s.body, written, returns, seen);
    // The search goes by name and includes functions the body calls, so an inner variable of the
    // same name also ends the counting.
    if (written.count(v->name)) return;
    float x = v->comps[0].n->value;
    const float start = x;
    // The counter is set before the bound is looked at, so a loop up to a computed bound can have
    // one too. A start of 0.5 fails this test but may still get a count below.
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
    // Steps a copy of the counter until the comparison fails. For i = 0; i < 10; i += 3 it holds
    // at 0, 3, 6 and 9 and fails at 12, giving 4; a comparison that fails at once gives 0. The
    // limit ends loops that never finish, such as a step of 0, and leaves count unset.
    for (int n = 0; n <= kMaxUnrolledIterations; ++n) {
        if (!holds(x)) {
            p.count = n;
            return;
        }
        x += by;
    }
}

// Says whether an expression can be evaluated an extra time without effect. Calls to the shader's
// own functions are refused whatever they do, as are the intrinsics that write to their arguments
// and clip, which kills.
bool Lowerer::Pure(const Expr& e) const {
    if (e.kind == Expr::Assign || e.kind == Expr::Postfix) return false;
    if (e.kind == Expr::Unary && (e.text == "++" || e.text == "--")) return false;
    if (e.kind == Expr::Call && (functions_.count(e.text) || e.text == "sincos" || e.text == "modf" || e.text == "frexp" ||
                                 e.text == "clip"))
        return false;
    for (const ExprP& a : e.args)
        if (a && !Pure(*a)) return false;
    return true;
}

// Follows members and indices down to the variable written: m[1].x gives m. The result is null
// when the base is not a plain name.
const Expr* Lowerer::BaseName(const Expr* e) {
    while (e && (e->kind == Expr::Member || e->kind == Expr::Index)) e = e->args[0].get();
    return e && e->kind == Expr::Name ? e : nullptr;
}

// Collects the names that a statement may write, without lowering it. It may name too many, which
// costs a needless phi or a count, but a missed one would lose its value between iterations.
void Lowerer::Written(const Stmt& s, std::set<std::string>& names, bool& returns, std::set<const Function*>& seen) const {
    if (s.kind == Stmt::Return) returns = true;
    for (const Expr* e : {s.expr.get(), s.step.get()})
        if (e) WrittenBy(*e, names, seen);
    for (const Stmt* x : {s.init.get(), s.body.get(), s.elseBody.get()})
        if (x) Written(*x, names, returns, seen);
    for (const StmtP& x : s.stmts) Written(*x, names, returns, seen);
    for (const VarDecl& d : s.decls)
        if (d.init) WrittenBy(*d.init, names, seen);
}

void Lowerer::WrittenBy(const Expr& e, std::set<std::string>& names, std::set<const Function*>& seen) const {
    const bool step = e.kind == Expr::Postfix || (e.kind == Expr::Unary && (e.text == "++" || e.text == "--"));
    if (e.kind == Expr::Assign || step)
        if (const Expr* b = BaseName(e.args[0].get())) names.insert(b->text);
    if (e.kind == Expr::Call) {
        const auto f = functions_.find(e.text);
        // Parameter directions are not looked at, so every argument that is a variable counts as
        // written.
        if (f != functions_.end() || e.text == "sincos" || e.text == "modf" || e.text == "frexp")
            for (const ExprP& a : e.args)
                if (const Expr* b = BaseName(a.get())) names.insert(b->text);
        if (f != functions_.end())
            for (const Function* fn : f->second) {
                bool returns = false;  // the callee's own
                // The callee's body is searched for writes to globals. seen keeps a function from
                // being searched twice, which also ends the walk if calls form a cycle.
                if (fn->body && seen.insert(fn).second) Written(*fn->body, names, returns, seen);
            }
    }
    for (const ExprP& a : e.args)
        if (a) WrittenBy(*a, names, seen);
}

// Lowers the body once into a loop block. Variables the loop may write are found beforehand and
// get phi nodes, as the body must read a value that changes with each iteration and not the one
// from before the loop.
void Lowerer::RolledLoop(const Stmt& s, const Plan& plan) {
    if (plan.count == 0) return;
    Nesting(s.pos, true);
    const int parent = g_.current;
    FlowStep step;
    step.kind = FlowStep::Loop;
    step.pos = s.pos;
    step.body = g_.NewBlock(parent, true);
    // Without a known count the limit stands in, and break steps made from the condition end the
    // loop earlier.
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
        // Names declared only inside the body are not found here and need no phi, unless an outer
        // variable shares the name.
        Var* v = Find(name);
        if (v && !v->constant && !v->flag && v->type.base != Base::Sampler) carry(v);
    }
    // A return inside changes the function's result and its flags, which are read after the loop,
    // so they are carried as well. carry passes over null, such as the ret of a void function.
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
            // The phi gets its value from before the loop in the parent block. This must come
            // before the next line, which replaces that value in the variable.
            AssignStep(parent, phi, v->comps[i]);
            Write(v, i, {phi, 0});
            loops_.back().phis.push_back({v, i, phi});
            if (v == plan.counter) {
                step.counter = {phi, 0};
                step.start = plan.start;
                step.stride = plan.stride;
                loops_.back().counter = phi;
                loops_.back().start = plan.start;
                loops_.back().stride = plan.stride;
                loops_.back().count = plan.count;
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
    // After the loop the variables read their phi nodes, whichever way it was left. No Write is
    // needed, as the one made when the phi was set up has saved the older value.
    for (const Loop::Carried& c : done.phis) c.var->comps[c.index] = {c.phi, 0};
    g_.blocks[std::size_t(parent)].steps.push_back(step);
}

// Lowers one iteration: the exit test, the body, the step and the commit. With a known count no
// test is made, since the count on the loop step ends it.
void Lowerer::RolledBody(const Stmt& s, const Plan& plan) {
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
        // A continue ends at this point, so the flag is set again and the step runs after it too.
        loops_.back().next->comps[0] = K(1);
        if (s.step) {
            pos_ = s.step->pos;
            g_.where = pos_;
            Eval(*s.step);
        }
        Test t;
        const bool bottom = plan.count < 0 && s.expr && s.kind == Stmt::DoWhile;
        if (bottom) Condition(*s.expr, &t);
        // The commit comes before the break at the bottom, so that the phi nodes are up to date
        // both for leaving and for another round.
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

// Lowers the body again for each iteration until the condition is a constant false or a limit is
// met. An iteration that may not run is lowered all the same, and Settle selects its values by the
// running flag.
void Lowerer::UnrolledLoop(const Stmt& s, const Plan& plan) {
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
        // A do loop runs its body before the first test.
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
        // With [unroll(4)] the fifth round stops here without a message. Without a count given,
        // reaching the limit is an error.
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
        // Taken before the body, because a break clears the running flag, yet what the iteration
        // wrote before the break still counts.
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
            // Caught here and not passed on, so that the pops after the loop still run.
            try {
                Eval(*s.step);
            } catch (const LowerError&) {
                break;
            }
        }
        // The step counts only where the loop still runs: after a break, i keeps the value it had
        // at the break, while the first Settle has already taken the body's writes.
        Settle(loops_.back(), loops_.back().running->comps[0]);
        // Further iterations would only repeat the same errors.
        if (diag_.Any()) break;
    }
    Loop loop = std::move(loops_.back());
    flags_.pop_back();
    loopFrameDepth_.pop_back();
    loops_.pop_back();
    // The loop is popped first, so these writes are noted by the loops and the branch around it.
    // They replace what the last lowered iteration left in the variables with the settled values.
    for (const auto& settled : loop.settled)
        for (std::size_t i = 0; i < settled.second.size(); ++i) Write(settled.first, i, settled.second[i]);
}

}  // namespace standin::hlsl::lowering
