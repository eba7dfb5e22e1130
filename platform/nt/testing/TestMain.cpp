// Entry point of every kernel test program.
#include <sim/Verifier.h>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Stops end the process; death tests re-run the program so that other threads do not matter.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Problems the machine reports without stopping (pool left at shutdown) fail the running test.
    sim::SetReportHandler([](const std::string& text) { ADD_FAILURE() << "machine: " << text; });
    return RUN_ALL_TESTS();
}
