// Device core: creation, states, the frame's targets, Clear, the scene bracket and Present.
#include "d3d9/device.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "d3d9/direct3d9.h"
#include "d3d9/environment.h"
#include "d3d9/names.h"
#include "d3d9/observe.h"
#include "d3d9/raster/pool.h"
#include "d3d9/raster/rasterizer.h"
#include "d3d9/resources.h"
#include "drivers/driver.h"
#include "win32/internal.h"

namespace standin::d3d9 {

namespace {
// Reports the gap and returns the code to fail with, so that a caller can refuse in a single
// return statement.
HRESULT Unsupported(UnsupportedId id, const char* where, const std::string& detail = {},
                    HRESULT result = D3DERR_INVALIDCALL) {
    ReportUnsupported(id, where, detail);
    return result;
}
}  // namespace

Device::Device(Direct3D9* parent, const D3DDEVICE_CREATION_PARAMETERS& creation,
               const D3DPRESENT_PARAMETERS& present)
    : ComObject("IDirect3DDevice9"), parent_(parent), creation_(creation), present_(present) {
    parent_->AddRef();  // a device keeps its Direct3D object alive
    // Reads present_ for the depth default and the viewport, so it must come after the member
    // initialisers. The targets are not made here: AllocateTargets does that separately, because
    // it can fail and tells so by its result.
    ResetStates();
    // The handle given to textures and pixel shaders when they are created, through which they can
    // have the queued draws run. It holds a plain pointer and no reference on the device, so it
    // must not outlive the device's use; the destructor drops it before anything else.
    struct Pending final : PendingDraws {
        Device* device;
        explicit Pending(Device* d) : device(d) {}
        void Flush() override { device->FlushDraws(); }
    };
    pending_ = std::make_shared<Pending>(this);
}

Device::~Device() {
    pending_.reset();  // what is still queued is dropped, and resources stop asking for it
    if (declaration_) declaration_->Release();
    for (Stream& stream : streams_)
        if (stream.buffer) stream.buffer->Release();
    if (indices_) indices_->Release();
    for (IDirect3DBaseTexture9* texture : textures_)
        if (texture) texture->Release();
    if (vertexShader_) vertexShader_->Release();
    if (pixelShader_) pixelShader_->Release();
    parent_->Release();
}

// The pool and rasterizer are made on first need, so a device that is created and never used for
// drawing costs neither. The thread count is asked for at that moment and stays fixed for this
// device. The pool comes first because the rasterizer is built on it.
raster::Rasterizer& Device::TheRasterizer() {
    if (!rasterizer_) {
        pool_ = std::make_unique<raster::Pool>(RasterizerThreadsOrEnvironment(RasterizerThreads()));
        rasterizer_ = std::make_unique<raster::Rasterizer>(*pool_);
    }
    return *rasterizer_;
}

// Describes the back buffer by raw pointer, with the pitch in bytes: a width of 640 gives 2560.
// Because work is queued with such a pointer, the vector must not be resized or reassigned while
// anything is still waiting.
raster::ColorTarget Device::ColorTarget() {
    return raster::ColorTarget{backBuffer_.data(), static_cast<int>(Width()), static_cast<int>(Height()),
                               Width() * sizeof(std::uint32_t)};
}

raster::DepthTarget Device::DepthTarget() {
    // Without an automatic depth buffer the vector stays empty and a default target stands for "no
    // depth". Otherwise the pitch counts two bytes a pixel, so a width of 640 gives 1280.
    if (depthBuffer_.empty()) return raster::DepthTarget{};
    return raster::DepthTarget{depthBuffer_.data(), static_cast<int>(Width()), static_cast<int>(Height()),
                               Width() * sizeof(std::uint16_t)};
}

void Device::FlushDraws(const raster::FrameCopy* copy) {
    // No rasterizer means nothing was ever queued, so there is nothing to run. A requested copy
    // still goes on and makes one, since the driver's frame has to be filled even when the program
    // neither cleared nor drew.
    if (!rasterizer_ && !copy) return;
    TheRasterizer().Flush(copy);
    queuedStagesUsed_ = 0;
}

const AlignedVector<std::uint32_t>& Device::BackBuffer() const {
    // Reading the pixels looks const to the caller, but queued work has to land in the buffer
    // first, hence the cast. DepthBuffer does the same.
    const_cast<Device*>(this)->FlushDraws();
    return backBuffer_;
}

const AlignedVector<std::uint16_t>& Device::DepthBuffer() const {
    const_cast<Device*>(this)->FlushDraws();
    return depthBuffer_;
}

namespace {
// Replaces a bound object, keeping the device's one reference on the new one.
template <class T>
void Bind(T*& slot, T* object) {
    // The new object gains its reference before the old one loses its own. Binding the object
    // already in the slot, when the slot holds the last reference, goes 1, 2, 1; in the other
    // order the count would reach 0 and the object would be deleted before being stored.
    if (object) object->AddRef();
    if (slot) slot->Release();
    slot = object;
}

// The largest buffer the device hands out.
constexpr UINT kMaxBufferBytes = 1u << 30;

// The checks shared by vertex and index buffers, made before any object exists. Plain misuse is
// refused first, so a shared handle is reported as a gap only for a request that is otherwise well
// formed. A length of exactly kMaxBufferBytes (1 GiB) still passes.
HRESULT CheckBufferRequest(const char* call, UINT length, DWORD usage, D3DPOOL pool, void* out, HANDLE* sharedHandle) {
    if (!out || length == 0) return D3DERR_INVALIDCALL;
    // Leaves the default, managed and system memory pools. Scratch is refused for buffers, whereas
    // CreateTexture takes it.
    if (pool == D3DPOOL_SCRATCH || pool > D3DPOOL_SCRATCH) return D3DERR_INVALIDCALL;
    // Direct3D 9 does not allow a managed resource to be dynamic.
    if (pool == D3DPOOL_MANAGED && (usage & D3DUSAGE_DYNAMIC)) return D3DERR_INVALIDCALL;
    if (usage & (D3DUSAGE_RENDERTARGET | D3DUSAGE_DEPTHSTENCIL | D3DUSAGE_AUTOGENMIPMAP)) return D3DERR_INVALIDCALL;
    if (sharedHandle) return Unsupported(UnsupportedId::SharedHandle, call);
    if (length > kMaxBufferBytes) return D3DERR_OUTOFVIDEOMEMORY;
    return D3D_OK;
}

template <class Buffer>
bool AllocateStorage(Buffer* buffer, UINT length, DWORD usage, D3DPOOL pool) {
    // A failed allocation becomes a false result here, so that the exception does not cross the
    // COM interface. The bytes start at zero. On false the caller still owns the object and has to
    // release it.
    try {
        buffer->storage.bytes.assign(length, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    buffer->storage.usage = usage;
    buffer->storage.pool = pool;
    return true;
}
}  // namespace

bool Device::AllocateTargets() {
    // Widened before multiplying: 65536 by 65536 would wrap to 0 in 32 bits and give an empty
    // buffer that every later write would overrun.
    const std::size_t pixels = static_cast<std::size_t>(present_.BackBufferWidth) * present_.BackBufferHeight;
    try {
        // Opaque black, and below it the farthest 16-bit depth, so that under the default
        // less-or-equal test the first draw at any pixel passes. On failure the colour buffer may
        // already be filled, so a false result leaves the device without a complete set of
        // targets.
        backBuffer_.assign(pixels, 0xFF000000u);
        if (present_.EnableAutoDepthStencil) depthBuffer_.assign(pixels, 0xFFFF);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void Device::ResetStates() {
    // The arrays are indexed by the Direct3D state number itself, so entries without a line below
    // simply stay 0.
    renderStates_.fill(0);
    // Depth testing starts on only if the device was asked for a depth buffer, as AllocateTargets
    // makes none otherwise.
    renderStates_[D3DRS_ZENABLE] = present_.EnableAutoDepthStencil ? D3DZB_TRUE : D3DZB_FALSE;
    renderStates_[D3DRS_FILLMODE] = D3DFILL_SOLID;
    renderStates_[D3DRS_SHADEMODE] = 2;  // D3DSHADE_GOURAUD
    renderStates_[D3DRS_ZWRITEENABLE] = TRUE;
    renderStates_[D3DRS_ALPHAFUNC] = D3DCMP_ALWAYS;
    renderStates_[16] = TRUE;  // D3DRS_LASTPIXEL
    renderStates_[D3DRS_SRCBLEND] = 2;   // D3DBLEND_ONE
    renderStates_[D3DRS_DESTBLEND] = 1;  // D3DBLEND_ZERO
    renderStates_[D3DRS_CULLMODE] = D3DCULL_CCW;
    renderStates_[D3DRS_ZFUNC] = D3DCMP_LESSEQUAL;
    renderStates_[D3DRS_CLIPPING] = TRUE;
    renderStates_[D3DRS_LIGHTING] = TRUE;
    // All four channels, one bit each.
    renderStates_[D3DRS_COLORWRITEENABLE] = 0xF;
    renderStates_[D3DRS_BLENDOP] = 1;  // D3DBLENDOP_ADD
    // Runs over pixel and vertex samplers alike, since both live in this one array (see
    // SamplerSlot).
    for (auto& sampler : samplerStates_) {
        sampler.fill(0);
        sampler[D3DSAMP_ADDRESSU] = sampler[D3DSAMP_ADDRESSV] = sampler[D3DSAMP_ADDRESSW] = D3DTADDRESS_WRAP;
        sampler[D3DSAMP_MAGFILTER] = sampler[D3DSAMP_MINFILTER] = D3DTEXF_POINT;
        sampler[D3DSAMP_MIPFILTER] = D3DTEXF_NONE;
        sampler[D3DSAMP_MAXANISOTROPY] = 1;
    }
    // The whole back buffer and the full depth range. Clear is cut to this viewport too, so it
    // decides how much a clear without rectangles covers.
    viewport_ = D3DVIEWPORT9{0, 0, present_.BackBufferWidth, present_.BackBufferHeight, 0.0f, 1.0f};
}

HRESULT Device::GetCreationParameters(D3DDEVICE_CREATION_PARAMETERS* parameters) {
    // The null test comes first, so a call refused for its argument is not counted towards a fault
    // rule.
    if (!parameters || ShouldFail("IDirect3DDevice9::GetCreationParameters")) return D3DERR_INVALIDCALL;
    *parameters = creation_;
    return D3D_OK;
}

// Checks the flags, turns the request into pixel rectangles cut to the viewport and the back
// buffer, and hands them to the rasterizer with the stored colour and depth values. Refusals all
// happen before anything is queued, so a failing call clears nothing.
HRESULT Device::Clear(DWORD count, const D3DRECT* rects, DWORD flags, D3DCOLOR color, float z, DWORD) {
    CallRecord record("IDirect3DDevice9::Clear");
    if (record)
        record.Arg("Count", count).Arg("pRects", rects ? "rectangles" : "null").Hex("Flags", flags).Hex("Color", color)
            .Arg("Z", z);
    if (flags & ~(D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL)) return record.Result(D3DERR_INVALIDCALL);
    // Asking for depth without a depth buffer refuses the whole call, even when the colour target
    // was requested with it.
    if ((flags & D3DCLEAR_ZBUFFER) && depthBuffer_.empty()) return record.Result(D3DERR_INVALIDCALL);
    if (flags & D3DCLEAR_STENCIL) return record.Result(Unsupported(UnsupportedId::Stencil, "IDirect3DDevice9::Clear"));
    // The opposite case, rectangles given with a count of zero, succeeds and clears nothing.
    if (count > 0 && !rects) count = 0;  // a count without rectangles clears everything
    else if (count == 0 && rects) return record.Result(D3D_OK);

    const LONG width = static_cast<LONG>(Width()), height = static_cast<LONG>(Height());
    const D3DRECT full{static_cast<LONG>(viewport_.X), static_cast<LONG>(viewport_.Y),
                       static_cast<LONG>(viewport_.X + viewport_.Width),
                       static_cast<LONG>(viewport_.Y + viewport_.Height)};
    // The stored X byte is opaque, so a presented frame never shows through.
    const std::uint32_t pixel = color | 0xFF000000u;
    // The rasterizer's own rounding, so that a clear to z and a draw at z store the same value.
    const std::uint16_t depth = raster::QuantizeDepth16(z);
    // Queued with the draws, and done in each tile as the frame is rasterized.
    std::vector<raster::ClearRect>& clipped = clearRects_;
    // The vector is a member so that its memory is reused from one clear to the next.
    clipped.clear();
    auto clearRect = [&](const D3DRECT& r) {
        // Right and bottom edges are exclusive. With a 640 by 480 viewport at the origin, a
        // rectangle from (600, 400) to (700, 500) becomes (600, 400) to (640, 480). One that lies
        // outside, is empty or is turned around ends with x1 >= x2 or y1 >= y2 and is dropped.
        const LONG x1 = std::max<LONG>({r.x1, full.x1, 0}), y1 = std::max<LONG>({r.y1, full.y1, 0});
        const LONG x2 = std::min<LONG>({r.x2, full.x2, width}), y2 = std::min<LONG>({r.y2, full.y2, height});
        if (x1 >= x2 || y1 >= y2) return;
        clipped.push_back(raster::ClearRect{static_cast<int>(x1), static_cast<int>(y1), static_cast<int>(x2),
                                            static_cast<int>(y2)});
    };
    if (count == 0) clearRect(full);
    for (DWORD i = 0; i < count; ++i) clearRect(rects[i]);
    raster::ClearCall call;
    // A target whose flag is not set keeps its default in the call, which is how the rasterizer is
    // told which of the two to clear.
    if (flags & D3DCLEAR_TARGET) call.color = ColorTarget();
    if (flags & D3DCLEAR_ZBUFFER) call.depth = DepthTarget();
    call.colorValue = pixel;
    call.depthValue = depth;
    // Only a pointer into clearRects_ is passed, and the next Clear overwrites that vector, so the
    // rasterizer has to take what it needs before its Clear returns.
    call.rects = clipped.data();
    call.rectCount = clipped.size();
    TheRasterizer().Clear(call);
    return record.Result(D3D_OK);
}

HRESULT Device::BeginScene() {
    CallRecord record("IDirect3DDevice9::BeginScene");
    // The bracket is strict: a second BeginScene without an EndScene fails and leaves the scene
    // open, and EndScene outside a scene fails as well. Clear and Present do not look at this
    // flag.
    if (inScene_) return record.Result(D3DERR_INVALIDCALL);
    inScene_ = true;
    return record.Result(D3D_OK);
}

HRESULT Device::EndScene() {
    CallRecord record("IDirect3DDevice9::EndScene");
    if (!inScene_) return record.Result(D3DERR_INVALIDCALL);
    inScene_ = false;
    return record.Result(D3D_OK);
}

// Finishes the frame: picks the window, has the queued work rasterized, passes the pixels to the
// driver and counts the frame. Every refusal goes through the lambda below, so the queue is
// emptied on each path out.
HRESULT Device::Present(const RECT* sourceRect, const RECT* destRect, HWND destWindowOverride, const RGNDATA*) {
    CallRecord record("IDirect3DDevice9::Present");
    if (record)
        record.Arg("pSourceRect", sourceRect ? "rectangle" : "null").Arg("pDestRect", destRect ? "rectangle" : "null")
            .Arg("hDestWindowOverride", destWindowOverride ? "window" : "null");
    // A Present that shows nothing still ends the frame: its draws are rasterized into the back
    // buffer, so that a program whose every Present fails does not queue frames without end.
    auto refuse = [this](HRESULT result) {
        FlushDraws();
        return result;
    };
    if (ShouldFail("IDirect3DDevice9::Present")) return record.Result(refuse(D3DERR_DEVICELOST));
    if (sourceRect || destRect)
        return record.Result(refuse(Unsupported(UnsupportedId::PartialPresent, "IDirect3DDevice9::Present")));
    // The override window wins for this one call; otherwise the window named when the device was
    // created is used. A handle with no native window behind it is refused.
    const HWND window = destWindowOverride ? destWindowOverride : present_.hDeviceWindow;
    void* native = win32::NativeWindowOf(window);
    if (!native) return record.Result(refuse(D3DERR_INVALIDCALL));
    // Tiles go straight into the driver's frame where it has one, each as soon as it is done.
    int pitch = 0;
    // A null frame means the driver has no memory to lend. The else branch then fills the back
    // buffer and passes that, with its own pitch.
    std::uint32_t* frame = CurrentDriver().BeginFrame(native, static_cast<int>(Width()), static_cast<int>(Height()), &pitch);
    if (frame) {
        // After a discarding swap the back buffer's pixels are undefined: the frame is drawn into the
        // driver's alone.
        const raster::FrameCopy copy{ColorTarget(), frame, static_cast<std::size_t>(pitch),
                                     present_.SwapEffect == D3DSWAPEFFECT_DISCARD};
        // The flush must finish before the driver's Present, which shows the memory the tiles are
        // written to. With a swap effect other than discard the flag in the copy is false, so the
        // back buffer keeps its pixels for the next frame.
        FlushDraws(&copy);
        CurrentDriver().Present(native, frame, static_cast<int>(Width()), static_cast<int>(Height()), pitch);
    } else {
        FlushDraws();
        CurrentDriver().Present(native, backBuffer_.data(), static_cast<int>(Width()), static_cast<int>(Height()),
                                static_cast<int>(Width() * sizeof(std::uint32_t)));
    }
    // Reached only for a frame handed to the driver; a refused Present is not counted.
    CountPresentedFrame();
    return record.Result(D3D_OK);
}

namespace {
// States the device accepts without honouring them, with the one value it always behaves as.
struct IgnoredState {
    DWORD state;
    const char* name;
    // Setting the state to this value is no gap, as the device behaves that way in any case.
    DWORD honoured;
};
constexpr IgnoredState kIgnoredRenderStates[] = {
    {D3DRS_SHADEMODE, "D3DRS_SHADEMODE", 2},  // always D3DSHADE_GOURAUD
    {D3DRS_STENCILENABLE, "D3DRS_STENCILENABLE", FALSE},
    {D3DRS_SCISSORTESTENABLE, "D3DRS_SCISSORTESTENABLE", FALSE},
    {D3DRS_SLOPESCALEDEPTHBIAS, "D3DRS_SLOPESCALEDEPTHBIAS", 0},
    {D3DRS_DEPTHBIAS, "D3DRS_DEPTHBIAS", 0},
    {D3DRS_SRGBWRITEENABLE, "D3DRS_SRGBWRITEENABLE", FALSE},
};
constexpr IgnoredState kIgnoredSamplerStates[] = {
    {D3DSAMP_MAXANISOTROPY, "D3DSAMP_MAXANISOTROPY", 1},  // anisotropic filtering samples as linear
    {D3DSAMP_SRGBTEXTURE, "D3DSAMP_SRGBTEXTURE", FALSE},
};

// The states the device honours, and those whose gaps the draw that needs them tells (blending,
// alpha testing, fill mode). Clipping and lighting make no difference to a device that always clips
// and only draws with a vertex shader.
bool HonouredRenderState(DWORD state) {
    switch (state) {
        case D3DRS_ZENABLE: case D3DRS_FILLMODE: case D3DRS_ZWRITEENABLE: case D3DRS_ALPHATESTENABLE:
        case D3DRS_SRCBLEND: case D3DRS_DESTBLEND: case D3DRS_CULLMODE: case D3DRS_ZFUNC: case D3DRS_ALPHAREF:
        case D3DRS_ALPHAFUNC: case D3DRS_ALPHABLENDENABLE: case D3DRS_CLIPPING: case D3DRS_LIGHTING:
        case D3DRS_COLORWRITEENABLE: case D3DRS_BLENDOP: case 16:  // D3DRS_LASTPIXEL, for lines only
            return true;
        default: return false;
    }
}

// Tells a state set to a value the device will not honour (true when `state` is in `table`).
template <std::size_t N>
bool TellIgnored(const IgnoredState (&table)[N], DWORD state, DWORD value, UnsupportedId id, const char* call) {
    for (const IgnoredState& ignored : table) {
        if (ignored.state != state) continue;
        // For D3DRS_SHADEMODE the value 2 passes silently and 1 is reported. Both return true, so
        // the caller does not go on to report the state a second time as an unknown one.
        if (value != ignored.honoured) ReportUnsupported(id, call, ignored.name);
        return true;
    }
    return false;
}
}  // namespace

HRESULT Device::SetRenderState(D3DRENDERSTATETYPE state, DWORD value) {
    CallRecord record("IDirect3DDevice9::SetRenderState");
    if (record) record.Arg("State", RenderStateName(state)).Arg("Value", value);
    // The cast turns a negative state into a large number, so this one comparison guards both ends
    // of the array.
    if (static_cast<unsigned>(state) >= renderStates_.size()) return record.Result(D3DERR_INVALIDCALL);
    // Stored whether or not the device honours it, so that GetRenderState gives back what was set.
    renderStates_[state] = value;
    const char* call = "IDirect3DDevice9::SetRenderState";
    // Three outcomes: a state in the table is judged by its value, a state the device honours
    // passes silently, and any other is reported by its number whatever the value. Since gaps are
    // told once per detail, setting the same state again adds no report.
    if (!TellIgnored(kIgnoredRenderStates, state, value, UnsupportedId::IgnoredRenderState, call) &&
        !HonouredRenderState(state))
        ReportUnsupported(UnsupportedId::IgnoredRenderState, call, "render state " + std::to_string(state));
    return record.Result(D3D_OK);
}

HRESULT Device::GetRenderState(D3DRENDERSTATETYPE state, DWORD* value) {
    if (!value || static_cast<unsigned>(state) >= renderStates_.size()) return D3DERR_INVALIDCALL;
    *value = renderStates_[state];
    return D3D_OK;
}

namespace {
// Direct3D numbers pixel samplers from 0 and vertex samplers from a separate base; here they are
// packed into one array, pixel ones first. So kVertexSamplerBase + 1 becomes slot kPixelSamplers +
// 1. Any other number gives -1, which callers must test before indexing. Textures use the same
// slots, so slot n of textures_ goes with slot n of samplerStates_.
int SamplerSlot(DWORD sampler) {
    if (sampler < kPixelSamplers) return static_cast<int>(sampler);
    if (sampler >= kVertexSamplerBase && sampler < kVertexSamplerBase + kVertexSamplers)
        return kPixelSamplers + static_cast<int>(sampler - kVertexSamplerBase);
    return -1;
}
}  // namespace

HRESULT Device::SetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value) {
    CallRecord record("IDirect3DDevice9::SetSamplerState");
    if (record) record.Arg("Sampler", sampler).Arg("Type", SamplerStateName(type)).Arg("Value", value);
    const int slot = SamplerSlot(sampler);
    // Sampler types are numbered from 1, so 0 is refused here, as are the types above
    // D3DSAMP_SRGBTEXTURE, which serve displacement maps and multi-element textures.
    if (slot < 0 || type < D3DSAMP_ADDRESSU || type > D3DSAMP_SRGBTEXTURE) return record.Result(D3DERR_INVALIDCALL);
    samplerStates_[slot][type] = value;
    TellIgnored(kIgnoredSamplerStates, type, value, UnsupportedId::IgnoredSamplerState,
                "IDirect3DDevice9::SetSamplerState");
    return record.Result(D3D_OK);
}

HRESULT Device::GetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD* value) {
    const int slot = SamplerSlot(sampler);
    if (!value || slot < 0 || type < D3DSAMP_ADDRESSU || type > D3DSAMP_SRGBTEXTURE) return D3DERR_INVALIDCALL;
    *value = samplerStates_[slot][type];
    return D3D_OK;
}

HRESULT Device::SetViewport(const D3DVIEWPORT9* viewport) {
    CallRecord record("IDirect3DDevice9::SetViewport");
    if (record) record.Arg("pViewport", ViewportText(viewport));
    // The viewport must lie within the back buffer and have some area. The depth range is tested
    // as "not inside", because every comparison with a NaN is false: a NaN in MinZ or MaxZ is
    // therefore refused. After a refusal the previous viewport stays in force.
    if (!viewport || viewport->Width == 0 || viewport->Height == 0 || viewport->X + viewport->Width > Width() ||
        viewport->Y + viewport->Height > Height() || !(viewport->MinZ >= 0.0f && viewport->MaxZ <= 1.0f))
        return record.Result(D3DERR_INVALIDCALL);
    viewport_ = *viewport;
    return record.Result(D3D_OK);
}

HRESULT Device::GetViewport(D3DVIEWPORT9* viewport) {
    if (!viewport) return D3DERR_INVALIDCALL;
    *viewport = viewport_;
    return D3D_OK;
}

// >> Resources and bindings

HRESULT Device::CreateVertexDeclaration(const D3DVERTEXELEMENT9* elements, IDirect3DVertexDeclaration9** declaration) {
    // The output is set to null before anything can fail, so a caller that ignores the result does
    // not go on with a stale pointer. The other creation calls keep the same rule.
    if (!declaration) return D3DERR_INVALIDCALL;
    *declaration = nullptr;
    if (ShouldFail("IDirect3DDevice9::CreateVertexDeclaration")) return E_OUTOFMEMORY;
    std::vector<D3DVERTEXELEMENT9> parsed;
    // The elements are parsed before an object is made, and the parser's own error code is passed
    // on.
    if (HRESULT result = ParseDeclaration(elements, &parsed); FAILED(result)) return result;
    *declaration = new VertexDeclaration(this, std::move(parsed));
    return D3D_OK;
}

HRESULT Device::SetVertexDeclaration(IDirect3DVertexDeclaration9* declaration) {
    CallRecord record("IDirect3DDevice9::SetVertexDeclaration");
    if (record) record.Arg("pDecl", IdOf<IDirect3DVertexDeclaration9>(declaration));
    if (ShouldFail("IDirect3DDevice9::SetVertexDeclaration")) return record.Result(D3DERR_INVALIDCALL);
    auto* ours = static_cast<VertexDeclaration*>(declaration);
    // An object of some other class behind the interface fails the cast and is refused; null is
    // allowed and unbinds the current declaration.
    if (declaration && !dynamic_cast<VertexDeclaration*>(declaration)) return record.Result(D3DERR_INVALIDCALL);
    Bind(declaration_, ours);
    if (CallLogEnabled()) LogCall("SetVertexDeclaration " + IdOf<IDirect3DVertexDeclaration9>(declaration));
    return record.Result(D3D_OK);
}

HRESULT Device::GetVertexDeclaration(IDirect3DVertexDeclaration9** declaration) {
    if (!declaration) return D3DERR_INVALIDCALL;
    // The caller receives a reference of its own and must release it. With nothing bound the call
    // succeeds and gives null.
    if (declaration_) declaration_->AddRef();
    *declaration = declaration_;
    return D3D_OK;
}

HRESULT Device::CreateVertexBuffer(UINT length, DWORD usage, DWORD fvf, D3DPOOL pool, IDirect3DVertexBuffer9** buffer,
                                   HANDLE* sharedHandle) {
    if (buffer) *buffer = nullptr;
    if (HRESULT result = CheckBufferRequest("IDirect3DDevice9::CreateVertexBuffer", length, usage, pool, buffer, sharedHandle);
        FAILED(result))
        return result;
    // Asked after the argument checks, so that fault rules count only requests that would
    // otherwise have gone on to allocate.
    if (ShouldFail("IDirect3DDevice9::CreateVertexBuffer")) return D3DERR_OUTOFVIDEOMEMORY;
    auto* created = new VertexBuffer(this, fvf);
    if (!AllocateStorage(created, length, usage, pool)) {
        // A new object starts with one reference, so this Release deletes it. The caller's pointer
        // was set to null above and is still null.
        created->Release();
        return D3DERR_OUTOFVIDEOMEMORY;
    }
    *buffer = created;
    return D3D_OK;
}

HRESULT Device::CreateIndexBuffer(UINT length, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                                  IDirect3DIndexBuffer9** buffer, HANDLE* sharedHandle) {
    if (buffer) *buffer = nullptr;
    if (HRESULT result = CheckBufferRequest("IDirect3DDevice9::CreateIndexBuffer", length, usage, pool, buffer, sharedHandle);
        FAILED(result))
        return result;
    // Indices are 16 or 32 bits wide; no other format can describe an index buffer.
    if (format != D3DFMT_INDEX16 && format != D3DFMT_INDEX32) return D3DERR_INVALIDCALL;
    if (ShouldFail("IDirect3DDevice9::CreateIndexBuffer")) return D3DERR_OUTOFVIDEOMEMORY;
    auto* created = new IndexBuffer(this, format);
    if (!AllocateStorage(created, length, usage, pool)) {
        created->Release();
        return D3DERR_OUTOFVIDEOMEMORY;
    }
    *buffer = created;
    return D3D_OK;
}

HRESULT Device::CreateTexture(UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                              IDirect3DTexture9** texture, HANDLE* sharedHandle) {
    if (!texture) return D3DERR_INVALIDCALL;
    *texture = nullptr;
    if (width == 0 || height == 0 || width > kMaxTextureSize || height > kMaxTextureSize) return D3DERR_INVALIDCALL;
    constexpr const char* kCall = "IDirect3DDevice9::CreateTexture";
    if (format != D3DFMT_A8R8G8B8 && format != D3DFMT_X8R8G8B8)
        return Unsupported(UnsupportedId::TextureFormat, kCall, "format " + std::to_string(format), D3DERR_NOTAVAILABLE);
    // The sampler reads what was written into each level: nothing would fill generated ones.
    constexpr DWORD kGaps = D3DUSAGE_RENDERTARGET | D3DUSAGE_DEPTHSTENCIL | D3DUSAGE_AUTOGENMIPMAP;
    if (usage & kGaps) {
        const char* what = (usage & D3DUSAGE_RENDERTARGET)   ? "D3DUSAGE_RENDERTARGET"
                           : (usage & D3DUSAGE_DEPTHSTENCIL) ? "D3DUSAGE_DEPTHSTENCIL"
                                                             : "D3DUSAGE_AUTOGENMIPMAP";
        return Unsupported(UnsupportedId::TextureUsage, kCall, what, D3DERR_NOTAVAILABLE);
    }
    // The usages reported as gaps were turned away above, so dynamic is the one flag that may
    // remain. Anything else is misuse and not a gap.
    if (usage & ~DWORD(D3DUSAGE_DYNAMIC)) return D3DERR_INVALIDCALL;
    if (pool > D3DPOOL_SCRATCH) return D3DERR_INVALIDCALL;
    if (sharedHandle) return Unsupported(UnsupportedId::SharedHandle, kCall);
    if (ShouldFail("IDirect3DDevice9::CreateTexture")) return D3DERR_OUTOFVIDEOMEMORY;
    // One level for the full size and one for each halving of the longer side: 256 by 64 goes 256,
    // 128, 64, 32, 16, 8, 4, 2, 1, which makes 9. Asking for more levels than that is refused.
    UINT fullChain = 1;
    for (UINT side = std::max(width, height); side > 1; side /= 2) ++fullChain;
    if (levels == 0) levels = fullChain;  // 0 asks for the whole chain down to 1x1
    if (levels > fullChain) return D3DERR_INVALIDCALL;
    auto* created = new Texture(this, format, usage, pool);
    // Gives the texture its way to have queued draws run, through the handle made in the
    // constructor.
    created->pending = pending_;
    try {
        for (UINT i = 0; i < levels; ++i) {
            // Each side halves on its own and stops at 1: for 256 by 64, level 7 has 256 >> 7 = 2
            // and 64 >> 7 = 0, raised to 1, so it is 2 by 1. Texels start at zero.
            const UINT w = std::max(1u, width >> i), h = std::max(1u, height >> i);
            created->levels.push_back({w, h, std::vector<std::uint32_t>(static_cast<std::size_t>(w) * h, 0)});
        }
    } catch (const std::bad_alloc&) {
        // Releasing the texture also frees the levels made before memory ran out.
        created->Release();
        return D3DERR_OUTOFVIDEOMEMORY;
    }
    *texture = created;
    return D3D_OK;
}

HRESULT Device::SetStreamSource(UINT stream, IDirect3DVertexBuffer9* buffer, UINT offset, UINT stride) {
    CallRecord record("IDirect3DDevice9::SetStreamSource");
    if (record)
        record.Arg("StreamNumber", stream).Arg("pStreamData", IdOf<IDirect3DVertexBuffer9>(buffer))
            .Arg("OffsetInBytes", offset).Arg("Stride", stride);
    // The offset must be a multiple of four bytes. All checks stand before the first change, so a
    // refused call leaves the stream as it was.
    if (stream >= streams_.size() || (buffer && !dynamic_cast<VertexBuffer*>(buffer)) || (offset & 3))
        return record.Result(D3DERR_INVALIDCALL);
    Stream& slot = streams_[stream];
    // The slot holds its own reference, so the program may release a buffer while it is bound. A
    // null buffer empties the slot, though the offset and stride given with it are still stored.
    Bind(slot.buffer, static_cast<VertexBuffer*>(buffer));
    slot.offset = offset;
    slot.stride = stride;
    if (CallLogEnabled())
        LogCall("SetStreamSource " + std::to_string(stream) + " " + IdOf<IDirect3DVertexBuffer9>(buffer));
    return record.Result(D3D_OK);
}

HRESULT Device::SetIndices(IDirect3DIndexBuffer9* buffer) {
    CallRecord record("IDirect3DDevice9::SetIndices");
    if (record) record.Arg("pIndexData", IdOf<IDirect3DIndexBuffer9>(buffer));
    if (buffer && !dynamic_cast<IndexBuffer*>(buffer)) return record.Result(D3DERR_INVALIDCALL);
    Bind(indices_, static_cast<IndexBuffer*>(buffer));
    if (CallLogEnabled()) LogCall("SetIndices " + IdOf<IDirect3DIndexBuffer9>(buffer));
    return record.Result(D3D_OK);
}

HRESULT Device::SetTexture(DWORD stage, IDirect3DBaseTexture9* texture) {
    CallRecord record("IDirect3DDevice9::SetTexture");
    if (record) record.Arg("Stage", stage).Arg("pTexture", IdOf(dynamic_cast<IDirect3DTexture9*>(texture)));
    // A stage number here is a sampler number, so vertex textures are bound through the same call
    // and the same mapping as their sampler states.
    const int slot = SamplerSlot(stage);
    if (slot < 0 || (texture && !dynamic_cast<Texture*>(texture))) return record.Result(D3DERR_INVALIDCALL);
    Bind(textures_[slot], texture);
    if (CallLogEnabled())
        LogCall("SetTexture " + std::to_string(stage) + " " + IdOf(dynamic_cast<IDirect3DTexture9*>(texture)));
    return record.Result(D3D_OK);
}

// >> Shaders

namespace {
// Both stages: the whole stream is decoded and validated before an object is made for it.
template <class Interface>
HRESULT CreateShader(Device* device, const char* call, const char* kind, const DWORD* function, Interface** shader,
                     Shader<Interface>** created) {
    // The finished object is returned twice: as the interface for the program, and as the concrete
    // class so that the caller can set fields the interface lacks. Both stay null after a failure,
    // provided the caller started its own at null.
    if (!shader) return D3DERR_INVALIDCALL;
    *shader = nullptr;
    if (!function || ShouldFail(call)) return D3DERR_INVALIDCALL;
    shader::Program program;
    std::vector<DWORD> tokens;
    // The interface type alone decides the stage the decoder is told to expect, so the two
    // creation calls cannot pass a mismatched flag.
    const bool pixel = std::is_same_v<Interface, IDirect3DPixelShader9>;
    // The decoder fills both the program and the raw tokens; both are moved into the object, so
    // neither may be used after it is made.
    if (!DecodeShader(call, function, pixel, program, tokens)) return D3DERR_INVALIDCALL;
    *created = new Shader<Interface>(kind, device, std::move(program), std::move(tokens));
    *shader = *created;
    return D3D_OK;
}
}  // namespace

HRESULT Device::CreateVertexShader(const DWORD* function, IDirect3DVertexShader9** shader) {
    VertexShader* created = nullptr;
    return CreateShader(this, "IDirect3DDevice9::CreateVertexShader", "IDirect3DVertexShader9", function, shader,
                        &created);
}

HRESULT Device::CreatePixelShader(const DWORD* function, IDirect3DPixelShader9** shader) {
    PixelShader* created = nullptr;
    const HRESULT result = CreateShader(this, "IDirect3DDevice9::CreatePixelShader", "IDirect3DPixelShader9",
                                        function, shader, &created);
    // Still null if creation failed, hence the test.
    if (created) created->pending = pending_;  // queued draws may still run it
    return result;
}

HRESULT Device::SetVertexShader(IDirect3DVertexShader9* shader) {
    CallRecord record("IDirect3DDevice9::SetVertexShader");
    if (record) record.Arg("pShader", IdOf(shader));
    auto* ours = dynamic_cast<VertexShader*>(shader);
    // The cast gives null both for a null argument and for a foreign object. Only the second is an
    // error; the first unbinds the shader.
    if (shader && !ours) return record.Result(D3DERR_INVALIDCALL);
    Bind(vertexShader_, ours);
    if (CallLogEnabled()) LogCall("SetVertexShader " + IdOf(shader));
    return record.Result(D3D_OK);
}

HRESULT Device::SetPixelShader(IDirect3DPixelShader9* shader) {
    CallRecord record("IDirect3DDevice9::SetPixelShader");
    if (record) record.Arg("pShader", IdOf(shader));
    auto* ours = dynamic_cast<PixelShader*>(shader);
    if (shader && !ours) return record.Result(D3DERR_INVALIDCALL);
    Bind(pixelShader_, ours);
    if (CallLogEnabled()) LogCall("SetPixelShader " + IdOf(shader));
    return record.Result(D3D_OK);
}

// >> Shader constants: a call that does not fit in the register file writes nothing.

namespace {
// Subtracts instead of adding, because the sum could wrap: start 4 with count 0xFFFFFFFF adds up
// to 3 in 32 bits and would seem to fit, while here the count is compared with size - 4 and
// refused. The first test keeps the subtraction from going below zero. A count of 0 at start ==
// size fits.
bool Fits(UINT start, UINT count, std::size_t size) { return start <= size && count <= size - start; }

template <class T, std::size_t N>
HRESULT WriteVectors(T (&file)[N][4], UINT start, const T* data, UINT count) {
    if (!data || !Fits(start, count, N)) return D3DERR_INVALIDCALL;
    // Registers are four values wide and lie next to each other, so one copy covers them all:
    // start 8 and count 2 write eight values, to registers 8 and 9. A count of 0 is skipped
    // because start may then equal N, where there is no register to point at.
    if (count) std::memcpy(file[start], data, sizeof(T) * 4 * count);
    return D3D_OK;
}

template <class T, std::size_t N>
HRESULT ReadVectors(const T (&file)[N][4], UINT start, T* data, UINT count) {
    // The same limits as for writing. A null pointer is refused even for a count of 0, and after a
    // refusal the caller's memory is untouched.
    if (!data || !Fits(start, count, N)) return D3DERR_INVALIDCALL;
    if (count) std::memcpy(data, file[start], sizeof(T) * 4 * count);
    return D3D_OK;
}

HRESULT WriteBools(std::int32_t (&file)[kBoolConstants], UINT start, const BOOL* data, UINT count) {
    if (!data || !Fits(start, count, kBoolConstants)) return D3DERR_INVALIDCALL;
    // Any nonzero BOOL is stored as 1, so later code can rely on 0 or 1. The count here is in
    // single values, not in groups of four as for the float and integer registers.
    for (UINT i = 0; i < count; ++i) file[start + i] = data[i] != 0;
    return D3D_OK;
}
}  // namespace

HRESULT Device::SetVertexShaderConstantF(UINT start, const float* data, UINT count) {
    CallRecord record("IDirect3DDevice9::SetVertexShaderConstantF");
    if (record)
        record.Arg("StartRegister", start).Arg("pConstantData", FloatsText(data, count)).Arg("Vector4fCount", count);
    // The register limit is taken from the array's own type, so a change to the size of the file
    // in the constants struct carries over to this check by itself.
    return record.Result(WriteVectors(vertexConstants_.floats, start, data, count));
}
HRESULT Device::GetVertexShaderConstantF(UINT start, float* data, UINT count) {
    return ReadVectors(vertexConstants_.floats, start, data, count);
}
HRESULT Device::SetVertexShaderConstantI(UINT start, const int* data, UINT count) {
    CallRecord record("IDirect3DDevice9::SetVertexShaderConstantI");
    if (record) record.Arg("StartRegister", start).Arg("Vector4iCount", count);
    return record.Result(WriteVectors(vertexConstants_.ints, start, data, count));
}
HRESULT Device::SetVertexShaderConstantB(UINT start, const BOOL* data, UINT count) {
    CallRecord record("IDirect3DDevice9::SetVertexShaderConstantB");
    if (record) record.Arg("StartRegister", start).Arg("BoolCount", count);
    return record.Result(WriteBools(vertexConstants_.bools, start, data, count));
}
// The pixel stage has register files of its own: the same start number in the vertex calls names a
// different register, and setting one never changes the other.
HRESULT Device::SetPixelShaderConstantF(UINT start, const float* data, UINT count) {
    CallRecord record("IDirect3DDevice9::SetPixelShaderConstantF");
    if (record)
        record.Arg("StartRegister", start).Arg("pConstantData", FloatsText(data, count)).Arg("Vector4fCount", count);
    return record.Result(WriteVectors(pixelConstants_.floats, start, data, count));
}
HRESULT Device::GetPixelShaderConstantF(UINT start, float* data, UINT count) {
    return ReadVectors(pixelConstants_.floats, start, data, count);
}
HRESULT Device::SetPixelShaderConstantI(UINT start, const int* data, UINT count) {
    CallRecord record("IDirect3DDevice9::SetPixelShaderConstantI");
    if (record) record.Arg("StartRegister", start).Arg("Vector4iCount", count);
    return record.Result(WriteVectors(pixelConstants_.ints, start, data, count));
}
HRESULT Device::SetPixelShaderConstantB(UINT start, const BOOL* data, UINT count) {
    CallRecord record("IDirect3DDevice9::SetPixelShaderConstantB");
    if (record) record.Arg("StartRegister", start).Arg("BoolCount", count);
    return record.Result(WriteBools(pixelConstants_.bools, start, data, count));
}

}  // namespace standin::d3d9
