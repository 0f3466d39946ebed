// Lexer and preprocessor. Directives work on whole lines of tokens; macros are expanded with the
// usual rule that a macro is not expanded again inside its own expansion.
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "front.h"

namespace standin::hlsl {

bool ReadFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return false;
    text = s.str();
    return true;
}

namespace {

constexpr int kMaxIncludeDepth = 32;
constexpr std::size_t kMaxExpandedTokens = 1 << 20;
constexpr int kMaxNesting = 200;    // of macro expansions
constexpr int kMaxIfNesting = 100;  // of #if parentheses and operators

bool IdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Splits one file into tokens. Comments vanish; a backslash before a newline joins the lines.
std::vector<Token> Lex(const std::string& text, int file, Diagnostics& diag) {
    std::vector<Token> out;
    std::size_t i = 0;
    int line = 1, column = 1;
    bool lineStart = true;
    auto advance = [&](std::size_t n) {
        for (std::size_t k = 0; k < n && i < text.size(); ++k, ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
    };
    static const char* const kPuncts[] = {"<<=", ">>=", "++", "--", "<<", ">>", "<=", ">=", "==", "!=", "&&", "||",
                                          "+=",  "-=",  "*=", "/=", "%=", "&=", "|=", "^=", "##", "::"};
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r')) {
            advance(text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n' ? 3 : 2);
            continue;
        }
        if (c == '\n') {
            lineStart = true;
            advance(1);
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            advance(1);
            continue;
        }
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            while (i < text.size() && text[i] != '\n') advance(1);
            continue;
        }
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const Pos start{file, line, column};
            advance(2);
            while (i < text.size() && !(text[i] == '*' && i + 1 < text.size() && text[i + 1] == '/')) advance(1);
            if (i >= text.size()) diag.Error(start, "unterminated comment");
            advance(2);
            continue;
        }
        Token t;
        t.pos = {file, line, column};
        t.lineStart = lineStart;
        lineStart = false;
        std::size_t n = 1;
        if (IdentStart(c)) {
            while (i + n < text.size() && IdentChar(text[i + n])) ++n;
            t.kind = Tok::Identifier;
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   (c == '.' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])))) {
            t.kind = Tok::Number;
            while (i + n < text.size()) {
                const char d = text[i + n];
                if (IdentChar(d) || d == '.') ++n;
                else if ((d == '+' || d == '-') && (text[i + n - 1] == 'e' || text[i + n - 1] == 'E') &&
                         !(text.size() > i + 1 && (text[i + 1] == 'x' || text[i + 1] == 'X')))
                    ++n;
                else break;
            }
        } else if (c == '"') {
            t.kind = Tok::String;
            while (i + n < text.size() && text[i + n] != '"' && text[i + n] != '\n') ++n;
            if (i + n >= text.size() || text[i + n] != '"') {
                diag.Error(t.pos, "unterminated string");
            } else {
                ++n;
            }
        } else {
            t.kind = Tok::Punct;
            for (const char* p : kPuncts) {
                const std::size_t len = std::char_traits<char>::length(p);
                if (text.compare(i, len, p) == 0) {
                    n = len;
                    break;
                }
            }
            if (n == 1 && !std::ispunct(static_cast<unsigned char>(c))) {
                diag.Error(t.pos, "stray character in the source");
                advance(1);
                continue;
            }
        }
        t.text = text.substr(i, n);
        t.pos.span = int(n);
        advance(n);
        out.push_back(std::move(t));
    }
    return out;
}

struct Macro {
    bool function = false;
    std::vector<std::string> params;
    std::vector<Token> body;
    Pos pos;  // of its name where defined; none for -D
};

// The same definition again is no redefinition.
bool SameDefinition(const Macro& a, const Macro& b) {
    if (a.function != b.function || a.params != b.params || a.body.size() != b.body.size()) return false;
    for (std::size_t i = 0; i < a.body.size(); ++i)
        if (a.body[i].text != b.body[i].text) return false;
    return true;
}

class Preprocessor {
public:
    Preprocessor(const Options& options, const FileReader& reader, Diagnostics& diag)
        : options_(options), reader_(reader), diag_(diag) {}

