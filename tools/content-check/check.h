// The two halves of the content check: the demo's own start-up, and checks of the files it reads.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ContentFormat.h"

namespace contentcheck {

// One message box that the demo showed, with how many times in a row it came.
struct Box {
    std::string caption, text;
    int times = 1;
};

struct Startup {
    bool loaded = false;     // the program module could be loaded
    std::string failure;     // why the start-up gave no result (load error, crash, time-out); empty when it ran
    int exitCode = -1;
    int framesPresented = 0;
    std::vector<Box> boxes;  // in the order shown, repeats folded
};

// Runs the demo's real start-up headless in `folder` (absolute) until its first frame, in a child
// process, so that a crash or a start-up that never ends is reported instead of taking the tool down.
Startup RunStartup(const std::string& folder, double timeoutSeconds);

struct Problem {
    std::string file;     // the file the line names
    // Set when the demo tells the same problem in a message naming this file (a missing or broken
    // mesh, material file or shader file), so that it is not told twice; empty when the check says more.
    std::string subject;
    std::string text;
};

// The scene's files, as the demo names them.
using ContentFormat::kMeshFiles;
using ContentFormat::kMaterialFiles;

// Checks of the meshes and of the materials, run with the current directory at the run folder.
std::vector<Problem> CheckMeshes();

// What the material check finds, in order.
struct MaterialSink {
    std::function<void(int material)> started;         // index into kMaterialFiles
    std::function<void(const Problem&)> found;
    std::function<void(const std::string& path)> named;  // a file that a material names
};
// Also tells of keys that settings.ini sets and the demo never reads.
void CheckMaterials(const MaterialSink& sink);

// CheckMaterials in a child process: a material script that crashes the script library or never
// ends stops the child, and is reported, instead of the tool.
struct MaterialReport {
    std::vector<Problem> problems;
    std::vector<std::string> paths;
};
MaterialReport RunMaterialChecks(double timeoutSeconds);

}  // namespace contentcheck
