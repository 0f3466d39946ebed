/*
 * Builds a tree of constant descriptions from a parsed table, and turns a caller's values into
 * register writes for a node of such a tree. BuildNodes runs first: Builder expands arrays into
 * element nodes and structs into member nodes, and hands each its share of the parent's registers.
 * LayoutWrites then walks a node's subtree in the same order, with one input cursor that moves on
 * leaf by leaf. Descriptions point into the nodes and into defaults, so both must outlive their
 * use.
 */
#include "d3dx9/constants/layout.h"

#include <cmath>
#include <cstring>

namespace standin::constants {
namespace {

// Default values longer than their file stores are padded; this bounds what a hostile table can make
// that cost (a table of real shaders pads nothing or a few registers).
constexpr std::size_t kMaxPaddedDefaultWords = std::size_t(4) << 20;

class Builder {
public:
    Builder(std::vector<std::unique_ptr<Node>>& storage) : storage_(storage) {}

    // `available`: registers of the parent left for this node (a compiler may drop unused ones).
    Node* Build(const std::string& name, const Type& type, UINT set, UINT index, UINT available, bool element) {
        // The cap counts what storage already holds, so it spans all constants built into it. A
        // null result passes up through the recursion and makes BuildNodes fail.
        if (storage_.size() >= kMaxNodes) {
            full_ = true;
            return nullptr;
        }
        // Each node has its own allocation, so node and d stay valid while recursive calls grow
        // storage_.
        storage_.push_back(std::make_unique<Node>());
        Node* node = storage_.back().get();
        node->name = name;
        D3DXCONSTANT_DESC& d = node->desc;
        // An element node carries the array's type but must count as one, or the recursion below
        // would expand the array again.
        const UINT elements = element ? 1 : type.elements;
        const UINT perElement = RegistersPerElement(type, std::uint16_t(set));
        d.RegisterSet = D3DXREGISTER_SET(set);
        d.RegisterIndex = index;
        d.RegisterCount = std::min<UINT>(available, perElement * elements);
        d.Class = D3DXPARAMETER_CLASS(type.typeClass);
        d.Type = D3DXPARAMETER_TYPE(type.type);
        d.Rows = type.rows;
        d.Columns = type.columns;
        d.Elements = elements;
        d.StructMembers = UINT(type.members.size());
        d.Bytes = 4 * elements * type.rows * type.columns;

        if (elements > 1) {
            for (UINT i = 0; i < elements; ++i) {
                const UINT used = i * perElement;
                // For 3 row-major 4x4 matrices with 10 registers, the elements get 4, 4 and 2. The
                // comparison keeps the unsigned difference from wrapping once the registers are
                // used up.
                const UINT left = d.RegisterCount > used ? d.RegisterCount - used : 0;
                Node* e = Build(name, type, set, index + used, std::min(left, perElement), true);
                if (!e) return nullptr;
                node->elements.push_back(e);
            }
        } else if (type.typeClass == kClassStruct) {
            UINT offset = 0;
            for (const Member& m : type.members) {
                const Type& mt = m.type[0];
                const UINT size = RegistersPerElement(mt, std::uint16_t(set)) * mt.elements;
                const UINT left = d.RegisterCount > offset ? d.RegisterCount - offset : 0;
                Node* child = Build(m.name, mt, set, index + offset, std::min(left, size), false);
                if (!child) return nullptr;
                node->members.push_back(child);
                // Advances by the full size even when registers ran short, so later members keep
                // the index that the type gives them.
                offset += size;
            }
        }
        return node;
    }

