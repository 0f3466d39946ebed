/*
 * Converts between a table of shader constants and the byte block a shader carries in a comment.
 * For reading, FindCtab locates the block in a token stream and ParseCtab walks it through Reader,
 * which reports a failure in the caller's error string. For writing, BuildCtab reserves the fixed
 * records first, then appends strings, types and default values through Writer and patches in
 * their offsets as they become known. Both directions count offsets from the byte after the
 * fourcc.
 */
#include "d3dx9/constants/ctab.h"

#include <algorithm>
#include <cstring>

#include "d3d9/shader/opcodes.h"
#include "d3d9/shader/tokens.h"

namespace standin::constants {
namespace {

// Bounds the recursion of ReadType, which also ends a struct type whose member offset leads back
// to itself.
constexpr int kMaxTypeDepth = 8;
// Larger than any register file holds (4 float4 registers of 65536 elements), smaller than a UINT.
constexpr std::uint64_t kMaxConstantBytes = std::uint64_t(16) << 20;

// Offsets in a table need not be aligned, so values are copied out rather than read through a cast
// pointer.
std::uint32_t U32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
std::uint16_t U16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size, std::string& error) : d_(data), size_(size), error_(error) {}

    // Subtracting instead of adding keeps the test free of overflow. With size_ 100, offset 96 and
    // bytes 8, the last comparison is 8 <= 4 and fails.
    bool Fits(std::uint64_t offset, std::uint64_t bytes) const { return offset <= size_ && bytes <= size_ - offset; }

    bool String(std::uint32_t offset, std::string& out, const char* what) {
        if (offset >= size_) return Fail(std::string(what) + " offset outside the table");
        // The search is limited to the bytes left in the table, so an unterminated string is
        // reported instead of being read past the end.
        const void* end = std::memchr(d_ + offset, 0, size_ - offset);
        if (!end) return Fail(std::string(what) + " not terminated inside the table");
        out.assign(reinterpret_cast<const char*>(d_ + offset), static_cast<const std::uint8_t*>(end) - (d_ + offset));
        return true;
    }

    // Reads one 16-byte type record and recurses into its members; depth is 0 for a constant's own
    // type. On false, type may be partly filled.
    bool ReadType(std::uint32_t offset, Type& type, int depth) {
        if (depth > kMaxTypeDepth) return Fail("struct types nested too deeply");
        if (!Fits(offset, kTypeInfoSize)) return Fail("type info outside the table");
        const std::uint8_t* p = d_ + offset;
        type.typeClass = U16(p);
        type.type = U16(p + 2);
        type.rows = U16(p + 4);
        type.columns = U16(p + 6);
        type.elements = U16(p + 8);
        const std::uint16_t memberCount = U16(p + 10);
        const std::uint32_t memberInfo = U32(p + 12);
        if (type.typeClass > kClassStruct) return Fail("unknown parameter class");
        if (type.typeClass <= kClassMatrixColumns && (type.rows < 1 || type.rows > 4 || type.columns < 1 || type.columns > 4))
            return Fail("rows or columns outside 1..4");
        // A stored count of 0 is taken as a single element, so later multiplications by elements
        // can rely on at least 1.
        if (type.elements == 0) type.elements = 1;
        // A description's Bytes is a UINT, and a default value holds that many bytes.
        if (4ull * type.elements * type.rows * type.columns > kMaxConstantBytes) return Fail("constant too large");
        if (type.typeClass != kClassStruct) return true;
        if (memberCount == 0) return Fail("struct without members");
        if (!Fits(memberInfo, std::uint64_t(memberCount) * kMemberInfoSize)) return Fail("struct members outside the table");
        // Members of a struct array repeat per element, so the tally multiplies: 10 members in an
        // array of 100 add 1000. It runs over the life of the Reader, hence over all constants of
        // a table, and is checked before the resize.
        nodes_ += std::uint64_t(memberCount) * type.elements;
        if (nodes_ > kMaxNodes) return Fail("too many struct members");
        type.members.resize(memberCount);
        for (std::uint16_t i = 0; i < memberCount; ++i) {
            const std::uint8_t* m = d_ + memberInfo + i * kMemberInfoSize;
            Member& member = type.members[i];
            member.type.resize(1);
            if (!String(U32(m), member.name, "member name") || !ReadType(U32(m + 4), member.type[0], depth + 1))
                return false;
        }
        return true;
    }

    bool Fail(std::string why) {
        error_ = std::move(why);
        return false;
    }

    const std::uint8_t* d_;
    std::size_t size_;
    std::string& error_;
    std::uint64_t nodes_ = 0;
    static constexpr std::uint64_t kMaxNodes = 65536;
};

// >> Writer

