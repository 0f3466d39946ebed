/*
 * Checks and stores vertex layouts, and gives callers locked access to the bytes of vertex
 * buffers, index buffers and texture levels. Both kinds of buffer pass Lock and Unlock on to one
 * BufferStorage, which checks the range and allows one lock at a time; a texture keeps a lock flag
 * for each level instead. Locks hand out pointers straight into the stored memory, so Unlock
 * copies nothing and only clears the flag. Buffers also enter themselves in a list shared by the
 * process and guarded by a mutex, from which LiveBuffers takes its snapshot.
 */
#include "d3d9/resources.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "d3d9/device.h"
#include "d3d9/elements.h"

namespace standin::d3d9 {
namespace {

std::mutex registryMutex;
std::vector<IDirect3DResource9*>& Registry() {
    static std::vector<IDirect3DResource9*> live;
    return live;
}
void Register(IDirect3DResource9* resource) {
    std::lock_guard<std::mutex> lock(registryMutex);
    Registry().push_back(resource);
}
// Remove and erase keep the remaining entries in order, which is what lets LiveBuffers report
// creation order.
void Unregister(IDirect3DResource9* resource) {
    std::lock_guard<std::mutex> lock(registryMutex);
    auto& live = Registry();
    live.erase(std::remove(live.begin(), live.end(), resource), live.end());
}

// The reference added here belongs to the caller, who must release it. A null `out` is refused
// before AddRef, so a failed call leaks no reference.
HRESULT HandOutDevice(Device* device, IDirect3DDevice9** out) {
    if (!out) return D3DERR_INVALIDCALL;
    device->AddRef();
    *out = device;
    return D3D_OK;
}

}  // namespace

// >> Vertex declarations

HRESULT ParseDeclaration(const D3DVERTEXELEMENT9* elements, std::vector<D3DVERTEXELEMENT9>* parsed) {
    // Cleared before any check, so old contents never survive. After a failure further on, the
    // vector holds the elements accepted up to that point.
    parsed->clear();
    if (!elements) return D3DERR_INVALIDCALL;
    for (int i = 0;; ++i) {
        if (i >= MAXD3DDECLLENGTH) return D3DERR_INVALIDCALL;  // no end marker within the limit
        const D3DVERTEXELEMENT9& e = elements[i];
        // The end marker has to be recognised before the range checks, because its stream number
        // 0xFF would fail the limit of 16 below.
        if (e.Stream == 0xFF) {
            if (e.Type != D3DDECLTYPE_UNUSED) return D3DERR_INVALIDCALL;
            return D3D_OK;
        }
        // Offsets must be multiples of 4: 12 passes, while 14 & 3 leaves 2 and is refused.
        if (e.Stream >= 16 || ElementTypeOf(e.Type).size == 0 || e.Usage > D3DDECLUSAGE_SAMPLE || e.UsageIndex >= 16 ||
            (e.Offset & 3) != 0)
            return D3DERR_INVALIDCALL;
        if (e.Method != D3DDECLMETHOD_DEFAULT) {
            ReportUnsupported(UnsupportedId::DeclarationMethod, "IDirect3DDevice9::CreateVertexDeclaration");
            return D3DERR_INVALIDCALL;
        }
        // A usage and index pair may occur once in the whole table, even if the two elements read
        // from different streams.
        for (const D3DVERTEXELEMENT9& earlier : *parsed)
            if (earlier.Usage == e.Usage && earlier.UsageIndex == e.UsageIndex) return D3DERR_INVALIDCALL;
        parsed->push_back(e);
    }
}

VertexDeclaration::VertexDeclaration(Device* device, std::vector<D3DVERTEXELEMENT9> elements)
    : ComObject("IDirect3DVertexDeclaration9"), device_(device), elements_(std::move(elements)) {}

HRESULT VertexDeclaration::GetDevice(IDirect3DDevice9** device) { return HandOutDevice(device_, device); }

HRESULT VertexDeclaration::GetDeclaration(D3DVERTEXELEMENT9* elements, UINT* count) {
    if (!count) return D3DERR_INVALIDCALL;
    // The count includes the end marker, so three elements report 4. With null `elements` only the
    // count is returned, which lets a caller size its array first.
    const UINT needed = static_cast<UINT>(elements_.size()) + 1;
    if (elements) {
        std::copy(elements_.begin(), elements_.end(), elements);
        elements[elements_.size()] = D3DVERTEXELEMENT9 D3DDECL_END();
    }
    *count = needed;
    return D3D_OK;
}

// >> Buffers

HRESULT BufferStorage::Lock(const char* call, UINT offset, UINT size, void** data, DWORD flags) {
    if (!data) return D3DERR_INVALIDCALL;
    *data = nullptr;
    if (ShouldFail(call)) return D3DERR_INVALIDCALL;
    constexpr DWORD known = D3DLOCK_READONLY | D3DLOCK_NOSYSLOCK | D3DLOCK_NOOVERWRITE | D3DLOCK_DISCARD |
                            D3DLOCK_DONOTWAIT | D3DLOCK_NO_DIRTY_UPDATE;
    // Testing the offset first keeps the subtraction from wrapping, and avoids offset + size,
    // which could overflow in 32 bits. With 64 bytes and offset 48, size 16 passes and 17 fails.
    // Size 0 passes too, and yields the same pointer, since the size is used only in this check.
    if ((flags & ~known) || locked || offset > bytes.size() || size > bytes.size() - offset)
        return D3DERR_INVALIDCALL;
    locked = true;
    *data = bytes.data() + offset;
    return D3D_OK;
}

HRESULT BufferStorage::Unlock(const char* call) {
    if (ShouldFail(call)) return D3DERR_INVALIDCALL;
    if (!locked) return D3DERR_INVALIDCALL;
    locked = false;
    return D3D_OK;
}

VertexBuffer::VertexBuffer(Device* device, DWORD fvf)
    : ComObject("IDirect3DVertexBuffer9"), device_(device), fvf_(fvf) {
    Register(this);
}
VertexBuffer::~VertexBuffer() { Unregister(this); }

HRESULT VertexBuffer::GetDevice(IDirect3DDevice9** device) { return HandOutDevice(device_, device); }
HRESULT VertexBuffer::Lock(UINT offset, UINT size, void** data, DWORD flags) {
    return storage.Lock("IDirect3DVertexBuffer9::Lock", offset, size, data, flags);
}
HRESULT VertexBuffer::Unlock() { return storage.Unlock("IDirect3DVertexBuffer9::Unlock"); }
HRESULT VertexBuffer::GetDesc(D3DVERTEXBUFFER_DESC* desc) {
    if (!desc) return D3DERR_INVALIDCALL;
    *desc = D3DVERTEXBUFFER_DESC{D3DFMT_VERTEXDATA, D3DRTYPE_VERTEXBUFFER, storage.usage, storage.pool,
                                 static_cast<UINT>(storage.bytes.size()), fvf_};
    return D3D_OK;
}

IndexBuffer::IndexBuffer(Device* device, D3DFORMAT format)
    : ComObject("IDirect3DIndexBuffer9"), device_(device), format_(format) {
    Register(this);
}
IndexBuffer::~IndexBuffer() { Unregister(this); }

HRESULT IndexBuffer::GetDevice(IDirect3DDevice9** device) { return HandOutDevice(device_, device); }
HRESULT IndexBuffer::Lock(UINT offset, UINT size, void** data, DWORD flags) {
    return storage.Lock("IDirect3DIndexBuffer9::Lock", offset, size, data, flags);
}
HRESULT IndexBuffer::Unlock() { return storage.Unlock("IDirect3DIndexBuffer9::Unlock"); }
HRESULT IndexBuffer::GetDesc(D3DINDEXBUFFER_DESC* desc) {
    if (!desc) return D3DERR_INVALIDCALL;
    *desc = D3DINDEXBUFFER_DESC{format_, D3DRTYPE_INDEXBUFFER, storage.usage, storage.pool,
                                static_cast<UINT>(storage.bytes.size())};
    return D3D_OK;
}

// The bytes are copied while the mutex is held, and a buffer's destructor has to take the same
// mutex to unregister, so its storage can't vanish in the middle of a copy.
std::vector<BufferView> LiveBuffers() {
    std::lock_guard<std::mutex> lock(registryMutex);
    std::vector<BufferView> out;
    for (IDirect3DResource9* resource : Registry()) {
        if (auto* vb = dynamic_cast<VertexBuffer*>(resource))
            out.push_back({vb->ObjectId(), D3DRTYPE_VERTEXBUFFER, vb->storage.usage, D3DFMT_VERTEXDATA, vb->storage.bytes});
        else if (auto* ib = dynamic_cast<IndexBuffer*>(resource))
            out.push_back({ib->ObjectId(), D3DRTYPE_INDEXBUFFER, ib->storage.usage, ib->Format(), ib->storage.bytes});
    }
    return out;
}

// >> Textures

HRESULT Texture::GetDevice(IDirect3DDevice9** device) { return HandOutDevice(device_, device); }

HRESULT Texture::GetLevelDesc(UINT level, D3DSURFACE_DESC* desc) {
    if (!desc || level >= levels.size()) return D3DERR_INVALIDCALL;
    *desc = D3DSURFACE_DESC{format_, D3DRTYPE_SURFACE, usage_, pool_, D3DMULTISAMPLE_NONE, 0, levels[level].width,
                            levels[level].height};
    return D3D_OK;
}

HRESULT Texture::LockRect(UINT level, D3DLOCKED_RECT* lockedRect, const RECT* rect, DWORD) {
    if (!lockedRect || level >= levels.size()) return D3DERR_INVALIDCALL;
    Level& l = levels[level];
    if (l.locked) return D3DERR_INVALIDCALL;
    FlushPending(pending);  // queued draws sample what the texture holds now
    LONG x = 0, y = 0;
    if (rect) {
        // Right and bottom are exclusive, so they may equal the level's size; empty or inverted
        // rectangles are refused.
        if (rect->left < 0 || rect->top < 0 || rect->right > static_cast<LONG>(l.width) ||
            rect->bottom > static_cast<LONG>(l.height) || rect->left >= rect->right || rect->top >= rect->bottom)
            return D3DERR_INVALIDCALL;
        x = rect->left, y = rect->top;
    }
    l.locked = true;
    lockedRect->Pitch = static_cast<INT>(l.width * 4);
    // Pointer arithmetic here counts texels, while Pitch counts bytes. For a level 64 wide and a
    // rectangle at left 8, top 2, the index is 2 * 64 + 8 = 136 texels, or 544 bytes, matching 2
    // rows of pitch 256 plus 8 * 4.
    lockedRect->pBits = l.texels.data() + static_cast<std::size_t>(y) * l.width + x;
    return D3D_OK;
}

HRESULT Texture::UnlockRect(UINT level) {
    if (level >= levels.size() || !levels[level].locked) return D3DERR_INVALIDCALL;
    levels[level].locked = false;
    return D3D_OK;
}

}  // namespace standin::d3d9
