// ID3DXConstantTable over a shader's CTAB block, and D3DXGetShaderConstantTable.
#include <d3dx9.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <memory>
#include <unordered_set>
#include <vector>

#include "common/com.h"
#include "common/instrument.h"
#include "d3d9/shader/tokens.h"
#include "d3dx9/constants/ctab.h"
#include "d3dx9/constants/layout.h"
#include "d3dx9/constants/table.h"
#include "d3d9/shader/program.h"

namespace standin::constants {
namespace {

// Turns the constant block embedded in a shader into a tree of nodes that callers query, and
// through which they set shader registers on a device. Create copies the block, parses it and
// builds the nodes; after that the tree does not change. Queries and setters first pass their
// constant through Resolve, which accepts a node handle or a name path. The value setters then
// have LayoutWrites turn the values into register writes in writes_, which Send groups into device
// calls. Because the setters share these scratch buffers, two of them must not run at once on the
// same table.
class ConstantTable final : public ComObject<ID3DXConstantTable> {
public:
    // Expects non-null arguments, which CreateConstantTable checks. Until release() the unique_ptr
    // owns the table, so a failed step destroys the half-built object and leaves *out untouched.
    static HRESULT Create(const DWORD* function, std::size_t maxTokens, ID3DXConstantTable** out) {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        if (!FindCtab(function, maxTokens, &data, &size)) return D3DXERR_INVALIDDATA;
        auto table = std::unique_ptr<ConstantTable>(new ConstantTable);
        // Parsing works on the table's own copy, so the caller may free the shader once this
        // returns.
        table->bytes_.assign(data, data + size);
        // Picks between the pixel and vertex setters for the life of the table. Reading
        // function[0] comes after FindCtab has accepted the stream.
        table->pixel_ = standin::shader::token::IsPixelVersion(function[0]);
        Table parsed;
        std::string error;
        if (!ParseCtab(table->bytes_.data(), table->bytes_.size(), parsed, error)) return D3DXERR_INVALIDDATA;
        if (!BuildNodes(parsed, table->nodes_, table->top_, table->defaults_)) return D3DXERR_INVALIDDATA;
        table->creator_ = parsed.creator;
        table->version_ = parsed.version;
        // Must follow BuildNodes: a node missing from this set would have its handle read as a
        // name string by Resolve.
        for (const auto& node : table->nodes_) table->handles_.insert(node.get());
        *out = table.release();
        return D3D_OK;
    }

    // >> ID3DXBuffer: the table's bytes (after the fourcc)

    LPVOID GetBufferPointer() override { return bytes_.empty() ? nullptr : bytes_.data(); }
    DWORD GetBufferSize() override { return DWORD(bytes_.size()); }

    // >> Queries

    HRESULT GetDesc(D3DXCONSTANTTABLE_DESC* desc) override {
        if (!desc) return D3DERR_INVALIDCALL;
        // The string belongs to the table, so the pointer is good only while the table lives.
        desc->Creator = creator_.c_str();
        desc->Version = version_;
        // Counts top-level constants only; struct members and array elements are reached through
        // GetConstant and GetConstantElement.
        desc->Constants = UINT(top_.size());
        return D3D_OK;
    }

    // A handle or name matches one node at most, so count is purely an output and its incoming
    // value is not read. Either output may be null.
    HRESULT GetConstantDesc(D3DXHANDLE constant, D3DXCONSTANT_DESC* desc, UINT* count) override {
        const Node* node = Resolve(constant);
        if (!node) return D3DERR_INVALIDCALL;
        if (desc) *desc = node->desc;
        if (count) *count = 1;
        return D3D_OK;
    }

    UINT GetSamplerIndex(D3DXHANDLE constant) override {
        const Node* node = Resolve(constant);
        // An unknown constant and one outside the sampler set give the same answer, 0xFFFFFFFF.
        if (!node || node->desc.RegisterSet != D3DXRS_SAMPLER) return UINT(-1);
        return node->desc.RegisterIndex;
    }

    // A null parent means the top level, while a parent that does not resolve gives null rather
    // than falling back to the top level.
    D3DXHANDLE GetConstant(D3DXHANDLE parent, UINT index) override {
        const std::vector<Node*>* list = &top_;
        if (parent) {
            const Node* p = Resolve(parent);
            if (!p) return nullptr;
            list = &p->members;
        }
        return index < list->size() ? Handle((*list)[index]) : nullptr;
    }

