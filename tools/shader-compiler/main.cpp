// shader-compiler: HLSL to Direct3D 9 bytecode with a constant table.
//
// The command line takes our spellings (-T, -o, -S, -M) and the platform compiler's (/T, /Fo, /Fc,
// /Fh, /P, /WX, ...), with '/' or '-', the value joined (/Tps_3_0, -Emain), after a colon (/Fo:x)
// or as the next argument. getopt_long and CLI11 take neither '/' nor a value joined to a
// multi-letter option, so the options are matched here, from one table.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "arguments.h"
#include "assembler.h"
#include "compiler.h"

namespace {

namespace fs = std::filesystem;

// Turns the command line into one compiler run and writes what it gives. Expand first flattens
// @FILE arguments into a plain list, main matches each entry against the option tables, and Apply
// records its meaning in one Settings, which the later steps read. After the checks of the whole
// command line, the source goes either through Compile or, for -M and /P, through Preprocessed.
// The report comes out before any result, and an error in the input ends the run there, so
// dependencies, preprocessed text, bytecode, listing and header are written just for input without
// errors. The enum holds the exit statuses of those steps.
enum Exit { kOk = 0, kInputErrors = 1, kFileError = tools::kFileExit };

// Kept by hand beside kSpellings, kLongs and Apply: an option added there shows up in the help
// when its line is added here too.
const char* const kUsageText =
    "usage: shader-compiler [options] INPUT -T TARGET -o OUTPUT\n"
    "\n"
    "Compiles an HLSL shader (shader models 2.0 and 3.0) into Direct3D 9 bytecode with its\n"
    "constant table.\n"
    "\n"
    "options (the platform compiler's spelling after the comma):\n"
    "  -T, /T TARGET        vs_2_0, vs_3_0, ps_2_0 or ps_3_0 (required to compile)\n"
    "  -E, /E NAME          the entry function (default: main)\n"
    "  -o, /Fo FILE         write the bytecode to FILE\n"
    "  -S, --assembly       write assembly to the -o file instead, which shader-assembler turns\n"
    "                       into the same bytes\n"
    "  /Fc FILE             write that assembly to FILE as well\n"
    "  /Fh FILE             write the bytecode as a C header with a byte array\n"
    "  /Vn NAME             the array's name in the header (default: g_ENTRY)\n"
    "  -D, /D NAME[=VALUE]  define a macro (VALUE defaults to 1)\n"
    "  -I, /I DIR           look for #include files in DIR as well\n"
    "  /P FILE              preprocess only, into FILE\n"
    "  /Fe FILE             write the errors and warnings to FILE as well\n"
    "  @FILE                read more options from FILE\n"
    "  -M                   write the dependencies only (to the -MF file or standard output)\n"
    "  -MF FILE             write the dependencies, as a make rule, to FILE\n"
    "  -MT NAME             the rule's target (default: the first output)\n"
    "  -Werror, /WX         treat warnings as errors\n"
    "  -g, /Zi              debug information\n"
    "  /Od, /O0 ... /O3     optimisation level\n"
    "  /Gfa, /Gfp           shader model 3 loops and ifs without an attribute: unrolled and flattened\n"
    "                       where they can be, or loops and branches where they can be\n"
    "  /Zpr, /Zpc           matrices without an order are row-major, column-major (the default)\n"
    "  /nologo              accepted; nothing is printed before the work\n"
    "  -h, --help, /?       show this text\n"
    "  --version            show the version\n"
    "\n"
    "Values may be joined (-Tps_3_0, /Foout.pso, /Fo:out.pso). An argument that starts with '/'\n"
    "is a file when it names one, or when it is no option and has another '/'; '--' ends the\n"
    "options. '-' for INPUT reads standard input, for an output file writes standard output.\n"
    "Errors and warnings are reported as FILE:LINE:COLUMN: error: MESSAGE with the source line,\n"
    "all of them, then their count.\n"
    "\n"
    "exit status: 0 written, 1 errors in the input, 2 bad command line, 3 a file could not be read or written\n";

const char kTool[] = "shader-compiler";

using tools::InputName;
using tools::OutputName;
using tools::WriteOutputOrSay;

// One value per meaning, not per spelling: -Werror and /WX both become Werror, and /Od to /O3 all
// become Optimize, where Apply reads the level from the spelling.
enum class Opt {
    Target, Entry, Output, Assembly, Listing, Header, ArrayName, Define, Include, Preprocess, Depend, DependFile,
    DependTarget, ErrorFile, Werror, Debug, Optimize, RowMajor, ColumnMajor, NoLogo, Help, AvoidFlow, PreferFlow
};

// One row of the short option table. A row whose value flag is false matches the exact word alone,
// while one with a value also matches as a prefix, the rest of the argument being the value.
struct Spelling {
    const char* name;  // without its '-' or '/'
    Opt opt;
    bool value;
    bool slash;  // also written with '/'
};

// Longer names first, so that a joined value is never taken for part of a name (-MF before -M).
const Spelling kSpellings[] = {
    {"nologo", Opt::NoLogo, false, true},    {"Werror", Opt::Werror, false, false},   {"help", Opt::Help, false, true},
    {"Gfa", Opt::AvoidFlow, false, true},    {"Gfp", Opt::PreferFlow, false, true},
    {"Zpr", Opt::RowMajor, false, true},     {"Zpc", Opt::ColumnMajor, false, true},  {"MF", Opt::DependFile, true, false},
    {"MT", Opt::DependTarget, true, false},  {"Fo", Opt::Output, true, true},         {"Fc", Opt::Listing, true, true},
    {"Fh", Opt::Header, true, true},         {"Fe", Opt::ErrorFile, true, true},      {"Vn", Opt::ArrayName, true, true},
    {"Zi", Opt::Debug, false, true},         {"WX", Opt::Werror, false, true},        {"Od", Opt::Optimize, false, true},
    {"O0", Opt::Optimize, false, true},      {"O1", Opt::Optimize, false, true},      {"O2", Opt::Optimize, false, true},
    {"O3", Opt::Optimize, false, true},      {"T", Opt::Target, true, true},          {"E", Opt::Entry, true, true},
    {"o", Opt::Output, true, false},         {"S", Opt::Assembly, false, false},      {"D", Opt::Define, true, true},
    {"I", Opt::Include, true, true},         {"P", Opt::Preprocess, true, true},      {"M", Opt::Depend, false, false},
    {"g", Opt::Debug, false, false},         {"h", Opt::Help, false, false},          {"?", Opt::Help, false, true},
};

// A long option, name and dashes included. It is matched whole, and its value follows '=' or is
// the next argument; the ':' and the directly joined form belong to the short table.
struct Long {
    const char* name;
    Opt opt;
    bool value;
};
const Long kLongs[] = {{"--target", Opt::Target, true}, {"--entry", Opt::Entry, true},       {"--output", Opt::Output, true},
                       {"--assembly", Opt::Assembly, false}, {"--help", Opt::Help, false}};

// Everything the command line asked for. An empty string means that the option was not given,
// which works because main refuses empty option values before Apply stores them. "-" stands for
// standard input or output.
struct Settings {
    std::string input, object, listing, header, arrayName, preprocessed, depends, dependTarget, errorFile;
    bool assembly = false, dependOnly = false;
    standin::hlsl::Options options;
};

// Applies one option; "" or the usage problem.
std::string Apply(Settings& s, Opt opt, const std::string& spelled, const std::string& value) {
    // Stores a file name the first time and refuses a second one, even the same name again. The
    // field itself is the "already given" mark. Options stored without it, such as the target and
    // the entry, take the last value given.
    auto once = [&](std::string& field, const char* what) -> std::string {
        if (!field.empty()) return std::string("more than one ") + what + " (" + field + ", " + value + ")";
        field = value;
        return "";
    };
    switch (opt) {
    case Opt::Target: s.options.target = value; return "";
    case Opt::Entry: s.options.entry = value; return "";
    case Opt::Output: return once(s.object, "output file");
    case Opt::Assembly: s.assembly = true; return "";
    case Opt::Listing: return once(s.listing, "listing file");
    case Opt::Header: return once(s.header, "header file");
    case Opt::ArrayName: {
        // The header declares it: a C name.
        bool ok = !std::isdigit(static_cast<unsigned char>(value[0]));
        // Letters, digits and '_' pass, and the first character was already checked not to be a
        // digit: g_blur2 is taken, 2blur and blur-h are not.
        for (char c : value) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
        if (!ok) return spelled + " needs a C name, not '" + value + "'";
        s.arrayName = value;
        return "";
    }
    case Opt::Preprocess: return once(s.preprocessed, "preprocessed file");
    case Opt::Depend: s.dependOnly = true; return "";
    case Opt::DependFile: return once(s.depends, "dependency file");
    case Opt::DependTarget: s.dependTarget = value; return "";
    case Opt::ErrorFile: return once(s.errorFile, "error file");
    case Opt::Werror: s.options.warningsAsErrors = true; return "";
    case Opt::Debug: s.options.debug = true; return "";
    case Opt::AvoidFlow: s.options.flowControl = standin::hlsl::Options::FlowControl::Avoid; return "";
    case Opt::PreferFlow: s.options.flowControl = standin::hlsl::Options::FlowControl::Prefer; return "";
    // The level is the last character of the spelling: /Od gives 0, and /O3 gives '3' - '0' = 3. A
    // new optimisation spelling has to end in the same way.
    case Opt::Optimize: s.options.optimization = spelled.back() == 'd' ? 0 : spelled.back() - '0'; return "";
    case Opt::RowMajor: s.options.rowMajor = true; return "";
    // /Zpr and /Zpc write the same flag, so the later one on the command line wins.
    case Opt::ColumnMajor: s.options.rowMajor = false; return "";
    case Opt::NoLogo: return "";
    case Opt::Include: s.options.includeDirs.push_back(value); return "";
    case Opt::Define: {
        // Split at the first '=': A becomes 1, A= becomes empty text, and A=x=y defines A as x=y.
        // When there is no '=', equals is npos and substr takes the whole value as the name.
        const std::size_t equals = value.find('=');
        const std::string name = value.substr(0, equals);
        if (name.empty()) return spelled + " needs a macro name";
        s.options.defines.push_back({name, equals == std::string::npos ? "1" : value.substr(equals + 1)});
        return "";
    }
    // main prints the help and leaves before it would call Apply, so there is nothing to record;
    // the case keeps the switch complete.
    case Opt::Help: return "";
    }
    return "";
}

// A make rule: the target, then every file read. Spaces and '#' escaped, '$' doubled.
std::string Rule(const std::string& target, const std::vector<std::string>& files) {
    auto escape = [](const std::string& path) {
        std::string e;
        for (char c : path) {
            if (c == ' ' || c == '#') e += '\\';
            if (c == '$') e += '$';
            e += c;
        }
        return e;
    };
    std::string text = escape(target) + ":";
    // Each file goes on a line of its own, the backslash before the line break continuing the
    // rule. With no files the rule is just the target and its colon.
    for (const std::string& f : files) text += " \\\n  " + escape(f);
    return text + "\n";
}

// Builds the text of the C header: a comment line saying what was compiled, then the bytes as an
// array, twelve to a line. The name must already be a valid C name, as it is pasted in unchanged.
std::string Header(const std::string& bytes, const std::string& name, const Settings& s) {
    std::string text = "// " + InputName(s.input) + " compiled for " + s.options.target + ", entry " + s.options.entry;
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';  // one comment line, whatever the file is called
    text += "\n";
    text += "const unsigned char " + name + "[] = {";
    char hex[8];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Through unsigned char, because a plain char may be signed: byte 0x80 would otherwise
        // widen to a negative int and print as 0xffffff80, more than the buffer holds.
        std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(bytes[i]));
        // Index 0, 12, 24 and so on start a new line, the others follow after a space. The comma
        // is left out after the last byte.
        text += std::string(i % 12 == 0 ? "\n    " : " ") + hex + (i + 1 < bytes.size() ? "," : "");
    }
    return text + "\n};\n";
}

