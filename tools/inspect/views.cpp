// The views of one recording: frame.json, the page's script and page, and the terminal's text. The
// same facts in each.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "record.h"

namespace inspect {
namespace {

// Turns text into a JSON string with its quotes included, so callers join the result straight into
// an object. An empty text gives a pair of quotes. Bytes from 0x80 up pass through unchanged, so
// UTF-8 input stays UTF-8.
std::string Escape(const std::string& text) {
    std::string out = "\"";
    // Read as unsigned: with a signed char, bytes from 0x80 up would be negative, pass the test
    // for control characters below and come out as wrong escapes.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '<': out += "\\u003c"; break;  // the JSON also sits inside a script element
            default:
                if (c < 0x20) {
                    char code[8];
                    std::snprintf(code, sizeof code, "\\u%04x", c);
                    out += code;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Nine significant digits are enough for a float to read back as the same float. Values that
// printf would spell as words are handled apart, since a bare nan or inf would make the whole
// document unparsable.
std::string Number(double value) {
    if (value != value) return "null";  // NaN has no JSON
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    std::string s = text;
    // JSON has no infinity, but 1e999 is a valid number too large for a double, so JavaScript
    // reads it as Infinity and the sign is kept.
    if (s == "inf" || s == "-inf") return s[0] == '-' ? "-1e999" : "1e999";
    return s;
}

// Drops the top eight bits and writes six digits, so 0xFF102030 becomes 0x102030. Both the
// terminal's text and the JSON use this spelling.
std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%06X", value & 0xFFFFFF);
    return text;
}

// Writes an object whose members keep the order of the vector. An empty vector gives {}.
std::string Pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out = "{";
    for (std::size_t i = 0; i < pairs.size(); ++i)
        out += (i ? ", " : "") + Escape(pairs[i].first) + ": " + Escape(pairs[i].second);
    return out + "}";
}

// With n at 0 the pointer is not read, so the data() of an empty vector may be passed.
std::string Floats(const float* v, int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? ", " : "") + Number(v[i]);
    return out + "]";
}

// The token maps are not written out: the page learns just whether source lines are known. The
// values of a constant form one flat list, so a float4 constant of two registers has eight numbers
// and the reader splits them by registerCount.
std::string ShaderJson(const ShaderInfo& shader) {
    std::string out = "{\"id\": " + Escape(shader.id) + ", \"disassembly\": " + Escape(shader.disassembly) +
                      ", \"hlslLines\": " + (shader.sourceLineOfToken.empty() ? "false" : "true") + ", \"constants\": [";
    for (std::size_t i = 0; i < shader.constants.size(); ++i) {
        const Constant& c = shader.constants[i];
        out += std::string(i ? ", " : "") + "{\"name\": " + Escape(c.name) + ", \"registerSet\": " + Escape(c.set) +
               ", \"register\": " + std::to_string(c.index) + ", \"registerCount\": " + std::to_string(c.count) +
               ", \"value\": " + Floats(c.values.data(), static_cast<int>(c.values.size())) + "}";
    }
    return out + "]}";
}

// Maps the 16-bit depth to 0 to 1: 65535 gives 1.000000 and 32768 gives 0.500008. One step is
// about 0.000015, so six decimals keep neighbouring depths apart.
std::string Depth(const Fragment& f) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", f.depth / 65535.0);
    return text;
}

std::string ShaderOutput(const Fragment& f) {
    char text[96];
    std::snprintf(text, sizeof text, "%.6g %.6g %.6g %.6g", f.color[0], f.color[1], f.color[2], f.color[3]);
    return text;
}

