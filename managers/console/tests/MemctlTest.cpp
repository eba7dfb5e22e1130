// memctl run in-process by users' programs of a running machine (the bus stand-in and the engine): its
// usage text, every message and exit code of its command line, RAM disks added with each FAT file system
// and checked with the file system's own checker, deleted again, and the deletes it must refuse.
#include "VolkitTestSupport.h"

#include "CheckerTools.h"
#include "Memctl.h"
#include "VolumeCopy.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

struct Outcome {
    uint32_t Code;
    std::string Output;
};

// memctl with the parameters, in the calling thread's program, started by the name given.
Outcome Memctl(std::vector<std::string> parameters, const std::string& started = "C:\\Tools\\MemCtl.exe") {
    parameters.insert(parameters.begin(), started);
    std::ostringstream out;
    uint32_t code = RunMemctl(parameters, out);
    return {code, out.str()};
}

class MemctlTest : public VolkitTest {
protected:
    explicit MemctlTest(bool withEngine = true) : VolkitTest(withEngine) {}
    void SetUp() override {
        VolkitTest::SetUp();
        SetAppPath(u"C:\\Tools\\MemCtl.exe");
    }
    Outcome InAlice(const std::vector<std::string>& parameters) {
        Outcome run{};
        InApp([&] { run = Memctl(parameters); });
        return run;
    }
    // memctl in a program of another user. The library is one per host process, its handle one of the
    // program that started it: alice's program lets it go first, the other program when it ends.
    Outcome As(const sim::UserIdentity& who, const std::vector<std::string>& parameters) {
        InApp([] { VolkitInitialize(nullptr); });
        Outcome run{};
        AsProgram(who, [&] {
            run = Memctl(parameters);
            VolkitInitialize(nullptr);
        });
        return run;
    }

    // The engine's volume with the letter, by the machine's own account; none when no volume has it.
    static std::optional<VolumeInfoReply> VolumeOn(char letter) {
        std::optional<VolumeInfoReply> found;
        AsProgram(sim::SystemUser(), [&] {
            engineclient::EngineClient engine;
            std::vector<uint64_t> volumes;
            ASSERT_EQ(engine.Volumes(&volumes), STATUS_SUCCESS);
            for (uint64_t volume : volumes) {
                VolumeInfoReply reply{};
                if (NT_SUCCESS(engine.Query(volume, &reply)) && reply.DriveLetter == (uint16_t)letter) found = reply;
            }
        });
        return found;
    }

    // The RAM disk on the letter copied into a host file, read through its volume device.
    void CopyDisk(char letter, uint64_t size, const fs::path& file) {
        AsProgram(sim::SystemUser(), [&] {
            HANDLE volume = nullptr;
            std::u16string name = u"\\??\\" + std::u16string(1, (char16_t)letter) + u":";
            ASSERT_EQ(engineclient::OpenDevice(name, GENERIC_READ, &volume), STATUS_SUCCESS);
            FILE* out = std::fopen(file.c_str(), "wb");
            ASSERT_NE(out, nullptr);
            std::string error;
            EXPECT_TRUE(engineclient::CopyVolume(volume, size, out, &error)) << error;
            std::fclose(out);
            NtClose(volume);
        });
    }
};