    // The name is a full path relative to the parent: with "outer" as parent, "inner[1].leaf"
    // finds what "outer.inner[1].leaf" finds from the top.
    D3DXHANDLE GetConstantByName(D3DXHANDLE parent, LPCSTR name) override {
        if (!name) return nullptr;
        const std::vector<Node*>* list = &top_;
        if (parent) {
            const Node* p = Resolve(parent);
            if (!p) return nullptr;
            list = &p->members;
        }
        return Handle(Lookup(*list, name));
    }

    D3DXHANDLE GetConstantElement(D3DXHANDLE constant, UINT index) override {
        Node* node = Resolve(constant);
        if (!node) return nullptr;
        // A constant that is not an array counts as its own element 0, the same rule Lookup
        // applies to "name[0]".
        if (node->elements.empty()) return index == 0 ? Handle(node) : nullptr;
        return index < node->elements.size() ? Handle(node->elements[index]) : nullptr;
    }

    // >> Writes

    HRESULT SetDefaults(IDirect3DDevice9* device) override {
        if (!device) return D3DERR_INVALIDCALL;
        for (const Node* node : top_) {
            const D3DXCONSTANT_DESC& d = node->desc;
            // Constants without a default keep whatever the device already holds.
            if (!d.DefaultValue || d.RegisterCount == 0) continue;
            const UINT i = d.RegisterIndex, n = d.RegisterCount;
            switch (d.RegisterSet) {
            case D3DXRS_FLOAT4: {
                // The device reads four floats per register, so with a RegisterCount of 4 the
                // default must hold 16 floats. The int case needs the same number of ints, the
                // bool case one BOOL per register.
                const float* f = static_cast<const float*>(d.DefaultValue);
                pixel_ ? device->SetPixelShaderConstantF(i, f, n) : device->SetVertexShaderConstantF(i, f, n);
                break;
            }
            case D3DXRS_INT4: {
                const int* v = static_cast<const int*>(d.DefaultValue);
                pixel_ ? device->SetPixelShaderConstantI(i, v, n) : device->SetVertexShaderConstantI(i, v, n);
                break;
            }
            case D3DXRS_BOOL: {
                const BOOL* b = static_cast<const BOOL*>(d.DefaultValue);
                pixel_ ? device->SetPixelShaderConstantB(i, b, n) : device->SetVertexShaderConstantB(i, b, n);
                break;
            }
            default: break;
            }
        }
        return D3D_OK;
    }

    HRESULT SetFloat(IDirect3DDevice9* device, D3DXHANDLE constant, float value) override {
        return Set(device, constant, {ValueKind::Float, &value, 1});
    }
    HRESULT SetFloatArray(IDirect3DDevice9* device, D3DXHANDLE constant, const float* values, UINT count) override {
        standin::CallRecord record("ID3DXConstantTable::SetFloatArray");
        if (record) {
            const Node* node = Resolve(constant);
            std::string text;
            // The recorded text stops after 64 values, while Count still gives the full number.
            // Nine significant digits are enough to tell any two floats apart.
            for (UINT i = 0; values && i < count && i < 64; ++i) {
                char number[32];
                std::snprintf(number, sizeof number, "%s%.9g", i ? ", " : "", values[i]);
                text += number;
            }
            record.Arg("hConstant", node && node->desc.Name ? node->desc.Name : "unknown").Arg("pf", values ? text : "null")
                .Arg("Count", count);
        }
        return record.Result(Set(device, constant, {ValueKind::Float, values, count}));
    }
    HRESULT SetInt(IDirect3DDevice9* device, D3DXHANDLE constant, INT value) override {
        return Set(device, constant, {ValueKind::Int, &value, 1});
    }
    HRESULT SetBool(IDirect3DDevice9* device, D3DXHANDLE constant, BOOL value) override {
        return Set(device, constant, {ValueKind::Bool, &value, 1});
    }
    HRESULT SetVector(IDirect3DDevice9* device, D3DXHANDLE constant, const D3DXVECTOR4* vector) override {
        const Node* node = Resolve(constant);
        // A vector set on a matrix, struct or object writes nothing and still succeeds, provided
        // there is a device. An unresolved constant goes on to Set, which rejects it.
        if (node && node->desc.Class != D3DXPC_SCALAR && node->desc.Class != D3DXPC_VECTOR) return device ? D3D_OK : D3DERR_INVALIDCALL;
        // A null vector keeps the count of 4, so Set refuses it instead of treating it as an empty
        // write.
        return Set(device, constant, {ValueKind::Float, vector ? &vector->x : nullptr, 4});
    }
    HRESULT SetMatrix(IDirect3DDevice9* device, D3DXHANDLE constant, const D3DXMATRIX* matrix) override {
        return SetMatrixValues(device, constant, matrix, false);
    }
    HRESULT SetMatrixTranspose(IDirect3DDevice9* device, D3DXHANDLE constant, const D3DXMATRIX* matrix) override {
        return SetMatrixValues(device, constant, matrix, true);
    }

private:
    ConstantTable() : ComObject("ID3DXConstantTable") {}

