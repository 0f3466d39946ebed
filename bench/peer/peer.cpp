// peer-frames: draws a demo run folder the way the demo does, through OpenGL on Mesa's CPU driver
// (llvmpipe), headless, and prints the same line as ours-frames: start-up to the first frame read
// back, frames per second, peak memory. It reads what the demo reads: settings.ini for the size,
// the three material scripts for textures and tint, the three .mesh files; the shaders are GLSL
// twins of mesh.vsa and textured.psa, the matrices those of the demo's scene at start.
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>

#include <lua.hpp>
#include <stb_image.h>
#include <stb_image_write.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "ContentFormat.h"
#include "measure.h"

namespace {

// Turns a run folder into drawn and timed frames. main reads the options, sets the driver's
// environment and lets measure::LaunchTime start the program again, so the steps after that call
// run in the child. The child reads the size, materials and meshes into plain structs, makes the
// OpenGL context, and only then compiles shaders and uploads meshes and textures, since every GL
// call needs a current context. The frame loop draws four objects into an off-screen frame buffer
// and reads each picture back. Failures after option parsing go through Fail, which ends the
// process before a result line is printed.
const char kUsage[] =
    "usage: peer-frames [-C DIR] [--frames N] [--warmup N] [--threads N] [--fragment FILE] [--write N PATH]\n"
    "\n"
    "Draws the demo's run folder DIR (default: the current directory) through OpenGL\n"
    "on Mesa's llvmpipe with N rendering threads (LP_NUM_THREADS; default: one per\n"
    "core), headless: N warm-up frames (at least 1, default 10) and N timed frames\n"
    "(default 100), each cleared, drawn and read back to memory as X8R8G8B8.\n"
    "--fragment FILE draws with the GLSL fragment shader in FILE (the inputs uv and tint, the\n"
    "uniforms diffuse and materialColor, the output result) in place of textured.psa's twin.\n"
    "--write N PATH writes frame N as a PNG file.\n"
    "Prints one line: size, frames, startup_ms (process start to the first frame read\n"
    "back), fps (over the timed frames) and peak_mib (peak resident memory).\n";

// Ends the process with status 1, which LaunchTime's parent passes on as its own. Being noreturn,
// it lets callers go on without an else branch. The text goes to stderr because stdout carries the
// result line.
[[noreturn]] void Fail(const std::string& text) {
    std::fprintf(stderr, "peer-frames: %s\n", text.c_str());
    std::exit(1);
}

// >> row-vector matrices, laid out and computed as D3DX does

struct Matrix {
    // Row by row, the translation in m[12] to m[14]. OpenGL reads the same sixteen floats column
    // by column, so the shader's matrix * vector gives the vector * matrix meant here.
    float m[16];
};

Matrix Identity() { return {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}; }

Matrix Translation(float x, float y, float z) {
    // Translation(3, 0, 0) puts 3 in m[12], which OpenGL takes as the x of the fourth column: a
    // point (1, 0, 0, 1) comes out at x = 4.
    Matrix t = Identity();
    t.m[12] = x, t.m[13] = y, t.m[14] = z;
    return t;
}

struct Vec3 {
    float x, y, z;
};
Vec3 Sub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 Cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
float Dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// A zero vector is returned as it is, since dividing by its length would fill it with NaN.
Vec3 Normalize(Vec3 a) {
    const float length = std::sqrt(Dot(a, a));
    return length > 0 ? Vec3{a.x / length, a.y / length, a.z / length} : a;
}

Matrix LookAtLH(Vec3 eye, Vec3 at, Vec3 up) {
    // x and z are unit vectors at right angles, so y needs no normalizing. With the eye at (0, 0,
    // -10) looking at the origin, the axes are those of the world and the last row is (0, 0, 10,
    // 1): the origin lies 10 in front of the camera. An up vector parallel to the view direction
    // would make x and y zero.
    const Vec3 z = Normalize(Sub(at, eye)), x = Normalize(Cross(up, z)), y = Cross(z, x);
    return {{x.x, y.x, z.x, 0, x.y, y.y, z.y, 0, x.z, y.z, z.z, 0, -Dot(x, eye), -Dot(y, eye), -Dot(z, eye), 1}};
}

Matrix PerspectiveFovLH(float fovY, float aspect, float zNear, float zFar) {
    // The depth before division is q * (z - zNear) and w is z, so zNear maps to 0 and zFar to 1.
    // For 60 degrees and 4:3, yScale is about 1.732 and xScale about 1.299; with planes at 0.1 and
    // 100, q is about 1.001. The 0 to 1 range relies on the glClipControl call in main.
    const float yScale = 1.0f / std::tan(fovY / 2), xScale = yScale / aspect, q = zFar / (zFar - zNear);
    return {{xScale, 0, 0, 0, 0, yScale, 0, 0, 0, 0, q, 1, 0, 0, -zNear * q, 0}};
}

// >> the run folder

// A script run without libraries, as the demo runs settings.ini and the materials; one that runs
// on and on is stopped, as the demo stops it.
lua_State* NewScriptState() {
    lua_State* L = luaL_newstate();
    if (!L) Fail("cannot create a Lua state");
    // The hook fires after 100,000,000 virtual machine instructions. Its error unwinds to the
    // caller's lua_pcall, which then reports it like any other script error. The caller closes the
    // state.
    lua_sethook(
        L, [](lua_State* state, lua_Debug*) { luaL_error(state, "the script runs too long"); }, LUA_MASKCOUNT,
        100000000);
    return L;
}

// Two cases stay apart: without a file the fallback holds, but a file that leaves the name unset
// or not a number gives 0, which ReadSize then refuses.
int RoundedSetting(lua_State* L, const char* name, int fallback, bool fileRead) {
    if (!fileRead) return fallback;
    lua_getglobal(L, name);
    int isNumber = 0;
    const lua_Number value = lua_tonumberx(L, -1, &isNumber);
    lua_pop(L, 1);
    // The range test comes before the cast because converting a double that does not fit an int is
    // undefined.
    if (!isNumber || !std::isfinite(value) || std::fabs(value) > INT_MAX) return 0;
    // Rounds to nearest, halves to even in the default rounding mode: 640.5 gives 640 and 641.5
    // gives 642.
    return static_cast<int>(std::nearbyint(value));
}

void ReadSize(const std::string& folder, int& width, int& height) {
    lua_State* L = NewScriptState();
    const std::string path = folder + "/" + ContentFormat::kSettingsFile;
    bool fileRead = false;
    // Opened only to see whether the file is there: a folder without one gets 640x480, while a
    // file that does not load or run is an error.
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        std::fclose(file);
        if (luaL_loadfile(L, path.c_str()) != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK)
            Fail(path + ": " + lua_tostring(L, -1));
        fileRead = true;
    }
    width = RoundedSetting(L, ContentFormat::kSettingsWidthKey, 640, fileRead);
    height = RoundedSetting(L, ContentFormat::kSettingsHeightKey, 480, fileRead);
    lua_close(L);
    // Applied to the fallbacks and the script's values alike, so the code after this can count on
    // both sides being 1 to 16384.
    if (width < 1 || height < 1 || width > 16384 || height > 16384)
        Fail(path + " asks for a " + std::to_string(width) + "x" + std::to_string(height) + " picture");
}

