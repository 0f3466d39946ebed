// The software Direct3D 9 device: its state, resources and the frame's targets.
#pragma once

#include <d3d9.h>

#include <array>
#include <memory>
#include <vector>

#include "common/cache_aligned.h"
#include "common/com.h"
#include "d3d9/pending.h"
#include "d3d9/raster/rasterizer.h"
#include "d3d9/shader/execute.h"
#include "d3d9/shaders.h"

namespace standin::d3d9 {

class Direct3D9;
class VertexDeclaration;
class VertexBuffer;
class IndexBuffer;
class StageSampler;

// Largest back buffer side the device allocates; larger requests fail as a real adapter's would.
constexpr UINT kMaxSurfaceSize = 16384;
constexpr UINT kMaxTextureSize = 8192;
constexpr int kPixelSamplers = shader::kSamplerRegisters;
constexpr int kVertexSamplers = 4;
constexpr DWORD kVertexSamplerBase = 257;  // D3DVERTEXTEXTURESAMPLER0
// Constant register files the application writes (vs_3_0 and ps_3_0 sizes).
constexpr UINT kVertexFloatConstants = 256;
constexpr UINT kPixelFloatConstants = 224;
constexpr UINT kIntConstants = shader::kIntConstants;
constexpr UINT kBoolConstants = shader::kBoolConstants;

// One stage's application constants, laid out as the interpreter reads them.
template <UINT Floats>
struct ConstantFile {
    float floats[Floats][4] = {};
    std::int32_t ints[kIntConstants][4] = {};
    std::int32_t bools[kBoolConstants] = {};  // 0 or 1

    shader::ConstantRegisters Registers() const {
        return {floats, int(Floats), ints, int(kIntConstants), bools, int(kBoolConstants)};
    }
};

class Device final : public ComObject<IDirect3DDevice9> {
public:
    Device(Direct3D9* parent, const D3DDEVICE_CREATION_PARAMETERS& creation, const D3DPRESENT_PARAMETERS& present);
    ~Device() override;

    // Allocates the targets; false when they cannot be had.
    bool AllocateTargets();

    HRESULT GetCreationParameters(D3DDEVICE_CREATION_PARAMETERS* parameters) override;
    HRESULT Clear(DWORD count, const D3DRECT* rects, DWORD flags, D3DCOLOR color, float z, DWORD stencil) override;
    HRESULT BeginScene() override;
    HRESULT EndScene() override;
    HRESULT Present(const RECT* sourceRect, const RECT* destRect, HWND destWindowOverride,
                    const RGNDATA* dirtyRegion) override;

    HRESULT SetRenderState(D3DRENDERSTATETYPE state, DWORD value) override;
    HRESULT GetRenderState(D3DRENDERSTATETYPE state, DWORD* value) override;
    HRESULT SetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value) override;
    HRESULT GetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD* value) override;
    HRESULT SetViewport(const D3DVIEWPORT9* viewport) override;
    HRESULT GetViewport(D3DVIEWPORT9* viewport) override;

    HRESULT CreateVertexDeclaration(const D3DVERTEXELEMENT9* elements,
                                    IDirect3DVertexDeclaration9** declaration) override;
    HRESULT SetVertexDeclaration(IDirect3DVertexDeclaration9* declaration) override;
    HRESULT GetVertexDeclaration(IDirect3DVertexDeclaration9** declaration) override;
    HRESULT CreateVertexBuffer(UINT length, DWORD usage, DWORD fvf, D3DPOOL pool, IDirect3DVertexBuffer9** buffer,
                               HANDLE* sharedHandle) override;
    HRESULT CreateIndexBuffer(UINT length, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                              IDirect3DIndexBuffer9** buffer, HANDLE* sharedHandle) override;
    HRESULT CreateTexture(UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                          IDirect3DTexture9** texture, HANDLE* sharedHandle) override;
    HRESULT SetStreamSource(UINT stream, IDirect3DVertexBuffer9* buffer, UINT offset, UINT stride) override;
    HRESULT SetIndices(IDirect3DIndexBuffer9* buffer) override;
    HRESULT SetTexture(DWORD stage, IDirect3DBaseTexture9* texture) override;

    HRESULT CreateVertexShader(const DWORD* function, IDirect3DVertexShader9** shader) override;
    HRESULT CreatePixelShader(const DWORD* function, IDirect3DPixelShader9** shader) override;
    HRESULT SetVertexShader(IDirect3DVertexShader9* shader) override;
    HRESULT SetPixelShader(IDirect3DPixelShader9* shader) override;
    HRESULT SetVertexShaderConstantF(UINT start, const float* data, UINT count) override;
    HRESULT GetVertexShaderConstantF(UINT start, float* data, UINT count) override;
    HRESULT SetVertexShaderConstantI(UINT start, const int* data, UINT count) override;
    HRESULT SetVertexShaderConstantB(UINT start, const BOOL* data, UINT count) override;
    HRESULT SetPixelShaderConstantF(UINT start, const float* data, UINT count) override;
    HRESULT GetPixelShaderConstantF(UINT start, float* data, UINT count) override;
    HRESULT SetPixelShaderConstantI(UINT start, const int* data, UINT count) override;
    HRESULT SetPixelShaderConstantB(UINT start, const BOOL* data, UINT count) override;

    HRESULT DrawIndexedPrimitive(D3DPRIMITIVETYPE type, INT baseVertexIndex, UINT minVertexIndex, UINT numVertices,
                                 UINT startIndex, UINT primitiveCount) override;
    HRESULT DrawPrimitive(D3DPRIMITIVETYPE type, UINT startVertex, UINT primitiveCount) override;

    UINT Width() const { return present_.BackBufferWidth; }
    UINT Height() const { return present_.BackBufferHeight; }
    // The targets as they stand after every queued draw and clear.
    const AlignedVector<std::uint32_t>& BackBuffer() const;
    const AlignedVector<std::uint16_t>& DepthBuffer() const;

    // Rasterizes what is queued; with a copy, the finished picture also goes there, tile by tile.
    void FlushDraws(const raster::FrameCopy* copy = nullptr);

    // What a draw hands to the interpreter: the bound shaders (null when none) and the constants.
    const VertexShader* BoundVertexShader() const { return vertexShader_; }
    const PixelShader* BoundPixelShader() const { return pixelShader_; }
    const ConstantFile<kVertexFloatConstants>& VertexConstants() const { return vertexConstants_; }
    const ConstantFile<kPixelFloatConstants>& PixelConstants() const { return pixelConstants_; }

    // What a queued draw keeps until it is rasterized (draw.cpp).
    struct QueuedStage;
    struct QueuedStageDeleter {
        void operator()(QueuedStage* stage) const;
    };
    struct DrawScratch;
    struct DrawScratchDeleter {
        void operator()(DrawScratch* scratch) const;
    };

