// mesh-builder: converts a Wavefront OBJ model into the demo's .mesh format.
#include "arguments.h"
#include "mesh_builder.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Exit codes.
constexpr int kWritten = 0;
// Returned when the conversion fails, once the input itself could be read.
constexpr int kModelRefused = 1;  // malformed model, or one a .mesh file cannot hold
// The usage text below spells this code out as 3, so the text must follow if the shared constant
// changes.
constexpr int kFileFailed = tools::kFileExit;  // the model could not be read or the .mesh file written

// Options are named here and again in the loop of main, so a new one has to be added in both
// places.
const char kUsageText[] =
    "usage: mesh-builder [options] INPUT.obj OUTPUT.mesh\n"
    "\n"
    "Converts a Wavefront OBJ model into the demo's .mesh format: polygons are\n"
    "split into triangles, z is negated and the winding reversed (right-handed,\n"
    "counter-clockwise models become left-handed with clockwise front faces),\n"
    "texture v is flipped (v' = 1 - v), vertex colours are kept (white where the\n"
    "file has none) and identical vertices are welded. '-' reads the model from\n"
    "standard input or writes the mesh to standard output.\n"
    "\n"
    "options:\n"
    "  --keep-handedness  keep z and the winding as the file has them\n"
    "  -q, --quiet        print nothing but warnings and errors\n"
    "  -h, --help         show this help and exit\n"
    "  --version          show the version and exit\n"
    "\n"
    "exit codes: 0 written, 1 model refused, 2 usage error, 3 a file could not be read\n"
    "or written\n";

const char kTool[] = "mesh-builder";

}  // namespace

// Works in a fixed order: read the arguments, convert the model in memory, write the mesh, then
// report. The output is not touched until the conversion has succeeded, so a refused model leaves
// an earlier .mesh file as it was.
int main(int argc, char** argv) {
    MeshBuilder::Options options;
    bool quiet = false;
    std::vector<std::string> files;
    tools::Arguments args(argc, argv);
    while (args.Next()) {
        const std::string& argument = args.Name();
        int exitCode = 0;
        // Options and files may be mixed freely; the files are told apart by order alone, input
        // first. The '-' for a standard stream has to arrive here as a file too.
        if (!args.IsOption()) {
            files.push_back(argument);
        } else if (args.Standard(kTool, kUsageText, exitCode)) {
            return exitCode;
        } else if (argument == "--keep-handedness") {
            options.keepHandedness = true;
        } else if (argument == "-q" || argument == "--quiet") {
            quiet = true;
        } else {
            return tools::UsageError(kTool, "unknown option '" + argument + "'");
        }
        // These options are plain switches, so a value attached to one stops the run instead of
        // being ignored.
        if (args.HasInlineValue()) return tools::UsageError(kTool, "option " + argument + " takes no value");
    }
    // Past this check there are exactly two files. The message reads files[2] just when the count
    // is not below two, which here means at least three.
    if (files.size() != 2) {
        return tools::UsageError(
            kTool, files.size() < 2 ? "expected an input and an output file" : "too many files: '" + files[2] + "'");
    }
    const std::string& input = files[0];
    const std::string& output = files[1];
    // With the mesh on standard output, what is said about it goes to standard error.
    FILE* const report = output == "-" ? stderr : stdout;

    MeshBuilder::Mesh mesh;
    std::string error;
    std::vector<std::string> warnings;
    bool converted = false;
    // Standard input can be read once, so its whole text is taken and handed to the converter,
    // with "<stdin>" in place of a file name.
    if (input == "-") {
        std::string text, problem;
        if (!tools::ReadInput(input, text, problem)) {
            std::fprintf(stderr, "mesh-builder: error: cannot read standard input: %s\n", problem.c_str());
            return kFileFailed;
        }
        converted = MeshBuilder::ConvertObjText("<stdin>", text, options, &mesh, &error, &warnings);
    } else {
        // A file that cannot be read is told apart from one that is not a model.
        std::string start, problem;
        // This call is made for its success alone: what lands in start is not used, and the
        // converter is given the path. It decides between exit code 3 for an unreadable file and 1
        // for a bad model.
        if (!tools::ReadInput(input, start, problem, 0)) {
            std::fprintf(stderr, "mesh-builder: error: %s: cannot read the file (%s)\n", input.c_str(), problem.c_str());
            return kFileFailed;
        }
        converted = MeshBuilder::ConvertObjFile(input, options, &mesh, &error, &warnings);
    }
    // Printed before the result is looked at, so warnings also appear when the model is then
    // refused, and --quiet does not hide them.
    for (const std::string& warning : warnings) std::fprintf(stderr, "%s\n", warning.c_str());
    if (!converted) {
        std::fprintf(stderr, "mesh-builder: error: %s\n", error.c_str());
        return kModelRefused;
    }
    if (output == "-") {
        // Going through a string by iterators keeps zero bytes, which a C string would cut off.
        const std::vector<unsigned char> bytes = MeshBuilder::EncodeMeshFile(mesh);
        std::string problem;
        if (!tools::WriteOutput(output, std::string(bytes.begin(), bytes.end()), problem)) {
            std::fprintf(stderr, "mesh-builder: error: cannot write standard output: %s\n", problem.c_str());
            return kFileFailed;
        }
    } else if (!MeshBuilder::WriteMeshFile(output, mesh, &error)) {
        std::fprintf(stderr, "mesh-builder: error: %s\n", error.c_str());
        return kFileFailed;
    }

    // The report comes after a successful write, so "wrote" is true when it is printed.
    if (!quiet) {
        // Each triangle takes three indices: 36 indices are 12 triangles. The byte count is worked
        // out from the vertex and triangle counts, so it can be given for standard output as well.
        const std::size_t triangles = mesh.indices.size() / 3;
        std::fprintf(report,
                     "mesh-builder: wrote %s: %s, %s, %llu bytes; "
                     "bounds x %g to %g, y %g to %g, z %g to %g\n",
                     output == "-" ? "standard output" : output.c_str(),
                     tools::Count(static_cast<long long>(mesh.vertices.size()), "vertex", "vertices").c_str(),
                     tools::Count(static_cast<long long>(triangles), "triangle").c_str(),
                     static_cast<unsigned long long>(MeshBuilder::MeshFileSize(mesh.vertices.size(), triangles)),
                     mesh.boundsMin[0], mesh.boundsMax[0], mesh.boundsMin[1], mesh.boundsMax[1], mesh.boundsMin[2],
                     mesh.boundsMax[2]);
    }
    return kWritten;
}
