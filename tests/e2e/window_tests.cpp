// The real program in a real window on a private X display, seen and closed as a user would.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <X11/keysym.h>
#include <stb_image_write.h>

#include "TempFolder.h"
#include "X11Session.h"

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A run folder of the build's own files, to break on purpose.
void CopyRunFolder(const testsupport::TempFolder& folder) {
    folder.CopyRunData();
    std::filesystem::copy_file(std::string(DEMO_RUN_DIR) + "/settings.ini", folder / "settings.ini");
    std::filesystem::copy_file(std::string(DEMO_RUN_DIR) + "/demo", folder / "demo");
}

struct SizeCase {
    const char* name;
    const char* settings;  // null for the build's own settings.ini
    int outerWidth, outerHeight;  // a height of 0: as tall as the caption, whatever the window manager makes it
    const char* caption;   // the graphics' message box; null when the scene is shown
    const char* text;
};

void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

class WindowSizes : public testing::TestWithParam<SizeCase> {};

// The frame (outer size) is what settings.ini asks for, at the screen's top-left corner, and never
// narrower than its caption; the client area is smaller by the frame and caption and shows the
// scene, or, when it has no height, the device cannot be made and says so in a dialog and on the
// terminal. Either way the program ends with exit code 0.
TEST_P(WindowSizes, DecideTheWindowAndWhetherTheSceneShows) {
    const SizeCase& c = GetParam();
    e2e::X11Session session;
    ASSERT_TRUE(session.Ok()) << session.Error();
    testsupport::TempFolder folder;
    std::string runFolder = DEMO_RUN_DIR;
    if (c.settings) {
        CopyRunFolder(folder);
        folder.Write("settings.ini", c.settings);
        runFolder = folder.Path();
    }
    const std::string log = std::string(DEMO_TEST_OUTPUT_DIR) + "/e2e-window-" + c.name + ".log";
    const pid_t program = session.Start(runFolder + "/demo", runFolder, log);

    const Window client = session.FindWindow("My Game Window", 30.0);
    ASSERT_NE(client, 0u) << "no window appeared; the program said: " << ReadAll(log);

    e2e::X11Session::Rect outer{}, inner{};
    // Generous waits: under the sanitizers and a loaded machine the program and the window manager
    // are slow; a good run leaves the loop at once. The window manager shows its frame, moves the
    // client into it and the program fits its client area in steps of their own: the sizes count
    // once the client sits inside the frame and two looks in a row agree.
    auto same = [](const e2e::X11Session::Rect& a, const e2e::X11Session::Rect& b) {
        return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
    };
    e2e::X11Session::Rect lastOuter{}, lastInner{};
    for (int i = 0; i < 400; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const Window frame = session.FrameOf(client);
        if (frame == client) continue;
        outer = session.Geometry(frame);
        inner = session.Geometry(client);
        const bool inside = inner.y > outer.y && inner.width < outer.width &&
                            (c.outerHeight == 0 || inner.height < outer.height);
        const bool settled = inside && same(outer, lastOuter) && same(inner, lastInner);
        lastOuter = outer;
        lastInner = inner;
        if (settled && outer.x == 0 && outer.y == 0 && outer.width == c.outerWidth &&
            (outer.height == c.outerHeight || c.outerHeight == 0))
            break;
    }
    EXPECT_EQ(outer.x, 0);
    EXPECT_EQ(outer.y, 0);
    EXPECT_EQ(outer.width, c.outerWidth);
    if (c.outerHeight > 0) {
        EXPECT_EQ(outer.height, c.outerHeight);
    }
    EXPECT_LT(inner.width, c.outerWidth);
    EXPECT_GT(inner.y, outer.y);

    if (c.caption) {
        const Window dialog = session.FindWindow(c.caption, 30.0);
        ASSERT_NE(dialog, 0u) << ReadAll(log);
        EXPECT_EQ(session.OwnerOf(dialog), client);
        session.TypeInto(dialog, XK_Return);
        EXPECT_EQ(session.WaitForExit(program, 10.0), 0) << ReadAll(log);
        EXPECT_NE(ReadAll(log).find(std::string(c.caption) + ": " + c.text), std::string::npos) << ReadAll(log);
        return;
    }
    EXPECT_LT(inner.height, c.outerHeight);

    // Once frames are presented, the client area shows the scene: the sky black, the cube (in the
    // middle of the picture) lit.
    bool scene = false;
    for (int i = 0; i < 400 && !scene; ++i) {
        const auto pixels = session.Capture(client);
        if (pixels.size() == static_cast<std::size_t>(inner.width) * inner.height && inner.width > 0) {
            const bool skyBlack = std::all_of(pixels.begin(), pixels.begin() + inner.width,
                                              [](std::uint32_t p) { return p == 0; });
            const std::uint32_t middle = pixels[static_cast<std::size_t>(inner.height / 2) * inner.width + inner.width / 2];
            scene = skyBlack && middle != 0;
        }
        if (!scene) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(scene);

    session.RequestClose(client);
    EXPECT_EQ(session.WaitForExit(program, 10.0), 0) << ReadAll(log);
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, WindowSizes,
    testing::Values(SizeCase{"shipped", nullptr, 640, 480, nullptr, nullptr},
                    SizeCase{"width0", "width = 0 height = 480", 136, 480, nullptr, nullptr},
                    SizeCase{"height0", "width = 640 height = 0", 640, 0, "No D3D9 Device",
                             "DirectX failed to create a Direct3D9 device"}),
    [](const testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// Pixels that differ between two captures of the same window, and the columns they span.
struct Change {
    int count = 0;
    int left = 1 << 30, right = -1;
};

Change Compare(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, int width) {
    Change change;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i] == b[i]) continue;
        ++change.count;
        const int x = static_cast<int>(i % width);
        change.left = std::min(change.left, x);
        change.right = std::max(change.right, x);
    }
    return change;
}

