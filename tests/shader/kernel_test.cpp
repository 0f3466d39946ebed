// Compiled shaders against the interpreter: every program of the corpus (the asset shaders, their
// HLSL sources compiled, the programs below, random programs over every arithmetic opcode, some with
// flow control on constants, others with conditions per lane, predication and relative addressing)
// run both ways on awkward inputs (NaN, infinities, -0, denormals, huge values), on every
// instruction set this machine has, must give the same bits in every output.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <random>
#include <string>
#include <vector>

#include "compiler.h"
#include "d3d9/shader/jit.h"
#include "d3d9/shader/kernel.h"
#include "helpers.h"

namespace shadertest {
namespace {

using standin::kMaxVaryings;

// 1e-39 and -1e-40 lie below the smallest normal float (about 1.2e-38), so they catch a path that
// flushes denormals. 3e38 is close to the largest float, so doubling it overflows to infinity. The
// random programs draw their def constants from this list too.
const float kSpecial[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 2.0f, 3.75f, -7.25f, 1e-39f, -1e-40f, 1e30f, -1e30f, 3e38f,
                          INFINITY, -INFINITY, NAN, -NAN, 1e-7f, 123456.7f, 0.999f, 1.0001f, 127.5f, -128.0f, 0.25f};

// Random values, a third of them from the awkward ones.
struct Values {
    std::mt19937 rng;
    explicit Values(unsigned seed) : rng(seed) {}
    float Next() {
        const unsigned pick = rng() % 3;
        if (pick == 0) return kSpecial[rng() % (sizeof kSpecial / sizeof kSpecial[0])];
        if (pick == 1) return std::uniform_real_distribution<float>(-4.0f, 4.0f)(rng);
        // One draw after the other, so that every compiler makes the same values.
        const int exponent = int(rng() % 80) - 40;
        return std::ldexp(std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng), exponent);
    }
    void Fill(Lanes& l) {
        for (float& x : l.v) x = Next();
    }
    void Fill(Vec4Lanes& v) {
        for (Lanes& c : v.c) Fill(c);
    }
};

// Comparing bit patterns tells 0 from -0 (0x00000000 against 0x80000000), which == would call
// equal. memcpy reads the bits without breaking the aliasing rules.
std::uint32_t Bits(float x) {
    std::uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
}

// Where a lane differs: "" when the two agree to the bit. Any NaN matches any NaN: which operand's
// NaN an addition or product passes on is the compiler's choice (it may swap commutative operands,
// in the interpreter as much as in the kernels), and no instruction can tell NaNs apart.
std::string Differ(const char* what, const Vec4Lanes& a, const Vec4Lanes& b, std::uint8_t mask = 0xF) {
    // Bit k of `mask` selects component k; a mask of 1 compares x alone, as the depth check does.
    // All lanes are compared, and the first difference found is the one reported.
    for (int k = 0; k < 4; ++k) {
        if (!(mask & (1 << k))) continue;
        for (int l = 0; l < kLanes; ++l)
            if (Bits(a.c[k].v[l]) != Bits(b.c[k].v[l]) && !(std::isnan(a.c[k].v[l]) && std::isnan(b.c[k].v[l])))
                return std::string(what) + " component " + std::to_string(k) + " lane " + std::to_string(l) + ": interpreter " +
                       std::to_string(a.c[k].v[l]) + " (" + std::to_string(Bits(a.c[k].v[l])) + "), kernel " +
                       std::to_string(b.c[k].v[l]) + " (" + std::to_string(Bits(b.c[k].v[l])) + ")";
    }
    return "";
}

// Answers with a mix of everything it was given, so a wrong coordinate, derivative or level shows.
class MixingSampler final : public TextureSampler {
public:
    void Sample(const SampleRequest& r, Vec4Lanes& out) const override {
        for (int l = 0; l < kLanes; ++l) {
            // Lanes not asked for keep what `out` held before, so the two runners must also agree
            // on what such a lane contains.
            if (!(r.lanes & (1u << l))) continue;
            // A missing derivative or level is replaced by a constant, so passing none differs
            // from passing zeros: zero derivatives add 0, a null ddx adds 7. The unequal weights
            // expose swapped components: a ddx of (1, 0, 0) adds 1, while (0, 1, 0) adds 3.
            const float dx = r.ddx ? r.ddx->c[0].v[l] + 3.0f * r.ddx->c[1].v[l] + 5.0f * r.ddx->c[2].v[l] : 7.0f;
            const float dy = r.ddy ? r.ddy->c[0].v[l] - 3.0f * r.ddy->c[1].v[l] + 9.0f * r.ddy->c[3].v[l] : 11.0f;
            const float lod = r.lod ? r.lod->v[l] : 13.0f;
            out.c[0].v[l] = r.coord->c[0].v[l] + dx;
            out.c[1].v[l] = r.coord->c[1].v[l] * 2.0f + dy;
            // The sampler index and the mode are both folded into z: sampler 3 with a mode of
            // value 2 adds 203 to the coordinate less the level.
            out.c[2].v[l] = r.coord->c[2].v[l] - lod + float(r.sampler) + 100.0f * float(int(r.mode));
            out.c[3].v[l] = r.coord->c[3].v[l] + float(int(r.type));
        }
    }
};

// Owns the register storage and the view onto it. `regs` points into the vectors of this very
// object, so it is to be used in place and kept alive while a runner may read it.
struct Constants {
    std::vector<float> floats;
    std::vector<std::int32_t> ints, bools;
    ConstantRegisters regs;
    explicit Constants(Values& values, int count = 256) : floats(std::size_t(count) * 4), ints(16 * 4), bools(16) {
        for (float& f : floats) f = values.Next();
        // The pattern gives i0 = (0, 1, 2, 3), i1 = (4, 0, 1, 2) and i2 = (3, 4, 0, 1). Unless a
        // program defines its own with defi, a rep on i0 therefore runs no iterations, on i1 four
        // and on i2 three, which keeps loops short.
        for (std::size_t i = 0; i < ints.size(); ++i) ints[i] = int(i % 5);
        for (std::int32_t& b : bools) b = int(values.rng() % 2);
        // The flat vector is viewed as rows of four floats, which is why it is sized at four times
        // `count`.
        regs.floats = reinterpret_cast<const float(*)[4]>(floats.data());
        regs.floatCount = count;
        regs.ints = reinterpret_cast<const std::int32_t(*)[4]>(ints.data());
        regs.intCount = 16;
        regs.bools = bools.data();
        regs.boolCount = 16;
    }
};

std::vector<Isa> AvailableIsas() {
    std::vector<Isa> isas;
    for (Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512})
        if (standin::cpu::Has(isa)) isas.push_back(isa);
    return isas;
}

// Runs the program both ways on `rounds` sets of inputs per instruction set; "" when all agree.
// False in `compiled` when the compiler left the program to the interpreter.
// The fast path's own sampler: point filtering with wrap on a 4x4 level, read as the kernels read it.
class PointSampler final : public TextureSampler {
public:
    void Sample(const SampleRequest& r, Vec4Lanes& out) const override {
        // Every lane is filled, whatever the request's lane mask says, and derivatives and level
        // are ignored, as point filtering on a single level needs neither.
        for (int l = 0; l < kLanes; ++l) {
            const float x = std::floor(r.coord->c[0].v[l] * 4.0f), y = std::floor(r.coord->c[1].v[l] * 4.0f);
            // Converting a NaN or an out-of-range float to int is undefined in C++. The comparison
            // is false for NaN and infinities, and 1e9 fits in an int, so all such coordinates
            // read texel 0 instead.
            const bool ok = std::fabs(x) < 1e9f && std::fabs(y) < 1e9f;
            // The mask wraps negative indices as well: a coordinate of -0.1 scales to -0.4, floors
            // to -1, and -1 & 3 is 3, the last column.
            const std::uint32_t t = kTexels[ok ? (int(y) & 3) * 4 + (int(x) & 3) : 0];
            // Shifts of 16, 8 and 0 put the bytes of the word in x, y and z, with the top byte as
            // w: 0x80402010 gives 0x40, 0x20, 0x10 and 0x80. Multiplying by 1/255 can round
            // differently from dividing by 255, which a comparison to the bit would notice.
            for (int k = 0; k < 3; ++k) out.c[k].v[l] = float((t >> (16 - 8 * k)) & 0xFF) * (1.0f / 255.0f);
            out.c[3].v[l] = float(t >> 24) * (1.0f / 255.0f);
        }
    }
    // These facts must stay in step with Sample: same wrap, same 4x4 size, same texels. The texel
    // array is static, so the pointer handed out stays valid after the sampler is gone.
    void Describe(int, SamplerFacts& f) const override {
        f.fetch = SamplerFacts::Fetch::PointWrap;
        f.needsDerivatives = false;
        f.hasAlpha = true;
        f.texels = kTexels;
        f.width = f.height = 4;
    }

private:
    static constexpr std::uint32_t kTexels[16] = {0x80FF0000, 0x4000FF00, 0xFF0000FF, 0x01020304, 0xFFFFFFFF, 0x00000000,
                                                  0x7F7F7F7F, 0x10203040, 0xC0A08060, 0x11223344, 0x55667788, 0x99AABBCC,
                                                  0xDDEEFF00, 0x0F1E2D3C, 0x4B5A6978, 0x8796A5B4};
};

