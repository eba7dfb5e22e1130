// The memctl program in a machine running in the background, run by `memhost run` as its users: the RAM
// disks it adds stay after it ends and read back through the machine as sound file systems with their
// labels; it deletes them again; a hard-disk-emulation disk reads back whole through its physical drive;
// another user's delete of a disk is refused with memctl's message and code.
#include "RunningMachineFixture.h"

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A machine started in a temporary folder for each test, stopped at its end (killed if it will not stop);
// its log must report nothing.
class MemctlInMachine : public RunningMachineFixture {
protected:
    // A stop at the end reports that the machine kept nothing of the disks.
    void TearDown() override {
        if (hostserver::MachineRuns(Folder())) {
            CommandResult stop = Memhost("stop");
            EXPECT_TRUE(Contains(stop.Output, "nothing was left behind")) << stop.Output;
        }
        RunningMachineFixture::TearDown();
    }

    CommandResult Run(const std::string& user, const std::string& program, const std::string& arguments) {
        return RunCommand(Quote(MEMHOST_PATH) + " run --folder " + Quote(Folder()) + " --user " + user + " -- " +
                          Quote(program) + " " + arguments);
    }
    CommandResult Memctl(const std::string& user, const std::string& arguments) {
        return Run(user, MEMCTL_PATH, arguments);
    }
    // Copies the disk with the letter out of the machine as the user; volread's exit code.
    int Read(const std::string& user, char letter, const std::string& image) {
        std::filesystem::remove(image);
        return Run(user, VOLREAD_PATH, std::string(1, letter) + " " + Quote(image)).ExitCode;
    }
    // The volume with the letter leaves the engine a moment after its unmount.
    bool GoneSoon(char letter) {
        const std::string entry = std::string("letter ") + letter + " ";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Contains(Run("user", VOLKITREQ_PATH, "list").Output, entry)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
};

TEST_F(MemctlInMachine, AddedDisksOutliveMemctlReadBackSoundAndAreDeleted) {
    RequireCheckers();
    const struct {
        const char* FileSystem;
        const char* Size;
        uint64_t Bytes;
        const char* Checker;
        const char* Type; // blkid's
    } cases[] = {
        {"fat32", "256M", 256ull << 20, "fsck.fat -n", "vfat"},
        {"fat", "16M", 16ull << 20, "fsck.fat -n", "vfat"},
        {"FAT32", "48M", 48ull << 20, "fsck.fat -n", "vfat"},
        {"exfat", "24M", 24ull << 20, "fsck.exfat -n", "exfat"},
        {"exFAT", "96M", 96ull << 20, "fsck.exfat -n", "exfat"},
    };
    const std::string image = m_Folder.File("disk.img");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.FileSystem) + " " + c.Size);
        CommandResult added =
            Memctl("user", std::string("/add:R /size:") + c.Size + " /fs:" + c.FileSystem + " /label:Data");
        ASSERT_EQ(added.ExitCode, 0) << added.Output;
        EXPECT_EQ(added.Output, "") << "success prints nothing";

        // memctl has ended; its disk has not.
        CommandResult list = Run("user", VOLKITREQ_PATH, "list");
        EXPECT_TRUE(Contains(list.Output, "letter R size " + std::to_string(c.Bytes))) << list.Output;
        ASSERT_EQ(Read("user", 'R', image), 0);
        EXPECT_EQ(std::filesystem::file_size(image), c.Bytes);
        CommandResult check = RunCommand(std::string(c.Checker) + " " + Quote(image));
        EXPECT_EQ(check.ExitCode, 0) << check.Output;
        auto probe = ParseExport(RunCommand("blkid -p -o export " + Quote(image)).Output);
        EXPECT_EQ(probe["TYPE"], c.Type);
        EXPECT_EQ(probe["LABEL"], "Data") << "the label as given, cleaned and cut only";
        if (std::string(c.Type) == "vfat") {
            EXPECT_EQ(Lines(RunCommand("fatlabel " + Quote(image)).Output), std::vector<std::string>{"Data"});
        }
        // A disk of all users (memctl's are): another user reads it too.
        EXPECT_EQ(Read("bob", 'R', image), 0);

        CommandResult deleted = Memctl("user", "/del:r");
        EXPECT_EQ(deleted.ExitCode, 0) << deleted.Output;
        EXPECT_EQ(deleted.Output, "");
        EXPECT_TRUE(GoneSoon('R'));
        EXPECT_EQ(Read("user", 'R', image), 1) << "no R: any more";
    }
}

