// The one table of Direct3D 9 shader instructions (models 2.0 and 3.0). The assembler, the decoder and
// validator, the disassembler and the interpreter all read it; nothing else lists opcodes.
#pragma once

#include <cstdint>
#include <string>

namespace standin::shader {

// Shader models an instruction exists in, as a bit set.
enum Model : std::uint8_t {
    kVs2 = 1,
    kVs3 = 2,
    kPs2 = 4,
    kPs3 = 8,
    kVs = kVs2 | kVs3,
    kPs = kPs2 | kPs3,
    kAll = kVs | kPs,
    kFlowModels = kVs2 | kVs3 | kPs3,  // models with static flow control
    kSm3 = kVs3 | kPs3,
};

// Operand layout of an instruction beyond plain "destination, sources".
enum class Layout : std::uint8_t {
    Plain,    // [dst] src...
    Dcl,      // usage token, dst
    Def,      // dst, 4 raw floats
    DefI,     // dst, 4 int32
    DefB,     // dst, 1 bool DWORD
};

enum OpFlag : std::uint8_t {
    kFlow = 1,        // flow control
    kTexture = 2,     // samples a texture
    kCompare = 4,     // comparison code in opcode bits 16..18
    kScalarSrc = 8,   // one component of each source (replicate swizzle)
};

//  X(enum name, asm name, opcode, destinations, sources in SM2, sources in SM3, models, layout, flags,
//    matrix columns, matrix rows, slots, texture slot, mnemonic)
// A matrix instruction multiplies its first source, as a vector of `columns` components, by `rows`
// consecutive registers from its second source; other instructions have 0, 0.
// Slots: what the instruction takes of its model's instruction slots (Limits::slots), the same in
// every model; declarations take none. A texture slot instruction takes ps_2_0's texture slots
// (Limits::textureSlots) in place of arithmetic ones. The mnemonic is how assembly spells it before
// a comparison (if_gt) or modifier (_sat); it differs from the table name only where a comparison
// makes another opcode (ifc, breakc).
#define STANDIN_SHADER_OPCODES(X)                                                                                             \
    X(Nop, "nop", 0x00, 0, 0, 0, kAll, Plain, 0, 0, 0, 1, 0, "nop")                              /* nothing */                \
    X(Mov, "mov", 0x01, 1, 1, 1, kAll, Plain, 0, 0, 0, 1, 0, "mov")                              /* d = s0 */                 \
    X(Add, "add", 0x02, 1, 2, 2, kAll, Plain, 0, 0, 0, 1, 0, "add")                              /* d = s0 + s1 */            \
    X(Sub, "sub", 0x03, 1, 2, 2, kAll, Plain, 0, 0, 0, 1, 0, "sub")                              /* d = s0 - s1 */            \
    X(Mad, "mad", 0x04, 1, 3, 3, kAll, Plain, 0, 0, 0, 1, 0, "mad")                              /* d = s0 * s1 + s2 */       \
    X(Mul, "mul", 0x05, 1, 2, 2, kAll, Plain, 0, 0, 0, 1, 0, "mul")                              /* d = s0 * s1 */            \
    X(Rcp, "rcp", 0x06, 1, 1, 1, kAll, Plain, kScalarSrc, 0, 0, 1, 0, "rcp")                     /* d = 1 / s0 */             \
    X(Rsq, "rsq", 0x07, 1, 1, 1, kAll, Plain, kScalarSrc, 0, 0, 1, 0, "rsq")                     /* d = 1 / sqrt|s0| */       \
    X(Dp3, "dp3", 0x08, 1, 2, 2, kAll, Plain, 0, 0, 0, 1, 0, "dp3")                              /* d = s0.xyz . s1.xyz */    \
    X(Dp4, "dp4", 0x09, 1, 2, 2, kAll, Plain, 0, 0, 0, 1, 0, "dp4")                              /* d = s0 . s1 */            \
    X(Min, "min", 0x0A, 1, 2, 2, kAll, Plain, 0, 0, 0, 1, 0, "min")                                                           \
    X(Max, "max", 0x0B, 1, 2, 2, kAll, Plain, 0, 0, 0, 1, 0, "max")                                                           \
    X(Slt, "slt", 0x0C, 1, 2, 2, kVs, Plain, 0, 0, 0, 1, 0, "slt")                               /* d = s0 < s1 ? 1 : 0 */    \
    X(Sge, "sge", 0x0D, 1, 2, 2, kVs, Plain, 0, 0, 0, 1, 0, "sge")                               /* d = s0 >= s1 ? 1 : 0 */   \
    X(Exp, "exp", 0x0E, 1, 1, 1, kAll, Plain, kScalarSrc, 0, 0, 1, 0, "exp")                     /* d = 2^s0 */               \
    X(Log, "log", 0x0F, 1, 1, 1, kAll, Plain, kScalarSrc, 0, 0, 1, 0, "log")                     /* d = log2|s0| */           \
    X(Lit, "lit", 0x10, 1, 1, 1, kVs, Plain, 0, 0, 0, 1, 0, "lit")                               /* lighting coefficients */  \
    X(Dst, "dst", 0x11, 1, 2, 2, kVs, Plain, 0, 0, 0, 1, 0, "dst")                               /* distance vector */        \
    X(Lrp, "lrp", 0x12, 1, 3, 3, kAll, Plain, 0, 0, 0, 2, 0, "lrp")                              /* d = s0*(s1-s2) + s2 */    \
    X(Frc, "frc", 0x13, 1, 1, 1, kAll, Plain, 0, 0, 0, 1, 0, "frc")                              /* d = s0 - floor(s0) */     \
    X(M4x4, "m4x4", 0x14, 1, 2, 2, kAll, Plain, 0, 4, 4, 4, 0, "m4x4")                           /* 4 dp4 with s1..s1+3 */    \
    X(M4x3, "m4x3", 0x15, 1, 2, 2, kAll, Plain, 0, 4, 3, 3, 0, "m4x3")                           /* 3 dp4 */                  \
    X(M3x4, "m3x4", 0x16, 1, 2, 2, kAll, Plain, 0, 3, 4, 4, 0, "m3x4")                           /* 4 dp3 */                  \
    X(M3x3, "m3x3", 0x17, 1, 2, 2, kAll, Plain, 0, 3, 3, 3, 0, "m3x3")                           /* 3 dp3 */                  \
    X(M3x2, "m3x2", 0x18, 1, 2, 2, kAll, Plain, 0, 3, 2, 2, 0, "m3x2")                           /* 2 dp3 */                  \
    X(Call, "call", 0x19, 0, 1, 1, kFlowModels, Plain, kFlow, 0, 0, 1, 0, "call")                /* call l# */                \
    X(CallNz, "callnz", 0x1A, 0, 2, 2, kFlowModels, Plain, kFlow, 0, 0, 1, 0, "callnz")          /* call l# if b#/p0 */       \
    X(Loop, "loop", 0x1B, 0, 2, 2, kFlowModels, Plain, kFlow, 0, 0, 3, 0, "loop")                /* loop aL, i# */            \
    X(Ret, "ret", 0x1C, 0, 0, 0, kFlowModels, Plain, kFlow, 0, 0, 1, 0, "ret")                   /* end of a body */          \
    X(EndLoop, "endloop", 0x1D, 0, 0, 0, kFlowModels, Plain, kFlow, 0, 0, 2, 0, "endloop")                                    \
    X(Label, "label", 0x1E, 0, 1, 1, kFlowModels, Plain, kFlow, 0, 0, 1, 0, "label")             /* label l# */               \
    X(Dcl, "dcl", 0x1F, 0, 0, 0, kAll, Dcl, 0, 0, 0, 0, 0, "dcl")                                /* declaration */            \
    X(Pow, "pow", 0x20, 1, 2, 2, kAll, Plain, kScalarSrc, 0, 0, 3, 0, "pow")                     /* d = |s0|^s1 */            \
    X(Crs, "crs", 0x21, 1, 2, 2, kAll, Plain, 0, 0, 0, 2, 0, "crs")                              /* cross product */          \
    X(Sgn, "sgn", 0x22, 1, 3, 1, kVs, Plain, 0, 0, 0, 1, 0, "sgn")                               /* -1, 0, 1 */               \
    X(Abs, "abs", 0x23, 1, 1, 1, kAll, Plain, 0, 0, 0, 1, 0, "abs")                                                           \
    X(Nrm, "nrm", 0x24, 1, 1, 1, kAll, Plain, 0, 0, 0, 3, 0, "nrm")                              /* s0 / |s0.xyz| */          \
    X(SinCos, "sincos", 0x25, 1, 3, 1, kAll, Plain, kScalarSrc, 0, 0, 8, 0, "sincos")            /* d.x=cos, d.y=sin */       \
    X(Rep, "rep", 0x26, 0, 1, 1, kFlowModels, Plain, kFlow, 0, 0, 3, 0, "rep")                   /* rep i# */                 \
    X(EndRep, "endrep", 0x27, 0, 0, 0, kFlowModels, Plain, kFlow, 0, 0, 2, 0, "endrep")                                       \
    X(If, "if", 0x28, 0, 1, 1, kFlowModels, Plain, kFlow, 0, 0, 3, 0, "if")                      /* if b# / p0 */             \
    X(IfC, "ifc", 0x29, 0, 2, 2, kSm3, Plain, kFlow | kCompare, 0, 0, 3, 0, "if")                /* if_gt s0, s1 */           \
    X(Else, "else", 0x2A, 0, 0, 0, kFlowModels, Plain, kFlow, 0, 0, 1, 0, "else")                                             \
    X(EndIf, "endif", 0x2B, 0, 0, 0, kFlowModels, Plain, kFlow, 0, 0, 1, 0, "endif")                                          \
    X(Break, "break", 0x2C, 0, 0, 0, kSm3, Plain, kFlow, 0, 0, 1, 0, "break")                                                 \
    X(BreakC, "breakc", 0x2D, 0, 2, 2, kSm3, Plain, kFlow | kCompare, 0, 0, 3, 0, "break")       /* break_gt s0, s1 */        \
    X(MovA, "mova", 0x2E, 1, 1, 1, kVs, Plain, 0, 0, 0, 1, 0, "mova")                            /* a0 = round(s0) */         \
    X(DefB, "defb", 0x2F, 0, 0, 0, kFlowModels, DefB, 0, 0, 0, 0, 0, "defb")                                                  \
    X(DefI, "defi", 0x30, 0, 0, 0, kFlowModels, DefI, 0, 0, 0, 0, 0, "defi")                                                  \
    X(TexKill, "texkill", 0x41, 1, 0, 0, kPs, Plain, 0, 0, 0, 1, 1, "texkill")                   /* discard if any < 0 */     \
    X(TexLd, "texld", 0x42, 1, 2, 2, kPs, Plain, kTexture, 0, 0, 1, 1, "texld")                  /* also texldp, texldb */    \
    X(ExpP, "expp", 0x4E, 1, 1, 1, kVs, Plain, kScalarSrc, 0, 0, 1, 0, "expp")                                                \
    X(LogP, "logp", 0x4F, 1, 1, 1, kVs, Plain, kScalarSrc, 0, 0, 1, 0, "logp")                                                \
    X(Def, "def", 0x51, 0, 0, 0, kAll, Def, 0, 0, 0, 0, 0, "def")                                                             \
    X(Cmp, "cmp", 0x58, 1, 3, 3, kPs, Plain, 0, 0, 0, 1, 0, "cmp")                               /* s0 >= 0 ? s1 : s2 */      \
    X(Dp2Add, "dp2add", 0x5A, 1, 3, 3, kPs, Plain, 0, 0, 0, 1, 0, "dp2add")                      /* s0.xy . s1.xy + s2 */     \
    X(Dsx, "dsx", 0x5B, 1, 1, 1, kPs3, Plain, 0, 0, 0, 1, 0, "dsx")                              /* d/dx */                   \
    X(Dsy, "dsy", 0x5C, 1, 1, 1, kPs3, Plain, 0, 0, 0, 1, 0, "dsy")                              /* d/dy */                   \
    X(TexLdD, "texldd", 0x5D, 1, 4, 4, kPs3, Plain, kTexture, 0, 0, 1, 1, "texldd")              /* explicit gradients */     \
    X(SetP, "setp", 0x5E, 1, 2, 2, kSm3, Plain, kCompare, 0, 0, 1, 0, "setp")                    /* p0 = s0 cmp s1 */         \
    X(TexLdL, "texldl", 0x5F, 1, 2, 2, kSm3, Plain, kTexture, 0, 0, 1, 1, "texldl")              /* lod = coord.w */          \
    X(BreakP, "breakp", 0x60, 0, 1, 1, kSm3, Plain, kFlow, 0, 0, 1, 0, "breakp")                 /* break if p0 */

enum class Op : std::uint16_t {
#define STANDIN_OP_ENUM(e, name, code, d, s2, s3, models, layout, flags, columns, rows, slots, texSlot, mnemonic) e = code,
    STANDIN_SHADER_OPCODES(STANDIN_OP_ENUM)
#undef STANDIN_OP_ENUM
};

struct OpInfo {
    Op op;
    const char* name;
    std::uint16_t opcode;
    std::uint8_t destinations;
    std::uint8_t sourcesSm2;
    std::uint8_t sourcesSm3;
    std::uint8_t models;  // Model bits
    Layout layout;
    std::uint8_t flags;   // OpFlag bits
    std::uint8_t matrixColumns;  // components of each dot product of a matrix instruction, else 0
    std::uint8_t matrixRows;     // registers read from the second source by a matrix instruction, else 0
    std::uint8_t slots;          // instruction slots it takes (0: a declaration)
    bool textureSlot;            // counted against ps_2_0's texture slots rather than its arithmetic ones
    const char* mnemonic;        // its assembly spelling before a comparison or modifier ("if" for ifc)

