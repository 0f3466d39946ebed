// The stages of a compilation, each stopping the run when the one before it reported errors, and
// the diagnostics as the user reads them.
#include "compiler.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <map>
#include <new>
#include <set>
#include <tuple>
#include <utility>

#include "assembler.h"
#include "ir.h"

namespace standin::hlsl {

// Takes shader source through preprocessing, parsing, checking, lowering and emission, then
// assembles the generated text into tokens. The stages report into one Diagnostics object, which
// drops repeats and limits the amount; Finish then sorts the messages, adds include chains and
// source lines, and copies them into the Result. Compile supplies a thread with a large stack,
// CompileGuarded turns exceptions into messages, and CompileChecked runs the stages. Preprocessed
// stops after the first stage and rebuilds text from its tokens. The formatting functions work on
// finished messages only, since they need the source lines that Finish fills in.
bool Diagnostics::Add(const Pos& pos, const std::string& message, Severity severity) {
    // False tells the caller that the message was dropped, so that its notes are dropped as well.
    // Warnings stop at 100, while errors are still taken until Full() holds.
    if (Full() || (warnings_ >= 100 && severity == Severity::Warning)) return false;
    Diagnostic d;
    if (pos.file >= 0 && pos.file < int(files.size())) d.file = files[std::size_t(pos.file)];
    d.line = pos.line;
    d.column = pos.column;
    d.length = pos.span;
    d.message = message;
    d.severity = severity;
    // A repeat has the same severity, place and text; the length of the marked span is not
    // compared.
    for (const Diagnostic& o : list)
        if (o.severity == d.severity && o.line == d.line && o.column == d.column && o.file == d.file && o.message == d.message)
            return false;
    list.push_back(d);
    if (severity == Severity::Error) ++errors_;
    else ++warnings_;
    return true;
}

void Diagnostics::Error(const Pos& pos, const std::string& message) {
    dropNotes_ = !Add(pos, message, Severity::Error);
    // The count restarts with each message, so each has its own allowance of notes in Explain.
    notes_ = 0;
}

void Diagnostics::Warning(const Pos& pos, const std::string& message) {
    // Raised before Add, so it counts as an error and the limit of 100 warnings does not apply to
    // it.
    if (warningsAsErrors) dropNotes_ = !Add(pos, message + " [-Werror]", Severity::Error);
    else dropNotes_ = !Add(pos, message, Severity::Warning);
    notes_ = 0;
}

// These remarks go to a list of their own, so they are not taken for notes on whichever message
// came before them.
void Diagnostics::Note(const Pos& pos, const std::string& message) {
    if (notes.size() >= 100) return;
    Diagnostic d;
    d.severity = Severity::Note;
    if (pos.file >= 0 && pos.file < int(files.size())) d.file = files[std::size_t(pos.file)];
    d.line = pos.line;
    d.column = pos.column;
    d.length = pos.span;
    d.message = message;
    for (const Diagnostic& o : notes)  // the functions nothing calls see the globals again
        if (o.line == d.line && o.column == d.column && o.file == d.file && o.message == d.message) return;
    notes.push_back(d);
}

// Adds a note to the latest Error or Warning and must be called right after it, because Sort ties
// a note to the message before it in the list. If that message was dropped the note is dropped
// too, or it would end up under an unrelated one.
void Diagnostics::Explain(const Pos& pos, const std::string& message) {
    constexpr int kMaxNotes = 16;  // of one message: enough candidates to see the pattern
    if (dropNotes_ || list.empty() || ++notes_ > kMaxNotes) return;
    Diagnostic d;
    if (pos.file >= 0 && pos.file < int(files.size())) d.file = files[std::size_t(pos.file)];
    d.line = pos.line;
    d.column = pos.column;
    d.length = pos.span;
    d.message = message;
    d.severity = Severity::Note;
    list.push_back(d);
}

std::string FormatDiagnostic(const Diagnostic& d) {
    std::string place = d.file;
    if (d.line > 0) place += (place.empty() ? "" : ":") + std::to_string(d.line) + ":" + std::to_string(d.column);
    const char* kind = d.severity == Severity::Error ? "error: " : d.severity == Severity::Warning ? "warning: " : "note: ";
    return (place.empty() ? "" : place + ": ") + kind + d.message;
}

std::string FormatWithSource(const Diagnostic& d) {
    std::string text;
    for (const std::string& from : d.includedFrom) text += "In file included from " + from + ":\n";
    text += FormatDiagnostic(d) + "\n";
    if (d.line <= 0 || d.column <= 0 || d.sourceLine.empty()) return text;
    // Tabs become spaces to the next multiple of 8 and a UTF-8 character takes one column, in both lines.
    std::string shown, marks;
    // Columns are 1-based byte positions. Column 5 with length 3 gives start 4 and end 7: a caret
    // under byte 4 and tildes under bytes 5 and 6. A length of 0 is raised to 1, which leaves the
    // caret alone.
    const std::size_t start = std::size_t(d.column - 1), end = start + std::size_t(std::max(d.length, 1));
    std::size_t columns = 0;
    for (std::size_t i = 0; i < d.sourceLine.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(d.sourceLine[i]);
        // The later bytes of a UTF-8 character are copied without a column or a mark, which keeps
        // the two lines in step.
        if ((c & 0xC0) == 0x80) {
            shown += char(c);
            continue;
        }
        // After 3 columns a tab is 8 - 3 = 5 wide; after 8 columns it takes a full 8.
        const std::size_t width = c == '\t' ? 8 - columns % 8 : 1;
        columns += width;
        if (c == '\t') shown.append(width, ' ');
        else shown += c < 0x20 || c == 0x7F ? ' ' : char(c);
        const char mark = i == start ? '^' : i > start && i < end ? '~' : ' ';
        marks += mark;
        // A marked tab is underlined over its whole width, so the marks stay as long as the
        // columns shown.
        marks.append(width - 1, mark == ' ' ? ' ' : '~');
    }
    if (start >= d.sourceLine.size()) {
        // Just past the end of the line, where a missing ';' goes.
        marks.append(columns - marks.size(), ' ');
        marks += '^';
    }
    while (!marks.empty() && marks.back() == ' ') marks.pop_back();
    return text + shown + "\n" + marks + "\n";
}

std::string Report(const Result& result) {
    std::string text;
    std::string file;
    for (Diagnostic d : result.diagnostics) {
        // The chain of includes once for messages that follow each other in one file.
        if (d.file == file) d.includedFrom.clear();
        // Only errors and warnings set the current file. A note that points into another file does
        // not make the next message repeat its include chain.
        if (d.severity != Severity::Note) file = d.file;
        text += FormatWithSource(d);
    }
    const int errors = int(result.errors.size()), warnings = result.warnings;
    auto count = [](int n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); };
    if (errors && warnings) text += count(errors, "error") + " and " + count(warnings, "warning") + " generated.\n";
    else if (errors) text += count(errors, "error") + " generated.\n";
    else if (warnings) text += count(warnings, "warning") + " generated.\n";
    return text;
}

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// A text shorter than three bytes compares as different and comes back unchanged.
std::string WithoutMark(const std::string& text) { return text.compare(0, 3, kByteOrderMark) == 0 ? text.substr(3) : text; }

