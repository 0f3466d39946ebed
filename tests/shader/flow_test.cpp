// Branches and loops that the shader runs itself (shader model 3): shaders with loops and branches
// run on the device's interpreter and its compiled kernels, on lanes that take different paths, and
// the values are those the HLSL means, worked out here in double; the code has the flow control the
// attributes ask for.
#include <cmath>
#include <functional>
#include <map>

#include "compiler.h"
#include "d3d9/shader/kernel.h"
#include "helpers.h"

namespace shadertest {
namespace {

namespace hlsl = standin::hlsl;
using Vec = std::vector<float>;

// Does not check for errors: some tests expect them, and the others assert that the list is empty
// and print Errors().
hlsl::Result Compile(const std::string& source, const std::string& target) {
    hlsl::Options options;
    options.target = target;
    return hlsl::Compile("flow.hlsl", source, options);
}

// One line per error, for the failure messages of the assertions.
std::string Errors(const hlsl::Result& r) {
    std::string text;
    for (const auto& e : r.errors) text += hlsl::FormatDiagnostic(e) + "\n";
    return text;
}

// Lane l reads TEXCOORD0 = (l - 5.5, l % 4, l / 4, 1): lanes of a quad take different paths.
Vec LaneInput(int l) { return {float(l) - 5.5f, float(l % 4), float(l / 4), 1.0f}; }

// The device's float and int constant registers, set through the shader's own table as D3DX's
// SetFloatArray would (an int takes the float's value, in the form a loop reads).
struct Constants {
    // Starts at zero, so a uniform that a test does not set reads 0 and not the values of an
    // earlier run.
    float f[256][4] = {};
    std::int32_t i[16][4] = {};
    std::int32_t b[16] = {};
    // The result points into this object, which therefore has to outlive every run and every bound
    // kernel that uses the view.
    ConstantRegisters View() const {
        ConstantRegisters k;
        k.floats = f;
        k.floatCount = 256;
        k.ints = i;
        k.intCount = 16;
        k.bools = b;
        k.boolCount = 16;
        return k;
    }
    // Finds the uniform by name in the table stored in the compiled tokens, so a test need not
    // know which register, or which kind of register, the compiler chose. The assertions return
    // from this function only; a failure leaves the registers as they were and the caller goes on.
    void Set(const std::vector<std::uint32_t>& tokens, const std::string& name, const Vec& values) {
        namespace ctab = standin::constants;
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        ASSERT_TRUE(ctab::FindCtab(tokens.data(), tokens.size(), &data, &size));
        ctab::Table table;
        std::string error;
        ASSERT_TRUE(ctab::ParseCtab(data, size, table, error)) << error;
        // Owns the nodes that top merely points to, so it must live as long as the loop below.
        std::vector<std::unique_ptr<ctab::Node>> storage;
        std::vector<ctab::Node*> top;
        std::vector<std::vector<std::uint32_t>> defaults;
        ASSERT_TRUE(ctab::BuildNodes(table, storage, top, defaults));
        for (const auto* node : top) {
            if (node->name != name) continue;
            // The values always go in as floats. The layout code decides per write which register
            // set and index they land in, and hands back the value already in the form that set
            // needs, which is why plain copies are enough below.
            for (const auto& w : ctab::LayoutWrites(*node, {ctab::ValueKind::Float, values.data(), UINT(values.size())})) {
                // A bool register is a single integer, so only the first component counts. The
                // other sets are whole registers of 16 bytes, copied as bits.
                if (w.set == D3DXRS_BOOL) b[w.index] = std::int32_t(w.value[0]);
                else std::memcpy(w.set == D3DXRS_INT4 ? static_cast<void*>(i[w.index]) : static_cast<void*>(f[w.index]), w.value, 16);
            }
            return;
        }
        // Reached when no top-level entry has the name. A test that misspells a uniform, or sets
        // one the compiler dropped, fails here instead of running with zeros.
        FAIL() << name << " not in the table";
    }
};

// The result of one run: a colour for each of the 16 lanes and a bit for each killed pixel. A
// source that does not compile leaves the colours empty, and callers check the size before they
// index.
struct Lanes16 {
    std::vector<Vec> color;  // per lane
    std::uint32_t killed = 0;
    std::string assembly;
};

// Compiles `source` (main(float4 t : TEXCOORD0) returning float4) and runs it on 16 lanes.
Lanes16 RunLanes(const std::string& source, const std::string& target, const std::map<std::string, Vec>& uniforms) {
    Lanes16 run;
    const hlsl::Result r = Compile(source, target);
    EXPECT_TRUE(r.errors.empty()) << Errors(r) << source;
    if (!r.errors.empty()) return run;
    run.assembly = r.assembly;
    const Program p = DecodeOk(r.tokens);
    Constants regs;
    for (const auto& u : uniforms) regs.Set(r.tokens, u.first, u.second);
    // The first letter of the target picks the path. Both paths run the interpreter first and then
    // hold each compiled kernel against it, so every value test in this group is a kernel test
    // too.
    if (target[0] == 'v') {
        VertexLanes io;
        for (int l = 0; l < kLanes; ++l) {
            const Vec t = LaneInput(l);
            // Every input register gets the same four values, so it does not matter which one the
            // compiler gave to TEXCOORD0.
            for (auto& v : io.inputs)
                for (int k = 0; k < 4; ++k) v.c[k].v[l] = t[std::size_t(k)];
        }
        // Copied before the interpreter writes its outputs, so each kernel starts from the same
        // untouched state.
        VertexLanes compiled = io;
        RunVertexShader(p, regs.View(), nullptr, kLanes, io);
        // The device's compiled kernels give the interpreter's bits.
        for (Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512}) {
            // An instruction set that the machine lacks is passed over, and so is a program for
            // which Kernel::Compile returns nothing. How much is compared therefore depends on the
            // host.
            if (!standin::cpu::Has(isa)) continue;
            const std::unique_ptr<Kernel> kernel = Kernel::Compile(p, isa);
            if (!kernel) continue;
            BoundKernel bound;
            Bind(*kernel, regs.View(), nullptr, bound);
            // A fresh copy for each instruction set; otherwise outputs left by one kernel could
            // hide what the next one fails to write.
            VertexLanes k = compiled;
            RunVertexKernel(bound, kLanes, k);
            // Compares memory, not numbers, over all lanes of each declared output: 0 and -0 count
            // as different, and a NaN equals itself when its bits agree.
            for (const OutputDecl& o : p.outputs)
                EXPECT_EQ(std::memcmp(&k.outputs[o.slot], &io.outputs[o.slot], sizeof(Vec4Lanes)), 0) << standin::cpu::Name(isa);
        }
        // Only the TEXCOORD0 output becomes the colour. The position that VertexSource also writes
        // is compared above but not returned.
        for (const OutputDecl& o : p.outputs)
            if (o.semantic == Semantic{kUsageTexCoord, 0})
                for (int l = 0; l < kLanes; ++l) run.color.push_back(Lane(io.outputs[o.slot], l));
        return run;
    }
    Linkage link;
    // Clears every slot to -1 first, so that only the inputs the program declares are connected,
    // all of them to varying 0.
    for (int& v : link.inputVarying) v = -1;
    PixelBatch batch;
    // One bit for each of the 16 pixels: all are covered, so a bit in the killed mask can only
    // come from the shader.
    batch.coverage = 0xFFFF;
    for (const InputDecl& d : p.inputs) link.inputVarying[d.slot] = 0;
    batch.varyingCount = 1;
    for (int l = 0; l < kLanes; ++l) {
        const Vec t = LaneInput(l);
        for (int k = 0; k < 4; ++k) batch.varyings[0].c[k].v[l] = t[std::size_t(k)];
    }
    PixelOutput out;
    RunPixelShader(p, regs.View(), link, nullptr, batch, out);
    for (Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512}) {
        if (!standin::cpu::Has(isa)) continue;
        const std::unique_ptr<Kernel> kernel = Kernel::Compile(p, isa);
        if (!kernel) continue;
        BoundKernel bound;
        Bind(*kernel, regs.View(), nullptr, bound);
        PixelOutput k;
        RunPixelKernel(bound, link, batch, k);
        // Which pixels die must agree exactly, since the colour comparison that follows skips
        // them.
        EXPECT_EQ(k.killed, out.killed) << standin::cpu::Name(isa);
        for (int l = 0; l < kLanes; ++l) {
            // The colour of a killed pixel is not a result, so the interpreter and a kernel may
            // leave different values there.
            if (out.killed & (1u << l)) continue;
            EXPECT_EQ(Lane(k.color, l), Lane(out.color, l)) << standin::cpu::Name(isa) << " lane " << l;
        }
    }
    // Killed lanes are included to keep the index equal to the lane number; a test of discard
    // looks at the mask.
    for (int l = 0; l < kLanes; ++l) run.color.push_back(Lane(out.color, l));
    run.killed = out.killed;
    return run;
}