// A disk is its creator's to delete: another user's memctl is refused by the engine and says so with the
// Win32 code as its exit code, and the disk stays; with no disk on the letter memctl says that.
TEST_F(MemctlInMachine, AnotherUsersDeleteIsRefused) {
    const std::string image = m_Folder.File("disk.img");
    struct Case {
        const char* Maker; // the program that makes alice's disk on R:
        std::string Make;
    };
    const Case cases[] = {
        {"memctl", "/add:R /size:8M /fs:fat"},
        {"volkitreq", "create --size 8M --fs fat --letter R"}, // not made for all users
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Maker);
        CommandResult made = Run("alice", std::string(c.Maker) == "memctl" ? MEMCTL_PATH : VOLKITREQ_PATH, c.Make);
        ASSERT_EQ(made.ExitCode, 0) << made.Output;
        for (const char* del : {"/del:R", "/del:R /force"}) {
            CommandResult refused = Memctl("bob", del);
            EXPECT_EQ(refused.ExitCode, 5) << refused.Output;
            EXPECT_EQ(refused.Output,
                      "Volume error: Unmounting volume failed\n\nWin32 error code = 5: Access is denied.\n");
        }
        EXPECT_EQ(Read("alice", 'R', image), 0) << "the disk stays";
        CommandResult deleted = Memctl("alice", "/del:R");
        EXPECT_EQ(deleted.ExitCode, 0) << deleted.Output;
        EXPECT_TRUE(GoneSoon('R'));
    }
    CommandResult none = Memctl("bob", "/del:R");
    EXPECT_EQ(none.ExitCode, 2);
    EXPECT_EQ(none.Output, "General error: No valid disk found on R:\n");
}

// A script that adds and deletes one letter again and again: each delete takes the disk that holds the
// letter now, not one deleted before that the engine still lists until it is destroyed, so no run fails
// and each add finds the letter free.
TEST_F(MemctlInMachine, AddingAndDeletingOneLetterInALoopNeverFails) {
    for (int round = 0; round < 8; round++) {
        SCOPED_TRACE(round);
        CommandResult added = Memctl("user", "/add:Q /size:1M");
        ASSERT_EQ(added.ExitCode, 0) << added.Output;
        CommandResult deleted = Memctl("user", round % 3 == 2 ? "/del:Q /force" : "/del:Q");
        ASSERT_EQ(deleted.ExitCode, 0) << deleted.Output;
        EXPECT_EQ(deleted.Output, "");
    }
    EXPECT_TRUE(GoneSoon('Q'));
}