// The files a compilation read: what each holds (for the lines under the messages) and which were included.
struct Sources {
    std::map<std::string, std::string> texts;
    std::vector<std::string> includes;
    std::set<std::string> seen;

    FileReader Reader(const FileReader& reader) {
        // The returned function holds this object and the reader by reference, so both must
        // outlive it.
        return [this, &reader](const std::string& path, std::string& text) {
            if (!reader(path, text)) return false;
            text = WithoutMark(text);
            // emplace keeps the first text when a path is read again, and seen lists each path in
            // includes once, in the order of first reading.
            texts.emplace(path, text);
            if (seen.insert(path).second) includes.push_back(path);
            return true;
        };
    }

    // Finds a 1-based line by stepping over the newlines before it. An unknown file or a line past
    // the end gives an empty string, which FormatWithSource takes as nothing to quote.
    std::string Line(const std::string& file, int line) const {
        const auto f = texts.find(file);
        if (f == texts.end() || line <= 0) return "";
        const std::string& t = f->second;
        std::size_t at = 0;
        for (int l = 1; l < line; ++l) {
            at = t.find('\n', at);
            if (at == std::string::npos) return "";
            ++at;
        }
        std::size_t end = t.find('\n', at);
        if (end == std::string::npos) end = t.size();
        // With CRLF line ends the carriage return is not part of the line.
        if (end > at && t[end - 1] == '\r') --end;
        return end - at > 4096 ? "" : t.substr(at, end - at);  // a line too long to show is not shown
    }
};

