// What the inspector keeps of one frame: its calls, and for each draw its pictures, state, shaders and
// the fragments it made, all gathered while the demo runs headless.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/instrument.h"
#include "d3d9/observe.h"
#include "d3d9/pipeline/pipeline.h"

namespace inspect {

// A pixel of interest, chosen on the command line: its fragments are kept in full, with what the
// shaders need to be run again for it.
struct Pixel {
    int x = 0, y = 0;
};

// Why a fragment left the pixel as it was, or that it wrote it.
enum class Outcome : std::uint8_t { None = 0, Wrote = 1, DepthFailed = 2, Masked = 3, Killed = 4, Culled = 5, Clipped = 6 };
const char* OutcomeName(Outcome outcome);

struct Fragment {
    Outcome outcome = Outcome::None;
    float color[4] = {};
    bool depthTested = false;
    std::uint16_t depth = 0, stored = 0;
    std::uint32_t before = 0, after = 0;
    bool frontFacing = true;
    bool beyondFar = false;  // clipped: by the far plane, else by the near one or at the eye
};

// A fragment of a pixel of interest, with the batch it was shaded in (for the pixel shader's trace).
struct KeptFragment {
    Fragment fragment;
    standin::PixelBatch batch;
    int lane = 0;
};

struct Constant {
    std::string name;
    std::string set;  // "float4", "int4", "bool", "sampler"
    unsigned index = 0, count = 0;
    std::vector<float> values;  // 4 per register (float4, int4), one per register for bool
};

struct ShaderInfo {
    std::string id;  // object id
    std::string disassembly;
    std::vector<Constant> constants;
    std::map<std::uint32_t, std::string> lineOfToken;  // instruction text by the token it starts at
    std::map<std::uint32_t, int> sourceLineOfToken;    // HLSL line, where the bytecode tells it
};

struct TextureInfo {
    int slot = 0;
    std::string id;
    std::string file;  // PNG of level 0
    int width = 0, height = 0;
    std::vector<std::pair<std::string, std::string>> samplerStates;
};

struct TraceLine {
    int number = 0;
    std::string instruction;
    std::vector<std::pair<std::string, std::string>> reads;  // register text, value
    std::string wrote;      // register text, or empty
    std::string value;      // its value after
    int sourceLine = -1;    // HLSL line, -1 when unknown
};

struct Trace {
    std::vector<TraceLine> lines;
    std::string result;  // "oC0 = (...)" or the vertex outputs
    bool ran = false;
    std::string problem;
};

// The pixel shader's runs for every pixel of a draw, kept small: each instruction once with its
// text and registers, each distinct path through the program (the instructions a pixel ran, in order)
// once, and per pixel only the values that differ from pixel to pixel. A pixel's values are, in order,
// for each step the components it read of each register and those it wrote, then oC0 and whether
// texkill discarded it (1 or 0).
struct TracedInstruction {
    std::string text;
    int sourceLine = -1;
    std::vector<std::string> reads;  // register texts
    std::vector<std::uint8_t> readMasks;  // of each, the components read (as swizzled)
    std::string wrote;               // empty for none
    std::uint8_t mask = 0xF;         // the components written
};
enum class ColumnKind : std::uint32_t { Constant = 0, Copy = 1, Kept = 2 };
struct TracePath {
    std::vector<int> steps;  // into PixelTraces::instructions
    // Per value, two numbers: its kind, then its bits (Constant), the earlier value of the pixel it
    // equals (Copy) or its place among the pixel's kept values (Kept).
    std::vector<std::uint32_t> columns;
    std::size_t kept = 0;
};
struct PixelTraces {
    std::vector<TracedInstruction> instructions;
    std::vector<TracePath> paths;
    std::vector<std::uint32_t> runs;    // the pixels, as runs of y * width + x: first, count
    std::vector<std::uint16_t> pathOf;  // of each pixel in turn; empty when there is one path
    std::vector<std::uint32_t> values;  // each pixel's kept values in turn, float bits
    std::size_t pixels = 0;
    bool complete = true;               // false when the draw's traces outgrew what is kept
};

// Every fragment a draw made, by pixel, for the page's histories: the ones it shaded in the draw's
// order, then those its cull mode removed, then where clipping took a part away.
struct PixelFragments {
    std::vector<std::uint32_t> runs;    // the pixels, as runs of y * width + x: first, count
    std::vector<std::uint32_t> counts;  // fragments of each pixel in turn
    std::vector<Fragment> fragments;
    bool complete = true;               // false when the draw made more than are kept
};

struct DrawInfo {
    int number = 0;      // from 1 in the frame
    int call = -1;       // index of its call in Recording::calls
    std::uint64_t sequence = 0;
    std::string primitive;
    unsigned primitiveCount = 0, vertexCount = 0;
    std::vector<std::map<std::string, std::string>> declaration;
    ShaderInfo vertexShader, pixelShader;
    bool hasPixelShader = false;
    std::vector<TextureInfo> textures;
    std::vector<std::pair<std::string, std::string>> renderStates;  // those that differ from the default
    std::string cullMode;
    std::string after, depth, mask, fragments, shaded;  // PNG file names
    std::string traces;  // the script with PixelTraces of every pixel shaded, when the page has one
    std::string fragmentsScript;  // the script with its PixelFragments, when the page has one
    bool fragmentsComplete = true;
    std::size_t pixelsTraced = 0;
    bool tracesComplete = true;
    std::size_t pixelsWritten = 0, pixelsCovered = 0, pixelsCulled = 0, pixelsClipped = 0;
    // Per pixel of interest: every fragment this draw made there, in order.
    std::map<std::pair<int, int>, std::vector<KeptFragment>> kept;
    std::map<std::pair<int, int>, Trace> pixelTraces;
    Trace vertexTrace;
};

struct Recording {
    int frame = 0;
    int width = 0, height = 0;
    std::vector<standin::RecordedCall> calls;
    std::vector<DrawInfo> draws;
    std::vector<std::uint32_t> final;  // the picture Present delivered
    bool presented = false;
};

}  // namespace inspect
