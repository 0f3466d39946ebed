// Lexing and preprocessing by Boost.Wave, in its C99 mode. Its hooks keep what a source can make it
// do within budgets: the size of every file before it is read, the number of includes, and the tokens
// that macros make, counted as they are made, so that no expansion grows far past its cap.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// The lexer is compiled here, not taken from the library: tokens come from a pool of their own in each
// binary (the library's is hidden), and tokens the library's lexer made were freed into ours, so its
// pool grew by every token ever lexed.
#define BOOST_WAVE_SEPARATE_LEXER_INSTANTIATION 0
#if defined(__GNUC__) && !defined(__clang__)
// Wave's own code, once instantiated here: GCC's checks after inlining find its shared empty string
// and its __DATE__ formatting (neither reached as they fear).
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#pragma GCC diagnostic ignored "-Wformat-overflow"
#endif
#include <boost/wave.hpp>
#include <boost/wave/cpplexer/cpp_lex_iterator.hpp>
#include <boost/wave/cpplexer/cpp_lex_token.hpp>
#include <boost/wave/cpplexer/re2clex/cpp_re2c_lexer.hpp>

#include "front.h"

namespace standin::hlsl {

bool ReadFile(const std::string& path, std::string& text) {
    // Only a regular file of a shader's size: a pipe or a device would block or never end, and a
    // folder reads as nothing.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    if (!S_ISREG(info.st_mode)) {
        text = S_ISDIR(info.st_mode) ? "it is a folder" : "it is not a regular file";
        return false;
    }
    if (std::uint64_t(info.st_size) > kMaxSourceBytes) {
        text = "it is larger than " + std::to_string(kMaxSourceBytes >> 20) + " MiB";
        return false;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    text.clear();
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() <= kMaxSourceBytes) text.append(buffer, n);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (text.size() > kMaxSourceBytes) {
        text = "it is larger than " + std::to_string(kMaxSourceBytes >> 20) + " MiB";
        return false;
    }
    if (failed) text.clear();
    return !failed;
}

namespace {

namespace wave = boost::wave;
using WaveToken = wave::cpplexer::lex_token<>;
using WaveLexer = wave::cpplexer::lex_iterator<WaveToken>;

constexpr int kMaxIncludeDepth = 32;
constexpr int kMaxIncludes = 1000;                    // in all, each file as often as it is included
constexpr std::size_t kMaxIncludedBytes = 16 << 20;   // of all files together
// Wave takes some microseconds a token: these keep the worst case near a second.
constexpr std::size_t kMaxSourceTokens = 1 << 17;     // in all files together, counted before Wave reads them
constexpr std::size_t kMaxTokens = 1 << 18;           // that the preprocessor passes on
constexpr std::size_t kMaxMacroTokens = 1 << 18;      // that macro expansions make, intermediate lists included
constexpr int kMaxMacroNesting = 200;                 // expansions within expansions, for the stack's sake
constexpr int kMaxConditionDepth = 100;               // of parentheses and ?: in #if, for the stack's sake

// A budget ran out: the preprocessor stops there.
struct Exceeded {
    std::string message;
    Pos pos{};  // where it ran out, when that is known here
};

// How deeply a #if expression nests: its parentheses and conditional operators, which Wave's
// grammar meets by recursion.
template <typename Next>
int ConditionDepth(Next next) {
    int open = 0, deepest = 0, conditionals = 0;
    for (char c; next(c);) {
        if (c == '(') deepest = std::max(deepest, ++open);
        else if (c == ')') --open;
        else if (c == '?') ++conditionals;
    }
    return deepest + conditionals;
}

// Counts the tokens of one file the way a lexer would split it, closely enough to bound what Wave
// will read, and checks how deeply each #if and #elif line nests. Cheap: one pass over the bytes.
void Scan(const std::string& text, int file, std::size_t& tokens) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    int line = 1;
    bool lineStart = true;
    auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; };
    while (i < n) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            lineStart = true;
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v' || c == '\\') {
            ++i;
            continue;
        }
        if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            while (i < n && text[i] != '\n') ++i;
            continue;
        }
        if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            const std::size_t end = text.find("*/", i + 2);
            const std::size_t stop = end == std::string::npos ? n : end + 2;
            for (; i < stop; ++i) line += text[i] == '\n';
            continue;
        }
        if (++tokens > kMaxSourceTokens)
            throw Exceeded{"the source has more than " + std::to_string(kMaxSourceTokens) + " tokens", Pos{file, line, 1}};
        if (c == '#' && lineStart) {
            std::size_t k = i + 1;
            while (k < n && (text[k] == ' ' || text[k] == '\t')) ++k;
            const bool condition = text.compare(k, 2, "if") == 0 || text.compare(k, 4, "elif") == 0;
            if (condition) {
                std::size_t at = k;
                const int depth = ConditionDepth([&](char& out) {
                    while (at < n && text[at] == '\\' && at + 1 < n && (text[at + 1] == '\n' || text[at + 1] == '\r')) at += 2;
                    if (at >= n || text[at] == '\n') return false;
                    out = text[at++];
                    return true;
                });
                if (depth > kMaxConditionDepth)
                    throw Exceeded{"#if expression nests too deeply (more than " + std::to_string(kMaxConditionDepth) +
                                       " parentheses and ?: within each other)",
                                   Pos{file, line, int(i - text.rfind('\n', i) )}};
            }
        }
        lineStart = false;
        if (ident(c)) {
            while (i < n && ident(text[i])) ++i;
        } else if (c == '"') {
            ++i;
            while (i < n && text[i] != '"' && text[i] != '\n') i += text[i] == '\\' ? 2 : 1;
            ++i;
        } else {
            ++i;
        }
    }
}