// An error about the whole file.
Diagnostic Whole(const std::string& file, const std::string& message) {
    Diagnostic d;
    d.file = file;
    d.message = message;
    return d;
}

bool KnownTarget(const std::string& t) { return t == "vs_2_0" || t == "vs_3_0" || t == "ps_2_0" || t == "ps_3_0"; }

// In the order of the files as first read and of their lines; a note stays after its error.
// Remarks that stand alone (diag.notes) join them as messages of their own.
void Sort(Diagnostics& diag) {
    std::vector<std::vector<Diagnostic>> groups;
    for (Diagnostic& d : diag.list) {
        // An error or warning opens a group and the notes after it join that group, so sorting
        // whole groups cannot part them. A note at the very start has nothing to join and opens
        // its own.
        if (d.severity != Severity::Note || groups.empty()) groups.emplace_back();
        groups.back().push_back(std::move(d));
    }
    for (const Diagnostic& d : diag.notes) groups.push_back({d});
    // Where the message is in the text as read: the places of the #include directives that led to
    // its file, outermost first, then its own; messages about no place last.
    auto key = [&](const std::vector<Diagnostic>& g) {
        const Diagnostic& d = g.front();
        std::vector<std::pair<int, int>> at;
        if (d.line <= 0) return std::make_pair(1, at);
        at.push_back({d.line, d.column});
        long file = long(std::find(diag.files.begin(), diag.files.end(), d.file) - diag.files.begin());
        // The bound ends the walk even if the include records should lead round in a circle.
        for (int depth = 0; depth < 64; ++depth) {
            const auto from = diag.includedFrom.find(int(file));
            if (from == diag.includedFrom.end() || from->second.file < 0) break;
            at.push_back({from->second.line, from->second.column});
            file = from->second.file;
        }
        std::reverse(at.begin(), at.end());
        return std::make_pair(0, at);
    };
    std::vector<std::pair<int, std::vector<std::pair<int, int>>>> keys;
    for (const auto& g : groups) keys.push_back(key(g));
    std::vector<std::size_t> order(groups.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorting indexes leaves keys and groups matched while the order is worked out. The sort is
    // stable, so messages at the same place stay in the order they were reported.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<std::vector<Diagnostic>> sorted;
    for (std::size_t i : order) sorted.push_back(std::move(groups[i]));
    groups = std::move(sorted);
    diag.list.clear();
    for (auto& g : groups)
        for (Diagnostic& d : g) diag.list.push_back(std::move(d));
}

// The chain of #include directives that led to a file, outermost first.
std::vector<std::string> IncludedFrom(const Diagnostics& diag, const std::string& file) {
    std::vector<std::string> chain;
    auto index = std::find(diag.files.begin(), diag.files.end(), file);
    // Each step goes from a file to the one whose #include brought it in, until a file has no such
    // record. Putting each place at the front leaves the outermost first.
    while (index != diag.files.end() && chain.size() < 64) {
        const auto from = diag.includedFrom.find(int(index - diag.files.begin()));
        if (from == diag.includedFrom.end() || from->second.file < 0 || from->second.file >= int(diag.files.size())) break;
        const std::string& outer = diag.files[std::size_t(from->second.file)];
        chain.insert(chain.begin(), outer + ":" + std::to_string(from->second.line));
        index = diag.files.begin() + from->second.file;
    }
    return chain;
}

void Finish(Result& result, Diagnostics& diag, const Sources& sources, const std::string& path) {
    // Sorted before anything is copied, so that errors and diagnostics in the result follow the
    // order of the source.
    Sort(diag);
    for (Diagnostic& d : diag.list) {
        if (d.severity != Severity::Note && d.line > 0) d.includedFrom = IncludedFrom(diag, d.file);
        // Only a message with neither file nor line is given the main file's path.
        if (d.file.empty() && d.line == 0 && d.severity != Severity::Note) d.file = path;
        d.sourceLine = sources.Line(d.file, d.line);
        if (d.severity == Severity::Error) result.errors.push_back(d);
        if (d.severity == Severity::Warning) ++result.warnings;
    }
    result.diagnostics = diag.list;
    // Sort copied these remarks into the list instead of moving them, so they are still whole here
    // and can be returned separately as well.
    for (Diagnostic& d : diag.notes) {
        if (d.file.empty() && d.line == 0) d.file = path;
        d.sourceLine = sources.Line(d.file, d.line);
        result.notes.push_back(d);
    }
    result.includes = sources.includes;
}

Result CompileChecked(const std::string& path, const std::string& source, const Options& options, const FileReader& reader) {
    Result result;
    Diagnostics diag;
    diag.warningsAsErrors = options.warningsAsErrors;
    Shader shader;
    const std::string& t = options.target;
    // Checked first because the lines below read the target by character position. This return
    // bypasses Finish, so diagnostics is filled by hand.
    if (!KnownTarget(t)) {
        result.errors.push_back(Whole("", "unknown target '" + t + "' (expected vs_2_0, vs_3_0, ps_2_0 or ps_3_0)"));
        result.diagnostics = result.errors;
        return result;
    }
    shader.target = t;
    shader.debug = options.debug;
    shader.pixel = t[0] == 'p';
    // For "vs_3_0" the first character makes pixel false and the fourth, '3', gives major 3.
    shader.major = t[3] - '0';

    Sources sources;
    const std::string text = WithoutMark(source);
    // Stored so that messages can quote the main file; it is not added to includes, which holds
    // only files that came through the reader.
    sources.texts[path] = text;
    std::vector<Token> tokens = Preprocess(path, text, options, sources.Reader(reader), diag);
    if (options.rowMajor && !tokens.empty()) {
        // As if the file began with #pragma pack_matrix(row_major).
        Token pack = tokens.front();
        pack.kind = Tok::Punct;
        pack.text = "#pack_rows";
        tokens.insert(tokens.begin(), pack);
    }
    Module module;
    if (!diag.Any()) {
        Parse(tokens, module, diag);
        // The parser recovers: what it could read is checked as well.
        CheckSource(module, diag);
        Lower(module, options, shader, diag);
    }
    std::vector<constants::Constant> table;
    if (!diag.Any()) Emit(shader, result.assembly, result.instructions, table, diag);
    // Runs whether or not the stages succeeded, since warnings and remarks are returned in both
    // cases.
    Finish(result, diag, sources, path);
    // A warning raised to an error counts here too: with warningsAsErrors, one unused variable is
    // enough to end without tokens.
    if (!result.errors.empty()) return result;

    assembler::Options assemble;
    assemble.creator = kCreator;
    assemble.constants = table;
    const assembler::Result assembled = assembler::Assemble(result.assembly, assemble);
    for (const assembler::Diagnostic& d : assembled.errors)
        result.errors.push_back(
            Whole(path, "internal error: the generated code was refused (line " + std::to_string(d.line) + ": " + d.message + ")"));
    if (!result.errors.empty()) {
        // Finish has already run, so these late errors must be added to diagnostics here. The list
        // of errors was empty before the loop, and the range covers just those the assembler
        // reported.
        result.diagnostics.insert(result.diagnostics.end(), result.errors.end() - long(assembled.errors.size()), result.errors.end());
        return result;
    }
    result.tokens = assembled.tokens;
    result.constants = assembled.constants;
    return result;
}

// Every stage reports its errors; what still escapes (memory running out) is told the same way.
Result CompileGuarded(const std::string& path, const std::string& source, const Options& options, const FileReader& reader) {
    try {
        return CompileChecked(path, source, options, reader);
    } catch (const std::bad_alloc&) {
        // Messages collected before the exception are lost with the unfinished result; the new one
        // holds this error alone.
        Result r;
        r.errors.push_back(Whole(path, "internal error: out of memory"));
        r.diagnostics = r.errors;
        return r;
    } catch (const std::exception& e) {
        Result r;
        r.errors.push_back(Whole(path, std::string("internal error: ") + e.what()));
        r.diagnostics = r.errors;
        return r;
    }
}

// The stages recurse as deeply as the code nests, within their limits; with the sanitizers' larger
// frames those limits need more than a default stack, so they run on a thread with a stack of its own.
constexpr std::size_t kStackBytes = std::size_t(64) << 20;

// What Compile shares with its thread. The references point to Compile's own parameters and stay
// valid because it joins the thread before it returns. The join also makes the result ready to
// read without a lock.
struct Job {
    const std::string& path;
    const std::string& source;
    const Options& options;
    const FileReader& reader;
    Result result;
};

// Goes through CompileGuarded because a standard exception that left a thread's start function
// would end the whole program.
void* RunJob(void* job) {
    Job& j = *static_cast<Job*>(job);
    j.result = CompileGuarded(j.path, j.source, j.options, j.reader);
    return nullptr;
}

}  // namespace

