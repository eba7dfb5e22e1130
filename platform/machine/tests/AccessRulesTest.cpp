// The machine's access rules as programs of its users meet them over the socket: the registry keys'
// descriptors (a user's hive, the machine's keys, the hives' roots) before and after a reboot; the
// integrity levels of windows (a standard program posts nothing to an elevated one's window); and the
// system messages that carry pointers, which no program posts.
#include "RunningMachineFixture.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kDenied = "0xC0000022";
constexpr const char* kSuccess = "0x00000000";

struct KeyStep {
    const char* Who; // memhost run's options
    std::string Step;
    const char* Expected;
};

class AccessRules : public RunningMachineFixture {
protected:
    CommandResult Probe(const std::string& options, const std::string& steps) {
        return RunCommand(Quote(MEMHOST_PATH) + " run --folder " + Quote(Folder()) + " " + options + " -- " +
                          Quote(ACCESSPROBE_PATH) + " " + steps);
    }
    // The results of the probe's steps, one a step, in order.
    std::vector<std::string> Results(const std::string& options, const std::string& steps) {
        CommandResult result = Probe(options, steps);
        EXPECT_EQ(result.ExitCode, 0) << result.Output;
        std::vector<std::string> lines;
        std::istringstream in(result.Output);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("= ", 0) == 0) lines.push_back(line.substr(2));
        }
        return lines;
    }
    std::string Sid(const std::string& options) {
        std::vector<std::string> lines = Results(options, "sid");
        return lines.size() == 1 ? lines[0] : "";
    }
    // Runs each user's steps in one program, in the table's order, and compares each step's status.
    void RunSteps(const std::vector<KeyStep>& steps) {
        for (size_t first = 0; first < steps.size();) {
            size_t end = first;
            std::string line;
            std::vector<std::string> expected;
            while (end < steps.size() && std::string(steps[end].Who) == steps[first].Who) {
                line += " " + steps[end].Step;
                expected.push_back(steps[end].Expected);
                end++;
            }
            std::vector<std::string> results = Results(steps[first].Who, line);
            for (size_t i = 0; i < expected.size(); i++) {
                EXPECT_EQ(i < results.size() ? results[i] : "none", expected[i])
                    << steps[first].Who << ":" << steps[first + i].Step;
            }
            first = end;
        }
    }
};