// The platform's options may start with '/', as a path does: an existing file is a file.
bool IsSlashOption(const std::string& arg) {
    // A lone "/" is no option. The test for an existing file comes before any look at the option
    // table, so a file that is really there wins even when its path reads like an option, such as
    // /Tmp.
    if (arg.size() < 2 || arg[0] != '/') return false;
    // With an error code exists does not throw: a path that cannot be looked at counts as absent,
    // and the argument is then tried as an option.
    std::error_code ignored;
    return !std::filesystem::exists(arg, ignored);
}

}  // namespace

// The arguments with each @FILE replaced by the options in it: words apart by white space, a
// "quoted" word taken whole. "" or the problem.
std::string Expand(int argc, char** argv, std::vector<std::string>& out) {
    constexpr std::size_t kMaxResponseFile = 1 << 20;
    bool ended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // After "--" an argument such as @name is a plain file name and is no longer opened. The
        // "--" itself is passed on, since main needs it as well.
        ended = ended || arg == "--";
        if (ended || arg.size() < 2 || arg[0] != '@') {
            out.push_back(arg);
            continue;
        }
        std::string text, problem;
        const std::string path = arg.substr(1);
        std::error_code error;
        // The size is asked before reading, so that an oversized regular file is refused without
        // being loaded.
        if (fs::is_regular_file(path, error) && fs::file_size(path, error) > kMaxResponseFile)
            return "the response file " + path + " is larger than 1 MiB";
        if (!tools::ReadInput(path, text, problem)) return "cannot read the response file " + path + " (" + problem + ")";
        std::string word;
        bool inWord = false, quoted = false;
        // The added line break ends the last word of a file that does not finish with white space;
        // otherwise that word would be lost. Words go straight into the list, so an @name inside a
        // response file is not expanded again.
        for (char c : text + "\n") {
            if (c == '"') {
                // A quote toggles the state and is dropped, also in the middle of a word: /Fo"my
                // out.pso" gives the single word /Fomy out.pso.
                quoted = !quoted;
                // Marks a word as begun even if nothing stands between the quotes, so "" yields an
                // empty argument rather than none.
                inWord = true;
            } else if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
                if (inWord) out.push_back(word);
                word.clear();
                inWord = false;
            } else {
                word += c;
                inWord = true;
            }
        }
        if (quoted) return "an unclosed quote in the response file " + path;
    }
    return "";
}

