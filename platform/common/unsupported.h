// The loud edge of the subset: a call or value the stand-in does not support, or a state it accepts
// and does not honour, never passes in silence. Each is reported once, on standard error and in the
// harness's run result, with the call it was met in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace standin {

// What the stand-in does not do. Tests assert the id, people read the text.
#define STANDIN_UNSUPPORTED(X)                                                              \
    X(ClassBackground, "class background brushes other than (HBRUSH)(COLOR_x + 1)")        \
    X(ParentOrMenu, "windows with a parent window or a menu")                               \
    X(NamedIcon, "icons other than the system's IDI_APPLICATION")                           \
    X(NamedCursor, "cursors other than the system's IDC_ARROW")                             \
    X(NamedModule, "the handle of a named module")                                          \
    X(UnknownSystemMetric, "a system metric the stand-in does not know (0 returned)")       \
    X(MessageBoxButtons, "message box buttons other than OK")                               \
    X(SharedHandle, "shared resource handles")                                              \
    X(PartialPresent, "presenting part of the back buffer")                                 \
    X(DeviceType, "device types other than D3DDEVTYPE_HAL")                                 \
    X(BackBufferFormat, "back buffer formats other than D3DFMT_X8R8G8B8 and D3DFMT_A8R8G8B8") \
    X(DepthFormat, "depth buffer formats other than D3DFMT_D16")                            \
    X(Multisampling, "multisampled back buffers")                                           \
    X(Stencil, "stencil buffers")                                                           \
    X(TextureFormat, "texture formats other than D3DFMT_A8R8G8B8 and D3DFMT_X8R8G8B8")      \
    X(TextureUsage, "render-target, depth-stencil and automatic-mipmap textures")          \
    X(IgnoredRenderState, "a render state the device accepts and ignores")                  \
    X(IgnoredSamplerState, "a sampler state the device accepts and ignores")                \
    X(DeclarationMethod, "vertex declaration methods other than D3DDECLMETHOD_DEFAULT")     \
    X(ShaderVersion, "a shader version the device does not run")                            \
    X(PointsAndLines, "point and line primitives")                                          \
    X(NoVertexShader, "drawing without a vertex shader")                                    \
    X(AlphaBlending, "alpha blending (drawn opaque)")                                       \
    X(AlphaTesting, "alpha testing (every pixel kept)")                                     \
    X(FillMode, "fill modes other than solid")                                              \
    X(ImageFormat, "an image format the texture loader does not read")

enum class UnsupportedId : std::uint8_t {
#define STANDIN_UNSUPPORTED_ENUM(id, text) id,
    STANDIN_UNSUPPORTED(STANDIN_UNSUPPORTED_ENUM)
#undef STANDIN_UNSUPPORTED_ENUM
};

const char* UnsupportedText(UnsupportedId id);
const char* UnsupportedName(UnsupportedId id);

struct UnsupportedRecord {
    UnsupportedId id;
    std::string where;   // the call it was met in, e.g. "IDirect3DDevice9::SetRenderState"
    std::string detail;  // e.g. the state's name; may be empty
    std::string Message() const;  // "<where>: <text> (<detail>)"
};

// Reports a gap once per id and detail (a call made every frame does not flood the output).
void ReportUnsupported(UnsupportedId id, const char* where, const std::string& detail = {});
// The gaps reported since the last ForgetUnsupported, each once, in the order they were met.
std::vector<UnsupportedRecord> TakeUnsupported();
// Forgets what was reported, so that a new run reports its own gaps afresh.
void ForgetUnsupported();

}  // namespace standin
