// Drawing: the vertex stage (vertex_stage.h) on the bound declaration and shaders, then the
// rasterizer with the pixel shader (or a plain diffuse-times-texture stage when none is bound).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "d3d9/device.h"
#include "d3d9/elements.h"
#include "d3d9/names.h"
#include "d3d9/observe.h"
#include "d3d9/raster/rasterizer.h"
#include "d3d9/resources.h"
#include "d3d9/sampling.h"
#include "d3d9/shaders.h"
#include "d3d9/vertex_stage.h"

namespace standin::d3d9 {
namespace {

// RasterizerThreads hands this back as it was set; nothing in the drawing code of this file reads
// it.
unsigned rasterizerThreads = 0;
// Empty while nobody observes: Draw tests it before a DrawRecord is built, so an unobserved draw
// pays for that test alone.
std::function<void(const DrawRecord&)> drawObserver;
// True only while an observer is set. It makes Draw flush the queue before each draw, and
// ObserveDraw fill in the pointers to state, programs and samplers.
bool drawObserverInputs = false;

// Reports and fails in one expression, for draws that cannot go on. DrawRenderState instead calls
// ReportUnsupported directly, because there the draw still goes ahead.
HRESULT Unsupported(UnsupportedId id, const char* where) {
    ReportUnsupported(id, where);
    return D3DERR_INVALIDCALL;
}

// Without a pixel shader: the diffuse colour times the texture of stage 0, as the default stages do.
class DiffuseTimesTexture final : public raster::PixelShader {
public:
    int color = -1, texcoord = -1;  // varyings, -1 when the vertex shader gives none
    const StageSampler* sampler = nullptr;
    void Shade(const PixelBatch& in, PixelOutput& out) const override {
        // A missing colour varying counts as 1 in each component, so the texel passes through
        // unchanged, and with no texture either the result is opaque white.
        for (int c = 0; c < 4; ++c)
            for (int l = 0; l < kLanes; ++l) out.color.c[c].v[l] = color >= 0 ? in.varyings[color].c[c].v[l] : 1.0f;
        // The order of the tests matters little to the result: either one missing leaves the
        // diffuse colour by itself. Stage 0 is the one stage looked at here.
        if (texcoord < 0 || !sampler->stages[0].texture) return;
        Vec4Lanes texel;
        shader::SampleRequest request;
        request.lanes = in.coverage;
        request.coord = &in.varyings[texcoord];
        sampler->Sample(request, texel);
        for (int c = 0; c < 4; ++c)
            for (int l = 0; l < kLanes; ++l) out.color.c[c].v[l] *= texel.c[c].v[l];
    }
};

// Runs the bound pixel shader, compiled or interpreted. Its pointers lead into the QueuedStage
// that holds it, apart from the program, which belongs to the shader object; PreparePixelStage
// sets them again for each draw.
class ShaderStage final : public raster::PixelShader {
public:
    const shader::Program* program = nullptr;
    shader::ConstantRegisters constants;
    const shader::Linkage* linkage = nullptr;
    const StageSampler* sampler = nullptr;
    const shader::BoundKernel* kernel = nullptr;  // null: the interpreter runs the program
    void Shade(const PixelBatch& in, PixelOutput& out) const override {
        // The kernel was bound to its constants and samplers in PreparePixelStage, so it is called
        // without them; the interpreter needs both handed over.
        if (kernel) shader::RunPixelKernel(*kernel, *linkage, in, out);
        else shader::RunPixelShader(*program, constants, *linkage, sampler, in, out);
    }
    void ShadeMany(const PixelBatch* const* in, PixelOutput* const* out, int count) const override {
        // Only a kernel can take several batches in one call; for the interpreter the base class
        // handles them.
        if (!kernel) return PixelShader::ShadeMany(in, out, count);
        shader::RunPixelKernels(*kernel, *linkage, in, out, count);
    }
    bool WritesDepth() const override { return program->writesDepth; }
    // Promised for a kernel that reports it and never for the interpreter, which answers false
    // whatever the program does.
    bool LanesIndependent() const override { return kernel && shader::LanesIndependent(*kernel); }
    // ps_2_0 colour inputs arrive clamped: the rasterizer may clamp them, when nothing else reads
    // the varyings they come from.
    std::uint32_t SaturatedVaryings() const override {
        // Shader model 3 inputs are not clamped, so no varying may be offered for saturation.
        if (program->IsSm3()) return 0;
        std::uint32_t colors = 0, others = 0;
        for (const shader::InputDecl& decl : program->inputs) {
            const int k = linkage->inputVarying[decl.slot];
            // A negative entry means that no varying feeds this input, and shifting by it would be
            // undefined.
            if (k < 0) continue;
            (decl.type == shader::RegType::Input ? colors : others) |= 1u << k;
        }
        // A varying read both as a colour and as something else must keep its full range, so its
        // bit is dropped. With a colour on varying 0 and a texture coordinate on varying 1, colors
        // is 1 and others is 2, giving 1; if both read varying 0, the result is 0.
        return colors & ~others;
    }
    // Tells which varying components the program uses, four bits to a varying: live components x
    // and y (0x3) on varying 2 set 0x300. The masks are combined with OR, so inputs that share a
    // varying add up.
    std::uint64_t ReadComponents() const override {
        std::uint64_t read = 0;
        for (const shader::InputDecl& decl : program->inputs) {
            const int k = linkage->inputVarying[decl.slot];
            if (k >= 0 && k < kMaxVaryings) read |= std::uint64_t{program->liveInputs[decl.slot]} << (4 * k);
        }
        return read;
    }
};

// Indices a draw consumes: 4 triangles take 12 as a list but 6 as a strip or fan. Points and lines
// give 0, which is why Draw must reject those types before it treats an empty vertex range as
// success. A strip of 0 primitives gives 2, so the primitive count needs its own test.
std::size_t IndexCount(D3DPRIMITIVETYPE type, UINT primitives) {
    switch (type) {
        case D3DPT_TRIANGLELIST: return 3u * primitives;
        case D3DPT_TRIANGLESTRIP:
        case D3DPT_TRIANGLEFAN: return primitives + 2u;
        default: return 0;
    }
}

}  // namespace

void SetDrawObserver(std::function<void(const DrawRecord&)> observer, bool inputs) {
    drawObserver = std::move(observer);
    // Tests the stored function, since the parameter has just been moved from. Clearing the
    // observer thereby clears the request for inputs too.
    drawObserverInputs = drawObserver && inputs;
}
void SetRasterizerThreads(unsigned threads) { rasterizerThreads = threads; }
unsigned RasterizerThreads() { return rasterizerThreads; }

// The pixel stage of a queued draw, with the state it reads: the constants, linkage and samplers as
// they were when the draw was made.
struct Device::QueuedStage {
    // A copy, because shaderStage.constants is taken from this member and not from the device,
    // whose constants may change before the draw is rasterized.
    ConstantFile<kPixelFloatConstants> constants;
    shader::Linkage linkage;
    StageSampler sampler;
    // This stage, like fixedStage, holds pointers to its sibling members, so a QueuedStage must
    // stay at one address. The device's list holds stages by pointer, and growing it moves none of
    // them.
    ShaderStage shaderStage;
    DiffuseTimesTexture fixedStage;
    shader::BoundKernel kernel;  // the pixel shader's, when it is compiled
};

namespace {
// Counts the stages of every device together: NextQueuedStage adds one for each it allocates and
// the deleter takes one off. Relaxed order is enough, as the number guards no other memory.
std::atomic<std::size_t> queuedStagesHeld{0};
}  // namespace

std::size_t QueuedStagesHeld() { return queuedStagesHeld.load(std::memory_order_relaxed); }

// Defined here because QueuedStage is a complete type only in this file, and delete needs the
// complete type.
void Device::QueuedStageDeleter::operator()(QueuedStage* stage) const {
    delete stage;
    queuedStagesHeld.fetch_sub(1, std::memory_order_relaxed);
}

// What a draw works in; kept from draw to draw so that a frame allocates nothing once warm.
struct Device::DrawScratch {
    // Rebuilt by LocateElements for each draw. The entries point straight into the vertex buffers'
    // bytes, so they must not be used once a buffer's storage has changed.
    std::vector<Fetch> fetches;
    std::vector<std::uint32_t> vertexOf;  // slot -> vertex, when only the referenced vertices are shaded
    std::vector<std::int32_t> slotOf;     // vertex -> slot, -1 when unused
    shader::BoundKernel vertexKernel;     // the vertex shader's constants and samplers, when it is compiled
};

void Device::DrawScratchDeleter::operator()(DrawScratch* scratch) const { delete scratch; }

// Hands out the next free stage, allocating only when those already made are in use. A reused
// stage still holds an earlier draw's contents, so PreparePixelStage has to overwrite or reset
// whatever the new draw will read.
Device::QueuedStage& Device::NextQueuedStage() {
    if (queuedStagesUsed_ == queuedStages_.size()) {
        queuedStages_.emplace_back(new QueuedStage);
        queuedStagesHeld.fetch_add(1, std::memory_order_relaxed);
    }
    return *queuedStages_[queuedStagesUsed_++];
}

HRESULT Device::DrawIndexedPrimitive(D3DPRIMITIVETYPE type, INT baseVertexIndex, UINT minVertexIndex,
                                     UINT numVertices, UINT startIndex, UINT primitiveCount) {
    CallRecord record("IDirect3DDevice9::DrawIndexedPrimitive");
    if (record)
        record.Arg("PrimitiveType", PrimitiveName(type)).Arg("BaseVertexIndex", baseVertexIndex)
            .Arg("MinVertexIndex", minVertexIndex).Arg("NumVertices", numVertices).Arg("startIndex", startIndex)
            .Arg("primCount", primitiveCount);
    // Draw dereferences indices_ for an indexed call without looking, so a missing index buffer
    // has to be refused here.
    if (!indices_) return record.Result(D3DERR_INVALIDCALL);
    return record.Result(Draw(type, baseVertexIndex, minVertexIndex, numVertices, startIndex, primitiveCount, true));
}

HRESULT Device::DrawPrimitive(D3DPRIMITIVETYPE type, UINT startVertex, UINT primitiveCount) {
    CallRecord record("IDirect3DDevice9::DrawPrimitive");
    if (record)
        record.Arg("PrimitiveType", PrimitiveName(type)).Arg("StartVertex", startVertex)
            .Arg("PrimitiveCount", primitiveCount);
    // The vertex range is worked out from the primitives: a strip of 2 triangles from vertex 10
    // names 4 vertices, 10 to 13. startVertex goes in as the minimum index with a base of 0, so
    // Draw checks both kinds of call the same way.
    return record.Result(Draw(type, 0, startVertex, static_cast<UINT>(IndexCount(type, primitiveCount)), 0, primitiveCount, false));
}

// Matches each shader input to declaration elements by usage and usage index, and records where to
// fetch it. vertexLimit comes out as the smallest number of vertices that the matched elements
// have room for. An input without a matching element adds no fetch and does not fail; a matching
// element on an unbound stream does.
HRESULT Device::LocateElements(const shader::Program& vs, std::size_t& vertexLimit) {
    DrawScratch& s = *scratch_;
    s.fetches.clear();
    // Stays SIZE_MAX when nothing bounds the vertices; Draw looks for this value.
    vertexLimit = SIZE_MAX;
    for (const shader::InputDecl& input : vs.inputs) {
        for (const D3DVERTEXELEMENT9& e : declaration_->Elements()) {
            if (e.Usage != input.semantic.usage || e.UsageIndex != input.semantic.index) continue;
            const Stream& stream = streams_[e.Stream];
            if (!stream.buffer) return D3DERR_INVALIDCALL;
            const auto& bytes = stream.buffer->storage.bytes;
            const std::size_t start = stream.offset + e.Offset, size = ElementTypeOf(e.Type).size;
            std::size_t room = 0;
            // Compared before subtracting, since the unsigned difference would wrap; an element
            // that does not fit even once leaves room at 0. For 100 bytes, start 12, size 12 and
            // stride 32, room is 76 / 32 + 1 = 3: vertices at 12, 44 and 76 fit, one at 108 does
            // not. With stride 0 each vertex reads the same bytes, so there is no limit.
            if (bytes.size() >= start + size)
                room = stream.stride == 0 ? SIZE_MAX : (bytes.size() - start - size) / stream.stride + 1;
            vertexLimit = std::min(vertexLimit, room);
            s.fetches.push_back({input.slot, e.Type, bytes.data(), start, stream.stride});
        }
    }
    return D3D_OK;
}

void Device::BindSamplers(StageSampler& sampler) const {
    for (int stage = 0; stage < static_cast<int>(sampler.stages.size()); ++stage) {
        SamplerSetup& setup = sampler.stages[stage];
        // An empty stage, or a texture of another kind than Texture, becomes null here, which
        // DiffuseTimesTexture takes as no texture.
        setup.texture = dynamic_cast<const Texture*>(textures_[stage]);
        const auto& st = samplerStates_[stage];
        setup.addressU = st[D3DSAMP_ADDRESSU], setup.addressV = st[D3DSAMP_ADDRESSV];
        setup.magFilter = st[D3DSAMP_MAGFILTER], setup.minFilter = st[D3DSAMP_MINFILTER];
        setup.mipFilter = st[D3DSAMP_MIPFILTER], setup.maxMipLevel = st[D3DSAMP_MAXMIPLEVEL];
        // Direct3D carries this float as the bits of a DWORD, so the bits are copied. A numeric
        // conversion would turn a bias of 1.0 into 1065353216.
        std::memcpy(&setup.mipBias, &st[D3DSAMP_MIPMAPLODBIAS], sizeof(float));
        setup.border = st[D3DSAMP_BORDERCOLOR];
    }
}

// Shades shadedCount vertices into space owned by the rasterizer and returns their records, which
// the queued draw reads later. LocateElements and PickShadedVertices must have filled the scratch
// for this same draw.
float* Device::ShadeVertices(const shader::Linkage& linkage, const StageSampler& vertexSampler,
                             std::size_t shadedCount, std::uint32_t lowest) {
    DrawScratch& s = *scratch_;
    const std::size_t recordFloats = static_cast<std::size_t>(VertexRecordFloats(linkage.varyingCount));
    float* const records = TheRasterizer().VertexSpace(shadedCount * recordFloats);
    const shader::Kernel* vertexKernel = vertexShader_->Kernel();
    // The bound kernel can live in the shared scratch, unlike the pixel kernel, because vertices
    // are shaded during the draw call and not when the queue is rasterized.
    if (vertexKernel) shader::Bind(*vertexKernel, vertexConstants_.Registers(), &vertexSampler, s.vertexKernel);
    // An empty vertexOf is passed as null, meaning that the vertices follow one another from
    // lowest; otherwise slot i stands for vertex vertexOf[i].
    VertexJob job{&s.fetches, s.vertexOf.empty() ? nullptr : s.vertexOf.data(), lowest, shadedCount,
                  &vertexShader_->Program(), vertexConstants_.Registers(), &vertexSampler, &linkage, records,
                  vertexKernel ? &s.vertexKernel : nullptr, LinkedOutputs(linkage)};
    Shade(*pool_, job);
    return records;
}

const raster::PixelShader* Device::PreparePixelStage(QueuedStage& queued, const shader::Linkage& linkage,
                                                     const StageSampler& sampler) {
    // Linkage and sampler are copied first, since the stages below point at these copies. The
    // caller's own are locals of Draw and end before the queue is rasterized.
    queued.linkage = linkage;
    queued.sampler = sampler;
    if (pixelShader_) {
        ShaderStage& shaderStage = queued.shaderStage;
        // The copy comes before Registers() is called on it, so that the registers describe this
        // draw's constants.
        queued.constants = pixelConstants_;
        shaderStage.program = &pixelShader_->Program();
        shaderStage.constants = queued.constants.Registers();
        shaderStage.linkage = &queued.linkage;
        shaderStage.sampler = &queued.sampler;
        // The stage may have served a draw with a compiled shader, whose kernel must not stay in
        // effect when this shader has none.
        shaderStage.kernel = nullptr;
        if (const shader::Kernel* kernel = pixelShader_->Kernel()) {
            shader::Bind(*kernel, shaderStage.constants, &queued.sampler, queued.kernel);
            shaderStage.kernel = &queued.kernel;
        }
        return &shaderStage;
    }
    DiffuseTimesTexture& fixedStage = queued.fixedStage;
    // Cleared for the same reuse: varying numbers left by an earlier draw could name other data in
    // this linkage.
    fixedStage.color = fixedStage.texcoord = -1;
    for (int k = 0; k < linkage.varyingCount; ++k) {
        const shader::Semantic semantic = linkage.varyingSemantic[k];
        // The first varying with a matching semantic wins; a later duplicate is ignored.
        if (semantic.usage == D3DDECLUSAGE_COLOR && semantic.index == 0 && fixedStage.color < 0) fixedStage.color = k;
        if (semantic.usage == D3DDECLUSAGE_TEXCOORD && semantic.index == 0 && fixedStage.texcoord < 0)
            fixedStage.texcoord = k;
    }
    fixedStage.sampler = &queued.sampler;
    return &fixedStage;
}

// Blending, alpha testing and fill modes other than solid are reported, yet the draw goes on
// without them. The result is a snapshot, so later state changes do not reach it.
raster::RenderState Device::DrawRenderState(const char* where) const {
    if (renderStates_[D3DRS_ALPHABLENDENABLE]) ReportUnsupported(UnsupportedId::AlphaBlending, where);
    if (renderStates_[D3DRS_ALPHATESTENABLE]) ReportUnsupported(UnsupportedId::AlphaTesting, where);
    if (renderStates_[D3DRS_FILLMODE] != D3DFILL_SOLID) ReportUnsupported(UnsupportedId::FillMode, where);
    raster::RenderState state;
    state.cull = static_cast<raster::CullMode>(renderStates_[D3DRS_CULLMODE]);
    // Without a depth buffer the test is off whatever ZENABLE says.
    state.depthEnable = renderStates_[D3DRS_ZENABLE] != D3DZB_FALSE && !depthBuffer_.empty();
    state.depthWrite = renderStates_[D3DRS_ZWRITEENABLE] != FALSE;
    state.depthFunc = static_cast<raster::CompareFunc>(renderStates_[D3DRS_ZFUNC]);
    // Direct3D has one write bit for each of red, green, blue and alpha; higher bits are dropped.
    state.colorWriteMask = renderStates_[D3DRS_COLORWRITEENABLE] & 0xF;
    state.viewport = raster::Viewport{viewport_.X, viewport_.Y, viewport_.Width, viewport_.Height, viewport_.MinZ,
                                      viewport_.MaxZ};
    return state;
}

// Describes the draw to the observer just before it is submitted. The record points at device
// state and at locals of this method and Draw, so an observer that wants something later has to
// copy it during the call.
void Device::ObserveDraw(const raster::DrawCall& call, D3DPRIMITIVETYPE type, UINT numVertices,
                         const StageSampler& vertexSampler, QueuedStage& queued, std::size_t vertexLimit) {
    DrawRecord record;
    record.primitiveCount = static_cast<UINT>(call.primitiveCount);
    record.vertexCount = numVertices;
    record.vertexFloats = vertexConstants_.floats;
    record.vertexFloatCount = static_cast<int>(kVertexFloatConstants);
    record.pixelFloats = pixelConstants_.floats;
    record.pixelFloatCount = static_cast<int>(kPixelFloatConstants);
    record.vertexShader = IdOf<IDirect3DVertexShader9>(vertexShader_);
    record.pixelShader = IdOf<IDirect3DPixelShader9>(pixelShader_);
    record.texture0 = IdOf(dynamic_cast<IDirect3DTexture9*>(textures_[0]));
    // Declared outside the block below because the record may keep its address until the observer
    // has been called.
    const shader::ConstantRegisters vertexRegisters = vertexConstants_.Registers();
    if (drawObserverInputs) {
        const DrawScratch& s = *scratch_;
        record.draw = &call;
        record.primitive = type;
        record.elements = declaration_->Elements().data();
        record.elementCount = static_cast<int>(declaration_->Elements().size());
        record.renderStates = renderStates_.data();
        record.samplerStates = samplerStates_.data();
        record.textures = textures_.data();
        record.samplerSlots = static_cast<int>(textures_.size());
        record.vertexShaderObject = vertexShader_;
        record.pixelShaderObject = pixelShader_;
        record.vertexProgram = &vertexShader_->Program();
        record.pixelProgram = pixelShader_ ? &pixelShader_->Program() : nullptr;
        record.vertexConstants = &vertexRegisters;
        // Taken from the queued copy, which PreparePixelStage has already filled; that is why Draw
        // observes after preparing the stage.
        record.pixelConstants = pixelShader_ ? &queued.shaderStage.constants : nullptr;
        record.vertexSampler = &vertexSampler;
        record.pixelSampler = &queued.sampler;
        record.linkage = &queued.linkage;
        // Fetches one vertex into one lane of the shader's inputs, on demand. It captures by
        // reference and so can be called only while the observer runs. A vertex or lane out of
        // range gives false and leaves lanes untouched.
        record.fetchVertex = [&](std::int64_t vertex, int lane, shader::VertexLanes& lanes) {
            if (vertex < 0 || static_cast<std::uint64_t>(vertex) >= vertexLimit || lane < 0 || lane >= kLanes)
                return false;
            for (const Fetch& f : s.fetches) {
                if (f.slot < 0 || f.slot >= 16) continue;
                Vec4Lanes one;
                // FetchLanes is asked for a single vertex, which lands in lane 0 of a temporary,
                // and that lane is then copied to the wanted one. The other lanes of the caller's
                // inputs are thus kept.
                FetchLanes(f, nullptr, static_cast<std::uint32_t>(vertex), 1, one);
                for (int c = 0; c < 4; ++c) lanes.inputs[f.slot].c[c].v[lane] = one.c[c].v[0];
            }
            return true;
        };
    }
    drawObserver(record);
}

// Checks the call, shades its vertices at once and queues the triangles. The refusals all come
// before a queued stage is taken, except a failed Submit, which gives its stage back.
HRESULT Device::Draw(D3DPRIMITIVETYPE type, INT baseVertexIndex, UINT minVertexIndex, UINT numVertices,
                     UINT startIndex, UINT primitiveCount, bool indexed) {
    if (!declaration_) return D3DERR_INVALIDCALL;
    if (type < D3DPT_POINTLIST || type > D3DPT_TRIANGLEFAN) return D3DERR_INVALIDCALL;
    const char* where = indexed ? "IDirect3DDevice9::DrawIndexedPrimitive" : "IDirect3DDevice9::DrawPrimitive";
    // Points and lines are told whatever their count (DrawPrimitive names no vertices for them).
    if (type < D3DPT_TRIANGLELIST) return Unsupported(UnsupportedId::PointsAndLines, where);
    // Nothing to draw is a success, even with no vertex shader bound, since that is tested further
    // down.
    if (primitiveCount == 0 || numVertices == 0) return D3D_OK;
    const std::size_t indexCount = IndexCount(type, primitiveCount);
    if (!vertexShader_) return Unsupported(UnsupportedId::NoVertexShader, where);
    if (CallLogEnabled()) LogCall("Draw " + std::to_string(primitiveCount));
    // The inspector reads the targets as they stand before this draw.
    if (drawObserverInputs) FlushDraws();
    if (!scratch_) scratch_.reset(new DrawScratch);

    // Step 1: where each element the vertex shader reads lies, and how many vertices every one has
    // room for.
    std::size_t vertexLimit = SIZE_MAX;
    if (LocateElements(vertexShader_->Program(), vertexLimit) != D3D_OK) return D3DERR_INVALIDCALL;

    // Step 2: the range the call names must lie inside the buffers, and so must every index.
    const std::int64_t first = static_cast<std::int64_t>(baseVertexIndex) + minVertexIndex;
    if (first < 0 || static_cast<std::uint64_t>(first) + numVertices > vertexLimit) return D3DERR_INVALIDCALL;
    // Where no buffer bounds the vertices (no element read, or a stride of 0), the named range does.
    if (vertexLimit == SIZE_MAX) vertexLimit = static_cast<std::size_t>(first) + numVertices;
    // Indices and vertex records are made where the rasterizer keeps them for the queued draw.
    std::uint32_t* const indices = TheRasterizer().IndexSpace(indexCount);
    // For a call without indices this is the final range: a list of 2 triangles from vertex 10
    // covers 10 to 15. An indexed call hands both to GatherIndices.
    std::int64_t lowest = first, highest = first + static_cast<std::int64_t>(indexCount) - 1;
    if (indexed) {
        if (!GatherIndices(*indices_, baseVertexIndex, startIndex, indexCount, vertexLimit, indices, lowest, highest))
            return D3DERR_INVALIDCALL;
    } else {
        // Counts from 0 and not from the start vertex, because indices refer to shaded records;
        // lowest says which vertex the first record holds.
        for (std::size_t i = 0; i < indexCount; ++i) indices[i] = static_cast<std::uint32_t>(i);
    }

    // Step 3: the vertices to shade, and the stages' samplers.
    const std::size_t shadedCount = PickShadedVertices(indices, indexCount, lowest, highest, scratch_->vertexOf, scratch_->slotOf);
    const shader::Linkage linkage =
        shader::Link(vertexShader_->Program(), pixelShader_ ? &pixelShader_->Program() : nullptr);
    StageSampler sampler;
    BindSamplers(sampler);

    // Step 4: vertex shading, in batches on the pool.
    StageSampler vertexSampler = sampler;
    // Both stages share one table of samplers, with those of the vertex shader placed after the
    // pixel ones; the offset makes its sampler 0 read entry kPixelSamplers.
    vertexSampler.stageOffset = kPixelSamplers;
    const float* const records = ShadeVertices(linkage, vertexSampler, shadedCount, static_cast<std::uint32_t>(lowest));

    // Step 5: the pixel stage, with what it reads kept until the draw is rasterized.
    QueuedStage& queued = NextQueuedStage();
    const raster::PixelShader* pixelStage = PreparePixelStage(queued, linkage, sampler);

    // Step 6: the render state, and the draw queued.
    const raster::RenderState state = DrawRenderState(where);
    raster::DrawCall call;
    // The state and the call are locals, so their addresses are good only until Draw returns. The
    // pixel stage is different: it lives in the device's queued stage.
    call.state = &state;
    call.color = ColorTarget();
    call.depth = DepthTarget();
    call.vertices = reinterpret_cast<const ShadedVertex*>(records);
    // In bytes, while ShadeVertices lays records out in floats; both must use the same
    // VertexRecordFloats. A record of 12 floats gives a stride of 48.
    call.vertexStride = static_cast<std::size_t>(VertexRecordFloats(linkage.varyingCount)) * sizeof(float);
    call.vertexCount = shadedCount;
    call.indices = indices;
    call.indexCount = indexCount;
    call.indicesChecked = true;  // gathered above within [0, shadedCount)
    call.primitive = static_cast<raster::PrimitiveType>(type);
    call.primitiveCount = primitiveCount;
    call.varyingCount = linkage.varyingCount;
    call.shader = pixelStage;
    if (drawObserver) ObserveDraw(call, type, numVertices, vertexSampler, queued, vertexLimit);
    // Queued: the frame is rasterized at Present, or earlier when something reads what it draws.
    const raster::DrawResult result = TheRasterizer().Submit(call);
    // Gives back the stage taken in step 5. It is the last one handed out, so lowering the count
    // is enough, and the next draw reuses it.
    if (!result.ok()) --queuedStagesUsed_;
    return result.ok() ? D3D_OK : D3DERR_INVALIDCALL;
}

}  // namespace standin::d3d9
