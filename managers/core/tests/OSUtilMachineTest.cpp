// The operating-system utilities in a program of a machine running in the background: every answer
// travels over the socket, a RAM disk's space and letter included.
#include "RunningMachineFixture.h"

#include <map>
#include <sstream>

namespace {

class OSUtilInMachine : public RunningMachineFixture {
protected:
    // Runs the program inside the machine in the fixture's folder as the given user. Arguments are
    // appended unquoted so one string can carry several.
    CommandResult Run(const std::string& user, const std::string& program, const std::string& arguments) {
        return RunCommand(Quote(MEMHOST_PATH) + " run --folder " + Quote(Folder()) + " --user " + user + " -- " +
                          Quote(program) + " " + arguments);
    }
    // The probe's lines as name and value.
    std::map<std::string, std::string> Probe(const std::string& user, const std::string& arguments = "") {
        // A non-zero exit is recorded, but the output is still parsed. Lines without '=' are
        // skipped, and a repeated name keeps its last value.
        CommandResult probe = Run(user, OSUTILPROBE_PATH, arguments);
        EXPECT_EQ(probe.ExitCode, 0) << probe.Output;
        std::map<std::string, std::string> answers;
        std::istringstream lines(probe.Output);
        for (std::string line; std::getline(lines, line);) {
            size_t at = line.find('=');
            if (at != std::string::npos) answers[line.substr(0, at)] = line.substr(at + 1);
        }
        return answers;
    }
};

TEST_F(OSUtilInMachine, AProgramsAnswersComeFromTheMachine) {
    std::map<std::string, std::string> answers = Probe("alice", "C:\\\\ R:\\\\");
    EXPECT_EQ(answers["user"], "alice");
    EXPECT_EQ(answers["computer"], "WORKSTATION");
    EXPECT_EQ(answers["userdata"], "C:\\Users\\alice\\AppData\\Roaming");
    EXPECT_EQ(answers["common"], "C:\\ProgramData");
    EXPECT_EQ(answers["firstday"], "7");
    EXPECT_EQ(answers["smallicon"], "16x16");
    EXPECT_EQ(answers["expanded"], "alice|C:\\Users\\alice\\AppData\\Local\\Temp");
    EXPECT_EQ(answers["writable"], "1");
    // C is in use and R is free, so R has no space before the disk exists.
    EXPECT_EQ(answers["free"].find('C'), std::string::npos);
    EXPECT_NE(answers["free"].find('R'), std::string::npos);
    EXPECT_NE(answers["space C:\\"], "none");
    EXPECT_EQ(answers["space R:\\"], "none");
    EXPECT_TRUE(std::filesystem::is_directory(Folder() + "/drives/C/Users/alice/AppData/Roaming"));

    // Makes a 64 MB FAT32 RAM disk at R inside the machine.
    CommandResult created = Run("alice", VOLKITREQ_PATH, "create --size 64M --fs fat32 --letter R");
    ASSERT_EQ(created.ExitCode, 0) << created.Output;
    answers = Probe("alice", "R:\\\\");
    // Once the disk exists, R is no longer free.
    EXPECT_EQ(answers["free"].find('R'), std::string::npos) << answers["free"];
    long long available = -1, total = -1;
    ASSERT_EQ(std::sscanf(answers["space R:\\"].c_str(), "%lld/%lld", &available, &total), 2) << answers["space R:\\"];
    // File-system overhead keeps the total at or below 64 MiB. The lower bound is 60 MiB, 62914560
    // bytes.
    EXPECT_GT(total, 60ll << 20);
    EXPECT_LE(total, 64ll << 20);
    EXPECT_GT(available, 0);
    EXPECT_LT(available, total);
    // Another user's probe reports its own name.
    EXPECT_EQ(Probe("bob")["user"], "bob");
    // Removes R so the machine ends without the disk.
    EXPECT_EQ(Run("alice", VOLKITREQ_PATH, "remove R").ExitCode, 0);
}

} // namespace