    bool full_ = false;

private:
    std::vector<std::unique_ptr<Node>>& storage_;
};

float ToFloat(const Values& v, UINT i) {
    switch (v.kind) {
    case ValueKind::Float: return static_cast<const float*>(v.data)[i];
    case ValueKind::Int: return float(static_cast<const INT*>(v.data)[i]);
    case ValueKind::Bool: return static_cast<const BOOL*>(v.data)[i] ? 1.0f : 0.0f;
    }
    return 0.0f;
}

std::int32_t ToInt(const Values& v, UINT i) {
    switch (v.kind) {
    case ValueKind::Float: {
        const float f = static_cast<const float*>(v.data)[i];
        // NaN must go first: it fails both range comparisons below and would reach the integer
        // conversion, which is undefined for it.
        if (std::isnan(f)) return 0;
        // 2.5 becomes 3 and -2.5 becomes -2. The clamp works on the double, before a conversion
        // that would be undefined out of range.
        const double r = std::floor(double(f) + 0.5);  // nearest, halves up
        return r < -2147483648.0 ? INT32_MIN : r > 2147483647.0 ? INT32_MAX : std::int32_t(r);
    }
    case ValueKind::Int: return static_cast<const INT*>(v.data)[i];
    case ValueKind::Bool: return static_cast<const BOOL*>(v.data)[i] ? 1 : 0;
    }
    return 0;
}

bool ToBool(const Values& v, UINT i) {
    switch (v.kind) {
    // NaN counts as true, since it compares unequal to 0.
    case ValueKind::Float: return static_cast<const float*>(v.data)[i] != 0.0f;
    case ValueKind::Int: return static_cast<const INT*>(v.data)[i] != 0;
    case ValueKind::Bool: return static_cast<const BOOL*>(v.data)[i] != 0;
    }
    return false;
}

class Layout {
public:
    Layout(const Values& v, std::vector<RegisterWrite>& out) : v_(v), out_(out) {}

    // False once the input has run out.
    bool Walk(const Node& node) {
        // An array of structs has only elements at this level; its members hang from each element,
        // so they are reached by the recursion.
        if (!node.elements.empty()) {
            for (const Node* e : node.elements)
                if (!Walk(*e)) return false;
            return true;
        }
        if (!node.members.empty()) {
            for (const Node* m : node.members)
                if (!Walk(*m)) return false;
            return true;
        }
        return Leaf(node.desc);
    }

private:
    // Matrix input is a 4x4 block per leaf, whatever the constant's size; other input is packed by
    // Columns. For row 1, column 2 of a 3-column constant at cursor 0, the index is 6, or 9 when
    // transposed, or 5 when packed.
    UINT Source(const D3DXCONSTANT_DESC& d, UINT row, UINT column) const {
        if (v_.matrix) return cursor_ + (v_.transpose ? column * 4 + row : row * 4 + column);
        return cursor_ + row * d.Columns + column;
    }

