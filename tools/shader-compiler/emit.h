// From the graph to assembly: only what reaches an output is kept, operations are scheduled operands
// first, and temporaries are given out per component so that small shaders stay small. Operands whose
// components lie in different registers are gathered with masked moves first. With flow control,
// each block's nodes are scheduled before the first of its steps that needs them, and a value a
// loop reads from before it lives to the loop's end.
//
// The emitter: one class, its work in files by job:
//   emit.cpp               the run, what is used and the order of a program without flow control
//   emit_flow.cpp          flow control: blocks, their order, loops' and ifs' registers, phis
//   emit_registers.cpp     register allocation: uniforms and samplers, the signature, literal
//                          constants (def) and temporaries
//   emit_instructions.cpp  instruction selection: operands and the instructions of each operation
//   emit_table.cpp         the line table, the slot count against the model's limits and the
//                          constant table
#pragma once

#include <array>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "d3d9/shader/program.h"
#include "ir.h"

namespace standin::hlsl::emitting {

namespace ctab = standin::constants;

struct EmitError {};

const char kLetters[] = "xyzw";

// A register: its type and number, named (as the disassembler names it) when the text is written.
struct Reg {
    shader::RegType type = shader::RegType::Temp;
    int index = -1;  // -1: none yet
    bool Valid() const { return index >= 0; }
    bool operator==(const Reg& o) const { return type == o.type && index == o.index; }
    bool operator!=(const Reg& o) const { return !(*this == o); }
};

// Where a node's result lives: a register and, per component, its position there.
struct Loc {
    Reg reg;          // r3, v0, c4, t1, oPos, ...
    char kind = 0;    // 'r' temp, 'v' input, 'c' constant, 'o' output
    int temp = -1;    // temp number when kind == 'r'
    int pos[4] = {0, 1, 2, 3};
};


std::string Float(float f);

class Emitter {
public:
    Emitter(const Shader& sh, Diagnostics& diag) : sh_(sh), diag_(diag), where_(sh.entry) {
        limits_ = shader::LimitsOf(sh.pixel, sh.major);
        flow_ = sh.graph.blocks.size() > 1;
    }

    bool Run(std::string& text, int& slots, std::vector<ctab::Constant>& table);

private:
    // An entry of a program with flow control: a computation or a step.
    enum class ItemKind { Compute, IfBegin, Else, EndIf, LoopBegin, EndLoop, Break, Assign, Kill };
    struct Entry {
        ItemKind kind;
        Node* n;
        const Step* step;
        int run = -1;  // Assign: steps that follow one another in a block write their phis together
        int predicate = 0;  // IfBegin: 1 when it is a setp whose sides are predicated moves; Assign: 1 p0, 2 !p0
    };

    [[noreturn]] void Fail(const std::string& message);

    // >> What is used

    void Visited(Node* n);

    // Values that need no instruction: constants, registers of the signature and of uniforms, and
    // phis, which their Assign steps write.
    static bool Free(const Node* n);

    Comp Resolve(Comp c) const;

    void Collect();

    // >> Flow control

    // Marks the live steps of block `b`; whether there are any. A loop lives by what it writes,
    // and then its breaks with it.
    bool Mark(int b, bool inLiveLoop);

    static void StepOperands(const Step& st, std::vector<Comps>& out);

    bool HasLiveSteps(int b) const;

    // Pixels that take different paths cannot share gradients: a texture read with implicit
    // gradients, or ddx/ddy, must not be where the pixels of a quad may part. A block is divergent
    // when its if tests a value that varies from pixel to pixel, or its loop breaks on one.
    void Divergence();

    Node* R(Node* n) const;

    // Puts the nodes that `c` needs, and that belong in block `b` or around it, in the program;
    // those of blocks inside `b` come with their own steps, and those that read a phi not yet
    // written wait for the steps that write it.
    void Need(Comp c, int b, std::set<Node*>& visited, std::set<Node*>& waiting);

    void Pull(const Step& st, int b, std::set<Node*>& visited, std::set<Node*>& waiting);