class Preprocessor;

// Wave's hooks, calling back into the preprocessor that owns the context.
class Hooks : public wave::context_policies::default_preprocessing_hooks {
public:
    explicit Hooks(Preprocessor* owner = nullptr) : owner_(owner) {}

    template <typename ContextT>
    bool found_include_directive(const ContextT&, const std::string& name, bool);
    template <typename ContextT>
    bool locate_include_file(ContextT&, std::string& path, bool system, const char*, std::string& dir, std::string& native);
    template <typename ContextT>
    void opened_include_file(const ContextT&, const std::string&, const std::string&, bool);
    template <typename ContextT>
    void returning_from_include_file(const ContextT&);

    template <typename ContextT, typename TokenT, typename ContainerT, typename IteratorT>
    bool expanding_function_like_macro(const ContextT&, const TokenT&, const std::vector<TokenT>&, const ContainerT& definition,
                                       const TokenT& call, const std::vector<ContainerT>& arguments, const IteratorT&,
                                       const IteratorT&);
    template <typename ContextT, typename TokenT, typename ContainerT>
    bool expanding_object_like_macro(const ContextT&, const TokenT&, const ContainerT& definition, const TokenT& call);
    template <typename ContextT, typename ContainerT>
    void expanded_macro(const ContextT&, const ContainerT& result);
    template <typename ContextT, typename ContainerT>
    void rescanned_macro(const ContextT&, const ContainerT& result);

    template <typename ContextT, typename TokenT>
    bool found_directive(const ContextT&, const TokenT& directive);
    template <typename ContextT, typename TokenT, typename ParametersT, typename DefinitionT>
    void defined_macro(const ContextT&, const TokenT& name, bool, const ParametersT&, const DefinitionT&, bool);
    template <typename ContextT, typename ContainerT>
    bool found_error_directive(const ContextT&, const ContainerT& message);
    // Wave goes on after an error when this returns. Errors it can go on after are told and not
    // thrown: going on after one thrown through its iterators leaks what they held.
    template <typename ContextT, typename ExceptionT>
    void throw_exception(const ContextT& context, const ExceptionT& e);

    Preprocessor* owner_;
};

// Included files: the text that locate_include_file read and checked.
struct IncludedText {
    template <typename IterContextT>
    class inner {
    public:
        template <typename PositionT>
        static void init_iterators(IterContextT& context, const PositionT&, wave::language_support language);

    private:
        std::string instring;
    };
};

using Context = wave::context<std::string::iterator, WaveLexer, IncludedText, Hooks>;

Pos ToPos(int file, const WaveToken::position_type& p) {
    return Pos{file, int(p.get_line()), int(p.get_column())};
}

class Preprocessor {
public:
    Preprocessor(const Options& options, const FileReader& reader, Diagnostics& diag)
        : options_(options), reader_(reader), diag_(diag) {}

