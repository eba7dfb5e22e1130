// Volumes made by mkimage over the whole range of sizes, cluster sizes, labels and partitioning, each
// checked by the independent tools: fsck.fat, mdir and blkid for FAT; fsck.exfat, dump.exfat, The Sleuth
// Kit's fls and blkid for exFAT; sfdisk for the master boot record. Their verdicts are the test.
#include "FileContents.h"
#include "CheckerTools.h"
#include "ExFatLayout.h"
#include "ExFatUpcaseTable.h"
#include "FatLayout.h"

#include <fstream>
#include <sys/stat.h>

namespace {

constexpr uint64_t KiB = 1ull << 10;
constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;

// One mkimage run: FileSystem, Size in bytes, SectorSize and, when nonzero, ClusterSize go on its
// command line. SeenLabel differs from Label where mkimage replaces characters, as "my.disk" is
// read back as "my_disk" and "a*b?c" as "a_b_c". With Mbr the file system starts at the second
// sector and is checked from a copy.
struct SweepCase {
    const char* Name;
    const char* FileSystem; // mkimage's --fs
    uint64_t Size;
    uint32_t ClusterSize; // 0: the default
    uint32_t SectorSize;
    const char* Label;     // nullptr: none given
    const char* SeenLabel; // the label readers report; nullptr: none
    bool Mbr;
};

// Each row becomes one test named by its Name, so names must stay unique and use only letters,
// digits and underscores, as gtest requires of parameter names.
const SweepCase SweepCases[] = {
    // FAT12/16: the smallest volume, the FAT12/FAT16 border, every default band edge, the FAT16 limit.
    {"Fat_OneCluster", "fat", 35 * 512, 0, 512, nullptr, nullptr, false},
    {"Fat_1MiB", "fat", 1 * MiB, 0, 512, "Test", "Test", false},
    {"Fat_JustBelowTheTypeBorder", "fat", 4120 * 512, 0, 512, "Near", "Near", false},
    {"Fat_BetweenTheTypes", "fat", 4134 * 512, 0, 512, nullptr, nullptr, false},
    {"Fat_JustAboveTheTypeBorder", "fat", 4140 * 512, 0, 512, nullptr, nullptr, false},
    {"Fat_16MiB", "fat", 16 * MiB, 0, 512, "ELEVENCHARS", "ELEVENCHARS", false},
    {"Fat_32MiB", "fat", 32 * MiB, 0, 512, nullptr, nullptr, false},
    {"Fat_32MiBAndOneSector", "fat", 32 * MiB + 512, 0, 512, nullptr, nullptr, false},
    {"Fat_64MiB", "fat", 64 * MiB, 0, 512, "my.disk", "my_disk", false},
    {"Fat_100MiB", "fat", 100 * MiB, 0, 512, "lower case", "lower case", false},
    {"Fat_128MiB", "fat", 128 * MiB, 0, 512, nullptr, nullptr, false},
    {"Fat_256MiB", "fat", 256 * MiB, 0, 512, nullptr, nullptr, false},
    {"Fat_512MiB", "fat", 512 * MiB, 0, 512, nullptr, nullptr, false},
    {"Fat_1GiB", "fat", 1 * GiB, 0, 512, "GIG", "GIG", false},
    {"Fat_1GiBAndOneSector", "fat", 1 * GiB + 512, 0, 512, nullptr, nullptr, false},
    {"Fat_2GiB", "fat", 2 * GiB, 0, 512, "TWO", "TWO", false},
    {"Fat_512ByteClustersLargest", "fat", 32 * MiB, 512, 512, nullptr, nullptr, false},
    {"Fat_2KiBClusters", "fat", 4 * MiB, 2 * KiB, 512, nullptr, nullptr, false},
    {"Fat_4KiBClusters", "fat", 16 * MiB, 4 * KiB, 512, nullptr, nullptr, false},
    {"Fat_64KiBClusters", "fat", 2 * GiB, 64 * KiB, 512, nullptr, nullptr, false},
    {"Fat_4096ByteSectors", "fat", 64 * MiB, 4 * KiB, 4096, "BIG", "BIG", false},
    // FAT32: the smallest, the band edges, the sizes whose FAT came out one entry short, large volumes.
    {"Fat32_33MiB", "fat32", 33 * MiB, 0, 512, "Test", "Test", false},
    {"Fat32_64MiB", "fat32", 64 * MiB, 0, 512, nullptr, nullptr, false},
    {"Fat32_129MiB", "fat32", 129 * MiB, 0, 512, nullptr, nullptr, false},
    {"Fat32_256MiB", "fat32", 256 * MiB, 0, 512, "a*b?c", "a_b_c", false},
    {"Fat32_1GiB", "fat32", 1 * GiB, 0, 512, nullptr, nullptr, false},
    {"Fat32_3GiB", "fat32", 3 * GiB, 0, 512, "THREE", "THREE", false},
    {"Fat32_8GiB", "fat32", 8 * GiB, 0, 512, nullptr, nullptr, false},
    {"Fat32_8GiBAndOneSector", "fat32", 8 * GiB + 512, 0, 512, nullptr, nullptr, false},
    {"Fat32_16GiB", "fat32", 16 * GiB, 0, 512, nullptr, nullptr, false},
    {"Fat32_20GiB", "fat32", 20 * GiB, 0, 512, nullptr, nullptr, false},
    {"Fat32_28GiB", "fat32", 28 * GiB, 0, 512, nullptr, nullptr, false},
    {"Fat32_256GiB", "fat32", 256 * GiB, 0, 512, "HUGE", "HUGE", false},
    {"Fat32_512ByteClusters", "fat32", 2 * GiB, 512, 512, nullptr, nullptr, false},
    {"Fat32_64KiBClusters", "fat32", 8 * GiB, 64 * KiB, 512, nullptr, nullptr, false},
    {"Fat32_4096ByteSectors", "fat32", 4 * GiB, 4 * KiB, 4096, nullptr, nullptr, false},
    // exFAT: the smallest, the band edges, small and large clusters, the smallest heap, 4 KiB sectors.
    {"ExFat_1MiB", "exfat", 1 * MiB, 0, 512, "Test", "Test", false},
    {"ExFat_1MiBAndOneSector", "exfat", 1 * MiB + 512, 0, 512, nullptr, nullptr, false},
    {"ExFat_64MiB", "exfat", 64 * MiB, 0, 512, "a:b*c", "a_b_c", false},
    {"ExFat_256MiB", "exfat", 256 * MiB, 0, 512, nullptr, nullptr, false},
    {"ExFat_256MiBAndOneSector", "exfat", 256 * MiB + 512, 0, 512, "Eleven char", "Eleven char", false},
    {"ExFat_3GiB", "exfat", 3 * GiB, 0, 512, nullptr, nullptr, false},
    {"ExFat_32GiBAndOneSector", "exfat", 32 * GiB + 512, 0, 512, nullptr, nullptr, false},
    {"ExFat_300GiB", "exfat", 300 * GiB, 0, 512, "HUGE", "HUGE", false},
    {"ExFat_512ByteClusters", "exfat", 1 * GiB, 512, 512, nullptr, nullptr, false},
    {"ExFat_32MiBClusters", "exfat", 1 * GiB, 32 * MiB, 512, nullptr, nullptr, false},
    {"ExFat_SmallestHeap", "exfat", 64 * MiB, 16 * MiB, 512, nullptr, nullptr, false},
    {"ExFat_4096ByteSectors", "exfat", 1 * MiB, 0, 4096, nullptr, nullptr, false},
    {"ExFat_4096ByteSectorsAboveTheFirstBand", "exfat", 256 * MiB + 4096, 0, 4096, nullptr, nullptr, false},
    // A partitioned disk: the master boot record, then the file system from the second sector.
    {"Mbr_Fat", "fat", 64 * MiB, 0, 512, "PART", "PART", true},
    {"Mbr_Fat32", "fat32", 100 * MiB, 0, 512, "PART", "PART", true},
    {"Mbr_ExFat", "exfat", 64 * MiB, 0, 512, "PART", "PART", true},
    {"Mbr_ExFat4096ByteSectors", "exfat", 64 * MiB, 0, 4096, nullptr, nullptr, true},
};

// Returns the rest of the first line that starts with prefix (rfind at position 0 tests only the
// start). When no line matches it returns an empty string, which Digits reads as 0.
std::string LineWith(const std::string& output, const std::string& prefix) {
    for (const std::string& line : Lines(output)) {
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    return {};
}

// Joins every decimal digit in the text and skips everything else, so "1 048 576 bytes" gives
// 1048576 but "12 of 34" gives 1234. The line passed in must therefore hold only the one number's
// digits.
uint64_t Digits(const std::string& text) {
    uint64_t value = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') value = value * 10 + (uint64_t)(c - '0');
    }
    return value;
}

// -p probes the file itself, and -o export prints KEY=value lines for ParseExport. A null version
// skips the VERSION check. A null label requires that no LABEL key exist at all, not merely an
// empty one.
void ExpectBlkid(const std::string& volume, const char* type, const char* version, const char* label) {
    CommandResult blkid = RunCommand("blkid -p -o export " + Quote(volume));
    ASSERT_EQ(blkid.ExitCode, 0) << blkid.Output;
    auto values = ParseExport(blkid.Output);
    EXPECT_EQ(values["TYPE"], type) << blkid.Output;
    if (version) {
        EXPECT_EQ(values["VERSION"], version) << blkid.Output;
    }
    if (label) {
        EXPECT_EQ(values["LABEL"], label) << blkid.Output;
    } else {
        EXPECT_EQ(values.count("LABEL"), 0u) << blkid.Output;
    }
}

void CheckFatVolume(const SweepCase& c, const std::string& volume, uint64_t length) {
    FatLayout layout;
    bool fat32 = std::string(c.FileSystem) == "fat32";
    // Recomputed from the same sector size, cluster size and length mkimage received, so the
    // expected cluster count comes from the library's own arithmetic. With an MBR, length already
    // excludes the boot record's sector.
    NTSTATUS planned = fat32 ? ComputeFat32Layout(c.SectorSize, c.ClusterSize, length, &layout)
                             : ComputeFat16Layout(c.SectorSize, c.ClusterSize, length, &layout);
    ASSERT_EQ(planned, STATUS_SUCCESS);
    // Clusters in use on a fresh volume: FAT32's root directory takes one, while FAT12/16 keeps
    // its root outside the cluster area.
    uint32_t used = fat32 ? 1 : 0; // the FAT32 root directory's cluster

    // -n checks without writing. A clean volume gives exactly two lines, the second ending in ",
    // used/total clusters". For FAT32 with 1000 clusters that summary is " 1/1000 clusters".
    CommandResult fsck = RunCommand("fsck.fat -n " + Quote(volume));
    EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;
    auto lines = Lines(fsck.Output);
    ASSERT_EQ(lines.size(), 2u) << "fsck.fat had more to say:\n" << fsck.Output;
    std::string summary = lines[1].substr(lines[1].find(',') + 1);
    EXPECT_EQ(summary, " " + std::to_string(used) + "/" + std::to_string(layout.ClusterCount) + " clusters");

    // MTOOLS_SKIP_CHECK=1 keeps mtools from refusing the image on its own sanity checks; "::"
    // lists the root of the image given by -i.
    CommandResult mdir = RunCommand("MTOOLS_SKIP_CHECK=1 mdir -i " + Quote(volume) + " ::");
    EXPECT_EQ(mdir.ExitCode, 0) << mdir.Output;
    if (c.SeenLabel) {
        EXPECT_NE(mdir.Output.find(std::string(" Volume in drive : is ") + c.SeenLabel), std::string::npos)
            << mdir.Output;
    } else {
        EXPECT_NE(mdir.Output.find(" Volume in drive : has no label"), std::string::npos) << mdir.Output;
    }
    uint64_t clusterSize = (uint64_t)layout.SectorsPerCluster * layout.SectorSize;
    // The free-space line starts with six spaces. Its digits must equal the free clusters' bytes:
    // 1000 clusters with 1 used at 4096 bytes give 4091904.
    EXPECT_EQ(Digits(LineWith(mdir.Output, "      ")), (layout.ClusterCount - used) * clusterSize) << mdir.Output;

    const char* version = layout.FatBits == 12 ? "FAT12" : layout.FatBits == 16 ? "FAT16" : "FAT32";
    ExpectBlkid(volume, "vfat", version, c.SeenLabel);
}

void CheckExFatVolume(const SweepCase& c, const std::string& volume, uint64_t length) {
    ExFatLayout layout;
    ASSERT_EQ(ComputeExFatLayout(c.SectorSize, c.ClusterSize, length, &layout), STATUS_SUCCESS);

    CommandResult fsck = RunCommand("fsck.exfat -n " + Quote(volume));
    EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;
    // An exit code of 0 alone is not taken as enough; the output must also report the volume ":
    // clean.".
    EXPECT_NE(fsck.Output.find(": clean."), std::string::npos) << fsck.Output;

    CommandResult dump = RunCommand("dump.exfat " + Quote(volume));
    EXPECT_EQ(dump.ExitCode, 0) << dump.Output;
    // Cluster count, root cluster and free clusters as dump.exfat prints them must equal the
    // layout's values, free being ClusterCount - UsedClusters.
    EXPECT_EQ(Digits(LineWith(dump.Output, "Cluster Count:")), layout.ClusterCount) << dump.Output;
    EXPECT_EQ(Digits(LineWith(dump.Output, "Root Cluster (cluster offset):")), layout.RootCluster) << dump.Output;
    EXPECT_EQ(Digits(LineWith(dump.Output, "Free Clusters:")), layout.ClusterCount - layout.UsedClusters)
        << dump.Output;
    // The Sleuth Kit opens a volume only when its bitmap has exactly one bit for each cluster of the heap.
    CommandResult fls = RunCommand("fls -f exfat " + Quote(volume));
    EXPECT_EQ(fls.ExitCode, 0) << fls.Output;
    EXPECT_NE(fls.Output.find("$ALLOC_BITMAP"), std::string::npos) << fls.Output;

    ExpectBlkid(volume, "exfat", "1.0", c.SeenLabel);
}

// The partition's bytes copied out (holes stay holes), since fsck has no offset option.
std::string ExtractPartition(const SweepCase& c, const std::string& disk, const TemporaryFolder& folder) {
    // A block size equal to the sector size with skip=1 drops exactly the boot record's sector.
    // conv=sparse seeks over all-zero blocks instead of writing them, so the copy stays small.
    std::string partition = folder.File("partition.img");
    CommandResult dd = RunCommand("dd if=" + Quote(disk) + " of=" + Quote(partition) +
                                  " bs=" + std::to_string(c.SectorSize) + " skip=1 conv=sparse status=none");
    EXPECT_EQ(dd.ExitCode, 0) << dd.Output;
    return partition;
}

void CheckMasterBootRecord(const SweepCase& c, const std::string& disk) {
    CommandResult sfdisk = RunCommand("sfdisk -d " + Quote(disk));
    ASSERT_EQ(sfdisk.ExitCode, 0) << sfdisk.Output;
    EXPECT_NE(sfdisk.Output.find("label: dos"), std::string::npos) << sfdisk.Output;
    std::string entry = LineWith(sfdisk.Output, disk + "1 : ");
    // The single partition runs from sector 1 to the end. For Mbr_Fat, 64 MiB / 512 = 131072
    // sectors, so the expected size is 131071. Fields are padded to width 12 as in sfdisk's dump.
    uint64_t sectors = c.Size / c.SectorSize - 1;
    char expected[128];
    std::snprintf(expected, sizeof expected, "start=%12u, size=%12llu, type=7", 1u, (unsigned long long)sectors);
    // With 4096-byte sectors only the entry's presence is checked, not its numbers.
    if (c.SectorSize == 512) {
        EXPECT_EQ(entry, expected) << sfdisk.Output;
    } else {
        EXPECT_FALSE(entry.empty()) << sfdisk.Output;
    }
    CommandResult blkid = RunCommand("blkid -p -o export " + Quote(disk));
    EXPECT_EQ(ParseExport(blkid.Output)["PTTYPE"], "dos") << blkid.Output;
}

class CheckerSweepTest : public ::testing::TestWithParam<SweepCase> {};

TEST_P(CheckerSweepTest, CheckersAcceptTheVolume) {
    RequireCheckers();
    const SweepCase& c = GetParam();
    TemporaryFolder folder;
    std::string image = folder.File("volume.img");
    // Sizes go as plain byte counts. A zero ClusterSize or a null Label leaves that option out, so
    // mkimage uses its default. Labels are quoted because some hold spaces, "*" or "?".
    std::string command = OwnProgram(MKIMAGE_PATH) + " --fs " + c.FileSystem + " --size " + std::to_string(c.Size) +
                          " --sector " + std::to_string(c.SectorSize);
    if (c.ClusterSize) command += " --cluster " + std::to_string(c.ClusterSize);
    if (c.Label) command += std::string(" --label ") + Quote(c.Label);
    if (c.Mbr) command += " --mbr";
    CommandResult made = RunCommand(command + " " + Quote(image));
    ASSERT_EQ(made.ExitCode, 0) << made.Output;
    EXPECT_EQ(made.Output, "");

    struct stat info;
    ASSERT_EQ(stat(image.c_str(), &info), 0);
    // The file must have exactly the requested size but at most 4 MiB of allocated blocks
    // (st_blocks counts 512-byte units), so even the 300 GiB case must be written sparse.
    EXPECT_EQ((uint64_t)info.st_size, c.Size);
    EXPECT_LE((uint64_t)info.st_blocks * 512, 4 * MiB) << "the image is not sparse";

    // Without an MBR the image is the volume. With one, the partition is checked as a separate
    // file one sector shorter.
    std::string volume = image;
    uint64_t length = c.Size;
    if (c.Mbr) {
        CheckMasterBootRecord(c, image);
        volume = ExtractPartition(c, image, folder);
        length -= c.SectorSize;
    }
    if (std::string(c.FileSystem) == "exfat") {
        CheckExFatVolume(c, volume, length);
    } else {
        CheckFatVolume(c, volume, length);
        if (c.Mbr) {
            // mtools can also read the partition in place: "@@" followed by a byte offset, here
            // one sector, points it into the whole disk.
            CommandResult mdir =
                RunCommand("MTOOLS_SKIP_CHECK=1 mdir -i " + Quote(image) + "@@" + std::to_string(c.SectorSize) + " ::");
            EXPECT_EQ(mdir.ExitCode, 0) << mdir.Output;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sweep, CheckerSweepTest, ::testing::ValuesIn(SweepCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ExitCode is 0 for success, 1 for a refusal that prints its status in hex, and 2 for a usage
// error. Output is matched as a prefix, and an empty Output demands no output at all.
struct CommandLine {
    const char* Name;
    const char* Arguments; // FILE is appended
    int ExitCode;
    const char* Output; // expected at the start of the output
};

// Sizes take K, M and G suffixes as well as plain bytes; "12Q" has an unknown suffix and so is a
// usage error, not a refusal.
const CommandLine CommandLines[] = {
    {"Success", "--fs fat --size 1M", 0, ""},
    {"SizeSuffixes", "--fs exfat --size 1024K --cluster 4K --label X", 0, ""},
    {"RefusedSize", "--fs fat --size 3G", 1, "0xC000000D\n"},
    {"RefusedFat32Size", "--fs fat32 --size 16M", 1, "0xC000000D\n"},
    // Just above a band edge the larger default cluster leaves fewer than 65536 clusters.
    {"RefusedFat32AboveBandEdge", "--fs fat32 --size 134218240", 1, "0xC000000D\n"},
    {"RefusedCluster", "--fs exfat --size 100M --cluster 32M", 1, "0xC000000D\n"},
    {"RefusedLabel", "--fs fat --size 1M --label TWELVE_CHARS", 1, "0xC000000D\n"},
    {"RefusedSectorForDefault", "--fs fat --size 1M --sector 1024", 1, "0xC0380015\n"},
    {"RefusedMbr", "--fs fat --size 1K --sector 512 --mbr", 1, "0xC000000D\n"},
    {"RefusedNtfsSize", "--fs ntfs --size 4M", 1, "0xC000000D\n"},
    {"NoFileSystem", "--size 1M", 2, "usage: mkimage"},
    {"UnknownFileSystem", "--fs hpfs --size 1M", 2, "usage: mkimage"},
    {"BadSize", "--fs fat --size 12Q", 2, "usage: mkimage"},
    {"UnknownOption", "--fs fat --size 1M --fast", 2, "usage: mkimage"},
    {"MissingValue", "--fs fat --size", 2, "usage: mkimage"},
};

class MkimageCommandLineTest : public ::testing::TestWithParam<CommandLine> {};

TEST_P(MkimageCommandLineTest, ExitCodeAndOutput) {
    const CommandLine& line = GetParam();
    TemporaryFolder folder;
    std::string image = folder.File("out.img");
    // A file already there is replaced only by a finished volume; a refusal leaves it as it was.
    const std::string previous = "previous contents";
    // The target is seeded first, so the test can tell whether a run replaced it.
    std::ofstream(image, std::ios::binary) << previous;
    CommandResult result = RunCommand(OwnProgram(MKIMAGE_PATH) + " " + line.Arguments + " " + Quote(image));
    EXPECT_EQ(result.ExitCode, line.ExitCode) << result.Output;
    if (*line.Output == 0) {
        EXPECT_EQ(result.Output, "");
    } else {
        EXPECT_EQ(result.Output.rfind(line.Output, 0), 0u) << result.Output;
    }
    const std::string contents = FileContents(image);
    if (line.ExitCode == 0) {
        // A successful run must have replaced the 17-byte seed with something larger. A failed run
        // must leave the seed intact, byte for byte.
        EXPECT_GT(contents.size(), previous.size());
    } else {
        EXPECT_EQ(contents, previous);
    }
    size_t entries = 0;
    // Only regular files count. The image must be the single one, so any working file left behind
    // would make two.
    for (auto& entry : std::filesystem::directory_iterator(folder.Path())) entries += entry.is_regular_file();
    EXPECT_EQ(entries, 1u) << "no temporary file is left beside the image";
}

TEST(MkimageCommandLineTest, MissingFileIsUsage) {
    // With no FILE argument mkimage exits with 2 and its usage text.
    CommandResult result = RunCommand(OwnProgram(MKIMAGE_PATH) + " --fs fat --size 1M");
    EXPECT_EQ(result.ExitCode, 2);
    EXPECT_EQ(result.Output.rfind("usage: mkimage", 0), 0u) << result.Output;
}

INSTANTIATE_TEST_SUITE_P(Mkimage, MkimageCommandLineTest, ::testing::ValuesIn(CommandLines),
                         [](const auto& info) { return std::string(info.param.Name); });

std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, size_t length) {
    std::ifstream in(path, std::ios::binary);
    in.seekg((std::streamoff)offset);
    // The vector starts zeroed, so bytes past the file's end, or after a failed read, come back as
    // 0.
    std::vector<uint8_t> bytes(length);
    in.read(reinterpret_cast<char*>(bytes.data()), (std::streamsize)length);
    return bytes;
}

uint32_t LittleEndian(const std::vector<uint8_t>& bytes, size_t at, size_t size) {
    uint32_t value = 0;
    // Reads size bytes, at most 4, least significant first: bytes 00 10 give 0x1000.
    for (size_t i = 0; i < size; i++) value |= (uint32_t)bytes[at + i] << (8 * i);
    return value;
}

// Our up-case table is the one mkfs.exfat writes, byte for byte.
TEST(ExFatUpcaseTableTest, MatchesTheTableMkfsExfatWrites) {
    RequireCheckers();
    TemporaryFolder folder;
    std::string image = folder.File("reference.img");
    ASSERT_EQ(RunCommand("truncate -s 8M " + Quote(image)).ExitCode, 0);
    CommandResult made = RunCommand("mkfs.exfat " + Quote(image));
    ASSERT_EQ(made.ExitCode, 0) << made.Output;

    // Boot sector fields: byte 0x6C is log2 of the sector size, 0x6D log2 of sectors per cluster,
    // 0x58 the cluster heap's start in sectors, and 0x60 the root directory's first cluster.
    auto boot = ReadBytes(image, 0, 512);
    uint32_t sectorSize = 1u << boot[0x6C];
    uint32_t clusterSize = sectorSize << boot[0x6D];
    uint64_t heap = (uint64_t)LittleEndian(boot, 0x58, 4) * sectorSize;
    // Heap clusters are numbered from 2. With the heap at byte 1048576 and 4096-byte clusters,
    // cluster 5 starts at 1048576 + 3 × 4096 = 1060864.
    auto clusterOffset = [&](uint32_t cluster) { return heap + (uint64_t)(cluster - 2) * clusterSize; };
    auto root = ReadBytes(image, clusterOffset(LittleEndian(boot, 0x60, 4)), clusterSize);
    // Walks only the root's first cluster in 32-byte entries, stopping at a zero type byte, and
    // looks for type 0x82, the up-case table entry.
    for (size_t entry = 0; entry < root.size() && root[entry] != 0; entry += 32) {
        if (root[entry] != 0x82) continue;
        // In that entry, bytes 24 to 27 hold the data length, 4 to 7 the table checksum and 20 to
        // 23 the first cluster. The length must match before the table is read.
        ASSERT_EQ(LittleEndian(root, entry + 24, 4), (uint32_t)EXFAT_UPCASE_TABLE_BYTES);
        EXPECT_EQ(LittleEndian(root, entry + 4, 4), EXFAT_UPCASE_TABLE_CHECKSUM);
        auto table = ReadBytes(image, clusterOffset(LittleEndian(root, entry + 20, 4)), EXFAT_UPCASE_TABLE_BYTES);
        // Each 16-bit entry is compared; the ASSERT stops at the first difference and names its
        // index.
        for (uint32_t i = 0; i < EXFAT_UPCASE_TABLE_ENTRIES; i++) {
            ASSERT_EQ(LittleEndian(table, i * 2, 2), ExFatUpcaseTable[i]) << "entry " << i;
        }
        return;
    }
    // Reached only when no 0x82 entry appeared before the directory's end or the cluster's end.
    FAIL() << "mkfs.exfat wrote no up-case table entry";
}

} // namespace