std::string PixelSource(const std::string& globals, const std::string& body) {
    return globals + "\nfloat4 main(float4 t : TEXCOORD0) : COLOR {\n" + body + "\n}\n";
}
// The body goes into a function of its own, so that its return statements mean the same as in a
// pixel shader while main also fills the required position.
std::string VertexSource(const std::string& globals, const std::string& body) {
    return globals + "\nfloat4 f(float4 t) {\n" + body +
           "\n}\nfloat4 main(float4 t : TEXCOORD0, out float4 p : POSITION) : TEXCOORD0 { p = float4(0, 0, 0, 1); return f(t); }\n";
}

// The expected function gets the lane's input and the count n, and works in double. It may return
// fewer than four values; only as many components as it returns are compared.
struct Case {
    const char* globals;
    const char* body;
    std::function<std::vector<double>(const std::vector<double>& t, double n)> expected;
    std::map<std::string, Vec> uniforms = {};
};

// Every row runs as a pixel and as a vertex shader, for each count. Rows without n repeat with the
// same source, which costs time but changes nothing.
void Check(const std::vector<Case>& cases, const std::vector<double>& counts) {
    for (const Case& c : cases)
        for (const char* target : {"ps_3_0", "vs_3_0"})
            for (double n : counts) {
                const std::string source =
                    target[0] == 'p' ? PixelSource(c.globals, c.body) : VertexSource(c.globals, c.body);
                SCOPED_TRACE(std::string(target) + " n = " + std::to_string(n) + "\n" + source);
                std::map<std::string, Vec> uniforms = c.uniforms;
                // n is set only when the globals declare it, recognised by the text " n;", because
                // setting a uniform that is not in the table is a failure.
                if (std::string(c.globals).find(" n;") != std::string::npos) uniforms["n"] = {float(n), 0, 0, 0};
                const Lanes16 run = RunLanes(source, target, uniforms);
                ASSERT_EQ(run.color.size(), std::size_t(kLanes)) << run.assembly;
                for (int l = 0; l < kLanes; ++l) {
                    const Vec t = LaneInput(l);
                    // The exact input of the lane, so lanes that leave a loop at different times
                    // each have their own expected value.
                    const std::vector<double> want = c.expected({t[0], t[1], t[2], t[3]}, n);
                    // The tolerance is 1e-4, scaled up for values above 1: the shader sums in
                    // float and the expectation in double.
                    for (std::size_t k = 0; k < want.size(); ++k)
                        EXPECT_NEAR(run.color[std::size_t(l)][k], want[k], 1e-4 * std::max(1.0, std::fabs(want[k])))
                            << "lane " << l << " component " << k << "\n" << run.assembly;
                }
            }
}

