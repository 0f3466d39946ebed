// content-check: lists every problem of a run folder: the demo's own start-up messages, and what is
// wrong with the files of its scene even where the demo shows nothing.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "arguments.h"
#include "check.h"

namespace {

namespace fs = std::filesystem;

// Runs the demo's start-up on one folder, then separate mesh and material checks, and merges both
// results into one list of lines that decides the exit code. The process first makes the folder
// its working directory, because the mesh and material checks are given no folder. Message boxes
// are only turned into lines once the material checks have returned, since the paths those gather
// help to tell which file a box is about. Files named by a box are remembered, and the checks' own
// findings on them are then left out.
enum Exit { kNoProblems = 0, kProblems = 1, kUsage = tools::kUsageExit, kCannotCheck = 3 };

const char kTool[] = "content-check";
const char kUsageText[] =
    "usage: content-check [options] [FOLDER]\n"
    "\n"
    "Checks a run folder (settings.ini and data/; default: the current directory)\n"
    "without opening a window. It runs the demo's own start-up headless up to its\n"
    "first frame and reports every message box it shows, then checks the scene's\n"
    "files itself: the meshes data/cube.mesh, plane.mesh and cat.mesh, and the\n"
    "materials data/wood.mat.lua, stone.mat.lua and cat.mat.lua (run as the demo\n"
    "runs them), with the shaders, textures and samplers they name. The folder is\n"
    "only read.\n"
    "\n"
    "Prints one line per problem, naming the file, then \"N problems\" or\n"
    "\"no problems\".\n"
    "\n"
    "options:\n"
    "  --timeout S   seconds the demo's start-up may take (default 60)\n"
    "  -h, --help    show this text\n"
    "  --version     show the version\n"
    "\n"
    "exit codes: 0 no problems, 1 problems found, 2 bad command line, 3 the check\n"
    "could not run (no such folder, or the program could not be loaded)\n";

// The dot is not counted, so a path at the end of a sentence still ends as a word. The cast is
// needed because std::isalnum is undefined for negative char values.
bool PathCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '/' || c == '\\';
}

// Whether `path` stands in `text` as a word of its own (a texture named "5" is not in "5 items").
bool Mentions(const std::string& text, const std::string& path) {
    // Going on one character after a rejected hit lets a later one count. "cat.mesh" is refused
    // inside "data/cat.mesh" because a slash stands before it, but is found if it also stands
    // alone further on.
    for (std::size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + 1)) {
        const bool startsWord = at == 0 || (!PathCharacter(text[at - 1]) && text[at - 1] != '.');
        const std::size_t end = at + path.size();
        if (startsWord && (end == text.size() || !PathCharacter(text[end]))) return true;
    }
    return false;
}

// The file a message of the demo is about: the longest known path in its text.
std::string Attribute(const std::string& text, const std::vector<std::string>& known) {
    std::string best;
    // A dot after a path ends the word, so "data/wood" would also match in "data/wood.mat.lua";
    // taking the longest match picks the full name. Among equally long matches the first in the
    // list wins, and with no match the result is empty.
    for (const std::string& path : known)
        if (!path.empty() && path.size() > best.size() && Mentions(text, path)) best = path;
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder;
    double timeout = 60;
    tools::Arguments args(argc, argv);
    while (args.Next()) {
        const std::string& arg = args.Name();
        std::string value, problem;
        if (!args.IsOption()) {
            if (!folder.empty())
                return tools::UsageError(kTool, "more than one folder (" + folder + ", " + arg + ")");
            folder = arg;
        } else if (int exitCode = 0; args.Standard(kTool, kUsageText, exitCode)) {
            return exitCode;
        } else if (arg == "--timeout") {
            if (!args.Value(value, problem)) return tools::UsageError(kTool, problem);
            if (!tools::ParseNumber(value, 1, 3600, timeout))
                return tools::UsageError(kTool, "--timeout takes seconds from 1 to 3600, not '" + value + "'");
        } else {
            return tools::UsageError(kTool, "unknown option '" + arg + "'");
        }
        if (args.HasInlineValue()) return tools::UsageError(kTool, "option " + arg + " takes no value");
    }
    if (folder.empty()) folder = ".";
    std::error_code error;
    // The overload with an error code does not throw, so a missing folder also ends up here as
    // false.
    if (!fs::is_directory(folder, error)) {
        std::fprintf(stderr, "%s: cannot check %s: it is not a folder\n", kTool, folder.c_str());
        return kCannotCheck;
    }
    // Must be worked out before chdir, since a relative folder would afterwards be resolved
    // against the new directory.
    const std::string absolute = fs::absolute(folder, error).string();
    if (error || chdir(absolute.c_str()) != 0) {
        std::fprintf(stderr, "%s: cannot enter %s: %s\n", kTool, folder.c_str(), std::strerror(errno));
        return kCannotCheck;
    }

    const contentcheck::Startup startup = contentcheck::RunStartup(absolute, timeout);
    // Only a program that did not load ends the run here. A failure after loading becomes a
    // problem line below, and the other checks still run.
    if (!startup.loaded) {
        std::fprintf(stderr, "%s: cannot load the program: %s\n", kTool, startup.failure.c_str());
        return kCannotCheck;
    }
    std::vector<std::string> known = {ContentFormat::kSettingsFile};
    for (const char* mesh : contentcheck::kMeshFiles) known.push_back(mesh);
    for (const char* material : contentcheck::kMaterialFiles) known.push_back(material);
    std::vector<contentcheck::Problem> own = contentcheck::CheckMeshes();
    // Gets the full timeout again, whatever the start-up has used, so the whole run may last
    // longer than the one value given.
    contentcheck::MaterialReport materials = contentcheck::RunMaterialChecks(timeout);
    own.insert(own.end(), materials.problems.begin(), materials.problems.end());
    known.insert(known.end(), materials.paths.begin(), materials.paths.end());

    std::vector<std::string> lines, reported;
    if (!startup.failure.empty()) lines.push_back("start-up: " + startup.failure);
    for (const contentcheck::Box& box : startup.boxes) {
        std::string file = Attribute(box.text, known);
        // Stored before the fallback name is chosen, so a box that names no known file hides none
        // of the checks' findings.
        if (!file.empty()) reported.push_back(file);
        if (file.empty()) file = box.caption == "No User Settings" ? ContentFormat::kSettingsFile : "start-up";
        std::string line = file + ": the demo shows \"" + box.caption + "\": " + box.text;
        if (box.times > 1) line += " (" + std::to_string(box.times) + " times)";
        lines.push_back(line);
    }
    // Added only when neither a failure nor a box already accounts for the missing frame.
    if (startup.failure.empty() && startup.framesPresented == 0 && startup.boxes.empty())
        lines.push_back("start-up: the demo ended without showing a frame (exit code " +
                        std::to_string(startup.exitCode) + ")");
    // A problem the demo already showed for the same file is not told twice.
    for (const contentcheck::Problem& problem : own) {
        bool shown = false;
        // An empty subject never matches, so such a problem is always listed.
        for (const std::string& file : reported) shown = shown || (!problem.subject.empty() && file == problem.subject);
        if (!shown) lines.push_back(problem.file + ": " + problem.text);
    }

    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    if (lines.empty()) {
        std::printf("no problems\n");
        return kNoProblems;
    }
    // Counts lines, not occurrences: a box shown three times is one problem.
    std::printf("%zu problem%s\n", lines.size(), lines.size() == 1 ? "" : "s");
    return kProblems;
}
