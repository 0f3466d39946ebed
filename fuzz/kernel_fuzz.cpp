// Compiled shaders against the interpreter: assembly text, assembled and validated, then run both
// ways on the same inputs (awkward values among them) on every instruction set the machine has. Any
// bit of any output that differs aborts (any NaN matches any NaN, as in the kernel tests).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "assembler.h"
#include "d3d9/shader/kernel.h"

namespace {

using namespace standin;
using namespace standin::shader;

// Signed zeros, a denormal (1e-39 lies below the smallest normal float), values whose products
// overflow, infinities and a NaN: inputs on which two ways of computing the same thing tend to
// part.
const float kSpecial[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 2.0f, -7.25f, 1e-39f, 1e30f, -1e30f, INFINITY, -INFINITY, NAN, 3.0f};

// About one draw in three is a special value, the rest lie in [-4, 4). Adding or reordering draws
// changes the values that later registers get.
float Next(std::mt19937& rng) {
    if (rng() % 3 == 0) return kSpecial[rng() % (sizeof kSpecial / sizeof kSpecial[0])];
    return std::uniform_real_distribution<float>(-4.0f, 4.0f)(rng);
}

void Fill(std::mt19937& rng, Vec4Lanes& v) {
    for (Lanes& c : v.c)
        for (float& x : c.v) x = Next(rng);
}

// A colour from everything the request carries, so a wrong coordinate, level or lane shows.
class MixingSampler final : public TextureSampler {
public:
    void Sample(const SampleRequest& r, Vec4Lanes& out) const override {
        for (int l = 0; l < kLanes; ++l) {
            // A lane not asked for keeps what `out` held, so the handling of inactive lanes is
            // compared too.
            if (!(r.lanes & (1u << l))) continue;
            // A missing gradient or level adds a fixed number, so leaving one out differs from
            // passing zeros. With coordinate x 1 and ddx (0.5, 0.25) the first component is 1 +
            // 0.5 + 0.75 = 2.25; without ddx it is 1 + 7 = 8.
            const float dx = r.ddx ? r.ddx->c[0].v[l] + 3.0f * r.ddx->c[1].v[l] : 7.0f;
            const float dy = r.ddy ? r.ddy->c[0].v[l] - 3.0f * r.ddy->c[1].v[l] : 11.0f;
            out.c[0].v[l] = r.coord->c[0].v[l] + dx;
            out.c[1].v[l] = r.coord->c[1].v[l] * 2.0f + dy;
            out.c[2].v[l] = r.coord->c[2].v[l] - (r.lod ? r.lod->v[l] : 13.0f) + float(r.sampler);
            out.c[3].v[l] = r.coord->c[3].v[l] + float(int(r.mode));
        }
    }
};

bool Same(const Vec4Lanes& a, const Vec4Lanes& b) {
    for (int k = 0; k < 4; ++k)
        for (int l = 0; l < kLanes; ++l) {
            const float x = a.c[k].v[l], y = b.c[k].v[l];
            // Bits are compared, not values: 0.0f and -0.0f differ here although == holds them
            // equal. NaNs need the second test because their sign and payload may vary.
            if (std::memcmp(&x, &y, 4) != 0 && !(std::isnan(x) && std::isnan(y))) return false;
        }
    return true;
}

[[noreturn]] void Differ(const char* what, Isa isa) {
    std::fprintf(stderr, "kernel_fuzz: %s differs from the interpreter's on %s\n", what, cpu::Name(isa));
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const assembler::Result assembled = assembler::Assemble(std::string(reinterpret_cast<const char*>(data), size));
    if (!assembled.errors.empty()) return 0;
    Program p;
    Error error;
    if (!Decode(assembled.tokens.data(), assembled.tokens.size(), p, error)) return 0;

    // The seed depends on the length alone: a saved input replays with the same values, and two
    // texts of equal length get the same constants.
    std::mt19937 rng(std::uint32_t(size) * 2654435761u);
    static float floats[256][4];
    static std::int32_t ints[16][4], bools[16];
    for (auto& f : floats)
        for (float& x : f) x = Next(rng);
    for (int i = 0; i < 16; ++i) {
        // Gives -1 to 5, so zero and negative counts occur too.
        for (int k = 0; k < 4; ++k) ints[i][k] = int(rng() % 7) - 1;
        bools[i] = int(rng() % 2);
    }
    ConstantRegisters constants;
    constants.floats = floats;
    constants.floatCount = 256;
    constants.ints = ints;
    constants.intCount = 16;
    constants.bools = bools;
    constants.boolCount = 16;
    const MixingSampler sampler;

    auto vertexIn = std::make_unique<VertexLanes>();
    for (Vec4Lanes& v : vertexIn->inputs) Fill(rng, v);
    Linkage link;
    for (int& v : link.inputVarying) v = -1;
    PixelBatch batch;
    batch.coverage = 0xFFFF;
    batch.x0 = 8;
    batch.y0 = 12;
    // Declared inputs take varyings in order: slots 0 and 3 get varyings 0 and 1. Declarations
    // past kMaxVaryings stay at -1, like undeclared slots.
    for (const InputDecl& decl : p.inputs)
        if (batch.varyingCount < standin::kMaxVaryings) link.inputVarying[decl.slot] = batch.varyingCount++;
    for (Vec4Lanes& v : batch.varyings) Fill(rng, v);
    for (float& x : batch.depth.v) x = Next(rng);

    for (Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512}) {
        if (!cpu::Has(isa)) continue;
        const std::unique_ptr<Kernel> kernel = Kernel::Compile(p, isa);
        if (!kernel) Differ("the compile", isa);  // every program the device takes compiles
        auto bound = std::make_unique<BoundKernel>();
        Bind(*kernel, constants, &sampler, *bound);
        if (!p.pixel) {
            // A full batch and a partial one. Both sides start from copies of the same lanes and
            // Same looks at all of them, so a stray write past the fifth lane shows when it
            // changes a value.
            for (int count : {kLanes, 5}) {
                auto a = std::make_unique<VertexLanes>(*vertexIn), b = std::make_unique<VertexLanes>(*vertexIn);
                RunVertexShader(p, constants, &sampler, count, *a);
                RunVertexKernel(*bound, count, *b);
                for (int o = 0; o < kOutputSlots; ++o)
                    if (!Same(a->outputs[o], b->outputs[o])) Differ("a vertex output", isa);
            }
        } else {
            PixelOutput a, b;
            RunPixelShader(p, constants, link, &sampler, batch, a);
            RunPixelKernel(*bound, link, batch, b);
            if (!Same(a.color, b.color)) Differ("oC0", isa);
            if (a.killed != b.killed) Differ("the killed lanes", isa);
            if (a.writesDepth) {
                // Depth is a single component; the zeroed rest lets Same apply its NaN rule to it.
                Vec4Lanes da{}, db{};
                da.c[0] = a.depth;
                db.c[0] = b.depth;
                if (!Same(da, db)) Differ("oDepth", isa);
            }
        }
    }
    return 0;
}