class Writer {
public:
    // Returns an offset, not a pointer, because later appends may move the buffer.
    std::size_t Put(const void* data, std::size_t bytes) {
        const std::size_t at = bytes_.size();
        bytes_.insert(bytes_.end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + bytes);
        return at;
    }
    // The terminating zero is stored too, and the padding keeps the next record on a 4-byte
    // boundary: "abc" takes 4 bytes, "abcd" takes 8.
    std::size_t PutString(const std::string& s) {
        const std::size_t at = Put(s.c_str(), s.size() + 1);
        Align();
        return at;
    }
    void Align() {
        while (bytes_.size() % 4) bytes_.push_back(0);
    }
    void Set32(std::size_t at, std::uint32_t v) { std::memcpy(&bytes_[at], &v, 4); }
    void Set16(std::size_t at, std::uint16_t v) { std::memcpy(&bytes_[at], &v, 2); }
    // The new bytes are zero, so a field that is not set afterwards, such as the offset of an
    // absent default value, reads as 0.
    std::size_t Reserve(std::size_t bytes) {
        const std::size_t at = bytes_.size();
        bytes_.resize(at + bytes, 0);
        return at;
    }
    std::vector<std::uint8_t> bytes_;
};

std::size_t WriteType(Writer& w, const Type& type) {
    std::size_t members = 0;
    if (!type.members.empty()) {
        // Names and nested types are written first and their offsets kept aside, because the
        // member records must form one unbroken array; writing a name between two records would
        // split it.
        std::vector<std::size_t> names, types;
        for (const Member& m : type.members) {
            names.push_back(w.PutString(m.name));
            types.push_back(WriteType(w, m.type[0]));
        }
        members = w.Reserve(kMemberInfoSize * type.members.size());
        for (std::size_t i = 0; i < type.members.size(); ++i) {
            w.Set32(members + i * kMemberInfoSize, std::uint32_t(names[i]));
            w.Set32(members + i * kMemberInfoSize + 4, std::uint32_t(types[i]));
        }
    }
    const std::size_t at = w.Reserve(kTypeInfoSize);
    w.Set16(at, type.typeClass);
    w.Set16(at + 2, type.type);
    w.Set16(at + 4, type.rows);
    w.Set16(at + 6, type.columns);
    w.Set16(at + 8, type.elements);
    w.Set16(at + 10, std::uint16_t(type.members.size()));
    w.Set32(at + 12, std::uint32_t(members));
    return at;
}

}  // namespace

// A struct sums its members, each times its array size: a row-major 4x4 float matrix plus a
// float[3] gives 4 + 1 * 3 = 7. The type's own element count is left for the caller to multiply
// in.
std::uint32_t RegistersPerElement(const Type& type, std::uint16_t set) {
    if (type.typeClass == kClassStruct) {
        std::uint32_t total = 0;
        for (const Member& m : type.members) total += RegistersPerElement(m.type[0], set) * m.type[0].elements;
        return total;
    }
    if (type.typeClass == kClassObject) return 1;
    // A bool register holds one value, so a 2x3 bool matrix takes 6 in either majority; this test
    // must therefore come before the matrix ones.
    if (set == kSetBool) return std::uint32_t(type.rows) * type.columns;
    // With 4 rows and 3 columns, a column-major matrix takes 3 registers and a row-major one takes
    // 4.
    if (type.typeClass == kClassMatrixColumns) return type.columns;
    if (type.typeClass == kClassMatrixRows) return type.rows;
    return 1;
}

bool FindCtab(const std::uint32_t* tokens, std::size_t maxTokens, const std::uint8_t** data, std::size_t* size) {
    if (!tokens || maxTokens < 1) return false;
    namespace token = shader::token;
    const std::uint32_t version = tokens[0];
    if (!token::IsVertexVersion(version) && !token::IsPixelVersion(version)) return false;
    for (std::size_t pos = 1; pos < maxTokens;) {
        const std::uint32_t t = tokens[pos];
        if (t == shader::kEndToken) return false;
        if (token::IsComment(t)) {
            const std::size_t length = token::CommentLength(t);
            // pos is below maxTokens here, so the subtraction can't wrap. A comment that claims
            // more tokens than remain ends the search.
            if (length > maxTokens - pos - 1) return false;
            // An empty comment has no token to compare. A length of 3 includes the fourcc, which
            // leaves (3 - 1) * 4 = 8 bytes of table.
            if (length >= 1 && tokens[pos + 1] == kCtabFourcc) {
                *data = reinterpret_cast<const std::uint8_t*>(tokens + pos + 2);
                *size = (length - 1) * 4;
                return true;
            }
            pos += 1 + length;
            continue;
        }
        // Instructions of 2.0 and later give their length; older streams only have the table up front.
        if (token::VersionMajor(version) < 2) return false;
        pos += 1 + std::size_t(token::Length(t));
    }
    return false;
}

