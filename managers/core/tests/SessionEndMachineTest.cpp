// The end of the session through memhost: a program with the manager's session-end window runs while the
// machine is stopped, and the stop waits for its callback, which writes a file on the machine; another
// user's program cannot reach that window.
#include "RunningMachineFixture.h"
#include "ToolCommands.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

class SessionEndOnTheMachine : public RunningMachineFixture {
protected:
    // Starts the probe as the user "user" and waits until its window exists.
    void StartProbe() {
        running = std::thread([this] {
            program = RunCommand(Quote(MEMHOST_PATH) + " run --folder " + Quote(Folder()) + " -- " +
                                 Quote(SESSIONEND_PROBE_PATH) + " user");
        });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!std::filesystem::exists(profile + "session-ready.txt") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Stops the machine: the stop succeeds, and the probe heard the end of the session and ended well.
    void StopAndExpectTheProgramEnded() {
        CommandResult stop = Memhost("stop");
        running.join();
        EXPECT_EQ(stop.ExitCode, 0) << stop.Output;
        std::ifstream ended(profile + "session-ended.txt");
        std::string text((std::istreambuf_iterator<char>(ended)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "ended") << program.Output;
        EXPECT_EQ(program.ExitCode, 0) << program.Output;
    }
    void TearDown() override {
        if (running.joinable()) {
            Memhost("stop");
            running.join();
        }
        RunningMachineFixture::TearDown();
    }
    std::string profile = Folder() + "/drives/C/Users/user/";
    CommandResult program;
    std::thread running;
};

TEST_F(SessionEndOnTheMachine, AStopWaitsForTheProgramsCallback) {
    StartProbe();
    ASSERT_TRUE(std::filesystem::exists(profile + "session-ready.txt"));
    StopAndExpectTheProgramEnded();
    std::string log = RunCommand("cat " + Quote(hostserver::RunFolder(Folder()) + "/memhost.log")).Output;
    EXPECT_NE(log.find("1 program windows asked"), std::string::npos) << log;
    EXPECT_NE(log.find("WM_QUERYENDSESSION answered TRUE"), std::string::npos) << log;
    EXPECT_NE(log.find("WM_ENDSESSION answered"), std::string::npos) << log;
}

// Another user's program that posts the end of the session and WM_CLOSE to every window handle handed out
// so far reaches nothing: the probe hears of no end until the machine's own stop, which still asks it.
TEST_F(SessionEndOnTheMachine, AnotherUsersProgramReachesNoWindow) {
    StartProbe();
    ASSERT_TRUE(std::filesystem::exists(profile + "session-ready.txt"));
    CommandResult posts = RunCommand(Quote(MEMHOST_PATH) + " run --folder " + Quote(Folder()) + " --user bob -- " +
                                     Quote(WINDOWPOST_PROBE_PATH));
    EXPECT_EQ(posts.ExitCode, 0) << posts.Output;
    EXPECT_NE(posts.Output.find("0 posts taken"), std::string::npos) << posts.Output;
    EXPECT_FALSE(std::filesystem::exists(profile + "session-ended.txt"));
    StopAndExpectTheProgramEnded();
}

// Programs without windows change nothing: the stop asks nobody.
TEST_F(SessionEndOnTheMachine, WithoutWindowsNobodyIsAsked) {
    CommandResult stop = Memhost("stop");
    EXPECT_EQ(stop.ExitCode, 0) << stop.Output;
    std::string log = RunCommand("cat " + Quote(hostserver::RunFolder(Folder()) + "/memhost.log")).Output;
    EXPECT_NE(log.find("0 program windows asked"), std::string::npos) << log;
}

} // namespace
