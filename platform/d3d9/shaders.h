// Vertex and pixel shader objects: the program decoded once at creation, and the caller's token stream.
#pragma once

#include <d3d9.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/com.h"
#include "d3d9/pending.h"
#include "d3d9/shader/kernel.h"
#include "d3d9/shader/program.h"

namespace standin::d3d9 {

class Device;

template <class Interface>
class Shader final : public ComObject<Interface> {
public:
    Shader(const char* kind, Device* device, shader::Program program, std::vector<DWORD> tokens)
        : ComObject<Interface>(kind), device_(device), program_(std::move(program)), tokens_(std::move(tokens)) {
        if (shader::KernelsEnabled()) kernel_ = shader::Kernel::Compile(program_, shader::KernelIsa());
    }
    ~Shader() override { FlushPending(pending); }  // before the kernel and program go

    HRESULT GetDevice(IDirect3DDevice9** device) override;
    // With no data, *size gets the stream's byte size; otherwise *size must hold at least that.
    HRESULT GetFunction(void* data, UINT* size) override;

    const shader::Program& Program() const { return program_; }
    // The compiled program; null when it runs on the interpreter.
    const shader::Kernel* Kernel() const { return kernel_.get(); }
    PendingHandle pending;  // queued draws may still run this shader

private:
    Device* device_;  // not owned, as for the other resources of a device
    shader::Program program_;
    std::vector<DWORD> tokens_;  // up to and including the end token
    std::unique_ptr<shader::Kernel> kernel_;  // reads program_
};

using VertexShader = Shader<IDirect3DVertexShader9>;
using PixelShader = Shader<IDirect3DPixelShader9>;

// Decodes a stream for `call` (CreateVertexShader or CreatePixelShader): false, with the reason on
// standard error, for a null stream, a stream of the other stage, an unsupported version or any
// stream the validator refuses. The runtime's call has no length, so the stream is walked up to its
// end token: the caller must pass a complete stream.
bool DecodeShader(const char* call, const DWORD* function, bool pixel, shader::Program& program,
                  std::vector<DWORD>& tokens);

}  // namespace standin::d3d9