// Tells a fragment's fate in one line, for the terminal and for the "text" member of FragmentJson.
// The tests go in order: culled, clipped and killed fragments return first, so no depth is told
// for them; what is left gets its depth part, then the shader output, then how it ended.
std::string FragmentLine(const DrawInfo& draw, const Fragment& f) {
    std::string line = "draw " + std::to_string(draw.number) + " (call " + std::to_string(draw.call) + "): ";
    if (f.outcome == Outcome::Culled)
        return line + "culled (" + (f.frontFacing ? "front" : "back") + "-facing triangle, cull mode " + draw.cullMode + ")";
    if (f.outcome == Outcome::Clipped)
        return line + "clipped (its triangle lies " + (f.beyondFar ? "beyond the far" : "nearer than the near") + " plane here)";
    if (f.outcome == Outcome::Killed) return line + "shader output " + ShaderOutput(f) + ", discarded by texkill";
    // Depth reads the depth field alone, so for a failed test the stored depth is put in that
    // place of a temporary Fragment to be formatted the same way. That initialiser goes by
    // position: a change in the order of Fragment's first four fields must be followed here.
    if (!f.depthTested) line += "depth test off, ";
    else if (f.outcome == Outcome::DepthFailed)
        return line + "depth " + Depth(f) + " failed against " + Depth(Fragment{Outcome::None, {}, true, f.stored}) +
               ", shader output " + ShaderOutput(f);
    else line += "depth " + Depth(f) + " passed, ";
    line += "shader output " + ShaderOutput(f);
    if (f.outcome == Outcome::Masked) return line + ", masked by the colour write mask";
    return line + ", wrote " + Hex(f.after);
}

// Gives the raw facts beside the finished sentence, so a reader of the JSON need not build the
// wording again. The depths are scaled as in Depth but keep nine digits, and a NaN in the shader
// output becomes null.
std::string FragmentJson(const DrawInfo& draw, const Fragment& f) {
    return "{\"draw\": " + std::to_string(draw.number) + ", \"call\": " + std::to_string(draw.call) +
           ", \"outcome\": " + Escape(OutcomeName(f.outcome)) + ", \"depthTested\": " + (f.depthTested ? "true" : "false") +
           ", \"depth\": " + Number(f.depth / 65535.0) + ", \"stored\": " + Number(f.stored / 65535.0) +
           ", \"shaderOutput\": " + Floats(f.color, 4) + ", \"before\": " + Escape(Hex(f.before)) +
           ", \"after\": " + Escape(Hex(f.after)) + ", \"frontFacing\": " + (f.frontFacing ? "true" : "false") +
           ", \"text\": " + Escape(FragmentLine(draw, f)) + "}";
}

// Carries the trace twice, as the terminal's text and as separate lines. When there is a problem
// the text holds just that, while "lines" still lists whatever was recorded.
std::string TraceJson(const Trace& trace) {
    std::string out = "{\"ran\": " + std::string(trace.ran ? "true" : "false") + ", \"problem\": " + Escape(trace.problem) +
                      ", \"result\": " + Escape(trace.result) + ", \"text\": " + Escape(TraceText(trace)) + ", \"lines\": [";
    for (std::size_t i = 0; i < trace.lines.size(); ++i) {
        const TraceLine& l = trace.lines[i];
        out += std::string(i ? ", " : "") + "{\"number\": " + std::to_string(l.number) +
               ", \"instruction\": " + Escape(l.instruction) + ", \"reads\": " + Pairs(l.reads) +
               ", \"wrote\": " + Escape(l.wrote) + ", \"value\": " + Escape(l.value) +
               ", \"hlslLine\": " + (l.sourceLine >= 0 ? std::to_string(l.sourceLine) : "null") + "}";
    }
    return out + "]}";
}

// Rows are stored one after another from y = 0. The check is on the whole index, so x must already
// lie within the width; with no picture kept the answer is 0, which prints as 0x000000.
std::uint32_t FinalPixel(const Recording& recording, int x, int y) {
    const std::size_t i = static_cast<std::size_t>(y) * recording.width + x;
    return i < recording.final.size() ? recording.final[i] : 0;
}

// Packs three bytes into 24 bits and takes them out as four digits of six bits. A short last group
// is filled with zero bits and marked with '=': the single byte "M" (0x4D) gives digits 19 and 16,
// so "TQ==".
std::string Base64(const std::string& bytes) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to unsigned char keeps a byte from 0x80 up from being sign-extended over the
        // bits of its neighbours.
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        out += kDigits[n >> 18 & 63];
        out += kDigits[n >> 12 & 63];
        out += i + 1 < bytes.size() ? kDigits[n >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
    }
    return out;
}

// Numbers as little-endian bytes, for the page's typed arrays.
template <class Word>
std::string LittleEndian(const std::vector<Word>& words) {
    // Shifting the bytes out makes the order independent of the machine: the 16-bit word 0x0102
    // becomes 02 01. The width of Word sets the bytes per element, so the page must read each
    // array with the matching element size.
    std::string bytes;
    bytes.reserve(words.size() * sizeof(Word));
    for (Word w : words)
        for (std::size_t b = 0; b < sizeof(Word); ++b) bytes += static_cast<char>(w >> (8 * b) & 0xFF);
    return bytes;
}

}  // namespace

