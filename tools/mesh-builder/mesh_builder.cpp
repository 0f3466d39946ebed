/*
 * Converts Wavefront OBJ models into indexed triangle meshes and writes them as binary .mesh
 * files. Both entry points parse with tinyobj and pass the reader to ConvertParsed, which checks
 * each corner, converts it to the target's conventions, welds equal vertices through a hash map
 * and computes the bounds. Writing is separate: WriteMeshFile checks the mesh again, since a
 * caller may have built it by hand, has EncodeMeshFile lay out the bytes, and puts them on disk
 * under a temporary name before renaming. Failures return false with a message in *error.
 */
#include "mesh_builder.h"

#include <tiny_obj_loader.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "arguments.h"

namespace MeshBuilder {

namespace {

// Both limits are widened to uint64_t so that comparisons with size_t counts and computed file
// sizes stay unsigned and do not wrap.
constexpr uint64_t kMaxCount = static_cast<uint64_t>(ContentFormat::kMeshMaxCount);
constexpr uint64_t kMaxFileSize = static_cast<uint64_t>(ContentFormat::kMeshMaxFileBytes);

// The reader's messages carry their line as "line N"; put it in front, the
// way compilers do, so that editors can jump to it.
std::string WithLocation(const std::string& path, const std::string& message) {
    std::size_t at = message.find("line ");
    while (at != std::string::npos) {
        std::size_t digits = at + 5;
        std::size_t end = digits;
        while (end < message.size() && message[end] >= '0' && message[end] <= '9') ++end;
        if (end > digits) return path + ":" + message.substr(digits, end - digits) + ": " + message;
        // Reached when "line " had no digits after it; the search moves on by one character and
        // tries the next occurrence.
        at = message.find("line ", at + 1);
    }
    return path + ": " + message;
}

// The reader joins its messages with newlines (and sometimes a stray '.');
// split them into one message per line.
std::vector<std::string> SplitMessages(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Dots are stripped at the front only, so " .bad index.\r" becomes "bad index." with its
        // full stop kept.
        std::size_t first = line.find_first_not_of(" \t\r.");
        // A line of nothing but blanks and dots is dropped, so the result may be empty even for
        // non-empty text.
        if (first == std::string::npos) continue;
        // This cannot be npos or lie before first, because the character at first is itself
        // neither a blank nor a dot.
        std::size_t last = line.find_last_not_of(" \t\r");
        lines.push_back(line.substr(first, last - first + 1));
    }
    return lines;
}

// -0 and +0 must weld and must be written the same way.
float Canonical(float value) { return value == 0.0f ? 0.0f : value; }

// Identity of a vertex for welding. Equality is exact: values that differ in the last bit stay
// separate vertices. Comparing bits agrees with comparing values only because ConvertParsed has
// already refused NaN and turned -0 into +0.
struct VertexKey {
    uint32_t bits[8];  // x, y, z, u, v, r, g, b as bit patterns (alpha is always 1)
    bool operator==(const VertexKey& other) const { return std::memcmp(bits, other.bits, sizeof bits) == 0; }
};

struct VertexKeyHash {
    std::size_t operator()(const VertexKey& key) const {
        uint64_t hash = 1469598103934665603ull;  // FNV-1a over the eight words
        for (uint32_t word : key.bits) {
            hash ^= word;
            hash *= 1099511628211ull;
        }
        // Folds the upper half into the lower, so that it still counts where size_t has 32 bits.
        return static_cast<std::size_t>(hash ^ (hash >> 32));
    }
};

// Alpha is left out because ConvertParsed sets it to 1 everywhere; if it ever varied, the key
// would need a ninth word or different vertices would weld.
VertexKey KeyOf(const MeshFileVertex& vertex) {
    VertexKey key;
    const float values[8] = {vertex.x, vertex.y, vertex.z, vertex.u, vertex.v, vertex.red, vertex.green, vertex.blue};
    std::memcpy(key.bits, values, sizeof key.bits);
    return key;
}

// Writes the lowest byte first by shifting, whatever the host's byte order: 0x01020304 gives 04 03
// 02 01.
void PutU32(std::vector<unsigned char>* bytes, uint32_t value) {
    bytes->push_back(static_cast<unsigned char>(value));
    bytes->push_back(static_cast<unsigned char>(value >> 8));
    bytes->push_back(static_cast<unsigned char>(value >> 16));
    bytes->push_back(static_cast<unsigned char>(value >> 24));
}

void PutFloat(std::vector<unsigned char>* bytes, float value) {
    uint32_t bits;
    // memcpy takes the bit pattern without breaking aliasing rules; 1.0f is 0x3F800000 and ends up
    // as 00 00 80 3F.
    std::memcpy(&bits, &value, sizeof bits);
    PutU32(bytes, bits);
}

}  // namespace

