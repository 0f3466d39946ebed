// The vertex stage of a draw: elements fetched through the declaration, indices gathered and checked,
// and each referenced vertex shaded once, in tasks on the device's pool.
#pragma once

#include <d3d9.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "d3d9/pipeline/pipeline.h"
#include "d3d9/raster/rasterizer.h"
#include "d3d9/shader/execute.h"
#include "d3d9/shader/kernel.h"

namespace standin::d3d9 {

class IndexBuffer;
class StageSampler;

// Where one vertex element lies, for the input slot of the vertex shader it feeds.
struct Fetch {
    int slot;
    BYTE type;
    const std::uint8_t* bytes;
    std::size_t offset, stride;
};

// One element for lanes 0 .. count-1 of an input register, lane l reading vertex vertexOf[l] (or
// first + l when vertexOf is null).
void FetchLanes(const Fetch& f, const std::uint32_t* vertexOf, std::uint32_t first, int count, Vec4Lanes& dst);

// The vertex output slots a linkage reads.
std::uint32_t LinkedOutputs(const shader::Linkage& link);

// Vertices shaded per pool task: a multiple of the 16 lanes of one shader run, in the runs the
// rasterizer expects.
constexpr std::size_t kVerticesPerTask = raster::Rasterizer::kVertexRun;
static_assert(kVerticesPerTask % kLanes == 0, "whole shader runs");

// One draw's vertex shading, split into tasks for the pool.
struct VertexJob {
    const std::vector<Fetch>* fetches;
    const std::uint32_t* vertexOf;  // vertex of each slot; null when the slots are first, first + 1, ...
    std::uint32_t first;
    std::size_t count;
    const shader::Program* program;
    shader::ConstantRegisters constants;
    const StageSampler* sampler;
    const shader::Linkage* linkage;
    float* out;  // records of VertexRecordFloats(linkage->varyingCount) floats
    const shader::BoundKernel* kernel;  // null: the interpreter runs the program
    std::uint32_t outputs;              // bit o: output slot o is read below

    static void Run(void* context, std::size_t task);
};

// Shades the job's vertices on the pool, kVerticesPerTask a task.
void Shade(raster::Pool& pool, VertexJob& job);

// Indices read at their own width, bounds first: one check for the smallest and the largest. They are
// written rebased so that the lowest referenced vertex is 0; false when the buffer is too short or an
// index lies outside [0, vertexLimit).
bool GatherIndices(const IndexBuffer& buffer, INT baseVertexIndex, UINT startIndex, std::size_t indexCount,
                   std::size_t vertexLimit, std::uint32_t* indices, std::int64_t& lowest, std::int64_t& highest);

// The vertices to shade, and their count. Each referenced one is shaded once; where the indices use
// most of their range the whole range is shaded (vertexOf left empty), which costs less than sorting
// out the few unused. Otherwise the indices are rewritten to slots of vertexOf.
std::size_t PickShadedVertices(std::uint32_t* indices, std::size_t indexCount, std::int64_t lowest,
                               std::int64_t highest, std::vector<std::uint32_t>& vertexOf,
                               std::vector<std::int32_t>& slotOf);

}  // namespace standin::d3d9
