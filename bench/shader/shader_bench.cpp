// The demo's two shaders and the pixel shaders of the side-by-side bench's families (flat), one
// 16-lane batch per iteration: the interpreter against the compiled kernels of each instruction set
// this machine has. Then a heavy pixel shader of the kind users write
// (about 60 instructions: nrm, pow, sincos, exp, lrp, frc, four texture reads of which three are
// dependent), flat and with one branch (if_gt/else/endif), one predicated pair (setp, (p0)) or a
// loop with a breakc in its middle, over a run of blocks of a smooth picture, as the rasterizer hands them on. Runs
// interleaved at random with repetitions and reports medians (pass other --benchmark_* flags to
// change that); the speed-ups and the branch variants' costs against their flat twin are printed last.
// --iterations N runs each benchmark N iterations exactly, once: for instruction counts under
// valgrind --tool=callgrind, where the difference of two runs' totals over the difference of their
// N is the cost of one iteration.
#include <benchmark/benchmark.h>

#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "assembler.h"
#include "d3d9/resources.h"
#include "d3d9/sampling.h"
#include "d3d9/shader/jit.h"
#include "d3d9/shader/kernel.h"

namespace {

using namespace standin;
using namespace standin::shader;

// The instruction sets on which main compares generated code with the steps, both in the timings
// and in the bit check at the end. Isa::Portable is left out, so no "jit-" benchmark is registered
// for it. Each entry still has to pass cpu::Has before main uses it here.
constexpr Isa kJitIsas[] = {Isa::Avx2, Isa::Avx512};

// A kernel made with the whole-shader code generator on or off.
std::unique_ptr<Kernel> CompileWith(const Program& p, Isa isa, bool jit) {
    // The switch is global, so its state is saved before the compile and put back after it.
    // Without that, a later plain Kernel::Compile, such as the one in VertexKernel, would depend
    // on which benchmark ran before it, and the random interleaving would make that vary from run
    // to run.
    const bool was = JitEnabled();
    SetJitEnabled(jit);
    std::unique_ptr<Kernel> k = Kernel::Compile(p, isa);
    SetJitEnabled(was);
    return k;
}

// Assembles the text and decodes the tokens in one go; the || keeps Decode from running on tokens
// of a failed assembly. A failure ends the process, so callers get a decoded Program and need no
// check. The name serves the message alone.
Program Build(const std::string& source, const char* name) {
    const assembler::Result r = assembler::Assemble(source);
    Program p;
    Error e;
    if (!r.errors.empty() || !Decode(r.tokens.data(), r.tokens.size(), p, e)) {
        std::fprintf(stderr, "shader_bench: %s does not build\n", name);
        std::exit(1);
    }
    return p;
}

// Reads the whole text through the stream buffer and hands it to Build, with the file name as the
// label for its error message.
Program Load(const char* file) {
    std::ifstream in(std::string(SHADER_SOURCE_DIR) + "/" + file);
    std::ostringstream text;
    text << in.rdbuf();
    return Build(text.str(), file);
}

// A compiled shader of build/bench/families.
Program LoadBinary(const std::string& name) {
    // Binary mode keeps the token bytes as they are on platforms that translate line ends in text
    // mode.
    std::ifstream in(std::string(FAMILIES_DIR) + "/" + name + ".pso", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Whole tokens only: the division drops one to three trailing bytes, so 10 bytes give 2
    // tokens. The memcpy copies the same rounded-down size, in the machine's own byte order.
    std::vector<std::uint32_t> tokens(bytes.size() / 4);
    std::memcpy(tokens.data(), bytes.data(), tokens.size() * 4);
    Program p;
    Error e;
    // A file that cannot be opened yields no bytes and so no tokens, and stops here together with
    // one that does not decode.
    if (tokens.empty() || !Decode(tokens.data(), tokens.size(), p, e)) {
        std::fprintf(stderr, "shader_bench: %s.pso does not load\n", name.c_str());
        std::exit(1);
    }
    return p;
}

// These strings are file names, map keys and benchmark names at once. "lighting" is loaded from
// lighting-flat.pso but kept under the bare key "lighting", while its variants keep the suffix, as
// in "lighting-branch". The ratios at the end of main find their medians by the same spelling.
const char* const kFamilies[] = {"lighting", "procedural", "dependent"};
const char* const kVariants[] = {"branch", "loop"};  // besides the flat one, -D DYNAMIC_BRANCH and DYNAMIC_LOOP

// The heavy shader, with `middle` where it picks one of two colours from r8.
std::string Heavy(const std::string& middle) {
    // The contract of `middle`: it may read r3.x, r10 and r13 from the text before it, and must
    // leave a full r15 and r13, which the closing lines blend into oC0. c10 to c12 are defined in
    // the text itself; c0 to c9 come from the fixture's registers. A variant that breaks this
    // would no longer compute the same picture as its twins.
    return std::string(
               "ps_3_0\ndcl_texcoord0 v0\ndcl_texcoord1 v1\ndcl_color0 v2\ndcl_2d s0\ndcl_2d s1\n"
               "def c10, 0.5, 2, 12.9898, 43758.5453\ndef c11, 0.25, 8, -1, 1\ndef c12, 0.3, 0.59, 0.11, 0\n"
               "texld r0, v0, s0\nmad r1.xy, r0, c10.x, v0\ntexld r1, r1, s1\nnrm r2.xyz, v1\ndp3 r3.x, r2, c0\n"
               "max r3.y, r3.x, c12.w\npow r3.z, r3.y, c1.w\nmul r3.w, r3.z, c1.x\nsincos r4.xy, v0.x\n"
               "mad r4.zw, r4.xyxy, c10.x, c10.x\ntexld r5, r4.zwzw, s0\nmul r6, r5, r1\nexp r7.x, -v1.w\n"
               "mul r7.y, v0.y, c10.z\nfrc r7.z, r7.y\nmul r7.w, r7.z, c10.w\nfrc r7.w, r7.w\nlrp r8, r7.x, r6, r0\n"
               "mad r8.xyz, r3.w, c1, r8\nmul r8.w, r7.w, c11.x\nadd r8, r8, r8.w\ndp3 r9.x, r8, c12\n"
               "mad r9.yz, r9.x, c11.xyww, v0.xxyw\ntexld r10, r9.yzzw, s1\nmul r10, r10, v2\n"
               "mad r10.xyz, r10, c2, r8\nmin r10, r10, c11.w\nmax r10, r10, c12.w\nadd r11.xyz, r2, -c0\n"
               "dp3 r11.w, r11, r11\nrsq r11.w, r11.w\nmul r11.xyz, r11, r11.w\ndp3 r12.x, r11, r2\n"
               "mad r12.y, r12.x, c10.x, c10.x\nmul r12.z, r12.y, r12.y\nmul r12.z, r12.z, r12.z\n"
               "mad r10.xyz, r12.z, c3, r10\nlog r12.w, r10.y\nmul r12.w, r12.w, c1.z\nexp r12.w, r12.w\n"
               "mul r10.w, r10.w, r12.w\nadd r13, r10, -r8\nmad r13, r13, c10.x, r8\nsincos r14.y, r13.x\n"
               "mad r13.x, r14.y, c11.x, r13.x\nmul r13.yzw, r13, c4\n") +
           middle +
           "mad r15, r15, c5, r13\ndp4 r16.x, r15, c12\nmax r16.x, r16.x, c12.w\nrcp r16.y, r16.x\n"
           "mul r16.z, r16.y, c11.x\nmin r16.z, r16.z, c11.w\nlrp r17, r16.z, r15, r13\nmul_sat r17, r17, c6\n"
           "mov oC0, r17\n";
}
// The choice: both sides and a cmp, as a compiler flattens it; a branch; a predicated pair. Then
// three rounds of a small sum, unrolled or in a loop that a lane may leave (none does here).
const char* const kChoice = "add r18.x, r3.x, -c0.w\nmul r15, r10, c7\nmad r14, r10, c8, c9\ncmp r15, -r18.x, r14, r15\n";
// One round halves r13.xyz and adds r10, and quarters r13.w. With r13.x = 0 and r10.x = 1, three
// rounds give 1, 1.5 and 1.75; a w of 1 ends at 1/64. Each round needs the one before it, so they
// cannot be done side by side.
const char* const kRound = "mad r13.xyz, r13, c10.x, r10\nmul r13.w, r13.w, c11.x\n";
// These strings are built at start-up in the order they stand in, so kUnrolled has to come before
// the three variants that append it.
const std::string kUnrolled = std::string(kRound) + kRound + kRound;
// cmp takes its second operand where the first is at least 0. With r3.x = 0.3 and c0.w = 0.1,
// r18.x is 0.2, its negative fails the test and r15 keeps r10 * c7. At equality the other side,
// r14, is taken, which matches the strict "greater" of if_gt and setp_gt in the variants below.
const std::string kFlat = std::string(kChoice) + kUnrolled;
const std::string kBranch = "if_gt r3.x, c0.w\nmul r15, r10, c7\nelse\nmad r15, r10, c8, c9\nendif\n" + kUnrolled;
const std::string kPredicated = "setp_gt p0.x, r3.x, c0.w\n(p0.x) mul r15, r10, c7\n(!p0.x) mad r15, r10, c8, c9\n" + kUnrolled;
// i0.x = 3 gives the three rounds of kUnrolled. The break is tested after each round against 1e30,
// far above what r13.x reaches, so the loop pays for the per-lane test while its result stays that
// of the flat shader.
const std::string kLoop = std::string(kChoice) + "defi i0, 3, 0, 0, 0\ndef c13, 1e30, 0, 0, 0\nrep i0\n" + kRound + "break_gt r13.x, c13.x\nendrep\n";

// The inputs shared by the demo's and the families' benchmarks: programs, constants, one texture,
// and ready-made batches. The register structs point into the two constant vectors, so those must
// not be resized, nor the fixture copied, once the constructor has run. The programs load first,
// as member initialisers, because the constructor links them.
struct Fixture {
    Program vs = Load("mesh.vsa"), ps = Load("textured.psa");
    std::map<std::string, Program> families;
    std::vector<float> vsConstants = std::vector<float>(12 * 4), psConstants = std::vector<float>(4, 0.8f);
    ConstantRegisters vsRegs, psRegs;
    d3d9::Texture* texture = new d3d9::Texture(nullptr, D3DFMT_X8R8G8B8, 0, D3DPOOL_MANAGED);
    d3d9::StageSampler sampler;
    Linkage linkage;
    std::vector<std::unique_ptr<PixelBatch>> batches;
    std::vector<std::unique_ptr<VertexLanes>> vertices;

    Fixture() {
        // A fixed seed gives each run of the same build the same inputs, so timings can be
        // compared between runs. Constants, texels, batches and vertices draw from this one
        // generator in turn: adding a draw early on changes everything after it.
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        for (float& f : vsConstants) f = unit(rng) * 2.0f - 1.0f;
        vsRegs.floats = reinterpret_cast<const float(*)[4]>(vsConstants.data());
        // Counts registers of four floats, not floats: 12 here for the 48 values of vsConstants,
        // and 1 below for the 4 of psConstants.
        vsRegs.floatCount = 12;
        psRegs.floats = reinterpret_cast<const float(*)[4]>(psConstants.data());
        psRegs.floatCount = 1;
        // The level is created with zeroed texels and filled by the next line, one 32-bit draw for
        // each texel, so neighbouring texels have nothing in common.
        texture->levels.push_back({256, 256, std::vector<std::uint32_t>(256 * 256), false});
        for (std::uint32_t& t : texture->levels[0].texels) t = rng();
        sampler.stages[0].texture = texture;
        // Made once, from the demo's vertex and pixel shader, and used for the families' pixel
        // shaders too. It has to precede the batches below, which take their varying count from
        // it.
        linkage = Link(vs, &ps);
        for (const char* name : kFamilies) {
            families[name] = LoadBinary(std::string(name) + "-flat");
            for (const char* variant : kVariants) families[std::string(name) + "-" + variant] = LoadBinary(std::string(name) + "-" + variant);
        }
        // Distinct batches, so that the texel reads are not all one cache line.
        for (int i = 0; i < 64; ++i) {
            auto b = std::make_unique<PixelBatch>();
            // One bit per lane: all 16 are covered, so every batch is full work for the shader.
            b->coverage = 0xFFFF;
            b->varyingCount = linkage.varyingCount;
            // Values run from 0 up to 4, so those used as texture coordinates also fall outside
            // the 0 to 1 range of the picture.
            for (int k = 0; k < b->varyingCount; ++k)
                for (auto& c : b->varyings[k].c)
                    for (float& x : c.v) x = unit(rng) * 4.0f;
            batches.push_back(std::move(b));
            auto v = std::make_unique<VertexLanes>();
            // x, y and z are random between 0 and 1; the fourth component is fixed at 1, as for a
            // point in homogeneous coordinates.
            for (auto& in : v->inputs)
                for (int c = 0; c < 4; ++c)
                    for (float& x : in.c[c].v) x = c == 3 ? 1.0f : unit(rng);
            vertices.push_back(std::move(v));
        }
    }
};

// Blocks of a 128x128 picture in raster order, the varyings smooth across it (the condition of the
// branch changes along a curve); or, `noisy`, every lane its own random values.
struct HeavyFixture {
    // All four come from the same Heavy text and differ in the middle alone, which is what lets a
    // ratio of their times be read as the cost of the branch, the predicate or the loop.
    Program flat = Build(Heavy(kFlat), "heavy flat"), branch = Build(Heavy(kBranch), "heavy branch"),
            predicated = Build(Heavy(kPredicated), "heavy setp"), loop = Build(Heavy(kLoop), "heavy loop");
    // Twelve registers, c0 to c11, in one flat array: component k of register n is at 4 * n + k.
    // `regs` points into it, so it must keep its size.
    std::vector<float> constants = std::vector<float>(12 * 4);
    ConstantRegisters regs;
    Linkage linkage;
    std::vector<std::unique_ptr<PixelBatch>> smooth, noisy;
    // One output per block of a run. The benchmarks overwrite these each iteration, so nothing may
    // be kept here between them.
    std::vector<PixelOutput> outs = std::vector<PixelOutput>(kMaxPixelBatches);

    HeavyFixture() {
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        for (float& f : constants) f = unit(rng) * 2.0f - 1.0f;
        // Index 3 is register 0, component 3. This must follow the random fill, which would
        // overwrite it. r3.x is the dot product of the normalised v1 and c0.xyz.
        constants[3] = 0.1f;  // c0.w, the branch's threshold
        regs.floats = reinterpret_cast<const float(*)[4]>(constants.data());
        regs.floatCount = 12;
        // The linkage is written by hand, since no vertex shader belongs to this one. Every input
        // starts at -1, for not linked; then v0, v1 and v2 take varyings 0, 1 and 2, in the order
        // in which the loops below fill them.
        for (int& v : linkage.inputVarying) v = -1;
        for (int i = 0; i < 3; ++i) linkage.inputVarying[i] = i;
        linkage.varyingCount = 3;
        // 32 by 32 blocks of 4 by 4 pixels make the 128x128 picture, 1024 batches in each list.
        // Rows are the outer loop, which gives the raster order.
        for (int by = 0; by < 32; ++by)
            for (int bx = 0; bx < 32; ++bx) {
                auto b = std::make_unique<PixelBatch>();
                b->coverage = 0xFFFF;
                b->varyingCount = 3;
                b->x0 = 4 * bx;
                b->y0 = 4 * by;
                // The copy is taken once coverage, varying count and position are set, so both
                // lists hold the same blocks and differ in the varyings written below. Fields
                // added to the batch belong above this line if the noisy twin needs them.
                auto n = std::make_unique<PixelBatch>(*b);
                for (int l = 0; l < kLanes; ++l) {
                    // The low two bits of the lane are the column and the next two the row. Lane 6
                    // of the block at (8, 4) is column 2, row 1: pixel (10, 5), so x = 10/128 and
                    // y = 5/128.
                    const float x = float(b->x0 + (l & 3)) / 128.0f, y = float(b->y0 + (l >> 2)) / 128.0f;
                    // v0 is the texture coordinate, v1 the vector to normalise, v2 the colour. The
                    // constant 0.6 in v1 keeps its length away from zero, which nrm divides by.
                    // v1.w = x makes exp(-v1.w) a lerp weight that falls from 1 to just above 0.5
                    // across the picture.
                    const float values[3][4] = {{x, y, x * y, 1}, {x - 0.5f, y - 0.5f, 0.6f, x}, {0.8f, y, x, 1}};
                    for (int k = 0; k < 3; ++k)
                        for (int c = 0; c < 4; ++c) {
                            b->varyings[k].c[c].v[l] = values[k][c];
                            // Spread over -0.5 to 1.5 and drawn anew for each lane, so
                            // neighbouring lanes of a block can disagree about the branch.
                            n->varyings[k].c[c].v[l] = unit(rng) * 2.0f - 0.5f;
                        }
                }
                smooth.push_back(std::move(b));
                noisy.push_back(std::move(n));
            }
    }
};

// Built on the first call, hence after the global shader strings it uses are ready. The benchmarks
// call it before their timed loop, so the construction is not in any figure.
HeavyFixture& TheHeavyFixture() {
    static HeavyFixture f;
    return f;
}

// Also built on first use and kept to the end of the process. The heavy benchmarks come here as
// well, for the sampler.
Fixture& TheFixture() {
    static Fixture f;
    return f;
}

// The family's shader, or the demo's for "pixel"; their inputs (texcoord0, color0) link alike.
const Program& PixelProgram(Fixture& f, const std::string& stage) { return stage == "pixel" ? f.ps : f.families[stage]; }

void PixelInterpreter(benchmark::State& state, const std::string& stage) {
    Fixture& f = TheFixture();
    // The stage must be "pixel" or a key of `families`: the map's operator[] would quietly add an
    // empty Program for another name. References into the map stay valid when it grows.
    const Program& ps = PixelProgram(f, stage);
    PixelOutput out;
    std::size_t i = 0;
    for (auto _ : state) {
        // The mask walks the 64 batches round and round: 63 is followed by 0. It works because 64
        // is a power of two, so a new batch count in Fixture means a new mask here and in
        // PixelKernel.
        RunPixelShader(ps, f.psRegs, f.linkage, &f.sampler, *f.batches[i++ & 63], out);
        // Reading one result through DoNotOptimize keeps the compiler from treating the shading as
        // dead work.
        benchmark::DoNotOptimize(out.color.c[0].v[0]);
    }
}

// With `jit` false the kernel runs as steps, with it true the whole-shader code generator is
// switched on for the compile. The loop is that of PixelInterpreter, batch for batch, so the two
// times divide directly into a speed-up.
void PixelKernel(benchmark::State& state, const std::string& stage, Isa isa, bool jit = false) {
    Fixture& f = TheFixture();
    const std::unique_ptr<Kernel> kernel = CompileWith(PixelProgram(f, stage), isa, jit);
    // Compile may return null for a shader it does not take on; the benchmark is then marked as
    // failed instead of being timed.
    if (!kernel) {
        state.SkipWithError("left to the interpreter");
        return;
    }
    auto bound = std::make_unique<BoundKernel>();
    // Compiling and binding happen once, ahead of the loop, so the figure is the shading of one
    // batch alone.
    Bind(*kernel, f.psRegs, &f.sampler, *bound);
    PixelOutput out;
    std::size_t i = 0;
    for (auto _ : state) {
        RunPixelKernel(*bound, f.linkage, *f.batches[i++ & 63], out);
        benchmark::DoNotOptimize(out.color.c[0].v[0]);
    }
}

// Inputs and outputs share one VertexLanes, and the outputs are overwritten when the same object
// comes round four iterations later. No sampler is passed.
void VertexInterpreter(benchmark::State& state) {
    Fixture& f = TheFixture();
    std::size_t i = 0;
    for (auto _ : state) {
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
    // One bit per output slot. With the position in slot 0 and varyings in slots 1 and 2 the mask
    // is 1 | 2 | 4 = 7. The interpreter's call takes no such mask.
    for (int k = 0; k < f.linkage.varyingCount; ++k) outputs |= 1u << f.linkage.varyingSlot[k];
    std::size_t i = 0;
    for (auto _ : state) {
        VertexLanes& io = *f.vertices[i++ & 3];
        RunVertexKernel(*bound, kLanes, io, outputs);
        benchmark::DoNotOptimize(io.outputs[0].c[0].v[0]);
    }
}

// kMaxPixelBatches blocks per iteration, as the rasterizer shades a run of them.
void Heavy(benchmark::State& state, Program HeavyFixture::*which, Isa isa, bool noisy, bool jit = false) {
    // `which` is a pointer to member, so a benchmark can be registered for a variant before the
    // fixture exists; it is resolved here, on the first run.
    HeavyFixture& f = TheHeavyFixture();
    Fixture& textures = TheFixture();
    const Program& p = f.*which;
    const std::unique_ptr<Kernel> kernel = CompileWith(p, isa, jit);
    auto bound = std::make_unique<BoundKernel>();
    Bind(*kernel, f.regs, &textures.sampler, *bound);
    const auto& batches = noisy ? f.noisy : f.smooth;
    const PixelBatch* in[kMaxPixelBatches];
    PixelOutput* out[kMaxPixelBatches];
    // The output pointers stay the same for the whole benchmark, while the input pointers are
    // refilled in each iteration.
    for (int i = 0; i < kMaxPixelBatches; ++i) out[i] = &f.outs[std::size_t(i)];
    std::size_t at = 0;
    for (auto _ : state) {
        // The run starts at `at` and wraps at the end of the list: with 1024 batches, index 1024
        // is batch 0 again. Filling these pointers is part of the timed work, and one iteration
        // covers kMaxPixelBatches blocks, so its time does not compare with the single batch of
        // PixelKernel.
        for (int i = 0; i < kMaxPixelBatches; ++i) in[i] = batches[(at + std::size_t(i)) % batches.size()].get();
        at = (at + kMaxPixelBatches) % batches.size();
        RunPixelKernels(*bound, f.linkage, in, out, kMaxPixelBatches);
        benchmark::DoNotOptimize(out[0]->color.c[0].v[0]);
    }
}

// Making the shader object's kernel: start-up cost per shader.
void CompileHeavy(benchmark::State& state, Isa isa, bool jit) {
    HeavyFixture& f = TheHeavyFixture();
    for (auto _ : state) {
        // The kernel is destroyed at the end of each pass, so the time includes releasing it as
        // well as making it.
        std::unique_ptr<Kernel> k = CompileWith(f.flat, isa, jit);
        benchmark::DoNotOptimize(k.get());
    }
}

// The same for a family's shader (flow control compiled for the runner, then the code for it).
void CompileFamily(benchmark::State& state, const std::string& stage, Isa isa, bool jit) {
    // Fetching the fixture here keeps loading and decoding the shader files out of the timed loop.
    // The program is decoded already; what is timed starts from there.
    Fixture& f = TheFixture();
    for (auto _ : state) {
        std::unique_ptr<Kernel> k = CompileWith(f.families[stage], isa, jit);
        benchmark::DoNotOptimize(k.get());
    }
}

// The same blocks on the interpreter, where the branch variants ran before they compiled.
void HeavyInterpreted(benchmark::State& state, Program HeavyFixture::*which) {
    // Shades as many blocks per iteration as the kernel benchmark Heavy, in the same order over
    // the smooth picture, so its time can be set against the "heavy-smooth" kernels.
    HeavyFixture& f = TheHeavyFixture();
    Fixture& textures = TheFixture();
    const Program& p = f.*which;
    std::size_t at = 0;
    for (auto _ : state) {
        for (int i = 0; i < kMaxPixelBatches; ++i)
            RunPixelShader(p, f.regs, f.linkage, &textures.sampler, *f.smooth[(at + std::size_t(i)) % f.smooth.size()],
                           f.outs[std::size_t(i)]);
        at = (at + kMaxPixelBatches) % f.smooth.size();
        benchmark::DoNotOptimize(f.outs[0].color.c[0].v[0]);
    }
}

// Keeps the medians of the runs, to print the ratios at the end.
class Ratios : public benchmark::ConsoleReporter {
public:
    // Picks out the median aggregates and passes every run on to the console output unchanged.
    // Single runs are not recorded, so without repetitions the map stays empty. The key is the
    // bare function name, without the suffixes the library adds for settings such as repetitions.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") medians[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    // main reads this with operator[], which yields 0 for a benchmark that was filtered out or did
    // not run; the "> 0" tests there rest on that.
    std::map<std::string, double> medians;
};

}  // namespace

// Sorts the arguments, registers the benchmarks under names built from shader, variant and
// instruction set, runs them, and then takes the reporter's medians apart by those same names to
// print ratios. Last comes an untimed comparison of generated code and steps, which runs whatever
// benchmarks were selected.
int main(int argc, char** argv) {
    std::vector<char*> args;
    // Set when the caller has chosen how often to run, by --iterations or by a repetitions flag;
    // the default flags below are then not added.
    bool own = false;
    long iterations = 0;
    for (int i = 0; i < argc; ++i) {
        // Taken out of the list together with its value, since the benchmark library does not know
        // it. Text that does not begin with a number reads as 0 and is refused with exit code 2.
        if (i > 0 && std::strcmp(argv[i], "--iterations") == 0 && i + 1 < argc) {
            iterations = std::strtol(argv[++i], nullptr, 10);
            if (iterations < 1) {
                std::fprintf(stderr, "shader_bench: --iterations takes a whole number of at least 1\n");
                return 2;
            }
            own = true;  // one run of each, as it comes
            continue;
        }
        // 23 is the length of "--benchmark_repetitions", so the flag matches with any value after
        // it.
        own |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
        args.push_back(argv[i]);
    }
    // Writable arrays and not literals, because `args` holds char pointers, as argv does. The odd
    // number of repetitions makes the median one of the measured values and not a mean of two.
    char interleave[] = "--benchmark_enable_random_interleaving=true", repetitions[] = "--benchmark_repetitions=21",
         aggregates[] = "--benchmark_report_aggregates_only=true", minTime[] = "--benchmark_min_time=0.05";
    if (!own) args.insert(args.end(), {interleave, repetitions, aggregates, minTime});
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());

    // The benchmarks to which --iterations is applied further down, before the run starts.
    std::vector<benchmark::internal::Benchmark*> registered;
    std::vector<std::string> stages = {"pixel"};
    stages.insert(stages.end(), std::begin(kFamilies), std::end(kFamilies));
    for (const std::string& stage : stages)
        registered.push_back(benchmark::RegisterBenchmark((stage + "/interpreter").c_str(), PixelInterpreter, stage));
    registered.push_back(benchmark::RegisterBenchmark("vertex/interpreter", VertexInterpreter));
    // The names are an interface: the tables after the run look for "-portable", "-avx2" and
    // "-avx512" literally, so cpu::Name has to agree with them. Sets the machine lacks are not
    // registered, and their ratios then drop out.
    for (Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512}) {
        if (!cpu::Has(isa)) continue;
        for (const std::string& stage : stages)
            registered.push_back(
                benchmark::RegisterBenchmark((stage + "/kernel-" + cpu::Name(isa)).c_str(), PixelKernel, stage, isa, false));
        registered.push_back(
            benchmark::RegisterBenchmark((std::string("vertex/kernel-") + cpu::Name(isa)).c_str(), VertexKernel, isa));
    }
    struct Variant {
        const char* name;
        Program HeavyFixture::*program;
    } const variants[] = {{"flat", &HeavyFixture::flat},
                          {"branch", &HeavyFixture::branch},
                          {"setp", &HeavyFixture::predicated},
                          {"loop", &HeavyFixture::loop}};
    for (const Variant& v : variants)
        benchmark::RegisterBenchmark((std::string("heavy-smooth/") + v.name + "-interpreter").c_str(),
                                     [program = v.program](benchmark::State& state) { HeavyInterpreted(state, program); });
    for (Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512}) {
        if (!cpu::Has(isa)) continue;
        for (bool noisy : {false, true})
            for (const Variant& v : variants)
                registered.push_back(benchmark::RegisterBenchmark(
                    (std::string("heavy-") + (noisy ? "noisy/" : "smooth/") + v.name + "-" + cpu::Name(isa)).c_str(),
                    [program = v.program, isa, noisy](benchmark::State& state) { Heavy(state, program, isa, noisy); }));
    }
    // The whole-shader code generator of each width; the families' branch and loop variants on the
    // steps too.
    std::vector<std::string> variantStages;
    // Spelled as the keys of Fixture::families, since PixelKernel looks the shader up by its stage
    // name.
    for (const char* family : kFamilies)
        for (const char* variant : kVariants) variantStages.push_back(std::string(family) + "-" + variant);
    registered.push_back(benchmark::RegisterBenchmark("compile/heavy-flat-steps", CompileHeavy, Isa::Avx2, false));
    registered.push_back(benchmark::RegisterBenchmark("compile/lighting-branch-steps", CompileFamily, "lighting-branch", Isa::Avx2, false));
    for (Isa isa : kJitIsas) {
        if (!cpu::Has(isa)) continue;
        const std::string jit = std::string("jit-") + cpu::Name(isa);
        // The variants' step kernels are registered here and not in the first loop over
        // instruction sets, so they have no portable run.
        for (const std::string& stage : variantStages)
            registered.push_back(
                benchmark::RegisterBenchmark((stage + "/kernel-" + cpu::Name(isa)).c_str(), PixelKernel, stage, isa, false));
        for (const std::string& stage : stages)
            registered.push_back(benchmark::RegisterBenchmark((stage + "/kernel-" + jit).c_str(), PixelKernel, stage, isa, true));
        for (const std::string& stage : variantStages)
            registered.push_back(benchmark::RegisterBenchmark((stage + "/kernel-" + jit).c_str(), PixelKernel, stage, isa, true));
        for (bool noisy : {false, true})
            for (const Variant& v : variants)
                registered.push_back(benchmark::RegisterBenchmark(
                    (std::string("heavy-") + (noisy ? "noisy/" : "smooth/") + v.name + "-" + jit).c_str(),
                    [program = v.program, noisy, isa](benchmark::State& state) { Heavy(state, program, isa, noisy, true); }));
        registered.push_back(benchmark::RegisterBenchmark(("compile/heavy-flat-" + jit).c_str(), CompileHeavy, isa, true));
        for (const char* stage : {"lighting-branch", "lighting-loop"})
            registered.push_back(benchmark::RegisterBenchmark((std::string("compile/") + stage + "-" + jit).c_str(),
                                                              CompileFamily, stage, isa, true));
    }
    if (iterations > 0)
        for (benchmark::internal::Benchmark* b : registered) b->Iterations(iterations);
    Ratios reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Added after registration, because the loops above register pixel benchmarks for each stage.
    // The check further down, which copies this list, has to skip it again.
    stages.push_back("vertex");
    for (const std::string& stage : stages) {
        const double base = reporter.medians[stage + "/interpreter"];
        // The slash in the prefix keeps "lighting" from matching "lighting-branch/kernel-avx2".
        // The printed name starts after the stage and the slash. 800 ns interpreted against 100 ns
        // compiled prints 8.00x, so higher is faster.
        for (const auto& [name, time] : reporter.medians)
            if (name.rfind(stage + "/kernel", 0) == 0 && time > 0)
                std::printf("%s: interpreter / %s = %.2fx\n", stage.c_str(), name.c_str() + stage.size() + 1, base / time);
    }
    // Here the flat time is the divisor, so the figure is a cost: 150 ns for the branch against
    // 100 ns flat prints 1.50x, and below 1 the variant is the faster one.
    for (const char* family : kFamilies)
        for (const char* variant : kVariants)
            for (const char* how : {"kernel-avx2", "kernel-avx512", "kernel-jit-avx2", "kernel-jit-avx512"}) {
                const double flat = reporter.medians[std::string(family) + "/" + how];
                const double other = reporter.medians[std::string(family) + "-" + variant + "/" + how];
                if (flat > 0 && other > 0) std::printf("%s, %s: %s / flat = %.2fx\n", family, how, variant, other / flat);
            }
    // The suffix carries its leading hyphen for the lookup, as in "heavy-smooth/branch-jit-avx2";
    // printing suffix + 1 drops it.
    for (const char* suffix : {"-portable", "-avx2", "-avx512", "-jit-avx2", "-jit-avx512"})
        for (const char* picture : {"smooth", "noisy"})
            for (const char* variant : {"branch", "setp", "loop"}) {
                const std::string at = std::string("heavy-") + picture + "/";
                const double flat = reporter.medians[at + "flat" + suffix], other = reporter.medians[at + variant + suffix];
                if (flat > 0 && other > 0)
                    std::printf("heavy %s, %s: %s / flat = %.2fx\n", picture, suffix + 1, variant, other / flat);
            }
    for (Isa isa : kJitIsas) {
        if (!cpu::Has(isa)) continue;
        const char* name = cpu::Name(isa);
        // The generated code must give the steps' bits: a speed-up of wrong pictures counts for nothing.
        Fixture& f = TheFixture();
        // Compiles the program both ways, binds both kernels to the same registers and sampler,
        // and stops at the first batch whose colours differ.
        auto same = [isa](const Program& p, const ConstantRegisters& regs, const Linkage& linkage, const TextureSampler* sampler,
                       const std::vector<const PixelBatch*>& batches) {
            const std::unique_ptr<Kernel> a = CompileWith(p, isa, false), b = CompileWith(p, isa, true);
            auto ba = std::make_unique<BoundKernel>(), bb = std::make_unique<BoundKernel>();
            Bind(*a, regs, sampler, *ba);
            Bind(*b, regs, sampler, *bb);
            for (const PixelBatch* batch : batches) {
                PixelOutput oa, ob;
                RunPixelKernel(*ba, linkage, *batch, oa);
                RunPixelKernel(*bb, linkage, *batch, ob);
                // Compares bit patterns, not values: 0 and -0 count as different, and two NaNs
                // with the same bits as equal. The colours alone are compared.
                if (std::memcmp(&oa.color, &ob.color, sizeof oa.color) != 0) return false;
            }
            return true;
        };
        std::vector<const PixelBatch*> some;
        for (int i = 0; i < 64; ++i) some.push_back(f.batches[std::size_t(i)].get());
        std::vector<std::string> pixelStages = stages;
        pixelStages.insert(pixelStages.end(), variantStages.begin(), variantStages.end());
        for (const std::string& stage : pixelStages) {
            if (stage == "vertex") continue;
            if (!same(PixelProgram(f, stage), f.psRegs, f.linkage, &f.sampler, some))
                std::printf("%s: the generated %s code's colours differ from the steps'\n", stage.c_str(), name);
            // Compiled once more just to read its statistics. Jit() is null when the kernel has no
            // generated code, and the line is then left out.
            const std::unique_ptr<Kernel> k = CompileWith(PixelProgram(f, stage), isa, true);
            if (k && k->Jit())
                std::printf("%s, code generator (%s): %zu bytes of code, %d of %zu instructions inline\n", stage.c_str(),
                            name, k->Jit()->CodeBytes(), k->Jit()->InlineSteps(), PixelProgram(f, stage).code.size());
        }
        HeavyFixture& h = TheHeavyFixture();
        // Both pictures go through the check, 2048 blocks per variant, so it covers blocks whose
        // lanes agree on the branch and blocks whose lanes do not.
        std::vector<const PixelBatch*> heavy;
        for (const auto& b : h.smooth) heavy.push_back(b.get());
        for (const auto& b : h.noisy) heavy.push_back(b.get());
        for (const Variant& v : variants)
            if (!same(h.*v.program, h.regs, h.linkage, &f.sampler, heavy))
                std::printf("heavy %s: the generated %s code's colours differ from the steps'\n", v.name, name);
        const std::unique_ptr<Kernel> k = CompileWith(TheHeavyFixture().flat, isa, true);
        if (k && k->Jit())
            std::printf("heavy flat, code generator (%s): %zu bytes of code, %d steps inline\n", name, k->Jit()->CodeBytes(),
                        k->Jit()->InlineSteps());
        // Steps over generated code, so above 1 the generator wins: 300 ns against 200 ns prints
        // 1.50x. Without both medians the line is left out.
        for (const char* picture : {"smooth", "noisy"}) {
            const std::string at = std::string("heavy-") + picture + "/";
            const double steps = reporter.medians[at + "flat-" + name], jit = reporter.medians[at + "flat-jit-" + name];
            if (steps > 0 && jit > 0)
                std::printf("heavy %s flat, %s: steps / code generator = %.2fx\n", picture, name, steps / jit);
        }
    }
    return 0;
}
