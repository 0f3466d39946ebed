// The mesh builder's OBJ reader: any bytes as a Wavefront OBJ file, converted; a mesh that passes
// the limits is written out as .mesh bytes.
#include <cstdio>
#include <string>
#include <vector>

#include "mesh_builder.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::SetUp();
    const std::string path = fuzzing::WriteInput("fuzz.obj", data, size);
    for (const bool keep : {false, true}) {
        MeshBuilder::Options options;
        options.keepHandedness = keep;
        MeshBuilder::Mesh mesh;
        std::string error;
        std::vector<std::string> warnings;
        if (!MeshBuilder::ConvertObjFile(path, options, &mesh, &error, &warnings)) continue;
        if (MeshBuilder::CheckLimits(mesh.vertices.size(), mesh.indices.size() / 3, &error))
            (void)MeshBuilder::EncodeMeshFile(mesh);
    }
    return 0;
}