    std::vector<Token> Run(const std::string& path, std::string source) {
        main_ = path;
        mainFull_ = path == "<stdin>" || path == "<Unknown>" ? path : wave::util::complete_path(boost::filesystem::path(path)).string();
        stack_.push_back(path);
        FileIndex(path);
        if (!source.empty() && source.back() != '\n') source += '\n';
        sources_[path] = source;
        try {
            Scan(source, 0, sourceTokens_);
            Context context(source.begin(), source.end(), path.c_str(), Hooks(this));
            context.set_language(wave::language_support(wave::support_c99 | wave::support_option_emit_pragma_directives |
                                                        wave::support_option_prefer_pp_numbers));
            context.set_max_include_nesting_depth(kMaxIncludeDepth);
            commandLine_ = true;
            for (const auto& d : options_.defines) {
                try {
                    if (!context.add_macro_definition(d.first + "=" + d.second)) diag_.Error(Pos{}, "-D" + d.first + ": bad definition");
                } catch (const wave::cpp_exception&) {
                    diag_.Error(Pos{}, "-D" + d.first + ": bad definition");
                }
            }
            commandLine_ = false;
            if (diag_.Any()) return Finish();
            Iterate(context);
        } catch (const Exceeded& e) {
            diag_.Error(e.pos.line ? e.pos : budgetPos_.line ? budgetPos_ : lastPos_, e.message);
        } catch (const wave::cpp_exception& e) {
            Report(e);
        } catch (const wave::cpplexer::cpplexer_exception& e) {
            Report(e);
        } catch (const std::exception& e) {
            diag_.Error(lastPos_, std::string("the preprocessor failed: ") + e.what());
        }
        return Finish();
    }

    // >> Hooks

    // An error Wave goes on after cleanly when it is not thrown: told, and true. Others are thrown
    // and end the run (after some, Wave would not move on).
    bool Recover(Context&, const wave::cpp_exception& e) {
        using P = wave::preprocess_exception;
        switch (e.get_errorcode()) {
        case P::ill_formed_directive:
        case P::bad_include_file:
        case P::missing_matching_if:
        case P::missing_matching_endif: Report(e); return true;
        default: return false;
        }
    }

    // The lexer does not get past its errors: they are thrown, and end the run.
    bool Recover(Context&, const wave::cpplexer::cpplexer_exception&) { return false; }

    // Whether the include is skipped: once a budget ran out, every one is.
    bool Including(int depth) {
        if (depth >= kMaxIncludeDepth)
            Stop(lastDirective_, "#include nested too deeply (more than " + std::to_string(kMaxIncludeDepth) + " files within files)");
        else if (++includes_ > kMaxIncludes)
            Stop(lastDirective_, "more than " + std::to_string(kMaxIncludes) + " #include directives are run (a file includes itself?)");
        return stop_;
    }

    bool Locate(const std::string& name, bool system, std::string& native, std::string& dir) {
        std::vector<std::string> candidates;
        if (!name.empty() && name[0] == '/') {
            candidates.push_back(name);
        } else {
            if (!system) {
                const std::string& from = stack_.back();
                const std::size_t slash = from.find_last_of('/');
                candidates.push_back(slash == std::string::npos ? name : from.substr(0, slash + 1) + name);
            }
            for (const std::string& d : options_.includeDirs) candidates.push_back(d + "/" + name);
        }
        std::string reason;
        for (const std::string& path : candidates) {
            std::string text;
            if (!reader_(path, text)) {
                if (reason.empty() && !text.empty()) reason = text;
                continue;
            }
            if (text.size() > kMaxSourceBytes) {
                reason = "it is larger than " + std::to_string(kMaxSourceBytes >> 20) + " MiB";
                continue;
            }
            try {
                Scan(text, FileIndex(path), sourceTokens_);
                if ((includedBytes_ += text.size()) > kMaxIncludedBytes)
                    throw Exceeded{"the included files hold more than " + std::to_string(kMaxIncludedBytes >> 20) + " MiB in all"};
            } catch (const Exceeded& e) {
                Stop(e.pos.line ? e.pos : lastDirective_, e.message);
                silenceInclude_ = true;  // Wave's report that the file was not found is dropped
                return false;
            }
            native = path;
            const std::size_t slash = path.find_last_of('/');
            dir = slash == std::string::npos ? "." : path.substr(0, slash);
            sources_[path] = text;
            texts_[path] = std::move(text);
            return true;
        }
        // Reported here, where the reason is known; Wave's own report of the failure is dropped.
        diag_.Error(lastDirective_, "cannot open the included file \"" + name + "\"" + (reason.empty() ? "" : " (" + reason + ")"));
        silenceInclude_ = true;
        return false;
    }

