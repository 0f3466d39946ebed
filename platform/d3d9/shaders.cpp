/*
 * Turns a caller's token stream into a decoded program plus a copy of its tokens, and answers the
 * device and bytecode queries of both shader interfaces from what the object stored. DecodeShader
 * supplies the program and tokens that a shader's constructor takes. Decoding errors go to
 * standard error, except an unsupported version, which goes through ReportUnsupported.
 */
#include "d3d9/shaders.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "d3d9/device.h"
#include "d3d9/shader/tokens.h"

namespace standin::d3d9 {
namespace {

void Refuse(const char* call, const std::string& why) {
    std::fprintf(stderr, "standin: %s refused the shader: %s\n", call, why.c_str());
}

}  // namespace

template <class Interface>
HRESULT Shader<Interface>::GetDevice(IDirect3DDevice9** device) {
    if (!device) return D3DERR_INVALIDCALL;
    // The caller receives a reference of its own and must release it.
    device_->AddRef();
    *device = device_;
    return D3D_OK;
}

template <class Interface>
HRESULT Shader<Interface>::GetFunction(void* data, UINT* size) {
    if (!size) return D3DERR_INVALIDCALL;
    const UINT bytes = static_cast<UINT>(tokens_.size() * sizeof(DWORD));
    if (!data) {
        *size = bytes;
        return D3D_OK;
    }
    if (*size < bytes) return D3DERR_INVALIDCALL;
    std::memcpy(data, tokens_.data(), bytes);
    *size = bytes;
    return D3D_OK;
}

// The member bodies live here rather than in the header, so both interfaces are instantiated here
// for other sources to link against.
template class Shader<IDirect3DVertexShader9>;
template class Shader<IDirect3DPixelShader9>;

bool DecodeShader(const char* call, const DWORD* function, bool pixel, shader::Program& program,
                  std::vector<DWORD>& tokens) {
    if (!function) return false;
    // The version token alone tells the stage; checked first so that the message says so.
    const bool otherStage =
        pixel ? shader::token::IsVertexVersion(function[0]) : shader::token::IsPixelVersion(function[0]);
    if (otherStage) {
        Refuse(call, pixel ? "a vertex shader stream" : "a pixel shader stream");
        return false;
    }
    shader::Error error;
    if (!shader::Decode(function, shader::kMaxStreamTokens, program, error)) {
        if (error.id == shader::ErrorId::UnsupportedVersion) {
            ReportUnsupported(UnsupportedId::ShaderVersion, call, error.detail);
        } else {
            Refuse(call, error.Message());
        }
        return false;
    }
    // tokenCount is known only after a successful decode, so a refused stream leaves tokens
    // untouched.
    tokens.assign(function, function + program.tokenCount);
    return true;
}

}  // namespace standin::d3d9