    bool Leaf(const D3DXCONSTANT_DESC& d) {
        // These take no input, so the cursor stays and the next leaf reads from the same place.
        if (d.RegisterSet == D3DXRS_SAMPLER || d.Class == D3DXPC_OBJECT) return true;
        const UINT need = v_.matrix ? 16 : d.Rows * d.Columns;
        // A leaf with incomplete input writes nothing and ends the walk, while writes of earlier
        // leaves stay in out_. Testing the cursor first keeps the subtraction from wrapping.
        if (v_.count < cursor_ || v_.count - cursor_ < need) return false;
        const bool columns = d.Class == D3DXPC_MATRIX_COLUMNS;

        if (d.RegisterSet == D3DXRS_BOOL) {
            // n is both the register offset and the running value number. A column-major matrix
            // goes down its columns, so as (row, column) the order is (0,0), (1,0), and so on;
            // values past the register count are dropped.
            UINT n = 0;
            const UINT outer = columns ? d.Columns : d.Rows, inner = columns ? d.Rows : d.Columns;
            for (UINT i = 0; i < outer; ++i)
                for (UINT j = 0; j < inner; ++j, ++n) {
                    if (n >= d.RegisterCount) continue;
                    const UINT src = columns ? Source(d, j, i) : Source(d, i, j);
                    out_.push_back({D3DXRS_BOOL, d.RegisterIndex + n, {ToBool(v_, src) ? 1u : 0u, 0, 0, 0}});
                }
        } else {
            // One register per column (column-major matrix) or per row (everything else).
            const UINT registers = std::min(d.RegisterCount, columns ? d.Columns : d.Rows);
            // A column-major matrix of 3 rows and 4 columns fills up to 4 registers with 3 lanes
            // each; the fourth lane keeps its initial value.
            const UINT lanes = columns ? d.Rows : d.Columns;
            for (UINT r = 0; r < registers; ++r) {
                RegisterWrite w{d.RegisterSet, d.RegisterIndex + r, {0, 0, 0, 0}};
                if (d.RegisterSet == D3DXRS_INT4) {
                    // Lanes without input keep this pattern, so a lone int 5 is written as (5, 0,
                    // 1, 0).
                    const std::int32_t pad[4] = {0, 0, 1, 0};
                    std::memcpy(w.value, pad, sizeof pad);
                }
                for (UINT k = 0; k < lanes && k < 4; ++k) {
                    const UINT src = columns ? Source(d, k, r) : Source(d, r, k);
                    if (d.RegisterSet == D3DXRS_INT4) {
                        const std::int32_t x = ToInt(v_, src);
                        // Copied bit for bit, because value holds a register's raw pattern for
                        // integer and float sets alike.
                        std::memcpy(&w.value[k], &x, 4);
                    } else {
                        const float x = ToFloat(v_, src);
                        std::memcpy(&w.value[k], &x, 4);
                    }
                }
                out_.push_back(w);
            }
        }
        // Advances by the whole leaf even when some registers were cut off, which keeps the
        // following leaves in step with the input.
        cursor_ += need;
        return true;
    }

    const Values& v_;
    std::vector<RegisterWrite>& out_;
    UINT cursor_ = 0;
};

}  // namespace

bool BuildNodes(const Table& table, std::vector<std::unique_ptr<Node>>& storage, std::vector<Node*>& top,
                std::vector<std::vector<std::uint32_t>>& defaults) {
    Builder builder(storage);
    std::size_t defaultWords = 0;  // added to the tables' own default values, over all constants
    defaults.clear();
    // Reserved up front so that the vectors stay in place while descriptions take pointers to
    // their data.
    defaults.reserve(table.constants.size());
    for (const Constant& c : table.constants) {
        Node* node = builder.Build(c.name, c.type, c.registerSet, c.registerIndex, c.registerCount, false);
        if (!node) return false;
        // The top-level count is the file's own, even where the type would need fewer registers.
        node->desc.RegisterCount = c.registerCount;
        defaults.push_back(c.defaultValue);
        // A caller may read Bytes bytes of a default value, even where the file stores fewer registers.
        if (c.hasDefault && defaults.back().size() < node->desc.Bytes / 4) {
            defaultWords += node->desc.Bytes / 4 - defaults.back().size();
            // Checked before the resize. A 4x4 float matrix has Bytes 64, or 16 words; if the file
            // stores 3 registers, that is 12 words, and 4 zero words are added.
            if (defaultWords > kMaxPaddedDefaultWords) return false;
            defaults.back().resize(node->desc.Bytes / 4);
        }
        node->desc.DefaultValue = c.hasDefault ? defaults.back().data() : nullptr;
        top.push_back(node);
    }
    // Build leaves Name unset, so this pass fills it for elements and members as well as top-level
    // nodes.
    for (auto& node : storage) node->desc.Name = node->name.c_str();
    return true;
}

void LayoutWrites(const Node& node, const Values& values, std::vector<RegisterWrite>& out) {
    out.clear();
    // out is already empty here, so null data gives no writes rather than those of an earlier
    // call.
    if (!values.data) return;
    Layout layout(values, out);
    layout.Walk(node);
}

std::vector<RegisterWrite> LayoutWrites(const Node& node, const Values& values) {
    std::vector<RegisterWrite> out;
    LayoutWrites(node, values, out);
    return out;
}

}  // namespace standin::constants