namespace {

// Declared ahead because both entry points call it before its definition; the unnamed namespaces
// of one source file are the same namespace, so the later definition matches.
bool ConvertParsed(const std::string& path, tinyobj::ObjReader& reader, bool parsed, const Options& options, Mesh* mesh,
                   std::string* error, std::vector<std::string>* warnings);

tinyobj::ObjReaderConfig ReaderConfig() {
    tinyobj::ObjReaderConfig config;
    // ConvertParsed relies on this: it rejects a face that does not have exactly three corners.
    config.triangulate = true;
    config.vertex_color = true;  // colours where given, white elsewhere
    return config;
}

}  // namespace

bool ConvertObjText(const std::string& name, const std::string& text, const Options& options, Mesh* mesh,
                    std::string* error, std::vector<std::string>* warnings) {
    *mesh = Mesh();
    tinyobj::ObjReader reader;
    const bool parsed = reader.ParseFromString(text, "", ReaderConfig());
    return ConvertParsed(name, reader, parsed, options, mesh, error, warnings);
}

bool ConvertObjFile(const std::string& path, const Options& options, Mesh* mesh, std::string* error,
                    std::vector<std::string>* warnings) {
    *mesh = Mesh();

    // The reader's own messages for these cases do not say what is wrong.
    std::error_code ignored;
    // The error_code overloads keep the filesystem calls from throwing. A path that cannot be
    // examined counts as neither folder nor existing file here, and the open below then reports
    // the trouble.
    if (std::filesystem::is_directory(path, ignored)) {
        *error = path + ": is a folder, not an OBJ file";
        return false;
    }
    // A FIFO or a device would leave the reader blocked, or reading for ever.
    if (std::filesystem::exists(path, ignored) && !std::filesystem::is_regular_file(path, ignored)) {
        *error = path + ": is not a regular file";
        return false;
    }
    {
        // Opened just to learn the system's reason for a failure; the enclosing block closes the
        // stream again before the reader opens the file.
        std::ifstream probe(path, std::ios::binary);
        if (!probe) {
            *error = path + ": cannot open the file (" + std::strerror(errno) + ")";
            return false;
        }
    }

    tinyobj::ObjReader reader;
    const bool parsed = reader.ParseFromFile(path, ReaderConfig());
    return ConvertParsed(path, reader, parsed, options, mesh, error, warnings);
}