    void Program(int b);

    // An if whose sides only write phis from values computed before it is shorter predicated:
    // setp (one slot) in place of if_comp, else and endif (five).
    void Predicate(std::size_t begin);

    void AvailableIn(int block);

    // The program in order, and each value's last use: a value from before a loop that the loop
    // reads lives to the loop's end, since the next iteration reads it again.
    void Linearize();

    static std::vector<Comp> ItemOperands(const Entry& it);

    // The i# register of a loop's count, start and step, defined once for every loop that has them.
    int IntegerRegister(const std::array<int, 3>& value);

    // How many times each value is read, by instructions, outputs, kills and live steps.
    std::map<const Node*, int> Readers() const;

    // for (int i = 0; i < n; i++) with n a uniform int that nothing else reads: n goes to an i#
    // register, which rep and loop count by themselves (D3DX sets an int there as (n, 0, 1, 0)).
    void UniformCounts();

    // An if on a bool uniform tests its b# register (`if b#`) when nothing reads it as a number.
    void BoolConditions();

    // A vertex shader's uniform array read at the counter of the loop around it reads c[aL + n],
    // and the loop becomes `loop aL`, whose register counts as the counter does.
    void LoopRegisterReads();

    void Item(int k);

    // The Assign steps of a run write their phis together: each variable's phis share a register,
    // and one move writes the components whose values lie in one register. A phi that the run
    // both writes and reads is read from a copy taken first.
    void Run(int k);

    // A phi's register: with the other phis of its variable, side by side.
    void AllocatePhi(Node* phi);

    void FreeExtended(int k);

    // >> Uniforms and samplers

    int ConstRegisters() const { return limits_.consts; }

    void AllocateUniforms();

    // >> Scheduling and liveness

    static std::pair<Node*, int> Key(Comp c) { return {c.n, c.c}; }

    void Schedule();

    // >> Registers of the signature

    static std::string Mask(int width) { return width >= 4 ? "" : "." + std::string(kLetters, std::size_t(width)); }

    void AssignInputsAndOutputs();

    void Header();

    // >> Constants of the code (def)

    int NewLiteralRegister();

    // A c# register holding `values` somewhere; the positions of each value in it.
    int Literal(const std::vector<float>& values, std::vector<int>& positions);
    // A whole register of four values in order (the sincos constants).
    int LiteralVector(const float (&v)[4]);

    // >> Temporaries

    int Allocate(Node* n, int width, bool fixed, const std::set<int>& avoid);
    void Release(const Loc& loc, int width);

    // >> Operands

    // Location of one component of a value.
    void Where(Comp c, Reg& reg, int& pos, char& kind);
    // The register's name in this shader's model ("" for none).
    std::string Text(const Reg& r) const {
        return r.Valid() ? shader::RegisterText(r.type, r.index, sh_.pixel, sh_.major == 3) : std::string();
    }

    // Registers an instruction may read of each kind (the models' read ports): one c# (two in
    // ps_2_0), one v# and one t#.
    struct Ports {
        std::vector<Reg> constants, inputs;
    };
    bool PortFree(const Ports& p, char kind, const Reg& reg) const;
    static void TakePort(Ports& p, char kind, const Reg& reg);

    // Source text for `slots` (a component per swizzle slot, or none); gathers the components into a
    // scratch register when they are not all in one register, or when a read port is taken.
    std::string Source(const Operand& o, const std::vector<int>& slotComp, Ports& ports, std::vector<Loc>& scratch,
                       bool identity = false, bool temporaryOnly = false);

    // float4(v.xyz, 1) with v in a temporary whose w is free: the constants are moved into the free
    // components of v's own register, and that register is the operand.
    bool FillInPlace(const Operand& o, const std::vector<int>& slotComp, std::string& text);

    // The def register holding an operand's constant components, and their positions in it.
    void LiteralSource(const Operand& o, const std::vector<int>& slotComp, Reg& reg, int (&pos)[4]);

    // A source whose components are known to lie in one register (or to be constants).
    std::string SourceInOne(const Operand& o, const std::vector<int>& slotComp);