    std::string Take(const std::string& path) {
        const auto found = texts_.find(path);
        if (found == texts_.end()) return {};
        std::string text = std::move(found->second);
        texts_.erase(found);
        if (!text.empty() && text.back() != '\n') text += '\n';
        return text;
    }

    void Opened(const std::string& path) {
        stack_.push_back(path);
        diag_.includedFrom.emplace(FileIndex(path), lastDirective_);  // for "In file included from"
    }
    void Returned() {
        if (stack_.size() > 1) stack_.pop_back();
    }

    // An expansion starts: `uses` parameter tokens of its definition will each be replaced by an
    // argument of at most `argument` tokens once expanded, which the expansions it runs may grow.
    // Whether it is suppressed: once a budget ran out, every one is, so that Wave ends soon.
    bool Expanding(std::size_t definition, std::size_t uses, std::size_t argument, const WaveToken& call) {
        if (stop_) return true;
        budgetPos_ = PosOf(call.get_position());
        // Thrown: suppressed, each of the expansions around would rescan all the others.
        if (nesting_ + 1 > kMaxMacroNesting)
            throw Exceeded{"macros nest too deeply (more than " + std::to_string(kMaxMacroNesting) + " expansions within expansions)",
                           budgetPos_};
        if (Bound(Frame{definition, uses, argument, made_}) > double(kMaxMacroTokens)) {
            TooLarge();
            return true;
        }
        ++nesting_;
        frames_.push_back(Frame{definition, uses, argument, made_});
        return false;
    }
    void Expanded(std::size_t size) {
        if (!frames_.empty()) frames_.pop_back();
        Made(size);
    }
    void Rescanned(std::size_t size) {
        if (nesting_ > 0) --nesting_;
        Made(size);
    }

    bool Stopped() const { return stop_; }
    bool InCondition() const { return inCondition_ && nesting_ == 1; }
    // A macro in a #if made `depth` more parentheses and ?: (all of them: its list need not balance).
    void ConditionMacro(int depth) {
        if ((conditionDepth_ += depth) > kMaxConditionDepth)
            throw Exceeded{"#if expression nests too deeply (its macros make more than " + std::to_string(kMaxConditionDepth) +
                           " parentheses and ?:)"};
    }

    void Defined(const std::string& name, const Pos& at) {
        if (!redefining_) definitions_[name] = commandLine_ ? Pos{} : at;
    }

    void Directive(wave::token_id id, const Pos& at) {
        lastDirective_ = at;
        inCondition_ = id == wave::T_PP_IF || id == wave::T_PP_ELIF;
        conditionDepth_ = 0;
        if (id == wave::T_PP_IF || id == wave::T_PP_IFDEF || id == wave::T_PP_IFNDEF) conditions_.push_back(at);
        else if (id == wave::T_PP_ENDIF && !conditions_.empty()) conditions_.pop_back();
    }

    void ErrorDirective(const std::string& text, const WaveToken::position_type& at) { diag_.Error(PosOf(at), "#error" + text); }

private:
    struct Frame {
        std::size_t definition, uses, argument, madeBefore;
    };

    void Made(std::size_t size) {
        made_ += size;
        if (made_ > kMaxMacroTokens) TooLarge();
        for (const Frame& f : frames_)
            if (Bound(f) > double(kMaxMacroTokens)) TooLarge();
    }
    // The list an unfinished expansion will build, at most: its definition, each parameter replaced
    // by an argument grown by everything made since it started.
    double Bound(const Frame& f) const {
        return double(f.definition) + double(f.uses) * double(f.argument + (made_ - f.madeBefore));
    }
    void TooLarge() {
        Stop(budgetPos_, "macro expansion too large (macros would make more than " + std::to_string(kMaxMacroTokens) + " tokens)");
    }

