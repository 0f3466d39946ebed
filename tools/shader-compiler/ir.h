// The graph an entry function becomes: vector operations whose operands pick components of earlier
// results. Every variable holds component references into it, so swizzles, write masks and
// constructors cost nothing until an instruction needs its operand in one register.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "d3dx9/constants/ctab.h"
#include "front.h"

namespace standin::hlsl {

enum class Op {
    Const,     // one float
    Input,     // an input register (v#, t#, vPos, vFace)
    Uniform,   // one register of a uniform
    Neg, Add, Mul, Mad, Min, Max, Abs, Frc, Lrp, Cmp, Slt, Sge, Sat,
    Rcp, Rsq, Exp, Log, Pow,  // per component, each through the scalar instruction
    Dot,       // component j = src[0] . src[1 + j]
    SinCos,    // (cos, sin) of one component
    Crs, Nrm, Dsx, Dsy,
    Tex,       // src[0] coordinate; sampler and mode below
    Load,      // register `offset` + src[0] of a uniform, through the address register (vertex shaders)
    Phi,       // one component that Assign steps write: a variable across a branch or a loop
};

enum class TexMode { Plain, Project, Bias, Lod, Grad };  // Grad: src[1], src[2] the gradients

struct Node;
struct Comp {
    Node* n = nullptr;
    int c = 0;
    bool operator==(const Comp& o) const { return n == o.n && c == o.c; }
    bool operator!=(const Comp& o) const { return !(*this == o); }
};
using Comps = std::vector<Comp>;

struct Operand {
    Comps comps;
    bool neg = false;
};

struct Node {
    Op op = Op::Const;
    int id = 0;
    int width = 1;
    std::vector<Operand> src;
    float value = 0;        // Const
    int input = -1;         // Input: index into Shader::inputs
    int uniform = -1;       // Uniform: index into Shader::uniforms; Tex: the sampler's
    int offset = 0;         // Uniform: register within the uniform
    TexMode mode = TexMode::Plain;
    int texDepth = 0;       // dependent-read level of a texture read
    int block = 0;          // the block of the code it is computed in
    int group = -1, member = 0;  // Phi: the variable's phis that share a register, and which of them
    bool carried = false;        // Phi: a loop's (in its body's block), else an if's (in the if's block)
    Pos pos;                // the statement it was first made for
};

// Orders nodes as they were made, for the containers whose order reaches the code: their
// addresses would make it depend on the heap's layout.
struct ByCreation {
    bool operator()(const Node* a, const Node* b) const { return a->id < b->id; }
};

// Comparison codes of if_comp, break_comp and setp_comp, as the instructions encode them.
enum class Compare { Gt = 1, Eq = 2, Ge = 3, Lt = 4, Ne = 5, Le = 6 };

// a <compare> b on one component each.
struct Test {
    Operand a, b;
    Compare compare = Compare::Ne;
};

// Flow control: the code is a tree of blocks; each block is its steps in order, and every node
// is computed in its block before the first step that needs it.
struct Step {
    enum Kind { If, Loop, Break, Assign, Kill };
    Kind kind = Assign;
    Pos pos;
    Test test;              // If; Break when `conditional`
    bool conditional = false;
    int body = -1;          // If: the then block; Loop: the body
    int elseBody = -1;      // If: the else block, or -1
    int count = 0;          // Loop: iterations (at most 255)
    // Loop: a counter that takes start, start + stride, ... in the iterations (an aL candidate).
    Comp counter;
    int start = 0, stride = 0;
    Node* phi = nullptr;    // Assign: phi = value
    Comp value;
    Operand kill;           // Kill: any component < 0 discards the pixel
};

struct Block {
    int parent = -1;
    bool loop = false;      // a loop's body
    std::vector<Step> steps;
};

// Owns the nodes; shares equal operations and folds operations on constants.
class Graph {
public:
    Graph();
    Comp Constant(float v);
    Node* InputNode(int input, int width);
    Node* UniformNode(int uniform, int offset);
    Node* LoadNode(int uniform, int offset, Comp index);
    // An operation of `width` components; operands of one component are spread over all of them
    // for component-wise operations. Returns the result's components, folded when it can be.
    Comps Make(Op op, int width, std::vector<Operand> src, TexMode mode = TexMode::Plain, int sampler = -1);
    // A phi of `block`, never shared with another.
    Node* PhiNode(int block);
    std::size_t Size() const { return nodes_.size(); }
    static bool IsConst(const Comp& c) { return c.n && c.n->op == Op::Const; }
    static bool AllConst(const Comps& c);
    std::deque<Node>& Nodes() { return nodes_; }

    // The blocks of the code (0 is the entry function's own) and the one being written.
    std::vector<Block> blocks;
    int current = 0;
    Pos where;  // the statement being lowered, given to the nodes made for it
    int NewBlock(int parent, bool loop);
    bool Within(int block, int ancestor) const;  // block is ancestor or inside it

private:
    Node* Add(Node n);
    int Place(const Node& n) const;
    // Gradients move out of flow control, since pixels that part cannot share them: with the
    // values they read, computed again outside when they were computed inside.
    bool CanLift(Node* n, int target, std::map<Node*, bool>& memo) const;
    Comp Lift(Comp c, int target);
    std::deque<Node> nodes_;
    std::map<std::string, std::vector<Node*>> shared_;
};

// Input and output signature entries.
struct Signature {
    std::string semantic;  // as written
    int usage = 0;         // D3DDECLUSAGE
    int index = 0;
    int width = 4;
    bool vpos = false, vface = false, depth = false;
    Pos pos;
    std::string unusable;  // an input the model cannot have: why, for when the code reads it
    Comps value;           // outputs
};

struct UniformInfo {
    std::string name;
    Type type;
    bool rowMajor = false;
    Register reg;                 // explicit binding, if any
    std::vector<float> defaults;  // register layout, 4 per register; empty without an initialiser
    int registers = 0;            // registers of the whole value
    SamplerKind readAs = SamplerKind::Any;  // a sampler: the kind of texture the code reads through it
    Pos pos;
};

struct Shader {
    bool pixel = false;
    int major = 2;
    std::string target;
    bool debug = false;  // a line table: .file and .line directives in the assembly
    std::vector<Signature> inputs, outputs;
    std::vector<Operand> kills;  // clip: any component < 0 discards the pixel (in the entry's own block)
    std::vector<UniformInfo> uniforms;
    Graph graph;
    Pos entry;  // the entry function's name
};

// Evaluates the entry function into `shader`.
void Lower(const Module& module, const Options& options, Shader& shader, Diagnostics& diag);

// The shader as assembly text, with the constant table's entries for the uniforms the code reads.
// False after reporting why the shader does not fit its model.
bool Emit(const Shader& shader, std::string& assembly, int& slots, std::vector<constants::Constant>& table,
          Diagnostics& diag);

}  // namespace standin::hlsl
