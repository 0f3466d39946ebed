// Checks on the source as written, whatever the lowering makes of it: local variables never used.
#include <map>
#include <utility>

#include "front.h"

namespace standin::hlsl {
namespace {

// Warns about local variables that no expression names, in one walk over each function's syntax
// tree. A stack of scopes owns the locals, and a map from each name to its visible declarations
// lets a use mark the innermost one. Declaring adds to both and closing a scope removes from both,
// so scopes must close in reverse order. The warning comes at closing, when no later use can reach
// the local.
class UnusedLocals {
public:
    explicit UnusedLocals(Diagnostics& diag) : diag_(diag) {}

    void Function(const hlsl::Function& f) {
        if (!f.body) return;
        scopes_.emplace_back();
        for (const VarDecl& p : f.params) Declare(p.name, p.pos, true);  // parameters are not reported
        Statement(*f.body);
        Close();
    }

private:
    struct Local {
        std::string name;
        Pos pos;
        bool used;
    };

    void Declare(const std::string& name, const Pos& pos, bool used) {
        scopes_.back().push_back({name, pos, used});
        visible_[name].push_back({scopes_.size() - 1, scopes_.back().size() - 1});
    }

    void Close() {
        for (const Local& l : scopes_.back()) {
            if (!l.used) diag_.Warning(l.pos, "unused variable '" + l.name + "'");
            auto v = visible_.find(l.name);
            v->second.pop_back();
            if (v->second.empty()) visible_.erase(v);
        }
        scopes_.pop_back();
    }

    void Use(const std::string& name) {
        const auto v = visible_.find(name);
        // A name without a local declaration, such as a global, is ignored.
        if (v == visible_.end()) return;
        scopes_[v->second.back().first][v->second.back().second].used = true;
    }

    void Expression(const Expr& e) {
        if (e.kind == Expr::Name) Use(e.text);
        for (const ExprP& a : e.args)
            if (a) Expression(*a);
    }

    void Statement(const Stmt& s) {
        const bool scoped = s.kind == Stmt::Block || s.kind == Stmt::For;
        if (scoped) scopes_.emplace_back();
        if (s.init) Statement(*s.init);
        if (s.expr) Expression(*s.expr);
        if (s.step) Expression(*s.step);
        for (const VarDecl& d : s.decls) {
            // Walked before the name is declared: in "int x = x;" the right side marks an outer x,
            // not the new one.
            if (d.init) Expression(*d.init);
            // A variable of invalid type starts as used, so it gets no unused warning.
            Declare(d.name, d.pos, d.type.invalid);
        }
        for (const StmtP& x : s.stmts)
            if (x) Statement(*x);
        if (s.body) Substatement(*s.body);
        if (s.elseBody) Substatement(*s.elseBody);
        if (scoped) Close();
    }

    // The body of an if or a loop is a scope of its own, braces or not.
    void Substatement(const Stmt& s) {
        scopes_.emplace_back();
        Statement(s);
        Close();
    }

    Diagnostics& diag_;
    std::vector<std::vector<Local>> scopes_;
    std::map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> visible_;  // name -> where, innermost last
};

}  // namespace

void CheckSource(const Module& module, Diagnostics& diagnostics) {
    UnusedLocals unused(diagnostics);
    for (const Function& f : module.functions) unused.Function(f);
}

}  // namespace standin::hlsl
