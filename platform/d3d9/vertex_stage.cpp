/*
 * Turns a draw's indices and vertex buffers into shaded vertex records. GatherIndices checks the
 * indices and rebases them to the lowest vertex. PickShadedVertices needs those rebased indices
 * and bounds, so it comes second, and its list has the form a VertexJob takes as vertexOf. Shade
 * then splits the job into pool tasks, and each task fetches inputs into lanes, runs the kernel or
 * the interpreter, and writes records to its own stretch of the output.
 */
#include "d3d9/vertex_stage.h"

#include <algorithm>
#include <cstring>

#include "d3d9/elements.h"
#include "d3d9/raster/pool.h"
#include "d3d9/resources.h"
#include "d3d9/sampling.h"
#include "d3d9/shader/kernel.h"

namespace standin::d3d9 {
namespace {

// An element of kFloats floats, vertex by vertex: each vertex's floats read at once, the missing
// components (0, 0, 0, 1).
template <int kFloats>
void FetchFloatLanes(const Fetch& f, const std::uint32_t* vertexOf, std::uint32_t first, int count, Vec4Lanes& dst) {
    const unsigned char* const base = f.bytes + f.offset;
    for (int l = 0; l < count; ++l) {
        // Widened to size_t before the multiplication by the stride, so a large first vertex does
        // not wrap at 32 bits.
        const std::size_t vertex = vertexOf ? vertexOf[l] : first + static_cast<std::size_t>(l);
        float value[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        // Copies exactly kFloats floats, so nothing past the element is read and the defaults stay
        // in the rest; memcpy also allows offsets and strides that are not float-aligned.
        std::memcpy(value, base + vertex * f.stride, sizeof(float) * kFloats);
        for (int c = 0; c < 4; ++c) dst.c[c].v[l] = value[c];
    }
}

}  // namespace

// One element for lanes 0 .. count-1 of an input register; the switch sits outside the lane loop for
// the common types.
void FetchLanes(const Fetch& f, const std::uint32_t* vertexOf, std::uint32_t first, int count, Vec4Lanes& dst) {
    auto at = [&](int lane) {
        const std::size_t vertex = vertexOf ? vertexOf[lane] : first + static_cast<std::size_t>(lane);
        return f.bytes + f.offset + vertex * f.stride;
    };
    switch (f.type) {
    case D3DDECLTYPE_FLOAT1: return FetchFloatLanes<1>(f, vertexOf, first, count, dst);
    case D3DDECLTYPE_FLOAT2: return FetchFloatLanes<2>(f, vertexOf, first, count, dst);
    case D3DDECLTYPE_FLOAT3: return FetchFloatLanes<3>(f, vertexOf, first, count, dst);
    case D3DDECLTYPE_FLOAT4: return FetchFloatLanes<4>(f, vertexOf, first, count, dst);
    default: break;
    }
    // For example, 0x80FF0000 gives (1, 0, 0, 128/255).
    if (f.type == D3DDECLTYPE_D3DCOLOR) {  // the usual colour: 0xAARRGGBB as (R, G, B, A), as DecodeElement does
        for (int l = 0; l < count; ++l) {
            std::uint32_t word;
            std::memcpy(&word, at(l), 4);
            dst.c[0].v[l] = static_cast<float>((word >> 16) & 0xFF);
            dst.c[1].v[l] = static_cast<float>((word >> 8) & 0xFF);
            dst.c[2].v[l] = static_cast<float>(word & 0xFF);
            dst.c[3].v[l] = static_cast<float>(word >> 24);
        }
        for (int c = 0; c < 4; ++c)
            for (int l = 0; l < count; ++l) dst.c[c].v[l] /= 255.0f;
        return;
    }
    for (int l = 0; l < count; ++l) {
        float value[4];
        DecodeElement(f.type, at(l), value);
        for (int c = 0; c < 4; ++c) dst.c[c].v[l] = value[c];
    }
}


// The vertex output slots a linkage reads.
std::uint32_t LinkedOutputs(const shader::Linkage& link) {
    // With the position in slot 0 and varyings in slots 1 and 3, the mask is 1 | 2 | 8 = 11.
    std::uint32_t slots = 1u << link.positionSlot;
    for (int i = 0; i < link.varyingCount; ++i) slots |= 1u << link.varyingSlot[i];
    return slots;
}


void VertexJob::Run(void* context, std::size_t task) {
    const VertexJob& job = *static_cast<const VertexJob*>(context);
    // Kept per thread from task to task, so inputs still hold an earlier job's values until the
    // loop below resets them.
    thread_local shader::VertexLanes lanes;
    // Inputs no element feeds read (0, 0, 0, 1).
    for (Vec4Lanes& input : lanes.inputs)
        for (int c = 0; c < 4; ++c)
            for (float& v : input.c[c].v) v = c == 3 ? 1.0f : 0.0f;
    // The last task may be short, and its last run may fill fewer than kLanes lanes.
    const std::size_t end = std::min(job.count, (task + 1) * kVerticesPerTask);
    for (std::size_t begin = task * kVerticesPerTask; begin < end; begin += kLanes) {
        const int count = static_cast<int>(std::min<std::size_t>(kLanes, end - begin));
        // Both forms are advanced by begin, so lane l reads slot begin + l of the job whichever
        // one is in use.
        const std::uint32_t* vertexOf = job.vertexOf ? job.vertexOf + begin : nullptr;
        const std::uint32_t first = job.first + static_cast<std::uint32_t>(begin);
        for (const Fetch& f : *job.fetches)
            if (f.slot >= 0 && f.slot < shader::kInputRegisters) FetchLanes(f, vertexOf, first, count, lanes.inputs[f.slot]);
        if (job.kernel) shader::RunVertexKernel(*job.kernel, count, lanes, job.outputs);
        else shader::RunVertexShader(*job.program, job.constants, job.sampler, count, lanes);
        // The record position depends only on begin, so tasks write disjoint ranges of out and
        // need no lock.
        const std::size_t floats = static_cast<std::size_t>(VertexRecordFloats(job.linkage->varyingCount));
        shader::ToVertexRecords(*job.linkage, lanes, count, job.out + begin * floats);
    }
}

void Shade(raster::Pool& pool, VertexJob& job) {
    pool.Expect();
    // Rounds up so a partial last task still runs. Tasks read the job through this pointer, so it
    // must stay unchanged until they finish.
    pool.ParallelFor((job.count + kVerticesPerTask - 1) / kVerticesPerTask, VertexJob::Run, &job);
}

bool GatherIndices(const IndexBuffer& buffer, INT baseVertexIndex, UINT startIndex, std::size_t indexCount,
                   std::size_t vertexLimit, std::uint32_t* indices, std::int64_t& lowest, std::int64_t& highest) {
    const auto& bytes = buffer.storage.bytes;
    const bool wide = buffer.Format() != D3DFMT_INDEX16;
    // Summed in 64 bits so a huge startIndex cannot wrap past the check. Start 10 with six 16-bit
    // indices needs 32 bytes.
    if ((static_cast<std::uint64_t>(startIndex) + indexCount) * (wide ? 4 : 2) > bytes.size()) return false;
    auto gather = [&](auto zero) {
        using Index = decltype(zero);
        const auto* raw = reinterpret_cast<const Index*>(bytes.data()) + startIndex;
        // Reads the first index before the loop, so indexCount must be at least 1.
        Index low = raw[0], high = raw[0];
        for (std::size_t i = 0; i < indexCount; ++i) {
            low = std::min(low, raw[i]);
            high = std::max(high, raw[i]);
        }
        lowest = baseVertexIndex + static_cast<std::int64_t>(low);
        highest = baseVertexIndex + static_cast<std::int64_t>(high);
        // Tested before anything is written to indices; on failure they are untouched, though
        // lowest and highest are already set.
        if (lowest < 0 || static_cast<std::uint64_t>(highest) >= vertexLimit) return false;
        // With base -2 and raw indices 5 to 9, lowest is 3 and the offset is -5 modulo 2^32, so
        // the unsigned additions wrap to 0 to 4.
        const auto offset = static_cast<std::uint32_t>(baseVertexIndex - lowest);  // modulo 2^32
        for (std::size_t i = 0; i < indexCount; ++i) indices[i] = static_cast<std::uint32_t>(raw[i]) + offset;
        return true;
    };
    return wide ? gather(std::uint32_t{}) : gather(std::uint16_t{});
}

std::size_t PickShadedVertices(std::uint32_t* indices, std::size_t indexCount, std::int64_t lowest,
                               std::int64_t highest, std::vector<std::uint32_t>& vertexOf,
                               std::vector<std::int32_t>& slotOf) {
    const std::size_t range = static_cast<std::size_t>(highest - lowest) + 1;
    vertexOf.clear();
    // The indices already count from lowest here, so they stay as they are.
    if (range <= indexCount) return range;
    // Indexed by rebased vertex; -1 marks one not met yet.
    slotOf.assign(range, -1);
    for (std::size_t i = 0; i < indexCount; ++i) {
        std::uint32_t& v = indices[i];
        if (slotOf[v] < 0) {
            slotOf[v] = static_cast<std::int32_t>(vertexOf.size());
            // Adds lowest back, since vertexOf holds real vertex numbers. With lowest 100, indices
            // 0, 9, 0 become 0, 1, 0 and vertexOf is {100, 109}.
            vertexOf.push_back(static_cast<std::uint32_t>(lowest) + v);
        }
        v = static_cast<std::uint32_t>(slotOf[v]);
    }
    return vertexOf.size();
}

}  // namespace standin::d3d9
