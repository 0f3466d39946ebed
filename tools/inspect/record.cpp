// Recording a draw: its inputs are replayed on the reference rasterizer (which the device's own is held
// to, pixel for pixel) on copies of the targets as they stood before it, with a probe that sees every
// covered pixel; the shaders are run again on the interpreter for the pixels and vertex asked for.
#include "record.h"

#include <d3dx9.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "common/com.h"
#include "d3d9/names.h"
#include "d3d9/raster/rasterizer.h"
#include "d3d9/resources.h"
#include "d3d9/shader/execute.h"
#include "d3d9/shader/program.h"
#include "arguments.h"
#include "assembler.h"
#include "demo_run.h"

namespace inspect {
namespace {

namespace raster = standin::raster;
namespace shader = standin::shader;
namespace assembler = standin::assembler;

std::string Number(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

std::string LaneVector(const standin::Vec4Lanes& v, int lane, std::uint8_t mask = 0xF) {
    std::string text = "(";
    for (int c = 0; c < 4; ++c) {
        text += c ? ", " : "";
        text += (mask >> c & 1) ? Number(v.c[c].v[lane]) : std::string("_");
    }
    return text + ")";
}

// The render states as a device starts with them; ZENABLE follows the automatic depth buffer.
DWORD DefaultRenderState(int state, bool depthBuffer) {
    switch (state) {
        case D3DRS_ZENABLE: return depthBuffer ? D3DZB_TRUE : D3DZB_FALSE;
        case D3DRS_FILLMODE: return D3DFILL_SOLID;
        case D3DRS_SHADEMODE: return 2;
        case D3DRS_ZWRITEENABLE: return TRUE;
        case D3DRS_ALPHAFUNC: return D3DCMP_ALWAYS;
        case 16: return TRUE;  // D3DRS_LASTPIXEL
        case D3DRS_SRCBLEND: return 2;
        case D3DRS_DESTBLEND: return 1;
        case D3DRS_CULLMODE: return D3DCULL_CCW;
        case D3DRS_ZFUNC: return D3DCMP_LESSEQUAL;
        case D3DRS_CLIPPING: return TRUE;
        case D3DRS_LIGHTING: return TRUE;
        case D3DRS_COLORWRITEENABLE: return 0xF;
        case D3DRS_BLENDOP: return 1;
        default: return 0;
    }
}

const char* CullName(raster::CullMode mode) {
    switch (mode) {
        case raster::CullMode::None: return "D3DCULL_NONE";
        case raster::CullMode::Clockwise: return "D3DCULL_CW";
        case raster::CullMode::CounterClockwise: return "D3DCULL_CCW";
    }
    return "?";
}

// The HLSL line of each instruction, by its opcode token, where the bytecode carries a line table
// (shader-compiler -g).
std::map<std::uint32_t, int> SourceLines(const std::vector<DWORD>& tokens) {
    std::map<std::uint32_t, int> lines;
    assembler::LineTable table;
    if (!assembler::FindLineTable(tokens.data(), tokens.size(), table)) return lines;
    for (const assembler::LineEntry& e : table.entries) lines[e.token] = e.line;
    return lines;
}

template <class Interface>
void DescribeShader(Interface* object, const shader::ConstantRegisters* registers, ShaderInfo& info) {
    info.id = standin::IdOf(object);
    if (!object) return;
    UINT size = 0;
    if (FAILED(object->GetFunction(nullptr, &size)) || size < 4) return;
    std::vector<DWORD> tokens(size / 4);
    if (FAILED(object->GetFunction(tokens.data(), &size))) return;
    shader::Error error;
    if (!shader::Disassemble(tokens.data(), tokens.size(), info.disassembly, error))
        info.disassembly = "; cannot disassemble: " + error.Message() + "\n";
    // The listing has one line per instruction after the version: by the token each one starts at.
    bool pixel = false;
    int major = 0, minor = 0;
    std::vector<shader::Instruction> all;
    std::size_t count = 0;
    if (shader::ParseStream(tokens.data(), tokens.size(), pixel, major, minor, all, count, error)) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = info.disassembly.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(info.disassembly.substr(start, end - start));
        for (std::size_t i = 0; i < all.size() && i + 1 < lines.size(); ++i) info.lineOfToken[all[i].token] = lines[i + 1];
    }
    info.sourceLineOfToken = SourceLines(tokens);

    // The values as the shader reads them: its own definitions over the application's registers.
    shader::Program program;
    if (!shader::Decode(tokens.data(), tokens.size(), program, error)) return;
    ID3DXConstantTable* table = nullptr;
    if (FAILED(D3DXGetShaderConstantTable(tokens.data(), &table)) || !table) return;
    D3DXCONSTANTTABLE_DESC desc{};
    if (SUCCEEDED(table->GetDesc(&desc))) {
        for (UINT i = 0; i < desc.Constants; ++i) {
            D3DXHANDLE handle = table->GetConstant(nullptr, i);
            D3DXCONSTANT_DESC c{};
            UINT one = 1;
            if (!handle || FAILED(table->GetConstantDesc(handle, &c, &one))) continue;
            Constant constant;
            constant.name = c.Name ? c.Name : "";
            constant.index = c.RegisterIndex;
            constant.count = c.RegisterCount;
            for (UINT r = c.RegisterIndex; r < c.RegisterIndex + c.RegisterCount; ++r) {
                switch (c.RegisterSet) {
                    case D3DXRS_FLOAT4:
                        constant.set = "float4";
                        for (int k = 0; k < 4; ++k)
                            constant.values.push_back(shader::ConstantFloat(program, *registers, static_cast<int>(r), k));
                        break;
                    case D3DXRS_INT4:
                        constant.set = "int4";
                        for (int k = 0; k < 4; ++k)
                            constant.values.push_back(
                                static_cast<float>(shader::ConstantInt(program, *registers, static_cast<int>(r), k)));
                        break;
                    case D3DXRS_BOOL:
                        constant.set = "bool";
                        constant.values.push_back(shader::ConstantBool(program, *registers, static_cast<int>(r)) ? 1.0f : 0.0f);
                        break;
                    default: constant.set = "sampler"; break;
                }
            }
            info.constants.push_back(std::move(constant));
        }
    }
    table->Release();
}

// An instruction as a trace shows it: its line of the listing, else its name.
std::string InstructionText(const ShaderInfo& info, const shader::Instruction& in) {
    const auto text = info.lineOfToken.find(in.token);
    return text != info.lineOfToken.end() ? text->second : shader::InfoOf(in.op).name;
}

// The sources a trace shows: not the sampler or the label an instruction names.
bool ShownSource(const shader::Source& s) { return s.type != shader::RegType::Sampler && s.type != shader::RegType::Label; }

// The components of source `i`, as swizzled, that the instruction uses.
std::uint8_t ComponentsUsed(const shader::Program& program, const shader::Instruction& in, int i) {
    constexpr std::uint8_t x = 1, y = 2, z = 4, w = 8, xyz = 7, all = 15;
    const std::uint8_t mask = in.hasDest ? static_cast<std::uint8_t>(in.dest.mask & all) : all;
    const shader::OpInfo& info = shader::InfoOf(in.op);
    if (info.flags & shader::kTexture) {
        // The coordinate as far as the texture has dimensions, and w where it is the level or divides.
        std::uint8_t coordinate = all;
        switch (program.SamplerType(in.src[1].index)) {
            case shader::TextureType::Tex1D: coordinate = x; break;
            case shader::TextureType::Tex2D: coordinate = x | y; break;
            case shader::TextureType::Cube:
            case shader::TextureType::Volume: coordinate = xyz; break;
            default: return all;
        }
        if (i >= 2) return coordinate;  // texldd's gradients
        if (in.op == shader::Op::TexLdL || !program.pixel || (in.control & (shader::kTexLdProject | shader::kTexLdBias)))
            coordinate |= w;
        return i == 0 ? coordinate : all;
    }
    if (info.flags & shader::kCompare) return in.op == shader::Op::SetP ? mask : x;
    if (info.flags & shader::kFlow) {
        // loop reads i#'s count, start and step; every other flow source is one value: b#, aL, the
        // swizzled p0 component a condition tests, or rep's count.
        if (in.op == shader::Op::Loop && in.src[i].type == shader::RegType::ConstInt) return xyz;
        return x;
    }
    if (info.flags & shader::kScalarSrc) return i == 0 || in.op == shader::Op::Pow ? x : 0;  // sincos's scratch
    if (info.matrixColumns) return info.matrixColumns == 4 ? all : xyz;
    switch (in.op) {
        case shader::Op::Dp3: return xyz;
        case shader::Op::Dp4: return all;
        case shader::Op::Dp2Add: return i < 2 ? x | y : x;
        case shader::Op::Nrm: return static_cast<std::uint8_t>(xyz | mask);
        case shader::Op::Crs: {
            std::uint8_t read = 0;
            if (mask & x) read |= y | z;
            if (mask & y) read |= z | x;
            if (mask & z) read |= x | y;
            return read;
        }
        case shader::Op::Lit: return static_cast<std::uint8_t>((mask & y ? x : 0) | (mask & z ? x | y | w : 0));
        case shader::Op::Dst:
            return static_cast<std::uint8_t>((mask & y ? y : 0) | (i == 0 ? (mask & z ? z : 0) : (mask & w ? w : 0)));
        case shader::Op::Sgn: return i == 0 ? mask : 0;  // the scratch registers of its ps_2_0 form
        default: return mask;  // one component of each source for each component written
    }
}

// The components of source `i`, as swizzled, that a trace shows as read: those the instruction uses,
// less the components of a pixel input that nothing the pixel's outcome depends on comes from (the
// alpha of a colour when only oC0's red, green and blue reach the target, say). The device does not
// interpolate those, so what they hold is no value of the run and would mislead.
std::uint8_t ComponentsRead(const shader::Program& program, const shader::Instruction& in, int i) {
    const std::uint8_t used = ComponentsUsed(program, in, i);
    const shader::Source& s = in.src[i];
    if (!program.pixel || s.relative) return used;
    for (const shader::InputDecl& decl : program.inputs) {
        if (decl.type != s.type || decl.index != s.index) continue;
        std::uint8_t read = 0;
        for (int c = 0; c < 4; ++c)
            if ((used >> c & 1) && (program.liveInputs[decl.slot] >> shader::SwizzleComponent(s.swizzle, c) & 1))
                read |= static_cast<std::uint8_t>(1 << c);
        return read;
    }
    return used;
}

std::uint32_t Bits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Collects a traced run at one lane.
class LaneTracer final : public shader::ShaderTracer {
public:
    LaneTracer(const ShaderInfo& info, const shader::Program& program, int lane, Trace& trace)
        : info_(info), program_(program), pixel_(program.pixel), sm3_(program.IsSm3()), lane_(lane), trace_(trace) {}
    void Step(const shader::TraceStep& step) override {
        const shader::Instruction& in = *step.instruction;
        if (!(step.lanes >> lane_ & 1)) return;  // this lane did not run it
        TraceLine line;
        line.number = static_cast<int>(trace_.lines.size()) + 1;
        line.instruction = InstructionText(info_, in);
        const auto source = info_.sourceLineOfToken.find(in.token);
        if (source != info_.sourceLineOfToken.end()) line.sourceLine = source->second;
        for (int i = 0; i < step.sourceCount; ++i) {
            const shader::Source& s = in.src[i];
            if (!ShownSource(s)) continue;
            line.reads.emplace_back(shader::RegisterText(s.type, s.index, pixel_, sm3_),
                                    LaneVector(step.sources[i], lane_, ComponentsRead(program_, in, i)));
        }
        if (step.wrote) {
            line.wrote = shader::RegisterText(in.dest.type, in.dest.index, pixel_, sm3_);
            line.value = LaneVector(step.written, lane_, in.dest.mask);
        }
        trace_.lines.push_back(std::move(line));
    }

private:
    const ShaderInfo& info_;
    const shader::Program& program_;
    bool pixel_, sm3_;
    int lane_;
    Trace& trace_;
};

// The pixel shader run, traced, on every batch of a draw, the last fragment of each pixel kept; then
// made into PixelTraces.
class TraceCollector final : public shader::ShaderTracer {
public:
    // What the traces of one draw may keep: past it the rest of the draw's pixels go untraced.
    static constexpr std::size_t kMaxValues = std::size_t{32} << 20;