// Hard-disk emulation: memctl /hdd makes a disk on the machine's bus with one partition that carries the
// file system and the letter. The whole disk, read through its physical drive, is a DOS table with that one
// partition from the second sector to the end; the partition's bytes are the letter's, a sound file system
// with its label. After the delete neither the letter nor the drive opens.
TEST_F(MemctlInMachine, HardDiskEmulationPutsTheLetterOnTheDisksPartition) {
    RequireCheckers();
    const struct {
        const char* FileSystem;
        const char* Checker;
        const char* Type;   // blkid's
        const char* Switch; // in any case
    } cases[] = {
        {"fat32", "fsck.fat -n", "vfat", "/hdd"},
        {"exfat", "fsck.exfat -n", "exfat", "/HDD"},
        {"ntfs", "ntfsfix -n", "ntfs", "-Hdd"},
    };
    const uint64_t size = 64ull << 20;
    const std::string disk = m_Folder.File("disk.img"), part = m_Folder.File("part.img"),
                      letter = m_Folder.File("letter.img");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.FileSystem);
        CommandResult added =
            Memctl("user", std::string("/add:R /size:64M /fs:") + c.FileSystem + " /label:Hard " + c.Switch);
        ASSERT_EQ(added.ExitCode, 0) << added.Output;

        std::filesystem::remove(disk);
        CommandResult whole = Run("user", VOLREAD_PATH, "--disk R " + Quote(disk));
        ASSERT_EQ(whole.ExitCode, 0) << whole.Output;
        // "copied BYTES of PhysicalDriveN into FILE"
        size_t at = whole.Output.find("of PhysicalDrive");
        ASSERT_NE(at, std::string::npos) << whole.Output;
        const std::string drive = "\\??\\PhysicalDrive" + std::to_string(std::atoi(whole.Output.c_str() + at + 16));
        EXPECT_EQ(std::filesystem::file_size(disk), size);

        CommandResult dump = RunCommand("sfdisk --dump " + Quote(disk));
        ASSERT_EQ(dump.ExitCode, 0) << dump.Output;
        EXPECT_TRUE(Contains(dump.Output, "label: dos")) << dump.Output;
        std::vector<DumpedPartition> partitions = SfdiskPartitions(dump.Output);
        ASSERT_EQ(partitions.size(), 1u) << dump.Output;
        EXPECT_EQ(partitions[0].Start, 1u);
        EXPECT_EQ(partitions[0].Size, size / 512 - 1);
        EXPECT_EQ(partitions[0].Type, "7");
        CommandResult json = RunCommand("sfdisk -J " + Quote(disk));
        EXPECT_EQ(json.ExitCode, 0) << json.Output;
        std::string packed; // the JSON without its layout
        for (char ch : json.Output)
            if (!std::isspace((unsigned char)ch)) packed += ch;
        EXPECT_TRUE(Contains(packed, "\"start\":1,\"size\":" + std::to_string(size / 512 - 1) + ",\"type\":\"7\"}]"))
            << json.Output;

        // The letter is the partition: the same bytes.
        ASSERT_EQ(Read("user", 'R', letter), 0);
        EXPECT_EQ(std::filesystem::file_size(letter), size - 512);
        CommandResult cut = RunCommand("dd status=none bs=512 skip=1 if=" + Quote(disk) + " of=" + Quote(part));
        ASSERT_EQ(cut.ExitCode, 0) << cut.Output;
        CommandResult same = RunCommand("cmp " + Quote(part) + " " + Quote(letter));
        EXPECT_EQ(same.ExitCode, 0) << same.Output;
        CommandResult check = RunCommand(std::string(c.Checker) + " " + Quote(part));
        EXPECT_EQ(check.ExitCode, 0) << check.Output;
        auto probe = ParseExport(RunCommand("blkid -p -o export " + Quote(part)).Output);
        EXPECT_EQ(probe["TYPE"], c.Type);
        EXPECT_EQ(probe["LABEL"], "Hard");

        CommandResult deleted = Memctl("user", "/del:R");
        EXPECT_EQ(deleted.ExitCode, 0) << deleted.Output;
        EXPECT_TRUE(GoneSoon('R'));
        EXPECT_EQ(Read("user", 'R', letter), 1) << "no R: any more";
        CommandResult noDisk = Run("user", VOLREAD_PATH, "--disk R " + Quote(disk));
        EXPECT_EQ(noDisk.ExitCode, 1) << noDisk.Output;
        CommandResult noDrive = Run("user", VOLREAD_PATH, Quote(drive) + " " + Quote(disk));
        EXPECT_EQ(noDrive.ExitCode, 1) << "the disk's drive is gone: " << noDrive.Output;
    }
    // A disk in volume mode lies on no disk: volread says so.
    ASSERT_EQ(Memctl("user", "/add:S /size:8M /fs:fat").ExitCode, 0);
    CommandResult notOnDisk = Run("user", VOLREAD_PATH, "--disk S " + Quote(disk));
    EXPECT_EQ(notOnDisk.ExitCode, 1);
    EXPECT_TRUE(Contains(notOnDisk.Output, "volread: S is not on a disk")) << notOnDisk.Output;
    EXPECT_EQ(Memctl("user", "/del:S").ExitCode, 0);
    EXPECT_TRUE(GoneSoon('S'));
}

} // namespace