    // The handle is the node's address, which stays fixed because nodes_ holds each node through
    // its own pointer.
    static D3DXHANDLE Handle(const Node* node) { return reinterpret_cast<D3DXHANDLE>(node); }

    // A handle is one of this table's nodes; any other pointer is read as a constant's name.
    Node* Resolve(D3DXHANDLE handle) const {
        if (!handle) return nullptr;
        const Node* candidate = reinterpret_cast<const Node*>(handle);
        // The lookup compares addresses only, so the pointer is not read as a Node before it is
        // known to be one.
        if (handles_.count(candidate)) return const_cast<Node*>(candidate);
        return Lookup(top_, handle);
    }

    // "name", "name[2]", "outer.inner[1].leaf".
    static Node* Lookup(const std::vector<Node*>& list, const char* path) {
        const std::vector<Node*>* scope = &list;
        Node* node = nullptr;
        const char* p = path;
        for (;;) {
            const char* end = p;
            while (*end && *end != '.' && *end != '[') ++end;
            // An empty name fails, which covers "", ".a", "a..b" and a trailing dot as in "a.".
            if (end == p) return nullptr;
            node = nullptr;
            // Names must match in length as well as bytes, so "col" does not find "color". With
            // duplicates the first in the list wins.
            for (Node* candidate : *scope)
                if (candidate->name.size() == std::size_t(end - p) && std::memcmp(candidate->name.data(), p, std::size_t(end - p)) == 0) {
                    node = candidate;
                    break;
                }
            if (!node) return nullptr;
            p = end;
            while (*p == '[') {
                unsigned long index = 0;
                const char* digits = ++p;
                while (*p >= '0' && *p <= '9') {
                    index = index * 10 + unsigned(*p - '0');
                    // Checked after each digit, so index cannot overflow: the largest value
                    // computed is 65535 * 10 + 9 = 655359.
                    if (index > 0xFFFF) return nullptr;
                    ++p;
                }
                if (p == digits || *p != ']') return nullptr;
                ++p;
                // A constant that is not an array accepts only [0] and stays on the same node.
                if (node->elements.empty()) {
                    if (index != 0) return nullptr;
                } else {
                    if (index >= node->elements.size()) return nullptr;
                    // Moving to the element lets the loop take a further bracket, so "m[1][2]"
                    // selects element 2 of element 1.
                    node = node->elements[index];
                }
            }
            if (*p == 0) return node;
            if (*p != '.') return nullptr;
            ++p;
            // The next name is searched among this node's members; if it has none, the next pass
            // returns null.
            scope = &node->members;
        }
    }

    HRESULT SetMatrixValues(IDirect3DDevice9* device, D3DXHANDLE constant, const D3DXMATRIX* matrix, bool transpose) {
        const Node* node = Resolve(constant);
        if (!device || !node) return D3DERR_INVALIDCALL;
        // Setting a matrix on a constant of another class is a successful no-op, but only after
        // device and constant have been checked.
        if (node->desc.Class != D3DXPC_MATRIX_ROWS && node->desc.Class != D3DXPC_MATRIX_COLUMNS) return D3D_OK;
        Values values{ValueKind::Float, matrix ? &matrix->_11 : nullptr, 16, true, transpose};
        LayoutWrites(*node, values, writes_);
        return Send(device, writes_);
    }

