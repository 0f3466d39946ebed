/*
 * Turns a mesh file into the vertex and index buffers that drawing uses, in two stages that share
 * one open stream. Load checks the counts, keeps only the header in memory and leaves the stream
 * standing at the first vertex record. CreateBuffers then reads on from there, vertices first and
 * indices after them, straight into the locked buffers. Load must therefore have succeeded before
 * CreateBuffers runs. A failure shows a message box and comes back as false, and what was already
 * acquired stays in the mesh until its destructor releases it.
 */
#include "graphics/Mesh.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "graphics/GraphicsState.h"

// The offsets 0, 12 and 20 are those of position, texture coordinates and colour in MeshVertex, so
// a change to that struct must be made here too. The D3DCOLOR type hands the shader four floats
// from 0 to 1, not packed bytes.
const D3DVERTEXELEMENT9 MeshVertexElements[] = {
    {0, 0, D3DDECLTYPE_FLOAT3, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_POSITION, 0},
    {0, 12, D3DDECLTYPE_FLOAT2, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_TEXCOORD, 0},
    {0, 20, D3DDECLTYPE_D3DCOLOR, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_COLOR, 0},
    D3DDECL_END(),
};

namespace {

constexpr std::int64_t kHeaderBytes = ContentFormat::kMeshHeaderBytes;
constexpr std::int64_t kTriangleBytes = ContentFormat::kMeshTriangleBytes;

// "1 vertex, 2 triangles".
std::string Counts(std::int64_t vertices, std::int64_t triangles) {
    return std::to_string(vertices) + (vertices == 1 ? " vertex, " : " vertices, ") + std::to_string(triangles) +
           (triangles == 1 ? " triangle" : " triangles");
}

// Returns false in every case, so that a caller can report and give up in one return statement.
// The call waits until the user closes the box.
bool Fail(const char* text, const char* caption) {
    MessageBoxA(Graphics::messageBoxOwner, text, caption, MB_OK | MB_ICONERROR);
    return false;
}

bool RefuseFile(const char* path, const std::string& problem) {
    const std::string text = std::string("The mesh file ") + path + " " + problem;
    return Fail(text.c_str(), "No Mesh");
}

// Copied with memcpy because a byte array need not be aligned for a 32-bit read.
std::int32_t ReadInt32(const unsigned char* bytes) {
    std::int32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace

BYTE ColorChannelByte(float channel) {
    const float scaled = channel * 255.0f;
    // Written as a negated range test because NaN fails both comparisons and so lands here too.
    // The test has to precede the cast, which C++ leaves undefined for such values.
    if (!(scaled >= -2147483648.0f && scaled < 2147483648.0f)) return 0;  // NaN or outside int32
    return static_cast<BYTE>(static_cast<std::int32_t>(scaled) & 0xFF);
}

// Works for a mesh at any stage of loading, as each resource is null until acquired. The stream is
// still open here if loading stopped before the indices were read.
Mesh::~Mesh() {
    std::free(fileImage);
    fileImage = nullptr;
    if (file_) std::fclose(file_);
    file_ = nullptr;
    if (vertexBuffer) {
        vertexBuffer->Release();
        vertexBuffer = nullptr;
    }
    if (indexBuffer) {
        indexBuffer->Release();
        indexBuffer = nullptr;
    }
}

// The counts must fit the file: a file is refused unless its size holds what they claim (and,
// once read, every index names one of its vertices).
bool Mesh::Load(const char* path) {
    path_ = path;
    // A path whose attributes cannot be had passes both tests and goes on to fopen, whose errno
    // then supplies the reason shown.
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return RefuseFile(path, "is a folder, not a file");
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DEVICE))
        return RefuseFile(path, "is not a regular file");  // a FIFO or a device: opening it could block
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return RefuseFile(path, std::string("cannot be opened: ") + std::strerror(errno));
    long size = -1;
    // Stays -1 if the seek fails, and ftell also returns -1 on failure, so the one test for a
    // negative size covers both.
    if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
        std::fclose(file);
        return RefuseFile(path, "cannot be read");
    }
    // The counts are checked against the size before anything else is read, so a huge file with
    // counts it cannot hold costs nothing; of a good file only what the counts cover is read, since
    // bytes behind the index section play no part.
    unsigned char header[kHeaderBytes];
    // This read also moves the stream to the first vertex record, where ReadVertices later picks
    // up.
    if (size < kHeaderBytes || std::fread(header, 1, sizeof header, file) != sizeof header) {
        std::fclose(file);
        return RefuseFile(path, "is too short to hold its vertex and triangle counts");
    }
    const std::int32_t v = ReadInt32(header), t = ReadInt32(header + 4);
    std::string problem;
    // The signs come first, since a negative count cast to 64 unsigned bits would look enormous.
    // The next test keeps byte lengths within a UINT: 178956970 vertices of 24 bytes make
    // 4294967280 and pass, one more makes 4294967304 and is refused.
    if (v < 0 || t < 0) {
        problem = "has a negative count (" + Counts(v, t) + ")";
    } else if (static_cast<std::uint64_t>(v) * sizeof(MeshVertex) > UINT_MAX ||
               static_cast<std::uint64_t>(t) * kTriangleBytes > UINT_MAX) {
        problem = "has more vertices or triangles (" + std::to_string(v) + ", " + std::to_string(t) +
                  ") than a buffer can hold";
    } else {
        // Both counts are below 2^31, so the sum fits comfortably in 64 bits.
        const auto needed = static_cast<std::int64_t>(ContentFormat::MeshFileBytes(v, t));
        if (needed > size)
            problem = "is " + std::to_string(size) + " bytes long but its counts (" + Counts(v, t) + ") need " +
                      std::to_string(needed);
    }
    // Nothing is allocated once a problem is known, so a null image has two causes; the branch
    // below tells them apart by whether the problem text is empty.
    auto* image = problem.empty() ? static_cast<unsigned char*>(std::malloc(sizeof header)) : nullptr;
    if (!image) {
        std::fclose(file);
        return RefuseFile(path, problem.empty() ? "is too large to load" : problem);
    }
    std::memcpy(image, header, sizeof header);
    // From here the mesh owns the block and the stream. Each refusal above closes the stream
    // itself, because the destructor does not know of it yet.
    fileImage = image;
    file_ = file;
    vertexCount = reinterpret_cast<std::int32_t*>(fileImage);
    triangleCount = reinterpret_cast<std::int32_t*>(fileImage + 4);
    return true;
}

