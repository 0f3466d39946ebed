// mesh-builder: converts a Wavefront OBJ model into the demo's .mesh format.
#include "mesh_builder.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Exit codes.
constexpr int kWritten = 0;
constexpr int kModelRefused = 1;  // unreadable, malformed or unwritable model
constexpr int kUsage = 2;
constexpr int kOutputFailed = 3;  // the .mesh file could not be written

const char kUsageText[] =
    "usage: mesh-builder [options] INPUT.obj OUTPUT.mesh\n"
    "\n"
    "Converts a Wavefront OBJ model into the demo's .mesh format: polygons are\n"
    "split into triangles, z is negated and the winding reversed (right-handed,\n"
    "counter-clockwise models become left-handed with clockwise front faces),\n"
    "texture v is flipped (v' = 1 - v), vertex colours are kept (white where the\n"
    "file has none) and identical vertices are welded.\n"
    "\n"
    "options:\n"
    "  --keep-handedness  keep z and the winding as the file has them\n"
    "  -q, --quiet        print nothing but warnings and errors\n"
    "  -h, --help         show this help and exit\n"
    "\n"
    "exit codes: 0 written, 1 model refused, 2 usage error, 3 output not written\n";

int UsageError(const std::string& message) {
  std::fprintf(stderr, "mesh-builder: %s\n\n%s", message.c_str(), kUsageText);
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  MeshBuilder::Options options;
  bool quiet = false;
  std::vector<std::string> files;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
      files.push_back(argument);
    } else if (argument == "--") {
      optionsEnded = true;
    } else if (argument == "-h" || argument == "--help") {
      std::fputs(kUsageText, stdout);
      return kWritten;
    } else if (argument == "--keep-handedness") {
      options.keepHandedness = true;
    } else if (argument == "-q" || argument == "--quiet") {
      quiet = true;
    } else {
      return UsageError("unknown option '" + argument + "'");
    }
  }
  if (files.size() != 2) {
    return UsageError(files.size() < 2 ? "expected an input and an output file"
                                       : "too many files: '" + files[2] + "'");
  }
  const std::string& input = files[0];
  const std::string& output = files[1];

  MeshBuilder::Mesh mesh;
  std::string error;
  std::vector<std::string> warnings;
  const bool converted = MeshBuilder::ConvertObjFile(input, options, &mesh, &error, &warnings);
  for (const std::string& warning : warnings) std::fprintf(stderr, "%s\n", warning.c_str());
  if (!converted) {
    std::fprintf(stderr, "mesh-builder: error: %s\n", error.c_str());
    return kModelRefused;
  }
  if (!MeshBuilder::WriteMeshFile(output, mesh, &error)) {
    std::fprintf(stderr, "mesh-builder: error: %s\n", error.c_str());
    return kOutputFailed;
  }

  if (!quiet) {
    const std::size_t triangles = mesh.indices.size() / 3;
    std::printf(
        "mesh-builder: wrote %s: %zu vertices, %zu triangles, %llu bytes; "
        "bounds x %g to %g, y %g to %g, z %g to %g\n",
        output.c_str(), mesh.vertices.size(), triangles,
        static_cast<unsigned long long>(MeshBuilder::MeshFileSize(mesh.vertices.size(), triangles)),
        mesh.boundsMin[0], mesh.boundsMax[0], mesh.boundsMin[1], mesh.boundsMax[1],
        mesh.boundsMin[2], mesh.boundsMax[2]);
  }
  return kWritten;
}