    // A budget ran out: told once; nothing more is included or expanded, and the run ends at the
    // next token. (Not thrown: an exception through Wave's iterators leaks what they held.)
    void Stop(const Pos& at, const std::string& message) {
        if (stop_) return;
        stop_ = true;
        diag_.Error(at.line ? at : lastPos_, message);
    }

    int FileIndex(const std::string& name) {
        const auto found = fileIndex_.find(name);
        if (found != fileIndex_.end()) return found->second;
        const int index = int(diag_.files.size());
        diag_.files.push_back(name);
        fileIndex_[name] = index;
        return index;
    }

    // Wave names the main file by its full path; messages use the name it was given.
    std::string Named(std::string file) const { return file == mainFull_ ? main_ : file; }

public:
    Pos PosOf(const WaveToken::position_type& p) { return ToPos(FileIndex(Named(p.get_file().c_str())), p); }

private:

    void Iterate(Context& context) {
        using namespace wave;
        auto it = context.end();
        bool started = false;
        bool lineStart = true;
        while (!diag_.Full() && !stop_) {
            try {
                if (!started) {
                    it = context.begin();
                    started = true;
                }
                if (it == context.end()) break;
                const WaveToken& t = *it;
                const token_id id = token_id(t);
                nesting_ = 0;  // nothing is being expanded while a token comes out
                inCondition_ = false;
                frames_.clear();
                if (id == T_NEWLINE || id == T_CPPCOMMENT) {
                    lineStart = true;
                } else if (IS_CATEGORY(id, WhiteSpaceTokenType) || IS_CATEGORY(id, EOFTokenType) || id == T_EOI ||
                           id == T_PLACEMARKER || (IS_CATEGORY(id, PPTokenType) && diag_.Any())) {
                    // A directive Wave refused comes out as text: its error was told.
                } else if (id == T_PP_PRAGMA) {
                    Pragma(context, it);
                    lineStart = true;
                    continue;
                } else {
                    Emit(t, id, lineStart);
                    lineStart = false;
                }
                ++it;
            } catch (const cpp_exception& e) {
                // A redefinition is thrown past the hooks: taken here, and the run goes on.
                if (e.get_errorcode() == preprocess_exception::macro_redefinition && Redefine(context, e)) continue;
                Report(e);  // else only what cannot be recovered from is thrown
                break;
            } catch (const cpplexer::cpplexer_exception& e) {
                Report(e);  // the lexer does not get past its errors
                break;
            }
        }
    }

    // A macro defined again with another body: a warning, and the new body holds from here on (Wave
    // keeps the old one, so the line is read again here and the macro defined anew).
    bool Redefine(Context& context, const wave::cpp_exception& e) {
        const std::string name = e.get_related_name();
        const std::string file = Named(e.file_name());
        const auto text = sources_.find(file);
        if (text == sources_.end() || e.line_no() == 0) return false;
        // The directive's logical line, continuations joined.
        const std::string& t = text->second;
        std::size_t at = 0;
        for (std::size_t l = 1; l < e.line_no() && at != std::string::npos; ++l) {
            at = t.find('\n', at);
            if (at != std::string::npos) ++at;
        }
        if (at == std::string::npos) return false;
        std::string line;
        for (std::size_t i = at; i < t.size() && t[i] != '\n'; ++i) {
            if (t[i] == '\\' && i + 1 < t.size() && (t[i + 1] == '\n' || t[i + 1] == '\r')) {
                i += t[i + 1] == '\r' && i + 2 < t.size() && t[i + 2] == '\n' ? 2 : 1;
                continue;
            }
            line += t[i];
        }
        const std::size_t define = line.find("define");
        const std::size_t start = define == std::string::npos ? define : line.find(name, define + 6);
        if (start == std::string::npos) return false;
        std::size_t end = start + name.size();
        if (end < line.size() && line[end] == '(') end = line.find(')', end);
        if (end == std::string::npos) return false;
        if (line[end] == ')') ++end;
        const std::string definition = line.substr(start, end - start) + "=" + (end < line.size() ? line.substr(end) : "");
        Pos pos{FileIndex(file), int(e.line_no()), int(start) + 1, int(name.size())};
        diag_.Warning(pos, "'" + name + "' macro redefined");
        const auto before = definitions_.find(name);
        if (before != definitions_.end()) {
            if (before->second.file < 0) diag_.Explain(before->second, "previous definition on the command line");
            else diag_.Explain(before->second, "previous definition is here");
        }
        try {
            context.remove_macro_definition(name);
            redefining_ = true;
            context.add_macro_definition(definition);
        } catch (const wave::cpp_exception&) {
        }
        redefining_ = false;
        definitions_[name] = pos;
        return true;
    }

