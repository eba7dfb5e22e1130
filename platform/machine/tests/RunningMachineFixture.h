// A machine started in a temporary folder for each test, through memhost: torn down with stop, and killed
// by its process id if it is still there, so that no machine process outlives the test. The test adopts
// the machine processes it starts (a subreaper), so that it can wait for their end; the machine's log
// must report nothing and no sanitizer may have spoken up in it.
#pragma once

#include "CheckerTools.h"
#include "MachineSocket.h"

#include <csignal>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

class RunningMachineFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    void SetUp() override {
        CommandResult start = Memhost(std::string(m_Empty ? "start --empty" : "start") + m_StartOptions);
        ASSERT_EQ(start.ExitCode, 0) << start.Output;
        size_t at = start.Output.find("machine process ");
        ASSERT_NE(at, std::string::npos) << start.Output;
        m_Pid = std::atoi(start.Output.c_str() + at + 16);
    }
    void TearDown() override {
        if (hostserver::MachineRuns(Folder())) Memhost("stop");
        if (hostserver::MachineRuns(Folder()) && m_Pid > 0) {
            kill(m_Pid, SIGKILL);
            ADD_FAILURE() << "the machine process did not stop";
        }
        // Every machine process this test started has ended, or is about to: reap them.
        while (waitpid(-1, nullptr, 0) > 0) {}
        std::string log = RunCommand("cat " + Quote(hostserver::RunFolder(Folder()) + "/memhost.log")).Output;
        EXPECT_EQ(log.find("machine reports:"), std::string::npos) << log;
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    }

    std::string Folder() const { return m_Folder.File("machine"); }
    CommandResult Memhost(const std::string& arguments) {
        return RunCommand(Quote(MEMHOST_PATH) + " " + arguments + " --folder " + Quote(Folder()));
    }

    TemporaryFolder m_Folder;
    int m_Pid = -1;
    bool m_Empty = false;       // the new machine without the product's drivers (set before SetUp)
    std::string m_StartOptions; // more options of memhost start, each after a space (set before SetUp)
};
