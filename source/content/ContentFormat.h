// The demo's content files, written down once: the .mesh layout, the files the scene loads, the
// keys read from the material scripts and the user settings, and the shader constants the program
// sets. The program's settings and graphics and the tools that make, check or draw these files
// include this header, so a change here reaches all of them. Plain C++, no platform.
#pragma once

#include <cstdint>

namespace ContentFormat {

// >> The .mesh file
// Little-endian: a signed 32-bit vertex count V, a signed 32-bit triangle count T, V vertex records
// and 3 x T unsigned 32-bit indices, with nothing between the sections.

// A vertex record, in file order.
struct MeshFileVertex {
    float x, y, z;
    float u, v;
    float red, green, blue;
    float alpha;  // ignored: every vertex is drawn opaque
};
static_assert(sizeof(MeshFileVertex) == 36, "a .mesh vertex record is nine floats");

constexpr std::int64_t kMeshHeaderBytes = 2 * sizeof(std::int32_t);
constexpr std::int64_t kMeshVertexBytes = sizeof(MeshFileVertex);
constexpr std::int64_t kMeshTriangleBytes = 3 * sizeof(std::uint32_t);
// The counts are signed 32-bit fields; a file must stay below 2 GiB so that a reader measuring it
// with a signed 32-bit size can load it.
constexpr std::int64_t kMeshMaxCount = INT32_MAX;
constexpr std::int64_t kMeshMaxFileBytes = INT32_MAX;

// Size in bytes of a .mesh file with these counts; both below 2^31, so no overflow.
constexpr std::uint64_t MeshFileBytes(std::uint64_t vertexCount, std::uint64_t triangleCount) {
    return kMeshHeaderBytes + kMeshVertexBytes * vertexCount + kMeshTriangleBytes * triangleCount;
}

// >> The scene's files, relative to the run folder, in the order the scene loads them

constexpr int kSceneMeshCount = 3;
constexpr const char* kMeshFiles[kSceneMeshCount] = {"data/cube.mesh", "data/plane.mesh", "data/cat.mesh"};
enum SceneMesh { kCubeMesh, kPlaneMesh, kCatMesh };

constexpr int kSceneMaterialCount = 3;
constexpr const char* kMaterialFiles[kSceneMaterialCount] = {"data/wood.mat.lua", "data/stone.mat.lua",
                                                             "data/cat.mat.lua"};
enum SceneMaterial { kWoodMaterial, kStoneMaterial, kCatMaterial };

// >> Keys of a material script's table

constexpr const char* kMaterialVertexShaderKey = "vs_path";
constexpr const char* kMaterialPixelShaderKey = "ps_path";
constexpr const char* kMaterialTextureKey = "texture";
constexpr const char* kMaterialSamplerKey = "sampler";
constexpr const char* kMaterialColorKey = "color";

// >> Constants of a material's shaders that the program sets, by name

// The vertex shader's transforms, row-major 4x4 float matrices, set before every draw.
constexpr const char* kModelToWorldConstant = "g_transform_modelToWorld";
constexpr const char* kWorldToViewConstant = "g_transform_worldToView";
constexpr const char* kViewToScreenConstant = "g_transform_viewToScreen";
constexpr int kTransformConstantCount = 3;
constexpr const char* kTransformConstants[kTransformConstantCount] = {kModelToWorldConstant, kWorldToViewConstant,
                                                                      kViewToScreenConstant};
// The pixel shader's colour: the material's color (red, green, blue), set once at load.
constexpr const char* kMaterialColorConstant = "g_color_perMaterial";

// >> The user settings

constexpr const char* kSettingsFile = "settings.ini";
constexpr const char* kSettingsWidthKey = "width";
constexpr const char* kSettingsHeightKey = "height";
constexpr const char* kSettingsFullscreenKey = "fullscreen";
constexpr int kSettingsKeyCount = 3;
constexpr const char* kSettingsKeys[kSettingsKeyCount] = {kSettingsWidthKey, kSettingsHeightKey,
                                                          kSettingsFullscreenKey};

}  // namespace ContentFormat