    HRESULT Set(IDirect3DDevice9* device, D3DXHANDLE constant, const Values& values) {
        const Node* node = Resolve(constant);
        if (!device || !node) return D3DERR_INVALIDCALL;
        // Null data with a count of zero is an empty write and succeeds; with any other count it
        // is an error.
        if (!values.data) return values.count ? D3DERR_INVALIDCALL : D3D_OK;
        LayoutWrites(*node, values, writes_);
        return Send(device, writes_);
    }

    // Consecutive registers of one set go to the device in one call.
    HRESULT Send(IDirect3DDevice9* device, const std::vector<RegisterWrite>& writes) {
        HRESULT result = D3D_OK;
        // Each pass sends one run. Float registers 4, 5, 6, 9 become two calls, one starting at 4
        // with n = 3 and one at 9 with n = 1. Writes are not sorted, so neighbours that arrive out
        // of order go separately.
        for (std::size_t i = 0; i < writes.size();) {
            std::size_t j = i + 1;
            while (j < writes.size() && writes[j].set == writes[i].set && writes[j].index == writes[j - 1].index + 1) ++j;
            const UINT start = writes[i].index, n = UINT(j - i);
            HRESULT hr = D3D_OK;
            if (writes[i].set == D3DXRS_BOOL) {
                bools_.resize(n);
                // A bool register holds a single value, so only the first component is used; int
                // and float registers copy all four, 16 bytes, without conversion.
                for (UINT k = 0; k < n; ++k) bools_[k] = BOOL(writes[i + k].value[0]);
                hr = pixel_ ? device->SetPixelShaderConstantB(start, bools_.data(), n)
                            : device->SetVertexShaderConstantB(start, bools_.data(), n);
            } else if (writes[i].set == D3DXRS_INT4) {
                ints_.resize(4 * n);
                for (UINT k = 0; k < n; ++k) std::memcpy(&ints_[4 * k], writes[i + k].value, 16);
                hr = pixel_ ? device->SetPixelShaderConstantI(start, ints_.data(), n)
                            : device->SetVertexShaderConstantI(start, ints_.data(), n);
            } else {
                floats_.resize(4 * n);
                for (UINT k = 0; k < n; ++k) std::memcpy(&floats_[4 * k], writes[i + k].value, 16);
                hr = pixel_ ? device->SetPixelShaderConstantF(start, floats_.data(), n)
                            : device->SetVertexShaderConstantF(start, floats_.data(), n);
            }
            // A failed run does not stop the later ones; the last failure is what the caller gets.
            if (FAILED(hr)) result = hr;
            i = j;
        }
        return result;
    }

    // Reused by every set, so that setting constants each frame allocates nothing.
    std::vector<RegisterWrite> writes_;
    std::vector<BOOL> bools_;
    std::vector<int> ints_;
    std::vector<float> floats_;

    std::vector<std::uint8_t> bytes_;
    bool pixel_ = false;
    std::string creator_;
    DWORD version_ = 0;
    // Owns the nodes that top_ and handles_ point to, so it must not lose any while the table
    // lives.
    std::vector<std::unique_ptr<Node>> nodes_;
    std::vector<Node*> top_;
    std::vector<std::vector<std::uint32_t>> defaults_;
    std::unordered_set<const Node*> handles_;
};

}  // namespace

// Clearing *table before Create matters because Create writes it only on success.
HRESULT CreateConstantTable(const DWORD* function, std::size_t maxTokens, ID3DXConstantTable** table) {
    if (!function || !table) return D3DERR_INVALIDCALL;
    *table = nullptr;
    return ConstantTable::Create(function, maxTokens, table);
}

}  // namespace standin::constants

extern "C" HRESULT WINAPI D3DXGetShaderConstantTable(const DWORD* function, ID3DXConstantTable** table) {
    // A null table skips this check, so it is reported as D3DERR_INVALIDCALL below.
    if (table && standin::ShouldFail("D3DXGetShaderConstantTable")) {
        *table = nullptr;
        return E_OUTOFMEMORY;
    }
    return standin::constants::CreateConstantTable(function, standin::shader::kMaxStreamTokens, table);
}
