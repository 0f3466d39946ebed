// The demo's two shaders, one 16-lane batch per iteration: the interpreter against the compiled
// kernels of each instruction set this machine has. Runs interleaved at random with repetitions
// and reports medians (pass other --benchmark_* flags to change that); the speed-ups are printed last.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "assembler.h"
#include "d3d9/resources.h"
#include "d3d9/sampling.h"
#include "d3d9/shader/kernel.h"

namespace {

using namespace standin;
using namespace standin::shader;

// Reads one shader source, assembles it and decodes the tokens into the Program that both the
// interpreter and Kernel::Compile take. Nothing can be measured without the shaders, so a failure
// ends the process with exit code 1.
Program Load(const char* file) {
    std::ifstream in(std::string(SHADER_SOURCE_DIR) + "/" + file);
    std::ostringstream text;
    text << in.rdbuf();
    const assembler::Result r = assembler::Assemble(text.str());
    Program p;
    Error e;
    // The order of the test matters: Decode looks at the tokens only when the assembler reported
    // no errors.
    if (!r.errors.empty() || !Decode(r.tokens.data(), r.tokens.size(), p, e)) {
        std::fprintf(stderr, "shader_bench: %s does not build\n", file);
        std::exit(1);
    }
    return p;
}

// Inputs shared by all the benchmarks, so that interpreter and kernels work on the same data.
// vsRegs and psRegs point into the two constant vectors, which therefore must not be resized or
// reallocated once the constructor has run.
struct Fixture {
    Program vs = Load("mesh.vsa"), ps = Load("textured.psa");
    std::vector<float> vsConstants = std::vector<float>(12 * 4), psConstants = std::vector<float>(4, 0.8f);
    ConstantRegisters vsRegs, psRegs;
    d3d9::Texture* texture = new d3d9::Texture(nullptr, D3DFMT_X8R8G8B8, 0, D3DPOOL_MANAGED);
    d3d9::StageSampler sampler;
    Linkage linkage;
    std::vector<std::unique_ptr<PixelBatch>> batches;
    std::vector<std::unique_ptr<VertexLanes>> vertices;

