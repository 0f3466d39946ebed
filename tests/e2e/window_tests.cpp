// The real program in a real window on a private X display, seen and closed as a user would.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "X11Session.h"

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(EndToEnd, WindowShowsTheSceneAndClosesWithExitCodeZero) {
    e2e::X11Session session;
    ASSERT_TRUE(session.Ok()) << session.Error();
    const std::string log = std::string(DEMO_TEST_OUTPUT_DIR) + "/e2e-window.log";
    const pid_t program = session.Start(std::string(DEMO_RUN_DIR) + "/demo", DEMO_RUN_DIR, log);

    const Window client = session.FindWindow("My Game Window", 30.0);
    ASSERT_NE(client, 0u) << "no window appeared; the program said: " << ReadAll(log);

    // The frame (outer size) is what settings.ini asks for, at the screen's top-left corner; the
    // client area is smaller by the frame and caption.
    e2e::X11Session::Rect outer{}, inner{};
    for (int i = 0; i < 100; ++i) {  // the program fits its client area once the frame is known
        const Window frame = session.FrameOf(client);
        if (frame == client) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        outer = session.Geometry(frame);
        inner = session.Geometry(client);
        if (outer.x == 0 && outer.y == 0 && outer.width == 640 && outer.height == 480) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(outer.x, 0);
    EXPECT_EQ(outer.y, 0);
    EXPECT_EQ(outer.width, 640);
    EXPECT_EQ(outer.height, 480);
    EXPECT_LT(inner.width, 640);
    EXPECT_LT(inner.height, 480);
    EXPECT_GT(inner.y, outer.y);

    // Once frames are presented, the client area shows the scene: the sky black, the cube (in the
    // middle of the picture) lit.
    bool scene = false;
    for (int i = 0; i < 100 && !scene; ++i) {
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

TEST(EndToEnd, WithoutADisplayTheWindowMessageGoesToStandardError) {
    const std::string log = std::string(DEMO_TEST_OUTPUT_DIR) + "/e2e-nodisplay.log";
    const std::string command = "cd '" + std::string(DEMO_RUN_DIR) + "' && env -u DISPLAY -u WAYLAND_DISPLAY " +
                                "XDG_RUNTIME_DIR=/nonexistent ./demo > '" + log + "' 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(ReadAll(log).find("Error!: Failed Created Window !"), std::string::npos) << ReadAll(log);
}

}  // namespace
