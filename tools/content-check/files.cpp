// Checks of the files the scene is made of: what the demo would load wrongly or not at all.
#include <d3dx9.h>
#include <lua.hpp>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <vector>

#include "arguments.h"
#include "check.h"
#include "graphics/ShaderFile.h"
#include "settings/Script.h"
#include "d3d9/shader/program.h"
#include "d3dx9/constants/table.h"
#include "d3dx9/image/image.h"

namespace contentcheck {

namespace {

namespace fs = std::filesystem;

// 64-bit, so that sizes worked out from two 31-bit counts do not overflow.
constexpr std::uint64_t kVertexBytes = ContentFormat::kMeshVertexBytes;
constexpr std::uint64_t kTriangleBytes = ContentFormat::kMeshTriangleBytes;
constexpr std::uint64_t kHeaderBytes = ContentFormat::kMeshHeaderBytes;
// A shader file larger than this cannot be a shader the device takes.
constexpr std::uintmax_t kMaxShaderBytes = standin::shader::kMaxStreamTokens * 4;

// Hands each problem on at once instead of storing it. In the material child that sends it down
// the pipe before the next check can crash. Add returns void, which lets a check report and leave
// in one `return problems.Add(...)`.
class Problems {
public:
    explicit Problems(std::function<void(const Problem&)> found) : found_(std::move(found)) {}
    void Add(const std::string& file, const std::string& subject, const std::string& text) {
        found_({file, subject, text});
    }

private:
    std::function<void(const Problem&)> found_;
};

// Why a path is not a readable file, or empty when it is one.
std::string FileTrouble(const std::string& path) {
    // With an error_code the call does not throw, and a failure shows in the status. Links are
    // followed, so a link to a regular file passes as one.
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (!fs::exists(status)) return "does not exist";
    if (fs::is_directory(status)) return "is a folder, not a file";
    if (!fs::is_regular_file(status)) return "is not a regular file";  // a FIFO or device would block
    std::ifstream probe(path, std::ios::binary);
    if (!probe) return std::string("cannot be opened: ") + std::strerror(errno);
    return {};
}

// Copied rather than cast, because a byte buffer need not be aligned for a 32-bit read. The bytes
// are taken in the machine's own order.
std::uint32_t ReadU32(const unsigned char* bytes) {
    std::uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// >> Meshes

void CheckMesh(const std::string& path, Problems& problems) {
    // Tells at most one problem per mesh, since each later step relies on the one before: counts
    // need a header, indices need the full size. Each report gives the path as its subject too, so
    // that the demo's own message about the same mesh can stand for it.
    const std::string trouble = FileTrouble(path);
    if (!trouble.empty()) return problems.Add(path, path, trouble);
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    std::ifstream in(path, std::ios::binary);
    unsigned char header[kHeaderBytes];
    // The order of the conditions matters: the header is read after the size is known to cover it.
    // The same branch takes a failed size query, which is told as 0 bytes.
    if (error || size < kHeaderBytes || !in.read(reinterpret_cast<char*>(header), kHeaderBytes))
        return problems.Add(path, path,
                            "is " + tools::Count(error ? 0 : static_cast<long long>(size), "byte") +
                                " long, too short to hold its vertex and triangle counts (8 bytes)");
    // Read as signed, so a count with its top bit set, such as 0xFFFFFFFF, shows up as -1 and is
    // refused before the unsigned casts below turn it into a huge number.
    const auto v = static_cast<std::int32_t>(ReadU32(header));
    const auto t = static_cast<std::int32_t>(ReadU32(header + 4));
    const std::string counts = tools::Count(v, "vertex", "vertices") + ", " + tools::Count(t, "triangle");
    if (v < 0 || t < 0) return problems.Add(path, path, "has a negative count (" + counts + ")");
    const std::uint64_t needed =
        ContentFormat::MeshFileBytes(static_cast<std::uint64_t>(v), static_cast<std::uint64_t>(t));
    // A file longer than its counts need is accepted; the extra bytes are not looked at.
    if (needed > size)
        return problems.Add(path, path,
                            "is " + tools::Count(static_cast<long long>(size), "byte") + " long but its counts (" + counts + ") need " +
                                std::to_string(needed));
    if (v == 0 || t == 0) return problems.Add(path, path, "is empty (" + counts + "): there is nothing to draw");

    // The indices follow the vertices, whose contents are not checked.
    in.seekg(static_cast<std::streamoff>(kHeaderBytes + kVertexBytes * static_cast<std::uint64_t>(v)));
    // Read in batches so that memory stays small whatever the triangle count. 5000 triangles come
    // as 4096 and then 904.
    std::vector<unsigned char> chunk(kTriangleBytes * 4096);
    for (std::uint64_t triangle = 0; triangle < static_cast<std::uint64_t>(t);) {
        const std::uint64_t batch = std::min<std::uint64_t>(4096, static_cast<std::uint64_t>(t) - triangle);
        if (!in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(batch * kTriangleBytes)))
            return problems.Add(path, path, "cannot be read to its end");
        // A triangle is three 32-bit indices, so the batch is walked four bytes at a time.
        for (std::uint64_t i = 0; i < batch * 3; ++i) {
            const std::uint32_t index = ReadU32(chunk.data() + 4 * i);
            // Valid indices run from 0 to v - 1: with 24 vertices, 23 passes and 24 does not.
            // Triangles are counted from 0 across batches, so i = 7 in the second batch is
            // triangle 4096 + 2 = 4098. The first bad index ends the check of this mesh.
            if (index >= static_cast<std::uint32_t>(v))
                return problems.Add(path, path,
                                    "has index " + std::to_string(index) + " in triangle " +
                                        std::to_string(triangle + i / 3) + ", but only " + std::to_string(v) +
                                        " vertices");
        }
        triangle += batch;
    }
}

// >> Material scripts

struct Field {
    bool present = false;  // a string or a number
    std::string text;
    std::string type;      // the Lua type name when not present
};

// A plain copy of what the script returned. ReadTable fills it inside a protected call, and
// CheckMaterial then works from it without touching Lua again.
struct MaterialTable {
    Field vs, ps, texture, sampler;
    bool hasColor = false;
    std::string colorType;                   // "table" or another type
    long long colorLength = 0;
    std::vector<std::string> badElements;    // "element 2 is a boolean"
};

// Reads the material table on top of the stack (run protected: any Lua call can raise an error).
int ReadTable(lua_State* state) {
    auto* table = static_cast<MaterialTable*>(lua_touserdata(state, 1));
    // Argument 1 is the MaterialTable to fill and argument 2 the Lua table; fixing the top at 2
    // keeps index 2 valid while values are pushed and popped above it.
    lua_settop(state, 2);
    auto text = [&](const char* key, Field& field) {
        lua_getfield(state, 2, key);
        const int type = lua_type(state, -1);
        if (type == LUA_TSTRING || type == LUA_TNUMBER) {
            std::size_t length = 0;
            // A number is turned into a string in its stack slot, which leaves the script's table
            // as it was. The pointer is good only while the value is on the stack, so the text is
            // copied before the pop.
            const char* chars = lua_tolstring(state, -1, &length);
            field.present = true;
            field.text.assign(chars, std::strlen(chars));  // the demo uses it as a C string
        } else {
            field.type = lua_typename(state, type);
        }
        lua_pop(state, 1);
    };
    text(ContentFormat::kMaterialVertexShaderKey, table->vs);
    text(ContentFormat::kMaterialPixelShaderKey, table->ps);
    text(ContentFormat::kMaterialTextureKey, table->texture);
    text(ContentFormat::kMaterialSamplerKey, table->sampler);
    lua_getfield(state, 2, ContentFormat::kMaterialColorKey);
    // A missing color is allowed and gives no message; hasColor stays false and the color checks
    // are skipped.
    if (!lua_isnil(state, -1)) {
        table->hasColor = true;
        table->colorType = luaL_typename(state, -1);
        if (lua_istable(state, -1)) {
            table->colorLength = static_cast<long long>(lua_rawlen(state, -1));
            // Looks at no more than the first three elements and stops at the table's length, so a
            // table of two is checked at 1 and 2. An element can still be nil within that length
            // when the table has a hole.
            for (int i = 1; i <= 3 && i <= table->colorLength; ++i) {
                lua_rawgeti(state, -1, i);
                int isNumber = 0;
                // Also accepts a string that reads as a number, such as "0.5".
                lua_tonumberx(state, -1, &isNumber);
                if (!isNumber)
                    table->badElements.push_back("element " + std::to_string(i) + " is " +
                                                 (lua_isnil(state, -1) ? std::string("missing")
                                                                       : std::string("a ") + luaL_typename(state, -1)));
                lua_pop(state, 1);
            }
        }
    }
    lua_pop(state, 1);
    return 0;
}

// >> Shaders

struct Shader {
    // Owns one reference to the constant table and releases it at the end of its scope. A copy
    // would release the same reference twice, so LoadShader fills the caller's object by
    // reference.
    std::string trouble;  // why the file is not a usable shader; empty when it is one
    bool missing = false;  // the file cannot be opened at all
    ID3DXConstantTable* table = nullptr;
    ~Shader() {
        if (table) table->Release();
    }
};

// Goes from cheap checks to costly ones and stops at the first that fails. When `trouble` is empty
// at the end, `table` is set, and callers must test for that before they pass it to HasConstant.
void LoadShader(const std::string& path, bool pixel, Shader& shader) {
    shader.trouble = FileTrouble(path);
    // Set for whatever FileTrouble tells, a folder as well as an absent file. CheckMaterial uses
    // it to choose the subject of its report.
    shader.missing = !shader.trouble.empty();
    if (shader.missing) return;
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    // Besides giving a clear message, this guarantees that tokens[0] exists below.
    if (error || size == 0) {
        shader.trouble = "is empty";
        return;
    }
    // The upper limit is tested before the buffer is allocated, so a huge file costs no memory.
    if (size > kMaxShaderBytes || size % 4 != 0) {
        shader.trouble = size % 4 ? "is " + tools::Count(static_cast<long long>(size), "byte") + " long, not a whole number of 32-bit tokens"
                                  : "is too large to be a shader";
        return;
    }
    std::vector<std::uint32_t> tokens(size / 4);
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(tokens.data()), static_cast<std::streamsize>(size))) {
        shader.trouble = "cannot be read";
        return;
    }
    namespace token = standin::shader::token;
    // The first token carries the version and tells vertex from pixel shaders. A file that is
    // neither gets its own message, so the next check can name the kind it found.
    if (!token::IsVertexVersion(tokens[0]) && !token::IsPixelVersion(tokens[0])) {
        shader.trouble = "is not a compiled shader";
        return;
    }
    if (token::IsPixelVersion(tokens[0]) != pixel) {
        shader.trouble = std::string("is a ") + (pixel ? "vertex" : "pixel") + " shader, not a " +
                         (pixel ? "pixel" : "vertex") + " shader";
        return;
    }
    // The decoded program itself is not used; the decoder is run for its verdict and the reason in
    // `refusal`.
    standin::shader::Program program;
    standin::shader::Error refusal;
    if (!standin::shader::Decode(tokens.data(), tokens.size(), program, refusal)) {
        shader.trouble = "is refused by the device: " + refusal.Message();
        return;
    }
    if (FAILED(standin::constants::CreateConstantTable(reinterpret_cast<const DWORD*>(tokens.data()), tokens.size(),
                                                       &shader.table)))
        shader.trouble = "holds no constant table, so nothing can be set by name";
    else if (const std::string problem = ConstantTableProblem(shader.table, tokens[0]); !problem.empty())
        shader.trouble = problem + ", which the demo refuses";
}

