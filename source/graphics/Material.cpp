#include "graphics/Material.h"

#include <windows.h>

#include <lua.hpp>

#include <cstdlib>
#include <optional>
#include <string>

#include "ContentFormat.h"
#include "graphics/GraphicsState.h"
#include "graphics/ShaderFile.h"
#include "settings/Script.h"

namespace {

// One script state for every material file, kept for the rest of the run: a global one file sets
// is seen by the next.
lua_State* materialState = nullptr;
Script::Budget materialBudget;  // shared by every material file, as the state is

void ShowError(const std::string& text, const char* caption) {
    MessageBoxA(Graphics::messageBoxOwner, text.c_str(), caption, MB_ICONERROR);
}

// The text of one field of the table on top of the stack: a string, or a number as text.
std::optional<std::string> GetStringField(lua_State* L, const char* key) {
    lua_getfield(L, -1, key);
    std::optional<std::string> text;
    if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) text = lua_tostring(L, -1);
    lua_pop(L, 1);
    return text;
}

// "color" of the table on top of the stack into the three components; whether it was given.
// A value that is not an array counts as no colour; elements past the third are ignored.
bool GetColorField(lua_State* L, std::int32_t* components) {
    lua_getfield(L, -1, ContentFormat::kMaterialColorKey);
    if (lua_isnil(L, -1) || !lua_istable(L, -1)) {
        lua_pop(L, 1);
        return false;
    }
    const int length = luaL_len(L, -1);
    for (int i = 1; i <= length && i <= 3; ++i) {
        lua_pushinteger(L, i);
        lua_gettable(L, -2);
        int isNumber = 0;
        const lua_Number value = lua_tonumberx(L, -1, &isNumber);
        components[i - 1] = isNumber ? Script::RoundToInteger(value) : 0;
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return true;
}

struct MaterialFields {
    std::optional<std::string> vertexShaderPath, pixelShaderPath, texturePath, samplerName;
    std::int32_t color[3] = {255, 255, 255};
    bool hasColor = false;
};

// Runs the material file and reads its table, leaving the stack as it was; false after a message.
bool ReadMaterialFile(const char* path, MaterialFields& fields) {
    lua_State* L = materialState;
    const int base = lua_gettop(L);
    if (Script::IsSpecialFile(path)) {
        ShowError(std::string("The material file ") + path + " could not be used: " + Script::SpecialFileMessage(path),
                  "No Material");
        return false;
    }
    int status = luaL_loadfile(L, path);
    if (status == LUA_OK) {
        Script::StartRun(L);
        status = lua_pcall(L, 0, LUA_MULTRET, 0);
    }
    if (status != LUA_OK) {
        ShowError(std::string("The material file ") + path + " could not be used: " +
                      Script::PositionedMessage(lua_tostring(L, -1)),
                  "No Material");
        lua_settop(L, base);
        // What the failed run left is garbage: give its memory back before the next file runs.
        lua_gc(L, LUA_GCCOLLECT, 0);
        return false;
    }
    if (lua_gettop(L) == base || !lua_istable(L, -1)) {
        ShowError(std::string("The material file ") + path + " returns no table", "No Material");
        lua_settop(L, base);
        return false;
    }
    fields.vertexShaderPath = GetStringField(L, ContentFormat::kMaterialVertexShaderKey);
    fields.pixelShaderPath = GetStringField(L, ContentFormat::kMaterialPixelShaderKey);
    fields.texturePath = GetStringField(L, ContentFormat::kMaterialTextureKey);
    fields.samplerName = GetStringField(L, ContentFormat::kMaterialSamplerKey);
    fields.hasColor = GetColorField(L, fields.color);
    lua_settop(L, base);  // the table and whatever else the chunk returned
    return true;
}

const char* OrEmpty(const std::optional<std::string>& text) { return text ? text->c_str() : ""; }

void ReportMissingConstantTable(const char* path) {
    ShowError(std::string("The shader in the file ") + path + " has no constant table", "No Constant Table");
}

bool ReadShaderFile(const char* path, void** buffer, DWORD* bytes);

// The shader's bytes and its constant table, or false when the file is no shader Direct3D can be
// given: a stream that does not end inside the file (Direct3D would walk on past it), or a table
// naming registers the shader's model does not have (its writes would go nowhere). Either is told as
// the shader's own failure; nothing is made of such a file.
bool ReadShader(const char* path, void** buffer, ID3DXConstantTable** table, const char* readFailure,
                const char* createFailure, const char* caption) {
    DWORD bytes = 0;
    if (!ReadShaderFile(path, buffer, &bytes)) {
        ShowError(std::string(readFailure) + path, caption);
        return false;
    }
    const auto* function = static_cast<const DWORD*>(*buffer);
    bool usable = ShaderStreamProblem(function, bytes).empty();
    if (usable) {
        D3DXGetShaderConstantTable(function, table);
        if (*table && !ConstantTableProblem(*table, function[0]).empty()) {
            (*table)->Release();
            *table = nullptr;
            usable = false;
        } else if (!*table) {
            ReportMissingConstantTable(path);
        }
    }
    if (!usable) {
        std::free(*buffer);
        *buffer = nullptr;
        ShowError(createFailure, caption);
    }
    return usable;
}

}  // namespace