// No parameters, or a help switch among any others, print the usage text and do nothing else.
TEST_F(MemctlTest, NoParametersOrHelpPrintTheUsageText) {
    std::ifstream golden(USAGE_FILE, std::ios::binary);
    std::string expected((std::istreambuf_iterator<char>(golden)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(expected.empty());
    const std::vector<std::string> lines[] = {
        {}, {"/?"}, {"-?"}, {"-h"}, {"/H"}, {"/help"}, {"-HELP"}, {"/add:R", "/size:1M", "/?"}, {"/lable:x", "-h"},
    };
    for (const std::vector<std::string>& line : lines) {
        SCOPED_TRACE(line.empty() ? std::string("no parameters") : line.front());
        Outcome run = InAlice(line);
        EXPECT_EQ(run.Code, 0u);
        EXPECT_EQ(run.Output, expected);
    }
    InApp([] {
        ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
        EXPECT_EQ(Volumes(), std::vector<uint64_t>{}) << "help makes no disk";
    });
}

struct LineCase {
    std::vector<std::string> Parameters;
    std::string Output;
    uint32_t Code;
};

// Every command line that ends before the engine makes a disk: the line printed and the exit code.
TEST_F(MemctlTest, CommandLinesEndWithTheirMessageAndCode) {
    const std::string pathNotFound =
        "Unable to install/uninstall disk driver:        3 The system cannot find the path specified.\n";
    const LineCase cases[] = {
        {{"/size:1M"}, "General error: No valid command given\n", 2},
        // A parameter that is no switch of memctl's is refused, whatever else the line asks for.
        {{"/add:R", "/size:1M", "/lable:x"}, "General error: Unknown parameter: /lable:x\n", 2},
        {{"/add:R", "/size:1M", "/hddx"}, "General error: Unknown parameter: /hddx\n", 2},
        {{"/add:R", "/size:1M", "/fs:fat", "Disk"}, "General error: Unknown parameter: Disk\n", 2},
        {{"/del:R", "/"}, "General error: Unknown parameter: /\n", 2},
        {{"--help"}, "General error: Unknown parameter: --help\n", 2},
        {{"/INSTALL", "/bogus"}, "General error: Unknown parameter: /bogus\n", 2},
        {{"/Add:R"}, "General error: Size is not given\n", 2},
        {{"-add:R", "/size"}, "General error: Size is not given\n", 2},
        {{"/add"}, "General error: No drive letter given\n", 2},
        {{"/del:"}, "General error: No drive letter given\n", 2},
        {{"/add:RXY", "/size:1M"}, "General error: Invalid letter string: RXY\n", 2},
        {{"/add:1", "/size:1M"}, "General error: Invalid letter: 1\n", 2},
        {{"/add:c", "/size:1M"}, "General error: Letter C: is already in use\n", 2},
        {{"/add:R", "/size:0M"}, "General error: Incorrect size specified\n", 2},
        {{"/add:R", "/size:abc"}, "General error: Incorrect size specified\n", 2},
        {{"/add:R", "/size:9223372036854775807K"}, "General error: Incorrect size specified\n", 2},
        {{"/add:R", "/size:8589934592G"}, "General error: Incorrect size specified\n", 2},
        {{"/add:R", "/size:1G", "/fs:hpfs"}, "General error: Invalid file system: hpfs\n", 2},
        {{"/add:R", "/size:1G", "/fs:ntfs", "/csize"}, "General error: Missing cluster size\n", 2},
        {{"/add:R", "/size:1G", "/fs:ntfs", "/csize:4KB"}, "General error: Invalid cluster size: 4KB\n", 2},
        {{"/add:R", "/size:1G", "/fs:ntfs", "/csize:-4K"}, "General error: Invalid cluster size: -4K\n", 2},
        {{"/add:R", "/size:1G", "/fs:ntfs", "/csize:4294967296"},
         "General error: Invalid cluster size: 4294967296\n",
         2},
        {{"/add:R", "/size:1G", "/fs:ntfs", "/csize:3K"}, "General error: Cluster size must be a power of 2\n", 2},
        {{"/add:R", "/size:1G", "/fs:ntfs", "/csize:4194305K"},
         "General error: Cluster size must be a power of 2\n",
         2},
        {{"/add:R", "/size:1G", "/fs:ntfs", "/csize:256"}, "General error: Cluster size is not in valid range\n", 2},
        {{"/add:R", "/size:1G", "/fs:ntfs", "/csize:64M"}, "General error: Cluster size is not in valid range\n", 2},
        {{"/add:R", "/size:1G", "/fs:ntfs", "/csize:0"}, "General error: Cluster size is not in valid range\n", 2},
        {{"/add:R", "/size:1M", "/numa:x"}, "General error: Invalid NUMA node: x\n", 2},
        {{"/del:q"}, "General error: No valid disk found on Q:\n", 2},
        // The engine file and the bus package beside the program are not there (C:\Tools does not exist).
        {{"/install"}, pathNotFound, ERROR_PATH_NOT_FOUND},
        {{"-UnInstall", "/add:R"}, pathNotFound, ERROR_PATH_NOT_FOUND},
        // An engine refusal: a disk too small for FAT32 (a disk without an image has no image status).
        {{"/add:R", "/size:64", "/fs:fat32"},
         "Volume error: NT error code = C000000D: An invalid parameter was passed to a service or function.\n",
         1},
    };
    for (const LineCase& c : cases) {
        std::string line;
        for (const std::string& p : c.Parameters) line += p + " ";
        SCOPED_TRACE(line);
        Outcome run = InAlice(c.Parameters);
        EXPECT_EQ(run.Output, c.Output);
        EXPECT_EQ(run.Code, c.Code);
    }
    InApp([] { EXPECT_EQ(Volumes(), std::vector<uint64_t>{}) << "no line above leaves a disk"; });
}

// The driver files are looked for beside the program's own file, also when it was started by its name
// alone, as a command typed at a prompt is. A driver setup that fails exits with the library's code, but
// never with 2, which says the command line was bad: here the folder is there without the engine file
// (ERROR_FILE_NOT_FOUND is 2).
TEST_F(MemctlTest, AFailedSetupDoesNotExitAsBadInput) {
    fs::create_directories(fs::path(sim::HostDriveFolder('C')) / "Tools");
    for (const char* flag : {"/install", "/uninstall"}) {
        SCOPED_TRACE(flag);
        Outcome run{};
        InApp([&] { run = Memctl({flag}, "memctl"); });
        EXPECT_EQ(run.Output,
                  "Unable to install/uninstall disk driver:        2 The system cannot find the file specified.\n");
        EXPECT_EQ(run.Code, 1u);
    }
}

TEST_F(MemctlTest, NumaBeforeWindows8IsRefused) {
    win32sim::SetReportedVersion(6, 1, 7601);
    Outcome run = InAlice({"/add:R", "/size:1M", "/numa:0"});
    win32sim::SetReportedVersion(10, 0, 19045);
    EXPECT_EQ(run.Output, "General error: NUMA is unsupported on this OS\n");
    EXPECT_EQ(run.Code, 2u);
}

// Exit codes of a process hold 8 bits: a Win32 code beyond them must not end as 0 (or as another code).
TEST(MemctlExitStatus, CodesBeyondEightBitsStayFailures) {
    const std::pair<uint32_t, int> cases[] = {{0, 0},     {1, 1},     {2, 2},      {120, 120},
                                              {255, 255}, {256, 255}, {1223, 255}, {0xC0000000u, 255}};
    for (auto [code, status] : cases) EXPECT_EQ(ProcessExitStatus(code), status) << code;
}

struct DiskCase {
    const char* FileSystem;
    uint64_t Size;
    const char* ClusterSize; // nullptr: the formatter's default
    const char* Checker;
    const char* BlkidType;
};

// Disks of each FAT file system and several sizes stay after memctl ends, carry a file system their
// checker accepts, with the label cut to 11 characters, and go with /del.
TEST_F(MemctlTest, AddedDisksPassTheirCheckerAndAreDeleted) {
    RequireCheckers();
    const DiskCase cases[] = {
        {"fat", 8 * MiB, nullptr, "fsck.fat -n", "vfat"},       {"FAT", 64 * MiB, "4K", "fsck.fat -n", "vfat"},
        {"fat32", 64 * MiB, nullptr, "fsck.fat -n", "vfat"},    {"fat32", 256 * MiB, "8K", "fsck.fat -n", "vfat"},
        {"exfat", 16 * MiB, nullptr, "fsck.exfat -n", "exfat"}, {"exFAT", 128 * MiB, "64K", "fsck.exfat -n", "exfat"},
    };
    TemporaryFolder folder;
    for (const DiskCase& c : cases) {
        SCOPED_TRACE(std::string(c.FileSystem) + " " + std::to_string(c.Size / MiB) + "M");
        std::vector<std::string> line = {"/add:r", "/size:" + std::to_string(c.Size / MiB) + "M",
                                         std::string("/fs:") + c.FileSystem, "/label:DataDisk.Long"};
        if (c.ClusterSize) line.push_back(std::string("/csize:") + c.ClusterSize);
        Outcome added = InAlice(line);
        ASSERT_EQ(added.Output, "");
        ASSERT_EQ(added.Code, 0u);

        std::optional<VolumeInfoReply> info = VolumeOn('R');
        ASSERT_TRUE(info.has_value()) << "the disk stays after memctl ended";
        EXPECT_EQ(+info->VolumeSize, c.Size);
        EXPECT_EQ(+info->SessionLocal, 0u) << "memctl letters are global";
        EXPECT_NE(info->Flags & VOLUME_FLAG_MEMORY, 0u);

        fs::path image = fs::path(folder.Path()) / "disk.img";
        CopyDisk('R', c.Size, image);
        CommandResult check = RunCommand(std::string(c.Checker) + " " + Quote(image.string()));
        EXPECT_EQ(check.ExitCode, 0) << check.Output;
        auto probe = ParseExport(RunCommand("blkid -p -o export " + Quote(image.string())).Output);
        EXPECT_EQ(probe["TYPE"], c.BlkidType);
        EXPECT_EQ(probe["LABEL"], "DataDisk_Lo");
        if (c.ClusterSize && std::string(c.BlkidType) == "vfat") {
            CommandResult verbose = RunCommand("fsck.fat -n -v " + Quote(image.string()));
            uint64_t bytes = std::stoull(c.ClusterSize) * 1024;
            EXPECT_NE(verbose.Output.find(std::to_string(bytes) + " bytes per cluster"), std::string::npos)
                << verbose.Output;
        }

        Outcome deleted = InAlice({"/del:R"});
        EXPECT_EQ(deleted.Output, "");
        EXPECT_EQ(deleted.Code, 0u);
        Settle();
        EXPECT_FALSE(VolumeOn('R').has_value());
    }
}

// A label is typed in UTF-8 and reaches the engine in the system's ANSI code page: it arrives as typed on
// every file system, blkid and the checker agree, and a cut takes whole characters. FAT holds no character
// beyond ASCII in a label its checker accepts, so those become '_' there, as a character the code page
// lacks does everywhere.
TEST_F(MemctlTest, LabelsArriveAsTyped) {
    RequireCheckers();
    std::string forty, thirtyTwo;
    for (int i = 0; i < 40; i++) forty += "\xC3\x84";
    for (int i = 0; i < 32; i++) thirtyTwo += "\xC3\x84";
    const struct {
        const char* FileSystem;
        uint64_t Size;
        std::string Typed;
        std::string Label;
        const char* Checker;
    } cases[] = {
        {"exfat", 16 * MiB, "\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84",
         "\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84", "fsck.exfat -n"},
        {"exfat", 16 * MiB,
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC 12345",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC 123",
         "fsck.exfat -n"},
        {"exfat", 16 * MiB, "\xE7\xA3\x81 Disk", "_ Disk", "fsck.exfat -n"},
        {"ntfs", 64 * MiB, forty, thirtyTwo, "ntfsfix -n"},
        {"fat32", 64 * MiB, "Daten \xC3\x84", "Daten _", "fsck.fat -n"},
    };
    TemporaryFolder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.FileSystem) + " " + c.Typed);
        Outcome added = InAlice({"/add:R", "/size:" + std::to_string(c.Size / MiB) + "M",
                                 std::string("/fs:") + c.FileSystem, "/label:" + c.Typed});
        ASSERT_EQ(added.Output, "");
        ASSERT_EQ(added.Code, 0u);
        fs::path image = fs::path(folder.Path()) / "label.img";
        CopyDisk('R', c.Size, image);
        CommandResult check = RunCommand(std::string(c.Checker) + " " + Quote(image.string()));
        EXPECT_EQ(check.ExitCode, 0) << check.Output;
        // The export form writes bytes beyond ASCII in its own notation; the value alone as they are.
        CommandResult label = RunCommand("blkid -p -s LABEL -o value " + Quote(image.string()));
        EXPECT_EQ(label.Output, c.Label + "\n");
        EXPECT_EQ(InAlice({"/del:R"}).Code, 0u);
        Settle();
    }
}