// On false, table may hold whatever was read before the failure, so only a true result makes it
// usable.
bool ParseCtab(const std::uint8_t* data, std::size_t size, Table& table, std::string& error) {
    table = Table{};
    Reader r(data, size, error);
    if (!data || size < kHeaderSize) return r.Fail("table shorter than its header");
    if (U32(data) != kHeaderSize) return r.Fail("header size is not 28");
    const std::uint32_t creator = U32(data + 4);
    table.version = U32(data + 8);
    const std::uint32_t count = U32(data + 12);
    const std::uint32_t infos = U32(data + 16);
    table.flags = U32(data + 20);
    const std::uint32_t target = U32(data + 24);
    // Offset 0 would point at the header itself, so here it means that the string is absent.
    if (creator && !r.String(creator, table.creator, "creator")) return false;
    if (target && !r.String(target, table.target, "target")) return false;
    // The product is formed in 64 bits so that a huge count can't wrap. Passing this test also
    // bounds the resize below, since each constant needs 20 bytes in the table.
    if (!r.Fits(infos, std::uint64_t(count) * kConstantInfoSize)) return r.Fail("constant infos outside the table");
    table.constants.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* p = data + infos + std::size_t(i) * kConstantInfoSize;
        Constant& c = table.constants[i];
        if (!r.String(U32(p), c.name, "constant name")) return false;
        c.registerSet = U16(p + 4);
        c.registerIndex = U16(p + 6);
        c.registerCount = U16(p + 8);
        if (c.registerSet > kSetSampler) return r.Fail("unknown register set in " + c.name);
        if (!r.ReadType(U32(p + 12), c.type, 0)) {
            // The Reader writes to this same string, so the constant's name is appended to the
            // reason it left.
            error += " (" + c.name + ")";
            return false;
        }
        const std::uint32_t def = U32(p + 16);
        if (def) {
            const std::uint32_t perRegister = c.registerSet == kSetBool ? 1 : 4;
            // The size follows the register count, not the type: 3 float4 registers hold 12
            // DWORDs, or 48 bytes, while 3 bool registers hold 3.
            const std::uint64_t dwords = std::uint64_t(c.registerCount) * perRegister;
            if (!r.Fits(def, dwords * 4)) return r.Fail("default value of " + c.name + " outside the table");
            c.hasDefault = true;
            c.defaultValue.resize(std::size_t(dwords));
            if (dwords) std::memcpy(c.defaultValue.data(), data + def, std::size_t(dwords) * 4);
        }
    }
    return true;
}

std::vector<std::uint32_t> BuildCtab(const Table& table) {
    // Pointers are sorted, so the caller's table keeps its own order and no constant is copied.
    std::vector<const Constant*> sorted;
    for (const Constant& c : table.constants) sorted.push_back(&c);
    std::sort(sorted.begin(), sorted.end(), [](const Constant* a, const Constant* b) { return a->name < b->name; });

    Writer w;
    const std::size_t header = w.Reserve(kHeaderSize);
    // The constant records are reserved together, ahead of the variable-length data, since a
    // reader steps through them 20 bytes at a time. With two constants they fill bytes 28 to 67
    // and the first name starts at 68.
    const std::size_t infos = w.Reserve(kConstantInfoSize * sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const Constant& c = *sorted[i];
        const std::size_t at = infos + i * kConstantInfoSize;
        // PutString may move the buffer, but Set32 takes the address only after its arguments are
        // evaluated.
        w.Set32(at, std::uint32_t(w.PutString(c.name)));
        w.Set16(at + 4, c.registerSet);
        w.Set16(at + 6, c.registerIndex);
        w.Set16(at + 8, c.registerCount);
        w.Set32(at + 12, std::uint32_t(WriteType(w, c.type)));
        if (c.hasDefault) w.Set32(at + 16, std::uint32_t(w.Put(c.defaultValue.data(), c.defaultValue.size() * 4)));
    }
    const std::size_t creator = w.PutString(table.creator);
    const std::size_t target = w.PutString(table.target);
    w.Set32(header, kHeaderSize);
    w.Set32(header + 4, std::uint32_t(creator));
    w.Set32(header + 8, table.version);
    w.Set32(header + 12, std::uint32_t(sorted.size()));
    w.Set32(header + 16, sorted.empty() ? 0 : std::uint32_t(infos));
    w.Set32(header + 20, table.flags);
    w.Set32(header + 24, std::uint32_t(target));
    w.Align();

    std::vector<std::uint32_t> out(1 + w.bytes_.size() / 4);
    out[0] = kCtabFourcc;
    std::memcpy(out.data() + 1, w.bytes_.data(), w.bytes_.size());
    return out;
}

}  // namespace standin::constants