// Looks the name up at the top level of the table. `desc` is filled only when the caller passes
// one and the constant exists, so it must not be read after a false.
bool HasConstant(ID3DXConstantTable* table, const char* name, D3DXCONSTANT_DESC* desc = nullptr) {
    const D3DXHANDLE handle = table->GetConstantByName(nullptr, name);
    if (!handle) return false;
    if (desc) {
        // In and out: the room in `desc` on the way in, the number of descriptions on the way out.
        UINT count = 1;
        if (FAILED(table->GetConstantDesc(handle, desc, &count)) || count < 1) return false;
    }
    return true;
}

// >> The settings file

// A key that settings.ini sets and the demo never asks for is most likely a misspelt setting, which
// the demo silently takes as missing. The file's own errors are the demo's to tell.
void CheckSettingsKeys(lua_State* state, Problems& problems) {
    const char* const path = ContentFormat::kSettingsFile;
    if (!FileTrouble(path).empty()) return;
    // The state is shared with the material scripts, and the stack indices below count from an
    // empty stack.
    lua_settop(state, 0);
    if (luaL_loadfile(state, path) != LUA_OK) return;
    // Gives the chunk a fresh table as its environment, so that the globals it sets land there and
    // can be listed. The stack goes from chunk, table to chunk, table, table; lua_setupvalue pops
    // the copy into the chunk's first upvalue, which is _ENV. For a chunk without upvalues it pops
    // nothing, hence the pop by hand.
    lua_newtable(state);
    lua_pushvalue(state, -1);
    if (!lua_setupvalue(state, -3, 1)) lua_pop(state, 1);
    lua_insert(state, 1);  // the environment below the chunk
    Script::StartRun(state);
    // The call takes the chunk off the stack and leaves the environment at index 1, where the loop
    // below reads it.
    if (lua_pcall(state, 0, 0, 0) != LUA_OK) return;
    std::vector<std::string> unknown;
    // A nil key starts the traversal. Each lua_next replaces the key with the next key and its
    // value; the value is popped and the key stays for the next turn.
    lua_pushnil(state);
    while (lua_next(state, 1) != 0) {
        lua_pop(state, 1);
        // The type is tested before lua_tostring because that call would turn a numeric key into a
        // string in place, which confuses the next lua_next.
        if (lua_type(state, -1) != LUA_TSTRING) continue;
        std::string key = lua_tostring(state, -1);
        if (std::find(std::begin(ContentFormat::kSettingsKeys), std::end(ContentFormat::kSettingsKeys), key) !=
            std::end(ContentFormat::kSettingsKeys))
            continue;
        // Keeps control characters and bytes beyond ASCII out of the message. Where char is
        // signed, bytes from 0x80 up are negative and are caught by the first comparison.
        for (char& ch : key)
            if (ch < 0x20 || ch > 0x7E) ch = '?';
        unknown.push_back(key);
    }
    lua_settop(state, 0);
    // lua_next gives keys in no fixed order; sorting keeps the report the same from run to run.
    std::sort(unknown.begin(), unknown.end());
    for (const std::string& key : unknown)
        problems.Add(path, "", "sets '" + key + "', which the demo never reads (it reads width, height and fullscreen)");
}