    TraceCollector(const ShaderInfo& info, const standin::d3d9::DrawRecord& record, int width, int height)
        : info_(info), record_(record), width_(width), recordOf_(static_cast<std::size_t>(width) * height, 0) {}

    // Runs the shader on a batch the rasterizer shaded; Keep then takes its lanes.
    void Shade(const standin::PixelBatch& batch) {
        coverage_ = batch.coverage;
        for (Lane& lane : lanes_) lane.steps.clear(), lane.values.clear();
        standin::PixelOutput out;
        shader::RunPixelShader(*record_.pixelProgram, *record_.pixelConstants, *record_.linkage, record_.pixelSampler,
                               batch, out, this);
        for (int l = 0; l < standin::kLanes; ++l) {
            if (!(coverage_ >> l & 1)) continue;
            for (int c = 0; c < 4; ++c) lanes_[l].values.push_back(Bits(out.color.c[c].v[l]));
            lanes_[l].values.push_back(out.killed >> l & 1);
        }
    }

    // The run of `lane` of the batch last shaded is pixel (x, y)'s, in place of any before it.
    void Keep(int x, int y, int lane) {
        const Lane& run = lanes_[lane];
        if (arena_.size() + run.values.size() > kMaxValues) {
            complete_ = false;
            return;
        }
        auto path = pathIds_.find(run.steps);
        if (path == pathIds_.end()) {
            if (pathIds_.size() == 0xFFFF) {
                complete_ = false;
                return;
            }
            path = pathIds_.emplace(run.steps, static_cast<int>(pathIds_.size())).first;
        }
        std::uint32_t& at = recordOf_[static_cast<std::size_t>(y) * width_ + x];
        if (!at) {
            records_.push_back({});
            at = static_cast<std::uint32_t>(records_.size());
        }
        records_[at - 1] = Record{path->second, arena_.size(), run.values.size()};
        arena_.insert(arena_.end(), run.values.begin(), run.values.end());
    }

