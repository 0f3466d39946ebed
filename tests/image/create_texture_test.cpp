// D3DXCreateTextureFromFileA on the real software device, created as the program creates it, on the
// headless driver.
#include <stb_image_write.h>

#include <d3dx9.h>

#include <cstring>

#include "common/com.h"
#include "DeviceTest.h"
#include "fixtures.h"

namespace {

using namespace imagetest;

// Gives each test a device and the count of live COM objects at that point; a test that ends at
// the same count has leaked nothing.
class CreateTexture : public testsupport::DeviceTest {
protected:
    void SetUp() override {
        // The device must exist before the count is taken, or its own objects would look like
        // leaks.
        DeviceTest::SetUp();
        baseline_ = standin::LiveObjects();
    }

    // Every level of the texture, read back through LockRect, against the loader's own levels.
    void ExpectLevels(IDirect3DTexture9* texture, const standin::image::Image& expected) {
        // An ASSERT here ends only this helper; the calling test goes on, with the failure
        // recorded.
        ASSERT_EQ(texture->GetLevelCount(), expected.levels.size());
        for (UINT i = 0; i < expected.levels.size(); ++i) {
            SCOPED_TRACE("level " + std::to_string(i));
            const standin::image::Level& want = expected.levels[i];
            D3DSURFACE_DESC desc{};
            ASSERT_EQ(texture->GetLevelDesc(i, &desc), D3D_OK);
            EXPECT_EQ(desc.Format, expected.format);
            EXPECT_EQ(desc.Pool, D3DPOOL_MANAGED);
            D3DLOCKED_RECT locked{};
            ASSERT_EQ(texture->LockRect(i, &locked, nullptr, D3DLOCK_READONLY), D3D_OK);
            standin::image::Level got;
            got.width = desc.Width;
            got.height = desc.Height;
            for (UINT y = 0; y < desc.Height; ++y) {
                // Rows start Pitch bytes apart, which can be more than Width * 4, so they are
                // copied one by one. Reading them as 32-bit values needs a format of four bytes a
                // texel.
                const auto* row = reinterpret_cast<const std::uint32_t*>(static_cast<const char*>(locked.pBits) +
                                                                         std::size_t(y) * locked.Pitch);
                got.texels.insert(got.texels.end(), row, row + desc.Width);
            }
            texture->UnlockRect(i);
            EXPECT_TRUE(SameTexels(got, want.width, want.height, want.texels));
        }
    }

