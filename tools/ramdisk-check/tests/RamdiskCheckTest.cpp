// ramdisk-check from the command line: the RAM disk it makes is the one asked for, its copy lands in the
// machine's folder it chose, and any failure ends it with a non-zero exit.
#include "CheckerTools.h"

#include <filesystem>

namespace {

// Runs the built program through the shell with Environment in front of it, so a "NAME=value"
// prefix applies to that one run only. When Environment is empty, the command just starts with a
// space.
CommandResult RamdiskCheck(const std::string& arguments, const std::string& environment = "") {
    return RunCommand(environment + " " + OwnProgram(RAMDISK_CHECK_PATH) + " " + arguments);
}

// Plain substring test. Output checks use it so that extra lines the program prints do not matter.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One run with a full set of options into a temporary folder. The program's report must show that
// the link went through the mount manager, and blkid then checks the image file on its own.
TEST(RamdiskCheck, MakesTheRamDiskAskedForAndLeavesNothing) {
    TemporaryFolder folder;
    CommandResult run = RamdiskCheck("--size 40M --fs fat32 --label CIDISK " + Quote(folder.Path()));
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "not an administrator")) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "fsck.fat -n: clean")) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "pool blocks left from this boot: none")) << run.Output;
    // The RAM disk had the letter R from the mount manager, under the id of that letter:
    //   python3 kernel/engine/letters/tests/letter_unique_id.py R
    const std::string id = "cb23432e4dcfc44311877f38991a057ad0eac2f1c6aacd65471633b9078cb18e"
                           "d2d6de8de6b6d5c73e8ed15bbea0c658da870c2af996c78cda25e172aa714867";
    EXPECT_TRUE(Contains(run.Output, "link: \\GLOBAL??\\R: -> \\Device\\")) << run.Output;
    // The trailing "\n" means the id must end the line, so a longer value that merely begins with
    // it does not pass.
    EXPECT_TRUE(Contains(run.Output, "unique id: " + id + "\n")) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "mounted devices: \\DosDevices\\R: = " + id + "\n")) << run.Output;
    std::string image = folder.File("ramdisk.img");
    ASSERT_TRUE(std::filesystem::exists(image)) << run.Output;
    // The "40M" asked for gives 40ull << 20 = 41,943,040 bytes: M counts binary megabytes, and the
    // image is exactly the volume with nothing added.
    EXPECT_EQ(std::filesystem::file_size(image), 40ull << 20);
    // blkid -p probes the file's own contents, and the export format gives KEY=value lines that
    // ParseExport turns into a map. A fat32 volume reports TYPE vfat.
    auto values = ParseExport(RunCommand("blkid -p -o export " + Quote(image)).Output);
    EXPECT_EQ(values["TYPE"], "vfat");
    EXPECT_EQ(values["LABEL"], "CIDISK");
}

TEST(RamdiskCheck, PicksTheNamedFolderBeforeTheVariable) {
    struct Case {
        const char* Name;
        bool Argument;
        bool Variable;
        bool ImageInArgument; // else in the variable's folder
    };
    const Case cases[] = {
        {"argument and variable", true, true, true},
        {"variable only", false, true, false},
        {"argument only", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case gets fresh folders, so an image left by an earlier case cannot satisfy its
        // existence checks.
        TemporaryFolder argument, variable;
        CommandResult run =
            RamdiskCheck("--size 16M --fs exfat" + (c.Argument ? " --folder " + Quote(argument.Path()) : ""),
                         c.Variable ? "MEMHOST_FOLDER=" + Quote(variable.Path()) : "");
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
        EXPECT_EQ(std::filesystem::exists(argument.File("ramdisk.img")), c.ImageInArgument) << run.Output;
        // Exactly one folder must hold the image. The folder that was not chosen must stay empty
        // even when it was named.
        EXPECT_EQ(std::filesystem::exists(variable.File("ramdisk.img")), !c.ImageInArgument) << run.Output;
    }
}

TEST(RamdiskCheck, FailuresEndWithANonZeroExit) {
    struct Case {
        const char* Name;
        const char* Arguments;
        int ExitCode;
        const char* Output;
    };
    // Exit 1 is for a volume the engine or image step refuses, with its status in the output. Exit
    // 2 is for a command line the program rejects.
    const Case cases[] = {
        {"a size FAT cannot format", "--size 4K --fs fat", 1, "refused the volume: NtStatus 0xC000000D"},
        {"a label FAT cannot hold", "--size 16M --fs fat --label TWELVECHARSX", 1, "ImageStatus 0x00000008"},
        {"an unknown file system", "--fs ext4", 2, "usage"},
        {"two folders", "--folder a b", 2, "usage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TemporaryFolder folder;
        CommandResult run =
            RamdiskCheck(std::string(c.Arguments) + (c.ExitCode == 2 ? "" : " " + Quote(folder.Path())));
        EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Output;
        EXPECT_TRUE(Contains(run.Output, c.Output)) << run.Output;
        // Whatever the exit code, a failed run must leave no image behind.
        EXPECT_FALSE(std::filesystem::exists(folder.File("ramdisk.img"))) << run.Output;
    }
}

} // namespace
