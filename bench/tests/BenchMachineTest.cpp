// The benchmarks' machine: what it sets up for the engine goes again before the machine shuts down, so a
// benchmark's run ends without a pool block left (the test main fails a test on any machine report).
#include "BenchMachine.h"

#include <sim/Pool.h>

#include <gtest/gtest.h>

namespace {

TEST(BenchMachine, LeavesNoPoolBlockAtShutdown) {
    BenchMachine bench(64ull << 20);
    EXPECT_FALSE(sim::LivePoolBlocks("X").empty()) << "the lookaside pools are set up";
}

} // namespace