Result Compile(const std::string& path, const std::string& source, const Options& options, const FileReader& reader) {
    Job job{path, source, options, reader, {}};
    pthread_attr_t attributes;
    pthread_t thread;
    bool started = false;
    if (pthread_attr_init(&attributes) == 0) {
        // The thread is created only if the stack size was accepted; otherwise started stays false
        // and the work is done on the calling thread.
        started = pthread_attr_setstacksize(&attributes, kStackBytes) == 0 && pthread_create(&thread, &attributes, RunJob, &job) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (!started) return CompileGuarded(path, source, options, reader);  // no thread to be had: this one's stack
    pthread_join(thread, nullptr);
    // A member of a local object is not moved by a plain return, so without std::move the whole
    // result would be copied.
    return std::move(job.result);
}

// Gives the preprocessed source back as text that can be read on its own. On errors the text is
// left empty and the result holds the messages; tokens are not filled in either way.
Result Preprocessed(const std::string& path, const std::string& source, const Options& options, std::string& text,
                    const FileReader& reader) {
    Result result;
    Diagnostics diag;
    Sources sources;
    const std::string stripped = WithoutMark(source);
    sources.texts[path] = stripped;
    const std::vector<Token> tokens = Preprocess(path, stripped, options, sources.Reader(reader), diag);
    Finish(result, diag, sources, path);
    text.clear();
    if (!result.errors.empty()) return result;
    // Tokens keep their lines: blank lines fill short gaps, a #line comment marks a jump or another file.
    int file = -2, line = 0;
    for (const Token& tok : tokens) {
        if (tok.kind == Tok::End) break;
        if (tok.text == "#pack_rows" || tok.text == "#pack_columns") {
            text += std::string(line ? "\n" : "") + "#pragma pack_matrix(" + (tok.text == "#pack_rows" ? "row_major" : "column_major") + ")\n";
            line = tok.pos.line + 1;
            file = tok.pos.file;
            continue;
        }
        if (tok.pos.file != file || tok.pos.line < line || tok.pos.line > line + 8) {
            if (!text.empty()) text += "\n";
            const std::string name = tok.pos.file >= 0 && tok.pos.file < int(diag.files.size()) ? diag.files[std::size_t(tok.pos.file)] : path;
            text += "#line " + std::to_string(tok.pos.line) + " \"" + name + "\"\n";
            file = tok.pos.file;
            line = tok.pos.line;
        } else if (tok.pos.line > line) {
            text.append(std::size_t(tok.pos.line - line), '\n');
            line = tok.pos.line;
        } else if (!text.empty() && text.back() != '\n') {
            // Tokens on one line are parted by a single space, whatever the source had between
            // them; at the start of a line none is added.
            text += ' ';
        }
        text += tok.text;
    }
    if (!text.empty()) text += "\n";
    return result;
}

}  // namespace standin::hlsl
