// Which instruction set the software device's own code runs: the shader kernels, the rasterizer's
// lane loops, the set-up's plane and projection arithmetic and the shader JIT all ask here, so that
// one switch moves them together. Every path gives the same bits; the choice is only speed.
#pragma once

#include <cstdint>

namespace standin::cpu {

// Widening order: each set includes the one before it.
enum class Isa : std::uint8_t { Portable, Avx2, Avx512 };

const char* Name(Isa isa);  // "portable", "avx2", "avx512"

// The processor, and this build, can run `isa` (Portable always).
bool Has(Isa isa);

// The widest set the processor has.
Isa Widest();

// The widest set the code uses: Widest() unless a test capped it with UseAtMost.
Isa Running();

// Code written for `isa` may run now: the processor has it and no cap is below it.
inline bool Runs(Isa isa) { return Has(isa) && isa <= Running(); }

// For tests that hold the paths to each other: code from now on uses nothing wider than `isa`
// (Portable: plain code everywhere). UseWidest lifts the cap.
void UseAtMost(Isa isa);
void UseWidest();
// Whether a test capped the sets (then Running() rules over any choice from the environment).
bool Capped();

}  // namespace standin::cpu
