// Device resources: vertex declarations, vertex and index buffers, textures. Each is a COM object
// with its own reference count; binding one to the device takes a further reference.
#pragma once

#include <d3d9.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/com.h"
#include "d3d9/pending.h"

namespace standin::d3d9 {

class Device;

class VertexDeclaration final : public ComObject<IDirect3DVertexDeclaration9> {
public:
    VertexDeclaration(Device* device, std::vector<D3DVERTEXELEMENT9> elements);
    HRESULT GetDevice(IDirect3DDevice9** device) override;
    HRESULT GetDeclaration(D3DVERTEXELEMENT9* elements, UINT* count) override;
    const std::vector<D3DVERTEXELEMENT9>& Elements() const { return elements_; }  // without the end marker

private:
    Device* device_;
    std::vector<D3DVERTEXELEMENT9> elements_;
};

// Checks an element table up to its end marker; D3D_OK and the elements, or D3DERR_INVALIDCALL.
HRESULT ParseDeclaration(const D3DVERTEXELEMENT9* elements, std::vector<D3DVERTEXELEMENT9>* parsed);

// Storage and locking shared by both kinds of buffer.
class BufferStorage {
public:
    std::vector<std::uint8_t> bytes;
    DWORD usage = 0;
    D3DPOOL pool = D3DPOOL_DEFAULT;
    bool locked = false;
    HRESULT Lock(const char* call, UINT offset, UINT size, void** data, DWORD flags);
    HRESULT Unlock(const char* call);
};

class VertexBuffer final : public ComObject<IDirect3DVertexBuffer9> {
public:
    VertexBuffer(Device* device, DWORD fvf);
    ~VertexBuffer() override;
    HRESULT GetDevice(IDirect3DDevice9** device) override;
    D3DRESOURCETYPE GetType() override { return D3DRTYPE_VERTEXBUFFER; }
    HRESULT Lock(UINT offset, UINT size, void** data, DWORD flags) override;
    HRESULT Unlock() override;
    HRESULT GetDesc(D3DVERTEXBUFFER_DESC* desc) override;
    BufferStorage storage;

private:
    Device* device_;
    DWORD fvf_;
};

class IndexBuffer final : public ComObject<IDirect3DIndexBuffer9> {
public:
    IndexBuffer(Device* device, D3DFORMAT format);
    ~IndexBuffer() override;
    HRESULT GetDevice(IDirect3DDevice9** device) override;
    D3DRESOURCETYPE GetType() override { return D3DRTYPE_INDEXBUFFER; }
    HRESULT Lock(UINT offset, UINT size, void** data, DWORD flags) override;
    HRESULT Unlock() override;
    HRESULT GetDesc(D3DINDEXBUFFER_DESC* desc) override;
    D3DFORMAT Format() const { return format_; }
    BufferStorage storage;

private:
    Device* device_;
    D3DFORMAT format_;
};

// A 2D texture of 32-bit texels (A8R8G8B8 or X8R8G8B8), each level stored without row padding.
class Texture final : public ComObject<IDirect3DTexture9> {
public:
    struct Level {
        UINT width, height;
        std::vector<std::uint32_t> texels;
        bool locked = false;
    };
    Texture(Device* device, D3DFORMAT format, DWORD usage, D3DPOOL pool)
        : ComObject("IDirect3DTexture9"), device_(device), format_(format), usage_(usage), pool_(pool) {}
    ~Texture() override { FlushPending(pending); }
    HRESULT GetDevice(IDirect3DDevice9** device) override;
    D3DRESOURCETYPE GetType() override { return D3DRTYPE_TEXTURE; }
    DWORD GetLevelCount() override { return static_cast<DWORD>(levels.size()); }
    HRESULT GetLevelDesc(UINT level, D3DSURFACE_DESC* desc) override;
    HRESULT LockRect(UINT level, D3DLOCKED_RECT* lockedRect, const RECT* rect, DWORD flags) override;
    HRESULT UnlockRect(UINT level) override;
    D3DFORMAT Format() const { return format_; }
    std::vector<Level> levels;
    PendingHandle pending;  // queued draws may sample this texture

private:
    Device* device_;
    D3DFORMAT format_;
    DWORD usage_;
    D3DPOOL pool_;
};

// What tests may look at: the buffers alive now, in creation order.
struct BufferView {
    std::string id;
    D3DRESOURCETYPE type;
    DWORD usage;
    D3DFORMAT format;  // index buffers
    std::vector<std::uint8_t> bytes;
};
std::vector<BufferView> LiveBuffers();

}  // namespace standin::d3d9