    std::vector<Token> Run(const std::string& path, const std::string& source) {
        for (const auto& d : options_.defines) {
            Macro m;
            std::vector<Token> body = Lex(d.second.empty() ? "1" : d.second, -1, diag_);
            m.body = body;
            macros_[d.first] = m;
        }
        File(path, source, 0);
        Token end;
        end.kind = Tok::End;
        end.pos = lastPos_;
        out_.push_back(end);
        return std::move(out_);
    }

private:
    struct Cond {
        bool active;   // this branch's lines are kept
        bool taken;    // some branch of the group was kept
        bool sawElse;
        bool parentActive;
        Pos pos;
    };

    void File(const std::string& path, const std::string& source, int depth) {
        const int file = int(diag_.files.size());
        diag_.files.push_back(path);
        const std::vector<Token> tokens = Lex(source, file, diag_);
        std::vector<Cond> conds;
        std::vector<Token> pending;  // text lines waiting for macro expansion
        std::size_t i = 0;
        auto active = [&] { return conds.empty() || conds.back().active; };
        auto flush = [&] {
            if (!pending.empty()) Expand(pending, out_);
            pending.clear();
        };
        while (i < tokens.size()) {
            if (!(tokens[i].lineStart && tokens[i].kind == Tok::Punct && tokens[i].text == "#")) {
                if (active()) pending.push_back(tokens[i]);
                lastPos_ = tokens[i].pos;
                ++i;
                continue;
            }
            flush();  // the text before a directive sees the macros as they were
            const Pos hashPos = tokens[i].pos;
            std::vector<Token> line;
            for (++i; i < tokens.size() && !tokens[i].lineStart; ++i) line.push_back(tokens[i]);
            if (line.empty()) continue;  // the null directive
            const std::string name = line[0].kind == Tok::Identifier ? line[0].text : "";
            const Pos at = line[0].pos;
            std::vector<Token> rest(line.begin() + 1, line.end());
            if (name == "if" || name == "ifdef" || name == "ifndef") {
                bool value = false;
                if (active()) {
                    if (name == "if") value = Evaluate(rest, at);
                    else if (rest.empty() || rest[0].kind != Tok::Identifier) diag_.Error(at, "#" + name + " needs a macro name");
                    else value = macros_.count(rest[0].text) == (name == "ifdef" ? 1u : 0u);
                }
                conds.push_back({active() && value, value, false, active(), hashPos});
            } else if (name == "elif") {
                if (conds.empty() || conds.back().sawElse) {
                    diag_.Error(at, "#elif without #if");
                    continue;
                }
                Cond& c = conds.back();
                const bool value = c.parentActive && !c.taken && Evaluate(rest, at);
                c.active = value;
                c.taken = c.taken || value;
            } else if (name == "else") {
                if (conds.empty() || conds.back().sawElse) {
                    diag_.Error(at, "#else without #if");
                    continue;
                }
                Cond& c = conds.back();
                c.active = c.parentActive && !c.taken;
                c.taken = true;
                c.sawElse = true;
            } else if (name == "endif") {
                if (conds.empty()) diag_.Error(at, "#endif without #if");
                else conds.pop_back();
            } else if (!active()) {
                continue;  // other directives in a skipped group are not even looked at
            } else if (name == "define") {
                Define(rest, at);
            } else if (name == "undef") {
                if (rest.empty() || rest[0].kind != Tok::Identifier) diag_.Error(at, "#undef needs a macro name");
                else macros_.erase(rest[0].text);
            } else if (name == "include") {
                Include(rest, at, path, depth);
            } else if (name == "error") {
                std::string text;
                for (const Token& t : rest) text += (text.empty() ? "" : " ") + t.text;
                diag_.Error(at, "#error " + text);
            } else if (name == "pragma" && rest.size() >= 4 && rest[0].text == "pack_matrix" && rest[1].text == "(") {
                // The default order of matrices from here on: the parser sees it as a token of its own.
                Token t = rest[2];
                t.kind = Tok::Punct;
                t.text = rest[2].text == "row_major" ? "#pack_rows" : "#pack_columns";
                if (rest[2].text != "row_major" && rest[2].text != "column_major")
                    diag_.Error(rest[2].pos, "pack_matrix takes row_major or column_major");
                else out_.push_back(t);
            } else if (name == "pragma" || name == "line") {
                // Nothing else here changes the code.
            } else {
                diag_.Error(at, "unknown directive #" + (name.empty() ? line[0].text : name));
            }
        }
        flush();
        for (const Cond& c : conds) diag_.Error(c.pos, "#if without #endif");
    }

