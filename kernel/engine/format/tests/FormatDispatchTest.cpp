// The FileSystem word: which formatter runs, with which cluster size, and what is refused untouched.
#include "FormatDispatch.h"
#include "CheckerTools.h"
#include "FatLayout.h"
#include "FatReader.h"
#include "FormatTestSupport.h"

#include <fstream>

namespace {

using DispatchTest = FormatterTest;

// Pairs a FileSystem word the dispatcher must refuse with the status it must return.
struct RefusedWord {
    ULONG FileSystem;
    NTSTATUS Expected;
};

TEST_F(DispatchTest, RefusedWordsWriteNothing) {
    const RefusedWord words[] = {
        {0x00000005, STATUS_INVALID_PARAMETER}, {0xFFFF0001, STATUS_INVALID_PARAMETER},
        {0x00200001, STATUS_INVALID_PARAMETER}, {0x00110003, STATUS_INVALID_PARAMETER},
        {0x00080003, STATUS_INVALID_PARAMETER},
    };
    for (const RefusedWord& word : words) {
        SCOPED_TRACE(::testing::Message() << std::hex << word.FileSystem);
        MemoryStore store(16 * MiB);
        SectorWriterContext context = store.Context();
        // For each refused word the status must match and the store must see no transfer at all.
        EXPECT_EQ(FormatStoreRange(&context, 512, word.FileSystem, nullptr), word.Expected);
        EXPECT_TRUE(store.Transfers().empty());
    }
}

TEST_F(DispatchTest, NoFileSystemClearsOnlyTheRangesFirstSector) {
    MemoryStore store(4 * MiB);
    store.Fill(0, 3 * MiB, 0xAB);
    SectorWriterContext context = store.Context(1 * MiB, 2 * MiB);
    // The range starts at 1 MiB. Only its first 512 bytes are zeroed, and the 0xAB bytes on either
    // side must survive with exactly one write.
    ASSERT_EQ(FormatStoreRange(&context, 512, FILE_SYSTEM_NONE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(store.Bytes(1 * MiB, 512), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(store.Byte(1 * MiB - 1), 0xAB);
    EXPECT_EQ(store.Byte(1 * MiB + 512), 0xAB);
    EXPECT_EQ(store.WriteCount(), 1u);
}

TEST_F(DispatchTest, NoFileSystemOnAnEmptyRangeWritesNothing) {
    MemoryStore store(1 * MiB);
    SectorWriterContext context = store.Context(4096, 0);
    // The length is set to zero explicitly, on top of the constructor argument.
    context.RangeLength = 0;
    EXPECT_EQ(FormatStoreRange(&context, 512, FILE_SYSTEM_NONE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(FormatStoreRange(&context, 0, FILE_SYSTEM_NONE, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(store.Transfers().empty());
    SectorWriterContext whole = store.Context();
    EXPECT_EQ(FormatStoreRange(&whole, 0, FILE_SYSTEM_NONE, nullptr), STATUS_INVALID_PARAMETER);
}

// The check made before a store is cleared refuses exactly what the formatters refuse before their first
// write, with the same status, and lets through what they write: over every file system, sizes around
// their smallest ranges, cluster sizes that some refuse, and labels around each one's longest.
TEST_F(DispatchTest, CheckRefusesWhatTheFormatterRefuses) {
    const ULONG codes[] = {FILE_SYSTEM_NONE, FILE_SYSTEM_FAT, FILE_SYSTEM_FAT32, FILE_SYSTEM_NTFS, FILE_SYSTEM_EXFAT};
    // The shift is log2 of the cluster size and 0 means the default, so 9, 16 and 22 ask for 512
    // bytes, 64 KiB and 4 MiB.
    const ULONG clusterShifts[] = {0, 9, 16, 22};
    const uint64_t lengths[] = {1024, 1 * MiB, 6 * MiB, 40 * MiB};
    const std::string eleven(11, 'E'), twelve(12, 'T'), thirtyTwo(32, 'N'), thirtyThree(33, 'N');
    const char* const labels[] = {nullptr, eleven.c_str(), twelve.c_str(), thirtyTwo.c_str(), thirtyThree.c_str()};
    size_t refused = 0;
    for (ULONG code : codes) {
        for (ULONG shift : clusterShifts) {
            for (uint64_t length : lengths) {
                for (const char* label : labels) {
                    // The grid covers 5 codes by 4 shifts by 4 lengths by 5 labels, or 400 words
                    // in all. Each one gets a fresh store.
                    ULONG word = MAKE_FILE_SYSTEM_WORD(code, shift);
                    SCOPED_TRACE(::testing::Message() << std::hex << word << std::dec << " length " << length
                                                      << " label " << (label ? label : "(none)"));
                    MemoryStore store(length);
                    SectorWriterContext context = store.Context();
                    // The check runs without a store and must return exactly what the format
                    // returns.
                    NTSTATUS checked = CheckStoreRangeFormat(512, word, length, label);
                    NTSTATUS formatted = FormatStoreRange(&context, 512, word, label);
                    EXPECT_EQ(checked, formatted);
                    if (!NT_SUCCESS(checked)) {
                        refused++;
                        EXPECT_EQ(store.WriteCount(), 0u);
                    }
                }
            }
        }
    }
    // At least one refusal must occur, so the grid is known to reach the refusal paths.
    EXPECT_GT(refused, 0u);
}

struct Dispatched {
    const char* Name;
    ULONG FileSystem;
    uint64_t Length;
    uint32_t ExpectedFatBits; // 0: exFAT
    uint32_t ExpectedClusterSize;
};

class DispatchedTest : public FormatterTest, public ::testing::WithParamInterface<Dispatched> {};

TEST_P(DispatchedTest, WritesTheFileSystemNamed) {
    const Dispatched& example = GetParam();
    MemoryStore store(example.Length);
    SectorWriterContext context = store.Context();
    ASSERT_EQ(FormatStoreRange(&context, 512, example.FileSystem, "VOLUME"), STATUS_SUCCESS);
    if (example.ExpectedFatBits == 0) {
        EXPECT_EQ(Text(store.Bytes(3, 8)), "EXFAT   ");
        // With 512-byte sectors, the cluster size is 512 shifted by the sectors-per-cluster shift.
        EXPECT_EQ(512u << store.Byte(0x6D), example.ExpectedClusterSize);
        return;
    }
    FatVolumeView volume = ReadFatVolume(store);
    EXPECT_EQ(volume.FatBits, example.ExpectedFatBits);
    EXPECT_EQ(volume.SectorsPerCluster * 512, example.ExpectedClusterSize);
    EXPECT_EQ(volume.BootLabel, "VOLUME     ");
}

// FAT32 refuses 16 MiB with 4 KiB clusters, so that case becomes FAT16 and keeps its 4096-byte
// clusters. For the FAT12 case, 4 MiB in 2 KiB clusters gives about 2048 clusters, which is below
// 4085.
const Dispatched DispatchedExamples[] = {
    {"Fat16Default", MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_FAT, 0), 16 * MiB, 16, 512},
    {"Fat12With2KiBClusters", MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_FAT, 11), 4 * MiB, 12, 2048},
    {"Fat32Default", MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_FAT32, 0), 33 * MiB, 32, 512},
    {"Fat32RefusedFallsBackToFat16", MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_FAT32, 12), 16 * MiB, 16, 4096},
    {"ExFatDefault", MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_EXFAT, 0), 16 * MiB, 0, 4096},
    {"ExFatWith8KiBClusters", MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_EXFAT, 13), 16 * MiB, 0, 8192},
};

INSTANTIATE_TEST_SUITE_P(Dispatch, DispatchedTest, ::testing::ValuesIn(DispatchedExamples),
                         [](const auto& info) { return std::string(info.param.Name); });

// A FAT32 format that fails part-way returns the failure and writes nothing after it: no FAT12/16 volume
// over the FAT32 structures already written. The writes, in order: the zeroed system area, the boot sector
// and its backup, FSInfo and its backup, the first sector of each FAT, the label entry.
TEST_F(DispatchTest, Fat32WriteFailureIsTheFormatsResult) {
    const uint64_t length = 64 * MiB;
    FatLayout layout;
    // The layout gives the size of the system area that the format zeroes.
    ASSERT_EQ(ComputeFat32Layout(512, 0, length, &layout), STATUS_SUCCESS);
    // The system area is zeroed in runs of several sectors; after the runs come the six records and the label.
    size_t zeroRuns = 0;
    {
        // A clean run gives the total write count. Taking away the seven records leaves the number
        // of zero runs.
        MemoryStore store(length);
        SectorWriterContext context = store.Context();
        ASSERT_EQ(FormatStoreRange(&context, 512, FILE_SYSTEM_FAT32, "FAILING"), STATUS_SUCCESS);
        ASSERT_GT(store.WriteCount(), 7u);
        zeroRuns = store.WriteCount() - 7;
    }
    // The system area, in sectors, is the reserved sectors, both FATs and the root's first
    // cluster.
    const size_t systemArea = layout.ReservedSectors + 2 * layout.FatSectors + layout.SectorsPerCluster;
    // Fewer runs than sectors / 16 means the runs average more than sixteen sectors each.
    EXPECT_LT(zeroRuns, systemArea / 16) << "the system area is zeroed in long runs, not sector by sector";
    struct FailurePoint {
        const char* Name;
        size_t Write; // 0-based
    };
    const FailurePoint points[] = {
        {"first zero run", 0},
        {"zero run in the FATs", zeroRuns / 2},
        {"last zero run", zeroRuns - 1},
        {"boot sector", zeroRuns},
        {"backup boot sector", zeroRuns + 1},
        {"FSInfo", zeroRuns + 2},
        {"backup FSInfo", zeroRuns + 3},
        {"first FAT", zeroRuns + 4},
        {"second FAT", zeroRuns + 5},
        {"label entry", zeroRuns + 6},
    };
    for (const FailurePoint& point : points) {
        SCOPED_TRACE(point.Name);
        MemoryStore store(length);
        store.FailTransfer(point.Write, STATUS_DEVICE_DATA_ERROR);
        SectorWriterContext context = store.Context();
        EXPECT_EQ(FormatStoreRange(&context, 512, FILE_SYSTEM_FAT32, "FAILING"), STATUS_DEVICE_DATA_ERROR);
        // The count includes the failing write itself, so a failure at write n leaves n + 1
        // writes.
        EXPECT_EQ(store.WriteCount(), point.Write + 1) << "nothing is written after the failure";
    }
}

// Ranges that FAT32 refuses become FAT12/16 volumes that fsck.fat finds clean; a failing FAT12/16 write is
// then the result.
TEST_F(DispatchTest, RangesFat32RefusesBecomeSoundFat16Volumes) {
    // The test fails here if fsck.fat or any other checker is missing.
    RequireCheckers();
    struct Refused {
        const char* Name;
        ULONG FileSystem;
        uint64_t Length;
        uint32_t ClusterSize;
    };
    const Refused ranges[] = {
        {"32 MiB, default clusters: too few", MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_FAT32, 0), 32 * MiB, 512},
        {"16 MiB, 4 KiB clusters: too small", MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_FAT32, 12), 16 * MiB, 4096},
    };
    TemporaryFolder folder;
    for (const Refused& range : ranges) {
        SCOPED_TRACE(range.Name);
        MemoryStore store(range.Length);
        SectorWriterContext context = store.Context();
        ASSERT_EQ(FormatStoreRange(&context, 512, range.FileSystem, "FALLBACK"), STATUS_SUCCESS);
        FatVolumeView volume = ReadFatVolume(store);
        EXPECT_EQ(volume.FatBits, 16u);
        EXPECT_EQ(volume.SectorsPerCluster * 512, range.ClusterSize);
        std::string image = folder.File("fallback.img");
        {
            std::vector<uint8_t> bytes = store.Bytes(0, range.Length);
            // The stream is a temporary, so the image is closed and flushed before fsck.fat reads
            // it.
            std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        // With -n, fsck.fat only checks, and exit code 0 means it found no problems.
        CommandResult fsck = RunCommand("fsck.fat -n " + Quote(image));
        EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;

        MemoryStore failing(range.Length);
        // The second write fails during the FAT12/16 format that follows FAT32's refusal, and that
        // failure must be what the dispatcher returns.
        failing.FailTransfer(1, STATUS_DEVICE_DATA_ERROR);
        SectorWriterContext failingContext = failing.Context();
        EXPECT_EQ(FormatStoreRange(&failingContext, 512, range.FileSystem, "FALLBACK"), STATUS_DEVICE_DATA_ERROR);
    }
}

TEST_F(DispatchTest, Fat32AndFat16BothRefusingGivesFat16sStatus) {
    MemoryStore store(4 * GiB);
    SectorWriterContext context = store.Context();
    // With shift 17 both formatters refuse 4 GiB. The result is FAT16's status, and nothing is
    // written.
    EXPECT_EQ(FormatStoreRange(&context, 512, MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_FAT32, 17), nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(store.Transfers().empty());
}

} // namespace
