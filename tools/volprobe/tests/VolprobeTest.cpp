// volprobe from the command line: the file it writes holds the volume the engine formatted, which the file
// systems' own checkers accept; refused volumes and bad command lines leave no file.
#include "CheckerTools.h"

#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>

namespace {

CommandResult Volprobe(const std::string& arguments) {
    return RunCommand(std::string(VOLPROBE_PATH) + " " + arguments);
}

struct ProbeCase {
    const char* Name;
    const char* Arguments;
    uint64_t Size;
    const char* Checker; // run on the file; exit 0 expected
    const char* Type;    // blkid's TYPE
    const char* Label;
};

const ProbeCase kProbeCases[] = {
    {"Fat", "--size 16M --fs fat --label PROBEFAT", 16ull << 20, "fsck.fat -n", "vfat", "PROBEFAT"},
    {"Fat32", "--size 64M --fs fat32 --cluster 512 --label PROBE32", 64ull << 20, "fsck.fat -n", "vfat", "PROBE32"},
    {"ExFat", "--size 16M --fs exfat --cluster 4K --label PROBEEX", 16ull << 20, "fsck.exfat -n", "exfat", "PROBEEX"},
    {"Ntfs", "--size 16M --fs ntfs --label PROBENTFS --numa 0", 16ull << 20, "ntfsfix -n", "ntfs", "PROBENTFS"},
};

class VolprobeFileSystems : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(VolprobeFileSystems, WritesACheckedVolume) {
    RequireCheckers();
    const ProbeCase& c = GetParam();
    TemporaryFolder folder;
    std::string file = folder.File("volume.img");
    CommandResult probe = Volprobe(std::string(c.Arguments) + " " + Quote(file));
    ASSERT_EQ(probe.ExitCode, 0) << probe.Output;
    EXPECT_EQ(std::filesystem::file_size(file), c.Size);
    CommandResult check = RunCommand(std::string(c.Checker) + " " + Quote(file));
    EXPECT_EQ(check.ExitCode, 0) << check.Output;
    auto values = ParseExport(RunCommand("blkid -p -o export " + Quote(file)).Output);
    EXPECT_EQ(values["TYPE"], c.Type);
    EXPECT_EQ(values["LABEL"], c.Label);
}

INSTANTIATE_TEST_SUITE_P(Volprobe, VolprobeFileSystems, ::testing::ValuesIn(kProbeCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Volprobe, RefusalsLeaveNoFile) {
    struct Case {
        const char* Name;
        const char* Arguments;
        int ExitCode;
        const char* Output;
    };
    const Case cases[] = {
        {"a size FAT cannot format", "--size 4K --fs fat", 1, "NtStatus 0xC000000D ImageStatus 0x00000008"},
        {"a label FAT cannot hold", "--size 16M --fs fat --label TWELVECHARSX", 1, "ImageStatus 0x00000008"},
        {"no size", "--fs fat", 2, "usage"},
        {"a cluster size that is not a power of two", "--size 16M --fs fat --cluster 3000", 2, "usage"},
        {"an unknown file system", "--size 16M --fs ext4", 2, "usage"},
        {"a folder with a parent component", "--size 16M --fs fat --folders '\\A\\..'", 2, "usage"},
        {"an empty folder between semicolons", "--size 16M --fs fat --folders '\\A;;\\B'", 2, "usage"},
        {"folders without a file system", "--size 16M --folders '\\A'", 2, "usage"},
        {"compression without a file system", "--size 16M --compress", 2, "usage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TemporaryFolder folder;
        std::string file = folder.File("volume.img");
        CommandResult probe = Volprobe(std::string(c.Arguments) + " " + Quote(file));
        EXPECT_EQ(probe.ExitCode, c.ExitCode) << probe.Output;
        EXPECT_NE(probe.Output.find(c.Output), std::string::npos) << probe.Output;
        EXPECT_TRUE(std::filesystem::is_empty(folder.Path())) << "nothing is left beside FILE";
    }
}

// A volume saved by the engine into an image, and that image loaded into a new volume: the image has the
// native layout (header block, the volume's bytes, a trailer block equal to the header block), keeps the
// free space as holes, and loads back into the same bytes.
TEST(Volprobe, SavedImagesHoldTheVolumeAndLoadBack) {
    RequireCheckers();
    TemporaryFolder folder;
    std::string image = folder.File("saved.img"), first = folder.File("first.img"), second = folder.File("second.img");
    CommandResult save =
        Volprobe("--size 96M --fs fat --label SAVED --image " + Quote(image) + " --save " + Quote(first));
    ASSERT_EQ(save.ExitCode, 0) << save.Output;
    const uint64_t data = 96ull << 20; // three chunks of the save: the last two all zeros
    ASSERT_EQ(std::filesystem::file_size(image), data + 8192);
    CommandResult header = RunCommand("head -c 4 " + Quote(image) + " | od -An -tx4");
    EXPECT_NE(header.Output.find("1d475f3e"), std::string::npos) << header.Output;
    CommandResult body =
        RunCommand("cmp -n " + std::to_string(data) + " -i 4096:0 " + Quote(image) + " " + Quote(first));
    EXPECT_EQ(body.ExitCode, 0) << body.Output;
    CommandResult trailer =
        RunCommand("cmp -n 4096 -i 0:" + std::to_string(data + 4096) + " " + Quote(image) + " " + Quote(image));
    EXPECT_EQ(trailer.ExitCode, 0) << trailer.Output;
    CommandResult used = RunCommand("du -k " + Quote(image) + " | cut -f1");
    EXPECT_LT(std::stoull(used.Output), (data >> 10) / 2) << "the free space of the volume is holes";
    EXPECT_EQ(RunCommand("fsck.fat -n " + Quote(first)).ExitCode, 0);

    CommandResult load = Volprobe("--image " + Quote(image) + " " + Quote(second));
    ASSERT_EQ(load.ExitCode, 0) << load.Output;
    CommandResult same = RunCommand("cmp " + Quote(first) + " " + Quote(second));
    EXPECT_EQ(same.ExitCode, 0) << same.Output;
    EXPECT_EQ(ParseExport(RunCommand("blkid -p -o export " + Quote(second)).Output)["LABEL"], "SAVED");
}

TEST(Volprobe, ImageOptionsAreCheckedBeforeAnythingIsMade) {
    struct Case {
        const char* Name;
        std::string Arguments;
        int ExitCode;
    };
    TemporaryFolder folder;
    const std::string missing = Quote(folder.File("missing.img"));
    const Case cases[] = {
        {"--save without an image", "--size 16M --fs fat --save", 2},
        {"a file system for a loaded image", "--fs fat --image " + missing, 2},
        {"a size for a loaded image", "--size 16M --image " + missing, 2},
        {"an image that is not there", "--image " + missing, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string file = folder.File("volume.img");
        CommandResult probe = Volprobe(c.Arguments + " " + Quote(file));
        EXPECT_EQ(probe.ExitCode, c.ExitCode) << probe.Output;
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
}

// Folders and a compressed root, as the file systems' own tools see them in FILE.
TEST(Volprobe, FoldersAndCompressedRoot) {
    RequireCheckers();
    struct Case {
        const char* Name;
        const char* Arguments;
        const char* Checker;
        const char* Command; // run with FILE appended; its output must hold Expected
        const char* Expected;
    };
    const Case cases[] = {
        {"FAT folders", "--size 16M --fs fat --folders '\\Outer\\Inner;\\Second'", "fsck.fat -n",
         "mdir -b -i FILE ::/Outer", "::/Outer/Inner/"},
        {"FAT folders at the top", "--size 16M --fs fat --folders '\\Outer\\Inner;\\Second'", "fsck.fat -n",
         "mdir -b -i FILE ::/", "::/Second/"},
        {"NTFS folders", "--size 16M --fs ntfs --folders '\\Outer\\Inner'", "ntfsfix -n", "ntfsls -p /Outer FILE",
         "Inner"},
        {"NTFS compressed root", "--size 16M --fs ntfs --compress", "ntfsfix -n", "ntfsinfo -F / FILE",
         "ARCHIVE COMPRESSED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TemporaryFolder folder;
        std::string file = folder.File("volume.img");
        CommandResult probe = Volprobe(std::string(c.Arguments) + " " + Quote(file));
        ASSERT_EQ(probe.ExitCode, 0) << probe.Output;
        CommandResult check = RunCommand(std::string(c.Checker) + " " + Quote(file));
        EXPECT_EQ(check.ExitCode, 0) << check.Output;
        std::string command = c.Command;
        command.replace(command.find("FILE"), 4, Quote(file));
        CommandResult listed = RunCommand(command);
        EXPECT_EQ(listed.ExitCode, 0) << listed.Output;
        EXPECT_NE(listed.Output.find(c.Expected), std::string::npos) << listed.Output;
    }
    // Without --compress the root is not compressed.
    TemporaryFolder folder;
    std::string file = folder.File("volume.img");
    ASSERT_EQ(Volprobe("--size 16M --fs ntfs " + Quote(file)).ExitCode, 0);
    EXPECT_EQ(RunCommand("ntfsinfo -F / " + Quote(file)).Output.find("COMPRESSED"), std::string::npos);
}

TEST(Volprobe, WithoutFileSystemTheVolumeIsZeros) {
    TemporaryFolder folder;
    std::string file = folder.File("volume.img");
    CommandResult probe = Volprobe("--size 1M " + Quote(file));
    ASSERT_EQ(probe.ExitCode, 0) << probe.Output;
    CommandResult zeros = RunCommand("cmp -n 1048576 " + Quote(file) + " /dev/zero");
    EXPECT_EQ(zeros.ExitCode, 0) << zeros.Output;
}

// With a letter, volprobe prints what the machine made of it while the volume had it: the global link the
// mount manager made, or the private link of the program's logon (and then no database value); the id the
// volume answers, which is the one an independent hashlib computation gives for the letter, and for a
// global letter the database value holding it.
TEST(Volprobe, ReportsTheLetterItGaveTheVolume) {
    CommandResult ids = RunCommand("python3 " + Quote(UNIQUE_ID_SCRIPT) + " R P");
    ASSERT_EQ(ids.ExitCode, 0) << ids.Output;
    std::map<std::string, std::string> expected;
    std::istringstream lines(ids.Output);
    for (std::string letter, id; lines >> letter >> id;) expected[letter] = id;
    struct Case {
        const char* Arguments;
        std::string Link;
        std::string Database;
    };
    const Case cases[] = {
        {"--letter r", "link: \\GLOBAL??\\R: -> \\Device\\", "mounted devices: \\DosDevices\\R: = " + expected["R"]},
        {"--letter P --private", "link: \\Sessions\\0\\DosDevices\\", "mounted devices: none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Arguments);
        TemporaryFolder folder;
        std::string file = folder.File("volume.img");
        CommandResult probe = Volprobe(std::string("--size 1M ") + c.Arguments + " " + Quote(file));
        ASSERT_EQ(probe.ExitCode, 0) << probe.Output;
        EXPECT_NE(probe.Output.find(c.Link), std::string::npos) << probe.Output;
        EXPECT_NE(probe.Output.find(c.Database), std::string::npos) << probe.Output;
        std::string letter = std::string(1, (char)std::toupper(c.Arguments[9]));
        EXPECT_NE(probe.Output.find("unique id: " + expected[letter] + "\n"), std::string::npos) << probe.Output;
    }
    CommandResult alone = Volprobe("--size 1M --private " + Quote(TemporaryFolder().File("volume.img")));
    EXPECT_EQ(alone.ExitCode, 2) << "--private needs a letter";
}

} // namespace