    void Define(const std::vector<Token>& rest, const Pos& at) {
        if (rest.empty() || rest[0].kind != Tok::Identifier) return diag_.Error(at, "#define needs a macro name");
        Macro m;
        std::size_t i = 1;
        // A parenthesis right after the name, with no space, makes a function-like macro.
        if (rest.size() > 1 && rest[1].text == "(" && rest[1].pos.line == rest[0].pos.line &&
            rest[1].pos.column == rest[0].pos.column + int(rest[0].text.size())) {
            m.function = true;
            for (i = 2; i < rest.size() && rest[i].text != ")"; ++i) {
                if (rest[i].text == ",") continue;
                if (rest[i].kind != Tok::Identifier) return diag_.Error(rest[i].pos, "bad macro parameter '" + rest[i].text + "'");
                m.params.push_back(rest[i].text);
            }
            if (i >= rest.size()) return diag_.Error(at, "unclosed parameter list of macro " + rest[0].text);
            ++i;
        }
        m.body.assign(rest.begin() + long(i), rest.end());
        m.pos = rest[0].pos;
        const auto old = macros_.find(rest[0].text);
        if (old != macros_.end() && !SameDefinition(old->second, m)) {
            diag_.Warning(m.pos, "'" + rest[0].text + "' macro redefined");
            if (old->second.pos.file < 0) diag_.Explain(old->second.pos, "previous definition on the command line");
            else diag_.Explain(old->second.pos, "previous definition is here");
        }
        macros_[rest[0].text] = m;
    }

    void Include(const std::vector<Token>& rest, const Pos& at, const std::string& from, int depth) {
        std::string name;
        bool quoted = false;
        if (!rest.empty() && rest[0].kind == Tok::String && rest[0].text.size() >= 2) {
            name = rest[0].text.substr(1, rest[0].text.size() - 2);
            quoted = true;
        } else if (!rest.empty() && rest[0].text == "<") {
            for (std::size_t k = 1; k < rest.size() && rest[k].text != ">"; ++k) name += rest[k].text;
        }
        if (name.empty()) return diag_.Error(at, "#include needs a file name in quotes or <>");
        if (depth >= kMaxIncludeDepth) return diag_.Error(at, "#include nested too deeply (" + name + ")");
        std::vector<std::string> candidates;
        if (quoted) {
            const std::size_t slash = from.find_last_of('/');
            candidates.push_back(slash == std::string::npos ? name : from.substr(0, slash + 1) + name);
        }
        for (const std::string& dir : options_.includeDirs) candidates.push_back(dir + "/" + name);
        if (!name.empty() && name[0] == '/') candidates = {name};
        for (const std::string& path : candidates) {
            std::string text;
            if (reader_(path, text)) return File(path, text, depth + 1);
        }
        diag_.Error(at, "cannot open the included file \"" + name + "\"");
    }

