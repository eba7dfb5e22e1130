// volprobe from the command line: the file it writes holds the volume the engine formatted, which the file
// systems' own checkers accept; refused volumes and bad command lines leave no file.
#include "CheckerTools.h"

#include <filesystem>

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

TEST(Volprobe, WithoutFileSystemTheVolumeIsZeros) {
    TemporaryFolder folder;
    std::string file = folder.File("volume.img");
    CommandResult probe = Volprobe("--size 1M " + Quote(file));
    ASSERT_EQ(probe.ExitCode, 0) << probe.Output;
    CommandResult zeros = RunCommand("cmp -n 1048576 " + Quote(file) + " /dev/zero");
    EXPECT_EQ(zeros.ExitCode, 0) << zeros.Output;
}

} // namespace