TEST_F(MemctlTest, AddOptionsReachTheEngine) {
    // No multiplier means bytes; /csize without /fs is not read and the disk stays unformatted; switches
    // are taken in any case; the letter's second character is not examined; /add wins over /del.
    Outcome run = InAlice({"/ADD:sx", "/size1048576", "/csize:3K", "/REM", "/del:T"});
    ASSERT_EQ(run.Output, "");
    ASSERT_EQ(run.Code, 0u);
    std::optional<VolumeInfoReply> info = VolumeOn('S');
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(+info->VolumeSize, 1 * MiB);
    EXPECT_NE(info->Flags & VOLUME_FLAG_REMOVABLE, 0u);
    EXPECT_EQ(+info->Properties, 0u) << "save at shutdown is cleared for a disk without an image";

    Outcome again = InAlice({"/add:S", "/size:1M"});
    EXPECT_EQ(again.Output, "General error: Letter S: is already in use\n");
    EXPECT_EQ(again.Code, 2u);
    EXPECT_EQ(InAlice({"/del:s", "/Force"}).Code, 0u);
}

// A deleted disk stays in the engine's list, with the letter it had, until housekeeping destroys it; here
// the clock does not move, so every one stays. Adding and deleting one letter again and again deletes the
// disk that holds the letter now each time, forced or not, and the next add finds the letter free.
TEST_F(MemctlTest, AddingAndDeletingOneLetterAgainAndAgainNeverFails) {
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        Outcome added = InAlice({"/add:Q", "/size:1M"});
        ASSERT_EQ(added.Output, "");
        ASSERT_EQ(added.Code, 0u);
        std::vector<std::string> del = {"/del:Q"};
        if (round % 2) del.push_back("/force");
        Outcome deleted = InAlice(del);
        ASSERT_EQ(deleted.Output, "");
        ASSERT_EQ(deleted.Code, 0u);
        std::optional<VolumeInfoReply> left = VolumeOn('Q');
        EXPECT_FALSE(left.has_value() && (left->Flags & VOLUME_FLAG_LINKED)) << "no disk holds Q: after the delete";
    }
    Outcome none = InAlice({"/del:Q", "/force"});
    EXPECT_EQ(none.Output, "General error: No valid disk found on Q:\n") << "the deleted disks hold no letter";
    EXPECT_EQ(none.Code, 2u);
    Settle();
    InApp([] { EXPECT_EQ(Volumes(), std::vector<uint64_t>{}); });
}