    void Step(const shader::TraceStep& step) override {
        const shader::Instruction& in = *step.instruction;
        const std::uint32_t lanes = step.lanes & coverage_;
        if (!lanes) return;
        const int id = InstructionOf(step);
        for (int l = 0; l < standin::kLanes; ++l) {
            if (!(lanes >> l & 1)) continue;
            Lane& lane = lanes_[l];
            lane.steps.push_back(id);
            for (int i = 0; i < step.sourceCount; ++i)
                if (ShownSource(in.src[i]))
                    for (int c = 0; c < 4; ++c)
                        if (ComponentsRead(*record_.pixelProgram, in, i) >> c & 1)
                            lane.values.push_back(Bits(step.sources[i].c[c].v[l]));
            if (step.wrote)
                for (int c = 0; c < 4; ++c)
                    if (in.dest.mask >> c & 1) lane.values.push_back(Bits(step.written.c[c].v[l]));
        }
    }

    PixelTraces Finish() {
        PixelTraces traces;
        traces.instructions = std::move(instructions_);
        traces.complete = complete_;
        traces.paths.resize(pathIds_.size());
        for (auto& [steps, id] : pathIds_) traces.paths[static_cast<std::size_t>(id)].steps = steps;
        // The pixels of each path, in order.
        std::vector<std::vector<const Record*>> byPath(traces.paths.size());
        std::vector<std::uint32_t> pixels;
        for (std::size_t i = 0; i < recordOf_.size(); ++i) {
            if (!recordOf_[i]) continue;
            const Record& r = records_[recordOf_[i] - 1];
            if (!traces.runs.empty() && traces.runs[traces.runs.size() - 2] + traces.runs.back() == i) ++traces.runs.back();
            else traces.runs.insert(traces.runs.end(), {static_cast<std::uint32_t>(i), 1});
            pixels.push_back(static_cast<std::uint32_t>(i));
            traces.pathOf.push_back(static_cast<std::uint16_t>(r.path));
            byPath[static_cast<std::size_t>(r.path)].push_back(&r);
        }
        traces.pixels = pixels.size();
        if (traces.paths.size() == 1) traces.pathOf.clear();
        // Each value of a path is the same for all its pixels, or always equal to an earlier one, or kept.
        std::vector<std::vector<std::uint32_t>> keptColumns(traces.paths.size());
        for (std::size_t p = 0; p < traces.paths.size(); ++p) {
            const std::vector<const Record*>& pixels = byPath[p];
            TracePath& path = traces.paths[p];
            if (pixels.empty()) continue;
            const std::size_t columns = pixels[0]->count;
            auto value = [&](const Record* r, std::size_t column) { return arena_[r->offset + column]; };
            for (std::size_t c = 0; c < columns; ++c) {
                const std::uint32_t first = value(pixels[0], c);
                auto all = [&](auto same) {
                    for (const Record* r : pixels)
                        if (!same(r)) return false;
                    return true;
                };
                if (all([&](const Record* r) { return value(r, c) == first; })) {
                    path.columns.insert(path.columns.end(), {static_cast<std::uint32_t>(ColumnKind::Constant), first});
                    continue;
                }
                bool copied = false;
                for (std::size_t j = c; j-- > 0 && !copied;) {
                    if (value(pixels[0], j) != first || !all([&](const Record* r) { return value(r, j) == value(r, c); }))
                        continue;
                    path.columns.insert(path.columns.end(), {static_cast<std::uint32_t>(ColumnKind::Copy), static_cast<std::uint32_t>(j)});
                    copied = true;
                }
                if (copied) continue;
                path.columns.insert(path.columns.end(), {static_cast<std::uint32_t>(ColumnKind::Kept), static_cast<std::uint32_t>(path.kept++)});
                keptColumns[p].push_back(static_cast<std::uint32_t>(c));
            }
        }
        for (std::uint32_t pixel : pixels) {
            const Record& r = records_[recordOf_[pixel] - 1];
            for (std::uint32_t c : keptColumns[static_cast<std::size_t>(r.path)]) traces.values.push_back(arena_[r.offset + c]);
        }
        return traces;
    }

private:
    struct Lane {
        std::vector<int> steps;
        std::vector<std::uint32_t> values;
    };
    struct Record {
        int path = 0;
        std::size_t offset = 0, count = 0;
    };