// The whole-shader code generator on while it lives.
struct JitOn {
    bool was = JitEnabled();
    JitOn() { SetJitEnabled(true); }
    ~JitOn() { SetJitEnabled(was); }
};

// Whether pixel kernels of `p` made with the code generator on have generated code, of each width
// the processor runs.
bool Generated(const Program& p) {
    const JitOn on;
    for (Isa isa : {Isa::Avx2, Isa::Avx512}) {
        if (!standin::cpu::Has(isa)) continue;
        const std::unique_ptr<Kernel> kernel = Kernel::Compile(p, isa);
        if (!kernel || !kernel->Jit()) return false;
    }
    return true;
}

// Kernel against interpreter on random inputs, through `fetches` (when given) in place of the
// mixing sampler.
std::string Compare(const Program& p, unsigned seed, bool& compiled, int rounds = 4,
                    const TextureSampler* fetches = nullptr) {
    compiled = true;
    MixingSampler mixing;
    for (Isa isa : AvailableIsas()) {
        const std::unique_ptr<Kernel> kernel = Kernel::Compile(p, isa);
        if (!kernel) {
            compiled = false;
            return "";
        }
        for (int round = 0; round < rounds; ++round) {
            Values values(seed * 7919u + unsigned(round));
            Constants constants(values, round == 3 ? 8 : 256);  // a short file: registers past it read 0
            const TextureSampler* sampler = round == 2 ? nullptr : fetches ? fetches : &mixing;
            BoundKernel bound;
            Bind(*kernel, constants.regs, sampler, bound);
            const std::string where = std::string(standin::cpu::Name(isa)) + " round " + std::to_string(round) + ": ";
            if (!p.pixel) {
                const int count = round == 1 ? 1 + int(values.rng() % 15) : kLanes;
                VertexLanes a, b;
                for (Vec4Lanes& v : a.inputs) values.Fill(v);
                for (Vec4Lanes& v : a.outputs) values.Fill(v);  // both runners must overwrite everything
                b = a;
                for (Vec4Lanes& v : b.outputs) values.Fill(v);
                RunVertexShader(p, constants.regs, sampler, count, a);
                RunVertexKernel(bound, count, b);
                for (int o = 0; o < kOutputSlots; ++o) {
                    const std::string d = Differ(("output slot " + std::to_string(o)).c_str(), a.outputs[o], b.outputs[o]);
                    if (!d.empty()) return where + d;
                }
            } else {
                Linkage link;
                for (int& v : link.inputVarying) v = -1;
                PixelBatch batch;
                batch.x0 = 4 * int(values.rng() % 100);
                batch.y0 = 4 * int(values.rng() % 100);
                batch.coverage = 0xFFFF;
                batch.frontFacing = round % 2 == 0;
                int k = 0;
                for (const InputDecl& decl : p.inputs)
                    if (!(round == 1 && k == 1)) link.inputVarying[decl.slot] = k++ % kMaxVaryings;  // round 1: one unlinked
                batch.varyingCount = k > kMaxVaryings ? kMaxVaryings : k;
                auto fill = [&](PixelBatch& into) {
                    for (Vec4Lanes& v : into.varyings) values.Fill(v);
                    if (round == 2) {
                        // Varyings the rasterizer has clamped already: the kernel skips its own clamps.
                        for (Vec4Lanes& v : into.varyings)
                            for (Lanes& c : v.c)
                                for (float& x : c.v) x = x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
                        into.saturated = (1u << kMaxVaryings) - 1;
                    }
                    values.Fill(into.depth);
                };
                fill(batch);
                auto differ = [](const PixelOutput& a, const PixelOutput& b) {
                    std::string d = Differ("oC0", a.color, b.color);
                    if (d.empty() && a.killed != b.killed)
                        d = "killed " + std::to_string(a.killed) + " vs " + std::to_string(b.killed);
                    if (d.empty() && a.writesDepth != b.writesDepth) d = "writesDepth";
                    if (d.empty() && a.writesDepth) {
                        Vec4Lanes da{}, db{};
                        da.c[0] = a.depth;
                        db.c[0] = b.depth;
                        d = Differ("oDepth", da, db, 1);
                    }
                    return d;
                };
                PixelOutput a, b;
                values.Fill(a.color);
                values.Fill(b.color);
                RunPixelShader(p, constants.regs, link, sampler, batch, a);
                RunPixelKernel(bound, link, batch, b);
                if (const std::string d = differ(a, b); !d.empty()) return where + d;

                // Several batches of the draw in one call, more than the kernel shades together,
                // each with its own inputs, place and facing.
                const int many = kMaxPixelBatches + 3;
                std::vector<PixelBatch> batches(many, batch);
                std::vector<PixelOutput> as(many), bs(many);
                std::vector<const PixelBatch*> in;
                std::vector<PixelOutput*> out;
                for (int i = 0; i < many; ++i) {
                    fill(batches[i]);
                    batches[i].x0 = batch.x0 + 4 * i;
                    batches[i].frontFacing = (i + round) % 3 != 0;
                    values.Fill(as[i].color);
                    values.Fill(bs[i].color);
                    RunPixelShader(p, constants.regs, link, sampler, batches[i], as[i]);
                    in.push_back(&batches[i]);
                    out.push_back(&bs[i]);
                }
                RunPixelKernels(bound, link, in.data(), out.data(), many);
                for (int i = 0; i < many; ++i)
                    if (const std::string d = differ(as[i], bs[i]); !d.empty())
                        return where + "batch " + std::to_string(i) + " of " + std::to_string(many) + ": " + d;
            }
        }
    }
    return "";
}

// Unlike DecodeOk, a program that fails to assemble or decode is reported through the result, not
// as a test failure, so random programs can simply be skipped.
bool DecodeQuiet(const std::string& source, Program& p) {
    const standin::assembler::Result r = standin::assembler::Assemble(source);
    if (!r.errors.empty()) return false;
    Error e;
    return Decode(r.tokens.data(), r.tokens.size(), p, e);
}

// A directory that cannot be opened gives an empty list, which the caller has to check. Files come
// in directory order, which is not sorted. The length test keeps the subtraction in substr from
// wrapping and drops a file named by the extension alone.
std::vector<std::string> ShaderFiles(const std::string& dir) {
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 4 && (name.substr(name.size() - 4) == ".vsa" || name.substr(name.size() - 4) == ".psa"))
                files.push_back(dir + "/" + name);
        }
        closedir(d);
    }
    return files;
}