TEST(Flow, LoopsAndBranchesComputeWhatTheCodeSays) {
    // The counts are 0, 1, 2.5 and 5, listed at the end of the table. Zero tests a loop that never
    // starts. With a float n of 2.5 the test i < n passes for 0, 1 and 2, so the body runs three
    // times; an int n rounds 2.5 up to 3 and gets the same number.
    Check({
        {"float n;", "float s = 0; [loop] for (int i = 0; i < n; i++) s += t.x * i + 1; return s;",
         [](const std::vector<double>& t, double n) {
             double s = 0;
             for (int i = 0; i < n; i++) s += t[0] * i + 1;
             return std::vector<double>{s, s, s, s};
         }},
        {"", "float4 r; [branch] if (t.x > 0) r = t * 2; else r = -t.wzyx; return r;",
         [](const std::vector<double>& t, double) {
             // The swizzle reverses the components, so the else side negates w, z, y, x in that
             // order.
             return t[0] > 0 ? std::vector<double>{2 * t[0], 2 * t[1], 2 * t[2], 2 * t[3]}
                             : std::vector<double>{-t[3], -t[2], -t[1], -t[0]};
         }},
        // Predicated moves.
        {"", "float4 r = t * 2; [branch] if (t.x > t.y) r = t; else r.xy = t.zw; return r;",
         [](const std::vector<double>& t, double) {
             std::vector<double> r = {2 * t[0], 2 * t[1], 2 * t[2], 2 * t[3]};
             if (t[0] > t[1]) r = t;
             else r[0] = t[2], r[1] = t[3];
             return r;
         }},
        // A condition that depends on the pixel: a loop with a computed exit.
        {"", "float x = abs(t.x) + 1; float k = 0; while (x < 100) { x *= 2; k++; } return float4(x, k, 0, 0);",
         [](const std::vector<double>& t, double) {
             // Lane 0 has t.x = -5.5 and starts at 6.5: 13, 26, 52, 104, so it stops with k = 4.
             // Other lanes need a different number of passes, and a finished lane must keep its x
             // and k while its neighbours go on.
             double x = std::fabs(t[0]) + 1, k = 0;
             while (x < 100) {
                 x *= 2;
                 k++;
             }
             return std::vector<double>{x, k, 0, 0};
         }},
        {"", "float x = 1; do { x += abs(t.x) + t.y; } while (x < 10); return x;",
         [](const std::vector<double>& t, double) {
             // The body comes before the test, so it runs at least once. The step is never below
             // 1.5 on these lanes, so the loop ends everywhere; lane 5 adds 1.5 six times and
             // stops at exactly 10, since 10 < 10 is false.
             double x = 1;
             do x += std::fabs(t[0]) + t[1];
             while (x < 10);
             return std::vector<double>{x};
         }},
        {"float n;", "float s = 0; [loop] for (int i = 0; i < 10; i++) { if (s > t.y + n) break; s += 1.5; } return s;",
         [](const std::vector<double>& t, double n) {
             double s = 0;
             for (int i = 0; i < 10; i++) {
                 // The exit sits ahead of the addition, so a lane that breaks keeps its last sum.
                 // With t.y = 1 and n = 0 the sum goes from 0 to 1.5, and the second test leaves
                 // with 1.5.
                 if (s > t[1] + n) break;
                 s += 1.5;
             }
             return std::vector<double>{s};
         }},
        {"float n;", "float s = 0; [loop] for (int i = 0; i < 6; i++) { if (i == 2 || t.x < i - n) continue; s += i; } return s;",
         [](const std::vector<double>& t, double n) {
             double s = 0;
             for (int i = 0; i < 6; i++) {
                 // continue skips the addition but not i++. Lane 7 with n = 0 has t.x = 1.5: it
                 // adds 0 and 1, skips 2 by number and the rest by comparison, and ends at 1.
                 if (i == 2 || t[0] < i - n) continue;
                 s += i;
             }
             return std::vector<double>{s};
         }},
        // A uniform int count goes to an integer register, which the loop counts by itself.
        {"int n; float4 w[6];", "float4 s = t; [loop] for (int i = 0; i < n; i++) s = s * 0.5 + w[i] * i; return s;",
         [](const std::vector<double>& t, double n) {
             // The same numbers as the uniform w of this row, and they have to be changed
             // together. The largest count is 5, so the last element read is w[4], inside the
             // array of six.
             const double w[6][4] = {{1, 2, 3, 4}, {-1, 0, 1, 2}, {5, 5, 5, 5}, {0.5, 0.25, 0, 1}, {2, 4, 8, 16}, {-3, 3, -3, 3}};
             std::vector<double> s = t;
             // A float set on an int is rounded, halves up.
             for (int i = 0; i < int(std::floor(n + 0.5)); i++)
                 for (int k = 0; k < 4; ++k) s[std::size_t(k)] = s[std::size_t(k)] * 0.5 + w[i][k] * i;
             return s;
         },
         {{"w", {1, 2, 3, 4, -1, 0, 1, 2, 5, 5, 5, 5, 0.5f, 0.25f, 0, 1, 2, 4, 8, 16, -3, 3, -3, 3}}}},
        // Values that trade places every iteration.
        {"float n;", "float a = t.x, b = t.y; [loop] for (int i = 0; i < n; i++) { float c = a; a = b; b = c + 1; } return float4(a, b, 0, 0);",
         [](const std::vector<double>& t, double n) {
             // Both variables are carried round the loop and each new value needs the other's old
             // one. Copied one after the other without a temporary, one would be lost. After two
             // passes the result must be a = t.x + 1 and b = t.y + 1.
             double a = t[0], b = t[1];
             for (int i = 0; i < n; i++) {
                 const double c = a;
                 a = b;
                 b = c + 1;
             }
             return std::vector<double>{a, b, 0, 0};
         }},
        {"float n;",
         "float s = 0; [loop] for (int i = 0; i < 3; i++) [loop] for (int j = 0; j < n; j++) { [branch] if (t.y > j) s += i * j + t.z; "
         "else s -= 1; } return s;",
         [](const std::vector<double>& t, double n) {
             // A branch inside two loops, where i * j needs both counters at once. With n = 1,
             // lane 9 (t.y = 1, t.z = 2) adds 2 in each of three passes and gets 6, while lane 8
             // (t.y = 0) takes the else side and gets -3.
             double s = 0;
             for (int i = 0; i < 3; i++)
                 for (int j = 0; j < n; j++) {
                     if (t[1] > j) s += i * j + t[2];
                     else s -= 1;
                 }
             return std::vector<double>{s};
         }},
        // A uniform array read at the counter.
        {"float n; float4 w[6];",
         "float4 s = 0; [loop] for (int i = 0; i < n; i++) s += w[i] * (t.x + i); return s;",
         [](const std::vector<double>& t, double n) {
             // Here the counter is used both as an index and as a number in the same statement, so
             // the loop has to provide it in both forms.
             const double w[6][4] = {{1, 2, 3, 4}, {-1, 0, 1, 2}, {5, 5, 5, 5}, {0.5, 0.25, 0, 1}, {2, 4, 8, 16}, {-3, 3, -3, 3}};
             std::vector<double> s(4, 0);
             for (int i = 0; i < n; i++)
                 for (int k = 0; k < 4; ++k) s[std::size_t(k)] += w[i][k] * (t[0] + i);
             return s;
         },
         {{"w", {1, 2, 3, 4, -1, 0, 1, 2, 5, 5, 5, 5, 0.5f, 0.25f, 0, 1, 2, 4, 8, 16, -3, 3, -3, 3}}}},
    },
          {0, 1, 2.5, 5});
}