    int InstructionOf(const shader::TraceStep& step) {
        const shader::Instruction& in = *step.instruction;
        const auto found = instructionOf_.find({in.token, step.wrote});
        if (found != instructionOf_.end()) return found->second;
        TracedInstruction traced;
        traced.text = InstructionText(info_, in);
        const auto source = info_.sourceLineOfToken.find(in.token);
        if (source != info_.sourceLineOfToken.end()) traced.sourceLine = source->second;
        const bool sm3 = record_.pixelProgram->IsSm3();
        for (int i = 0; i < step.sourceCount; ++i) {
            if (!ShownSource(in.src[i])) continue;
            traced.reads.push_back(shader::RegisterText(in.src[i].type, in.src[i].index, true, sm3));
            traced.readMasks.push_back(ComponentsRead(*record_.pixelProgram, in, i));
        }
        if (step.wrote) {
            traced.wrote = shader::RegisterText(in.dest.type, in.dest.index, true, sm3);
            traced.mask = static_cast<std::uint8_t>(in.dest.mask & 0xF);
        }
        instructions_.push_back(std::move(traced));
        const int id = static_cast<int>(instructions_.size()) - 1;
        instructionOf_[{in.token, step.wrote}] = id;
        return id;
    }

    const ShaderInfo& info_;
    const standin::d3d9::DrawRecord& record_;
    int width_;
    std::uint32_t coverage_ = 0;
    Lane lanes_[standin::kLanes];
    std::vector<TracedInstruction> instructions_;
    std::map<std::pair<std::uint32_t, bool>, int> instructionOf_;
    std::map<std::vector<int>, int> pathIds_;
    std::vector<std::uint32_t> recordOf_;  // per pixel: its record, from 1; 0 for none
    std::vector<Record> records_;
    std::vector<std::uint32_t> arena_;
    bool complete_ = true;
};

// Every covered pixel of the replayed draw.
class Probe final : public raster::PixelProbe {
public:
    // What the page's histories keep of one draw, at most.
    static constexpr std::size_t kMaxFragments = std::size_t{4} << 20;

    Probe(const Options& options, DrawInfo& draw, int width, int height, std::uint32_t writeMask, bool culledRun,
          raster::CullMode cull, TraceCollector* traces = nullptr)
        : options_(options), draw_(draw), width_(width), writeMask_(writeMask), culledRun_(culledRun), cull_(cull),
          traces_(traces), last(static_cast<std::size_t>(width) * height) {}