namespace {

// Shared second half of both entry points. On failure *mesh may hold the part converted so far, so
// callers must go by the return value and not by the mesh being empty.
bool ConvertParsed(const std::string& path, tinyobj::ObjReader& reader, bool parsed, const Options& options, Mesh* mesh,
                   std::string* error, std::vector<std::string>* warnings) {
    // Done before the result of parsing is looked at, so warnings reach the caller even when the
    // file is then rejected.
    if (warnings) {
        for (const std::string& line : SplitMessages(reader.Warning())) {
            warnings->push_back(path + ": warning: " + line);
        }
    }
    if (!parsed) {
        // Just the first error is reported, and a general text stands in when the reader gave
        // none.
        std::vector<std::string> lines = SplitMessages(reader.Error());
        *error = WithLocation(path, lines.empty() ? std::string("the file cannot be read as OBJ") : lines.front());
        return false;
    }

    const tinyobj::attrib_t& attrib = reader.GetAttrib();
    // The reader's arrays are flat: three floats per position, two per texture coordinate.
    const long positionCount = static_cast<long>(attrib.vertices.size() / 3);
    const long texcoordCount = static_cast<long>(attrib.texcoords.size() / 2);
    // Colours are read with the position's index, so they are used only if there is a full triple
    // for each position; otherwise all vertices become white.
    const bool hasColors = attrib.colors.size() == attrib.vertices.size();

    // Maps a converted vertex to its index in mesh->vertices.
    std::unordered_map<VertexKey, uint32_t, VertexKeyHash> welded;
    uint64_t unusualColors = 0;  // vertices with a channel outside 0..1
    uint64_t faceNumber = 0;     // 1-based, over all shapes, after triangulation

    for (const tinyobj::shape_t& shape : reader.GetShapes()) {
        const tinyobj::mesh_t& faces = shape.mesh;
        std::size_t offset = 0;
        for (std::size_t f = 0; f < faces.num_face_vertices.size(); ++f) {
            const std::size_t corners = faces.num_face_vertices[f];
            // The second test keeps the corner loop from reading past the end of the index list.
            if (corners != 3 || offset + corners > faces.indices.size()) {
                *error = path + ": a polygon could not be split into triangles";
                return false;
            }
            ++faceNumber;
            uint32_t triangle[3];
            for (std::size_t c = 0; c < 3; ++c) {
                const tinyobj::index_t& index = faces.indices[offset + c];
                // A position is required, so no negative index is accepted here, unlike the
                // texture coordinate below, where -1 means the corner has none.
                if (index.vertex_index < 0) {
                    *error = path + ": triangle " + std::to_string(faceNumber) +
                             " uses a vertex before the first (a relative index reaching too far back)";
                    return false;
                }
                if (index.vertex_index >= positionCount) {
                    *error = path + ": triangle " + std::to_string(faceNumber) + " uses vertex " +
                             std::to_string(static_cast<long>(index.vertex_index) + 1) + ", but the file has " +
                             tools::Count(static_cast<long long>(positionCount), "vertex", "vertices");
                    return false;
                }
                // With four texture coordinates the accepted values are -1 to 3. The message adds
                // 1 because OBJ files count from 1.
                if (index.texcoord_index >= texcoordCount || index.texcoord_index < -1) {
                    *error = path + ": triangle " + std::to_string(faceNumber) + " uses texture coordinate " +
                             std::to_string(static_cast<long>(index.texcoord_index) + 1) + ", but the file has " +
                             tools::Count(static_cast<long long>(texcoordCount), "texture coordinate");
                    return false;
                }

                const std::size_t p = static_cast<std::size_t>(index.vertex_index);
                // Converted fully before the lookup, so welding compares what will be written.
                // Corners that share a position but differ in texture coordinate or colour become
                // separate records.
                MeshFileVertex vertex;
                vertex.x = attrib.vertices[3 * p + 0];
                vertex.y = attrib.vertices[3 * p + 1];
                vertex.z = attrib.vertices[3 * p + 2];
                if (!options.keepHandedness) vertex.z = -vertex.z;
                float s = 0.0f, t = 0.0f;
                // A corner without a texture coordinate keeps s = t = 0 and so gets u = 0, v = 1.
                if (index.texcoord_index >= 0) {
                    const std::size_t q = static_cast<std::size_t>(index.texcoord_index);
                    s = attrib.texcoords[2 * q + 0];
                    t = attrib.texcoords[2 * q + 1];
                }
                vertex.u = s;
                vertex.v = 1.0f - t;  // the file's origin is bottom-left, the device's top-left
                vertex.red = hasColors ? attrib.colors[3 * p + 0] : 1.0f;
                vertex.green = hasColors ? attrib.colors[3 * p + 1] : 1.0f;
                vertex.blue = hasColors ? attrib.colors[3 * p + 2] : 1.0f;
                vertex.alpha = 1.0f;

                float* fields[8] = {&vertex.x, &vertex.y,   &vertex.z,     &vertex.u,
                                    &vertex.v, &vertex.red, &vertex.green, &vertex.blue};
                // Runs after the conversion because negating z = 0 yields -0, which must be made
                // +0 before the key is taken.
                for (float* field : fields) {
                    if (!std::isfinite(*field)) {
                        *error = path + ": triangle " + std::to_string(faceNumber) +
                                 " has a vertex with a value that is not a finite number";
                        return false;
                    }
                    *field = Canonical(*field);
                }

                auto found = welded.find(KeyOf(vertex));
                if (found != welded.end()) {
                    triangle[c] = found->second;
                } else {
                    // Checked before the vertex is added, so the cast of the new index to 32 bits
                    // below loses nothing.
                    if (mesh->vertices.size() >= kMaxCount) {
                        *error = path + ": the model has more vertices than a .mesh file can hold";
                        return false;
                    }
                    // Counted only when a vertex is new, so one shared by six corners counts once
                    // in the warning.
                    if (vertex.red < 0 || vertex.red > 1 || vertex.green < 0 || vertex.green > 1 || vertex.blue < 0 ||
                        vertex.blue > 1) {
                        ++unusualColors;
                    }
                    triangle[c] = static_cast<uint32_t>(mesh->vertices.size());
                    welded.emplace(KeyOf(vertex), triangle[c]);
                    mesh->vertices.push_back(vertex);
                }
            }
            offset += corners;

            if (mesh->indices.size() / 3 >= kMaxCount) {
                *error = path + ": the model has more triangles than a .mesh file can hold";
                return false;
            }
            mesh->indices.push_back(triangle[0]);
            // Mirroring z turns every triangle inside out; swapping two corners
            // turns it back, so fronts that ran counter-clockwise run clockwise.
            if (options.keepHandedness) {
                // With corners 4, 5, 6 this branch stores 4, 5, 6 and the other one stores 4, 6,
                // 5.
                mesh->indices.push_back(triangle[1]);
                mesh->indices.push_back(triangle[2]);
            } else {
                mesh->indices.push_back(triangle[2]);
                mesh->indices.push_back(triangle[1]);
            }
        }
    }

    if (unusualColors > 0 && warnings) {
        // The demo turns a channel into a byte without clamping: 2.0 becomes 254.
        warnings->push_back(path + ": warning: " + tools::Count(static_cast<long long>(unusualColors), "vertex", "vertices") +
                            (unusualColors == 1 ? " has" : " have") +
                            " colour channels outside 0 to 1, which the demo does not clamp");
    }
    // A file may hold points without faces. This test also guarantees that vertices.front() below
    // has something to return.
    if (mesh->indices.empty()) {
        *error = path + ": the model has no triangles";
        return false;
    }
    // The counts were bounded during the loop, but the file size depends on both together and can
    // be judged only now.
    if (!CheckLimits(mesh->vertices.size(), mesh->indices.size() / 3, error)) {
        *error = path + ": " + *error;
        return false;
    }

    // The bounds start from a real vertex and not from zero, or a model away from the origin would
    // get a box reaching back to it.
    const MeshFileVertex& first = mesh->vertices.front();
    for (int axis = 0; axis < 3; ++axis) {
        // Indexing from x needs x, y and z to stay adjacent and in this order in MeshFileVertex.
        mesh->boundsMin[axis] = mesh->boundsMax[axis] = (&first.x)[axis];
    }
    for (const MeshFileVertex& vertex : mesh->vertices) {
        for (int axis = 0; axis < 3; ++axis) {
            const float value = (&vertex.x)[axis];
            if (value < mesh->boundsMin[axis]) mesh->boundsMin[axis] = value;
            if (value > mesh->boundsMax[axis]) mesh->boundsMax[axis] = value;
        }
    }
    return true;
}

}  // namespace