TEST(Flow, AReturnInsideALoopEndsTheFunction) {
    // Lane 7 with n = 3 has t.x = 1.5 and returns at i = 3, because 4.5 > 3. By then r is -1 + 3 *
    // 3 = 8, so the result is (3, 8, 0, 0). Lane 0 has a negative t.x, never returns early and
    // gives r in all components. Both kinds share one batch, so the early value must survive the
    // passes still run for others.
    Check({{"float n;",
            "float r = -1; [loop] for (int i = 0; i < 8; i++) { if (t.x * i > n) return float4(i, r, 0, 0); r += t.y; } return r;",
            [](const std::vector<double>& t, double n) {
                double r = -1;
                for (int i = 0; i < 8; i++) {
                    if (t[0] * i > n) return std::vector<double>{double(i), r, 0, 0};
                    r += t[1];
                }
                return std::vector<double>{r, r, r, r};
            }}},
          {0, 3});
}

TEST(Flow, DiscardInABranchOrALoopKillsThePixelsThatReachIt) {
    for (double n : {0.0, 2.0, 6.0}) {
        // The count also moves the threshold of the branch: with n = 2 it kills the pixels whose x
        // is below -1, lanes 0 to 4.
        const Lanes16 branch = RunLanes(PixelSource("float n;", "[branch] if (t.x < n - 3) discard; return t;"), "ps_3_0", {{"n", {float(n)}}});
        // Each pass clips a little further, and a pixel once killed stays killed. With n = 2 the
        // passes remove x < -3 and then x < -2, so lanes 0 to 3 die; with n = 0 the body never
        // runs and none does.
        const Lanes16 loop = RunLanes(PixelSource("float n;", "[loop] for (int i = 0; i < n; i++) clip(t.x + 3 - i); return t;"), "ps_3_0",
                                  {{"n", {float(n)}}});
        std::uint32_t branchKilled = 0, loopKilled = 0;
        // The expected masks are built from the same inputs in the order of the lanes, bit l for
        // lane l.
        for (int l = 0; l < kLanes; ++l) {
            const double x = LaneInput(l)[0];
            if (x < n - 3) branchKilled |= 1u << l;
            for (int i = 0; i < n; i++)
                if (x + 3 - i < 0) loopKilled |= 1u << l;
        }
        EXPECT_EQ(branch.killed, branchKilled) << n << "\n" << branch.assembly;
        EXPECT_EQ(loop.killed, loopKilled) << n << "\n" << loop.assembly;
        // The [branch] has to remain a real branch around the discard, not become a conditional
        // kill.
        EXPECT_NE(branch.assembly.find("if_lt"), std::string::npos) << branch.assembly;
    }
}

// >> The code the attributes ask for