bool Mesh::CreateBuffers() {
    D3DDEVICE_CREATION_PARAMETERS parameters;
    if (FAILED(Graphics::device->GetCreationParameters(&parameters)))
        return Fail("DirectX failed to get device creation parameters", "No Vertex Buffer");
    // The mask keeps the three flags for software, hardware and mixed vertex processing. Only a
    // purely software device gets the extra usage flag.
    const DWORD processing = parameters.BehaviorFlags & 0xE0;
    const DWORD usage = processing == D3DCREATE_SOFTWARE_VERTEXPROCESSING
                            ? D3DUSAGE_WRITEONLY | D3DUSAGE_SOFTWAREPROCESSING
                            : D3DUSAGE_WRITEONLY;
    // The order matters: the vertex step must consume its records before the stream stands at the
    // indices.
    if (!CreateVertexBuffer(usage)) return false;
    return CreateIndexBuffer(usage);
}

namespace {
// Records are read a block at a time and converted into the buffer as they come.
constexpr std::int32_t kRecordsPerRead = 4096;

// Goes through the records in blocks, so 10000 of them take reads of 4096, 4096 and 1808. A count
// of zero reads nothing and succeeds.
bool ReadVertices(std::FILE* file, MeshVertex* out, std::int32_t count) {
    if (!file) return false;
    std::vector<MeshFileVertex> block(static_cast<std::size_t>(std::min(count, kRecordsPerRead)));
    for (std::int32_t done = 0; done < count;) {
        const std::int32_t n = std::min(count - done, kRecordsPerRead);
        if (std::fread(block.data(), sizeof(MeshFileVertex), static_cast<std::size_t>(n), file) !=
            static_cast<std::size_t>(n))
            return false;
        for (std::int32_t i = 0; i < n; ++i) {
            const MeshFileVertex& in = block[static_cast<std::size_t>(i)];
            MeshVertex& vertex = out[done + i];
            vertex.x = in.x, vertex.y = in.y, vertex.z = in.z;
            vertex.u = in.u, vertex.v = in.v;
            // The file's separate colour channels are packed into one 32-bit value, which is why a
            // record cannot be read directly into the buffer.
            vertex.color =
                D3DCOLOR_XRGB(ColorChannelByte(in.red), ColorChannelByte(in.green), ColorChannelByte(in.blue));
        }
        done += n;
    }
    return true;
}
}  // namespace