    void Fragment(const raster::ProbedFragment& f) override {
        if (traces_) {
            // The lanes of one batch come one after another: it is run again once for all of them.
            if (!traced_ || f.triangle != tracedTriangle_ || f.batch->x0 != tracedX_ || f.batch->y0 != tracedY_) {
                traces_->Shade(*f.batch);
                traced_ = true, tracedTriangle_ = f.triangle, tracedX_ = f.batch->x0, tracedY_ = f.batch->y0;
            }
            traces_->Keep(f.x, f.y, f.lane);
        }
        Fragment_ fragment;
        fragment.frontFacing = f.batch->frontFacing;
        if (culledRun_) {
            const bool culled = (cull_ == raster::CullMode::CounterClockwise && !fragment.frontFacing) ||
                                (cull_ == raster::CullMode::Clockwise && fragment.frontFacing);
            if (!culled) return;
            fragment.outcome = Outcome::Culled;
        } else if (f.killed) {
            fragment.outcome = Outcome::Killed;
        } else if (!f.depthPassed) {
            fragment.outcome = Outcome::DepthFailed;
        } else {
            fragment.outcome = (writeMask_ & 7) ? Outcome::Wrote : Outcome::Masked;
        }
        std::copy(f.color, f.color + 4, fragment.color);
        fragment.depthTested = f.depthTested;
        fragment.depth = f.depth, fragment.stored = f.stored;
        fragment.before = f.before, fragment.after = f.after;
        Fragment_& at = last[static_cast<std::size_t>(f.y) * width_ + f.x];
        // A culled fragment only tells where nothing else of the draw came.
        if (!culledRun_ || at.outcome == Outcome::None) at = fragment;
        if (options_.traceAll) {
            if (all.size() < kMaxFragments) all.emplace_back(static_cast<std::uint32_t>(f.y) * width_ + f.x, fragment);
            else allComplete = false;
        }
        if (fragment.outcome == Outcome::Culled) ++draw_.pixelsCulled;
        else ++draw_.pixelsCovered;
        if (fragment.outcome == Outcome::Wrote) ++draw_.pixelsWritten;
        for (const Pixel& p : options_.pixels)
            if (p.x == f.x && p.y == f.y) draw_.kept[{p.x, p.y}].push_back({fragment, *f.batch, f.lane});
    }

    using Fragment_ = inspect::Fragment;

private:
    const Options& options_;
    DrawInfo& draw_;
    int width_;
    std::uint32_t writeMask_;
    bool culledRun_;
    raster::CullMode cull_;
    TraceCollector* traces_;
    bool traced_ = false;
    std::size_t tracedTriangle_ = 0;
    int tracedX_ = 0, tracedY_ = 0;

public:
    std::vector<Fragment_> last;  // per pixel, the last fragment of the draw there
    std::vector<std::pair<std::uint32_t, Fragment_>> all;  // with -o: every fragment, by y * width + x
    bool allComplete = true;
};

// The triangles of the draw as the rasterizer assembles them (every other one of a strip reversed), by
// their vertex numbers; false past the end of the indices or vertices.
bool TriangleVertices(const raster::DrawCall& call, std::size_t t, std::size_t v[3]) {
    std::size_t slot[3];
    switch (call.primitive) {
        case raster::PrimitiveType::TriangleList: slot[0] = 3 * t, slot[1] = 3 * t + 1, slot[2] = 3 * t + 2; break;
        case raster::PrimitiveType::TriangleStrip:
            slot[0] = t, slot[1] = t % 2 ? t + 2 : t + 1, slot[2] = t % 2 ? t + 1 : t + 2;
            break;
        case raster::PrimitiveType::TriangleFan: slot[0] = 0, slot[1] = t + 1, slot[2] = t + 2; break;
        default: return false;
    }
    for (int k = 0; k < 3; ++k) {
        if (call.indices ? slot[k] >= call.indexCount : slot[k] >= call.vertexCount) return false;
        v[k] = call.indices ? call.indices[slot[k]] : slot[k];
        if (v[k] >= call.vertexCount) return false;
    }
    return true;
}

// Where the draw's triangles would have covered pixels that clipping took away: the part of a triangle
// beyond the far plane, or between the near plane and the eye, or crossing w = 0. Each pixel's ray from
// the eye is met with the triangle in homogeneous coordinates, so that vertices behind the eye count
// too; pixels where the draw left a fragment are not looked at. A clipped part that the cull mode
// would have removed anyway is told as culled.
std::vector<Fragment> FindClipped(const raster::DrawCall& call, const std::vector<Fragment>& drawn,
                                  const std::vector<Fragment>& culled, int width, int height) {
    std::vector<Fragment> clipped(drawn.size());
    const raster::Viewport& view = call.state->viewport;
    const int x0 = static_cast<int>(view.x), y0 = static_cast<int>(view.y);
    const int x1 = std::min<long long>(width, static_cast<long long>(view.x) + view.width) - 1;
    const int y1 = std::min<long long>(height, static_cast<long long>(view.y) + view.height) - 1;
    if (x1 < x0 || y1 < y0 || view.width == 0 || view.height == 0) return clipped;
    for (std::size_t t = 0; t < call.primitiveCount; ++t) {
        std::size_t index[3];
        if (!TriangleVertices(call, t, index)) break;
        double p[3][4];
        bool finite = true, anyClipped = false, anyInFront = false, allInFront = true;
        for (int k = 0; k < 3; ++k) {
            const float* v = reinterpret_cast<const float*>(reinterpret_cast<const char*>(call.vertices) +
                                                            index[k] * call.vertexStride);
            for (int c = 0; c < 4; ++c) {
                p[k][c] = v[c];
                finite = finite && std::isfinite(v[c]);
            }
            const double z = p[k][2], w = p[k][3];
            anyClipped = anyClipped || z < 0 || z > w || !(w > 0);
            anyInFront = anyInFront || w > 0;
            allInFront = allInFront && w > 0;
        }
        if (!finite || !anyClipped || !anyInFront) continue;
        // Facing, as the rasterizer finds it on the screen: clockwise (front) when det(x, y, w) < 0.
        const double det = p[0][0] * (p[1][1] * p[2][3] - p[2][1] * p[1][3]) -
                           p[1][0] * (p[0][1] * p[2][3] - p[2][1] * p[0][3]) +
                           p[2][0] * (p[0][1] * p[1][3] - p[1][1] * p[0][3]);
        if (det == 0) continue;
        const bool front = det < 0;
        const bool removed = (call.state->cull == raster::CullMode::CounterClockwise && !front) ||
                             (call.state->cull == raster::CullMode::Clockwise && front);
        // With every vertex in front of the eye the triangle lies within its vertices' projections.
        int bx0 = x0, by0 = y0, bx1 = x1, by1 = y1;
        if (allInFront) {
            double lowX = 1e30, highX = -1e30, lowY = 1e30, highY = -1e30;
            for (int k = 0; k < 3; ++k) {
                const double sx = view.x + (1.0 + p[k][0] / p[k][3]) * view.width / 2.0;
                const double sy = view.y + (1.0 - p[k][1] / p[k][3]) * view.height / 2.0;
                lowX = std::min(lowX, sx), highX = std::max(highX, sx), lowY = std::min(lowY, sy), highY = std::max(highY, sy);
            }
            // Clamped before the conversion: a vertex near the eye projects far outside any int.
            bx0 = static_cast<int>(std::clamp(std::ceil(lowX), x0 + 0.0, x1 + 1.0));
            by0 = static_cast<int>(std::clamp(std::ceil(lowY), y0 + 0.0, y1 + 1.0));
            bx1 = static_cast<int>(std::clamp(std::floor(highX), x0 - 1.0, x1 + 0.0));
            by1 = static_cast<int>(std::clamp(std::floor(highY), y0 - 1.0, y1 + 0.0));
        }
        for (int y = by0; y <= by1; ++y) {
            const double ny = 1.0 - (y - view.y) * 2.0 / view.height;
            for (int x = bx0; x <= bx1; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * width + x;
                if (drawn[i].outcome != Outcome::None || (!culled.empty() && culled[i].outcome != Outcome::None) ||
                    clipped[i].outcome != Outcome::None)
                    continue;
                const double nx = (x - view.x) * 2.0 / view.width - 1.0;
                // The point of the triangle's plane on this pixel's ray, as weights of the vertices.
                double ex[3], ey[3];
                for (int k = 0; k < 3; ++k) ex[k] = p[k][0] - nx * p[k][3], ey[k] = p[k][1] - ny * p[k][3];
                const double a = ex[1] * ey[2] - ex[2] * ey[1], b = ex[2] * ey[0] - ex[0] * ey[2],
                             c = ex[0] * ey[1] - ex[1] * ey[0];
                if (!((a >= 0 && b >= 0 && c >= 0) || (a <= 0 && b <= 0 && c <= 0))) continue;
                const double sum = a + b + c;
                if (sum == 0) continue;
                const double w = (a * p[0][3] + b * p[1][3] + c * p[2][3]) / sum;
                if (!(w > 0)) continue;  // behind the eye: no pixel shows it
                const double depth = (a * p[0][2] + b * p[1][2] + c * p[2][2]) / sum / w;
                if (depth >= 0 && depth <= 1) continue;  // the part that was drawn
                Fragment& f = clipped[i];
                f.outcome = removed ? Outcome::Culled : Outcome::Clipped;
                f.beyondFar = depth > 1;
                f.frontFacing = front;
                f.depth = f.beyondFar ? 0xFFFF : 0;
            }
        }
    }
    return clipped;
}

}  // namespace

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::None: return "none";
        case Outcome::Wrote: return "wrote";
        case Outcome::DepthFailed: return "depth failed";
        case Outcome::Masked: return "masked";
        case Outcome::Killed: return "killed";
        case Outcome::Culled: return "culled";
        case Outcome::Clipped: return "clipped";
    }
    return "?";
}