TEST(Flow, AttributesChooseBetweenFlowControlAndFlattening) {
    // Pieces of text the assembly must and must not contain. They are plain substrings, so "rep"
    // also matches endrep and "if" also matches if_gt.
    struct Expect {
        const char* source;
        std::vector<const char*> present, absent;
    };
    // The pairs differ in one thing at a time. A float count keeps the loop with a break_ge
    // inside, while an int count is the loop's own register and needs neither break nor defi.
    // Reading that int as a number as well sends it back to a float register, with 255 passes
    // defined and a break to end them. A plain loop of 4 unrolls, one of 200 does not, and an
    // attribute overrides either choice.
    const Expect cases[] = {
        {"float n; float4 main(float4 t : TEXCOORD0) : COLOR { float4 s = 0; [loop] for (int i = 0; i < n; i++) s += t; return s; }",
         {"rep i0", "break_ge", "endrep"}, {"if_"}},
        {"int n; float4 main(float4 t : TEXCOORD0) : COLOR { float4 s = 0; [loop] for (int i = 0; i < n; i++) s += t; return s; }",
         {"rep i0", "endrep"}, {"break", "defi"}},
        // An int count that is also read as a number stays in a float register.
        {"int n; float4 main(float4 t : TEXCOORD0) : COLOR { float4 s = 0; [loop] for (int i = 0; i < n; i++) s += t; return s * n; }",
         {"rep i0", "break_ge", "defi i0, 255"}, {}},
        {"float4 main(float4 t : TEXCOORD0) : COLOR { float4 s = 0; [loop] for (int i = 0; i < 4; i++) s += t * i; return s; }",
         {"defi i0, 4, 0, 0, 0", "rep i0"}, {"break"}},
        // A small count known when compiling unrolls; a large one is a loop.
        {"float4 main(float4 t : TEXCOORD0) : COLOR { float4 s = 0; for (int i = 0; i < 4; i++) s += t * i; return s; }", {}, {"rep", "defi"}},
        {"float4 main(float4 t : TEXCOORD0) : COLOR { float4 s = 0; for (int i = 0; i < 200; i++) s += t * i; return s; }",
         {"defi i0, 200, 0, 0, 0"}, {}},
        {"float4 main(float4 t : TEXCOORD0) : COLOR { float4 s = 0; [unroll] for (int i = 0; i < 200; i++) s += t * i; return s; }", {},
         {"rep"}},
        {"float4 main(float4 t : TEXCOORD0) : COLOR { float4 r = t; [branch] if (t.x > t.y) r = t * t; else r = 1; return r; }",
         {"if_gt", "else", "endif"}, {"cmp"}},
        // Sides that only move values computed before are predicated moves.
        {"float4 main(float4 t : TEXCOORD0) : COLOR { float4 r = t * 2; [branch] if (t.x > t.y) r = t; else r.xy = t.zw; return r; }",
         {"setp_gt p0.x", "(p0.x) mov", "(!p0.x) mov"}, {"if_", "else", "cmp"}},
        {"float4 main(float4 t : TEXCOORD0) : COLOR { float4 r = t; [flatten] if (t.x > t.y) r = t * t; return r; }", {"cmp"}, {"if"}},
        {"float4 main(float4 t : TEXCOORD0) : COLOR { float4 r = t; if (t.x > t.y) r = t * t; return r; }", {"cmp"}, {"if"}},
        // [unroll(2)] runs at most two iterations of a loop whose count is not known.
        {"float n; float4 main(float4 t : TEXCOORD0) : COLOR { float4 s = 0; [unroll(2)] for (int i = 0; i < n; i++) s += t; return s; }",
         {}, {"rep"}},
        // Explicit gradients are read where the code reads them, divergent or not.
        {"sampler2D s; float4 main(float4 t : TEXCOORD0) : COLOR { float4 c = 0; float2 uv = t.xy; [loop] while (uv.x < 10) { uv *= 2; "
         "c += tex2Dgrad(s, uv, t.xy, t.zw); } return c; }",
         {"texldd", "break_ge"}, {}},
        // A gradient moves out of the branch with the values it reads.
        {"sampler2D s; float4 main(float4 t : TEXCOORD0) : COLOR { float4 r = 0; [branch] if (t.x > 0) { float2 uv = t.xy * 2; r = tex2D(s, uv); } return r; }",
         {"texld"}, {}},
    };
    for (const Expect& e : cases) {
        SCOPED_TRACE(e.source);
        const hlsl::Result r = Compile(e.source, "ps_3_0");
        ASSERT_TRUE(r.errors.empty()) << Errors(r);
        Program p;
        Error error;
        // The device's decoder has to accept the tokens too, since text that reads well does not
        // prove that the program is valid.
        EXPECT_TRUE(Decode(r.tokens.data(), r.tokens.size(), p, error)) << error.Message() << "\n" << r.assembly;
        for (const char* s : e.present) EXPECT_NE(r.assembly.find(s), std::string::npos) << s << "\n" << r.assembly;
        for (const char* s : e.absent) EXPECT_EQ(r.assembly.find(s), std::string::npos) << s << "\n" << r.assembly;
    }
    // Takes the last row of the table, the texture read inside a branch, so a new row belongs
    // above it.
    const hlsl::Result lifted = Compile(std::prev(std::end(cases))->source, "ps_3_0");
    // The texld stands before the if: its implicit gradient needs all pixels of the quad, and
    // inside the branch some of them may not run.
    EXPECT_LT(lifted.assembly.find("texld"), lifted.assembly.find("if_")) << lifted.assembly;
    // A vertex shader's uniform array read at the counter: c[aL + n] in a loop that counts in aL.
    const hlsl::Result indexed = Compile(
        "float n; float4 w[6]; float4 main(float4 t : POSITION, out float4 o : TEXCOORD0) : POSITION {"
        " float4 s = 0; [loop] for (int i = 1; i < n; i += 2) s += w[i]; o = s; return t; }",
        "vs_3_0");
    ASSERT_TRUE(indexed.errors.empty()) << Errors(indexed);
    // The loop register holds count 255, start 1 and step 2. The start and step are those of i, so
    // aL can stand for i, and the + 1 in c[aL + 1] is then the register of w[0]. The count is the
    // limit, because n is known only when the shader runs.
    for (const char* s : {"loop aL, i0", "defi i0, 255, 1, 2, 0", "c[aL + 1]", "endloop"})
        EXPECT_NE(indexed.assembly.find(s), std::string::npos) << s << "\n" << indexed.assembly;
    // No address register is loaded: aL does the indexing alone.
    EXPECT_EQ(indexed.assembly.find("mova"), std::string::npos) << indexed.assembly;
}

