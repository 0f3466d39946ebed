// Shaders compiled once, when the shader object is made, into a list of steps: each step is a
// function specialised for its operation and operand kinds, working in place on the register
// storage (inputs are read where the rasterizer left them, outputs are written where the device
// reads them), with swizzles, write masks and def constants resolved at compile time. Each step
// exists once per instruction set (portable, AVX2, AVX-512); the best one the CPU has is chosen at
// run time. The results are the interpreter's to the bit: the same operations in the same order,
// no fused multiply-add, the same code for the transcendental parts (vector_math.inc).
//
// Flow control on constants (if b#, loop, rep, call, callnz b#) compiles too: Bind walks it with the
// draw's constants, as the interpreter would, into the list of steps to run. Programs with
// conditions per lane (ifc, if p0, break, breakc, breakp, callnz p0, setp, predication) or relative
// addressing (mova, c[a0], c[aL], v[aL], o[aL]) run their flow control on a small runner that keeps
// the interpreter's lane masks and budget: straight runs at the top level still run step by step
// over many blocks; inside a branch or loop a step runs as it stands while every lane is active and
// otherwise keeps the inactive lanes' old values.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/cpu.h"
#include "d3d9/shader/execute.h"

namespace standin::shader {

using cpu::Isa;
// The widest set the processor has, or the one STANDIN_SHADER_ISA names.
Isa BestIsa();

// Program-time facts about the kernel's registers; see kernel_steps.h.
struct KernelStep;
struct KernelScalar;
struct KernelOp;
class JitCode;

class Kernel {
public:
    // Null only when the instruction set is not available.
    static std::unique_ptr<Kernel> Compile(const Program& program, Isa isa = BestIsa());
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    const Program& Source() const { return program_; }
    Isa InstructionSet() const { return isa_; }
    const JitCode* Jit() const { return jit_.get(); }  // null where the code generator is off or does not apply

private:
    Kernel(const Program& program, Isa isa);
    static void GenerateFlow(Kernel& k);  // code for a kernel the runner would run
    friend struct KernelAccess;
    const Program& program_;  // outlives the kernel: both belong to the shader object
    Isa isa_;
    std::vector<KernelStep> steps_;
    std::vector<KernelScalar> scalars_;  // constant components the steps read, in their order
    std::uint8_t outputsWritten_[kOutputSlots] = {};  // component mask per output slot
    struct Run {
        std::uint16_t first, count;  // in Lanes of VertexLanes::outputs, or of the temporaries
    };
    std::vector<Run> unwritten_;  // vertex outputs no step writes, merged into runs
    std::vector<Run> zeroed_;     // components of temporaries that may be read before they are written
    std::vector<std::uint8_t> slots_;  // register slots the steps name
    bool flow_ = false;                 // the steps run in the order Bind finds
    std::vector<std::int32_t> stepOf_;  // flow: step of each instruction, -1 for none
    std::size_t prologue_ = 0;          // flow: steps before the first instruction's
    std::size_t epilogue_ = 0;          // flow: first step after the last instruction's
    // Conditions per lane: the runner's instructions (one per instruction of the program) and the
    // main body cut into straight runs and the flow control between them.
    bool dynamic_ = false;
    bool relativeConstants_ = false;  // Bind copies the constant file for the gathers
    bool forwardedColor_ = false;     // the last move into oC0 is folded into the steps before it
    std::vector<KernelOp> ops_;
    struct Segment {
        std::int32_t begin, end;  // instructions
        bool straight;            // no flow control, predication nor relative destination
    };
    std::vector<Segment> segments_;
    std::unique_ptr<JitCode> jit_;  // straight pixel programs, unless the code generator is off
};

// The most constant components a binding holds; a program reading more reads them from a copy of
// the constant file, component by component.
constexpr int kMaxKernelScalars = 512;

// What a draw fixes for a kernel: the constant values it reads and how each sampler is read.
// Cheap to make (once per draw), self-contained, read-only while the draw shades: worker threads
// may share one.
struct BoundKernel {
    const Kernel* kernel = nullptr;
    std::uint64_t binding = 0;  // a number Bind gives each binding, never the same twice
    const TextureSampler* sampler = nullptr;
    SamplerFacts samplers[kSamplerRegisters];
    int scalarCount = 0;
    float scalars[kMaxKernelScalars];
    std::vector<std::uint16_t> trace;  // flow control: the steps to run, in order (kept between draws)
    // Conditions per lane: the integer and boolean constants the runner reads, and the float
    // constant file when some read is relatively addressed (kept between draws).
    std::int32_t ints[kIntConstants][4] = {};
    bool bools[kBoolConstants] = {};
    std::vector<float> constants;
    bool jit = false;  // the kernel's generated code runs this binding
};

void Bind(const Kernel& kernel, const ConstantRegisters& constants, const TextureSampler* sampler, BoundKernel& bound);

// True when every lane's result depends on that lane's inputs alone: no derivatives of registers,
// no sampler whose level of detail needs them. The rasterizer may then shade lanes of different
// primitives together.
bool LanesIndependent(const BoundKernel& bound);

// As RunVertexShader, for the bound kernel's program. Reentrant. Only the output slots in `outputs`
// (bit o: slot o) are sure to be right; a caller that reads a few of them saves clearing the rest.
void RunVertexKernel(const BoundKernel& bound, int count, VertexLanes& io, std::uint32_t outputs = ~0u);
// As RunPixelShader, for the bound kernel's program. Reentrant. Each thread works out where the
// registers live once for a run of calls with the same binding and linkage: the linkage must not
// change while its binding is in use.
void RunPixelKernel(const BoundKernel& bound, const Linkage& linkage, const PixelBatch& batch, PixelOutput& out);
// The same for `count` batches of one draw (the same varyingCount and saturated), batches[i] into
// outs[i], each step run over up to kMaxPixelBatches of them before the next.
constexpr int kMaxPixelBatches = 16;
void RunPixelKernels(const BoundKernel& bound, const Linkage& linkage, const PixelBatch* const* batches,
                     PixelOutput* const* outs, int count);

// The instruction set shader objects made from now on compile for: BestIsa() unless a test capped
// the sets (cpu::UseAtMost), then the widest one within the cap.
Isa KernelIsa();

// Off: shader objects made from now on run on the interpreter (tests compare the two). On by
// default unless STANDIN_SHADER_INTERPRETER=1 is in the environment.
void SetKernelsEnabled(bool enabled);
bool KernelsEnabled();

}  // namespace standin::shader