TEST_F(AccessRules, KeysAreOpenedAndMadeAsTheirDescriptorsSay) {
    const std::string alice = Sid("--user alice"), bob = Sid("--user bob");
    ASSERT_FALSE(alice.empty());
    ASSERT_FALSE(bob.empty());
    const std::string aliceHive = "'\\Registry\\User\\" + alice, bobHive = "'\\Registry\\User\\" + bob;
    const std::string software = "'\\Registry\\Machine\\Software",
                      run = software + "\\Microsoft\\Windows\\CurrentVersion\\Run'";
    const std::string defaultHive = "'\\Registry\\User\\.DEFAULT";
    const char* kRead = " 0x20019";
    const char* kAll = " 0xF003F";
    const std::vector<KeyStep> before = {
        // A user's hive is made by the user's first key there, and is the user's: she makes and changes
        // keys there, and they inherit that.
        {"--user bob", "create " + aliceHive + "'", kDenied},
        {"--user alice", "create " + aliceHive + "'", kSuccess},
        {"--user alice", "create " + aliceHive + "\\Software'", kSuccess},
        {"--user alice", "create " + aliceHive + "\\Software\\Mine'", kSuccess},
        {"--user alice", "set " + aliceHive + "\\Software\\Mine'", kSuccess},
        {"--user alice", "open " + aliceHive + "'" + kAll, kSuccess},
        // The administrators' keys: an administrator makes them, below HKLM\SOFTWARE and HKU\.DEFAULT.
        {"--user carol --admin", "create " + software + "\\Made'", kSuccess},
        {"--user carol --admin", "create " + software + "\\Microsoft'", kSuccess},
        {"--user carol --admin", "create " + software + "\\Microsoft\\Windows'", kSuccess},
        {"--user carol --admin", "create " + software + "\\Microsoft\\Windows\\CurrentVersion'", kSuccess},
        {"--user carol --admin", "create " + run, kSuccess},
        {"--user carol --admin", "set " + run, kSuccess},
        {"--user carol --admin", "create " + defaultHive + "\\Made'", kSuccess},
        {"--user carol --admin", "open " + aliceHive + "\\Software\\Mine'" + kAll, kSuccess},
        // Nobody but SYSTEM makes keys right under the hives' roots.
        {"--user carol --admin", "create '\\Registry\\Machine\\Made'", kDenied},
        {"--user carol --admin", "create '\\Registry\\User\\Made'", kDenied},
        // Another standard user reaches none of alice's keys, and only reads the administrators' ones.
        {"--user bob", "open " + aliceHive + "'" + kAll, kDenied},
        {"--user bob", "open " + aliceHive + "'" + kRead, kDenied},
        {"--user bob", "open " + aliceHive + "\\Software\\Mine'" + kRead, kDenied},
        {"--user bob", "open " + software + "\\Made'" + kRead, kSuccess},
        {"--user bob", "set " + software + "\\Made'", kDenied},
        {"--user bob", "delete " + software + "\\Made'", kDenied},
        {"--user bob", "open " + run + kRead, kSuccess},
        {"--user bob", "set " + run, kDenied},
        {"--user bob", "create " + software + "\\Bob'", kDenied},
        {"--user bob", "create '\\Registry\\Machine\\Bob'", kDenied},
        {"--user bob", "create '\\Registry\\User\\Bob'", kDenied},
        {"--user bob", "open " + defaultHive + "'" + kRead, kSuccess},
        {"--user bob", "set " + defaultHive + "'", kDenied},
        {"--user bob", "create " + defaultHive + "\\Bob'", kDenied},
        {"--user bob", "create " + bobHive + "'", kSuccess},
        {"--user bob", "create " + bobHive + "\\Software'", kSuccess},
        {"--user carol --admin", "delete " + software + "\\Made'", kSuccess},
    };
    RunSteps(before);

    // The descriptors are the same after the reboot, from the defaults of the top keys down.
    CommandResult reboot = Memhost("reboot");
    ASSERT_EQ(reboot.ExitCode, 0) << reboot.Output;
    const std::vector<KeyStep> after = {
        {"--user bob", "open " + aliceHive + "\\Software\\Mine'" + kRead, kDenied},
        {"--user bob", "open " + run + kRead, kSuccess},
        {"--user bob", "set " + run, kDenied},
        {"--user bob", "set " + bobHive + "\\Software'", kSuccess},
        {"--user alice", "set " + aliceHive + "\\Software\\Mine'", kSuccess},
        {"--user carol --admin", "set " + run, kSuccess},
    };
    RunSteps(after);
}