// A pixel shader's constant array read at a loop's counter picks the element with one cmp each,
// since pixel shaders cannot read constants relatively: fewer instructions than comparing the
// counter with every element number, and the unrolled loop's values, bit for bit.
TEST(Flow, APixelShadersArrayReadAtTheCounterPicksByThreshold) {
    // Two constant arrays and a uniform one, read with the same counter in one body, so that one
    // loop covers both kinds of element.
    const char* globals =
        "static const float3 kPosition[4] = {float3(-2, 1.5, -1), float3(2, 1, -1.5), float3(0, -2, -1), float3(0.5, 0.5, -3)};\n"
        "static const float3 kColor[4] = {float3(1, 0.8, 0.6), float3(0.4, 0.6, 1), float3(0.5, 1, 0.5), float3(0.8, 0.8, 0.8)};\n"
        "float4 k[5];";
    const std::map<std::string, Vec> uniforms = {
        {"k", {0.5f, -1, 2, 3, 4, 0.25f, -6, 7, 8, 9, 1.5f, -11, 12, 13, 14, 0.75f, 16, -17, 18, 19}}};
    // Counting up, counting down, in steps of two, and stopping short of the last element. The
    // choice of an element by thresholds depends on the direction and the step, so each form needs
    // its own check.
    const char* loops[] = {"for (int i = 0; i < 4; ++i)", "for (int i = 3; i >= 0; --i)", "for (int i = 1; i < 4; i += 2)",
                           "for (int i = 0; i < 3; ++i)"};
    const char* body =
        " {\n float3 toLight = kPosition[i] - t.xyz;\n const float d2 = dot(toLight, toLight);\n"
        " toLight *= rsqrt(d2);\n const float diffuse = dot(normalize(float3(t.yx, 1)), toLight);\n"
        " if (diffuse > 0) light += kColor[i] * (diffuse + pow(saturate(diffuse), 24.0)) / (1 + 0.25 * d2);\n"
        " light += k[i].xyz * 0.125; }\n return float4(light, 1);";
    for (const char* loop : loops) {
        SCOPED_TRACE(loop);
        // Two shaders that differ only in the attribute. The unrolled one has a known element
        // number in every pass, which makes its values the reference for the rolled one.
        const std::string rolled = PixelSource(globals, std::string("float3 light = 0.1; [loop] ") + loop + body);
        const std::string unrolled = PixelSource(globals, std::string("float3 light = 0.1; [unroll] ") + loop + body);
        const Lanes16 a = RunLanes(rolled, "ps_3_0", uniforms);
        const Lanes16 b = RunLanes(unrolled, "ps_3_0", uniforms);
        ASSERT_EQ(a.color.size(), std::size_t(kLanes)) << a.assembly;
        ASSERT_EQ(b.color.size(), std::size_t(kLanes)) << b.assembly;
        // Makes sure that the first shader really kept its loop; otherwise two unrolled shaders
        // would be compared with each other.
        EXPECT_NE(a.assembly.find("rep i0"), std::string::npos) << a.assembly;
        // The uniform array too: no relative constant read in a pixel shader.
        EXPECT_EQ(a.assembly.find("abs"), std::string::npos) << a.assembly;
        // "[a" would begin c[aL] as well as c[a0.x], so one search covers both ways of relative
        // reading.
        EXPECT_EQ(a.assembly.find("[a"), std::string::npos) << a.assembly;
        for (int l = 0; l < kLanes; ++l)
            for (int c = 0; c < 4; ++c) EXPECT_NEAR(a.color[std::size_t(l)][std::size_t(c)], b.color[std::size_t(l)][std::size_t(c)], 1e-5f) << "lane " << l;
    }
    // The lighting family's loop: a few instructions per element, where comparing took four.
    const std::string lighting = ReadText(std::string(FAMILIES_SOURCE_DIR) + "/lighting.hlsl");
    hlsl::Options options;
    options.target = "ps_3_0";
    options.includeDirs.push_back(FAMILIES_SOURCE_DIR);
    // Selects the variant of the lighting shader whose loop is expected to stay a loop, as the
    // search for rep below requires.
    options.defines.push_back({"DYNAMIC_LOOP", "1"});
    const hlsl::Result r = hlsl::Compile("lighting.hlsl", lighting, options);
    ASSERT_TRUE(r.errors.empty()) << Errors(r);
    const std::size_t from = r.assembly.find("rep i0"), to = r.assembly.find("endrep");
    // Guards the substr that follows, which needs a start position inside the text.
    ASSERT_LT(from, to) << r.assembly;
    const std::string loop = r.assembly.substr(from, to - from);
    EXPECT_EQ(loop.find("abs"), std::string::npos) << r.assembly;
    // Counts the lines from rep up to endrep, the rep line included. The limit is an upper bound,
    // so shorter code passes and a change that makes the loop longer is noticed.
    EXPECT_LE(std::count(loop.begin(), loop.end(), '\n'), 34) << r.assembly;
}

