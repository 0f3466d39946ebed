// The scene's pictures against reference images made by this renderer and checked by eye. A pixel
// matches when no channel differs by more than kChannelTolerance; a picture matches when at most
// kMismatchFraction of its pixels do not. On a mismatch the actual picture is written beside the test.
#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "testing/testing.h"

namespace {

// Runs the scene with a fixed time step and fixed held keys, then compares the last captured frame
// with a stored picture. A case flows from the parameter table into the run options, and the final
// frame is unpacked into RGB bytes laid out as the image loader returns them. Pixels are indexed
// by the picture's size, so equal sizes are asserted first.
constexpr int kChannelTolerance = 8;
constexpr double kMismatchFraction = 0.002;

struct ImageCase {
    const char* name;
    const char* reference;
    std::vector<int> keys;
    int frames;
    double seconds;
};

void PrintTo(const ImageCase& c, std::ostream* out) { *out << c.name; }

class SceneImages : public testing::TestWithParam<ImageCase> {};

TEST_P(SceneImages, MatchTheirReference) {
    const ImageCase& c = GetParam();
    testsupport::RunFolder folder;
    standin::testing::RunOptions options;
    options.folder = folder.Path();
    options.closeAfterFrame = c.frames;
    // Both callbacks ignore the frame number, so step and keys stay constant for the whole run.
    // They refer to c, which outlives the run.
    options.secondsOfFrame = [&](int) { return c.seconds; };
    options.keysHeld = [&](int) { return c.keys; };
    const auto result = standin::testing::Run(options);
    ASSERT_EQ(result.framesPresented, c.frames);
    ASSERT_TRUE(result.messageBoxes.empty()) << result.messageBoxes[0].text;
    const standin::testing::Frame& frame = result.frames.back();

    int width = 0, height = 0, channels = 0;
    const std::string path = std::string(DEMO_GOLDEN_DIR) + "/" + c.reference;
    // The last argument asks for three channels whatever the PNG holds; channels receives the
    // file's own count. The buffer belongs to the image library and goes back through
    // stbi_image_free.
    unsigned char* expected = stbi_load(path.c_str(), &width, &height, &channels, 3);
    ASSERT_NE(expected, nullptr) << "cannot read " << path;
    ASSERT_EQ(width, frame.width);
    ASSERT_EQ(height, frame.height);

    std::vector<unsigned char> actual(static_cast<std::size_t>(width) * height * 3);
    int mismatches = 0;
    std::string first;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::uint32_t p = frame.At(x, y);
            unsigned char* a = &actual[(static_cast<std::size_t>(y) * width + x) * 3];
            a[0] = (p >> 16) & 0xFF, a[1] = (p >> 8) & 0xFF, a[2] = p & 0xFF;
            const unsigned char* e = &expected[(static_cast<std::size_t>(y) * width + x) * 3];
            bool differs = false;
            // The bytes promote to int, so the difference may go negative before abs. A difference
            // of 8 still matches, 9 does not.
            for (int k = 0; k < 3; ++k) differs |= std::abs(a[k] - e[k]) > kChannelTolerance;
            // The old count is 0 just once, so the text describes the first differing pixel in row
            // order.
            if (differs && mismatches++ == 0) {
                char text[128];
                std::snprintf(text, sizeof text, "(%d, %d): actual %02X%02X%02X, expected %02X%02X%02X", x, y, a[0],
                              a[1], a[2], e[0], e[1], e[2]);
                first = text;
            }
        }
    }
    stbi_image_free(expected);
    // Computed in double, then truncated: 640 by 480 gives 614.4, so 614 pixels may differ.
    const int allowed = static_cast<int>(kMismatchFraction * width * height);
    if (mismatches > allowed) {
        const std::string written = std::string(DEMO_TEST_OUTPUT_DIR) + "/actual-" + c.reference;
        stbi_write_png(written.c_str(), width, height, 3, actual.data(), width * 3);
        ADD_FAILURE() << mismatches << " pixels differ (at most " << allowed << " may); the first at " << first
                      << "; the picture drawn is " << written;
    }
}

// Simulated time is frames times step: 30 frames of 1/60 make half a second, 30 of 1/15 make two.
INSTANTIATE_TEST_SUITE_P(
    Scene, SceneImages,
    testing::Values(ImageCase{"FirstFrame", "scene-first-frame.png", {}, 1, 1.0 / 60},
                    ImageCase{"RightHalfASecond", "scene-right-half-second.png", {VK_RIGHT}, 30, 1.0 / 60},
                    ImageCase{"UpAndDownForOneSecond", "scene-up-and-down-one-second.png", {VK_UP, VK_DOWN}, 30,
                              1.0 / 30},
                    ImageCase{"DForTwoSeconds", "scene-d-two-seconds.png", {'D'}, 30, 1.0 / 15}),
    [](const testing::TestParamInfo<ImageCase>& info) { return info.param.name; });

}  // namespace