private:
    void ResetStates();
    raster::Rasterizer& TheRasterizer();
    raster::ColorTarget ColorTarget();
    raster::DepthTarget DepthTarget();
    QueuedStage& NextQueuedStage();
    HRESULT Draw(D3DPRIMITIVETYPE type, INT baseVertexIndex, UINT minVertexIndex, UINT numVertices, UINT startIndex,
                 UINT primitiveCount, bool indexed);
    // Draw's steps (draw.cpp).
    HRESULT LocateElements(const shader::Program& vs, std::size_t& vertexLimit);
    void BindSamplers(StageSampler& sampler) const;
    float* ShadeVertices(const shader::Linkage& linkage, const StageSampler& vertexSampler, std::size_t shadedCount,
                         std::uint32_t lowest);
    const raster::PixelShader* PreparePixelStage(QueuedStage& queued, const shader::Linkage& linkage,
                                                 const StageSampler& sampler);
    raster::RenderState DrawRenderState(const char* where) const;
    void ObserveDraw(const raster::DrawCall& call, D3DPRIMITIVETYPE type, UINT numVertices,
                     const StageSampler& vertexSampler, QueuedStage& queued, std::size_t vertexLimit);

    Direct3D9* parent_;
    D3DDEVICE_CREATION_PARAMETERS creation_;
    D3DPRESENT_PARAMETERS present_;
    // X8R8G8B8 and D16, rows top to bottom, no padding; written a tile per thread.
    AlignedVector<std::uint32_t> backBuffer_;
    AlignedVector<std::uint16_t> depthBuffer_;
    bool inScene_ = false;
    std::array<DWORD, 256> renderStates_{};
    std::array<std::array<DWORD, 14>, kPixelSamplers + kVertexSamplers> samplerStates_{};
    D3DVIEWPORT9 viewport_{};

    // Bound objects; the device holds a reference to each until it is replaced or the device goes.
    struct Stream {
        VertexBuffer* buffer = nullptr;
        UINT offset = 0, stride = 0;
    };
    VertexDeclaration* declaration_ = nullptr;
    std::array<Stream, 16> streams_{};
    IndexBuffer* indices_ = nullptr;
    // Made at the first draw or clear; the pool's threads shade vertices and rasterize. The rasterizer
    // goes first, as it works on the pool.
    std::unique_ptr<raster::Pool> pool_;
    std::unique_ptr<raster::Rasterizer> rasterizer_;
    std::shared_ptr<PendingDraws> pending_;          // handed to resources as a weak handle
    // Pixel stages of the queued draws; reused from frame to frame.
    std::vector<std::unique_ptr<QueuedStage, QueuedStageDeleter>> queuedStages_;
    std::size_t queuedStagesUsed_ = 0;
    std::vector<raster::ClearRect> clearRects_;
    std::unique_ptr<DrawScratch, DrawScratchDeleter> scratch_;
    std::array<IDirect3DBaseTexture9*, kPixelSamplers + kVertexSamplers> textures_{};
    VertexShader* vertexShader_ = nullptr;
    PixelShader* pixelShader_ = nullptr;

    ConstantFile<kVertexFloatConstants> vertexConstants_;
    ConstantFile<kPixelFloatConstants> pixelConstants_;
};

}  // namespace standin::d3d9