// An if on a bool uniform tests the bool's b# register: by default, and with [branch]; [flatten] and
// a bool also read as a number keep the comparison.
TEST(Flow, AnIfOnABoolUniformTestsItsBoolRegister) {
    const char* globals = "bool useTint; float4 tint;";
    // What the body computes, given whether the condition holds. The tint is (1, 2, 3, 4), so
    // component k is multiplied by k + 1; the other side reverses 2 * t.
    auto expected = [](const std::vector<double>& t, bool on) {
        std::vector<double> r(4);
        for (std::size_t k = 0; k < 4; ++k) r[k] = on ? 2 * t[k] * (k + 1) + std::sin(t[0]) : 2 * t[3 - k];
        return r;
    };
    struct Form {
        const char* attribute;
        const char* condition;
        const char* tail;  // after the if
        // Its first character serves as a flag in the checks below: an empty string means that the
        // bool lives in a float register.
        const char* test;  // the if in the code, "" when it is flattened or compares numbers
    };
    // Three ways of writing the condition lead to the same register test, with !b0 for the negated
    // ones. Flattening, or adding the bool to r afterwards, needs it as a number, and a shader
    // then has to find it in a float register.
    const Form forms[] = {
        {"", "useTint", "", "if b0"},
        {"[branch]", "useTint", "", "if b0"},
        {"", "!useTint", "", "if !b0"},
        {"", "useTint == false", "", "if !b0"},
        {"[flatten]", "useTint", "", ""},
        {"", "useTint", " r += useTint;", ""},
    };
    for (const Form& form : forms)
        for (const char* target : {"ps_3_0", "vs_3_0"}) {
            const std::string body = std::string("float4 r = t * 2; ") + form.attribute +
                                     " if (" + form.condition + ") r = r * tint + sin(t.x); else r = r.wzyx;" + form.tail + " return r;";
            const std::string source = target[0] == 'p' ? PixelSource(globals, body) : VertexSource(globals, body);
            SCOPED_TRACE(std::string(target) + "\n" + source);
            {
                namespace ctab = standin::constants;
                const hlsl::Result r = Compile(source, target);
                const std::uint8_t* data = nullptr;
                std::size_t size = 0;
                ctab::Table table;
                std::string error;
                ASSERT_TRUE(ctab::FindCtab(r.tokens.data(), r.tokens.size(), &data, &size));
                ASSERT_TRUE(ctab::ParseCtab(data, size, table, error)) << error;
                for (const ctab::Constant& c : table.constants)
                    if (c.name == "useTint") {
                        // The constant table must name the same register set as the code uses,
                        // since the application places the value by that table.
                        EXPECT_EQ(c.registerSet, *form.test ? ctab::kSetBool : ctab::kSetFloat4);
                    }
            }
            for (const bool on : {false, true}) {
                const Lanes16 run = RunLanes(source, target, {{"useTint", {on ? 1.0f : 0.0f}}, {"tint", {1, 2, 3, 4}}});
                ASSERT_EQ(run.color.size(), std::size_t(kLanes)) << run.assembly;
                // Looks for b0 at the end of a line, which holds for both if b0 and if !b0; the
                // next check tells the two apart.
                EXPECT_EQ(run.assembly.find("b0\n") != std::string::npos, *form.test != 0) << run.assembly;
                EXPECT_TRUE(!*form.test || run.assembly.find(std::string(form.test) + "\n") != std::string::npos) << run.assembly;
                for (int l = 0; l < kLanes; ++l) {
                    const Vec t = LaneInput(l);
                    // Every condition other than the plain name is a negation, so "on" and
                    // "negated" have to differ for the tinted side. With !useTint and the uniform
                    // false, the result is the tinted one.
                    const bool negated = std::string(form.condition) != "useTint";
                    std::vector<double> want = expected({t[0], t[1], t[2], t[3]}, on != negated);
                    // The tail adds the bool itself, 1 or 0, to all components, whichever side was
                    // taken.
                    if (*form.tail)
                        for (double& w : want) w += on ? 1 : 0;
                    for (std::size_t k = 0; k < 4; ++k)
                        EXPECT_NEAR(run.color[std::size_t(l)][k], want[k], 1e-4 * std::max(1.0, std::fabs(want[k])))
                            << "useTint " << on << " lane " << l << " component " << k << "\n" << run.assembly;
                }
            }
        }
    // /Gfa flattens it as it does every if without an attribute.
    hlsl::Options options;
    options.target = "ps_3_0";
    options.flowControl = hlsl::Options::FlowControl::Avoid;
    const hlsl::Result avoided =
        hlsl::Compile("flow.hlsl", PixelSource(globals, "float4 r = t; if (useTint) r *= tint; return r;"), options);
    ASSERT_TRUE(avoided.errors.empty()) << Errors(avoided);
    // Searches for "if" without a suffix, so it rules out a test of a bool register as well as a
    // comparison.
    EXPECT_EQ(avoided.assembly.find("if"), std::string::npos) << avoided.assembly;
}