struct Material {
    std::string texture;
    bool hasColor = false;
    // White by default: the shader multiplies by this, so a material without a colour leaves the
    // picture unchanged.
    float color[3] = {1, 1, 1};
};

// The materials run one after the other in one state, as in the demo.
Material ReadMaterial(lua_State* L, const std::string& folder, const char* file) {
    const std::string path = folder + "/" + file;
    // Asks for exactly one result, so a script that returns nothing leaves nil on the stack and
    // fails the table test below.
    if (luaL_loadfile(L, path.c_str()) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK)
        Fail(path + ": " + lua_tostring(L, -1));
    if (!lua_istable(L, -1)) Fail(path + " returns no table");
    Material material;
    lua_getfield(L, -1, ContentFormat::kMaterialTextureKey);
    // lua_type rather than lua_isstring, which would accept a number too. The text is copied
    // before the pop, after which Lua may free it.
    if (lua_type(L, -1) == LUA_TSTRING) material.texture = lua_tostring(L, -1);
    lua_pop(L, 1);
    if (material.texture.empty()) Fail(path + " names no texture");
    lua_getfield(L, -1, ContentFormat::kMaterialColorKey);
    if (lua_istable(L, -1)) {
        material.hasColor = true;
        const int length = static_cast<int>(luaL_len(L, -1));
        // Channels the table leaves out at its end keep their 1, and entries past the third are
        // ignored: {128, 64} gives about 0.502, 0.251 and 1.
        for (int i = 1; i <= length && i <= 3; ++i) {
            lua_rawgeti(L, -1, i);
            int isNumber = 0;
            const lua_Number value = lua_tonumberx(L, -1, &isNumber);
            // Rounded to a whole number and then divided by 255, without clamping: 510 gives 2. An
            // entry that is not a usable number counts as 0, not as the default 1.
            material.color[i - 1] =
                isNumber && std::isfinite(value) && std::fabs(value) < 1e9 ? static_cast<float>(std::nearbyint(value)) / 255.0f : 0.0f;
            lua_pop(L, 1);
        }
    }
    // Drops the colour value and the material table, so the next script in this state starts with
    // the stack as this one found it.
    lua_pop(L, 2);
    return material;
}