// Keeps a capture for a person to look at, beside the test's other output.
void Keep(const std::vector<std::uint32_t>& pixels, int width, const char* name) {
    if (width <= 0 || pixels.empty()) return;
    const int height = static_cast<int>(pixels.size() / width);
    std::vector<unsigned char> rgb;
    for (std::uint32_t p : pixels) rgb.insert(rgb.end(), {static_cast<unsigned char>(p >> 16),
                                                         static_cast<unsigned char>(p >> 8), static_cast<unsigned char>(p)});
    stbi_write_png((std::string(DEMO_TEST_OUTPUT_DIR) + "/" + name).c_str(), width, height, 3, rgb.data(), width * 3);
}

// Arrow keys move the cube and leave the cats where they are; D moves the camera, and with it the
// whole picture.
TEST(EndToEnd, KeysMoveTheCubeAndTheCamera) {
    e2e::X11Session session;
    ASSERT_TRUE(session.Ok()) << session.Error();
    const std::string log = std::string(DEMO_TEST_OUTPUT_DIR) + "/e2e-keys.log";
    const pid_t program = session.Start(std::string(DEMO_RUN_DIR) + "/demo", DEMO_RUN_DIR, log);
    const Window client = session.FindWindow("My Game Window", 30.0);
    ASSERT_NE(client, 0u) << ReadAll(log);
    XSetInputFocus(session.display(), client, RevertToParent, CurrentTime);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // framed, placed and drawing

    auto steady = [&]() {  // a capture once two in a row agree: nothing moves without a key
        std::vector<std::uint32_t> last = session.Capture(client);
        for (int i = 0; i < 40; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::vector<std::uint32_t> next = session.Capture(client);
            if (next == last) return next;
            last = std::move(next);
        }
        return last;
    };
    const int width = session.Geometry(client).width;
    const std::vector<std::uint32_t> start = steady();
    ASSERT_FALSE(start.empty());

    session.HoldKey(XK_Right, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    session.HoldKey(XK_Right, false);
    const std::vector<std::uint32_t> cubeMoved = steady();
    const Change cube = Compare(start, cubeMoved, width);
    EXPECT_GT(cube.count, 50);
    // Only the middle of the picture changed: the cats at either side stayed.
    EXPECT_GT(cube.left, width / 4);
    EXPECT_LT(cube.right, width * 3 / 4);

    session.HoldKey(XK_d, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    session.HoldKey(XK_d, false);
    const std::vector<std::uint32_t> cameraMoved = steady();
    const Change camera = Compare(cubeMoved, cameraMoved, width);
    Keep(start, width, "e2e-keys-1-start.png");
    Keep(cubeMoved, width, "e2e-keys-2-right.png");
    Keep(cameraMoved, width, "e2e-keys-3-d.png");
    EXPECT_GT(camera.count, 1000);
    EXPECT_LT(camera.left, width / 4);
    EXPECT_GT(camera.right, width * 3 / 4);

    session.RequestClose(client);
    EXPECT_EQ(session.WaitForExit(program, 10.0), 0) << ReadAll(log);
}

// Message boxes are real dialogs that wait for OK: those of the settings belong to no window, those
// of the graphics to the program's window.
TEST(EndToEnd, MessageBoxesAreDialogsThatWaitForOk) {
    e2e::X11Session session;
    ASSERT_TRUE(session.Ok()) << session.Error();
    testsupport::TempFolder folder;
    CopyRunFolder(folder);
    folder.Write("settings.ini", "width = = 1\n");
    std::filesystem::remove(folder / "data/cube.mesh");
    const std::string log = std::string(DEMO_TEST_OUTPUT_DIR) + "/e2e-dialogs.log";
    const pid_t program = session.Start(folder / "demo", folder.Path(), log);

    // Three queries from the window set-up, three from the device: each box waits until answered.
    for (int box = 1; box <= 6; ++box) {
        const Window dialog = session.FindWindow("No User Settings", 30.0);
        ASSERT_NE(dialog, 0u) << "box " << box << "; " << ReadAll(log);
        if (box == 4) {
            EXPECT_NE(session.FindWindow("My Game Window", 10.0), 0u);  // the window is up by now
        }
        EXPECT_EQ(session.OwnerOf(dialog), 0u);
        session.TypeInto(dialog, XK_Return);
        // Generous: on a loaded machine the box may take seconds to go.
        for (int i = 0; i < 1500 && session.FindWindow("No User Settings", 0.0) == dialog; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const Window dialog = session.FindWindow("No Mesh", 30.0);
    ASSERT_NE(dialog, 0u) << ReadAll(log);
    EXPECT_EQ(session.OwnerOf(dialog), session.FindWindow("My Game Window", 10.0));
    session.TypeInto(dialog, XK_Return);
    EXPECT_EQ(session.WaitForExit(program, 10.0), 0) << ReadAll(log);
    // Each box is on the terminal too.
    const std::string said = ReadAll(log);
    EXPECT_NE(said.find("No User Settings: Syntax error in settings.ini"), std::string::npos) << said;
    EXPECT_NE(said.find("No Mesh: "), std::string::npos) << said;
}

TEST(EndToEnd, WithoutADisplayTheWindowMessageGoesToStandardError) {
    const std::string log = std::string(DEMO_TEST_OUTPUT_DIR) + "/e2e-nodisplay.log";
    const std::string command = "cd '" + std::string(DEMO_RUN_DIR) + "' && env -u DISPLAY -u WAYLAND_DISPLAY " +
                                "XDG_RUNTIME_DIR=/nonexistent ./demo > '" + log + "' 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(ReadAll(log).find("Error!: Failed Created Window !"), std::string::npos) << ReadAll(log);
}

}  // namespace
