// How many threads the pool puts to work beside other processes: the reading of /proc/stat and the
// choice made from it.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace standin::raster
