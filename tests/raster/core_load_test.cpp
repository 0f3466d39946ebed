// How many threads the pool puts to work beside other processes: the reading of /proc/stat and the
// choice made from it.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "d3d9/raster/core_load.h"

namespace standin::raster {
namespace {

const char kStat[] =
    "cpu  1000 10 500 9000 100 0 20 0 0 0\n"
    "cpu0 100 0 50 800 50 0 0 0 0 0\n"
    "cpu1 300 10 90 500 0 0 10 0 0 0\n"
    "cpu12 7 0 3 90\n"
    "intr 12345 1 2 3\n"
    "ctxt 999\n";

TEST(CoreLoad, ReadsTheListedProcessorsBusyAndTotalTime) {
    struct Case {
        std::vector<int> processors;
        std::uint64_t busy, total;
        bool found;
    };
    const Case cases[] = {
        {{0}, 150, 1000, true},          // iowait counts as idle
        {{1}, 410, 910, true},
        {{0, 1}, 560, 1910, true},
        {{12}, 10, 100, true},           // a line with only the first four fields
        {{1, 12}, 420, 1010, true},
        {{2}, 0, 0, false},              // not in the file: the load is not known
        {{0, 3}, 150, 1000, false},
        {{}, 0, 0, false},
    };
    for (const Case& c : cases) {
        const ProcessorTimes t = ParseProcessorTimes(kStat, c.processors);
        SCOPED_TRACE(c.processors.empty() ? -1 : c.processors.back());
        EXPECT_EQ(t.busy, c.busy);
        EXPECT_EQ(t.total, c.total);
        EXPECT_EQ(t.found, c.found);
    }
}

TEST(CoreLoad, BadTextFindsNothing) {
    const std::vector<std::string> texts = {"", "cpu", "cpux 1 2 3 4\n", "cpu0\n", "cpu0 1 2\n", "cpu0 a b c d\n",
                                            "cpu-1 1 2 3 4\n", std::string(1 << 16, ' ') + "cpu"};
    for (const std::string& text : texts)
        EXPECT_FALSE(ParseProcessorTimes(text, {0}).found) << text.substr(0, 20);
}

TEST(CoreLoad, UsesTheProcessorsOthersLeaveFree) {
    struct Case {
        unsigned threads, processors;
        double others;
        unsigned use;
    };
    const Case cases[] = {
        {6, 6, 0.0, 6},   {6, 6, 0.4, 6},  {6, 6, 0.6, 5}, {6, 6, 3.0, 3},  {6, 6, 2.6, 3}, {6, 6, 5.9, 1},
        {6, 6, 9.0, 1},   {2, 6, 3.0, 2},  {15, 6, 0.0, 15},  // asked for more threads than processors: kept while quiet
        {15, 6, 3.0, 3},  {1, 6, 5.0, 1},  {8, 8, -1.0, 8}, {4, 4, std::numeric_limits<double>::quiet_NaN(), 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ThreadsToUse(c.threads, c.processors, c.others), c.use)
            << c.threads << " threads, " << c.processors << " processors, others " << c.others;
}

TEST(CoreLoad, OnThisMachineUsesBetweenOneAndAllThreads) {
    CoreLoad load(4);
    for (int i = 0; i < 3; ++i) {
        const unsigned use = load.Update();
        EXPECT_GE(use, 1u);
        EXPECT_LE(use, 4u);
    }
    EXPECT_EQ(CoreLoad(1).Update(), 1u);
}


// Frames back to back for `seconds`, each taking frameNs(threads it ran with); the counts used, frame
// by frame.
std::vector<unsigned> RunFrames(ThreadTuner& tuner, const std::function<std::int64_t(unsigned)>& frameNs,
                                double seconds, bool contended, unsigned suggested, std::int64_t& now) {
    std::vector<unsigned> used;
    unsigned threads = tuner.FrameDone(-1, contended, suggested, now);
    for (const std::int64_t end = now + static_cast<std::int64_t>(seconds * 1e9); now < end;) {
        const std::int64_t took = frameNs(threads);
        now += took;
        used.push_back(threads);
        threads = tuner.FrameDone(took, contended, suggested, now);
    }
    return used;
}

double ShareOf(const std::vector<unsigned>& used, unsigned threads, std::size_t from) {
    std::size_t n = 0;
    for (std::size_t i = from; i < used.size(); ++i) n += used[i] == threads;
    return static_cast<double>(n) / static_cast<double>(used.size() - from);
}

TEST(ThreadTuner, WhileNothingCompetesUsesWhatTheLoadLeavesAndTriesNothing) {
    ThreadTuner tuner(8);
    std::int64_t now = 1;
    auto oneThreadFastest = [](unsigned threads) { return std::int64_t{1'000'000} * threads; };
    for (unsigned threads : RunFrames(tuner, oneThreadFastest, 5.0, false, 8, now)) ASSERT_EQ(threads, 8u);
    for (unsigned threads : RunFrames(tuner, oneThreadFastest, 1.0, false, 6, now)) ASSERT_EQ(threads, 6u);
}

TEST(ThreadTuner, UnderContentionSettlesOnTheFastestCount) {
    struct Case {
        const char* name;
        unsigned threads, suggested, fastest;
        std::function<std::int64_t(unsigned)> frameNs;
    };
    const Case cases[] = {
        // Each thread waits for a processor and holds up the others: one thread is fastest.
        {"every thread slows the frame", 5, 2, 1, [](unsigned t) { return std::int64_t{500'000} + 200'000 * t; }},
        {"threads gain until the free processors run out", 8, 2, 4,
         [](unsigned t) { return std::int64_t{4'000'000} / std::min(t, 4u) + 100'000 * t; }},
        {"every thread helps", 6, 1, 6, [](unsigned t) { return std::int64_t{6'000'000} / t; }},
        // No count is faster: the count stays where the load has it, whatever the noise of trials.
        {"all the same", 5, 5, 5, [](unsigned) { return std::int64_t{2'000'000}; }},
        {"all the same, fewer suggested", 8, 3, 3, [](unsigned) { return std::int64_t{2'000'000}; }},
        {"single thread", 1, 1, 1, [](unsigned) { return std::int64_t{2'000'000}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThreadTuner tuner(c.threads);
        std::int64_t now = 1;
        const std::vector<unsigned> used = RunFrames(tuner, c.frameNs, 20.0, true, c.suggested, now);
        EXPECT_EQ(used.front(), c.suggested);  // contention begins from what the load suggests
        EXPECT_EQ(tuner.current(), c.fastest);
        // Once settled, trials are rare: nearly every frame of the last half runs with the fastest count.
        EXPECT_GE(ShareOf(used, c.fastest, used.size() / 2), 0.98);
        for (unsigned threads : used) ASSERT_TRUE(threads >= 1 && threads <= c.threads) << threads;
    }
}

TEST(ThreadTuner, FollowsTheLoadAsItChanges) {
    ThreadTuner tuner(6);
    std::int64_t now = 1;
    auto oneThreadFastest = [](unsigned threads) { return std::int64_t{1'000'000} + 300'000 * threads; };
    auto allThreadsFastest = [](unsigned threads) { return std::int64_t{6'000'000} / threads; };
    RunFrames(tuner, oneThreadFastest, 10.0, true, 3, now);
    EXPECT_EQ(tuner.current(), 1u);
    // The others need less: more threads pay again, and are found even from a long gap between trials.
    RunFrames(tuner, allThreadsFastest, 30.0, true, 3, now);
    EXPECT_EQ(tuner.current(), 6u);
    // The others are gone: after a quiet second all threads, with no trial.
    std::vector<unsigned> used = RunFrames(tuner, oneThreadFastest, 3.0, false, 6, now);
    EXPECT_EQ(used.back(), 6u);
    EXPECT_FALSE(tuner.trying());
}

TEST(ThreadTuner, FramesNotTimedEndTheTrial) {
    ThreadTuner tuner(4);
    std::int64_t now = 1;
    tuner.FrameDone(-1, true, 4, now);
    for (int frame = 0; frame < 100000 && !tuner.trying(); ++frame) tuner.FrameDone(1'000'000, true, 4, now += 1'000'000);
    ASSERT_TRUE(tuner.trying());
    EXPECT_EQ(tuner.FrameDone(-1, true, 4, now += 1'000'000), 4u);
    EXPECT_FALSE(tuner.trying());
}

}  // namespace
}  // namespace standin::raster