    static std::string SwizzleText(const int (&pos)[4]);

    // >> Instructions

    // Writes an instruction: `predicate`, the mnemonic of `op` with the comparison or texld flags in
    // `control`, then `rest` (modifiers and operands: "_sat r0, r1"); its slots are the opcode
    // table's.
    void Line(shader::Op op, const std::string& rest, std::uint32_t control = 0, const std::string& predicate = "");

    std::string MaskText(const Loc& loc, int width) const;

    // The instruction of a component-wise operation (Nop for the others).
    static shader::Op Opcode(Op op);

    bool CanShareRegister(const Node* n) const;

    void FreeDying(Node* n, std::set<std::pair<Node*, int>>& freed);

    void Instruction(Node* n);

    Node* ZeroNode();

    void Outputs();

    void Kills();

    void KillOne(const Operand& k);

    void CheckLimits();

    // >> The constant table

    void Table(std::vector<ctab::Constant>& table);

    static ctab::Type TypeOf(const Type& t, bool rowMajor);

    const Shader& sh_;
    Diagnostics& diag_;
    Pos where_;  // what the shader as a whole does not fit is reported at its entry function
    // Flow control: the program as computations and steps in order.
    bool flow_ = false;
    std::vector<Entry> items_;
    std::set<Node*> seen_, emitted_, available_;
    std::set<const Step*> liveSteps_;
    std::vector<Comps> stepRoots_;
    std::map<int, std::vector<std::pair<Node*, int>>> dyingAt_;  // lives a loop made longer, by their end
    std::map<Node*, std::string> runCopies_;
    std::map<int, std::vector<Node*>> phiGroups_, phisOf_;
    int runs_ = 0;
    std::vector<Loc> runScratch_;
    std::deque<Node> copyNodes_;
    std::vector<std::pair<int, std::array<int, 3>>> intDefs_;  // i# and its count, start and step
    std::set<const Node*> loopLoads_;    // uniform reads at c[aL + n]
    std::set<const Step*> loopRegister_;  // loops that count in aL
    std::map<int, int> intUniforms_;      // uniform -> the i# that counts its loops
    std::map<const Step*, int> countedBy_;
    std::map<int, int> boolUniforms_;         // uniform -> the b# its ifs test
    std::map<const Step*, int> boolTests_;
    std::set<const Step*> boolNot_;           // of those, the ones taken when the bool is false
    shader::Limits limits_{};
    int slots_ = 0, texSlots_ = 0;
    std::vector<Node*> order_;
    std::map<Node*, int> index_;
    std::map<std::pair<Node*, int>, int> lastUse_;
    std::map<Node*, Node*> alias_;
    std::set<Node*> saturated_;
    std::map<Node*, int> direct_;
    std::map<int, int> uniformTop_;
    std::set<int> usedInputs_, usedSamplers_;
    std::vector<int> uniformReg_, constOwner_;
    std::vector<Reg> inputReg_, outputReg_;
    std::map<Node*, Loc> loc_;
    std::vector<std::array<bool, 4>> temps_ = std::vector<std::array<bool, 4>>(64, std::array<bool, 4>{false, false, false, false});
    // The temporary holding c, if any, among those the current instruction reads.
    void HoldRead(Comp c);
    std::set<int> busy_;  // temporaries the current instruction reads
    std::set<std::pair<int, int>> read_;  // and their components
    Comp addressHolds_;   // what a0.x was last loaded with
    struct LiteralReg {
        int reg;
        std::vector<float> values;
        bool exact = false;  // filled as one vector; nothing may be added
    };
    std::vector<LiteralReg> literals_;
    int nextLiteral_ = 0;
    Node zeroNode_;
    Node* zero_ = nullptr;
    std::string head_, dcls_, defs_, body_;
    Pos at_, lineAt_;                  // the statement of the instruction being written; of the last .line
    std::map<int, int> fileNumbers_;   // a source's index in the diagnostics -> its .file number
    std::string files_;
};

}  // namespace standin::hlsl::emitting
