// Programs of the machine started by its programs through ShellExecuteExW: a program on a drive of the
// machine runs as the calling user and is waited for with its exit code; files that are no program of the
// machine, missing files, elevation without an elevated caller and unknown verbs start nothing.
#include "ProgramStart.h"
#include "RunningMachineFixture.h"

#include <fcntl.h>
#include <fstream>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ProgramStart : public RunningMachineFixture {
protected:
    CommandResult Run(const std::string& options, const std::string& program) {
        return RunCommand(Quote(MEMHOST_PATH) + " run --folder " + Quote(Folder()) + " " + options + " -- " + program);
    }
    CommandResult Probe(const std::string& options, const std::string& arguments) {
        return Run(options, Quote(PROBE_PATH) + " " + arguments);
    }
    // ShellExecuteExW in the probe: the arguments are quoted for the host's shell, each one.
    std::string Start(const std::string& options, const std::vector<std::string>& arguments) {
        std::string line = "start";
        for (const std::string& argument : arguments) line += " " + Quote(argument);
        CommandResult result = Probe(options, line);
        EXPECT_EQ(result.ExitCode, 0) << result.Output;
        return result.Output;
    }
    std::string ReadBack(const std::string& options, const std::string& path) {
        return Probe(options, "read " + Quote(path)).Output;
    }
    std::string HostC() const { return Folder() + "/drives/C"; }
};

