/*
 * Turns a .mesh file into the Direct3D buffers that a draw call uses. Loading checks the file,
 * keeps it as one block of memory and points the mesh's views into that block. Buffer creation
 * then reads through those views, so it may run only after a load that returned true. Vertices are
 * converted from the 36-byte file record to the 24-byte buffer record on the way, while indices
 * are copied unchanged. Failures show a message box and return false, and what was already made
 * stays in the mesh for the destructor to free.
 */
#include "graphics/Mesh.h"

#include <windows.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "graphics/GraphicsState.h"

// The offsets follow MeshVertex, not the file record: position at 0, texture coordinates at 12,
// colour at 20. A change to that struct has to be made here too, or the shaders receive the wrong
// bytes.
const D3DVERTEXELEMENT9 MeshVertexElements[] = {
    {0, 0, D3DDECLTYPE_FLOAT3, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_POSITION, 0},
    {0, 12, D3DDECLTYPE_FLOAT2, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_TEXCOORD, 0},
    {0, 20, D3DDECLTYPE_D3DCOLOR, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_COLOR, 0},
    D3DDECL_END(),
};

namespace {

// The file is a vertex count, a triangle count, the vertex records and then three 32-bit indices
// per triangle. With 4 vertices and 2 triangles that makes 8 + 144 + 24 = 176 bytes. The constants
// are 64-bit so that products with the counts are too.
constexpr std::int64_t kHeaderBytes = 8;
constexpr std::int64_t kVertexBytes = sizeof(MeshFileVertex);
constexpr std::int64_t kTriangleBytes = 3 * sizeof(std::uint32_t);

// Returns false so that a caller can report and leave in one statement.
bool Fail(const char* text, const char* caption) {
    MessageBoxA(Graphics::messageBoxOwner, text, caption, MB_OK | MB_ICONERROR);
    return false;
}

bool RefuseFile(const char* path, const std::string& problem) {
    const std::string text = std::string("The mesh file ") + path + " " + problem;
    return Fail(text.c_str(), "No Mesh");
}

// Copying the bytes avoids any demand on the alignment of the source.
std::int32_t ReadInt32(const unsigned char* bytes) {
    std::int32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace

BYTE ColorChannelByte(float channel) {
    // 1.0 gives 255 and 0.5 gives 127. Values beyond the nominal range wrap instead of clamping:
    // 2.0 becomes 510, whose low byte is 254. The range test has to precede the cast, because
    // converting an unrepresentable float to an integer is undefined.
    const float scaled = channel * 255.0f;
    if (!(scaled >= -2147483648.0f && scaled < 2147483648.0f)) return 0;  // NaN or outside int32
    return static_cast<BYTE>(static_cast<std::int32_t>(scaled) & 0xFF);
}

Mesh::~Mesh() {
    // The views point into this block and are not freed on their own. After a failed load it is
    // still null, which free accepts.
    std::free(fileImage);
    fileImage = nullptr;
    if (vertexBuffer) {
        vertexBuffer->Release();
        vertexBuffer = nullptr;
    }
    if (indexBuffer) {
        indexBuffer->Release();
        indexBuffer = nullptr;
    }
}

// The views must never reach past the image: a file is refused unless its counts fit its size and
// every index names one of its vertices.
bool Mesh::Load(const char* path) {
    // A path without attributes passes both tests, so that fopen fails on it and errno supplies
    // the reason.
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return RefuseFile(path, "is a folder, not a file");
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DEVICE))
        return RefuseFile(path, "is not a regular file");  // a FIFO or a device: opening it could block
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return RefuseFile(path, std::string("cannot be opened: ") + std::strerror(errno));
    // Stays -1 if the seek fails, so one test below covers a failed seek and a failed ftell.
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
        std::fclose(file);
        return RefuseFile(path, "cannot be read");
    }
    // The counts are checked against the size before anything else is read, so a huge file with
    // counts it cannot hold costs nothing; of a good file only what the counts cover is read, since
    // bytes behind the index section play no part.
    unsigned char header[kHeaderBytes];
    if (size < kHeaderBytes || std::fread(header, 1, sizeof header, file) != sizeof header) {
        std::fclose(file);
        return RefuseFile(path, "is too short to hold its vertex and triangle counts");
    }
    const std::int32_t v = ReadInt32(header), t = ReadInt32(header + 4);
    std::string problem;
    std::int64_t needed = 0;
    // Negative counts are ruled out first, since the casts below would turn them into huge
    // unsigned values. The next limit concerns the Direct3D buffers, whose length is a UINT: at
    // most 178956970 vertices of 24 bytes and 357913941 triangles of 12. The length calculations
    // in the two buffer methods rely on it.
    if (v < 0 || t < 0) {
        problem = "has a negative count (" + std::to_string(v) + " vertices, " + std::to_string(t) + " triangles)";
    } else if (static_cast<std::uint64_t>(v) * sizeof(MeshVertex) > UINT_MAX ||
               static_cast<std::uint64_t>(t) * kTriangleBytes > UINT_MAX) {
        problem = "has more vertices or triangles (" + std::to_string(v) + ", " + std::to_string(t) +
                  ") than a buffer can hold";
    } else {
        // Both counts are below 2^31, so the sum fits comfortably in 64 bits.
        needed = kHeaderBytes + kVertexBytes * v + kTriangleBytes * t;
        if (needed > size)
            problem = "is " + std::to_string(size) + " bytes long but its counts (" + std::to_string(v) +
                      " vertices, " + std::to_string(t) + " triangles) need " + std::to_string(needed);
    }
    if (!problem.empty()) {
        std::fclose(file);
        return RefuseFile(path, problem);
    }

    auto* image = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(needed)));
    if (!image) {
        std::fclose(file);
        return RefuseFile(path, "is too large to load");
    }
    // The file position is already past the header, so its bytes are copied from the local array
    // and the rest is read in behind them.
    std::memcpy(image, header, sizeof header);
    const std::size_t body = static_cast<std::size_t>(needed - kHeaderBytes);
    const std::size_t read = std::fread(image + kHeaderBytes, 1, body, file);
    std::fclose(file);
    if (read != body) {
        std::free(image);
        return RefuseFile(path, "cannot be read");
    }

    // Valid indices run from 0 to v - 1, so a mesh without vertices can have no triangles. The
    // loop ends at the first bad index; position 7 is reported as triangle 7 / 3 = 2, counted from
    // 0.
    const unsigned char* first = image + kHeaderBytes + kVertexBytes * v;
    for (std::int64_t i = 0; i < 3 * static_cast<std::int64_t>(t) && problem.empty(); ++i) {
        std::uint32_t index;
        std::memcpy(&index, first + 4 * i, sizeof index);
        if (index >= static_cast<std::uint32_t>(v))
            problem = "has index " + std::to_string(index) + " in triangle " + std::to_string(i / 3) + ", but only " +
                      std::to_string(v) + " vertices";
    }
    if (!problem.empty()) {
        std::free(image);
        return RefuseFile(path, problem);
    }

    // The fields are set only now, after the last check, and the mesh takes over the block. Header
    // and vertex records are multiples of 4 bytes long, which keeps the floats and indices aligned
    // for direct access.
    fileImage = image;
    vertexCount = reinterpret_cast<std::int32_t*>(fileImage);
    triangleCount = reinterpret_cast<std::int32_t*>(fileImage + 4);
    vertices = reinterpret_cast<MeshFileVertex*>(fileImage + kHeaderBytes);
    indices = reinterpret_cast<std::uint32_t*>(fileImage + kHeaderBytes + kVertexBytes * *vertexCount);
    return true;
}