TEST(Kernel, TheAssetShadersCompileAndAgree) {
    const std::vector<std::string> files = ShaderFiles(SHADER_SOURCE_DIR);
    // Without this, a wrong or empty directory would let the test pass with nothing compared.
    ASSERT_GE(files.size(), 2u);
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const Program p = DecodeOk(Assemble(ReadText(file)));
        bool compiled = false;
        EXPECT_EQ(Compare(p, 1, compiled, 8), "");
        // Needed beside the comparison: for a shader left to the interpreter, Compare returns ""
        // without running it.
        EXPECT_TRUE(compiled);
    }
}

// The HLSL compiler's output: the asset shaders in every model they build for, and shaders with
// branches, loops that break, indices known only when running, in both stages of 3.0.
TEST(Kernel, CompiledHlslAgrees) {
    auto compile = [](const std::string& source, const std::string& target, Program& p) {
        standin::hlsl::Options options;
        options.target = target;
        const standin::hlsl::Result r = standin::hlsl::Compile("test.hlsl", source, options);
        Error e;
        return r.errors.empty() && Decode(r.tokens.data(), r.tokens.size(), p, e);
    };
    int built = 0;
    for (const char* file : {"mesh.hlsl", "textured.hlsl"}) {
        const std::string source = ReadText(std::string(SHADER_SOURCE_DIR) + "/" + file);
        for (const char* target : {"vs_2_0", "vs_3_0", "ps_2_0", "ps_3_0"}) {
            Program p;
            if (!compile(source, target, p)) continue;  // a vertex shader's source makes no pixel shader
            SCOPED_TRACE(std::string(file) + " " + target);
            bool compiled = false;
            EXPECT_EQ(Compare(p, 11, compiled, 8), "");
            EXPECT_TRUE(compiled);
            ++built;
        }
    }
    EXPECT_GE(built, 4);
    const char* const bodies[] = {
        "float4 r = c; if (a.x > b.x) r = a; else r = b; return r;",
        "if (a.x < b.x) { c.x = 9; } return c;",
        "if (a.x < 0) return b; else if (a.y < 0) return c; return a;",
        "float4 s = 0; int i = 0; while (true) { if (i >= 3) break; s += b; i++; } return s;",
        "float s = 0; for (int i = 0; i < 4; i++) { if (s > b.w) break; s += a.z; } return s;",
        "float s = 0; for (int i = 0; i < 4; i++) { if (a[i] < 0) continue; s += a[i]; } return s;",
        "float s = 1; for (int i = 0; i < 5; i++) { s *= 2; if (s > b.w * 4) return s; } return 0;",
        "float k[4] = {10, 20, 30, 40}; return k[b.x] + a[b.x];",
        "return table[b.x] + table[b.w].x;",
        "float3 n = normalize(a.xyz); float3 acc = 0; for (int i = 0; i < 4; i++) { float d = dot(n, table[i].xyz);"
        " if (d > 0) acc += pow(d, table[i].w) * c.rgb; else acc -= d * b.rgb; if (acc.x > 2) break; }"
        " if (c.z > c.w) acc = frac(sin(acc * 12.9898) * 43758.5453); return float4(acc, exp(-a.w));",
        // Real branches and loops in 3.0.
        "float3 n = normalize(a.xyz); float3 acc = 0; [loop] for (int i = 0; i < 4; i++) { float d = dot(n, table[i].xyz);"
        " [branch] if (d > 0) acc += pow(d, table[i].w) * c.rgb; else acc -= d * b.rgb; [branch] if (acc.x > 2) break; }"
        " [branch] if (c.z > c.w) acc = frac(sin(acc * 12.9898) * 43758.5453); return float4(acc, exp(-a.w));",
        "float4 r = c; [branch] if (a.x > b.x) { r = a * table[1]; if (a.y < c.y) r.y = log(abs(b.z)); } else r = b; return r;",
        "float s = 0; [loop] for (int i = 0; i < 5; i++) { s += a[i % 4] * b.y; [branch] if (s > c.w) break; } return s;",
    };
    for (const char* body : bodies)
        for (const char* target : {"vs_3_0", "ps_3_0"}) {
            const bool pixel = target[0] == 'p';
            const std::string source =
                std::string("float4 table[5];\nfloat4 main(float4 a : TEXCOORD0, float4 b : TEXCOORD1, float4 c : TEXCOORD2") +
                (pixel ? ") : COLOR0 {\n" : ", out float4 position : POSITION) : TEXCOORD0 {\nposition = a;\n") + body + "\n}\n";
            SCOPED_TRACE(std::string(target) + ": " + body);
            Program p;
            ASSERT_TRUE(compile(source, target, p));
            bool compiled = false;
            EXPECT_EQ(Compare(p, 12, compiled, 8), "");
            EXPECT_TRUE(compiled);
            if (pixel) {
                const JitOn on;
                EXPECT_EQ(Compare(p, 13, compiled, 8), "") << "generated code";
                if (standin::cpu::Has(Isa::Avx2)) {
                    EXPECT_TRUE(Generated(p));
                }
            }
        }
}