// /Gfa and /Gfp: what becomes of the loops and ifs that have no attribute.
TEST(Flow, AvoidingOrPreferringFlowControlDecidesTheDefaults) {
    // Three loops and two ifs, each a case of its own: a short loop, a long one and one marked
    // [loop]; an if without an attribute and one marked [flatten]. The counts below show which of
    // them each mode changes.
    const char* source =
        "float4 main(float4 t : TEXCOORD0) : COLOR { float4 s = 0; for (int i = 0; i < 4; i++) s += t * i;"
        " for (int j = 0; j < 200; j++) s += t * j; [loop] for (int k = 0; k < 3; k++) s *= t;"
        " if (t.x > t.y) s = t; [flatten] if (t.z > t.w) s = -s; return s; }";
    auto compile = [&](hlsl::Options::FlowControl mode) {
        hlsl::Options options;
        options.target = "ps_3_0";
        options.flowControl = mode;
        const hlsl::Result r = hlsl::Compile("flow.hlsl", source, options);
        EXPECT_TRUE(r.errors.empty()) << Errors(r);
        return r.assembly;
    };
    // Counts the places where the text occurs. "rep i" matches the start of a loop but not endrep,
    // so the result is the number of loops.
    auto count = [](const std::string& text, const std::string& what) {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    const std::string plain = compile(hlsl::Options::FlowControl::Default);
    const std::string avoid = compile(hlsl::Options::FlowControl::Avoid);
    const std::string prefer = compile(hlsl::Options::FlowControl::Prefer);
    // By default the loop of 4 unrolls and the other two stay. Avoid also unrolls the 200 passes,
    // leaving the marked loop; Prefer keeps all three.
    EXPECT_EQ(count(plain, "rep i"), 2) << plain;   // the 200 and the [loop]
    EXPECT_EQ(count(avoid, "rep i"), 1) << avoid;   // the [loop] alone
    EXPECT_EQ(count(prefer, "rep i"), 3) << prefer;
    EXPECT_EQ(count(plain, "setp") + count(plain, "if_"), 0) << plain;
    // Either form counts as flow control here: a real if, or a predicate with conditional moves,
    // which suits sides that only move values.
    EXPECT_EQ(count(prefer, "setp") + count(prefer, "if_"), 1) << prefer;  // not the [flatten] one
}

TEST(Flow, AttributesA2_0ModelCannotFollowAreToldOnce) {
    // The outer loop runs twice and the inner one three times, so the branch is met six times
    // while unrolling. Each ignored attribute must still be reported once.
    const hlsl::Result r = Compile(
        "float4 main(float4 t : TEXCOORD0) : COLOR { float4 s = 0;\n"
        " for (int j = 0; j < 2; j++) [loop] for (int i = 0; i < 3; i++) [branch] if (t.x > i) s += t; return s; }",
        "ps_2_0");
    // An attribute the model cannot honour is not an error: the shader is still built, by
    // unrolling the loops and running both sides.
    ASSERT_TRUE(r.errors.empty()) << Errors(r);
    std::vector<std::string> warnings;
    for (const auto& d : r.diagnostics)
        if (d.severity == hlsl::Diagnostic::Severity::Warning) warnings.push_back(d.message);
    // Compared as a complete list, so a repeated message, another warning or a different order
    // fails.
    EXPECT_EQ(warnings, (std::vector<std::string>{"[loop] ignored: ps_2_0 unrolls every loop",
                                                  "[branch] ignored: ps_2_0 has no branches on computed values: both sides run"}));
}

TEST(Flow, WhatAModelCannotDoIsAnErrorThatSaysWhy) {
    // The message is only a part of the expected text, the words that give the reason.
    struct Bad {
        const char* target;
        const char* source;
        const char* message;
    };
    // The two 2_0 rows have a loop whose count is a uniform, which cannot be unrolled. A rep
    // counts to 255 at most, so 300 is refused under [loop]. tex2D needs the neighbouring pixels
    // for its gradient, but the while loop ends at a different pass for each, hence the divergent
    // gradient. The last row nests five loops where four are allowed.
    const Bad cases[] = {
        {"ps_2_0", "float n; float4 main(float4 t : TEXCOORD0) : COLOR { float4 s = 0; [loop] for (int i = 0; i < n; i++) s += t; return s; }",
         "needs ps_3_0"},
        {"vs_2_0",
         "float n; float4 main(float4 t : POSITION) : POSITION { float4 s = 0; for (int i = 0; i < n; i++) s += t; return s; }",
         "needs vs_3_0"},
        {"ps_3_0", "float4 main(float4 t : TEXCOORD0) : COLOR { float4 s = 0; [unroll] [loop] for (int i = 0; i < 4; i++) s += t; return s; }",
         "cannot both be given"},
        {"ps_3_0", "float4 main(float4 t : TEXCOORD0) : COLOR { float4 s = 0; [branch] for (int i = 0; i < 4; i++) s += t; return s; }",
         "is for if"},
        {"ps_3_0", "float4 main(float4 t : TEXCOORD0) : COLOR { float4 s = 0; [loop] for (int i = 0; i < 300; i++) s += t; return s; }",
         "at most 255"},
        {"ps_3_0",
         "sampler2D s; float4 main(float4 t : TEXCOORD0) : COLOR { float4 c = 0; float2 uv = t.xy; [loop] while (uv.x < 10) { uv *= 2; "
         "c += tex2D(s, uv); } return c; }",
         "divergent gradient"},
        {"ps_3_0",
         "float n; float4 main(float4 t : TEXCOORD0) : COLOR { float s = 0; [loop] for (int a = 0; a < n; a++) [loop] for (int b = 0; b < n; b++)"
         " [loop] for (int c = 0; c < n; c++) [loop] for (int d = 0; d < n; d++) [loop] for (int e = 0; e < n; e++) s += t.x; return s; }",
         "nest more than 4"},
    };
    std::string deep = "float4 main(float4 t : TEXCOORD0) : COLOR { float4 s = 0;";
    // 25 branches, one more than the limit, each with its own comparison value so that no two
    // conditions are equal.
    for (int i = 0; i < 25; ++i) deep += " [branch] if (t.x > " + std::to_string(i) + ") {";
    deep += " s = t;" + std::string(25, '}') + " return s; }";
    std::vector<Bad> all(std::begin(cases), std::end(cases));
    // The row keeps a pointer into deep, so the string must not be changed from here on and has to
    // outlive the loop.
    all.push_back({"ps_3_0", deep.c_str(), "nest more than 24"});
    for (const Bad& b : all) {
        SCOPED_TRACE(b.source);
        const hlsl::Result r = Compile(b.source, b.target);
        ASSERT_FALSE(r.errors.empty()) << r.assembly;
        // Only the first error is examined, so the reason has to come before whatever follows from
        // it.
        EXPECT_NE(r.errors[0].message.find(b.message), std::string::npos) << Errors(r);
        // The message must point at a line of the source; 0 would mean that it has no place in the
        // text.
        EXPECT_GT(r.errors[0].line, 0) << Errors(r);
    }
}

}  // namespace
}  // namespace shadertest