uint64_t MeshFileSize(uint64_t vertexCount, uint64_t triangleCount) {
    return ContentFormat::MeshFileBytes(vertexCount, triangleCount);
}

bool CheckLimits(uint64_t vertexCount, uint64_t triangleCount, std::string* error) {
    if (vertexCount > kMaxCount) {
        *error = std::to_string(vertexCount) + " vertices are more than a .mesh file can count (" +
                 std::to_string(kMaxCount) + ")";
        return false;
    }
    if (triangleCount > kMaxCount) {
        *error = std::to_string(triangleCount) + " triangles are more than a .mesh file can count (" +
                 std::to_string(kMaxCount) + ")";
        return false;
    }
    // Both counts are below 2^31 here, so the size cannot overflow 64 bits.
    const uint64_t size = MeshFileSize(vertexCount, triangleCount);
    if (size > kMaxFileSize) {
        *error = "the .mesh file would be " + std::to_string(size) +
                 " bytes long, more than the largest the demo can read (" + std::to_string(kMaxFileSize) + ")";
        return false;
    }
    return true;
}

// Layout: vertex count, triangle count, nine floats per vertex, then the indices. One triangle
// with three vertices takes 8 + 108 + 12 = 128 bytes. The order of the fields must follow
// MeshFileVertex.
std::vector<unsigned char> EncodeMeshFile(const Mesh& mesh) {
    const uint64_t triangles = mesh.indices.size() / 3;
    std::vector<unsigned char> bytes;
    bytes.reserve(static_cast<std::size_t>(MeshFileSize(mesh.vertices.size(), triangles)));
    PutU32(&bytes, static_cast<uint32_t>(mesh.vertices.size()));
    PutU32(&bytes, static_cast<uint32_t>(triangles));
    for (const MeshFileVertex& vertex : mesh.vertices) {
        const float fields[9] = {vertex.x,   vertex.y,     vertex.z,    vertex.u,    vertex.v,
                                 vertex.red, vertex.green, vertex.blue, vertex.alpha};
        for (float field : fields) PutFloat(&bytes, field);
    }
    // Indices beyond the last whole triangle would be left out, which is why WriteMeshFile refuses
    // such a mesh first.
    for (std::size_t i = 0; i < triangles * 3; ++i) PutU32(&bytes, mesh.indices[i]);
    return bytes;
}

