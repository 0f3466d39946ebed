// The fault sweep: every platform call a normal run makes, failing once at its Nth call and failing
// from its Nth call on, for every N the normal run reaches. Each run must end with a message box or
// a clean exit, with exit code 0 and no object left alive.
#include <gtest/gtest.h>

#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "TempFolder.h"
#include "testing/testing.h"

namespace {

using standin::FaultRule;
using standin::testing::RunOptions;
using standin::testing::RunResult;

constexpr int kFrames = 2;
constexpr char kPresent[] = "IDirect3DDevice9::Present";

RunResult RunWith(const testsupport::TempFolder& folder, std::vector<FaultRule> faults) {
    RunOptions options;
    options.folder = folder.Path();
    options.closeAfterFrame = kFrames;
    options.faults = std::move(faults);
    options.rasterizerThreads = 1;  // many short runs: no pool to start each time
    return standin::testing::Run(options);
}

TEST(FaultSweep, EveryCallOfANormalRunFailingEndsWithAMessageOrACleanExit) {
    testsupport::RunFolder folder;
    const RunResult normal = RunWith(folder, {});
    ASSERT_TRUE(normal.loaded) << normal.loadError;
    ASSERT_TRUE(normal.messageBoxes.empty());
    ASSERT_EQ(normal.faultableCalls.count(kPresent), 1u);
    ASSERT_EQ(normal.faultableCalls.at(kPresent), kFrames);

    std::ostringstream table;
    table << std::left << std::setw(44) << "call" << std::setw(5) << "N" << std::setw(7) << "mode"
          << "outcome\n";
    int runs = 0;
    for (const auto& [call, count] : normal.faultableCalls) {
        for (int n = 1; n <= count; ++n) {
            for (const bool once : {true, false}) {
                const std::string mode = once ? "once" : "on";
                SCOPED_TRACE(call + " failing " + mode + " from call " + std::to_string(n));
                const RunResult run = RunWith(folder, {{call, n, once}});
                ++runs;
                EXPECT_TRUE(run.loaded);
                EXPECT_EQ(run.exitCode, 0);
                EXPECT_EQ(run.liveObjects, 0);
                // A clean exit: the run went on to the frame after which the harness closes the window.
                const auto presents = run.faultableCalls.find(kPresent);
                const bool ranToTheEnd = presents != run.faultableCalls.end() && presents->second == kFrames;
                EXPECT_TRUE(!run.messageBoxes.empty() || ranToTheEnd);
                std::string outcome = ranToTheEnd ? std::to_string(run.framesPresented) + " of " +
                                                        std::to_string(kFrames) + " frames shown"
                                                  : "start-up ended";
                if (!run.messageBoxes.empty())
                    outcome += ", " + std::to_string(run.messageBoxes.size()) + " box(es), first \"" +
                               run.messageBoxes[0].caption + "\"";
                table << std::setw(44) << call << std::setw(5) << n << std::setw(7) << mode << outcome << "\n";
            }
        }
    }
    std::cout << runs << " runs\n" << table.str();
}

}  // namespace
