// Hostile run folders and failing platforms: files that are pipes or devices, files far larger than
// they claim, scripts that take all memory or much time, a Present that never succeeds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Fifo.h"
#include "TempFolder.h"
#include "testing/testing.h"

namespace {

using standin::FaultRule;
using standin::testing::MessageBoxRecord;
using standin::testing::RunOptions;
using standin::testing::RunResult;

RunResult RunIn(const testsupport::TempFolder& folder, std::vector<FaultRule> faults = {}) {
    RunOptions options;
    options.folder = folder.Path();
    options.faults = std::move(faults);
    RunResult result = standin::testing::Run(options);
    EXPECT_TRUE(result.loaded) << result.loadError;
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.liveObjects, 0);
    return result;
}

int CountBoxes(const RunResult& result, const std::string& caption, const std::string& text) {
    int n = 0;
    for (const MessageBoxRecord& box : result.messageBoxes) n += box.caption == caption && box.text == text;
    return n;
}

std::string Texts(const RunResult& result) {
    std::string all;
    for (const MessageBoxRecord& box : result.messageBoxes) all += "[" + box.caption + "] " + box.text + "\n";
    return all;
}

// >> Files that are not files

struct SpecialFileCase {
    const char* name;
    const char* path;  // in the run folder
    const char* caption;
    const char* text;  // the message, the same one a missing file gives where the program has one
    int count;         // how often it is shown
};

void PrintTo(const SpecialFileCase& c, std::ostream* out) { *out << c.name; }

const SpecialFileCase kSpecialFiles[] = {
    {"Settings", "settings.ini", "No User Settings",
     "User settings file settings.ini exists but couldn't be opened or read: cannot open settings.ini: not a "
     "regular file",
     6},
    {"Mesh", "data/cube.mesh", "No Mesh", "The mesh file data/cube.mesh is not a regular file", 1},
    {"Material", "data/wood.mat.lua", "No Material",
     "The material file data/wood.mat.lua could not be used: cannot open data/wood.mat.lua: not a regular file", 1},
    {"PixelShader", "data/shaders/textured.pso", "No Fragment Shader",
     "DirectX failed to compiled the fragment shader from the file data/shaders/textured.pso", 3},
    {"VertexShader", "data/shaders/mesh.vso", "No Vertex Shader",
     "DirectX failed to compiled the vertex shader from the file data/shaders/mesh.vso", 3},
    {"Texture", "data/textures/wood.png", "No Texture", "D3DX failed to create a texture from the file data/textures/wood.png",
     1},
};

class SpecialFiles : public testing::TestWithParam<SpecialFileCase> {};

// A pipe in place of the file: the program must not wait for a writer that never comes.
TEST_P(SpecialFiles, APipeIsRefusedWithoutWaiting) {
    const SpecialFileCase& c = GetParam();
    testsupport::RunFolder folder;
    testsupport::Fifo pipe(folder / c.path);
    const RunResult result = RunIn(folder);
    EXPECT_FALSE(pipe.ReaderBlocked()) << "the program blocked opening " << c.path;
    EXPECT_EQ(CountBoxes(result, c.caption, c.text), c.count) << Texts(result);
}

// A device in place of the file (here one that never ends): refused the same way, nothing read.
TEST_P(SpecialFiles, ADeviceIsRefused) {
    const SpecialFileCase& c = GetParam();
    testsupport::RunFolder folder;
    std::filesystem::remove(folder / c.path);
    std::filesystem::create_symlink("/dev/zero", folder / c.path);
    const RunResult result = RunIn(folder);
    EXPECT_EQ(CountBoxes(result, c.caption, c.text), c.count) << Texts(result);
}

INSTANTIATE_TEST_SUITE_P(RunFolder, SpecialFiles, testing::ValuesIn(kSpecialFiles),
                         [](const testing::TestParamInfo<SpecialFileCase>& info) { return info.param.name; });

// >> A mesh far larger than it is

// Runs the program in a child process; the child's peak resident memory in KiB and its message texts.
struct ChildRun {
    long peakKiB = -1;
    std::string texts;
};

ChildRun RunInChild(const testsupport::TempFolder& folder) {
    int channel[2];
    if (pipe(channel) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        RunOptions options;
        options.folder = folder.Path();
        const std::string texts = Texts(standin::testing::Run(options));
        (void)!write(channel[1], texts.data(), texts.size());
        _exit(0);
    }
    close(channel[1]);
    ChildRun run;
    char chunk[4096];
    for (ssize_t got; (got = read(channel[0], chunk, sizeof chunk)) > 0;) run.texts.append(chunk, std::size_t(got));
    close(channel[0]);
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) == child && WIFEXITED(status)) run.peakKiB = usage.ru_maxrss;
    return run;
}