    // #pragma pack_matrix(row_major | column_major) sets the default order of matrices from here on:
    // the parser sees it as a token of its own. Other pragmas change nothing here.
    void Pragma(Context& context, Context::iterator_type& it) {
        using namespace wave;
        const Pos at = PosOf(it->get_position());
        std::vector<Token> line;
        for (++it; it != context.end(); ++it) {
            const token_id id = token_id(*it);
            if (id == T_NEWLINE || id == T_CPPCOMMENT || IS_CATEGORY(id, EOFTokenType)) break;
            if (IS_CATEGORY(id, WhiteSpaceTokenType)) continue;
            Token t;
            t.text = it->get_value().c_str();
            t.pos = PosOf(it->get_position());
            line.push_back(t);
        }
        if (line.empty() || line[0].text != "pack_matrix") return;
        if (line.size() != 4 || line[1].text != "(" || line[3].text != ")" ||
            (line[2].text != "row_major" && line[2].text != "column_major")) {
            diag_.Error(line.size() > 2 ? line[2].pos : at, "pack_matrix takes row_major or column_major");
            return;
        }
        Token t = line[2];
        t.kind = Tok::Punct;
        t.text = line[2].text == "row_major" ? "#pack_rows" : "#pack_columns";
        t.lineStart = true;
        out_.push_back(t);
    }

    void Emit(const WaveToken& w, wave::token_id id, bool lineStart) {
        using namespace wave;
        Token t;
        t.pos = PosOf(w.get_position());
        lastPos_ = t.pos;
        t.text = w.get_value().c_str();
        t.pos.span = int(t.text.size());
        t.lineStart = lineStart;
        if (IS_CATEGORY(id, IdentifierTokenType) || IS_CATEGORY(id, KeywordTokenType) || IS_CATEGORY(id, BoolLiteralTokenType)) {
            t.kind = Tok::Identifier;
        } else if (IS_CATEGORY(id, IntegerLiteralTokenType) || IS_CATEGORY(id, FloatingLiteralTokenType) || id == T_PP_NUMBER) {
            t.kind = Tok::Number;
        } else if (id == T_STRINGLIT) {
            t.kind = Tok::String;
        } else if (IS_CATEGORY(id, OperatorTokenType) && id != T_PP_NUMBER) {
            t.kind = Tok::Punct;
        } else {
            diag_.Error(t.pos, "stray '" + t.text + "' in the source");
            return;
        }
        if (out_.size() >= kMaxTokens)
            throw Exceeded{"the source makes more than " + std::to_string(kMaxTokens) + " tokens after preprocessing"};
        out_.push_back(std::move(t));
    }

    // Wave's errors in this compiler's words. False when the error was already told.
    // What Wave names after the last colon of its description ("...: NAME").
    static std::string Detail(const std::string& d) {
        const std::size_t colon = d.rfind(": ");
        return colon == std::string::npos ? d : d.substr(colon + 2);
    }

    bool Report(const wave::cpp_exception& e) {
        using P = wave::preprocess_exception;
        Pos at = FromException(e);
        if (e.get_errorcode() == P::bad_include_file && silenceInclude_) {
            silenceInclude_ = false;
            return true;
        }
        std::string name = e.get_related_name();
        if (name.empty() || name == "<unknown>") name = Detail(e.description());
        std::string message = Description(e.description());
        switch (e.get_errorcode()) {
        case P::missing_matching_endif:
            message = "#if without #endif";
            if (!conditions_.empty()) at = conditions_.back();
            break;
        case P::missing_matching_if: message = "#else, #elif or #endif without #if"; break;
        case P::bad_include_file: message = "cannot open the included file \"" + name + "\""; break;
        case P::bad_include_statement: message = "#include needs a file name in quotes or <>"; break;
        case P::include_nesting_too_deep:
            message = "#include nested too deeply (more than " + std::to_string(kMaxIncludeDepth) + " files within files)";
            break;
        case P::division_by_zero: message = "division by zero in #if"; break;
        case P::too_few_macroarguments: message = "too few arguments to macro " + name; break;
        case P::too_many_macroarguments: message = "too many arguments to macro " + name; break;
        case P::improperly_terminated_macro: message = "unclosed argument list of a macro (missing ')')"; break;
        case P::macro_redefinition: message = "macro " + name + " redefined with another body (#undef it first)"; break;
        case P::ill_formed_directive: message = "unknown or malformed directive " + name; break;
        case P::ill_formed_expression: message = "bad #if expression: " + name; break;
        default: break;
        }
        diag_.Error(at, message);
        return true;
    }
    void Report(const wave::cpplexer::cpplexer_exception& e) {
        const std::string d = Description(e.description());
        diag_.Error(FromException(e), d.find("comment") != std::string::npos ? "unterminated comment (the file ends inside it)" : d);
    }