bool WriteMeshFile(const std::string& path, const Mesh& mesh, std::string* error) {
    if (mesh.indices.size() % 3 != 0) {
        *error = path + ": the index list is not made of whole triangles";
        return false;
    }
    if (!CheckLimits(mesh.vertices.size(), mesh.indices.size() / 3, error)) {
        *error = path + ": " + *error;
        return false;
    }
    // ConvertParsed cannot produce such an index, but a mesh filled in by other code might.
    for (uint32_t index : mesh.indices) {
        if (index >= mesh.vertices.size()) {
            *error = path + ": an index refers to a vertex the mesh does not have";
            return false;
        }
    }

    const std::vector<unsigned char> bytes = EncodeMeshFile(mesh);
    // Written beside the target and renamed, so that a build never sees half a file.
    const std::string temporary = path + ".part";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) {
        *error = path + ": cannot create the file (" + std::strerror(errno) + ")";
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // Saved at once, because fclose may change errno.
    const int writeErrno = errno;
    // Buffered bytes may reach the disk only here, so a full disk can show up as a failed close
    // after a successful fwrite.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        std::remove(temporary.c_str());
        *error = path + ": cannot write the file (" + std::strerror(written ? errno : writeErrno) + ")";
        return false;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        // Some systems refuse to rename over an existing file.
        std::remove(path.c_str());
        if (std::rename(temporary.c_str(), path.c_str()) != 0) {
            // Saved before the clean-up, whose own remove may overwrite it.
            const int renameErrno = errno;
            std::remove(temporary.c_str());
            *error = path + ": cannot replace the file (" + std::strerror(renameErrno) + ")";
            return false;
        }
    }
    return true;
}

}  // namespace MeshBuilder
