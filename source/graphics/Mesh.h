// One drawable triangle mesh: the whole .mesh file in memory, read in place, and the vertex and
// index buffers made from it.
#pragma once

#include <d3d9.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "ContentFormat.h"

using ContentFormat::MeshFileVertex;

// A vertex of a vertex buffer, as the vertex shaders receive it.
struct MeshVertex {
    float x, y, z;
    float u, v;
    D3DCOLOR color;  // alpha 255, red, green, blue
};
static_assert(sizeof(MeshVertex) == 24, "a mesh vertex is 24 bytes");

extern const D3DVERTEXELEMENT9 MeshVertexElements[];

class Mesh {
public:
    ~Mesh();

    // Reads the counts and checks them against the size; false, after a message, when the file is
    // missing, not a regular file or inconsistent. The records and indices are read later, straight
    // into the buffers, so a file whose buffers the device refuses is never read whole.
    bool Load(const char* path);
    // Builds both buffers; false after a failure that has been shown.
    bool CreateBuffers();
    // The vertex buffer, filled from the records; the index buffer, filled from the indices behind
    // them (so it is made after the vertex buffer, as CreateBuffers makes them).
    bool CreateVertexBuffer(DWORD usage);
    bool CreateIndexBuffer(DWORD usage);

    // Views into fileImage, which holds the counts.
    std::int32_t* vertexCount = nullptr;
    std::int32_t* triangleCount = nullptr;
    IDirect3DIndexBuffer9* indexBuffer = nullptr;
    IDirect3DVertexBuffer9* vertexBuffer = nullptr;
    unsigned char* fileImage = nullptr;

private:
    std::FILE* file_ = nullptr;  // open from Load until the buffers are filled
    std::string path_;
};

// A colour channel as a byte: the channel times 255, truncated, low 8 bits; 0 when not representable.
BYTE ColorChannelByte(float channel);
