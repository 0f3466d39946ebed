// D3DXCreateTextureFromFileA: the file decoded with the D3DX defaults, then a managed texture made on
// the device through its public interface and filled level by level.
#include <d3dx9.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "common/instrument.h"
#include "common/unsupported.h"
#include "d3dx9/image/image.h"

namespace {

HRESULT ResultOf(const standin::image::Status& status) {
    return status.error == standin::image::Error::OutOfMemory ? E_OUTOFMEMORY : D3DXERR_INVALIDDATA;
}

// Copies every level into the texture; the texture's own description is checked first, so that a
// level the device made with another size or format is never written past its end.
HRESULT FillTexture(IDirect3DTexture9* texture, const standin::image::Image& image) {
    if (texture->GetLevelCount() < image.levels.size()) return D3DERR_INVALIDCALL;
    for (UINT i = 0; i < image.levels.size(); ++i) {
        const standin::image::Level& level = image.levels[i];
        D3DSURFACE_DESC desc{};
        HRESULT hr = texture->GetLevelDesc(i, &desc);
        if (FAILED(hr)) return hr;
        if (desc.Width != level.width || desc.Height != level.height || desc.Format != image.format)
            return D3DERR_INVALIDCALL;
        D3DLOCKED_RECT locked{};
        hr = texture->LockRect(i, &locked, nullptr, 0);
        if (FAILED(hr)) return hr;
        const std::size_t rowBytes = std::size_t(level.width) * 4;
        if (!locked.pBits || locked.Pitch < 0 || std::size_t(locked.Pitch) < rowBytes) {
            texture->UnlockRect(i);
            return D3DERR_INVALIDCALL;
        }
        auto* rows = static_cast<unsigned char*>(locked.pBits);
        for (UINT y = 0; y < level.height; ++y)
            std::memcpy(rows + std::size_t(y) * std::size_t(locked.Pitch),
                        level.texels.data() + std::size_t(y) * level.width, rowBytes);
        hr = texture->UnlockRect(i);
        if (FAILED(hr)) return hr;
    }
    return D3D_OK;
}

}  // namespace

extern "C" HRESULT WINAPI D3DXCreateTextureFromFileA(IDirect3DDevice9* device, LPCSTR path,
                                                      IDirect3DTexture9** texture) {
    if (texture) *texture = nullptr;
    if (!device || !path || !texture) return D3DERR_INVALIDCALL;
    if (standin::ShouldFail("D3DXCreateTextureFromFileA")) return E_OUTOFMEMORY;

    standin::image::Image image;
    try {
        // Windows paths may use either slash.
        std::string file(path);
        for (char& c : file)
            if (c == '\\') c = '/';
        const standin::image::Status status = standin::image::LoadTextureFile(file.c_str(), image);
        // A valid file of a kind the stand-in does not read is an edge of the subset: say so.
        if (status.error == standin::image::Error::Unsupported)
            standin::ReportUnsupported(standin::UnsupportedId::ImageFormat, "D3DXCreateTextureFromFileA",
                                       std::string(status.reason) + ": " + path);
        if (!status) return ResultOf(status);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }

    const auto& base = image.levels[0];
    IDirect3DTexture9* made = nullptr;
    HRESULT hr = device->CreateTexture(base.width, base.height, UINT(image.levels.size()), 0, image.format,
                                       D3DPOOL_MANAGED, &made, nullptr);
    if (FAILED(hr)) return hr;
    if (!made) return D3DERR_INVALIDCALL;
    hr = FillTexture(made, image);
    if (FAILED(hr)) {
        made->Release();
        return hr;
    }
    *texture = made;
    return D3D_OK;
}