bool Mesh::CreateBuffers() {
    D3DDEVICE_CREATION_PARAMETERS parameters;
    if (FAILED(Graphics::device->GetCreationParameters(&parameters)))
        return Fail("DirectX failed to get device creation parameters", "No Vertex Buffer");
    // The mask keeps the software, hardware and mixed vertex processing bits. Buffers for a
    // software-processing device need the matching usage flag.
    const DWORD processing = parameters.BehaviorFlags & 0xE0;
    const DWORD usage = processing == D3DCREATE_SOFTWARE_VERTEXPROCESSING
                            ? D3DUSAGE_WRITEONLY | D3DUSAGE_SOFTWAREPROCESSING
                            : D3DUSAGE_WRITEONLY;
    if (!CreateVertexBuffer(usage)) return false;
    return CreateIndexBuffer(usage);
}

bool Mesh::CreateVertexBuffer(DWORD usage) {
    // The declaration is shared: the first mesh creates it, later ones reuse it, and the mesh
    // destructor leaves it alone. It is set on the device here because the scene's draw routine
    // does not set it.
    if (!Graphics::vertexDeclaration &&
        FAILED(Graphics::device->CreateVertexDeclaration(MeshVertexElements, &Graphics::vertexDeclaration)))
        return Fail("DirectX failed to create a Direct3D9 vertex declaration", "No Vertex Declaration");
    if (FAILED(Graphics::device->SetVertexDeclaration(Graphics::vertexDeclaration)))
        return Fail("DirectX failed to set the vertex declaration", "No Vertex Declaration");

    const std::int32_t count = *vertexCount;
    const UINT length = static_cast<UINT>(count) * sizeof(MeshVertex);
    if (FAILED(Graphics::device->CreateVertexBuffer(length, usage, 0, D3DPOOL_DEFAULT, &vertexBuffer, nullptr)))
        return Fail("DirectX failed to create a vertex buffer", "No Vertex Buffer");
    void* data = nullptr;
    // Offset and size 0 lock the whole buffer.
    if (FAILED(vertexBuffer->Lock(0, 0, &data, 0))) return Fail("DirectX failed to lock the vertex buffer", "No Vertex Buffer");
    auto* out = static_cast<MeshVertex*>(data);
    for (std::int32_t i = 0; i < count; ++i) {
        const MeshFileVertex& in = vertices[i];
        out[i].x = in.x, out[i].y = in.y, out[i].z = in.z;
        out[i].u = in.u, out[i].v = in.v;
        // The macro sets alpha to 255. Red 1.0, green 0.5 and blue 0 become 0xFFFF7F00.
        out[i].color = D3DCOLOR_XRGB(ColorChannelByte(in.red), ColorChannelByte(in.green), ColorChannelByte(in.blue));
    }
    if (FAILED(vertexBuffer->Unlock())) return Fail("DirectX failed to unlock the vertex buffer", "No Vertex Buffer");
    return true;
}