// A vertex as the demo's vertex buffer holds it, with the colour bytes in R, G, B, A order.
struct Vertex {
    float x, y, z, u, v;
    std::uint8_t color[4];
};
// Five floats and four bytes with no padding. Upload passes this struct's size and offsets to
// OpenGL, so a changed field must be matched there.
static_assert(sizeof(Vertex) == 24, "a vertex is 24 bytes");

struct MeshData {
    std::vector<Vertex> vertices;
    std::vector<std::uint32_t> indices;
};

// The demo's colour byte: the channel times 255, truncated, its low 8 bits; 0 when not representable.
std::uint8_t ChannelByte(float channel) {
    const float scaled = channel * 255.0f;
    // Written as a negated range so that NaN, which fails both comparisons, also ends up here. It
    // keeps the cast below within what an int32 can hold.
    if (!(scaled >= -2147483648.0f && scaled < 2147483648.0f)) return 0;
    // Values outside 0 to 1 wrap instead of clamping: 0.5 gives 127, 1 gives 255, 2 gives 510 and
    // so 254, and -1 gives -255 and so 1.
    return static_cast<std::uint8_t>(static_cast<std::int32_t>(scaled) & 0xFF);
}

// A .mesh file, laid out as ContentFormat says.
MeshData ReadMesh(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) Fail(path + ": " + std::strerror(errno));
    std::vector<unsigned char> bytes;
    unsigned char chunk[1 << 16];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    // fread returns 0 both at the end and on an error, so the error flag is what tells a whole
    // file from a broken read. It must be taken before fclose.
    const bool failed = std::ferror(file);
    std::fclose(file);
    if (failed) Fail(path + " cannot be read");
    // Makes sure that the two counts can be copied out of the buffer.
    if (bytes.size() < static_cast<std::size_t>(ContentFormat::kMeshHeaderBytes)) Fail(path + " is too short for its counts");
    std::int32_t counts[2];
    std::memcpy(counts, bytes.data(), sizeof counts);
    // Widened to 64 bits so that 3 * t below cannot overflow. Negative counts are refused before
    // the casts to unsigned would turn them into huge ones.
    const std::int64_t v = counts[0], t = counts[1];
    if (v < 0 || t < 0 ||
        ContentFormat::MeshFileBytes(static_cast<std::uint64_t>(v), static_cast<std::uint64_t>(t)) > bytes.size())
        Fail(path + " has counts that do not fit its size");
    MeshData mesh;
    mesh.vertices.resize(static_cast<std::size_t>(v));
    for (std::int64_t i = 0; i < v; ++i) {
        ContentFormat::MeshFileVertex in;
        // MeshFileBytes(i, 0), the size of a file with i vertices and no triangles, is also where
        // vertex i starts. The copy avoids reading floats from a byte buffer through a cast
        // pointer.
        std::memcpy(&in, bytes.data() + ContentFormat::MeshFileBytes(static_cast<std::uint64_t>(i), 0), sizeof in);
        Vertex& out = mesh.vertices[static_cast<std::size_t>(i)];
        out.x = in.x, out.y = in.y, out.z = in.z, out.u = in.u, out.v = in.v;
        out.color[0] = ChannelByte(in.red), out.color[1] = ChannelByte(in.green), out.color[2] = ChannelByte(in.blue);
        out.color[3] = 255;
    }
    mesh.indices.resize(static_cast<std::size_t>(3 * t));
    // The indices follow the last vertex, three to a triangle.
    std::memcpy(mesh.indices.data(), bytes.data() + ContentFormat::MeshFileBytes(static_cast<std::uint64_t>(v), 0),
                mesh.indices.size() * sizeof(std::uint32_t));
    // glDrawElements would fetch past the vertex buffer for such an index. With 8 vertices the
    // highest one allowed is 7.
    for (std::uint32_t index : mesh.indices)
        if (index >= static_cast<std::uint32_t>(v)) Fail(path + " has an index past its vertices");
    return mesh;
}