    // Expands macros in `in`, appending to `out`. `hidden` are the macros being expanded.
    void Expand(const std::vector<Token>& in, std::vector<Token>& out, std::set<std::string> hidden = {}) {
        const Depth depth(expanding_);
        if (depth.Value() > kMaxNesting) {
            if (!in.empty()) diag_.Error(in[0].pos, "macros nest too deeply");
            return;
        }
        for (std::size_t i = 0; i < in.size(); ++i) {
            if (out.size() > kMaxExpandedTokens) {
                diag_.Error(in[i].pos, "macro expansion too large");
                return;
            }
            const Token& t = in[i];
            auto found = t.kind == Tok::Identifier && !hidden.count(t.text) ? macros_.find(t.text) : macros_.end();
            if (found == macros_.end()) {
                out.push_back(t);
                continue;
            }
            const Macro& m = found->second;
            std::vector<Token> body = m.body;
            if (m.function) {
                if (i + 1 >= in.size() || in[i + 1].text != "(") {
                    out.push_back(t);
                    continue;
                }
                std::vector<std::vector<Token>> args(1);
                int level = 0;
                std::size_t k = i + 2;
                for (; k < in.size(); ++k) {
                    const std::string& s = in[k].text;
                    if (in[k].kind == Tok::Punct && (s == "(" || s == "[")) ++level;
                    if (in[k].kind == Tok::Punct && (s == ")" || s == "]")) {
                        if (level == 0) break;
                        --level;
                    }
                    if (level == 0 && in[k].kind == Tok::Punct && s == ",") args.emplace_back();
                    else args.back().push_back(in[k]);
                }
                if (k >= in.size()) {
                    diag_.Error(t.pos, "unclosed argument list of macro " + t.text);
                    return;
                }
                if (args.size() == 1 && args[0].empty() && m.params.empty()) args.clear();
                if (args.size() != m.params.size()) {
                    diag_.Error(t.pos, "macro " + t.text + " takes " + std::to_string(m.params.size()) + " arguments, given " +
                                           std::to_string(args.size()));
                    i = k;
                    continue;
                }
                body.clear();
                for (const Token& b : m.body) {
                    std::size_t p = 0;
                    while (p < m.params.size() && !(b.kind == Tok::Identifier && b.text == m.params[p])) ++p;
                    if (p == m.params.size()) {
                        body.push_back(b);
                        continue;
                    }
                    std::vector<Token> expanded;
                    Expand(args[p], expanded, hidden);
                    body.insert(body.end(), expanded.begin(), expanded.end());
                }
                i = k;
            }
            // The expansion stands where the macro's name stood.
            for (Token& b : body) {
                b.pos = t.pos;
                b.lineStart = false;
            }
            std::set<std::string> inner = hidden;
            inner.insert(t.text);
            // A function-like macro's name at the end of its own body may take arguments that follow.
            Expand(body, out, inner);
        }
    }

    // >> #if expressions

