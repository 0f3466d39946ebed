// A shader decoded once from its token stream: the validated instruction list and the facts the
// device needs (declared inputs and outputs with their semantics, samplers, local constants).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "d3d9/shader/opcodes.h"
#include "d3d9/shader/tokens.h"

namespace standin::shader {

// Why a token stream was refused. Tests assert the id, people read the text.
#define STANDIN_SHADER_ERRORS(X)                                                            \
    X(None, "no error")                                                                     \
    X(NullStream, "no token stream was given")                                              \
    X(Truncated, "the stream ends before its end token")                                    \
    X(BadVersion, "the first token is not a shader version")                                \
    X(UnsupportedVersion, "only vs_2_0, vs_3_0, ps_2_0 and ps_3_0 are supported")           \
    X(BadComment, "malformed comment token")                                                \
    X(CommentTooLong, "a comment runs past the end of the stream")                          \
    X(UnknownOpcode, "unknown opcode")                                                      \
    X(OpcodeNotInModel, "instruction not available in this shader model")                   \
    X(BadInstructionToken, "reserved bits set in an instruction token")                     \
    X(BadLength, "the instruction length field does not match its operands")                \
    X(BadParameterToken, "malformed parameter token")                                       \
    X(BadRegisterType, "register type not allowed here")                                    \
    X(RegisterOutOfRange, "register number out of range for this shader model")             \
    X(BadModifier, "modifier not allowed here")                                             \
    X(BadWriteMask, "write mask not allowed here")                                          \
    X(BadSwizzle, "swizzle not allowed here")                                               \
    X(BadRelativeAddress, "relative addressing not allowed here")                           \
    X(BadPredicate, "malformed predicate")                                                  \
    X(BadComparison, "unknown comparison code")                                             \
    X(BadDeclaration, "malformed declaration")                                              \
    X(DuplicateDeclaration, "register declared twice")                                      \
    X(UndeclaredRegister, "register used without a declaration")                            \
    X(BadFlowControl, "unbalanced or misplaced flow-control instruction")                   \
    X(TooDeeplyNested, "flow control nested too deeply")                                    \
    X(UndefinedLabel, "call to a label that is not defined")                                \
    X(DuplicateLabel, "label defined twice")                                                \
    X(MissingPosition, "a vertex shader must write its position")

enum class ErrorId : std::uint8_t {
#define STANDIN_ERROR_ENUM(id, text) id,
    STANDIN_SHADER_ERRORS(STANDIN_ERROR_ENUM)
#undef STANDIN_ERROR_ENUM
};

const char* ErrorText(ErrorId id);
const char* ErrorName(ErrorId id);

struct Error {
    ErrorId id = ErrorId::None;
    std::size_t token = 0;  // index of the token where the problem was found
    std::string detail;     // e.g. the opcode name or register
    std::string Message() const;  // "<text> at token N (<detail>)"
};

struct Source {
    RegType type = RegType::Temp;
    std::uint16_t index = 0;
    std::uint8_t swizzle = kIdentitySwizzle;
    SrcMod modifier = SrcMod::None;
    bool relative = false;
    RegType relType = RegType::Addr;  // a0 or aL
    std::uint8_t relComponent = 0;
};

struct Dest {
    RegType type = RegType::Temp;
    std::uint16_t index = 0;
    std::uint8_t mask = kFullMask;
    bool saturate = false;
    bool partial = false;
    bool centroid = false;
    bool relative = false;  // o[aL] in vs_3_0
    RegType relType = RegType::Loop;
    std::uint8_t relComponent = 0;
};

struct Instruction {
    Op op = Op::Nop;
    std::uint8_t control = 0;    // comparison (ifc, breakc, setp) or texld flags
    bool predicated = false;
    bool hasDest = false;
    std::uint8_t sourceCount = 0;
    Source predicate;            // when predicated
    Dest dest;
    Source src[4];
    std::int32_t match = -1;     // if/ifc -> else or endif, else -> endif, loop/rep -> endloop/endrep,
                                 // endloop/endrep -> loop/rep, call/callnz -> label
    std::int32_t end = -1;       // if/ifc -> endif
    std::uint32_t token = 0;     // index of the opcode token in the stream
    // dcl: the declaration token; def/defi/defb: the raw value DWORDs.
    std::uint32_t dclToken = 0;
    std::uint32_t value[4] = {0, 0, 0, 0};
};

struct Semantic {
    std::uint8_t usage = 0;
    std::uint8_t index = 0;
    bool operator==(const Semantic& o) const { return usage == o.usage && index == o.index; }
};

// The register files' sizes: the most any shader model has (each model's own are its Limits).
constexpr int kTempRegisters = 32;     // r#
constexpr int kInputRegisters = 16;    // v#
constexpr int kIntConstants = 16;      // i#
constexpr int kBoolConstants = 16;     // b#
constexpr int kSamplerRegisters = 16;  // s#

// Register slots of the interpreter's input file: v0..v15 are 0..15, ps_2_0 t0..t7 are 16..23.
constexpr int kInputSlots = 24;
constexpr int kTexCoordInputSlot = kInputRegisters;
// Output slots of a vertex shader: vs_3_0 o0..o11 are 0..11; before 3.0 oPos 0, oD0 1, oD1 2,
// oT0..oT7 3..10, oFog 11, oPts 12.
constexpr int kOutputSlots = 16;
int OutputSlot(bool sm3, RegType type, int index);

struct InputDecl {
    int slot;        // interpreter input slot
    RegType type;    // Input or Texture
    int index;
    Semantic semantic;
    std::uint8_t mask;
    bool centroid;
};

struct OutputDecl {
    int slot;        // interpreter output slot
    Semantic semantic;
    std::uint8_t mask;  // components written by the shader
};

struct SamplerDecl {
    int index;
    TextureType type;
};

struct FloatDef {
    int index;
    float value[4];
};
struct IntDef {
    int index;
    std::int32_t value[4];
};
struct BoolDef {
    int index;
    bool value;
};

// Register file sizes of a model, and its instruction slots (what each instruction takes is the
// opcode table's): `slots` for all instructions, or, where `textureSlots` is not 0 (ps_2_0), for the
// arithmetic ones, the texture instructions counting against `textureSlots`.
struct Limits {
    int temps, inputs, consts, ints, bools, samplers, textures, outputs, colorOutputs, labels;
    int slots, textureSlots;
};

struct Program {
    bool pixel = false;
    int major = 0, minor = 0;
    std::size_t tokenCount = 0;   // tokens up to and including the end token
    Limits limits{};