    // Without the severity Wave puts first.
    static std::string Description(const std::string& d) {
        for (const char* s : {"error: ", "warning: ", "fatal error: ", "remark: ", "fatal: "})
            if (d.compare(0, std::char_traits<char>::length(s), s) == 0) return d.substr(std::char_traits<char>::length(s));
        return d;
    }

    template <typename E>
    Pos FromException(const E& e) {
        const std::string file = Named(e.file_name());
        if (file.empty() || e.line_no() == 0) return lastPos_;
        return Pos{FileIndex(file), int(e.line_no()), int(e.column_no())};
    }

    std::vector<Token> Finish() {
        Token end;
        end.kind = Tok::End;
        end.pos = lastPos_;
        out_.push_back(end);
        return std::move(out_);
    }

    Pos lastDirective_;
    std::vector<Pos> conditions_;  // of the open #if groups
    const Options& options_;
    const FileReader& reader_;
    Diagnostics& diag_;
    std::vector<Token> out_;
    std::string main_, mainFull_;
    std::vector<std::string> stack_;  // the files being read, the current last
    std::map<std::string, int> fileIndex_;
    std::map<std::string, std::string> texts_;  // read by Locate, not yet taken
    std::map<std::string, std::string> sources_;  // every file read, for the lines of redefined macros
    std::map<std::string, Pos> definitions_;      // where each macro was defined (no file: the command line)
    bool commandLine_ = false, redefining_ = false;
    Pos lastPos_;
    Pos budgetPos_;  // where the budget that ran out was last spent
    int includes_ = 0;
    std::size_t includedBytes_ = 0;
    std::size_t sourceTokens_ = 0;
    bool silenceInclude_ = false;
    int nesting_ = 0;
    bool stop_ = false;  // a budget ran out
    bool inCondition_ = false;  // a #if or #elif is being expanded
    int conditionDepth_ = 0;
    std::size_t made_ = 0;
    std::vector<Frame> frames_;
};

template <typename ContextT, typename ExceptionT>
void Hooks::throw_exception(const ContextT& context, const ExceptionT& e) {
    // The context is the preprocessor's own, not const: Wave passes it so.
    if (owner_->Recover(const_cast<ContextT&>(context), e)) return;
    boost::throw_exception(e);
}

template <typename ContextT, typename TokenT, typename ParametersT, typename DefinitionT>
void Hooks::defined_macro(const ContextT&, const TokenT& name, bool, const ParametersT&, const DefinitionT&, bool) {
    Pos at = owner_->PosOf(name.get_position());
    at.span = int(name.get_value().size());
    owner_->Defined(name.get_value().c_str(), at);
}

template <typename ContextT, typename TokenT>
bool Hooks::found_directive(const ContextT&, const TokenT& directive) {
    owner_->Directive(wave::token_id(directive), owner_->PosOf(directive.get_position()));
    return false;
}

template <typename ContextT>
bool Hooks::found_include_directive(const ContextT& context, const std::string&, bool) {
    return owner_->Including(int(context.get_iteration_depth()));
}

template <typename ContextT>
bool Hooks::locate_include_file(ContextT&, std::string& path, bool system, const char*, std::string& dir, std::string& native) {
    if (!owner_->Locate(path, system, native, dir)) return false;
    path = native;  // what Wave passes on to opened_include_file
    return true;
}