// Builds a script that stores one draw's traces under its number. Instructions and paths are
// written as plain text; the arrays that grow with the number of pixels go in base64 to keep the
// file small and quick to load.
std::string TraceScript(int draw, int width, const PixelTraces& traces) {
    // Each script creates the shared table if it is not there yet, so the draws' scripts can be
    // loaded in any order without wiping one another.
    std::string out = "window.TRACES = window.TRACES || {};\nwindow.TRACES[" + std::to_string(draw) +
                      "] = {\"width\": " + std::to_string(width) + ", \"complete\": " + (traces.complete ? "true" : "false") +
                      ",\n\"instructions\": [";
    for (std::size_t i = 0; i < traces.instructions.size(); ++i) {
        const TracedInstruction& in = traces.instructions[i];
        out += std::string(i ? ",\n" : "") + "{\"text\": " + Escape(in.text) +
               ", \"hlslLine\": " + (in.sourceLine >= 0 ? std::to_string(in.sourceLine) : "null") + ", \"reads\": [";
        // The reads and their masks are written as two lists matched by position, so they must
        // stay the same length and order.
        for (std::size_t r = 0; r < in.reads.size(); ++r) out += (r ? ", " : "") + Escape(in.reads[r]);
        out += "], \"readMasks\": [";
        for (std::size_t r = 0; r < in.readMasks.size(); ++r) out += (r ? ", " : "") + std::to_string(in.readMasks[r]);
        out += "], \"wrote\": " + Escape(in.wrote) + ", \"mask\": " + std::to_string(in.mask) + "}";
    }
    out += "],\n\"paths\": [";
    for (std::size_t p = 0; p < traces.paths.size(); ++p) {
        const TracePath& path = traces.paths[p];
        out += std::string(p ? ",\n" : "") + "{\"kept\": " + std::to_string(path.kept) + ", \"steps\": [";
        for (std::size_t i = 0; i < path.steps.size(); ++i) out += (i ? "," : "") + std::to_string(path.steps[i]);
        out += "], \"columns\": [";
        // Columns stay flat, two numbers to a value. For example 0,1065353216,1,0 means a constant
        // whose bits are those of 1.0, then a copy of value 0. Writing floats as their bits avoids
        // rounding and keeps NaN intact.
        for (std::size_t i = 0; i < path.columns.size(); ++i) out += (i ? "," : "") + std::to_string(path.columns[i]);
        out += "]}";
    }
    // The elements of pathOf are two bytes wide, those of runs and values four. An empty pathOf
    // becomes an empty string, which tells the page that the pixels share one path.
    out += "],\n\"runs\": \"" + Base64(LittleEndian(traces.runs)) + "\",\n\"pathOf\": \"" +
           Base64(LittleEndian(traces.pathOf)) + "\",\n\"values\": \"" + Base64(LittleEndian(traces.values)) + "\"};\n";
    return out;
}

// A fragment's words do not say which pixel it belongs to: the reader walks runs for the pixels
// and counts for how many fragments each takes, so the order of the three arrays must agree. The
// pixel's colour before the fragment is not included.
std::string FragmentScript(int draw, const PixelFragments& fragments) {
    // Seven words a fragment: the outcome (bits 0-3; 32 beyond the far plane, 64 depth tested, 128
    // back-facing) and the incoming depth (bits 8-23), the stored depth, the shader output's bits, the
    // pixel after.
    std::vector<std::uint32_t> words;
    words.reserve(fragments.fragments.size() * 7);
    for (const Fragment& f : fragments.fragments) {
        // The outcome values stop at 6, so they stay clear of the flags from 32 up. A
        // front-facing, depth-tested fragment that wrote at depth 0x8000 gives 1 + 64 in the low
        // byte and 0x800041 in all.
        const std::uint32_t code = static_cast<std::uint32_t>(f.outcome) | (f.beyondFar ? 32u : 0u) |
                                   (f.depthTested ? 64u : 0u) | (f.frontFacing ? 0u : 128u);
        words.push_back(code | static_cast<std::uint32_t>(f.depth) << 8);
        words.push_back(f.stored);
        for (float c : f.color) {
            std::uint32_t bits;
            // Copies the bits rather than converting the number, so the colour reaches the page
            // exactly, NaN and infinity included.
            std::memcpy(&bits, &c, sizeof bits);
            words.push_back(bits);
        }
        words.push_back(f.after);
    }
    return "window.FRAGMENTS = window.FRAGMENTS || {};\nwindow.FRAGMENTS[" + std::to_string(draw) +
           "] = {\"complete\": " + (fragments.complete ? "true" : "false") + ",\n\"runs\": \"" +
           Base64(LittleEndian(fragments.runs)) + "\",\n\"counts\": \"" + Base64(LittleEndian(fragments.counts)) +
           "\",\n\"fragments\": \"" + Base64(LittleEndian(words)) + "\"};\n";
}