bool Mesh::CreateVertexBuffer(DWORD usage) {
    // The declaration is shared by all meshes: the first one creates it and later ones find it
    // set.
    if (!Graphics::vertexDeclaration &&
        FAILED(Graphics::device->CreateVertexDeclaration(MeshVertexElements, &Graphics::vertexDeclaration)))
        return Fail("DirectX failed to create a Direct3D9 vertex declaration", "No Vertex Declaration");
    if (FAILED(Graphics::device->SetVertexDeclaration(Graphics::vertexDeclaration)))
        return Fail("DirectX failed to set the vertex declaration", "No Vertex Declaration");

    const std::int32_t count = *vertexCount;
    // The product cannot wrap, because Load refused any count whose vertices exceed a UINT.
    const UINT length = static_cast<UINT>(count) * sizeof(MeshVertex);
    if (FAILED(Graphics::device->CreateVertexBuffer(length, usage, 0, D3DPOOL_DEFAULT, &vertexBuffer, nullptr)))
        return Fail("DirectX failed to create a vertex buffer", "No Vertex Buffer");
    void* data = nullptr;
    if (FAILED(vertexBuffer->Lock(0, 0, &data, 0))) return Fail("DirectX failed to lock the vertex buffer", "No Vertex Buffer");
    const bool read = ReadVertices(file_, static_cast<MeshVertex*>(data), count);
    // Unlocked before the read result is looked at, so that a failed read does not leave the
    // buffer locked.
    const bool unlocked = SUCCEEDED(vertexBuffer->Unlock());
    if (!read) return RefuseFile(path_.c_str(), "cannot be read");
    if (!unlocked) return Fail("DirectX failed to unlock the vertex buffer", "No Vertex Buffer");
    return true;
}

bool Mesh::CreateIndexBuffer(DWORD usage) {
    const std::int32_t count = *triangleCount;
    const UINT length = static_cast<UINT>(count) * 3 * sizeof(std::uint32_t);
    if (FAILED(Graphics::device->CreateIndexBuffer(length, usage, D3DFMT_INDEX32, D3DPOOL_DEFAULT, &indexBuffer,
                                                   nullptr)))
        return Fail("DirectX failed to create an index buffer", "No Index Buffer");
    void* data = nullptr;
    if (FAILED(indexBuffer->Lock(0, 0, &data, 0))) return Fail("DirectX failed to lock the index buffer", "No Index Buffer");
    // The indices follow the records that the vertex buffer's step has just read.
    auto* out = static_cast<std::uint32_t*>(data);
    const std::size_t indices = 3 * static_cast<std::size_t>(count);
    std::string problem;
    if (!file_ || std::fread(out, sizeof(std::uint32_t), indices, file_) != indices) problem = "cannot be read";
    const auto vertices = static_cast<std::uint32_t>(*vertexCount);
    // Skipped after a failed read, and stopped by the first bad index. Triangles are numbered from
    // zero, so index position 7 is reported as triangle 2.
    for (std::size_t i = 0; i < indices && problem.empty(); ++i)
        if (out[i] >= vertices)
            problem = "has index " + std::to_string(out[i]) + " in triangle " + std::to_string(i / 3) + ", but only " +
                      std::to_string(vertices) + " vertices";
    // The stream has no further use, whether or not the indices were good. The earlier returns in
    // this method leave it to the destructor.
    if (file_) std::fclose(file_);
    file_ = nullptr;
    const bool unlocked = SUCCEEDED(indexBuffer->Unlock());
    if (!problem.empty()) return RefuseFile(path_.c_str(), problem);
    if (!unlocked) return Fail("DirectX failed to unlock the index buffer", "No Index Buffer");
    return true;
}
