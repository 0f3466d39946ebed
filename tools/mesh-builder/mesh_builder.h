// Conversion of Wavefront OBJ models into the demo's binary .mesh files.
//
// The .mesh layout is ContentFormat.h's, the program's own.
// The demo draws in left-handed coordinates (y up, z into the screen) and
// culls counter-clockwise triangles, so front faces run clockwise on screen;
// texture v grows downwards from the image's top edge.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ContentFormat.h"

namespace MeshBuilder {

// One vertex record of a .mesh file, in file order; alpha is always 1.
using ContentFormat::MeshFileVertex;

struct Options {
    // Keep z and the triangle winding as the file has them, for models already
    // made left-handed with clockwise front faces.
    bool keepHandedness = false;
};

struct Mesh {
    std::vector<MeshFileVertex> vertices;  // welded: no two records are equal
    std::vector<uint32_t> indices;         // three per triangle, a triangle list
    float boundsMin[3] = {0, 0, 0};        // of the converted positions
    float boundsMax[3] = {0, 0, 0};
};

// Reads an OBJ file and converts it: polygons triangulated, z negated and the
// winding reversed (unless options say otherwise), v flipped (v' = 1 - v),
// colours taken from "v x y z r g b" lines (white where a file has none) and
// identical vertices welded. On failure returns false with a message that
// names the file and, where known, the line. Warnings of the OBJ reader are
// appended to warnings (may be null).
bool ConvertObjFile(const std::string& path, const Options& options, Mesh* mesh, std::string* error,
                    std::vector<std::string>* warnings);

// The same for OBJ text read from elsewhere (standard input); `name` stands for the file in
// messages. Material libraries it names are not read.
bool ConvertObjText(const std::string& name, const std::string& text, const Options& options, Mesh* mesh,
                    std::string* error, std::vector<std::string>* warnings);

// Whether a mesh of these counts can be written: both counts must fit the
// file's signed 32-bit fields, and the file itself must stay below 2 GiB so
// that a reader measuring it with a signed 32-bit size can load it.
bool CheckLimits(uint64_t vertexCount, uint64_t triangleCount, std::string* error);

// Size in bytes of the .mesh file for these counts: 8 + 36 V + 12 T.
uint64_t MeshFileSize(uint64_t vertexCount, uint64_t triangleCount);

// The exact bytes of the .mesh file. The mesh must pass CheckLimits.
std::vector<unsigned char> EncodeMeshFile(const Mesh& mesh);

// Writes the .mesh file whole; on failure no partial file is left behind.
bool WriteMeshFile(const std::string& path, const Mesh& mesh, std::string* error);

}  // namespace MeshBuilder
