// The line table: which source line each instruction of a shader was made from, for debuggers and
// frame inspectors. It is a comment block of its own, which the device skips like any comment.
//
// Layout, in DWORDs (the comment token's length counts all of them):
//   [0]      FOURCC 'LINE' (the bytes L, I, N, E)
//   [1]      layout version, 1
//   [2]      F, the number of files
//   [3]      E, the number of entries
//   F files  each: its name's length in bytes, then the name (UTF-8, no terminator), padded with
//            zero bytes to whole DWORDs
//   E entries each three DWORDs: the token offset of the instruction's opcode token from the
//            version token (which is offset 0), the file's index (0 .. F-1), the 1-based line
//   Entries are in order of their offsets, one per instruction at most; an instruction without one
//   has no known line.
// Writer: BuildLineTable (the assembler, for .file and .line); reader: FindLineTable.
#include "assembler.h"
#include "d3d9/shader/opcodes.h"
#include "d3d9/shader/tokens.h"

namespace standin::assembler {
namespace {

namespace token = standin::shader::token;

constexpr std::uint32_t kLayoutVersion = 1;

// The opcode token offsets of the instructions of a stream, in order (comments skipped).
std::vector<std::uint32_t> InstructionOffsets(const std::uint32_t* tokens, std::size_t count) {
    std::vector<std::uint32_t> offsets;
    for (std::size_t pos = 1; pos < count;) {
        const std::uint32_t t = tokens[pos];
        if (t == shader::kEndToken) break;
        if (token::IsComment(t)) {
            pos += 1 + token::CommentLength(t);
            continue;
        }
        offsets.push_back(std::uint32_t(pos));
        pos += 1 + ((t >> 24) & 0xF);
    }
    return offsets;
}

std::string Quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::vector<std::uint32_t> BuildLineTable(const LineTable& table) {
    std::vector<std::uint32_t> block = {kLineTableFourcc, kLayoutVersion, std::uint32_t(table.files.size()),
                                        std::uint32_t(table.entries.size())};
    for (const std::string& name : table.files) {
        block.push_back(std::uint32_t(name.size()));
        std::vector<std::uint32_t> words((name.size() + 3) / 4, 0);
        for (std::size_t i = 0; i < name.size(); ++i) words[i / 4] |= std::uint32_t(std::uint8_t(name[i])) << (8 * (i % 4));
        block.insert(block.end(), words.begin(), words.end());
    }
    for (const LineEntry& e : table.entries) {
        block.push_back(e.token);
        block.push_back(std::uint32_t(e.file));
        block.push_back(std::uint32_t(e.line));
    }
    return block;
}

bool FindLineTable(const std::uint32_t* tokens, std::size_t count, LineTable& table) {
    table = LineTable{};
    if (!tokens || count < 1 || (!token::IsVertexVersion(tokens[0]) && !token::IsPixelVersion(tokens[0]))) return false;
    for (std::size_t pos = 1; pos < count;) {
        const std::uint32_t t = tokens[pos];
        if (t == shader::kEndToken) return false;
        if (!token::IsComment(t)) {
            pos += 1 + ((t >> 24) & 0xF);
            continue;
        }
        const std::size_t length = token::CommentLength(t);
        if (length > count - pos - 1) return false;
        const std::uint32_t* block = tokens + pos + 1;
        pos += 1 + length;
        if (length < 4 || block[0] != kLineTableFourcc || block[1] != kLayoutVersion) continue;
        // Every count is checked against what is left of the block before it is used.
        std::size_t at = 4;
        const std::uint32_t files = block[2], entries = block[3];
        if (files > length) return false;
        for (std::uint32_t f = 0; f < files; ++f) {
            if (at >= length) return false;
            const std::uint32_t bytes = block[at++];
            const std::size_t words = (std::size_t(bytes) + 3) / 4;
            if (words > length - at) return false;
            std::string name(bytes, '\0');
            for (std::size_t i = 0; i < bytes; ++i) name[i] = char((block[at + i / 4] >> (8 * (i % 4))) & 0xFF);
            table.files.push_back(name);
            at += words;
        }
        if (entries > (length - at) / 3) return false;
        for (std::uint32_t e = 0; e < entries; ++e, at += 3) {
            if (block[at + 1] >= files || block[at + 2] > 0x7FFFFFFF) return false;
            table.entries.push_back({block[at], int(block[at + 1]), int(block[at + 2])});
        }
        return true;
    }
    return false;
}

std::string WithLineDirectives(const std::uint32_t* tokens, std::size_t count, const std::string& text) {
    LineTable table;
    if (!FindLineTable(tokens, count, table)) return text;
    const std::vector<std::uint32_t> offsets = InstructionOffsets(tokens, count);
    std::map<std::uint32_t, const LineEntry*> at;
    for (const LineEntry& e : table.entries) at[e.token] = &e;
    std::string out;
    std::size_t start = 0, index = 0;
    const LineEntry* previous = nullptr;
    bool first = true;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (first) {
            // The version line, then the files.
            out += line + "\n";
            for (std::size_t f = 0; f < table.files.size(); ++f) out += ".file " + std::to_string(f) + " " + Quoted(table.files[f]) + "\n";
            first = false;
            continue;
        }
        const auto found = index < offsets.size() ? at.find(offsets[index]) : at.end();
        const LineEntry* entry = found == at.end() ? nullptr : found->second;
        ++index;
        if (entry && (!previous || entry->file != previous->file || entry->line != previous->line))
            out += ".line " + std::to_string(entry->file) + " " + std::to_string(entry->line) + "\n";
        else if (!entry && previous)
            out += ".line\n";
        previous = entry;
        out += line + "\n";
    }
    return out;
}

}  // namespace standin::assembler