TEST_F(ProgramStart, AProgramOfTheMachineRunsAndIsWaitedFor) {
    std::filesystem::create_directories(HostC() + "/Tools");
    std::filesystem::copy_file(WRITEFILE_PATH, HostC() + "/Tools/writefile");
    // A second copy written through the machine's own file calls: the program runs from what the machine
    // reads, whatever backs the drive.
    CommandResult copied = Probe("", "copy " + Quote(WRITEFILE_PATH) + " 'C:\\Users\\user\\writefile'");
    ASSERT_EQ(copied.ExitCode, 0) << copied.Output;

    struct Case {
        const char* Name;
        std::vector<std::string> Start; // FILE PARAMETERS DIRECTORY VERB
        const char* Answer;
        const char* File; // written by the started program
        const char* Text;
    } const cases[] = {
        {"its exit code",
         {"C:\\Tools\\writefile", "C:\\Users\\user\\c.txt hello 7"},
         "exit 7",
         "C:\\Users\\user\\c.txt",
         "text hello"},
        {"the copy, a quoted parameter",
         {"C:\\Users\\user\\writefile", "C:\\Users\\user\\r.txt \"two words\""},
         "exit 0",
         "C:\\Users\\user\\r.txt",
         "text two words"},
        {"relative to its folder, the open verb",
         {"writefile", "C:\\Users\\user\\d.txt folder 3", "C:\\Users\\user", "open"},
         "exit 3",
         "C:\\Users\\user\\d.txt",
         "text folder"},
        {"a program's own failure is its exit code", {"C:\\Tools\\writefile", "Q:\\nowhere.txt x"}, "exit 1", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string answer = Start("", c.Start);
        EXPECT_TRUE(Contains(answer, c.Answer)) << answer;
        if (*c.File) {
            std::string text = ReadBack("", c.File);
            EXPECT_TRUE(Contains(text, c.Text)) << text;
        }
    }
}

TEST_F(ProgramStart, TheProgramRunsAsTheCallingUser) {
    std::filesystem::create_directories(HostC() + "/Tools");
    std::filesystem::copy_file(WRITEFILE_PATH, HostC() + "/Tools/writefile");
    ASSERT_EQ(Probe("--user bob", "read 'C:\\Users\\bob\\none'").ExitCode, 1) << "bob's profile folder is made";
    // Bob's profile folder is bob's: alice's program may not write there, bob's may.
    EXPECT_TRUE(Contains(Start("--user alice", {"C:\\Tools\\writefile", "C:\\Users\\bob\\a.txt alice"}), "exit 1"));
    EXPECT_TRUE(Contains(Start("--user bob", {"C:\\Tools\\writefile", "C:\\Users\\bob\\b.txt bob"}), "exit 0"));
    EXPECT_TRUE(Contains(ReadBack("--user bob", "C:\\Users\\bob\\b.txt"), "text bob"));
}

TEST_F(ProgramStart, WhatIsNoProgramOfTheMachineStartsNothing) {
    std::filesystem::create_directories(HostC() + "/Tools");
    std::filesystem::copy_file(WRITEFILE_PATH, HostC() + "/Tools/writefile");
    std::filesystem::copy_file("/bin/true", HostC() + "/Tools/true"); // a Linux program, not the machine's
    std::ofstream(HostC() + "/Tools/notes.txt") << "a document";
    struct Case {
        const char* Name;
        const char* Options;
        std::vector<std::string> Start;
        const char* Answer;
    } const cases[] = {
        {"a missing file", "", {"C:\\Tools\\missing"}, "failed 2 2"},
        {"a missing folder", "", {"C:\\Nowhere\\writefile"}, "failed 3 3"},
        {"a host program copied onto the drive", "", {"C:\\Tools\\true"}, "failed 193 11"},
        {"a host path", "", {"/bin/true"}, "opened 42"}, // recorded as a name the shell would search for
        {"a document is opened, as recorded", "", {"C:\\Tools\\notes.txt"}, "opened 42"},
        {"a folder", "", {"C:\\Tools"}, "opened 42"},
        {"an address", "", {"https://example.org/"}, "opened 42"},
        {"a verb programs do not have", "", {"C:\\Tools\\writefile", "-", "-", "print"}, "failed 1155 31"},
        {"a current folder that is not there", "", {"C:\\Tools\\writefile", "-", "C:\\Nowhere"}, "failed 267 5"},
        {"runas from a standard user", "", {"C:\\Tools\\writefile", "C:\\x.txt x", "-", "runas"}, "failed 1223 5"},
        {"runas from an administrator", "--admin", {"C:\\Tools\\writefile", "C:\\y.txt y", "-", "runas"}, "exit 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string answer = Start(c.Options, c.Start);
        EXPECT_TRUE(Contains(answer, c.Answer)) << answer;
    }
    EXPECT_FALSE(std::filesystem::exists(HostC() + "/x.txt")) << "the refused elevation ran nothing";
}

// NtCreateUserProcess as a program calls it: MAXIMUM_ALLOWED gives a handle the program can wait on, the
// audit list's right needs the security privilege enabled (held, disabled, by administrators only), and a
// current folder whose NT name no counted string can hold is too long.
TEST_F(ProgramStart, TheProcessHandleAndTheFolderFollowTheSystemsRules) {
    std::filesystem::create_directories(HostC() + "/Tools");
    std::filesystem::copy_file(WRITEFILE_PATH, HostC() + "/Tools/writefile");
    struct Case {
        const char* Name;
        const char* Options;
        const char* Arguments; // ACCESS FOLDER [security]
        const char* Answer;    // writefile without arguments exits with 2
    } const cases[] = {
        {"MAXIMUM_ALLOWED", "", "02000000 -", "exit 2"},
        {"every right of a process", "", "001FFFFF -", "exit 2"},
        {"the audit list's right, a standard user", "", "01101400 -", "failed C0000061"},
        {"a standard user cannot enable the privilege", "", "01101400 - security", "not held 1300"},
        {"the audit list's right, the privilege disabled", "--admin", "01101400 -", "failed C0000061"},
        {"the audit list's right, the privilege enabled", "--admin", "01101400 - security", "exit 2"},
        {"the longest folder an NT name holds", "", "001FFFFF long=32763", "failed C0000033"},
        {"one character more", "", "001FFFFF long=32764", "failed C0000106"},
        {"the longest a counted string holds, without the NT prefix", "", "001FFFFF long=32767", "failed C0000106"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        CommandResult result = Probe(c.Options, std::string("create 'C:\\Tools\\writefile' ") + c.Arguments);
        EXPECT_EQ(result.ExitCode, 0) << result.Output;
        EXPECT_TRUE(Contains(result.Output, c.Answer)) << result.Output;
    }
}

// The machine's check of a program file, on the files it meets.
TEST(MachineProgramFile, OnlyAProgramOfTheMachineIsOne) {
    struct Case {
        const char* File;
        bool Program;
    } const cases[] = {{WRITEFILE_PATH, true}, {PROBE_PATH, true}, {"/bin/true", false}, {"/etc/hostname", false}};
    for (const Case& c : cases) {
        int file = open(c.File, O_RDONLY | O_CLOEXEC);
        ASSERT_GE(file, 0) << c.File;
        EXPECT_EQ(hostserver::IsMachineProgram(file), c.Program) << c.File;
        close(file);
    }
}

TEST(MachineCommandLine, SplitsAsWindowsProgramsDo) {
    struct Case {
        std::u16string Line;
        std::vector<std::string> Arguments;
    } const cases[] = {
        {u"\"C:\\Tools\\a b\" x  y", {"C:\\Tools\\a b", "x", "y"}},
        {u"p \"two words\" \"\"", {"p", "two words", ""}},
        {u"p a\\\\\\\"b c\\\\\"d e\" f", {"p", "a\\\"b", "c\\d e", "f"}},
        {u"p \"say \"\"hi\"\"\"", {"p", "say \"hi\""}},
        {u"p C:\\dir\\ \t\u00e9", {"p", "C:\\dir\\", "\xc3\xa9"}},
        {u"   ", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(hostserver::SplitCommandLine(c.Line), c.Arguments);
}

} // namespace