// Without /force a disk with a file open on it stays: the engine gives the file a few seconds (of the
// machine's clock, moved on here) to close, and memctl says that the disk is in use and that /force
// unmounts it anyway. /force does.
TEST_F(MemctlTest, ADeleteOfADiskInUseSaysSoAndForceUnmountsIt) {
    ASSERT_EQ(InAlice({"/add:R", "/size:4M", "/fs:fat"}).Code, 0u);
    HANDLE open = nullptr;
    InApp([&] { ASSERT_EQ(engineclient::OpenDevice(u"\\??\\R:", GENERIC_READ, &open), STATUS_SUCCESS); });

    Outcome refused{};
    std::atomic<bool> done{false};
    std::thread memctl([&] {
        refused = InAlice({"/del:r"});
        done = true;
    });
    while (!done) {
        sim::WaitForIdle();
        sim::AdvanceClockMs(500);
    }
    memctl.join();
    EXPECT_EQ(refused.Output, "Volume error: Unmounting volume failed: the disk on R: is in use (files are open on "
                              "it); /force unmounts it anyway\n");
    EXPECT_EQ(refused.Code, (uint32_t)ERROR_BAD_COMMAND);
    std::optional<VolumeInfoReply> info = VolumeOn('R');
    ASSERT_TRUE(info.has_value());
    EXPECT_NE(info->Flags & VOLUME_FLAG_LINKED, 0u) << "the disk keeps its letter";

    Outcome forced = InAlice({"/del:R", "/force"});
    EXPECT_EQ(forced.Output, "");
    EXPECT_EQ(forced.Code, 0u);
    InApp([&] { NtClose(open); });
    Settle();
    EXPECT_FALSE(VolumeOn('R').has_value());
}