bool Recorder::Draw(int number, const standin::d3d9::DrawRecord& record, std::string& problem) {
    if (!record.draw) {
        problem = "the device gave no inputs for draw " + std::to_string(number);
        return false;
    }
    const raster::DrawCall& call = *record.draw;
    const int width = call.color.width, height = call.color.height;
    recording_.width = width, recording_.height = height;
    const std::size_t pixels = static_cast<std::size_t>(width) * height;

    DrawInfo draw;
    draw.number = number;
    draw.sequence = standin::LastCallBegun();
    draw.primitive = standin::d3d9::PrimitiveName(record.primitive);
    draw.primitiveCount = record.primitiveCount;
    draw.vertexCount = record.vertexCount;
    draw.hasPixelShader = record.pixelProgram != nullptr;

    // The targets before the draw, and the replay on copies of them.
    std::vector<std::uint32_t> before(pixels), color;
    std::vector<std::uint16_t> beforeDepth, depth;
    for (int y = 0; y < height; ++y)
        std::memcpy(&before[static_cast<std::size_t>(y) * width],
                    reinterpret_cast<const char*>(call.color.pixels) + y * call.color.pitch, width * 4u);
    if (call.depth.pixels) {
        beforeDepth.resize(pixels);
        for (int y = 0; y < height; ++y)
            std::memcpy(&beforeDepth[static_cast<std::size_t>(y) * width],
                        reinterpret_cast<const char*>(call.depth.pixels) + y * call.depth.pitch, width * 2u);
    }
    auto replay = [&](const raster::RenderState& state, Probe& probe) {
        color = before;
        depth = beforeDepth;
        raster::DrawCall copy = call;
        copy.state = &state;
        copy.color = raster::ColorTarget{color.data(), width, height, static_cast<std::size_t>(width) * 4};
        copy.depth = depth.empty() ? raster::DepthTarget{}
                                   : raster::DepthTarget{depth.data(), width, height, static_cast<std::size_t>(width) * 2};
        return raster::DrawReference(copy, &probe);
    };
    const raster::RenderState state = *call.state;
    draw.cullMode = CullName(state.cull);
    std::vector<Fragment> culled;
    std::vector<std::pair<std::uint32_t, Fragment>> culledFragments;
    bool culledComplete = true;
    if (state.cull != raster::CullMode::None) {
        raster::RenderState all = state;
        all.cull = raster::CullMode::None;
        Probe probe(options_, draw, width, height, state.colorWriteMask, true, state.cull);
        replay(all, probe);
        culled = std::move(probe.last);
        culledFragments = std::move(probe.all);
        culledComplete = probe.allComplete;
    }
    // The traces for the page need the shader's listing before the replay.
    if (record.pixelShaderObject) DescribeShader(record.pixelShaderObject, record.pixelConstants, draw.pixelShader);
    else draw.pixelShader.id = "null";
    std::unique_ptr<TraceCollector> traces;
    if (options_.traceAll && record.pixelProgram) traces = std::make_unique<TraceCollector>(draw.pixelShader, record, width, height);
    Probe probe(options_, draw, width, height, state.colorWriteMask, false, state.cull, traces.get());
    const raster::DrawResult result = replay(state, probe);
    if (!result.ok()) {
        problem = "draw " + std::to_string(number) + " cannot be replayed: " + raster::Describe(result.error);
        return false;
    }
    // Where no fragment came, a part of a triangle may have been clipped away.
    const std::vector<Fragment> clipped = FindClipped(call, probe.last, culled, width, height);
    for (const Fragment& f : clipped) draw.pixelsClipped += f.outcome == Outcome::Clipped;
    for (const Pixel& p : options_.pixels) {
        if (draw.kept.count({p.x, p.y}) || p.x >= width || p.y >= height) continue;
        const Fragment& f = clipped[static_cast<std::size_t>(p.y) * width + p.x];
        if (f.outcome != Outcome::None) draw.kept[{p.x, p.y}].push_back({f, {}, 0});
    }
    PixelFragments every;
    if (options_.traceAll) {
        std::vector<std::pair<std::uint32_t, Fragment>>& all = probe.all;
        all.insert(all.end(), culledFragments.begin(), culledFragments.end());
        for (std::size_t i = 0; i < clipped.size(); ++i)
            if (clipped[i].outcome != Outcome::None) all.emplace_back(static_cast<std::uint32_t>(i), clipped[i]);
        std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        every.complete = probe.allComplete && culledComplete;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (i && all[i - 1].first == all[i].first) {
                ++every.counts.back();
            } else {
                if (!every.runs.empty() && every.runs[every.runs.size() - 2] + every.runs.back() == all[i].first) ++every.runs.back();
                else every.runs.insert(every.runs.end(), {all[i].first, 1});
                every.counts.push_back(1);
            }
            every.fragments.push_back(all[i].second);
        }
        std::vector<std::pair<std::uint32_t, Fragment>>().swap(all);
    }
    // Culled fragments came first in the map of each kept pixel; the draw's own order puts them after.
    for (auto& [where, list] : draw.kept)
        std::stable_partition(list.begin(), list.end(),
                              [](const KeptFragment& k) { return k.fragment.outcome != Outcome::Culled; });

    // The pictures of the draw.
    const std::string prefix = "draw-" + std::to_string(number);
    // Depth as grey from the nearest value in the buffer (black) to the far plane (white): the demo's
    // scene lies in the last percent of the range, which would be all white otherwise.
    std::uint16_t nearest = 0xFFFF;
    for (std::uint16_t d : depth) nearest = std::min(nearest, d);
    const double span = nearest == 0xFFFF ? 1.0 : 65535.0 - nearest;
    std::vector<std::uint8_t> grey(pixels), mask(pixels);
    std::vector<std::uint32_t> fragments(pixels), shaded(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
        Fragment f = probe.last[i];
        if (f.outcome == Outcome::None && !culled.empty()) f = culled[i];
        if (f.outcome == Outcome::None) f = clipped[i];
        grey[i] = depth.empty() ? 0 : static_cast<std::uint8_t>((depth[i] - nearest) * 255.0 / span + 0.5);
        mask[i] = f.outcome == Outcome::Wrote ? 255 : 0;
        // Red: the outcome, 64 when depth was tested, 128 when back-facing; green and blue: the depth.
        const std::uint32_t code = static_cast<std::uint32_t>(f.outcome) | (f.depthTested ? 64u : 0u) | (f.frontFacing ? 0u : 128u);
        fragments[i] = (code << 16) | f.depth;
        std::uint32_t bytes = 0;
        for (int c = 0; c < 4; ++c)
            bytes |= static_cast<std::uint32_t>(raster::UnormByte(f.color[c])) << (c == 3 ? 24 : 16 - 8 * c);
        shaded[i] = f.outcome == Outcome::None ? 0 : bytes;
    }
    draw.after = prefix + "-after.png";
    draw.mask = prefix + "-mask.png";
    draw.fragments = prefix + "-fragments.png";
    draw.shaded = prefix + "-shaded.png";
    if (!depth.empty()) draw.depth = prefix + "-depth.png";
    if (!Write(draw.after, tools::EncodePng(color.data(), width, height), problem) ||
        !Write(draw.mask, tools::EncodeGreyPng(mask.data(), width, height), problem) ||
        !Write(draw.fragments, tools::EncodePng(fragments.data(), width, height), problem) ||
        !Write(draw.shaded, tools::EncodePng(shaded.data(), width, height), problem) ||
        (!depth.empty() && !Write(draw.depth, tools::EncodeGreyPng(grey.data(), width, height), problem)))
        return false;
    lastAfter_ = color;
    if (options_.traceAll) {
        draw.fragmentsScript = prefix + "-fragments.js";
        draw.fragmentsComplete = every.complete;
        if (!Write(draw.fragmentsScript, FragmentScript(number, every), problem)) return false;
    }
    if (traces) {
        const PixelTraces made = traces->Finish();
        draw.traces = prefix + "-traces.js";
        draw.pixelsTraced = made.pixels;
        draw.tracesComplete = made.complete;
        if (!Write(draw.traces, TraceScript(number, width, made), problem)) return false;
    }

    // State.
    for (int i = 0; i < record.elementCount; ++i) {
        const D3DVERTEXELEMENT9& e = record.elements[i];
        draw.declaration.push_back({{"Stream", std::to_string(e.Stream)},
                                    {"Offset", std::to_string(e.Offset)},
                                    {"Type", standin::d3d9::DeclTypeName(e.Type)},
                                    {"Method", std::to_string(e.Method)},
                                    {"Usage", standin::d3d9::DeclUsageName(e.Usage)},
                                    {"UsageIndex", std::to_string(e.UsageIndex)}});
    }
    for (int s = 0; s < 256; ++s)
        if (record.renderStates[s] != DefaultRenderState(s, call.depth.pixels != nullptr))
            draw.renderStates.emplace_back(standin::d3d9::RenderStateName(static_cast<DWORD>(s)),
                                           std::to_string(record.renderStates[s]));
    DescribeShader(record.vertexShaderObject, record.vertexConstants, draw.vertexShader);
    for (int slot = 0; slot < record.samplerSlots; ++slot) {
        auto* texture = dynamic_cast<standin::d3d9::Texture*>(record.textures[slot]);
        if (!texture || texture->levels.empty()) continue;
        TextureInfo info;
        info.slot = slot < 16 ? slot : 257 + (slot - 16);  // D3DVERTEXTEXTURESAMPLER0 on
        info.id = standin::IdOf<IDirect3DTexture9>(texture);
        const auto& level = texture->levels[0];
        info.width = static_cast<int>(level.width), info.height = static_cast<int>(level.height);
        info.file = "texture-" + info.id.substr(info.id.find('#') + 1) + ".png";
        if (!texturesWritten_.count(info.file)) {
            if (!Write(info.file, tools::EncodePng(level.texels.data(), info.width, info.height,
                                                  texture->Format() == D3DFMT_A8R8G8B8), problem))
                return false;
            texturesWritten_.insert(info.file);
        }
        for (DWORD type = D3DSAMP_ADDRESSU; type <= D3DSAMP_SRGBTEXTURE; ++type)
            info.samplerStates.emplace_back(standin::d3d9::SamplerStateName(type),
                                            std::to_string(record.samplerStates[slot][type]));
        draw.textures.push_back(std::move(info));
    }

    // The shaders run again for the pixels and the vertex asked for.
    if (record.pixelProgram) {
        for (const auto& [where, list] : draw.kept) {
            const KeptFragment* last = nullptr;
            for (const KeptFragment& k : list)
                if (k.fragment.outcome != Outcome::Culled && k.fragment.outcome != Outcome::Clipped) last = &k;
            if (!last) continue;
            Trace& trace = draw.pixelTraces[where];
            LaneTracer tracer(draw.pixelShader, *record.pixelProgram, last->lane, trace);
            standin::PixelOutput out;
            shader::RunPixelShader(*record.pixelProgram, *record.pixelConstants, *record.linkage, record.pixelSampler,
                                   last->batch, out, &tracer);
            trace.ran = true;
            trace.result = "oC0 = " + LaneVector(out.color, last->lane);
            if (out.killed >> last->lane & 1) trace.result += " (discarded by texkill)";
        }
    }
    if (options_.vertex >= 0 && options_.draw == number) {
        Trace& trace = draw.vertexTrace;
        shader::VertexLanes lanes;
        for (auto& input : lanes.inputs)
            for (int c = 0; c < 4; ++c)
                for (float& v : input.c[c].v) v = c == 3 ? 1.0f : 0.0f;
        if (!record.fetchVertex(options_.vertex, 0, lanes)) {
            trace.problem = "vertex " + std::to_string(options_.vertex) + " lies outside the buffers of draw " +
                            std::to_string(number);
        } else {
            LaneTracer tracer(draw.vertexShader, *record.vertexProgram, 0, trace);
            shader::RunVertexShader(*record.vertexProgram, *record.vertexConstants, record.vertexSampler, 1, lanes,
                                    &tracer);
            trace.ran = true;
            for (const shader::OutputDecl& o : record.vertexProgram->outputs) {
                const char* usage = shader::UsageName(o.semantic.usage);
                trace.result += (trace.result.empty() ? "" : "\n") + std::string(usage ? usage : "output") +
                                std::to_string(o.semantic.index) + " = " + LaneVector(lanes.outputs[o.slot], 0);
            }
        }
    }
    recording_.draws.push_back(std::move(draw));
    return true;
}

bool Recorder::Write(const std::string& name, const std::string& bytes, std::string& problem) {
    if (options_.out.empty()) return true;
    if (bytes.empty()) {
        problem = "cannot encode " + name;
        return false;
    }
    return tools::WriteOutput(options_.out + "/" + name, bytes, problem);
}

void Recorder::Finish(std::vector<standin::RecordedCall> calls) {
    std::sort(calls.begin(), calls.end(),
              [](const standin::RecordedCall& a, const standin::RecordedCall& b) { return a.sequence < b.sequence; });
    for (DrawInfo& draw : recording_.draws)
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (calls[i].sequence == draw.sequence) draw.call = static_cast<int>(i);
    recording_.calls = std::move(calls);
}

}  // namespace inspect