    bool Evaluate(const std::vector<Token>& tokens, const Pos& at) {
        // defined X / defined(X) first, then macros, then remaining names are 0.
        std::vector<Token> pre;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            if (tokens[i].kind == Tok::Identifier && tokens[i].text == "defined") {
                std::size_t k = i + 1;
                const bool paren = k < tokens.size() && tokens[k].text == "(";
                if (paren) ++k;
                if (k >= tokens.size() || tokens[k].kind != Tok::Identifier) {
                    diag_.Error(tokens[i].pos, "defined needs a macro name");
                    return false;
                }
                Token v = tokens[k];
                v.kind = Tok::Number;
                v.text = macros_.count(tokens[k].text) ? "1" : "0";
                pre.push_back(v);
                i = k + (paren ? 1 : 0);
                continue;
            }
            pre.push_back(tokens[i]);
        }
        std::vector<Token> expanded;
        Expand(pre, expanded);
        expr_ = &expanded;
        at_ = 0;
        ok_ = true;
        errorPos_ = at;
        const long long v = Conditional();
        if (ok_ && at_ < expanded.size()) Bad("unexpected '" + expanded[at_].text + "' in #if");
        if (!ok_) return false;
        return v != 0;
    }

    void Bad(const std::string& message) {
        if (ok_) diag_.Error(at_ < expr_->size() ? (*expr_)[at_].pos : errorPos_, message);
        ok_ = false;
    }
    bool Peek(const char* p) const { return at_ < expr_->size() && (*expr_)[at_].kind == Tok::Punct && (*expr_)[at_].text == p; }
    bool Accept(const char* p) {
        if (!Peek(p)) return false;
        ++at_;
        return true;
    }

    long long Conditional() {
        if (!ok_) return 0;
        const Depth depth(nesting_);
        if (depth.Value() > kMaxIfNesting) {
            Bad("#if expression nests too deeply");
            return 0;
        }
        const long long c = Binary(0);
        if (!Accept("?")) return c;
        const long long a = Conditional();
        if (!Accept(":")) Bad("expected ':' in #if");
        const long long b = Conditional();
        return c ? a : b;
    }

    long long Binary(int level) {
        static const char* const kLevels[][4] = {{"||"}, {"&&"}, {"|"}, {"^"}, {"&"}, {"==", "!="}, {"<", ">", "<=", ">="},
                                                 {"<<", ">>"}, {"+", "-"}, {"*", "/", "%"}};
        if (level == int(sizeof kLevels / sizeof kLevels[0])) return Unary();
        long long left = Binary(level + 1);
        for (;;) {
            std::string op;
            for (const char* o : kLevels[level])
                if (o && Peek(o)) op = o;
            if (op.empty() || !ok_) return left;
            ++at_;
            const long long right = Binary(level + 1);
            if (op == "||") left = left || right;
            else if (op == "&&") left = left && right;
            else if (op == "|") left |= right;
            else if (op == "^") left ^= right;
            else if (op == "&") left &= right;
            else if (op == "==") left = left == right;
            else if (op == "!=") left = left != right;
            else if (op == "<") left = left < right;
            else if (op == ">") left = left > right;
            else if (op == "<=") left = left <= right;
            else if (op == ">=") left = left >= right;
            else if (op == "<<") left = right < 0 || right > 62 ? 0 : (long long)((unsigned long long)left << right);
            else if (op == ">>") left = right < 0 || right > 62 ? 0 : left >> right;
            else if (op == "+") left = (long long)((unsigned long long)left + (unsigned long long)right);
            else if (op == "-") left = (long long)((unsigned long long)left - (unsigned long long)right);
            else if (op == "*") left = (long long)((unsigned long long)left * (unsigned long long)right);
            else if (right == 0 || (left == INT64_MIN && right == -1)) {
                Bad("division by zero in #if");
                return 0;
            } else if (op == "/") left /= right;
            else left %= right;
        }
    }

    long long Unary() {
        if (!ok_) return 0;
        const Depth depth(nesting_);
        if (depth.Value() > kMaxIfNesting) {
            Bad("#if expression nests too deeply");
            return 0;
        }
        if (Accept("!")) return !Unary();
        if (Accept("-")) return (long long)(0ull - (unsigned long long)Unary());
        if (Accept("+")) return Unary();
        if (Accept("~")) return ~Unary();
        if (Accept("(")) {
            const long long v = Conditional();
            if (!Accept(")")) Bad("expected ')' in #if");
            return v;
        }
        if (at_ >= expr_->size()) {
            Bad("#if expression ends too soon");
            return 0;
        }
        const Token& t = (*expr_)[at_++];
        if (t.kind == Tok::Identifier) return 0;
        if (t.kind != Tok::Number) {
            --at_;
            Bad("unexpected '" + t.text + "' in #if");
            return 0;
        }
        char* end = nullptr;
        const long long v = std::strtoll(t.text.c_str(), &end, 0);
        while (*end == 'u' || *end == 'U' || *end == 'l' || *end == 'L') ++end;
        if (*end) {
            --at_;
            Bad("#if needs integers, found " + t.text);
            ++at_;
        }
        return v;
    }

    const Options& options_;
    const FileReader& reader_;
    Diagnostics& diag_;
    std::map<std::string, Macro> macros_;
    std::vector<Token> out_;
    Pos lastPos_;
    const std::vector<Token>* expr_ = nullptr;
    std::size_t at_ = 0;
    int nesting_ = 0, expanding_ = 0;
    bool ok_ = true;
    Pos errorPos_;
};

}  // namespace

std::vector<Token> Preprocess(const std::string& path, const std::string& source, const Options& options,
                              const FileReader& reader, Diagnostics& diagnostics) {
    Preprocessor p(options, reader, diagnostics);
    return p.Run(path, source);
}

}  // namespace standin::hlsl