Material::~Material() {
    if (vertexShader) vertexShader->Release(), vertexShader = nullptr;
    if (pixelShader) pixelShader->Release(), pixelShader = nullptr;
    if (texture) texture->Release(), texture = nullptr;
    if (vertexConstantTable) vertexConstantTable->Release(), vertexConstantTable = nullptr;
    if (pixelConstantTable) pixelConstantTable->Release(), pixelConstantTable = nullptr;
}

void Material::Load(const char* path) {
    if (!materialState) materialState = Script::NewState(materialBudget);
    if (!materialState) {
        ShowError("Failed to create a new Lua state", "No Material");
        return;
    }
    MaterialFields fields;
    if (!ReadMaterialFile(path, fields)) return;

    if (!fields.texturePath) {
        ShowError(std::string("The material file ") + path + " names no texture", "No Texture");
    } else if (FAILED(D3DXCreateTextureFromFileA(Graphics::device, fields.texturePath->c_str(), &texture))) {
        ShowError("D3DX failed to create a texture from the file " + *fields.texturePath, "No Texture");
    }
    LoadFragmentShader(OrEmpty(fields.pixelShaderPath), fields.hasColor ? fields.color : nullptr, &pixelShader,
                       &pixelConstantTable);
    LoadVertexShader(OrEmpty(fields.vertexShaderPath), &vertexShader, &vertexConstantTable);

    if (pixelConstantTable && fields.samplerName) {
        if (D3DXHANDLE sampler = pixelConstantTable->GetConstantByName(nullptr, fields.samplerName->c_str()))
            samplerIndex = pixelConstantTable->GetSamplerIndex(sampler);
    }
}

bool LoadFragmentShader(const char* path, const std::int32_t* color, IDirect3DPixelShader9** shader,
                        ID3DXConstantTable** table) {
    void* buffer = nullptr;
    if (!ReadShader(path, &buffer, table, "DirectX failed to compiled the fragment shader from the file ",
                    "DirectX failed to create the fragment shader", "No Fragment Shader"))
        return false;
    const auto* function = static_cast<const DWORD*>(buffer);
    if (*table && color) {
        const float values[3] = {static_cast<float>(color[0]) / 255.0f, static_cast<float>(color[1]) / 255.0f,
                                 static_cast<float>(color[2]) / 255.0f};
        (*table)->SetFloatArray(Graphics::device, ContentFormat::kMaterialColorConstant, values, 3);
    } else if (*table) {
        (*table)->SetDefaults(Graphics::device);
    }
    const bool created = SUCCEEDED(Graphics::device->CreatePixelShader(function, shader));
    std::free(buffer);
    if (!created) ShowError("DirectX failed to create the fragment shader", "No Fragment Shader");
    return created;
}

bool LoadVertexShader(const char* path, IDirect3DVertexShader9** shader, ID3DXConstantTable** table) {
    void* buffer = nullptr;
    if (!ReadShader(path, &buffer, table, "DirectX failed to compiled the vertex shader from the file ",
                    "DirectX failed to create the vertex shader", "No Vertex Shader"))
        return false;
    const auto* function = static_cast<const DWORD*>(buffer);
    const bool created = SUCCEEDED(Graphics::device->CreateVertexShader(function, shader));
    std::free(buffer);
    if (!created) ShowError("DirectX failed to create the vertex shader", "No Vertex Shader");
    return created;
}

// Direct3D walks a shader's tokens up to its end token, without a length: a file that lacks one must
// not lead it past the buffer. The buffer therefore ends in a guard of end tokens longer than any
// single step through a token stream (a comment of at most 32767 tokens and its own token).
namespace {
constexpr DWORD kEndToken = 0x0000FFFF;
constexpr DWORD kGuardTokens = 32768 + 16;
}  // namespace

bool ReadWholeFile(const char* path, void** buffer) {
    DWORD bytes = 0;
    return ReadShaderFile(path, buffer, &bytes);
}

namespace {
bool ReadShaderFile(const char* path, void** buffer, DWORD* bytesRead) {
    *buffer = nullptr;
    const HANDLE file =
        CreateFileA(path, FILE_GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool succeeded = false;
    LARGE_INTEGER size;
    if (GetFileSizeEx(file, &size) && size.QuadPart >= 0 && size.QuadPart <= 0x7FFFFFFF) {
        const DWORD bytes = static_cast<DWORD>(size.QuadPart);
        const std::size_t padded = (bytes + 3) / 4 * 4;
        auto* block = static_cast<unsigned char*>(std::malloc(padded + kGuardTokens * sizeof(DWORD)));
        if (block) {
            *buffer = block;
            DWORD read = 0;
            // A short read (a file that shrank) is a failure: the shader would be cut.
            succeeded = ReadFile(file, block, bytes, &read, nullptr) && read == bytes;
            *bytesRead = read;
            // A partial last token is filled with set bits, which no valid token ends in.
            for (std::size_t i = bytes; i < padded; ++i) block[i] = 0xFF;
            auto* guard = reinterpret_cast<DWORD*>(block + padded);
            for (DWORD i = 0; i < kGuardTokens; ++i) guard[i] = kEndToken;
        }
    }
    if (!succeeded && *buffer) {
        std::free(*buffer);
        *buffer = nullptr;
    }
    if (!CloseHandle(file)) {
        std::free(*buffer);
        *buffer = nullptr;
        succeeded = false;
    }
    return succeeded;
}
}  // namespace