    int baseline_ = 0;  // COM objects alive once the device exists
};

TEST_F(CreateTexture, FillsEveryLevelOfAManagedTexture) {
    TempDir dir;
    constexpr int w = 100, h = 60;
    std::vector<unsigned char> rgba(std::size_t(w) * h * 4);
    // A row is 400 bytes, so i * 7 alone would move on by 2800, or 240 modulo 256, and repeat
    // after 16 rows. With i / 400 the step is 241, and no two of the 60 rows are alike, so a
    // misplaced row shows.
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<unsigned char>(i * 7 + i / 400);
    const std::string path = dir.Path("odd.png");
    ASSERT_TRUE(stbi_write_png(path.c_str(), w, h, 4, rgba.data(), w * 4));

    standin::image::Image expected;
    ASSERT_TRUE(standin::image::LoadTextureFile(path.c_str(), expected));
    // Both sides are rounded up to a power of two, and 128 takes seven halvings to reach 1.
    ASSERT_EQ(expected.levels.size(), 8u);  // 128x64 down to 1x1

    IDirect3DTexture9* texture = nullptr;
    ASSERT_EQ(D3DXCreateTextureFromFileA(device_, path.c_str(), &texture), D3D_OK);
    ASSERT_NE(texture, nullptr);
    ExpectLevels(texture, expected);
    // Zero means the caller held the only reference.
    EXPECT_EQ(texture->Release(), 0u);
    EXPECT_EQ(standin::LiveObjects(), baseline_);
}

TEST_F(CreateTexture, DdsWithItsOwnLevelsAndWindowsSlashes) {
    TempDir dir;
    DdsLayout layout;
    layout.width = 4;
    layout.height = 4;
    layout.mipCount = 3;
    layout.pixelFlags = kDdsFourCC;
    layout.fourCC = 0x31545844;  // "DXT1"
    Bytes file = DdsHeader(layout);
    // One DXT1 block for each level (4x4, 2x2, 1x1): two 16-bit colours, then 32 bits of indices.
    // Index 0 picks the first colour throughout, so the levels are plain red, green and blue, and
    // a swapped or skipped level shows.
    for (std::uint32_t colour : {0xF800u, 0x07E0u, 0x001Fu}) {
        Put16(file, colour);
        Put16(file, 0);
        Put32(file, 0);
    }
    WriteAll(dir.Path("mips.dds"), file);
    std::string windowsPath = dir.Path("mips.dds");
    // Only the last slash changes. On Linux a backslash is an ordinary character in a file name,
    // so the file is found only if the call converts it.
    windowsPath.replace(windowsPath.rfind('/'), 1, "\\");

    standin::image::Image expected;
    // Loaded from memory, so the expected levels do not depend on the path handling under test.
    ASSERT_TRUE(standin::image::LoadTexture(file.data(), file.size(), expected));
    IDirect3DTexture9* texture = nullptr;
    ASSERT_EQ(D3DXCreateTextureFromFileA(device_, windowsPath.c_str(), &texture), D3D_OK);
    ASSERT_NE(texture, nullptr);
    ExpectLevels(texture, expected);
    texture->Release();
}

TEST_F(CreateTexture, FailuresLeaveNoTextureAndNoObject) {
    TempDir dir;
    const std::string text = "not an image";
    WriteAll(dir.Path("text.png"), Bytes(text.begin(), text.end()));
    struct Case {
        const char* name;
        const char* path;
        HRESULT result;
    } cases[] = {
        {"missing file", "no/such/file.png", D3DXERR_INVALIDDATA},
        {"not an image", nullptr, D3DXERR_INVALIDDATA},
        {"folder", nullptr, D3DXERR_INVALIDDATA},
        {"no path", nullptr, D3DERR_INVALIDCALL},
    };
    // These strings must outlive the loop, because the cases hold only pointers into them. The
    // last case keeps its null path, which is a wrong argument and not bad data, hence its other
    // code.
    const std::string textPath = dir.Path("text.png"), folder = dir.Path("");
    cases[1].path = textPath.c_str();
    cases[2].path = folder.c_str();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IDirect3DTexture9* texture = reinterpret_cast<IDirect3DTexture9*>(&texture);
        EXPECT_EQ(D3DXCreateTextureFromFileA(device_, c.path, &texture), c.result);
        EXPECT_EQ(texture, nullptr);
        // Checked after each case, so that a leak is reported under the name of the case that
        // caused it.
        EXPECT_EQ(standin::LiveObjects(), baseline_);
    }
    EXPECT_EQ(D3DXCreateTextureFromFileA(device_, textPath.c_str(), nullptr), D3DERR_INVALIDCALL);
}

// A texture the device refuses: its code comes back, and nothing is left behind.
TEST_F(CreateTexture, DeviceRefusalIsPassedOn) {
    TempDir dir;
    const unsigned char rgb[3] = {1, 2, 3};
    const std::string path = dir.Path("one.png");
    ASSERT_TRUE(stbi_write_png(path.c_str(), 1, 1, 3, rgb, 3));
    // The file is valid, so the failure can come only from the device's CreateTexture.
    standin::SetFaults({{"IDirect3DDevice9::CreateTexture"}});
    IDirect3DTexture9* texture = reinterpret_cast<IDirect3DTexture9*>(&texture);
    const HRESULT result = D3DXCreateTextureFromFileA(device_, path.c_str(), &texture);
    standin::ClearFaults();
    EXPECT_TRUE(FAILED(result));
    // That code stands for a file that cannot be used, which would hide the device's own error.
    EXPECT_NE(result, D3DXERR_INVALIDDATA);
    EXPECT_EQ(texture, nullptr);
    EXPECT_EQ(standin::LiveObjects(), baseline_);
}

}  // namespace