// Programs of the shader tests: every one compiles and agrees.
TEST(Kernel, TheCorpusCompilesAndAgrees) {
    struct Case {
        const char* source;
    };
    const Case cases[] = {
        {"vs_3_0\ndcl_position v0\ndcl_texcoord0 v1\ndcl_texcoord1 v2\ndcl_position o0\ndcl_texcoord0 o1\n"
         "mov o0, v0\nmov r0, v1\nadd r0, r0.yxzw, r0\nmov o1, r0"},
        {"vs_3_0\ndcl_position v0\ndcl_texcoord0 v1\ndcl_position o0\ndcl_texcoord0 o1\ndcl_texcoord1 o2\n"
         "mov o0, v0\nm4x4 o1, v1, c0\nmov r1, c3\nm3x2 r1.xy, v1, c4\nm4x3 r2.xyz, r1, c8\nm3x4 o2, r2, c12"},
        {"vs_3_0\ndcl_position v0\ndcl_texcoord0 v1\ndcl_position o0\ndcl_texcoord0 o1\n"
         "mov o0, v0\nlit r0, v1\nsincos r1.xy, v1.w\ncrs r2.xyz, v1, c1\nnrm r3, v1\ndst r4, v1, c2\n"
         "add r0, r0, r1\nadd r2, r2, r3\nmad o1, r0, r2, r4"},
        {"vs_2_0\ndcl_position v0\ndef c0, -1.5500992e-006, -2.1701389e-005, 0.0026041667, 0.00026041668\n"
         "def c1, -0.020833334, -0.125, 1, 0.5\ndef c2, 3.14159265, -3, 0, 0\n"
         "sincos r0.xy, c2.x, c0, c1\nsgn r1, c2.yyzz, r2, r3\nmov oPos, v0\nmov oT0, r0\nmov oT1, r1\nmov oD0, -r1\nmov oFog, v0.x"},
        {"vs_2_0\ndcl_position v0\ndcl_color v1\nmov oPos, v0\nmov oD0, v1\nmov oD1, -v1\nmov oT0, v1"},
        {"vs_3_0\ndcl_position v0\ndcl_texcoord0 v1\ndcl_position o0\ndcl_texcoord0 o1\ndcl_2d s0\n"
         "mov o0, v0\ntexldl o1, v1, s0"},
        {"ps_3_0\ndcl_texcoord0 v0\ndsx r0, v0\ndsy r1, v0\nadd oC0, r0, r1"},
        {"ps_3_0\ndcl_texcoord0 v0\ndcl_2d s0\ndcl_cube s3\ntexldp r0, v0, s0\ntexldb r1, v0, s3\ntexldl r2, v0, s0\n"
         "def c0, 1, 0, 0, 0\ndef c1, 0, 1, 0, 0\ntexldd r3, v0, s3.xzyw, c0, c1\n"
         "add r0, r0, r1\nadd r2, r2, r3\nadd_sat r0.xyw, r0, -r2_abs\nmov oC0, r0"},
        {"ps_3_0\ndcl_texcoord0 v0\ndcl vPos.xy\ndcl vFace\ndef c0, 0.5, -1, 2.25, 0\n"
         "texkill v0\nmad r0, vPos.xyxy, c0, v0\ncmp r0.z, r0, c0.x, vFace\nmov oC0, r0\nmov oDepth, r0.y"},
        {"ps_2_0\ndcl t0.xy\ndcl v0\ndcl v1\ndcl_2d s0\ntexld r0, t0, s0\nmul r0, r0, v0\nmad r0.xyz, r0, c0, v1\n"
         "texkill t0\ndp2add r1, r0, c1, c2.x\nlrp r0.w, r1.x, v0, v1\nmov oC0, r0"},
        {"ps_2_0\ndcl t0\ndcl_2d s0\ntexld r0, t0, s0\nmov oC0.xy, r0"},
        // Multiplies that fold into the texld before them, and those that must not: r# by itself, a
        // source modifier, a saturate, a third multiply.
        {"ps_2_0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r1, t0, s0\nmul r1, r1, c1\nmul r1.w, r1, v0\n"
         "mul r1.xy, r1, -c2\nmov oC0, r1"},
        {"ps_2_0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\nmul r0, r0, r0\nmul r0, r0, -v0\n"
         "texld r2, t0, s0\nmul_sat r2, r2, c0\nadd oC0, r0, r2"},
        // Flow control on constants compiles: the application's b# and i# decide what runs.
        {"vs_3_0\ndcl_position v0\ndcl_texcoord0 v1\ndcl_position o0\ndcl_texcoord0 o1\ndefi i0, 3, 0, 1, 0\n"
         "mov o0, v0\nmov r0, c0\nrep i0\nadd r0, r0, v1\nendrep\nmov o1, r0"},
        {"vs_2_0\ndcl_position v0\ndcl_texcoord0 v1\nmov oPos, v0\nmov r0, c0\n"
         "if b0\nadd r0, r0, v1\nif !b1\nmul r0.xy, r0, c1\nelse\nmov oT1, r0\nendif\nelse\nsub r0, r0, v1\nendif\n"
         "rep i1\nmad r0, r0, c2, v1\nendrep\nmov oT0, r0\nmov oD0, r0"},
        {"vs_3_0\ndcl_position v0\ndcl_texcoord0 v1\ndcl_position o0\ndcl_texcoord0 o1\ndcl_texcoord1 o2\n"
         "mov o0, v0\nmov r0, v1\nloop aL, i2\ncall l1\ncallnz l2, b3\nendloop\ncallnz l2, !b3\nmov o1, r0\nret\n"
         "label l1\nadd r0, r0, c3\nret\nlabel l2\nmul r0, r0, c4\nmov o2, r0\nret"},
        {"ps_3_0\ndcl_texcoord0 v0\ndcl_2d s0\nmov r1, v0\nif b2\ntexld r1, v0, s0\nendif\n"
         "rep i0\nadd r1, r1, c0\nif b4\ntexkill r1\nendif\nendrep\nmov oC0, r1"},
        // The budget of executed instructions cuts a runaway loop at the same place: the 65536th
        // instruction is a mov into o1.
        {"vs_3_0\ndcl_position v0\ndcl_texcoord0 v1\ndcl_position o0\ndcl_texcoord0 o1\ndefi i3, 255, 0, 1, 0\n"
         "mov o0, v0\nmov r1, c1\nmov r2, c2\nmov r0, c0\nrep i3\nrep i3\nadd r0, r0, v1\nmov o1, r0\nendrep\nendrep"},
        // Conditions per lane, predication and relative addressing compile too.
        {"vs_3_0\ndcl_position v0\ndcl_texcoord0 v1\ndcl_position o0\ndcl_texcoord0 o1\n"
         "mov o0, v0\nmova a0.x, v1.x\nmov o1, c[a0.x + 1]"},
        {"vs_3_0\ndcl_position v0\ndcl_texcoord0 v1\ndcl_position o0\ndcl_texcoord0 o1\n"
         "mov o0, v0\nmov o1, v1\nif_lt v1.x, c0.x\nmov o1, c1\nendif"},
        {"vs_3_0\ndcl_position v0\ndcl_texcoord0 v1\ndcl_position o0\ndcl_texcoord0 o1\n"
         "mov o0, v0\nmov r0, v1\nrep i1\nadd r0, r0, c0\nbreak\nendrep\nmov o1, r0"},
        {"vs_3_0\ndcl_position v0\ndcl_texcoord0 v1\ndcl_position o0\ndcl_texcoord0 o1\n"
         "mov o0, v0\nsetp_gt p0, v1, c0\n(p0) mov o1, v1"},
        // Address registers far outside the file read 0; o[aL + n] past the outputs writes nothing.
        {"vs_3_0\ndcl_position v0\ndcl_texcoord0 v1\ndcl_position o0\ndcl_texcoord0 o1\ndcl_texcoord1 o2\n"
         "defi i0, 4, 0, 5, 0\ndef c0, 1e9, -3e9, 0.5, -0.5\nmov o0, v0\nmova a0, c0\nmov r0, c[a0.x + 2]\n"
         "add r0, r0, c[a0.y + 1]\nmova a0.zw, v1\nmad r0, c[a0.z + 1], r0, -c[a0.w + 3]_abs\n"
         "loop aL, i0\nmov o[aL + 1], r0\nadd r0, r0, v[aL]\nendloop\nm4x4 o1, v1, c[a0.z + 4]"},
        // Derivatives and implicit-level reads where the lanes have parted: the whole block's values.
        {"ps_3_0\ndcl_texcoord0 v0\ndcl_texcoord1 v1\ndcl_2d s0\nmov r0, v1\n"
         "if_lt v0.x, v0.y\ndsx r0, v0\ntexld r1, v0, s0\nadd r0, r0, r1\nelse\ndsy r0.yz, v1\ntexldb r1, v1, s0\n"
         "texkill r1\nendif\nsetp_ge p0, v0, v1\n(p0.y) texldp r2, v0, s0\n(!p0) dsx r0.xw, r2\nmov oC0, r0"},
        // Loops left by break, breakc and breakp; calls under a condition per lane; one that calls
        // itself until the depth runs out.
        {"ps_3_0\ndcl_texcoord0 v0\ndcl_texcoord1 v1\ndefi i0, 5, 2, 3, 0\ndefi i1, 3, 0, 0, 0\ndef c0, 0.5, 1, 0, 0\n"
         "mov r0, c0.z\nloop aL, i0\nadd r0, r0, v0\nbreak_gt r0.x, c0.y\nrep i1\nsetp_lt p0.x, r0.y, v1.x\n"
         "breakp p0.x\nif_eq v0.z, v1.z\nbreak\nendif\nadd r0.y, r0, c0.x\nendrep\ncallnz l0, !p0.x\nendloop\n"
         "mov oC0, r0\nret\nlabel l0\nmul r0.zw, r0, v1\nif_gt r0.z, c0.x\ncall l0\nendif\nret"},
        // A temporary only texkill names reads 0, in a branch too.
        {"ps_3_0\ndcl_texcoord0 v0\nmov r0, v0\nif_lt v0.x, v0.y\ntexkill r5\nendif\ntexkill r4\nmov oC0, r0"},
        // An input only a comparison reads: unlinked, it reads 0 like any other.
        {"ps_3_0\ndcl_texcoord0 v0\ndcl_texcoord1 v1\nmov r0, v0\nif_lt v0.x, v1.x\nmov r0, c0\nendif\nrep i1\n"
         "break_ge v0.y, v1.w\nadd r0, r0, v0\nendrep\nmov oC0, r0"},
        // Texture reads and the multiplies after them join, and the last move into oC0 goes, on the
        // runner too: only in straight runs, with a subroutine reading the register renamed.
        {"ps_3_0\ndcl_texcoord0 v0\ndcl_texcoord1 v1\ndcl_2d s0\nif_lt v0.x, v1.x\ntexld r0, v0, s0\nmul r0, r0, v1\n"
         "endif\ntexld r1, v1, s0\nmul r1, r1, v0\nmul r1.xy, r1, c2\ncall l0\ntexld r2, v0, s0\nif_ge r1.y, c1.y\n"
         "mul r2, r2, c3\nendif\nmul r2, r2, v1\nadd r1, r1, r2\nmov oC0, r1\nret\n"
         "label l0\nif_gt r1.x, c0.x\nadd r1, r1, r0\nendif\nret"},
        // The budget runs out inside loops the lanes decide: every lane stops at the same instruction.
        {"vs_3_0\ndcl_position v0\ndcl_texcoord0 v1\ndcl_position o0\ndcl_texcoord0 o1\ndefi i3, 255, 0, 1, 0\n"
         "mov o0, v0\nmov r0, c0\nrep i3\nrep i3\nif_lt v1.x, r0.x\nadd r0, r0, v1\nelse\nsub r0, r0, c1\n"
         "endif\nmov o1, r0\nendrep\nendrep\nmov o1, c2"},
        // ... and in a pixel program before its last move into oC0, which then never writes it.
        {"ps_3_0\ndcl_texcoord0 v0\ndefi i3, 255, 0, 1, 0\nmov r0, v0\nrep i3\nrep i3\nif_lt v0.x, r0.x\n"
         "add r0, r0, v0\nelse\nsub r0, r0, c1\nendif\nendrep\nendrep\nmov oC0, r0"},
    };
    const PointSampler point;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        Program p;
        ASSERT_TRUE(DecodeQuiet(c.source, p));
        bool compiled = false;
        EXPECT_EQ(Compare(p, 2, compiled, 8), "");
        EXPECT_TRUE(compiled);
        if (p.pixel) {
            EXPECT_EQ(Compare(p, 3, compiled, 8, &point), "") << "with the point sampler";
            const JitOn on;
            EXPECT_EQ(Compare(p, 4, compiled, 8), "") << "generated code";
            EXPECT_EQ(Compare(p, 5, compiled, 8, &point), "") << "generated code, with the point sampler";
            if (standin::cpu::Has(Isa::Avx2)) {
                EXPECT_TRUE(Generated(p));
            }
        }
    }
}