// 4 GiB of (sparse) file whose counts need more than that: refused from its first 8 bytes.
TEST(HugeMesh, IsRefusedFromItsCountsWithoutBeingRead) {
    testsupport::RunFolder folder;
    const std::int32_t counts[2] = {150000000, 0};
    const long long size = (4LL << 30) + 8;
    {
        const int file = open((folder / "data/cube.mesh").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(file, 0);
        ASSERT_EQ(write(file, counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
        ASSERT_EQ(ftruncate(file, size), 0);
        close(file);
    }
    const ChildRun run = RunInChild(folder);
    ASSERT_GT(run.peakKiB, 0) << "the child did not end normally";
    EXPECT_EQ(run.texts, "[No Mesh] The mesh file data/cube.mesh is " + std::to_string(size) +
                             " bytes long but its counts (150000000 vertices, 0 triangles) need 5400000008\n");
    EXPECT_LT(run.peakKiB, 1L << 20) << "the file was read";
}

// Counts that the file holds, and whose buffer bytes fit 32 bits but not the device, which makes no
// buffer over 1 GiB: the buffer is refused before its part of the file is read.
TEST(HugeMesh, WhoseBufferTheDeviceRefusesIsNotRead) {
    const struct {
        std::int32_t counts[2];
        const char* box;
    } cases[] = {
        {{119000000, 1}, "[No Vertex Buffer] DirectX failed to create a vertex buffer\n"},  // 24 x V: 2.86 GB
        {{3, 100000000}, "[No Index Buffer] DirectX failed to create an index buffer\n"},   // 12 x T: 1.2 GB
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.box);
        testsupport::RunFolder folder;
        const long long size = 8 + 36LL * c.counts[0] + 12LL * c.counts[1];
        {
            const int file = open((folder / "data/cube.mesh").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ASSERT_GE(file, 0);
            ASSERT_EQ(write(file, c.counts, sizeof c.counts), static_cast<ssize_t>(sizeof c.counts));
            ASSERT_EQ(ftruncate(file, size), 0);
            close(file);
        }
        const ChildRun run = RunInChild(folder);
        ASSERT_GT(run.peakKiB, 0) << "the child did not end normally";
        EXPECT_EQ(run.texts, c.box);
        EXPECT_LT(run.peakKiB, 1L << 20) << "the file was read";
    }
}

// >> Scripts that take all memory or much time

TEST(ScriptLimits, SettingsThatTakeAllMemoryStopAtTheCap) {
    testsupport::RunFolder folder;
    folder.Write("settings.ini", "local s = 'x'\nwhile true do\n  s = s .. s\nend\n");
    const RunResult result = RunIn(folder);
    EXPECT_EQ(CountBoxes(result, "No User Settings", "Error processing user settings file: not enough memory"), 6)
        << Texts(result);
    EXPECT_EQ(result.framesPresented, 1);  // the defaults hold
}

TEST(ScriptLimits, AMaterialThatTakesAllMemoryFailsThatMaterialOnly) {
    testsupport::RunFolder folder;
    folder.Write("data/wood.mat.lua", "local s = 'x'\nwhile true do\n  s = s .. s\nend\n");
    const RunResult result = RunIn(folder);
    ASSERT_EQ(result.messageBoxes.size(), 1u) << Texts(result);
    EXPECT_EQ(CountBoxes(result, "No Material", "The material file data/wood.mat.lua could not be used: not enough memory"),
              1);
    EXPECT_EQ(result.framesPresented, 1);
}

// A long loop that ends is no runaway: thirty million steps finish well inside the allowance.
TEST(ScriptLimits, AScriptThatTakesLongButEndsIsRun) {
    testsupport::RunFolder folder;
    folder.Write("settings.ini", "for i = 1, 30000000 do end\nwidth = 800\nheight = 600\n");
    folder.Write("data/stone.mat.lua",
                 "for i = 1, 30000000 do end\nreturn { vs_path = 'data/shaders/mesh.vso', ps_path = "
                 "'data/shaders/textured.pso', texture = 'data/textures/stone.png', sampler = 'g_sampler_diffuse' }\n");
    const RunResult result = RunIn(folder);
    EXPECT_TRUE(result.messageBoxes.empty()) << Texts(result);
    ASSERT_FALSE(result.windows.empty());
    EXPECT_EQ(result.windows[0].width, 800);
    EXPECT_EQ(result.windows[0].height, 600);
}

// >> A Present that fails

// The frames are counted by Present calls, so "close after frame N" ends a run whose Present fails.
TEST(FailingPresent, EndsTheRunAfterTheNthCall) {
    testsupport::RunFolder folder;
    for (const bool once : {true, false}) {
        SCOPED_TRACE(once ? "once" : "from the first call on");
        RunOptions options;
        options.folder = folder.Path();
        options.closeAfterFrame = 3;
        options.faults = {{"IDirect3DDevice9::Present", 1, once}};
        const RunResult result = standin::testing::Run(options);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.liveObjects, 0);
        EXPECT_EQ(result.faultableCalls.at("IDirect3DDevice9::Present"), 3);
        EXPECT_EQ(result.framesPresented, once ? 2 : 0);
        if (once) {
            ASSERT_FALSE(result.frames.empty());
            EXPECT_EQ(result.frames.back().index, 3);
        }
    }
}

// A Present that fails still ends its frame: the draws queued for it are not kept for the next one,
// so a run whose every Present fails holds no more than a frame's worth of queued draws.
TEST(FailingPresent, KeepsNoMoreThanOneFrameQueuedHoweverOftenItFails) {
    testsupport::RunFolder folder;
    RunOptions options;
    options.folder = folder.Path();
    options.closeAfterFrame = 400;
    options.rasterizerThreads = 1;
    options.faults = {{"IDirect3DDevice9::Present", 2, false}};
    const RunResult result = standin::testing::Run(options);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.liveObjects, 0);
    EXPECT_EQ(result.framesPresented, 1);
    EXPECT_EQ(result.faultableCalls.at("IDirect3DDevice9::Present"), 400);
    EXPECT_GE(result.mostQueuedStages, 1u);
    EXPECT_LE(result.mostQueuedStages, 4u);  // the scene's four draws
}

}  // namespace