// Works in a fixed order: read all options, check them against each other, read the source,
// compile or preprocess, report, then write. Command line problems are thus found before any file
// but a response file is read.
int main(int argc, char** argv) {
    std::vector<std::string> args;
    const std::string expanded = Expand(argc, argv, args);
    if (!expanded.empty()) return tools::UsageError(kTool, expanded);
    Settings s;
    bool ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string arg = args[i];
        // A single "-" is not an option but standard input, hence the length test. After "--"
        // nothing is an option any more.
        const bool dash = !ended && arg.size() > 1 && arg[0] == '-';
        if (!ended && arg == "--") {
            ended = true;
            continue;
        }
        // Whatever is neither a dash option nor a slash option is the input, and there can be one.
        // After "--" this branch takes every argument.
        if (!dash && !(!ended && IsSlashOption(arg))) {
            if (!s.input.empty()) return tools::UsageError(kTool, "more than one input file (" + s.input + ", " + arg + ")");
            s.input = arg;
            continue;
        }
        if (arg == "--version") {
            // Answers at once and ignores the arguments after it. Output is buffered, so a failed
            // write may only show when it is flushed; the result of the flush decides the exit
            // status.
            std::printf("%s (demo) %s\n", kTool, tools::kVersion);
            return std::fflush(stdout) == 0 ? kOk : 1;
        }
        Opt opt = Opt::Help;
        bool takesValue = false, found = false, joined = false;
        std::string value, spelled;
        if (arg.compare(0, 2, "--") == 0) {
            // --entry=main and --entry main are both taken. Without '=' the position is npos, and
            // the whole argument is the name.
            const std::size_t equals = arg.find('=');
            spelled = arg.substr(0, equals);
            for (const Long& l : kLongs)
                if (spelled == l.name) {
                    opt = l.opt;
                    takesValue = l.value;
                    found = true;
                }
            if (found && equals != std::string::npos) {
                if (!takesValue) return tools::UsageError(kTool, "option " + spelled + " takes no value");
                value = arg.substr(equals + 1);
                joined = true;
            }
        } else {
            const std::string body = arg.substr(1);
            for (const Spelling& sp : kSpellings) {
                // Rows marked as dash-only are passed over for '/', so /S or /M is not an option,
                // while -Fo works just as /Fo does.
                if (arg[0] == '/' && !sp.slash) continue;
                const std::string name = sp.name;
                // The first matching row wins, which is why the order of the table matters. -MFx.d
                // meets MF before M and gives x.d; -Tps_3_0 matches T and gives ps_3_0.
                if (body == name || (sp.value && body.compare(0, name.size(), name) == 0)) {
                    opt = sp.opt;
                    takesValue = sp.value;
                    found = true;
                    // Keeps the leading '-' or '/', for messages that repeat what the user typed
                    // and for Apply, which reads the optimisation level from it.
                    spelled = arg.substr(0, 1 + name.size());
                    if (body.size() > name.size()) {
                        value = body.substr(name.size());
                        // One colon is dropped: /Fo:out.pso gives out.pso. /Fo: alone leaves an
                        // empty value but still counts as joined, so it is refused below and does
                        // not swallow the next argument.
                        if (value[0] == ':') value.erase(0, 1);
                        joined = true;
                    }
                    break;
                }
            }
        }
        if (!found && arg[0] == '/' && arg.find('/', 1) != std::string::npos) {
            // No option of that name and a path's slashes: a file that is not there (yet).
            if (!s.input.empty()) return tools::UsageError(kTool, "more than one input file (" + s.input + ", " + arg + ")");
            s.input = arg;
            continue;
        }
        if (!found) return tools::UsageError(kTool, "unknown option '" + arg + "'");
        if (opt == Opt::Help) {
            std::fputs(kUsageText, stdout);
            return std::fflush(stdout) == 0 ? kOk : 1;
        }
        if (takesValue && !joined) {
            if (i + 1 >= args.size()) return tools::UsageError(kTool, "option " + spelled + " needs a value");
            // The next argument is taken whatever it looks like, which is what lets "-o -" mean
            // standard output. The extra step of i keeps it from being read again as an option.
            value = args[++i];
        }
        if (takesValue && value.empty()) return tools::UsageError(kTool, "option " + spelled + " needs a value");
        const std::string problem = Apply(s, opt, spelled, value);
        if (!problem.empty()) return tools::UsageError(kTool, problem);
    }

    if (s.input.empty()) return tools::UsageError(kTool, "no input file");
    // -M and /P need just the preprocessor, so the target and an output file are required only
    // when this is true. A target that is given has to be a known one in either case.
    const bool compiles = !s.dependOnly && s.preprocessed.empty();
    const std::string& t = s.options.target;
    if (compiles && t.empty()) return tools::UsageError(kTool, "no target (-T vs_2_0, vs_3_0, ps_2_0 or ps_3_0)");
    if (!t.empty() && t != "vs_2_0" && t != "vs_3_0" && t != "ps_2_0" && t != "ps_3_0")
        return tools::UsageError(kTool, "unknown target '" + t + "' (expected vs_2_0, vs_3_0, ps_2_0 or ps_3_0)");
    if (compiles && s.object.empty() && s.listing.empty() && s.header.empty())
        return tools::UsageError(kTool, "no output file (-o FILE, /Fo, /Fc or /Fh)");
    if (s.assembly && s.object.empty()) return tools::UsageError(kTool, "-S writes the -o file, and there is none");
    if (!s.dependTarget.empty() && s.depends.empty() && !s.dependOnly) return tools::UsageError(kTool, "-MT goes with -M or -MF");
    {
        // Counts the outputs sent to standard output, where two of them would run into each other.
        // -M without -MF writes its rule there too, though its field is empty.
        int toStdout = 0;
        for (const std::string* o : {&s.object, &s.listing, &s.header, &s.preprocessed, &s.depends, &s.errorFile})
            toStdout += *o == "-";
        if (s.dependOnly && s.depends.empty()) ++toStdout;
        if (toStdout > 1) return tools::UsageError(kTool, "only one output can be standard output");
    }
    if (!s.object.empty() && s.object == s.listing) return tools::UsageError(kTool, "the bytecode and the listing cannot go to the same file");

    std::string source, problem;
    // A source past the compiler's cap is refused by it: no need to read the rest.
    if (!tools::ReadInput(s.input, source, problem, standin::hlsl::kMaxSourceBytes)) {
        std::fprintf(stderr, "%s: error: cannot read the file (%s)\n", InputName(s.input).c_str(), problem.c_str());
        return kFileError;
    }
    namespace hlsl = standin::hlsl;
    std::string preprocessedText;
    // Both calls give the same kind of Result, so the report and the dependencies below need not
    // know which one ran. preprocessedText is filled by the second call alone.
    const hlsl::Result result = compiles ? hlsl::Compile(InputName(s.input), source, s.options)
                                         : hlsl::Preprocessed(InputName(s.input), source, s.options, preprocessedText);
    const std::string report = hlsl::Report(result);
    std::fputs(report.c_str(), stderr);
    // The error file is written on success as well, and before the exit for errors, so it matches
    // what went to standard error in either case.
    if (!s.errorFile.empty() && !WriteOutputOrSay(s.errorFile, report)) return kFileError;
    if (!result.errors.empty()) return kInputErrors;

    // The dependencies: the input and everything it included.
    if (s.dependOnly || !s.depends.empty()) {
        std::string target = s.dependTarget;
        // The first named output in this order becomes the target, and "-" is passed over because
        // it is no file a rule could make. A target from -MT is already set and stays.
        for (const std::string* o : {&s.object, &s.listing, &s.header, &s.preprocessed})
            if (target.empty() && !o->empty() && *o != "-") target = *o;
        // With no named output the target comes from the input: a/water.hlsl has the stem water
        // and gives water.o.
        if (target.empty()) target = std::filesystem::path(InputName(s.input)).stem().string() + ".o";
        std::vector<std::string> files;
        // Standard input has no file name to depend on, but what it includes is still listed.
        if (s.input != "-") files.push_back(s.input);
        files.insert(files.end(), result.includes.begin(), result.includes.end());
        if (!WriteOutputOrSay(s.depends.empty() ? "-" : s.depends, Rule(target, files))) return kFileError;
    }
    if (!s.preprocessed.empty() && !WriteOutputOrSay(s.preprocessed, preprocessedText)) return kFileError;
    if (!compiles) return kOk;

    // The tokens are 32-bit words and are copied in the machine's own byte order, so three tokens
    // give 12 bytes.
    const std::string bytes(reinterpret_cast<const char*>(result.tokens.data()), result.tokens.size() * 4);
    // The assembly with its table's lines after the version line, so that it assembles to these bytes.
    std::string listing = result.assembly;
    // The version line has to stay first. If the text has no line break, the directives go at its
    // end.
    const std::size_t firstLineEnd = listing.find('\n');
    listing.insert(firstLineEnd == std::string::npos ? listing.size() : firstLineEnd + 1,
                   standin::assembler::TableDirectives(result.tokens.data(), result.tokens.size()));
    // Assembles the listing again and compares the tokens, but only when the listing will be
    // written somewhere. A difference is just a message: the files are still written and the exit
    // status does not change.
    if ((s.assembly || !s.listing.empty()) && standin::assembler::Assemble(listing).tokens != result.tokens)
        std::fprintf(stderr, "%s: warning: the assembly does not give these bytes back\n", InputName(s.input).c_str());
    if (!s.object.empty() && !WriteOutputOrSay(s.object, s.assembly ? listing : bytes)) return kFileError;
    if (!s.listing.empty() && !WriteOutputOrSay(s.listing, listing)) return kFileError;
    // With the default entry, main, the array is called g_main.
    const std::string arrayName = s.arrayName.empty() ? "g_" + s.options.entry : s.arrayName;
    if (!s.header.empty() && !WriteOutputOrSay(s.header, Header(bytes, arrayName, s))) return kFileError;
    // At least one of the three is set, as the check for a missing output file made sure, so the
    // summary has a name to show.
    const std::string& shown = !s.object.empty() ? s.object : !s.header.empty() ? s.header : s.listing;
    // When the bytecode, the listing or the header goes to standard output, the summary moves to
    // standard error so as not to end up inside it.
    const bool anyStdout = s.object == "-" || s.listing == "-" || s.header == "-";
    std::fprintf(anyStdout ? stderr : stdout, "%s: %s, %s, %s, %zu bytes\n", OutputName(shown).c_str(), t.c_str(),
                 tools::Count(result.instructions, "instruction slot").c_str(), tools::Count(result.constants, "constant").c_str(),
                 bytes.size());
    return kOk;
}