// >> OpenGL

const char kVertexShader[] = R"(#version 330 core
uniform mat4 modelToWorld, worldToView, viewToScreen;  // row-major uploads: each is its transpose here
uniform vec2 pixel;  // two over the frame's size
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 texcoord;
layout(location = 2) in vec4 color;
out vec2 uv;
out vec4 tint;
void main() {
    vec4 p = viewToScreen * (worldToView * (modelToWorld * vec4(position, 1.0)));
    // Rows top to bottom, as the device stores them, and pixel centres where the device has them:
    // half a pixel up and left of this driver's.
    gl_Position = vec4(p.x + 0.5 * pixel.x * p.w, -p.y + 0.5 * pixel.y * p.w, p.z, p.w);
    uv = texcoord;
    tint = color;
}
)";

// Only the colour channels take the material's tint; alpha is the texture's times the vertex's. A
// file given with --fragment replaces this whole text, and main looks its uniforms up by these
// same names.
const char kPixelShader[] = R"(#version 330 core
uniform sampler2D diffuse;
uniform vec3 materialColor;
in vec2 uv;
in vec4 tint;
out vec4 result;
void main() {
    vec4 c = texture(diffuse, uv) * tint;
    result = vec4(c.rgb * materialColor, c.a);
}
)";

GLuint Compile(GLenum kind, const char* source) {
    const GLuint shader = glCreateShader(kind);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        // Zeroed, so that an empty log still ends the message properly.
        char log[2048] = {};
        glGetShaderInfoLog(shader, sizeof log, nullptr, log);
        Fail(std::string("shader: ") + log);
    }
    return shader;
}

GLuint LoadTexture(const std::string& path) {
    int width = 0, height = 0, channels = 0;
    // The 4 makes stb_image deliver RGBA whatever the file holds; `channels` receives the file's
    // own count. The top row comes first and so lands at v = 0, as in Direct3D.
    stbi_uc* pixels = stbi_load(path.c_str(), &width, &height, &channels, 4);
    if (!pixels) Fail(path + ": " + stbi_failure_reason());
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    stbi_image_free(pixels);
    // The device's default sampler: point sampling, no mip levels, wrapping.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    // Level 0 is the only one uploaded.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    return texture;
}