// A problem replaces the listing. Otherwise each instruction is followed by its reads and then its
// write, so a register that is both read and written shows its old value before its new one.
std::string TraceText(const Trace& trace) {
    if (!trace.problem.empty()) return trace.problem + "\n";
    std::string out;
    for (const TraceLine& l : trace.lines) {
        char number[16];
        std::snprintf(number, sizeof number, "%4d  ", l.number);
        out += number + l.instruction;
        if (l.sourceLine >= 0) out += "    (line " + std::to_string(l.sourceLine) + ")";
        for (const auto& [reg, value] : l.reads) out += "\n        read  " + reg + " = " + value;
        if (!l.wrote.empty()) out += "\n        wrote " + l.wrote + " = " + l.value;
        out += "\n";
    }
    return out + trace.result + "\n";
}

// Follows the draws in recorded order and takes their lines from the kept fragments, so it can
// tell the history of just those pixels that were chosen before the frame was recorded.
std::string PixelHistory(const Recording& recording, int x, int y) {
    std::string out = "pixel " + std::to_string(x) + "," + std::to_string(y) + " of frame " +
                      std::to_string(recording.frame) + "\n";
    bool any = false;
    for (const DrawInfo& draw : recording.draws) {
        const auto kept = draw.kept.find({x, y});
        if (kept == draw.kept.end()) continue;
        for (const KeptFragment& k : kept->second) {
            out += FragmentLine(draw, k.fragment) + "\n";
            any = true;
        }
    }
    // Goes by the lines written, not by whether an entry was found, so an entry with an empty list
    // also counts as not covered.
    if (!any) out += "no draw covered it\n";
    return out + "final colour " + Hex(FinalPixel(recording, x, y)) + "\n";
}