// >> One material

void CheckMaterial(lua_State* state, const std::string& path, Problems& problems,
                   const std::function<void(const std::string&)>& named) {
    // Loading, running and reading the script each end the check when they fail, since nothing
    // after them could be judged. From there on problems are independent, and one material may
    // give several.
    const std::string trouble = FileTrouble(path);
    if (!trouble.empty()) return problems.Add(path, path, trouble);
    // The previous material may have returned early with values still on the stack, and the count
    // of returned values below needs an empty one.
    lua_settop(state, 0);
    const int loaded = luaL_loadfile(state, path.c_str());
    if (loaded != LUA_OK) {
        const char* message = lua_tostring(state, -1);
        const std::string text = Script::PositionedMessage(message);
        if (loaded == LUA_ERRSYNTAX) return problems.Add(path, path, "syntax error: " + text);
        return problems.Add(path, path, "cannot be loaded: " + text);
    }
    Script::StartRun(state);
    // Keeps whatever the script returns, so the stack's height is the number of results and index
    // -1 the last of them. `return {}, 5` is therefore refused as a number.
    if (lua_pcall(state, 0, LUA_MULTRET, 0) != LUA_OK) {
        const char* message = lua_tostring(state, -1);
        return problems.Add(path, path, "error while running: " + (Script::PositionedMessage(message)));
    }
    if (lua_gettop(state) == 0) return problems.Add(path, path, "returns nothing; it must return the material table");
    if (!lua_istable(state, -1))
        return problems.Add(path, path,
                            std::string("returns a ") + luaL_typename(state, -1) + " last; it must return the material table");

    MaterialTable table;
    lua_pushcfunction(state, ReadTable);
    lua_pushlightuserdata(state, &table);
    // With the function and the pointer pushed above it, the material table is at -3. ReadTable
    // gets a second reference to it as its argument 2.
    lua_pushvalue(state, -3);
    if (lua_pcall(state, 2, 0, 0) != LUA_OK) {
        const char* message = lua_tostring(state, -1);
        return problems.Add(path, path, std::string("cannot be read: ") + (message ? message : "(no message)"));
    }
    lua_settop(state, 0);

    // Tells whether the key holds a text, and reports it when not. The answer decides whether the
    // checks that need this text are run at all.
    auto needText = [&](const char* key, const Field& field) {
        if (field.present) return true;
        // The demo tells of a missing texture itself, naming the material file.
        const std::string subject = std::strcmp(key, ContentFormat::kMaterialTextureKey) == 0 ? path : "";
        problems.Add(path, subject, field.type == "nil" ? std::string("has no ") + key
                                                          : std::string(key) + " is a " + field.type + ", not a text");
        return false;
    };
    // Passed on before any of these files is opened, so the names are known even if a check below
    // ends the process.
    for (const Field* field : {&table.vs, &table.ps, &table.texture})
        if (field->present) named(field->text);

    if (table.hasColor) {
        if (table.colorType != "table") {
            problems.Add(path, "", "color is a " + table.colorType + ", not a table of numbers");
        } else {
            if (table.colorLength > 3)
                problems.Add(path, "",
                             "color has " + std::to_string(table.colorLength) +
                                 " elements; only three (red, green, blue) are used");
            for (const std::string& bad : table.badElements)
                problems.Add(path, "", "color " + bad + ", not a number (it counts as 0)");
        }
    }

    if (needText(ContentFormat::kMaterialTextureKey, table.texture)) {
        standin::image::Image image;
        // The file is decoded first, and FileTrouble is asked only after a failure, to tell a file
        // that cannot be opened from one that is no readable image. The path is taken from the
        // current directory, which has to be the run folder.
        const standin::image::Status status = standin::image::DecodeFile(table.texture.text.c_str(), image);
        if (!status) {
            const std::string fileTrouble = FileTrouble(table.texture.text);
            problems.Add(path, "",
                         "texture " + table.texture.text + " " +
                             (fileTrouble.empty() ? std::string("cannot be read as an image: ") + status.reason
                                                  : fileTrouble));
        }
    }

    // Asked outside the shader check so that a missing sampler name is told even when the pixel
    // shader cannot be used.
    const bool hasSampler = needText(ContentFormat::kMaterialSamplerKey, table.sampler);
    if (needText(ContentFormat::kMaterialPixelShaderKey, table.ps)) {
        Shader shader;
        LoadShader(table.ps.text, true, shader);
        if (!shader.trouble.empty()) {
            // A shader file that cannot be opened is given as the subject, as the demo names it in
            // a message of its own. Other trouble is told with an empty subject, so it is not
            // taken for a repeat.
            problems.Add(path, shader.missing ? table.ps.text : "", "ps_path " + table.ps.text + " " + shader.trouble);
        } else {
            D3DXCONSTANT_DESC desc{};
            // The lookup also fills `desc`, and the second test reads it only when the name was
            // found. A float constant that bears the sampler's name passes the first test and is
            // caught by the second.
            if (hasSampler && !HasConstant(shader.table, table.sampler.text.c_str(), &desc))
                problems.Add(path, "",
                             "sampler '" + table.sampler.text + "' is not a constant of " + table.ps.text +
                                 ", so the texture is bound to no sampler of it");
            else if (hasSampler && desc.RegisterSet != D3DXRS_SAMPLER)
                problems.Add(path, "", "sampler '" + table.sampler.text + "' of " + table.ps.text + " is not a sampler");
            if (table.hasColor && !HasConstant(shader.table, ContentFormat::kMaterialColorConstant))
                problems.Add(path, "", "has a color, but " + table.ps.text + " has no " +
                                           ContentFormat::kMaterialColorConstant + " to take it");
        }
    }
    if (needText(ContentFormat::kMaterialVertexShaderKey, table.vs)) {
        Shader shader;
        LoadShader(table.vs.text, false, shader);
        if (!shader.trouble.empty()) {
            problems.Add(path, shader.missing ? table.vs.text : "", "vs_path " + table.vs.text + " " + shader.trouble);
        } else {
            // Each missing constant is a problem of its own, so a shader that lacks two of them is
            // told twice.
            for (const char* name : ContentFormat::kTransformConstants)
                if (!HasConstant(shader.table, name))
                    problems.Add(path, "", "vs_path " + table.vs.text + " has no constant " + name +
                                               ", so the mesh is not placed on the screen");
        }
    }
}

}  // namespace

