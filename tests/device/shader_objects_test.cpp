// Shader objects on the device: which streams each Create call takes, what the object hands back,
// and the references that binding holds.
#include <cstring>
#include <string>
#include <vector>

#include "common/com.h"
#include "common/instrument.h"
#include "d3d9/shader/opcodes.h"
#include "d3d9/shader/tokens.h"
#include "DeviceTest.h"

namespace devicetest {

using testsupport::DemoShader;
using testsupport::DeviceTest;
namespace {

using namespace standin::shader;

// Some sentinel that is no object, to see that a failed call clears the out pointer.
template <class T>
T* Sentinel() {
    // Static, so the address outlives the call and is not null. It may be compared but must not be
    // dereferenced or released.
    static char dummy;
    return reinterpret_cast<T*>(&dummy);
}

// Puts both Create calls behind one signature, so that tables of cases can pick the call with a
// flag. The out pointer starts at the sentinel: if a failing call left it alone, the caller would
// see a non-null `*out`. On success the caller owns the reference.
HRESULT Create(IDirect3DDevice9* device, bool pixel, const DWORD* tokens, IUnknown** out) {
    if (pixel) {
        IDirect3DPixelShader9* shader = Sentinel<IDirect3DPixelShader9>();
        const HRESULT hr = device->CreatePixelShader(tokens, &shader);
        *out = shader;
        return hr;
    }
    IDirect3DVertexShader9* shader = Sentinel<IDirect3DVertexShader9>();
    const HRESULT hr = device->CreateVertexShader(tokens, &shader);
    *out = shader;
    return hr;
}

// Fetches the stream in two calls, first with null data to learn the size in bytes, then with a
// buffer of that size. `pixel` must match the object's real kind, because the static_cast down
// from IUnknown is unchecked.
std::vector<DWORD> Bytes(IUnknown* shader, bool pixel) {
    UINT size = 0;
    // Captures `size` by reference: what the first call stores there is the capacity the second
    // call passes in.
    auto get = [&](void* data) {
        return pixel ? static_cast<IDirect3DPixelShader9*>(shader)->GetFunction(data, &size)
                     : static_cast<IDirect3DVertexShader9*>(shader)->GetFunction(data, &size);
    };
    EXPECT_EQ(get(nullptr), D3D_OK);
    std::vector<DWORD> tokens(size / sizeof(DWORD));
    EXPECT_EQ(get(tokens.data()), D3D_OK);
    return tokens;
}

// Offers each demo shader first to the wrong Create call and then to its own, and follows the
// count of live objects through both.
TEST_F(DeviceTest, DemoShadersAreTakenByTheirOwnCallOnly) {
    struct Case {
        const char* file;
        bool pixel;
    };
    for (const Case& c : {Case{"mesh.vso", false}, Case{"textured.pso", true}}) {
        SCOPED_TRACE(c.file);
        const std::vector<DWORD> tokens = DemoShader(c.file);
        ASSERT_FALSE(tokens.empty());
        // The baseline for this case. The count must be back here after the refusal and again
        // after the final Release.
        const int live = standin::LiveObjects();

        IUnknown* refused = nullptr;
        // `!c.pixel` sends the vertex stream to CreatePixelShader and the pixel stream to
        // CreateVertexShader.
        EXPECT_EQ(Create(device_, !c.pixel, tokens.data(), &refused), D3DERR_INVALIDCALL);
        EXPECT_EQ(refused, nullptr);
        EXPECT_EQ(standin::LiveObjects(), live);

        IUnknown* shader = nullptr;
        ASSERT_EQ(Create(device_, c.pixel, tokens.data(), &shader), D3D_OK);
        ASSERT_NE(shader, nullptr);
        // Exactly one more: a successful Create adds the shader and no other counted object.
        EXPECT_EQ(standin::LiveObjects(), live + 1);
        // The file is exactly one stream, so the object hands back the whole file.
        EXPECT_EQ(Bytes(shader, c.pixel), tokens);

        IDirect3DDevice9* owner = nullptr;
        ASSERT_EQ(c.pixel ? static_cast<IDirect3DPixelShader9*>(shader)->GetDevice(&owner)
                          : static_cast<IDirect3DVertexShader9*>(shader)->GetDevice(&owner),
                  D3D_OK);
        EXPECT_EQ(owner, device_);
        // A result of 1 while the shader is still alive also shows that an unbound shader adds
        // nothing to the device's reference count.
        EXPECT_EQ(owner->Release(), 1u) << "GetDevice takes a reference";
        // Create handed over the one reference, so this Release destroys the shader.
        EXPECT_EQ(shader->Release(), 0u);
        EXPECT_EQ(standin::LiveObjects(), live);
    }
}

// `size` works both ways: the capacity in bytes going in, the stream's length coming out.
TEST_F(DeviceTest, GetFunctionChecksItsArguments) {
    const std::vector<DWORD> tokens = DemoShader("mesh.vso");
    IDirect3DVertexShader9* shader = nullptr;
    ASSERT_EQ(device_->CreateVertexShader(tokens.data(), &shader), D3D_OK);
    const UINT bytes = UINT(tokens.size() * sizeof(DWORD));

    EXPECT_EQ(shader->GetFunction(nullptr, nullptr), D3DERR_INVALIDCALL);
    std::vector<DWORD> small(tokens.size(), 0xABABABABu);
    // One token short. The fill pattern in `small` would reveal a copy cut off at the capacity.
    UINT size = bytes - 4;
    EXPECT_EQ(shader->GetFunction(small.data(), &size), D3DERR_INVALIDCALL);
    EXPECT_EQ(small, std::vector<DWORD>(tokens.size(), 0xABABABABu)) << "nothing is copied into a short buffer";
    // A capacity larger than the stream is accepted. The object copies its own length and writes
    // that back, so `small` is filled exactly although `size` claimed 100 bytes more.
    size = bytes + 100;
    EXPECT_EQ(shader->GetFunction(small.data(), &size), D3D_OK);
    EXPECT_EQ(size, bytes);
    EXPECT_EQ(small, tokens);
    IDirect3DDevice9** noDevice = nullptr;
    EXPECT_EQ(shader->GetDevice(noDevice), D3DERR_INVALIDCALL);
    shader->Release();
}

// Null tokens are refused and the out pointer is cleared; a null out pointer is refused even
// though the tokens are valid.
TEST_F(DeviceTest, NullArgumentsAreRefused) {
    const std::vector<DWORD> vs = DemoShader("mesh.vso"), ps = DemoShader("textured.pso");
    IDirect3DVertexShader9* vertex = Sentinel<IDirect3DVertexShader9>();
    EXPECT_EQ(device_->CreateVertexShader(nullptr, &vertex), D3DERR_INVALIDCALL);
    EXPECT_EQ(vertex, nullptr);
    EXPECT_EQ(device_->CreateVertexShader(vs.data(), nullptr), D3DERR_INVALIDCALL);
    IDirect3DPixelShader9* pixel = Sentinel<IDirect3DPixelShader9>();
    EXPECT_EQ(device_->CreatePixelShader(nullptr, &pixel), D3DERR_INVALIDCALL);
    EXPECT_EQ(pixel, nullptr);
    EXPECT_EQ(device_->CreatePixelShader(ps.data(), nullptr), D3DERR_INVALIDCALL);
}

// Hand-encoded streams. Every one ends in an end token inside its own buffer, so a refusal never
// depends on what lies past it.
DWORD Ins(Op op, int length) { return token::Instruction(DWORD(op), 0, length, false); }
// The operand helpers give plain operands, with the full write mask here and the identity swizzle
// and no source modifier below, so that a case differs from a valid stream only in what it sets
// out to break.
DWORD Dst(RegType type, int index) { return token::Destination(type, index, kFullMask, 0, false); }
DWORD Src(RegType type, int index) { return token::Source(type, index, kIdentitySwizzle, SrcMod::None, false); }

// The first argument of Version is true for a pixel shader, false for a vertex shader.
const DWORD kVs2 = token::Version(false, 2, 0), kVs3 = token::Version(false, 3, 0);
const DWORD kPs2 = token::Version(true, 2, 0);
// The length 2 counts the parameter tokens after the instruction token. Writing RastOut 0 is what
// satisfies the rule that a vertex shader must write its position, so most vs_2_0 cases include
// this instruction.
const DWORD kMovPos[] = {Ins(Op::Mov, 2), Dst(RegType::RastOut, 0), Src(RegType::Const, 0)};

// Wraps a body between the vs_2_0 version token and the end token. Cases for other versions spell
// out both themselves.
std::vector<DWORD> Vs2(std::vector<DWORD> body) {
    std::vector<DWORD> t{kVs2};
    t.insert(t.end(), body.begin(), body.end());
    t.push_back(kEndToken);
    return t;
}

// Each case is one stream and the result expected from the Create call its `pixel` flag selects.
TEST_F(DeviceTest, MalformedStreamsAreRefused) {
    struct Case {
        const char* what;
        bool pixel;
        std::vector<DWORD> tokens;
        HRESULT expected;
    };
    const std::vector<DWORD> movPos(std::begin(kMovPos), std::end(kMovPos));
    // Puts extra tokens in front of the position write. Without that write the stream would be
    // refused for its missing position, whatever the extra tokens were. `before` is taken by
    // value, so the lambda extends its own copy.
    auto with = [&](std::vector<DWORD> before) {
        before.insert(before.end(), movPos.begin(), movPos.end());
        return before;
    };
    // The four controls show that the base streams are accepted, which ties a refusal to the one
    // thing a row changes. The undeclared sampler row, for example, is the sampling control
    // without its sampler declaration, and the vs_3_0 row adds a write to Output 1 after declaring
    // only Output 0. A length of 1 on a mov with two operands leaves the source token where the
    // next instruction is expected.
    const std::vector<Case> cases = {
        {"a well-formed vs_2_0 (the table's control)", false, Vs2(movPos), D3D_OK},
        {"a well-formed ps_2_0 (the table's control)", true,
         {kPs2, Ins(Op::Mov, 2), Dst(RegType::ColorOut, 0), Src(RegType::Const, 0), kEndToken}, D3D_OK},
        {"a well-formed vs_3_0 (the table's control)", false,
         {kVs3, Ins(Op::Dcl, 2), token::DclUsageToken(kUsagePosition, 0), Dst(RegType::Output, 0),
          Ins(Op::Mov, 2), Dst(RegType::Output, 0), Src(RegType::Const, 0), kEndToken},
         D3D_OK},
        {"a well-formed sampling ps_2_0 (the table's control)", true,
         {kPs2, Ins(Op::Dcl, 2), 0x80000000u, Dst(RegType::Addr, 0), Ins(Op::Dcl, 2),
          token::DclSamplerToken(TextureType::Tex2D), Dst(RegType::Sampler, 0), Ins(Op::TexLd, 3),
          Dst(RegType::Temp, 0), Src(RegType::Addr, 0), Src(RegType::Sampler, 0), Ins(Op::Mov, 2),
          Dst(RegType::ColorOut, 0), Src(RegType::Temp, 0), kEndToken},
         D3D_OK},
        {"only an end token", false, {kEndToken}, D3DERR_INVALIDCALL},
        {"no version token", false, {0x12345678u, kEndToken}, D3DERR_INVALIDCALL},
        {"vs_1_1", false, {token::Version(false, 1, 1), kMovPos[0], kMovPos[1], kMovPos[2], kEndToken},
         D3DERR_INVALIDCALL},
        {"vs_4_0", false, {token::Version(false, 4, 0), kEndToken}, D3DERR_INVALIDCALL},
        {"ps_1_4", true, {token::Version(true, 1, 4), kEndToken}, D3DERR_INVALIDCALL},
        {"unknown opcode", false, Vs2(with({token::Instruction(0x7F0, 0, 0, false)})), D3DERR_INVALIDCALL},
        {"pixel-only instruction", false, Vs2(with({Ins(Op::TexKill, 1), Dst(RegType::Temp, 0)})),
         D3DERR_INVALIDCALL},
        {"ifc outside shader model 3", false,
         Vs2(with({token::Instruction(DWORD(Op::IfC), 1, 2, false), Src(RegType::Const, 0), Src(RegType::Const, 1),
                   Ins(Op::EndIf, 0)})),
         D3DERR_INVALIDCALL},
        {"position never written", false,
         Vs2({Ins(Op::Mov, 2), Dst(RegType::AttrOut, 0), Src(RegType::Const, 0)}), D3DERR_INVALIDCALL},
        {"temporary register out of range", false,
         Vs2(with({Ins(Op::Mov, 2), Dst(RegType::Temp, 40), Src(RegType::Const, 0)})), D3DERR_INVALIDCALL},
        {"constant register out of range", false,
         Vs2({Ins(Op::Mov, 2), Dst(RegType::RastOut, 0), Src(RegType::Const, 2047)}), D3DERR_INVALIDCALL},
        {"length field shorter than the operands", false,
         Vs2({Ins(Op::Mov, 1), Dst(RegType::RastOut, 0), Src(RegType::Const, 0)}), D3DERR_INVALIDCALL},
        {"reserved bits in a parameter token", false,
         Vs2({Ins(Op::Mov, 2), Dst(RegType::RastOut, 0) | 0x4000u, Src(RegType::Const, 0)}), D3DERR_INVALIDCALL},
        {"else without if", false, Vs2(with({Ins(Op::Else, 0)})), D3DERR_INVALIDCALL},
        {"endif without if", false, Vs2(with({Ins(Op::EndIf, 0)})), D3DERR_INVALIDCALL},
        {"comment token with its top bit set", false, Vs2(with({0x8001FFFEu, 0})), D3DERR_INVALIDCALL},
        {"vs_3_0 output without a declaration", false,
         {kVs3, Ins(Op::Dcl, 2), token::DclUsageToken(kUsagePosition, 0), Dst(RegType::Output, 0),
          Ins(Op::Mov, 2), Dst(RegType::Output, 0), Src(RegType::Const, 0),
          Ins(Op::Mov, 2), Dst(RegType::Output, 1), Src(RegType::Const, 0), kEndToken},
         D3DERR_INVALIDCALL},
        {"sampler read without a declaration", true,
         {kPs2, Ins(Op::Dcl, 2), 0x80000000u, Dst(RegType::Addr, 0), Ins(Op::TexLd, 3), Dst(RegType::Temp, 0), Src(RegType::Addr, 0), Src(RegType::Sampler, 0),
          Ins(Op::Mov, 2), Dst(RegType::ColorOut, 0), Src(RegType::Temp, 0), kEndToken},
         D3DERR_INVALIDCALL},
        {"vertex-only instruction in a pixel shader", true,
         {kPs2, Ins(Op::Slt, 3), Dst(RegType::ColorOut, 0), Src(RegType::Const, 0), Src(RegType::Const, 1),
          kEndToken},
         D3DERR_INVALIDCALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int live = standin::LiveObjects();
        IUnknown* shader = nullptr;
        // Create replaces `shader` in both outcomes, so the null it starts with cannot hide an out
        // pointer that was not cleared.
        EXPECT_EQ(Create(device_, c.pixel, c.tokens.data(), &shader), c.expected);
        if (c.expected == D3D_OK) {
            ASSERT_NE(shader, nullptr);
            // The stream comes back token for token, version and end token included.
            EXPECT_EQ(Bytes(shader, c.pixel), c.tokens);
            shader->Release();
        } else {
            EXPECT_EQ(shader, nullptr);
        }
        // Holds for both branches: an accepted shader was released above, and a refused one must
        // leave no half-built object.
        EXPECT_EQ(standin::LiveObjects(), live);
    }
}

// The streams here are valid, so the refusals come from the injected faults alone.
TEST_F(DeviceTest, InjectedCreateFailuresLeaveNothingBehind) {
    const std::vector<DWORD> vs = DemoShader("mesh.vso"), ps = DemoShader("textured.pso");
    // The number says which call to that method fails, counted per method: the first
    // CreateVertexShader, and the second CreatePixelShader although it is the third Create call
    // overall.
    standin::SetFaults({{"IDirect3DDevice9::CreateVertexShader", 1, true},
                        {"IDirect3DDevice9::CreatePixelShader", 2, true}});
    const int live = standin::LiveObjects();
    IDirect3DVertexShader9* vertex = Sentinel<IDirect3DVertexShader9>();
    EXPECT_EQ(device_->CreateVertexShader(vs.data(), &vertex), D3DERR_INVALIDCALL);
    EXPECT_EQ(vertex, nullptr);
    IDirect3DPixelShader9* pixel = nullptr;
    ASSERT_EQ(device_->CreatePixelShader(ps.data(), &pixel), D3D_OK);
    pixel->Release();
    // `pixel` still holds the address of the released shader, so it is set to the sentinel again
    // to show that the failing call clears it.
    pixel = Sentinel<IDirect3DPixelShader9>();
    EXPECT_EQ(device_->CreatePixelShader(ps.data(), &pixel), D3DERR_INVALIDCALL);
    EXPECT_EQ(pixel, nullptr);
    EXPECT_EQ(standin::LiveObjects(), live);
    ASSERT_EQ(device_->CreateVertexShader(vs.data(), &vertex), D3D_OK) << "only the first call was to fail";
    vertex->Release();
}

// Follows the reference counts through binding, unbinding, rebinding and refusal, then lets the
// device go and checks the order of destruction in the call log.
TEST_F(DeviceTest, BindingHoldsAReferenceUntilReplacedOrTheDeviceGoes) {
    const std::vector<DWORD> vs = DemoShader("mesh.vso"), ps = DemoShader("textured.pso");
    IDirect3DVertexShader9* vertex = nullptr;
    IDirect3DPixelShader9* pixel = nullptr;
    ASSERT_EQ(device_->CreateVertexShader(vs.data(), &vertex), D3D_OK);
    ASSERT_EQ(device_->CreatePixelShader(ps.data(), &pixel), D3D_OK);
    // The ids are taken while the objects are alive, because the log is compared after they have
    // been destroyed.
    const std::string vertexId = standin::IdOf(vertex), pixelId = standin::IdOf(pixel);
    const std::string deviceId = standin::IdOf(device_);

    // Switched on after the shaders are created and before the first binding, so the log covers
    // the bindings and the destruction.
    standin::EnableCallLog(true);
    ASSERT_EQ(device_->SetVertexShader(vertex), D3D_OK);
    ASSERT_EQ(device_->SetPixelShader(pixel), D3D_OK);
    EXPECT_EQ(Ours().BoundVertexShader(), dynamic_cast<standin::d3d9::VertexShader*>(vertex));
    EXPECT_EQ(Ours().BoundPixelShader(), dynamic_cast<standin::d3d9::PixelShader*>(pixel));
    // AddRef returns the new count: one from Create, one held by the device and one from this
    // probe. The Release after it undoes the probe.
    EXPECT_EQ(vertex->AddRef(), 3u) << "ours and the device's";
    vertex->Release();

    // Unbinding gives the reference back; binding again takes it once more.
    ASSERT_EQ(device_->SetVertexShader(nullptr), D3D_OK);
    EXPECT_EQ(Ours().BoundVertexShader(), nullptr);
    // One from Create and the probe; the device no longer holds a reference.
    EXPECT_EQ(vertex->AddRef(), 2u);
    vertex->Release();
    ASSERT_EQ(device_->SetVertexShader(vertex), D3D_OK);
    // The repeated call succeeds and is logged a second time, but the count stays the same.
    ASSERT_EQ(device_->SetVertexShader(vertex), D3D_OK);
    EXPECT_EQ(vertex->AddRef(), 3u) << "binding the bound shader again takes no second reference";
    vertex->Release();

    // A shader of the other kind is refused and the binding stays.
    EXPECT_EQ(device_->SetVertexShader(reinterpret_cast<IDirect3DVertexShader9*>(pixel)), D3DERR_INVALIDCALL);
    EXPECT_EQ(device_->SetPixelShader(reinterpret_cast<IDirect3DPixelShader9*>(vertex)), D3DERR_INVALIDCALL);
    EXPECT_EQ(Ours().BoundVertexShader(), dynamic_cast<standin::d3d9::VertexShader*>(vertex));
    EXPECT_EQ(Ours().BoundPixelShader(), dynamic_cast<standin::d3d9::PixelShader*>(pixel));

    // The program releases its shaders before the device; the bound ones live on until the device goes.
    EXPECT_EQ(vertex->Release(), 1u);
    EXPECT_EQ(pixel->Release(), 1u);
    // Has to come before the log is taken, since the destroy entries are written while the device
    // goes.
    ReleaseDevice();
    EXPECT_EQ(standin::LiveObjects(), liveAtStart_);

    const std::vector<std::string> log = standin::TakeCallLog();
    // The two refused Set calls leave no entry. The bound shaders are destroyed before the
    // device's own entry, vertex first.
    const std::vector<std::string> expected = {
        "SetVertexShader " + vertexId, "SetPixelShader " + pixelId, "SetVertexShader null",
        "SetVertexShader " + vertexId, "SetVertexShader " + vertexId,
        "destroy " + vertexId,         "destroy " + pixelId,        "destroy " + deviceId,
    };
    // Other entries are dropped so that unrelated logging does not break the comparison.
    // `rfind(prefix, 0) == 0` tests whether the entry starts with the prefix.
    std::vector<std::string> relevant;
    for (const std::string& entry : log)
        if (entry.rfind("SetVertexShader", 0) == 0 || entry.rfind("SetPixelShader", 0) == 0 ||
            entry.rfind("destroy IDirect3DVertexShader9", 0) == 0 ||
            entry.rfind("destroy IDirect3DPixelShader9", 0) == 0 || entry.rfind("destroy IDirect3DDevice9", 0) == 0)
            relevant.push_back(entry);
    EXPECT_EQ(relevant, expected);
}

}  // namespace
}  // namespace devicetest