template <typename ContextT>
void Hooks::opened_include_file(const ContextT&, const std::string&, const std::string& absolute, bool) {
    owner_->Opened(absolute);
}

template <typename ContextT>
void Hooks::returning_from_include_file(const ContextT&) {
    owner_->Returned();
}

template <typename ContextT, typename TokenT, typename ContainerT, typename IteratorT>
bool Hooks::expanding_function_like_macro(const ContextT&, const TokenT&, const std::vector<TokenT>&, const ContainerT& definition,
                                          const TokenT& call, const std::vector<ContainerT>& arguments, const IteratorT&,
                                          const IteratorT&) {
    std::size_t uses = 0, argument = 0;
    for (const auto& t : definition)
        if (IS_CATEGORY(wave::token_id(t), wave::ParameterTokenType) || IS_EXTCATEGORY(wave::token_id(t), wave::ExtParameterTokenType)) ++uses;
    for (const ContainerT& a : arguments) argument += a.size();  // __VA_ARGS__ may stand for all of them
    return owner_->Expanding(definition.size(), uses, argument, call);
}

template <typename ContextT, typename TokenT, typename ContainerT>
bool Hooks::expanding_object_like_macro(const ContextT&, const TokenT&, const ContainerT& definition, const TokenT& call) {
    return owner_->Expanding(definition.size(), 0, 0, call);
}

// Once a budget ran out, expansions under way come out empty, so that none grows any further: the
// lists are Wave's own, passed here as const.
template <typename ContextT, typename ContainerT>
void Hooks::expanded_macro(const ContextT&, const ContainerT& result) {
    owner_->Expanded(result.size());
    if (owner_->Stopped()) const_cast<ContainerT&>(result).clear();
}

template <typename ContextT, typename ContainerT>
void Hooks::rescanned_macro(const ContextT&, const ContainerT& result) {
    if (owner_->InCondition()) {
        auto at = result.begin();
        owner_->ConditionMacro(ConditionDepth([&](char& out) {
            for (; at != result.end(); ++at) {
                const wave::token_id id = wave::token_id(*at);
                out = id == wave::T_LEFTPAREN ? '(' : id == wave::T_QUESTION_MARK ? '?' : 0;
                if (out) {
                    ++at;
                    return true;
                }
            }
            return false;
        }));
    }
    owner_->Rescanned(result.size());
    if (owner_->Stopped()) const_cast<ContainerT&>(result).clear();
}

template <typename ContextT, typename ContainerT>
bool Hooks::found_error_directive(const ContextT&, const ContainerT& message) {
    std::string text;
    bool space = false;
    typename ContainerT::value_type::position_type at;
    bool first = true;
    for (const auto& t : message) {
        const wave::token_id id = wave::token_id(t);
        if (first) at = t.get_position();
        first = false;
        if (id == wave::T_NEWLINE || IS_CATEGORY(id, wave::EOFTokenType)) break;
        if (IS_CATEGORY(id, wave::WhiteSpaceTokenType)) {
            space = true;
            continue;
        }
        text += (space || text.empty() ? " " : "") + std::string(t.get_value().c_str());
        space = false;
    }
    owner_->ErrorDirective(text, at);
    return true;
}

template <typename IterContextT>
template <typename PositionT>
void IncludedText::inner<IterContextT>::init_iterators(IterContextT& context, const PositionT&, wave::language_support language) {
    using Iterator = typename IterContextT::iterator_type;
    context.instring = context.ctx.get_hooks().owner_->Take(context.filename.c_str());
    context.first = Iterator(context.instring.begin(), context.instring.end(), PositionT(context.filename), language);
    context.last = Iterator();
}

}  // namespace

std::vector<Token> Preprocess(const std::string& path, const std::string& source, const Options& options,
                              const FileReader& reader, Diagnostics& diagnostics) {
    if (source.size() > kMaxSourceBytes) {
        diagnostics.files.push_back(path);
        diagnostics.Error(Pos{0, 0, 0}, "the source is larger than the " + std::to_string(kMaxSourceBytes >> 20) + " MiB a shader may have");
        Token end;
        end.pos = Pos{0, 1, 1};
        return {end};
    }
    Preprocessor p(options, reader, diagnostics);
    return p.Run(path, source);
}

}  // namespace standin::hlsl