bool Mesh::CreateIndexBuffer(DWORD usage) {
    const std::int32_t count = *triangleCount;
    // Twelve bytes per triangle, so 2 triangles take 24. The 32-bit index format below matches the
    // width stored in the file.
    const UINT length = static_cast<UINT>(count) * 3 * sizeof(std::uint32_t);
    if (FAILED(Graphics::device->CreateIndexBuffer(length, usage, D3DFMT_INDEX32, D3DPOOL_DEFAULT, &indexBuffer,
                                                   nullptr)))
        return Fail("DirectX failed to create an index buffer", "No Index Buffer");
    void* data = nullptr;
    if (FAILED(indexBuffer->Lock(0, 0, &data, 0))) return Fail("DirectX failed to lock the index buffer", "No Index Buffer");
    auto* out = static_cast<std::uint32_t*>(data);
    // The order within a triangle is kept, because it decides which side faces the viewer and so
    // what culling removes.
    for (std::int32_t t = 0; t < count; ++t) {
        out[3 * t] = indices[3 * t];
        out[3 * t + 1] = indices[3 * t + 1];
        out[3 * t + 2] = indices[3 * t + 2];
    }
    if (FAILED(indexBuffer->Unlock())) return Fail("DirectX failed to unlock the index buffer", "No Index Buffer");
    return true;
}
