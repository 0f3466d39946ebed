// Running decoded shaders. Both stages run 16 lanes at once in structure-of-arrays form: the vertex
// stage shades up to 16 vertices, the pixel stage one 4x4 block of the render target. Flow control
// with a per-lane condition runs under lane masks; conditions on constants are uniform.
//
// Reads outside a register file never happen: relative constant or input reads that land outside the
// file give 0 in every component, and relative output writes outside the file are dropped. A shader
// invocation stops after kMaxExecutedInstructions instructions (loops cannot hang the device).
#pragma once

#include <cstdint>

#include "d3d9/pipeline/pipeline.h"
#include "d3d9/shader/program.h"

namespace standin::shader {

constexpr int kMaxExecutedInstructions = 65536;
constexpr int kMaxCallDepth = 4;  // deeper calls are skipped
constexpr std::uint32_t kAllLanes = (1u << kLanes) - 1;

// A loop or rep runs i#.x times, kept within 0 to 255.
inline int LoopCount(std::int32_t x) { return x < 0 ? 0 : x > 255 ? 255 : x; }
// aL may start and step anywhere an int goes; kept where register numbers plus it cannot overflow
// (any such index lies outside every register file anyway).
inline int ClampIndex(std::int64_t x) { return int(x < -65536 ? -65536 : x > 65536 ? 65536 : x); }

// The application's constant registers as the device holds them. The shader's own def/defi/defb
// values take precedence over these; registers beyond a count read as 0.
struct ConstantRegisters {
    const float (*floats)[4] = nullptr;
    int floatCount = 0;
    const std::int32_t (*ints)[4] = nullptr;
    int intCount = 0;
    const std::int32_t* bools = nullptr;  // nonzero = true
    int boolCount = 0;
};

// c#, i# and b# as a program reads them, here and in the compiled kernels alike: its own def, defi
// or defb where it has one, else the application's register; 0 (false) for a register outside the
// program's file, which only a relative read reaches.
float ConstantFloat(const Program& p, const ConstantRegisters& k, int n, int component);
std::int32_t ConstantInt(const Program& p, const ConstantRegisters& k, int n, int component);
bool ConstantBool(const Program& p, const ConstantRegisters& k, int n);

// >> Texture sampling: the device implements this.

enum class LodMode : std::uint8_t {
    Implicit,   // texld, texldp: level of detail from the coordinate derivatives
    Bias,       // texldb: derivatives, plus the bias in `lod`
    Explicit,   // texldl (and every vertex-shader read): `lod` is the level
    Gradients,  // texldd: derivatives given by the shader
};

struct SampleRequest {
    int sampler = 0;                         // s#
    TextureType type = TextureType::Unknown; // as declared by the shader
    LodMode mode = LodMode::Implicit;
    std::uint32_t lanes = 0;                 // bit l: lane l's result is used
    const Vec4Lanes* coord = nullptr;        // u, v, w, q (already divided by q for texldp)
    const Vec4Lanes* ddx = nullptr;          // coordinate derivatives per lane (not for Explicit)
    const Vec4Lanes* ddy = nullptr;
    const Lanes* lod = nullptr;              // Bias: the bias; Explicit: the level
};

// What a compiled shader may know of a sampler for one draw, so that it skips level-of-detail work
// that cannot change the result and reads the common kinds of texture itself.
struct SamplerFacts {
    enum class Fetch : std::uint8_t {
        General,    // through TextureSampler::Sample
        Empty,      // no texture: (0, 0, 0, 1)
        PointWrap,   // point filtering, wrap addressing, one power-of-two level of 32-bit texels
        PointClamp,  // point filtering, clamp addressing, one level of 32-bit texels
        LinearWrap,  // bilinear filtering, wrap addressing, one power-of-two level of 32-bit texels
    };
    Fetch fetch = Fetch::General;
    bool needsDerivatives = true;  // General: the level of detail may change the result
    bool hasAlpha = false;         // not General: A8R8G8B8 (else X8R8G8B8, alpha 1)
    const std::uint32_t* texels = nullptr;  // not General: the level, rows of `width` texels
    int width = 0, height = 0;
};

class TextureSampler {
public:
    // Writes the filtered colour of every lane in request.lanes (others may be left as they are).
    // The pixel stage runs on several threads at once: Sample must only read shared state.
    virtual void Sample(const SampleRequest& request, Vec4Lanes& result) const = 0;
    // What holds for every read of sampler s# (as a request names it) until the state changes.
    // The answer must agree with Sample to the bit; the default promises nothing.
    virtual void Describe(int sampler, SamplerFacts& facts) const {
        (void)sampler;
        facts = SamplerFacts{};
    }

protected:
    ~TextureSampler() = default;
};
// With no sampler object a read returns (0, 0, 0, 1), as for a stage with no texture bound.

// >> Traces: a run told instruction by instruction, for the frame inspector.

struct TraceStep {
    const Instruction* instruction = nullptr;
    std::uint32_t lanes = 0;    // the lanes it ran for
    int sourceCount = 0;
    Vec4Lanes sources[4];       // its sources as read: swizzled, modifiers applied
    bool wrote = false;
    Vec4Lanes written;          // its destination register after it, all four components
};
class ShaderTracer {
public:
    virtual ~ShaderTracer() = default;
    // After each executed instruction, flow control included.
    virtual void Step(const TraceStep& step) = 0;
};

// >> Vertex stage

struct VertexLanes {
    Vec4Lanes inputs[kInputRegisters];  // v0..v15, filled by the device (undeclared ones as it likes)
    Vec4Lanes outputs[kOutputSlots];  // by output slot (see OutputSlot), after RunVertexShader
};

// Shades lanes 0 .. count-1 (count 1..16). Outputs no instruction writes are 0.
void RunVertexShader(const Program& vs, const ConstantRegisters& constants, const TextureSampler* sampler, int count,
                     VertexLanes& io, ShaderTracer* tracer = nullptr);

// How vertex outputs reach pixel inputs: by usage and usage index.
struct Linkage {
    int positionSlot = 0;                       // vertex output slot of POSITION0
    int varyingCount = 0;
    int varyingSlot[kMaxVaryings] = {};         // vertex output slot copied into ShadedVertex::varyings[k]
    Semantic varyingSemantic[kMaxVaryings] = {};
    int inputVarying[kInputSlots] = {};         // pixel input slot -> varying index, -1 reads (0, 0, 0, 0)
};

// With a pixel shader, the varyings are the vertex outputs it reads, in the order of its declarations;
// without one, every output but the position.
Linkage Link(const Program& vs, const Program* ps);

// Lanes 0 .. count-1's vertices as the rasterizer reads them, into consecutive records from `records`
// on: VertexRecordFloats(linkage.varyingCount) floats each, the position, then the varyings in the
// linkage's order.
void ToVertexRecords(const Linkage& linkage, const VertexLanes& io, int count, float* records);

// >> Pixel stage

// Shades the 16 lanes of the batch (all of them: uncovered lanes feed the derivatives). Reentrant:
// it reads the program, constants and linkage only, so worker threads may share them.
void RunPixelShader(const Program& ps, const ConstantRegisters& constants, const Linkage& linkage,
                    const TextureSampler* sampler, const PixelBatch& batch, PixelOutput& out,
                    ShaderTracer* tracer = nullptr);

}  // namespace standin::shader