// A window of an elevated program of alice takes no post of alice's standard program (User Interface
// Privilege Isolation: ERROR_ACCESS_DENIED), while alice's elevated programs reach it and a standard
// program's window; the window hears of the elevated posts alone.
TEST_F(AccessRules, AStandardProgramPostsNothingToAnElevatedOnesWindow) {
    struct Case {
        const char* Server;
        const char* Denied; // a poster refused, or nullptr
        const char* Allowed;
    };
    const Case cases[] = {
        {"--user alice --admin", "--user alice", "--user alice --admin"},
        {"--user alice", nullptr, "--user alice --admin"},
    };
    const std::string handleFile = Folder() + "/drives/C/Users/alice/window.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Server);
        std::filesystem::remove(handleFile);
        CommandResult server;
        std::atomic<bool> ended{false};
        std::thread running([&] {
            server = Probe(c.Server, "window 'C:\\Users\\alice\\window.txt'");
            ended = true;
        });
        // The handle, once the file holds all of it (a newline ends it).
        std::string window;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            std::ifstream file(handleFile);
            std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            if (!text.empty() && text.back() == '\n') {
                window = text.substr(0, text.size() - 1);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (window.empty()) {
            ADD_FAILURE() << "no window";
            Memhost("stop"); // ends the program
            running.join();
            return;
        }
        if (c.Denied) {
            std::vector<std::string> refused =
                Results(c.Denied, "post " + window + " 0x0010 0 post " + window + " 0x0016 1 post " + window +
                                      " 0x0111 5 post " + window + " 0x0012 0");
            EXPECT_EQ(refused, std::vector<std::string>(4, "5"));
        }
        const std::vector<std::string> allowed =
            Results(c.Allowed, "post " + window + " 0x0401 7 post " + window + " 0x0010 0");
        EXPECT_EQ(allowed, std::vector<std::string>(2, "0"));
        if (allowed != std::vector<std::string>(2, "0")) Memhost("stop"); // nothing else ends the program
        running.join();
        EXPECT_EQ(server.ExitCode, 0) << server.Output;
        EXPECT_NE(server.Output.find("took 0x0401\ntook 0x0010\n"), std::string::npos) << server.Output;
        EXPECT_EQ(server.Output.find("took 0x0016"), std::string::npos) << server.Output;
    }
}

// The system messages below WM_USER whose parameters point into the sender's memory are refused
// (ERROR_MESSAGE_SYNC_ONLY), those of them that carry a pointer for some wParam only with it; the rest post.
TEST_F(AccessRules, NoProgramPostsAMessageThatCarriesAPointer) {
    struct Case {
        const char* Name;
        const char* Message;
        const char* WParam;
        const char* Error;
    };
    const Case cases[] = {
        {"WM_NOTIFY", "0x004E", "0", "1159"},
        {"EM_SETWORDBREAKPROC", "0x00D0", "0", "1159"},
        {"SBM_GETRANGE", "0x00E3", "0x7FFF0100", "1159"},
        {"SBM_SETSCROLLINFO", "0x00E9", "1", "1159"},
        {"SBM_GETSCROLLINFO", "0x00EA", "0", "1159"},
        {"SBM_GETSCROLLBARINFO", "0x00EB", "0", "1159"},
        {"WM_MENUGETOBJECT", "0x0124", "0", "1159"},
        {"CB_GETCOMBOBOXINFO", "0x0164", "0", "1159"},
        {"LB_ADDFILE", "0x0196", "0", "1159"},
        {"WM_IME_REQUEST", "0x0288", "4", "1159"},
        {"WM_DPICHANGED", "0x02E0", "0x00600060", "1159"},
        {"WM_GETDPISCALEDSIZE", "0x02E4", "96", "1159"},
        {"WM_GETTITLEBARINFOEX", "0x033F", "0", "1159"},
        {"WM_POWERBROADCAST with a setting", "0x0218", "0x8013", "1159"},
        {"WM_POWERBROADCAST of a resume", "0x0218", "0x0012", "0"},
        {"WM_IME_CONTROL with a form", "0x0283", "0x0008", "1159"},
        {"WM_IME_CONTROL of the status window", "0x0283", "0x0022", "0"},
        {"SBM_SETPOS", "0x00E0", "3", "0"},
        {"LB_GETLISTBOXINFO", "0x01B2", "0", "0"},
    };
    std::string steps;
    for (const Case& c : cases) steps += std::string(" post 0 ") + c.Message + " " + c.WParam;
    std::vector<std::string> results = Results("--user bob", steps);
    ASSERT_EQ(results.size(), std::size(cases));
    for (size_t i = 0; i < results.size(); i++) EXPECT_EQ(results[i], cases[i].Error) << cases[i].Name;
}

} // namespace