// A machine without the product's drivers: memctl cannot start the library, whose ERROR_FILE_NOT_FOUND (2)
// must not read as bad input; a bad parameter still does.
class MemctlWithoutDrivers : public MemctlTest {
protected:
    MemctlWithoutDrivers() : MemctlTest(false) {}
};

TEST_F(MemctlWithoutDrivers, OnlyBadInputExitsTwo) {
    const std::string noLibrary =
        "Volume error: Cannot initialise library\n\nWin32 error code = 2: The system cannot find the file "
        "specified.\n";
    const LineCase cases[] = {
        {{"/add:R", "/size:1M"}, noLibrary, 1},
        {{"/del:R"}, noLibrary, 1},
        {{"/del:R", "/lable:x"}, "General error: Unknown parameter: /lable:x\n", 2},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.Parameters.front());
        Outcome run = InAlice(c.Parameters);
        EXPECT_EQ(run.Output, c.Output);
        EXPECT_EQ(run.Code, c.Code);
    }
}

// Another user cannot delete alice's disk: the engine refuses, and memctl says so with the code. A letter
// private to alice's logon is not bob's drive of that name at all.
TEST_F(MemctlTest, DeletesOfAnotherUsersDisksAreRefused) {
    ASSERT_EQ(InAlice({"/add:R", "/size:4M", "/fs:fat"}).Code, 0u);
    Outcome bobs = As(kBob, {"/del:R", "/force"});
    EXPECT_EQ(bobs.Output, "Volume error: Unmounting volume failed\n\nWin32 error code = 5: Access is denied.\n");
    EXPECT_EQ(bobs.Code, (uint32_t)ERROR_ACCESS_DENIED);
    EXPECT_TRUE(VolumeOn('R').has_value());

    // Alice's private letter P.
    InApp([] {
        ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
        uint64_t volume = CreateVolume(4 * MiB, FILE_SYSTEM_FAT);
        ASSERT_EQ(VolkitCreateLink(volume, 0, u'P', 1), 1) << VolkitGetErrorCode();
    });
    Outcome privateOne = As(kBob, {"/del:P"});
    EXPECT_EQ(privateOne.Output, "General error: No valid disk found on P:\n");
    EXPECT_EQ(privateOne.Code, 2u);
    EXPECT_EQ(InAlice({"/del:p"}).Code, 0u);
    EXPECT_EQ(InAlice({"/del:R"}).Code, 0u);
}

} // namespace
