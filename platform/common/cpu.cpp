/*
 * Decides which instruction set the code may use. Processor features are detected once and kept
 * for the life of the process, while a single atomic cap can lower the answer at run time. Running
 * combines the two by taking the narrower, so a cap above what the processor has changes nothing.
 */
#include "common/cpu.h"

#include <atomic>

namespace standin::cpu {
namespace {

std::atomic<int> cap{-1};  // -1: none

bool Detect(Isa isa) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    switch (isa) {
    case Isa::Avx2: return __builtin_cpu_supports("avx2");
#if defined(__x86_64__)
    case Isa::Avx512: return __builtin_cpu_supports("avx512f");
#endif
    // A 32-bit x86 build has no Avx512 case, so that set lands here and is reported as missing.
    default: return isa == Isa::Portable;
    }
#else
    return isa == Isa::Portable;
#endif
}

}  // namespace

const char* Name(Isa isa) {
    switch (isa) {
    case Isa::Avx2: return "avx2";
    case Isa::Avx512: return "avx512";
    default: return "portable";
    }
}

bool Has(Isa isa) {
    static const bool avx2 = Detect(Isa::Avx2);
    static const bool avx512 = Detect(Isa::Avx512);
    return isa == Isa::Avx2 ? avx2 : isa == Isa::Avx512 ? avx512 : isa == Isa::Portable;
}

Isa Widest() { return Has(Isa::Avx512) ? Isa::Avx512 : Has(Isa::Avx2) ? Isa::Avx2 : Isa::Portable; }

Isa Running() {
    const int capped = cap.load(std::memory_order_relaxed);
    const Isa widest = Widest();
    // The enum grows with width: a cap of 1 (Avx2) where the widest is 2 (Avx512) gives Avx2, and
    // a cap of 2 where the widest is 1 also gives Avx2.
    return capped >= 0 && Isa(capped) < widest ? Isa(capped) : widest;
}

void UseAtMost(Isa isa) { cap = int(isa); }
void UseWidest() { cap = -1; }
bool Capped() { return cap.load(std::memory_order_relaxed) >= 0; }

}  // namespace standin::cpu