// >> Random programs: straight lines over every arithmetic opcode, some with flow control on constants

struct Generator {
    std::mt19937 rng;
    bool pixel, sm3;
    int temps = 0;  // r0 .. r(temps-1) may be read
    // Programs with conditions per lane: predicated instructions once p0 is set, relative reads
    // through the index registers that hold a value here, relative writes in vs_3_0 loops.
    bool predicates = false;
    std::vector<std::string> indexes;
    // Longer programs of the opcodes the code generator turns into inline code, now and then a texld.
    bool arithmetic = false;
    int extra = 0;  // instructions past the usual 4 to 23

    Generator(unsigned seed, bool pixel, bool sm3) : rng(seed), pixel(pixel), sm3(sm3) {}
    // Gives 0 to n - 1, so `n` must be positive.
    int Pick(int n) { return int(rng() % unsigned(n)); }

    std::string Swizzle(bool replicate) {
        const char* c = "xyzw";
        if (replicate) return std::string(".") + c[Pick(4)];
        switch (Pick(3)) {
        case 0: return "";
        case 1: return std::string(".") + c[Pick(4)];
        default: {
            std::string s = ".";
            for (int i = 0; i < 4; ++i) s += c[Pick(4)];
            return s;
        }
        }
    }
    std::string Mask(int allowed = 0xF) {
        int m;
        do m = Pick(2) ? 0xF : 1 + Pick(15);
        while ((m & allowed) == 0);
        m &= allowed;
        if (m == 0xF) return "";
        std::string s = ".";
        for (int k = 0; k < 4; ++k)
            if (m & (1 << k)) s += "xyzw"[k];
        return s;
    }
    std::string Register() {
        if (!indexes.empty() && Pick(5) == 0) {
            const std::string& index = indexes[std::size_t(Pick(int(indexes.size())))];
            // Inputs relative through aL in 3.0; constants through a0 in vertex shaders, aL in both.
            if (sm3 && Pick(3) == 0 && index == "aL") return "v[" + index + (Pick(2) ? "" : " + 1") + "]";
            if (!pixel || index == "aL") return "c[" + index + " + " + std::to_string(Pick(24)) + "]";
        }
        const int kind = Pick(10);
        if (kind < 3 && temps > 0) return "r" + std::to_string(Pick(temps));
        if (kind < 6) {
            if (pixel && !sm3) return Pick(2) ? "t" + std::to_string(Pick(2)) : "v" + std::to_string(Pick(2));
            return "v" + std::to_string(pixel ? Pick(3) : 1 + Pick(3));
        }
        if (kind < 8) return "c" + std::to_string(Pick(12));
        return "c" + std::to_string(20 + Pick(4));  // def constants
    }
    std::string Source(bool replicate = false) {
        std::string r = Register();
        const std::string sw = Swizzle(replicate);
        switch (Pick(6)) {
        case 0: return "-" + r + sw;
        case 1: return sm3 ? r + "_abs" + sw : r + sw;
        case 2: return sm3 ? "-" + r + "_abs" + sw : r + sw;
        default: return r + sw;
        }
    }
    std::string Dest(int allowed = 0xF) {
        // Temps mostly; sometimes straight into the outputs, relatively in a vs_3_0 loop.
        if (!pixel && sm3 && Pick(12) == 0 && std::find(indexes.begin(), indexes.end(), "aL") != indexes.end())
            return "o[aL + " + std::to_string(Pick(3)) + "]" + Mask(allowed);
        if (Pick(5) == 0) {
            if (pixel) return "oC0" + Mask(allowed);
            return sm3 ? "o" + std::to_string(1 + Pick(3)) + Mask(allowed) : "oT" + std::to_string(Pick(3)) + Mask(allowed);
        }
        const int r = Pick(temps + 1 < 8 ? temps + 1 : 8);
        if (r == temps) ++temps;
        return "r" + std::to_string(r) + Mask(allowed);
    }

    std::string Program() {
        std::string s;
        if (!pixel) {
            s = sm3 ? "vs_3_0\ndcl_position v0\ndcl_texcoord0 v1\ndcl_texcoord1 v2\ndcl_texcoord2 v3\ndcl_position o0\n"
                      "dcl_texcoord0 o1\ndcl_texcoord1 o2\ndcl_texcoord2 o3\nmov o0, v0\n"
                    : "vs_2_0\ndcl_position v0\ndcl_texcoord0 v1\ndcl_texcoord1 v2\ndcl_texcoord2 v3\nmov oPos, v0\n";
        } else {
            s = sm3 ? "ps_3_0\ndcl_texcoord0 v0\ndcl_texcoord1 v1\ndcl_color0 v2\ndcl_2d s0\ndcl_2d s1\n"
                    : "ps_2_0\ndcl t0\ndcl t1\ndcl v0\ndcl v1\ndcl_2d s0\ndcl_2d s1\n";
        }
        for (int i = 0; i < 4; ++i) {
            s += "def c" + std::to_string(20 + i);
            for (int k = 0; k < 4; ++k) {
                const float v = kSpecial[Pick(int(sizeof kSpecial / sizeof kSpecial[0]))];
                // The assembler reads decimal numbers: keep the defs finite.
                s += ", " + (std::isfinite(v) ? std::to_string(double(v)) : "1.5");
            }
            s += "\n";
        }
        const int count = 4 + Pick(20) + extra;
        // Flow control on constants around some of them (not in ps_2_0, which has none).
        const bool flow = !(pixel && !sm3) && Pick(2) == 0;
        std::vector<const char*> open;
        for (int i = 0; i < count; ++i) {
            if (flow && open.size() < 2 && Pick(5) == 0) {
                switch (Pick(3)) {
                case 0:
                    s += std::string("if ") + (Pick(2) ? "!" : "") + "b" + std::to_string(Pick(4)) + "\n";
                    open.push_back("endif");
                    break;
                case 1: s += "rep i" + std::to_string(Pick(3)) + "\n"; open.push_back("endrep"); break;
                default:
                    s += "if b" + std::to_string(Pick(4)) + "\n" + Instruction() + "\nelse\n";
                    open.push_back("endif");
                    break;
                }
            }
            s += Instruction() + "\n";
            if (!open.empty() && Pick(3) == 0) {
                s += std::string(open.back()) + "\n";
                open.pop_back();
            }
        }
        while (!open.empty()) {
            s += std::string(open.back()) + "\n";
            open.pop_back();
        }
        if (pixel) s += "mov oC0, " + Source() + "\n";
        return s;
    }

