// Compiled shader files of the run folder, and the damage hostile files do to them: cut at a token,
// a comment longer than the file, a constant moved to another register.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace testsupport {

// The bytes of a file of the built run folder ("data/shaders/textured.pso").
inline std::string ShippedBytes(const std::string& relative) {
    std::ifstream in(std::string(DEMO_RUN_DIR) + "/" + relative, std::ios::binary);
    if (!in) throw std::runtime_error("no " + relative + " in the run folder");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::uint32_t TokenAt(const std::string& bytes, std::size_t token) {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + 4 * token, 4);
    return value;
}

inline void SetToken(std::string& bytes, std::size_t token, std::uint32_t value) {
    std::memcpy(&bytes[4 * token], &value, 4);
}

// The token position of the comment holding the constant table.
inline std::size_t CtabComment(const std::string& bytes) {
    for (std::size_t pos = 1; pos + 1 < bytes.size() / 4;) {
        const std::uint32_t token = TokenAt(bytes, pos);
        if ((token & 0xFFFF) == 0xFFFE) {
            if (TokenAt(bytes, pos + 1) == 0x42415443) return pos;  // "CTAB"
            pos += 1 + ((token >> 16) & 0x7FFF);
        } else {
            pos += 1 + ((token >> 24) & 0x0F);
        }
    }
    throw std::runtime_error("no constant table");
}

// The first `tokens` tokens: a stream cut where a token ends.
inline std::string CutAfterToken(const std::string& bytes, std::size_t tokens) { return bytes.substr(0, 4 * tokens); }

// The constant table's comment made to claim every token up to one past the end of the file.
inline std::string CommentPastTheEnd(std::string bytes) {
    const std::size_t at = CtabComment(bytes);
    const std::uint32_t length = static_cast<std::uint32_t>(bytes.size() / 4 - at);
    SetToken(bytes, at, (TokenAt(bytes, at) & 0x8000FFFF) | (length << 16));
    return bytes;
}

// The named constant of the table given the first register `index`.
inline std::string WithRegister(std::string bytes, const std::string& constant, std::uint16_t index) {
    const std::size_t data = 4 * (CtabComment(bytes) + 2);  // the table, past the fourcc
    std::uint32_t count, infos;
    std::memcpy(&count, &bytes[data + 12], 4);
    std::memcpy(&infos, &bytes[data + 16], 4);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t info = data + infos + 20 * i;
        std::uint32_t name;
        std::memcpy(&name, &bytes[info], 4);
        if (std::strcmp(bytes.c_str() + data + name, constant.c_str()) != 0) continue;
        std::memcpy(&bytes[info + 6], &index, 2);
        return bytes;
    }
    throw std::runtime_error("no constant " + constant);
}

}  // namespace testsupport