// All that a draw call needs: the vertex array remembers its buffers and attribute layout, so the
// buffer names are not kept. Nothing deletes them; they last as long as the process.
struct GpuMesh {
    GLuint vertexArray = 0;
    GLsizei indexCount = 0;
};

GpuMesh Upload(const MeshData& mesh) {
    GpuMesh out;
    GLuint buffers[2];
    glGenVertexArrays(1, &out.vertexArray);
    // Bound before the rest because the index buffer binding and the attribute pointers are
    // recorded in the vertex array that is bound at the time.
    glBindVertexArray(out.vertexArray);
    glGenBuffers(2, buffers);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(mesh.vertices.size() * sizeof(Vertex)), mesh.vertices.data(),
                 GL_STATIC_DRAW);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(mesh.indices.size() * sizeof(std::uint32_t)),
                 mesh.indices.data(), GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(offsetof(Vertex, x)));
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(offsetof(Vertex, u)));
    glEnableVertexAttribArray(2);
    // GL_TRUE scales the bytes to 0 to 1, so 255 reaches the shader as 1.0. The attribute numbers
    // 0, 1 and 2 are the layout locations in kVertexShader.
    glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(Vertex),
                          reinterpret_cast<void*>(offsetof(Vertex, color)));
    out.indexCount = static_cast<GLsizei>(mesh.indices.size());
    return out;
}

// A core 4.5 context on the surfaceless platform: no window, no display server.
void MakeContext() {
    const EGLDisplay display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major = 0, minor = 0;
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor))
        Fail("no EGL display on the surfaceless platform (is libegl-mesa0 installed?)");
    // EGL starts out with OpenGL ES as its current API, so this must come before the context is
    // created.
    if (!eglBindAPI(EGL_OPENGL_API)) Fail("EGL has no desktop OpenGL");
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    // No EGL config is needed, as drawing goes to a frame buffer object that main makes and never
    // to an EGL surface.
    const EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context == EGL_NO_CONTEXT) Fail("no OpenGL 4.5 core context");
    if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) Fail("cannot make the context current");
    const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    // The environment variables only ask for llvmpipe. This check keeps another renderer's figures
    // from being printed as its own.
    if (!renderer || !std::strstr(renderer, "llvmpipe"))
        Fail(std::string("the renderer is not llvmpipe but ") + (renderer ? renderer : "unknown"));
    std::fprintf(stderr, "peer renderer: %s, OpenGL %s\n", renderer, glGetString(GL_VERSION));
}

