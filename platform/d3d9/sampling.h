// Texture sampling for the shaders: the textures bound to the device's stages, read under their
// sampler states (addressing, point or linear filtering, mip selection).
#pragma once

#include <d3d9.h>

#include <array>

#include "d3d9/shader/execute.h"

namespace standin::d3d9 {

class Texture;

struct SamplerSetup {
    const Texture* texture = nullptr;  // null: reads give (0, 0, 0, 1)
    DWORD addressU = D3DTADDRESS_WRAP, addressV = D3DTADDRESS_WRAP;
    DWORD magFilter = D3DTEXF_POINT, minFilter = D3DTEXF_POINT, mipFilter = D3DTEXF_NONE;
    float mipBias = 0.0f;
    DWORD maxMipLevel = 0;    // the most detailed level allowed
    D3DCOLOR border = 0;
};

// A snapshot of the stages for one draw; read-only while the draw runs, so safe for every worker.
class StageSampler final : public shader::TextureSampler {
public:
    std::array<SamplerSetup, 20> stages{};  // pixel samplers 0..15, then vertex samplers 0..3
    int stageOffset = 0;                    // 16 for the vertex stage's reads
    void Sample(const shader::SampleRequest& request, Vec4Lanes& result) const override;
    void Describe(int sampler, shader::SamplerFacts& facts) const override;
};

}  // namespace standin::d3d9