    std::string Instruction() {
        if (predicates && Pick(4) == 0) {
            static const char* const kPredicates[] = {"(p0) ", "(!p0) ", "(p0.y) ", "(!p0.zzzz) ", "(p0.w) "};
            return kPredicates[Pick(5)] + Plain();
        }
        return Plain();
    }

    std::string Plain() {
        static const char* const kCommon[] = {"mov", "add", "sub", "mul", "mad", "min", "max", "abs", "frc", "lrp",
                                              "dp3", "dp4", "rcp", "rsq", "exp", "log", "pow", "crs", "nrm", "sincos",
                                              "m4x4", "m4x3", "m3x4", "m3x3", "m3x2"};
        static const char* const kVertex[] = {"slt", "sge", "sgn", "lit", "dst", "expp", "logp"};
        static const char* const kPixel[] = {"cmp", "dp2add", "texld", "texkill"};
        static const char* const kPixel3[] = {"dsx", "dsy", "texldp", "texldb", "texldl", "texldd"};
        static const char* const kArithmetic[] = {"mov", "add", "sub", "mul",  "mad",    "min", "max", "abs",  "frc",
                                                  "lrp", "dp3", "dp4", "cmp",  "dp2add", "rcp", "rsq", "exp",  "log",
                                                  "pow", "nrm", "crs", "m4x4", "m3x3",   "sincos", "texld"};
        std::string op;
        const int family = Pick(4);
        if (arithmetic) op = kArithmetic[Pick(Pick(4) == 0 ? 25 : 24)];
        else if (family == 1 && !pixel) op = kVertex[Pick(7)];
        else if (family == 1 && pixel) op = kPixel[Pick(4)];
        else if (family == 2 && pixel && sm3) op = kPixel3[Pick(6)];
        else op = kCommon[Pick(25)];
        const std::string sat = Pick(4) == 0 && op != "texkill" ? "_sat" : "";

        auto one = [&](const char* name, bool replicate = false) { return std::string(name) + sat + " " + Dest() + ", " + Source(replicate); };
        if (op == "rcp" || op == "rsq" || op == "exp" || op == "log" || op == "expp" || op == "logp") return one(op.c_str(), true);
        if (op == "mov" || op == "abs" || op == "frc" || op == "sgn" || op == "lit" || op == "dsx" || op == "dsy") {
            if (op == "sgn" && !sm3) return "sgn" + sat + " " + Dest() + ", " + Source() + ", r6, r7";
            return one(op.c_str());
        }
        if (op == "nrm") return "nrm" + sat + " r6" + Mask() + ", " + Source();
        if (op == "pow") return "pow" + sat + " " + Dest() + ", " + Source(true) + ", " + Source(true);
        if (op == "sincos") {
            const std::string d = Dest(3);
            return sm3 ? "sincos" + sat + " " + d + ", " + Source(true) : "sincos" + sat + " " + d + ", " + Source(true) + ", c20, c21";
        }
        if (op == "crs") return "crs" + sat + " r7" + Mask(7) + ", " + Source() + ", " + Source();
        if (op[0] == 'm' && op[1] >= '3' && op[1] <= '4') {
            const int rows = op == "m4x4" || op == "m3x4" ? 4 : op == "m3x2" ? 2 : 3;
            const int mask = (1 << rows) - 1;
            return op + sat + " r7" + Mask(mask) + ", " + Source() + ", c" + std::to_string(Pick(8));
        }
        if (op == "dp2add") return "dp2add" + sat + " " + Dest() + ", " + Source() + ", " + Source() + ", " + Source(true);
        if (op == "texkill") return std::string("texkill ") + (pixel && !sm3 ? (Pick(2) ? "t0" : "r0") : (Pick(2) ? "v0" : "r0"));
        if (op.compare(0, 5, "texld") == 0) {
            const std::string s = " s" + std::to_string(Pick(2));
            if (!sm3) return "texld" + sat + " " + Dest() + ", " + (Pick(2) ? "t" + std::to_string(Pick(2)) : "r0") + "," + s;
            const std::string sw = Pick(3) == 0 ? ".yxwz" : "";
            if (op == "texldd") return op + sat + " " + Dest() + ", " + Source() + "," + s + sw + ", " + Source() + ", " + Source();
            return op + sat + " " + Dest() + ", " + Source() + "," + s + sw;
        }
        const int n = op == "mad" || op == "lrp" || op == "cmp" ? 3 : 2;
        std::string s = op + sat + " " + Dest() + ", " + Source() + ", " + Source();
        if (n == 3) s += ", " + Source();
        return s;
    }
};

// Programs with conditions per lane: ifc, if p0, setp and predication, loops with break, breakc and
// breakp, calls and callnz on p0, mova and relative addressing, nested.
struct FlowGenerator : Generator {
    int loops = 0, subroutines = 0;
    int callable = 0;  // the first label the block may call: subroutines call only those after them

    FlowGenerator(unsigned seed, bool pixel, bool sm3) : Generator(seed, pixel, sm3) {}

    std::string Compare() {
        static const char* const kCompares[] = {"gt", "lt", "ge", "le", "eq", "ne"};
        return kCompares[Pick(6)];
    }

    std::string Block(int depth, bool inLoop) {
        std::string s;
        const int count = 2 + Pick(6);
        for (int i = 0; i < count; ++i) {
            const int kind = Pick(16);
            const bool nest = depth < 3;
            if (kind == 5 && sm3) {
                s += "setp_" + Compare() + " p0" + Mask() + ", " + Source() + ", " + Source() + "\n";
                predicates = true;
            } else if (kind == 6 && sm3 && nest) {
                s += "if_" + Compare() + " " + Source(true) + ", " + Source(true) + "\n" + Block(depth + 1, inLoop);
                if (Pick(2)) s += "else\n" + Block(depth + 1, inLoop);
                s += "endif\n";
            } else if (kind == 7 && nest && (predicates || Pick(2))) {
                s += predicates && sm3 ? std::string("if ") + (Pick(2) ? "!" : "") + "p0." + "xyzw"[Pick(4)]
                                       : "if b" + std::to_string(Pick(4));
                s += "\n" + Block(depth + 1, inLoop);
                if (Pick(2)) s += "else\n" + Block(depth + 1, inLoop);
                s += "endif\n";
            } else if (kind == 8 && nest && loops < 2) {
                ++loops;
                const bool hadAL = std::find(indexes.begin(), indexes.end(), "aL") != indexes.end();
                if (!hadAL) indexes.push_back("aL");
                s += "loop aL, i" + std::to_string(1 + Pick(3)) + "\n" + Block(depth + 1, true) + "endloop\n";
                if (!hadAL) indexes.pop_back();
                --loops;
            } else if (kind == 9 && nest && loops < 2) {
                ++loops;
                s += "rep i" + std::to_string(1 + Pick(3)) + "\n" + Block(depth + 1, true) + "endrep\n";
                --loops;
            } else if (kind == 10 && inLoop && sm3) {
                switch (Pick(4)) {
                case 0: s += "break_" + Compare() + " " + Source(true) + ", " + Source(true) + "\n"; break;
                case 1: s += predicates ? std::string("breakp ") + (Pick(2) ? "!" : "") + "p0.y\n" : "break_lt v0.x, c0.x\n"; break;
                default: s += "if_" + Compare() + " " + Source(true) + ", " + Source(true) + "\nbreak\nendif\n"; break;
                }
            } else if (kind == 11 && callable < subroutines) {
                const std::string label = "l" + std::to_string(callable + Pick(subroutines - callable));
                if (Pick(2)) s += "call " + label + "\n";
                else if (predicates && sm3) s += "callnz " + label + ", " + (Pick(2) ? "!" : "") + "p0.x\n";
                else s += "callnz " + label + ", b" + std::to_string(Pick(4)) + "\n";
            } else if (kind == 12 && !pixel) {
                s += "mova a0" + Mask() + ", " + Source() + "\n";
            } else {
                s += Instruction() + "\n";
            }
        }
        return s;
    }