    Fixture() {
        // The fixed seed gives every run the same batches and texels, so separate runs can be
        // compared.
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        // Maps 0..1 to -1..1; a draw of 0.25 becomes -0.5.
        for (float& f : vsConstants) f = unit(rng) * 2.0f - 1.0f;
        // The flat vector is viewed as registers of four floats: 48 floats make the 12 registers
        // counted below.
        vsRegs.floats = reinterpret_cast<const float(*)[4]>(vsConstants.data());
        vsRegs.floatCount = 12;
        psRegs.floats = reinterpret_cast<const float(*)[4]>(psConstants.data());
        psRegs.floatCount = 1;
        texture->levels.push_back({256, 256, std::vector<std::uint32_t>(256 * 256), false});
        for (std::uint32_t& t : texture->levels[0].texels) t = rng();
        sampler.stages[0].texture = texture;
        // Needs both decoded programs. Its varyingCount sizes the batches below, and its slots
        // later tell VertexKernel which outputs to ask for.
        linkage = Link(vs, &ps);
        // Distinct batches, so that the texel reads are not all one cache line.
        for (int i = 0; i < 64; ++i) {
            auto b = std::make_unique<PixelBatch>();
            // All 16 bits set: every lane of the batch is covered, so each iteration shades a full
            // batch.
            b->coverage = 0xFFFF;
            b->varyingCount = linkage.varyingCount;
            for (int k = 0; k < b->varyingCount; ++k)
                for (auto& c : b->varyings[k].c)
                    for (float& x : c.v) x = unit(rng) * 4.0f;
            batches.push_back(std::move(b));
            auto v = std::make_unique<VertexLanes>();
            // The fourth component of each input is 1, as in a position with w = 1; the other
            // three are random.
            for (auto& in : v->inputs)
                for (int c = 0; c < 4; ++c)
                    for (float& x : in.c[c].v) x = c == 3 ? 1.0f : unit(rng);
            vertices.push_back(std::move(v));
        }
    }
};

// The fixture is built on the first call, which each benchmark makes before its timed loop, so
// loading and filling are not measured.
Fixture& TheFixture() {
    static Fixture f;
    return f;
}

void PixelInterpreter(benchmark::State& state) {
    Fixture& f = TheFixture();
    PixelOutput out;
    std::size_t i = 0;
    for (auto _ : state) {
        // The mask walks the 64 batches in a ring: iteration 64 takes batch 0 again. It must stay
        // one less than the number of batches the fixture makes, and that number a power of two.
        RunPixelShader(f.ps, f.psRegs, f.linkage, &f.sampler, *f.batches[i++ & 63], out);
        // Using one output value keeps the compiler from dropping the shader call as dead work.
        benchmark::DoNotOptimize(out.color.c[0].v[0]);
    }
}

void PixelKernel(benchmark::State& state, Isa isa) {
    Fixture& f = TheFixture();
    // Compiling and binding happen ahead of the loop, so only the kernel's execution is timed. The
    // kernel is kept alive until the loop is over.
    const std::unique_ptr<Kernel> kernel = Kernel::Compile(f.ps, isa);
    auto bound = std::make_unique<BoundKernel>();
    Bind(*kernel, f.psRegs, &f.sampler, *bound);
    PixelOutput out;
    std::size_t i = 0;
    for (auto _ : state) {
        RunPixelKernel(*bound, f.linkage, *f.batches[i++ & 63], out);
        benchmark::DoNotOptimize(out.color.c[0].v[0]);
    }
}

void VertexInterpreter(benchmark::State& state) {
    Fixture& f = TheFixture();
    std::size_t i = 0;
    for (auto _ : state) {
        // Only the first four of the 64 sets are used, so they stay in cache. Inputs and outputs
        // share one VertexLanes, so each pass overwrites the outputs of an earlier one and leaves
        // the set ready for reuse.
        VertexLanes& io = *f.vertices[i++ & 3];  // the device shades what it has just fetched
        RunVertexShader(f.vs, f.vsRegs, nullptr, kLanes, io);
        benchmark::DoNotOptimize(io.outputs[0].c[0].v[0]);
    }
}

void VertexKernel(benchmark::State& state, Isa isa) {
    Fixture& f = TheFixture();
    const std::unique_ptr<Kernel> kernel = Kernel::Compile(f.vs, isa);
    auto bound = std::make_unique<BoundKernel>();
    Bind(*kernel, f.vsRegs, nullptr, *bound);
    // The outputs the device reads: the position and the linked varyings.
    std::uint32_t outputs = 1u << f.linkage.positionSlot;
    // One bit per output slot: a position in slot 0 with varyings in slots 1 and 2 would give
    // binary 111, or 7.
    for (int k = 0; k < f.linkage.varyingCount; ++k) outputs |= 1u << f.linkage.varyingSlot[k];
    std::size_t i = 0;
    for (auto _ : state) {
        VertexLanes& io = *f.vertices[i++ & 3];
        RunVertexKernel(*bound, kLanes, io, outputs);
        benchmark::DoNotOptimize(io.outputs[0].c[0].v[0]);
    }
}

// Keeps the medians of the runs, to print the ratios at the end.
class Ratios : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Medians come as aggregate runs, made only when a benchmark is repeated. The function
        // name carries no repetition suffix, so the keys are the registered names, such as
        // "pixel/interpreter".
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") medians[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    bool own = false;
    // 23 is the length of the flag's name without its value. A caller who sets the repetitions
    // gets none of the four defaults below.
    for (int i = 1; i < argc; ++i) own |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    // Writable arrays rather than literals, because Initialize takes char pointers that are not
    // const.
    char interleave[] = "--benchmark_enable_random_interleaving=true", repetitions[] = "--benchmark_repetitions=21",
         aggregates[] = "--benchmark_report_aggregates_only=true", minTime[] = "--benchmark_min_time=0.05";
    if (!own) args.insert(args.end(), {interleave, repetitions, aggregates, minTime});
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());

    benchmark::RegisterBenchmark("pixel/interpreter", PixelInterpreter);
    benchmark::RegisterBenchmark("vertex/interpreter", VertexInterpreter);
    for (Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512}) {
        // A kernel built for instructions this processor lacks could not run, so it is not
        // registered at all.
        if (!IsaAvailable(isa)) continue;
        benchmark::RegisterBenchmark((std::string("pixel/kernel-") + IsaName(isa)).c_str(), PixelKernel, isa);
        benchmark::RegisterBenchmark((std::string("vertex/kernel-") + IsaName(isa)).c_str(), VertexKernel, isa);
    }
    Ratios reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const char* stage : {"pixel", "vertex"}) {
        // The speed-up is interpreter time over kernel time: 300 ns against 20 ns prints 15.00x.
        // With no medians collected, no ratio is printed.
        const double base = reporter.medians[std::string(stage) + "/interpreter"];
        for (const auto& [name, time] : reporter.medians)
            if (name.rfind(std::string(stage) + "/kernel", 0) == 0 && time > 0)
                std::printf("%s: interpreter / %s = %.2fx\n", stage, name.c_str() + std::strlen(stage) + 1, base / time);
    }
    return 0;
}