void WritePng(const std::string& path, const std::vector<std::uint32_t>& pixels, int width, int height) {
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // Each pixel is 0xAARRGGBB: 0xFF204060 gives the bytes 20, 40, 60 in hexadecimal. The
        // vertex shader has already turned the rows top to bottom, so they are written in the
        // order they were read.
        rgb[3 * i] = static_cast<unsigned char>(pixels[i] >> 16);
        rgb[3 * i + 1] = static_cast<unsigned char>(pixels[i] >> 8);
        rgb[3 * i + 2] = static_cast<unsigned char>(pixels[i]);
    }
    if (!stbi_write_png(path.c_str(), width, height, 3, rgb.data(), width * 3)) Fail("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
    measure::RunOptions args;
    // Replaces the 0 of RunOptions, so without --threads the driver is given the number of usable
    // cores.
    args.threads = static_cast<int>(measure::UsableCores());
    std::string writePath, fragmentPath;
    int writeFrame = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        if (option == "-h" || option == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (option == "--write" && value && i + 2 < argc) {
            ok = measure::Count(value, 1, writeFrame);
            // Steps over the extra value. For `--write 5 out.png` at i = 1, this moves i to 2 and
            // takes argv[3]; the step at the end of the body and the loop's own then bring i to 4.
            writePath = argv[++i + 1];
        } else if (option == "--fragment" && value) {
            fragmentPath = value;
        } else {
            ok = measure::ReadRunOption(option, value, args);
        }
        if (!ok) {
            std::fprintf(stderr, "peer-frames: bad option or value: %s\n%s", argv[i], kUsage);
            return 2;
        }
        ++i;
    }
    // The driver reads these when it loads, so they are set before the measured process starts.
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("GALLIUM_DRIVER", "llvmpipe", 1);
    setenv("EGL_PLATFORM", "surfaceless", 1);
    // Environment changes pass through fork and exec, so the child has them from its first
    // instruction.
    setenv("LP_NUM_THREADS", std::to_string(args.threads).c_str(), 1);
    // The first process never returns from here. The child parses the same arguments again,
    // arrives here and gets the time its parent noted, so start-up includes the exec and the
    // loading of libraries.
    const std::int64_t launched = measure::LaunchTime(argv);

    int width = 0, height = 0;
    ReadSize(args.folder, width, height);
    // A single state for all three scripts, so globals set by one are seen by the next and their
    // order matters.
    lua_State* L = NewScriptState();
    using namespace ContentFormat;
    const Material wood = ReadMaterial(L, args.folder, kMaterialFiles[kWoodMaterial]);
    const Material stone = ReadMaterial(L, args.folder, kMaterialFiles[kStoneMaterial]);
    const Material cat = ReadMaterial(L, args.folder, kMaterialFiles[kCatMaterial]);
    lua_close(L);
    const MeshData cubeData = ReadMesh(args.folder + "/" + kMeshFiles[kCubeMesh]);
    const MeshData planeData = ReadMesh(args.folder + "/" + kMeshFiles[kPlaneMesh]);
    const MeshData catData = ReadMesh(args.folder + "/" + kMeshFiles[kCatMesh]);

    std::string fragment = kPixelShader;
    if (!fragmentPath.empty()) {
        std::FILE* file = std::fopen(fragmentPath.c_str(), "rb");
        if (!file) Fail(fragmentPath + ": " + std::strerror(errno));
        fragment.clear();
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) fragment.append(chunk, n);
        std::fclose(file);
    }

    // From here on the order is fixed: context, frame buffer, program, then uploads.
    MakeContext();
    glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);  // depth 0..1 as the device's viewport maps it
    GLuint target[2];
    glGenRenderbuffers(2, target);
    glBindRenderbuffer(GL_RENDERBUFFER, target[0]);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    glBindRenderbuffer(GL_RENDERBUFFER, target[1]);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT16, width, height);  // the demo's D16
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, target[0]);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, target[1]);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) Fail("the frame buffer is incomplete");
    // A context made current without a surface starts with an empty viewport, so nothing would
    // show without this.
    glViewport(0, 0, width, height);

    const GLuint program = glCreateProgram();
    glAttachShader(program, Compile(GL_VERTEX_SHADER, kVertexShader));
    glAttachShader(program, Compile(GL_FRAGMENT_SHADER, fragment.c_str()));
    glLinkProgram(program);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (!linked) Fail("the shaders do not link");
    // Must come before the glUniform calls, which act on the program in use.
    glUseProgram(program);
    const GLint modelToWorld = glGetUniformLocation(program, "modelToWorld");
    glUniform1i(glGetUniformLocation(program, "diffuse"), 0);
    // Clip space is 2 wide, so one pixel is 2 / width: 0.003125 at 640. The shader moves positions
    // by half of that.
    glUniform2f(glGetUniformLocation(program, "pixel"), 2.0f / width, 2.0f / height);
    // The tint of the material loaded last holds for every draw, or white without one.
    glUniform3fv(glGetUniformLocation(program, "materialColor"), 1, cat.color);
    // The demo's camera and projection at start (its aspect stays 4:3 at every size).
    const Matrix view = LookAtLH({0, 0, -10}, {0, 0, 0}, {0, 1, 0});
    const Matrix projection = PerspectiveFovLH(3.14159265f / 3.0f, 4.0f / 3.0f, 0.1f, 100.0f);
    // The camera does not move, so these two matrices are set once; only modelToWorld changes from
    // draw to draw.
    glUniformMatrix4fv(glGetUniformLocation(program, "worldToView"), 1, GL_FALSE, view.m);
    glUniformMatrix4fv(glGetUniformLocation(program, "viewToScreen"), 1, GL_FALSE, projection.m);

    const GpuMesh cube = Upload(cubeData), plane = Upload(planeData), catMesh = Upload(catData);
    // Texture paths are relative to the run args.folder, where the demo runs.
    const GLuint woodTexture = LoadTexture(args.folder + "/" + wood.texture);
    const GLuint stoneTexture = LoadTexture(args.folder + "/" + stone.texture);
    const GLuint catTexture = LoadTexture(args.folder + "/" + cat.texture);

    // The device's default states: depth test LESSEQUAL with writes, clockwise faces on screen drawn.
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glEnable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    glFrontFace(GL_CCW);  // rows are flipped, so the device's clockwise is counter-clockwise here
    glClearColor(0, 0, 0, 1);
    // The farthest depth, so with LEQUAL the first surface at any pixel passes.
    glClearDepth(1.0);

    struct Draw {
        const GpuMesh* mesh;
        GLuint texture;
        Matrix modelToWorld;
    };
    const Draw draws[] = {
        {&cube, woodTexture, Identity()},  // the cube where the keys left it: at the origin at start
        {&plane, stoneTexture, Identity()},
        {&catMesh, catTexture, Translation(3, 0, 0)},
        {&catMesh, catTexture, Translation(-3, 0, 0)},
    };
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
    measure::Result result;
    result.width = width, result.height = height, result.frames = args.frames;
    std::int64_t timedStart = 0;
    // Frames count from 1. With 10 warm-up and 100 timed frames the clock is read after frame 10
    // and again after frame 110, which spans exactly 100 frames. At least one warm-up frame is
    // needed, or timedStart would never be set.
    for (int frame = 1; frame <= args.warmup + args.frames; ++frame) {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        for (const Draw& draw : draws) {
            glUniformMatrix4fv(modelToWorld, 1, GL_FALSE, draw.modelToWorld.m);
            glBindTexture(GL_TEXTURE_2D, draw.texture);
            glBindVertexArray(draw.mesh->vertexArray);
            // The null pointer is an offset of 0 into the index buffer that the vertex array
            // holds.
            glDrawElements(GL_TRIANGLES, draw.mesh->indexCount, GL_UNSIGNED_INT, nullptr);
        }
        // Reading into ordinary memory waits until the drawing is done, so the time taken next
        // covers the rendered frame and not just its queued commands. The format puts blue in the
        // lowest byte and alpha in the highest.
        glReadPixels(0, 0, width, height, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, pixels.data());
        const std::int64_t now = measure::NowNanoseconds();
        if (frame == 1) result.startupMilliseconds = static_cast<double>(now - launched) / 1e6;
        if (frame == args.warmup) timedStart = now;
        if (frame == args.warmup + args.frames)
            result.framesPerSecond = args.frames / (static_cast<double>(now - timedStart) / 1e9);
        // Comes after `now` is taken, so writing the last frame adds nothing to the figures.
        // Without --write, writeFrame stays 0, which no frame has.
        if (frame == writeFrame) WritePng(writePath, pixels, width, height);
    }
    // OpenGL keeps an error flag until it is read, so this one check also covers the set-up calls,
    // and it costs the timed frames nothing.
    if (glGetError() != GL_NO_ERROR) Fail("OpenGL reported an error");
    measure::Print("peer", result);
    return 0;
}
