// Entry point of every kernel test program.
#include <sim/Verifier.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

int main(int argc, char** argv) {
#ifdef DEATH_TEST_RUNNER
    // A cross build's tests run under an emulator, and the host cannot execute the program that a death test
    // re-runs (argv[0]); the runner starts it through the emulator, finding it in DEATH_TEST_PROGRAM.
    static char runner[] = DEATH_TEST_RUNNER;
    static char self[PATH_MAX];
    if (argc > 0 && realpath("/proc/self/exe", self)) {
        setenv("DEATH_TEST_PROGRAM", self, 1);
        argv[0] = runner;
    }
#endif
    ::testing::InitGoogleTest(&argc, argv);
    // Stops end the process; death tests re-run the program so that other threads do not matter.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Problems the machine reports without stopping (pool left at shutdown) fail the running test.
    sim::SetReportHandler([](const std::string& text) { ADD_FAILURE() << "machine: " << text; });
    return RUN_ALL_TESTS();
}