    int Sources(bool sm3) const { return sm3 ? sourcesSm3 : sourcesSm2; }
};

// Null for an opcode the table does not hold.
const OpInfo* FindOp(std::uint32_t opcode);
// Null for an unknown name; exact table names only ("ifc", "texld"), the assembler maps suffixed forms.
const OpInfo* FindOpByName(const char* name);
const OpInfo& InfoOf(Op op);
// Every entry, for tests and tools that walk the table.
const OpInfo* AllOps(int* count);

// Special tokens of the stream.
constexpr std::uint32_t kEndToken = 0x0000FFFF;
constexpr std::uint32_t kCommentOpcode = 0xFFFE;

// Comparison codes of ifc, breakc and setp (opcode token bits 16..18).
enum class Compare : std::uint8_t { Gt = 1, Eq = 2, Ge = 3, Lt = 4, Ne = 5, Le = 6 };
// How assembly spells an instruction with its opcode token's control bits: "if_gt", "texldp", "mov".
// Modifiers (_sat, _pp) are the caller's.
std::string Mnemonic(const OpInfo& info, std::uint32_t control);
// The row a mnemonic names (without modifiers), with the control bits it implies: "if_gt" is ifc with
// Compare::Gt, "texldb" texld with kTexLdBias. Null for a mnemonic no row has; a comparison the
// row does not take, or an instruction that needs one written without it, finds no row either.
const OpInfo* FindOpByMnemonic(const std::string& base, int compare, std::uint32_t* control);

// "gt", "eq", ... or null for a code outside 1..6.
const char* CompareName(int code);
int CompareFromName(const char* name);  // 0 when unknown

// texld flags (opcode token bits 16..23).
constexpr std::uint32_t kTexLdProject = 1;
constexpr std::uint32_t kTexLdBias = 2;

}  // namespace standin::shader