// A bad mesh does not stop the ones after it; the list follows the order of kMeshFiles.
std::vector<Problem> CheckMeshes() {
    std::vector<Problem> list;
    Problems problems([&list](const Problem& problem) { list.push_back(problem); });
    for (const char* mesh : kMeshFiles) CheckMesh(mesh, problems);
    return list;
}

void CheckMaterials(const MaterialSink& sink) {
    Problems problems(sink.found);
    // One state for all material files, with no library opened and the demo's limits, as the demo
    // runs them.
    Script::Budget budget;
    // The budget is declared before the state and stays in scope until after lua_close.
    lua_State* state = Script::NewState(budget);
    if (!state) {
        // `started` has not been called at this point, so the first material file is named to give
        // the problem a place.
        problems.Add(kMaterialFiles[0], "", "the material files cannot be checked: no memory for a Lua state");
        return;
    }
    // Comes before the first `started`, so RunMaterialChecks lays a crash in here to the first
    // material file.
    CheckSettingsKeys(state, problems);
    for (int i = 0; i < ContentFormat::kSceneMaterialCount; ++i) {
        // Announced before the check begins; if the script then crashes or does not end, the
        // parent knows which file it was.
        sink.started(i);
        CheckMaterial(state, kMaterialFiles[i], problems, sink.named);
    }
    lua_close(state);
}

}  // namespace contentcheck
