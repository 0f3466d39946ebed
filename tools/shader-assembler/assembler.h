// Direct3D 9 shader assembly (vs_2_0, vs_3_0, ps_2_0, ps_3_0) to bytecode with a CTAB constant table.
//
// Source text: the version line, then one instruction per line in the usual assembly syntax
// (dcl_*, def/defi/defb, instructions with _sat/_pp, swizzles, write masks, -/!/_abs source modifiers,
// c[a0.x + n] and v[aL] relative addressing, (p0.x)/(!p0) predicates), comments after // or ;.
// Named constants for the table are declared with directives:
//
//   .constant NAME CLASS TYPE REGISTER [count=N] [rows=R] [columns=C] [elements=E] [default=v,v,...]
//       CLASS scalar | vector | matrix_rows | matrix_columns;  TYPE float | int | bool;
//       REGISTER c#, i# or b# (the register set and first register). rows x columns default to 1x1
//       (scalar), 1x4 (vector), 4x4 (matrices); count defaults to what the type needs. Default values
//       are given row by row, element after element, and stored in register layout.
//   .sampler NAME TYPE s#
//       TYPE sampler | sampler1d | sampler2d | sampler3d | samplercube.
// A line table (debug information: the source line of each instruction) is declared with
//   .file N "NAME"   the source file number N (0, 1, ... in order; \" and \\ escape in NAME)
//   .line N L        the instructions that follow come from line L of file N
//   .line            the instructions that follow have no line
//   .constant NAME struct {MEMBER,...} REGISTER [count=N] [rows=R] [columns=C] [elements=E] [registers=v,...]
//       a struct, each MEMBER name:CLASS:TYPE:RxC:ELEMENTS (CLASS struct with {MEMBER,...} for TYPE);
//       registers= gives its default value as it lies in the registers.
//   .creator TEXT
//       the table's creator string (the rest of the line); by default kCreator.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "d3dx9/constants/ctab.h"

namespace standin::assembler {

constexpr const char* kCreator = "demo shader-assembler 1.0";

struct Diagnostic {
    int line = 0;  // 1-based; 0 when the problem concerns the whole file
    std::string message;
};

struct Result {
    std::vector<std::uint32_t> tokens;  // empty when errors is not
    std::vector<Diagnostic> errors;
    std::string target;                 // "vs_2_0", ...
    int instructions = 0;               // instruction slots used (dcl and def take none)
    int constants = 0;                  // entries of the constant table
};

Result Assemble(const std::string& source);

// For a compiler that emits assembly: the table's creator, and entries given as they stand (such as
// structs, which .constant cannot declare) beside those of the directives.
struct Options {
    std::string creator = kCreator;
    std::vector<constants::Constant> constants;
};
Result Assemble(const std::string& source, const Options& options);

// The .constant and .sampler lines that declare the constant table of a token stream again, so that
// its disassembly assembles to the same bytes; a comment line for what they cannot say (a table that
// cannot be read, a struct). Empty for a shader without a table.
std::string TableDirectives(const std::uint32_t* tokens, std::size_t count);

// >> The line table (its layout is described in lines.cpp)

constexpr std::uint32_t kLineTableFourcc = 0x454E494C;  // 'LINE'

struct LineEntry {
    std::uint32_t token;  // the instruction's opcode token, counted from the version token
    int file;
    int line;
};
struct LineTable {
    std::vector<std::string> files;
    std::vector<LineEntry> entries;  // in order of their tokens
};

// The comment block's DWORDs (without the comment token).
std::vector<std::uint32_t> BuildLineTable(const LineTable& table);
// False when the stream has no line table, or one that cannot be read.
bool FindLineTable(const std::uint32_t* tokens, std::size_t count, LineTable& table);
// A disassembly of `tokens` (the version line, then a line per instruction) with the .file and
// .line directives of its line table, so that it assembles to the same table again.
std::string WithLineDirectives(const std::uint32_t* tokens, std::size_t count, const std::string& text);

}  // namespace standin::assembler