// Builds the whole document in memory, calls first and then draws. A draw's "call" is an index
// into the "calls" list, so calls must be written in full and in order. Separators go before each
// element except the first, which keeps trailing commas out.
std::string FrameJson(const Recording& recording) {
    std::ostringstream out;
    out << "{\n\"frame\": " << recording.frame << ",\n\"width\": " << recording.width << ",\n\"height\": "
        << recording.height << ",\n\"picture\": \"frame.png\",\n\"calls\": [\n";
    for (std::size_t i = 0; i < recording.calls.size(); ++i) {
        const standin::RecordedCall& c = recording.calls[i];
        out << (i ? ",\n" : "") << "{\"index\": " << i << ", \"call\": " << Escape(c.call) << ", \"depth\": " << c.depth
            << ", \"arguments\": " << Pairs(c.arguments) << ", \"result\": " << Escape(c.result) << "}";
    }
    out << "\n],\n\"draws\": [\n";
    for (std::size_t d = 0; d < recording.draws.size(); ++d) {
        const DrawInfo& draw = recording.draws[d];
        // An empty file name for the depth picture or for either script becomes null, so a reader
        // can tell "there is none" from a name.
        out << (d ? ",\n" : "") << "{\"draw\": " << draw.number << ", \"call\": " << draw.call
            << ", \"after\": " << Escape(draw.after) << ", \"depth\": " << (draw.depth.empty() ? "null" : Escape(draw.depth))
            << ", \"mask\": " << Escape(draw.mask) << ", \"fragments\": " << Escape(draw.fragments)
            << ", \"shaded\": " << Escape(draw.shaded)
            << ", \"traces\": " << (draw.traces.empty() ? "null" : Escape(draw.traces))
            << ", \"fragmentsScript\": " << (draw.fragmentsScript.empty() ? "null" : Escape(draw.fragmentsScript))
            << ", \"fragmentsComplete\": " << (draw.fragmentsComplete ? "true" : "false")
            << ", \"pixelsTraced\": " << draw.pixelsTraced
            << ", \"tracesComplete\": " << (draw.tracesComplete ? "true" : "false") << ",\n \"primitiveType\": " << Escape(draw.primitive)
            << ", \"cullMode\": " << Escape(draw.cullMode) << ", \"primitiveCount\": " << draw.primitiveCount << ", \"vertexCount\": " << draw.vertexCount
            << ", \"pixelsCovered\": " << draw.pixelsCovered << ", \"pixelsWritten\": " << draw.pixelsWritten
            << ", \"pixelsCulled\": " << draw.pixelsCulled
            << ", \"pixelsClipped\": " << draw.pixelsClipped << ",\n \"vertexDeclaration\": [";
        for (std::size_t e = 0; e < draw.declaration.size(); ++e) {
            // The element is a map, while Pairs takes a vector, so it is copied; its fields come
            // out sorted by name.
            std::vector<std::pair<std::string, std::string>> fields(draw.declaration[e].begin(), draw.declaration[e].end());
            out << (e ? ", " : "") << Pairs(fields);
        }
        out << "],\n \"vertexShader\": " << ShaderJson(draw.vertexShader) << ",\n \"pixelShader\": "
            << (draw.hasPixelShader ? ShaderJson(draw.pixelShader) : "null") << ",\n \"textures\": [";
        for (std::size_t t = 0; t < draw.textures.size(); ++t) {
            const TextureInfo& texture = draw.textures[t];
            out << (t ? ", " : "") << "{\"sampler\": " << texture.slot << ", \"id\": " << Escape(texture.id)
                << ", \"file\": " << Escape(texture.file) << ", \"width\": " << texture.width
                << ", \"height\": " << texture.height << ", \"samplerStates\": " << Pairs(texture.samplerStates) << "}";
        }
        out << "],\n \"renderStates\": " << Pairs(draw.renderStates) << ",\n \"pixels\": [";
        bool first = true;
        // The map is ordered by x and then y, so the pixels appear in that order and not as they
        // were given on the command line.
        for (const auto& [where, list] : draw.kept) {
            out << (first ? "" : ", ") << "{\"x\": " << where.first << ", \"y\": " << where.second << ", \"fragments\": [";
            for (std::size_t f = 0; f < list.size(); ++f) out << (f ? ", " : "") << FragmentJson(draw, list[f].fragment);
            out << "]";
            // A pixel may have fragments and no trace; the "trace" member is then left out, not
            // set to null.
            const auto trace = draw.pixelTraces.find(where);
            if (trace != draw.pixelTraces.end()) out << ", \"trace\": " << TraceJson(trace->second);
            out << "}";
            first = false;
        }
        out << "]";
        // A vertex trace that did not run is still written if it has a problem to tell. With
        // neither, the member is absent.
        if (draw.vertexTrace.ran || !draw.vertexTrace.problem.empty())
            out << ",\n \"vertexTrace\": " << TraceJson(draw.vertexTrace);
        out << "}";
    }
    out << "\n]\n}\n";
    return out.str();
}

// frame.js: the recording and the per-pixel pictures as data, since a page opened from the file system
// may neither fetch files nor read the pixels of images loaded from them.
std::string PageScript(const Recording& recording, const std::string& json, const std::string& folder) {
    // JSON is also a valid JavaScript expression, so the text can be assigned as it is, with no
    // parsing step in the page.
    std::string out = "window.FRAME = " + json + ";\nwindow.FRAME_IMAGES = {\n";
    // Adds one picture as a data URI under its file name, the key by which the draws in FRAME
    // refer to it. The pictures must already be in the folder: a file that cannot be opened leaves
    // an entry with no data after the comma and no error.
    auto embed = [&](const std::string& name, bool& first) {
        // Binary mode matters on Windows, where text mode would alter line-end bytes and so damage
        // the PNG.
        std::ifstream file(folder + "/" + name, std::ios::binary);
        std::stringstream bytes;
        bytes << file.rdbuf();
        out += (first ? "" : ",\n") + Escape(name) + ": \"data:image/png;base64," + Base64(bytes.str()) + "\"";
        first = false;
    };
    bool first = true;
    embed("frame.png", first);
    // Depth pictures and textures are not embedded, so the page can show them just as files.
    // Base64 adds a third to the size of each picture that is.
    for (const DrawInfo& draw : recording.draws)
        for (const std::string* name : {&draw.after, &draw.mask, &draw.fragments, &draw.shaded}) embed(*name, first);
    return out + "\n};\n";
}

}  // namespace inspect
