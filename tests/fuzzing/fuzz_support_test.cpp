// The fuzz targets' shared set-up: libFuzzer's relative paths survive the move into the working
// folder, and that folder goes however a target ends.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Initialized(std::vector<std::string> arguments) {
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    int argc = static_cast<int>(arguments.size());
    char** argv = pointers.data();
    EXPECT_EQ(LLVMFuzzerInitialize(&argc, &argv), 0);
    return std::vector<std::string>(argv, argv + argc);
}

TEST(FuzzSupport, MakesLibFuzzersPathsAbsolute) {
    const std::string here = fs::current_path().string();
    EXPECT_EQ(Initialized({"mesh_fuzz", "corpus", "seeds/one.mesh", "/abs/corpus", "-max_total_time=5",
                           "-artifact_prefix=findings/", "-dict=words.dict", "-exact_artifact_path=/abs/crash"}),
              (std::vector<std::string>{"mesh_fuzz", here + "/corpus", here + "/seeds/one.mesh", "/abs/corpus",
                                        "-max_total_time=5", "-artifact_prefix=" + here + "/findings/",
                                        "-dict=" + here + "/words.dict", "-exact_artifact_path=/abs/crash"}));
    // Without a prefix, a crash is written where the target was started, not into its own folder.
    EXPECT_EQ(Initialized({"mesh_fuzz", "-runs=10"}),
              (std::vector<std::string>{"mesh_fuzz", "-runs=10", "-artifact_prefix=" + here + "/"}));
}

// A target that dies takes no destructor with it: its folder is still removed. This process takes in
// the orphaned remover, so that its end can be waited for.
TEST(FuzzSupport, RemovesItsFolderWhenTheTargetDies) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t target = fork();
    ASSERT_GE(target, 0);
    if (target == 0) {
        close(channel[0]);
        fuzzing::SetUp();
        const std::string folder = fs::current_path().string();
        if (write(channel[1], folder.data(), folder.size()) != static_cast<ssize_t>(folder.size())) _exit(3);
        close(channel[1]);
        std::abort();
    }
    close(channel[1]);
    std::string folder;
    char chunk[512];
    for (ssize_t got; (got = read(channel[0], chunk, sizeof chunk)) > 0;) folder.append(chunk, std::size_t(got));
    close(channel[0]);
    int status = 0;
    ASSERT_EQ(waitpid(target, &status, 0), target);
    EXPECT_TRUE(WIFSIGNALED(status));
    ASSERT_FALSE(folder.empty());
    EXPECT_NE(folder.find("demo-fuzz-"), std::string::npos) << folder;
    // Every process left is the remover, now this one's child.
    while (wait(&status) > 0) {
    }
    EXPECT_FALSE(fs::exists(folder)) << folder;
}

}  // namespace