    std::vector<Instruction> code;  // executable instructions, without dcl/def and comments
    int mainEnd = 0;                // main body is code[0, mainEnd)
    struct Subroutine {
        int label;
        int begin, end;  // code[begin, end) up to its ret
    };
    std::vector<Subroutine> subroutines;

    std::vector<InputDecl> inputs;     // declared inputs
    std::vector<OutputDecl> outputs;   // vertex outputs: declared (vs_3_0) or written (vs_2_0)
    std::vector<SamplerDecl> samplers;
    std::vector<FloatDef> floatDefs;
    std::vector<IntDef> intDefs;
    std::vector<BoolDef> boolDefs;
    // Per register: index into floatDefs / intDefs / boolDefs, or -1 when the application's value holds.
    std::vector<std::int16_t> floatDefSlot, intDefSlot, boolDefSlot;

    int tempsUsed = 0;           // highest r# + 1
    std::uint8_t colorOutputsWritten = 0;  // bit n: oCn written
    bool usesTexKill = false;
    bool writesDepth = false;
    bool usesDerivatives = false;   // dsx/dsy or implicit-LOD texture reads
    bool usesFlowControl = false;
    bool usesVPos = false, usesVFace = false;
    // Pixel shaders: per input slot, the components (bit c) the colour, the depth or a texkill may
    // depend on; what the others hold changes nothing. Every component read, where flow control
    // makes the program too hard to follow.
    std::uint8_t liveInputs[kInputSlots] = {};

    bool IsSm3() const { return major == 3; }
    TextureType SamplerType(int index) const;  // Unknown when not declared
    const Subroutine* FindSubroutine(int label) const;
};

Limits LimitsOf(bool pixel, int major);

// The deepest nesting of if blocks and of loop and rep blocks the validator accepts; the interpreter
// keeps a frame for each level.
constexpr int kMaxIfDepth = 24;
constexpr int kMaxLoopDepth = 4;

// CreateVertexShader, CreatePixelShader and D3DXGetShaderConstantTable get no length: they walk a
// stream up to its end token, and give up after this many tokens.
constexpr std::size_t kMaxStreamTokens = std::size_t(1) << 20;

// Decodes and validates the stream tokens[0 .. maxTokens). The stream ends at its end token, which must
// lie within maxTokens; nothing past it, nor past maxTokens, is read. A caller with no known size passes
// the most it is prepared to walk. Returns false with `error` filled when the stream is refused.
bool Decode(const std::uint32_t* tokens, std::size_t maxTokens, Program& program, Error& error);

// Fills program.liveInputs (Decode does, for a program it accepts).
void FindLiveInputs(Program& program);

// The first stage of Decode: every instruction of the stream in order, dcl and def included, each
// checked for its own encoding (operand tokens, register types and ranges, modifiers) but not yet
// against the others. Shared by Decode and Disassemble.
bool ParseStream(const std::uint32_t* tokens, std::size_t maxTokens, bool& pixel, int& major, int& minor,
                 std::vector<Instruction>& all, std::size_t& tokenCount, Error& error);

// Assembly names of registers, from one table that the disassembler and the assembler share. A fixed
// name ("oPos", "vFace", "aL") stands for one register, a prefix ("r", "oT") is followed by its number.
// Text of a register: "r3", "oPos", "oT2", "o2", "vFace", "aL", ...
std::string RegisterText(RegType type, int index, bool pixel, bool sm3);
// The register a fixed name stands for in a shader of the stage (compared without case), if any.
bool RegisterOfFixedName(const std::string& name, bool pixel, RegType& type, int& index);
// The register type a numbered name's prefix stands for in a shader of the stage (compared without case).
bool RegisterTypeOfPrefix(const std::string& prefix, bool pixel, RegType& type);
// "position", "texcoord", ... or null.
const char* UsageName(int usage);

// Text of the shader in the assembler's syntax (one instruction per line, comments skipped), or
// false with `error` when the stream does not parse.
bool Disassemble(const std::uint32_t* tokens, std::size_t maxTokens, std::string& text, Error& error);

}  // namespace standin::shader
