// Opt-in settings of the stand-in read from the environment, for looking at the software device
// from a terminal. The program itself reads no environment; these only steer and watch the device.
//
//   STANDIN_FPS=SECONDS           every SECONDS (0.1 to 3600) print frames per second and frame-time
//                                 percentiles to standard error, and once more for the whole run at its
//                                 end (the process's exit, or the end of a harness run)
//   STANDIN_RASTER_THREADS=N      the rasterizer's threads (1 to 256, the calling one included)
//   STANDIN_SHADER_ISA=NAME       the shader kernels' instruction set (portable, avx2, avx512), for
//                                 comparing them; one the processor lacks is refused
//   STANDIN_SHADER_INTERPRETER=1  every shader runs on the interpreter
//   STANDIN_SHADER_JIT=0          pixel shaders run on the compiled steps, not as machine code of
//                                 their own (which is the default where the processor has AVX2)
//   STANDIN_PROGRAM=PATH          the program module the harness loads, in place of the built one
// They are read here and nowhere else.
#pragma once

#include "common/cpu.h"

namespace standin::d3d9 {

// The rasterizer's thread count for a new device: `chosen` when the harness chose one (not 0),
// else STANDIN_RASTER_THREADS, else 0 (one per core).
unsigned RasterizerThreadsOrEnvironment(unsigned chosen);

// The kernels' instruction set: the one STANDIN_SHADER_ISA names when the processor has it, else
// the widest it has. Told once on standard error when the name is unknown or cannot run.
cpu::Isa ShaderIsaFromEnvironment();

// STANDIN_SHADER_INTERPRETER=1 (told once when it is neither 0 nor 1).
bool InterpreterFromEnvironment();

// Unless STANDIN_SHADER_JIT=0 (told once when it is neither 0 nor 1).
bool JitFromEnvironment();

// STANDIN_PROGRAM, or null when unset.
const char* ProgramFromEnvironment();

// Counts one presented frame towards the STANDIN_FPS report.
void CountPresentedFrame();

// Prints the STANDIN_FPS line of the whole run, if it counted frames, and starts the next run's
// count afresh; at exit it is printed anyway.
void ReportTheWholeRun();

}  // namespace standin::d3d9