    std::string Program() {
        std::string s;
        if (!pixel) {
            s = sm3 ? "vs_3_0\ndcl_position v0\ndcl_texcoord0 v1\ndcl_texcoord1 v2\ndcl_texcoord2 v3\ndcl_position o0\n"
                      "dcl_texcoord0 o1\ndcl_texcoord1 o2\ndcl_texcoord2 o3\nmov o0, v0\n"
                    : "vs_2_0\ndcl_position v0\ndcl_texcoord0 v1\ndcl_texcoord1 v2\ndcl_texcoord2 v3\nmov oPos, v0\n";
            for (const char* a : {"a0.x", "a0.y", "a0.z", "a0.w"}) indexes.push_back(a);
        } else {
            s = "ps_3_0\ndcl_texcoord0 v0\ndcl_texcoord1 v1\ndcl_color0 v2\ndcl_2d s0\ndcl_2d s1\n";
        }
        s += "def c20, 1.5, -2, 0.25, 3\ndef c21, 0, 1, -0.5, 7\n";
        subroutines = Pick(3);
        std::string body = Block(0, false);
        if (pixel) body += "mov oC0, " + Source() + "\n";
        s += body;
        if (subroutines > 0) {
            s += "ret\n";
            for (int l = 0; l < subroutines; ++l) {
                callable = l + 1;
                s += "label l" + std::to_string(l) + "\n" + Block(1, false) + "ret\n";
            }
        }
        return s;
    }
};

// Says how every sampler is read, as the device's sampler does.
class DescribedSampler final : public TextureSampler {
public:
    // Set by the test before Bind. Sample only returns zeros, as the test that uses this class
    // binds kernels and never runs them.
    SamplerFacts facts;
    void Sample(const SampleRequest&, Vec4Lanes& out) const override { out = Vec4Lanes{}; }
    void Describe(int, SamplerFacts& f) const override { f = facts; }
};

TEST(Kernel, LanesAreIndependentUnlessALevelOfDetailOrDerivativeIsRead) {
    using Fetch = SamplerFacts::Fetch;
    const char* texld = "ps_2_0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\nmul r0, r0, v0\nmov oC0, r0";
    const char* texldl = "ps_3_0\ndcl_texcoord0 v0\ndcl_2d s0\ntexldl r0, v0, s0\nmov oC0, r0";
    const char* dsx = "ps_3_0\ndcl_texcoord0 v0\ndsx r0, v0\nmov oC0, r0";
    const struct Case {
        const char* source;
        Fetch fetch;
        bool needsDerivatives, independent;
    } cases[] = {
        {texld, Fetch::LinearWrap, false, true},
        {texld, Fetch::PointClamp, false, true},
        {texld, Fetch::General, false, true},
        {texld, Fetch::General, true, false},
        {texldl, Fetch::General, true, true},
        {dsx, Fetch::Empty, false, false},
        // Conditions per lane change nothing, unless the budget may run out: then where it does
        // depends on every lane of the block.
        {"ps_3_0\ndcl_texcoord0 v0\nmov r0, v0\nif_lt v0.x, c0.x\nmov r0, c1\nendif\nmov oC0, r0", Fetch::Empty, false, true},
        {"ps_3_0\ndcl_texcoord0 v0\ndefi i0, 255, 0, 1, 0\nmov r0, v0\nrep i0\nrep i0\nbreak_lt r0.x, c0.x\n"
         "add r0, r0, v0\nendrep\nendrep\nmov oC0, r0",
         Fetch::Empty, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        SCOPED_TRACE(int(c.fetch));
        const Program p = DecodeOk(Assemble(c.source));
        const std::unique_ptr<Kernel> kernel = Kernel::Compile(p);
        ASSERT_TRUE(kernel);
        DescribedSampler sampler;
        sampler.facts.fetch = c.fetch;
        sampler.facts.needsDerivatives = c.needsDerivatives;
        Values values(7);
        Constants constants(values);
        BoundKernel bound;
        Bind(*kernel, constants.regs, &sampler, bound);
        EXPECT_EQ(LanesIndependent(bound), c.independent);
    }
}

TEST(Kernel, RandomProgramsAgree) {
    struct Model {
        bool pixel, sm3;
        const char* name;
    };
    const Model models[] = {{false, false, "vs_2_0"}, {false, true, "vs_3_0"}, {true, false, "ps_2_0"}, {true, true, "ps_3_0"}};
    for (const Model& m : models) {
        int decoded = 0, flowing = 0;
        for (unsigned seed = 0; seed < 300; ++seed) {
            // Gives each pair of model and seed a stream of its own: seed 5 for ps_3_0 is 20 + 2 +
            // 1 = 23.
            Generator g(seed * 4 + unsigned(m.pixel) * 2 + unsigned(m.sm3), m.pixel, m.sm3);
            const std::string source = g.Program();
            Program p;
            if (!DecodeQuiet(source, p)) continue;  // the generator is loose; the validator decides
            ++decoded;
            flowing += p.usesFlowControl;
            bool compiled = false;
            const std::string d = Compare(p, seed, compiled);
            // ASSERT stops at the first mismatch, and the message carries the whole source so the
            // case can be replayed alone.
            ASSERT_EQ(d, "") << m.name << " seed " << seed << ":\n" << source;
            ASSERT_TRUE(compiled) << source;
        }
        // Enough of them are valid for the comparison to mean something.
        EXPECT_GT(decoded, 150) << m.name;
        // ps_2_0 is left out because the generator writes no flow control for it, so its count
        // would stay at 0.
        if (m.sm3 || !m.pixel) {
            EXPECT_GT(flowing, 60) << m.name;
        }
    }
}

// A straight program longer than the budget stops where the interpreter does: the last move never runs.
TEST(Kernel, AStraightProgramPastTheBudgetStopsWhereTheInterpreterDoes) {
    std::string source = "vs_3_0\ndcl_position v0\ndcl_texcoord0 v1\ndcl_position o0\ndcl_texcoord0 o1\nmov o0, v0\n";
    for (int i = 0; i < kMaxExecutedInstructions; ++i) source += i == 65000 ? "mov o1, r0\n" : "add r0, r0, v1\n";
    source += "mov o1, c0\n";
    const Program p = DecodeOk(Assemble(source));
    bool compiled = false;
    EXPECT_EQ(Compare(p, 5, compiled, 1), "");
    EXPECT_TRUE(compiled);
}

// More constant components than a binding holds: read from the bound file instead, still compiled.
TEST(Kernel, AProgramReadingEveryConstantCompiles) {
    std::string source = "vs_3_0\ndcl_position v0\ndcl_texcoord0 v1\ndcl_position o0\ndcl_texcoord0 o1\n"
                         "def c3, 1.5, -2, 0.25, 8\nmov o0, v0\nmov r0, v1\n";
    for (int i = 0; i < 200; ++i)
        source += std::string(i % 3 ? "mad r0, r0, c" : "add r0, r0, -c") + std::to_string(i) + (i % 3 ? "_abs, c" + std::to_string(255 - i) : "") + "\n";
    source += "m4x4 r1, r0, c250\nmov o1, r1\n";
    const Program p = DecodeOk(Assemble(source));
    bool compiled = false;
    EXPECT_EQ(Compare(p, 6, compiled, 4), "");
    EXPECT_TRUE(compiled);
}

TEST(Kernel, RandomProgramsWithConditionsPerLaneAgree) {
    struct Model {
        bool pixel, sm3;
        const char* name;
    } const models[] = {{false, false, "vs_2_0"}, {false, true, "vs_3_0"}, {true, true, "ps_3_0"}};
    const PointSampler point;
    for (const Model& m : models) {
        int decoded = 0;
        for (unsigned seed = 0; seed < 300; ++seed) {
            FlowGenerator g(seed * 3 + 1000 + unsigned(m.pixel) * 2 + unsigned(m.sm3), m.pixel, m.sm3);
            const std::string source = g.Program();
            Program p;
            if (!DecodeQuiet(source, p)) continue;
            ++decoded;
            bool compiled = false;
            const std::string d = Compare(p, seed, compiled, 4, seed % 4 == 0 ? &point : nullptr);
            ASSERT_EQ(d, "") << m.name << " seed " << seed << ":\n" << source;
            ASSERT_TRUE(compiled) << source;
        }
        EXPECT_GT(decoded, 150) << m.name;
    }
}

// The whole-shader code generator, where it takes a program, against the interpreter: random
// pixel programs (long ones of the opcodes it turns into inline code, so that values leave the
// registers and come back, and ones of every opcode, which it calls) and the asset shaders.
TEST(Kernel, GeneratedCodeAgrees) {
    const JitOn on;
    const PointSampler point;
    // Code of both widths, where the processor has them (Compare runs every instruction set).
    const Isa widths[] = {Isa::Avx2, Isa::Avx512};
    int generated[2] = {0, 0}, inlined[2] = {0, 0};
    auto check = [&](const Program& p, unsigned seed, const std::string& source) {
        for (int w = 0; w < 2; ++w) {
            const std::unique_ptr<Kernel> kernel = Kernel::Compile(p, widths[w]);
            if (kernel && kernel->Jit()) {
                ++generated[w];
                inlined[w] += kernel->Jit()->InlineSteps();
            }
        }
        bool compiled = false;
        const std::string d = Compare(p, seed, compiled, 4, seed % 4 == 0 ? &point : nullptr);
        ASSERT_EQ(d, "") << "seed " << seed << ":\n" << source;
        ASSERT_TRUE(compiled) << source;
    };
    for (bool arithmetic : {true, false})
        for (bool sm3 : {false, true})
            for (unsigned seed = 0; seed < 200; ++seed) {
                Generator g(seed * 5 + 7000 + unsigned(sm3) + 2 * unsigned(arithmetic), true, sm3);
                g.arithmetic = arithmetic;
                g.extra = arithmetic ? 30 + g.Pick(40) : 0;
                const std::string source = g.Program();
                Program p;
                if (!DecodeQuiet(source, p)) continue;
                check(p, seed, source);
                if (HasFatalFailure()) return;
            }
    for (const std::string& file : ShaderFiles(SHADER_SOURCE_DIR)) {
        const std::string source = ReadText(file);
        const Program p = DecodeOk(Assemble(source));
        if (!p.pixel) continue;
        check(p, 3, source);
        if (HasFatalFailure()) return;
    }
    // Conditions per lane, predication and relative addressing, nested, with subroutines.
    int flowing = 0, flowGenerated = 0;
    for (unsigned seed = 0; seed < 400; ++seed) {
        FlowGenerator g(seed * 3 + 9000, true, true);
        const std::string source = g.Program();
        Program p;
        if (!DecodeQuiet(source, p)) continue;
        ++flowing;
        flowGenerated += Generated(p);
        check(p, seed, source);
        if (HasFatalFailure()) return;
    }
    for (int w = 0; w < 2; ++w) {
        if (!standin::cpu::Has(widths[w])) continue;
        EXPECT_GT(generated[w], 400) << standin::cpu::Name(widths[w]);
        EXPECT_GT(inlined[w], 10000) << standin::cpu::Name(widths[w]);
    }
    if (!standin::cpu::Has(Isa::Avx2)) GTEST_SKIP() << "no AVX2 here: nothing generated";
    // Every one that decodes: only a binding whose loops may reach the budget is left to the runner.
    EXPECT_GT(flowing, 200);
    EXPECT_EQ(flowGenerated, flowing);
}

// The side-by-side bench's shader families, flat, with a dynamic branch and with a dynamic loop:
// generated code for each, with the interpreter's bits.
TEST(Kernel, TheFamiliesRunAsGeneratedCode) {
    int families = 0;
    for (const char* family : {"lighting", "procedural", "dependent"}) {
        const std::string source = ReadText(std::string(FAMILIES_SOURCE_DIR) + "/" + family + ".hlsl");
        for (const char* variant : {"", "DYNAMIC_BRANCH", "DYNAMIC_LOOP"}) {
            SCOPED_TRACE(std::string(family) + " " + variant);
            standin::hlsl::Options options;
            options.target = "ps_3_0";
            options.includeDirs.push_back(FAMILIES_SOURCE_DIR);
            if (*variant) options.defines.push_back({variant, "1"});
            const standin::hlsl::Result r = standin::hlsl::Compile(std::string(family) + ".hlsl", source, options);
            ASSERT_TRUE(r.errors.empty());
            Program p;
            Error e;
            ASSERT_TRUE(Decode(r.tokens.data(), r.tokens.size(), p, e));
            const JitOn on;
            bool compiled = false;
            const PointSampler point;
            EXPECT_EQ(Compare(p, 21, compiled, 8), "");
            EXPECT_EQ(Compare(p, 22, compiled, 8, &point), "") << "with the point sampler";
            if (standin::cpu::Has(Isa::Avx2)) {
                EXPECT_TRUE(Generated(p));
            }
            ++families;
        }
    }
    EXPECT_EQ(families, 9);
}

// More constant components than a binding holds, in a pixel shader: read from the bound file as
// generated code too.
TEST(Kernel, GeneratedCodeReadsEveryConstantOfAPixelShader) {
    std::string source = "ps_3_0\ndcl_texcoord0 v0\ndef c3, 1.5, -2, 0.25, 8\nmov r0, v0\n";
    for (int i = 0; i < 200; ++i)
        source += std::string(i % 3 ? "mad r0, r0, c" : "add r0, r0, -c") + std::to_string(i) +
                  (i % 3 ? "_abs, c" + std::to_string(223 - i) : "") + "\n";
    source += "mov oC0, r0\n";
    const Program p = DecodeOk(Assemble(source));
    const JitOn on;
    bool compiled = false;
    EXPECT_EQ(Compare(p, 7, compiled, 4), "");
    EXPECT_TRUE(compiled);
    if (standin::cpu::Has(Isa::Avx2)) {
        EXPECT_TRUE(Generated(p));
    }
}

// Loops whose counts the application sets: generated code runs a binding that stays within the
// budget of executed instructions; one that may reach it runs on the runner, which stops where the
// interpreter does.
TEST(Kernel, GeneratedCodeLeavesABindingThatMayReachTheBudgetToTheRunner) {
    const Program p = DecodeOk(Assemble("ps_3_0\ndcl_texcoord0 v0\nmov r0, v0\nrep i0\nrep i0\n"
                                        "break_lt r0.x, c0.x\nadd r0, r0, v0\nendrep\nendrep\nmov oC0, r0"));
    const JitOn on;
    const std::unique_ptr<Kernel> kernel = Kernel::Compile(p, Isa::Avx2);
    ASSERT_TRUE(kernel);
    if (!kernel->Jit()) GTEST_SKIP() << "no AVX2 here: nothing generated";
    for (const int count : {0, 3, 255}) {
        SCOPED_TRACE(count);
        Values values(31);
        Constants constants(values);
        constants.ints[0] = count;
        BoundKernel bound;
        Bind(*kernel, constants.regs, nullptr, bound);
        EXPECT_EQ(bound.jit, count < 255);
        Linkage link;
        for (int& v : link.inputVarying) v = -1;
        link.inputVarying[0] = 0;
        PixelBatch batch;
        batch.coverage = 0xFFFF;
        batch.varyingCount = 1;
        for (Lanes& c : batch.varyings[0].c)
            for (int l = 0; l < kLanes; ++l) c.v[l] = float(l % 5) - 1.5f;
        PixelOutput a, b;
        RunPixelShader(p, constants.regs, link, nullptr, batch, a);
        RunPixelKernel(bound, link, batch, b);
        EXPECT_EQ(Differ("oC0", a.color, b.color), "");
    }
}

}  // namespace
}  // namespace shadertest
