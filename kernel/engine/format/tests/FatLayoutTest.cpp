// FAT volumes written into memory, read back field by field: the worked examples, the structures of a
// fresh volume, and a sweep over sizes checked against the rules readers apply.
#include "FatFormatter.h"
#include "FatReader.h"
#include "FormatTestSupport.h"

#include <random>

namespace {

enum class Fat { Fat16, Fat32 };

// FormatFat16 is asked for a FAT12/16 volume, and the worked examples show it writes FAT12 when
// the cluster count is small. The FAT formatters take the context itself rather than its writer
// routine.
NTSTATUS Format(Fat kind, MemoryStore& store, uint32_t sectorSize, uint32_t clusterSize, uint64_t length,
                const char* label) {
    SectorWriterContext context = store.Context(0, length);
    return kind == Fat::Fat16 ? FormatFat16(sectorSize, clusterSize, &context, length, label)
                              : FormatFat32(sectorSize, clusterSize, &context, length, label);
}

// ClusterSize 0 asks for the default. FatBits and ClusterCount are the values ReadFatVolume
// derives, not fields stored on disk.
struct WorkedExample {
    const char* Name;
    Fat Kind;
    uint32_t ClusterSize;
    uint64_t Length;
    uint32_t FatBits;
    uint32_t SectorsPerCluster;
    uint32_t FatSectors;
    uint32_t ClusterCount;
};

// The sizes worked by hand, among them the ones whose FAT came out too small, whose cluster count broke
// the FAT16 limit, or whose type readers took for the other one.
const WorkedExample WorkedExamples[] = {
    {"Fat16_16MiB", Fat::Fat16, 0, 16 * MiB, 16, 1, 128, 32607},
    {"Fat12_1MiB", Fat::Fat16, 0, 1 * MiB, 12, 1, 6, 2009},
    {"Fat16_16MiB_4KiBClusters", Fat::Fat16, 4096, 16 * MiB, 16, 8, 16, 4089},
    {"Fat16_64MiB_FatHoldsEveryCluster", Fat::Fat16, 0, 64 * MiB, 16, 2, 256, 65391},
    {"Fat16_1GiB_AtMost65523Clusters", Fat::Fat16, 0, 1 * GiB, 16, 32, 352, 65523},
    {"Fat16_2GiB_32KiBClusters", Fat::Fat16, 0, 2 * GiB, 16, 64, 736, 65523},
    {"Fat12_Near2MiB_CountDecidesType", Fat::Fat16, 0, 4120 * 512, 12, 1, 12, 4075},
    {"Fat12_BetweenTheTypes_StaysFat12", Fat::Fat16, 0, 4134 * 512, 12, 1, 18, 4083},
    {"Fat32_33MiB", Fat::Fat32, 0, 33 * MiB, 32, 1, 520, 66512},
    {"Fat32_3GiB_FatHoldsEveryCluster", Fat::Fat32, 0, 3 * GiB, 32, 8, 6133, 784894},
};

class FatWorkedExampleTest : public FormatterTest, public ::testing::WithParamInterface<WorkedExample> {};

// Every example uses 512-byte sectors, so TotalSectors is the length divided by 512.
TEST_P(FatWorkedExampleTest, GeometryIsAsWorkedOut) {
    const WorkedExample& example = GetParam();
    MemoryStore store(example.Length);
    ASSERT_EQ(Format(example.Kind, store, 512, example.ClusterSize, example.Length, nullptr), STATUS_SUCCESS);

    FatVolumeView volume = ReadFatVolume(store);
    EXPECT_EQ(volume.TotalSectors, example.Length / 512);
    EXPECT_EQ(volume.SectorsPerCluster, example.SectorsPerCluster);
    // Traced for Fat16_16MiB: 32768 sectors minus 1 reserved, 128 FAT and 32 root directory
    // sectors leave 32607 one-sector clusters. Because 32607 is below 65525, the type is FAT16.
    EXPECT_EQ(volume.FatSectors, example.FatSectors);
    EXPECT_EQ(volume.ClusterCount, example.ClusterCount);
    EXPECT_EQ(volume.FatBits, example.FatBits);
    EXPECT_EQ(volume.TypeText, example.FatBits == 12 ? "FAT12   " : example.FatBits == 16 ? "FAT16   " : "FAT32   ");
    // The FAT needs an entry for every cluster plus the two reserved entries 0 and 1. For
    // Fat16_16MiB that means 128 * 512 * 8 / 16 = 32768 entries, which is at least 32609.
    EXPECT_GE(volume.FatEntryCapacity, volume.ClusterCount + 2ull);
}

INSTANTIATE_TEST_SUITE_P(Fat, FatWorkedExampleTest, ::testing::ValuesIn(WorkedExamples),
                         [](const auto& info) { return std::string(info.param.Name); });

using FatStructureTest = FormatterTest;

TEST_F(FatStructureTest, Fat16WritesBootSectorFirstFatSectorAndLabel) {
    MemoryStore store(16 * MiB);
    ASSERT_EQ(Format(Fat::Fat16, store, 512, 0, 16 * MiB, "DATA"), STATUS_SUCCESS);

    EXPECT_EQ(store.Bytes(0, 3), (std::vector<uint8_t>{0xEB, 0x3C, 0x90}));
    EXPECT_EQ(Text(store.Bytes(3, 8)), "MSWIN4.1");
    EXPECT_EQ(store.U16(0x0E), 1);  // reserved sectors
    EXPECT_EQ(store.Byte(0x10), 1); // one FAT
    EXPECT_EQ(store.U16(0x11), 512);
    // 32768 sectors fit the 16-bit total, so the 32-bit total at 0x20 must stay zero.
    EXPECT_EQ(store.U16(0x13), 32768);
    EXPECT_EQ(store.U32(0x20), 0u);
    EXPECT_EQ(store.Byte(0x15), 0xF8);
    // The 0x29 signature says the serial, label and type fields follow. The serial is checked
    // against the formatter's fixed value.
    EXPECT_EQ(store.Byte(0x26), 0x29);
    EXPECT_EQ(store.U32(0x27), 0x12345678u);
    // The label is padded with spaces to eleven bytes.
    EXPECT_EQ(Text(store.Bytes(0x2B, 11)), "DATA       ");
    EXPECT_EQ(store.U16(0x1FE), 0xAA55);
    // The first FAT sector holds 16-bit entries: entry 0 carries the media byte 0xF8, entry 1 is
    // all ones, and entry 2 is free.
    EXPECT_EQ(store.Bytes(512, 5), (std::vector<uint8_t>{0xF8, 0xFF, 0xFF, 0xFF, 0x00}));

    FatVolumeView volume = ReadFatVolume(store);
    // The label is repeated as the first root directory entry, with the volume-label attribute
    // 0x08 and the rest of the entry zero.
    EXPECT_EQ(Text(store.Bytes(volume.RootDirectoryOffset, 11)), "DATA       ");
    EXPECT_EQ(store.Byte(volume.RootDirectoryOffset + 11), 0x08);
    EXPECT_EQ(store.Bytes(volume.RootDirectoryOffset + 12, 20), std::vector<uint8_t>(20, 0));
}

TEST_F(FatStructureTest, Fat12FirstFatSectorHoldsTwelveBitEntries) {
    MemoryStore store(1 * MiB);
    ASSERT_EQ(Format(Fat::Fat16, store, 512, 0, 1 * MiB, nullptr), STATUS_SUCCESS);
    // Twelve-bit entries 0 and 1 pack into three bytes, and the zero fourth byte shows entry 2 is
    // free.
    EXPECT_EQ(store.Bytes(512, 4), (std::vector<uint8_t>{0xF8, 0xFF, 0xFF, 0x00}));
}

TEST_F(FatStructureTest, Fat32WritesBackupsFsInfoBothFatsAndLabel) {
    MemoryStore store(33 * MiB);
    ASSERT_EQ(Format(Fat::Fat32, store, 512, 0, 33 * MiB, "ELEVENCHARS"), STATUS_SUCCESS);
    FatVolumeView volume = ReadFatVolume(store);

    EXPECT_EQ(store.Bytes(0, 3), (std::vector<uint8_t>{0xEB, 0x58, 0x90}));
    EXPECT_EQ(store.U16(0x0E), 32);
    EXPECT_EQ(store.Byte(0x10), 2);
    // FAT32 keeps the root directory entry count and the 16-bit FAT size at zero. ReadFatVolume
    // relies on that zero size to choose the FAT32 field layout.
    EXPECT_EQ(store.U16(0x11), 0);
    EXPECT_EQ(store.U16(0x16), 0);
    EXPECT_EQ(store.U32(0x2C), 2u); // root cluster
    EXPECT_EQ(store.U16(0x30), 1);  // FSInfo
    EXPECT_EQ(store.U16(0x32), 6);  // backup boot sector
    EXPECT_EQ(store.Byte(0x40), 0x80);
    EXPECT_EQ(Text(store.Bytes(0x47, 11)), "ELEVENCHARS");
    EXPECT_EQ(Text(store.Bytes(0x52, 8)), "FAT32   ");
    // Sector 6 is the backup boot sector named at 0x32.
    EXPECT_EQ(store.Bytes(6 * 512, 512), store.Bytes(0, 512));

    // FSInfo sits at sector 1 and its backup at sector 7. The free count is ClusterCount - 1
    // because the root takes cluster 2, and the next free cluster is 3.
    for (uint64_t fsInfo : {512ull, 7 * 512ull}) {
        EXPECT_EQ(store.U32(fsInfo), 0x41615252u);
        EXPECT_EQ(store.U32(fsInfo + 0x1E4), 0x61417272u);
        EXPECT_EQ(store.U32(fsInfo + 0x1E8), volume.ClusterCount - 1);
        EXPECT_EQ(store.U32(fsInfo + 0x1EC), 3u);
        EXPECT_EQ(store.U32(fsInfo + 0x1FC), 0xAA550000u);
    }
    // The first FAT starts after the 32 reserved sectors and the second one FatSectors later.
    // Entry 2 ends the root's one-cluster chain, and entry 3 is free.
    for (uint32_t fat = 0; fat < 2; fat++) {
        uint64_t at = (32ull + fat * volume.FatSectors) * 512;
        EXPECT_EQ(store.U32(at), 0x0FFFFFF8u);
        EXPECT_EQ(store.U32(at + 4), 0x0FFFFFFFu);
        EXPECT_EQ(store.U32(at + 8), 0x0FFFFFFFu);
        EXPECT_EQ(store.U32(at + 12), 0u);
    }
    EXPECT_EQ(Text(store.Bytes(volume.RootDirectoryOffset, 11)), "ELEVENCHARS");
    EXPECT_EQ(store.Byte(volume.RootDirectoryOffset + 11), 0x08);
}

TEST_F(FatStructureTest, Fat32ZeroesItsSystemAreaOverOldContents) {
    MemoryStore store(33 * MiB);
    // The first 2 MiB, covering the reserved sectors, both FATs and the root cluster, starts out
    // as non-zero garbage.
    store.Fill(0, 2 * MiB, 0xAB);
    ASSERT_EQ(Format(Fat::Fat32, store, 512, 0, 33 * MiB, nullptr), STATUS_SUCCESS);
    FatVolumeView volume = ReadFatVolume(store);
    // Past the first FAT sector, the FAT is zero again: every cluster reads as free.
    EXPECT_EQ(store.Bytes(33 * 512, (volume.FatSectors - 1) * 512),
              std::vector<uint8_t>((volume.FatSectors - 1) * 512, 0));
    EXPECT_EQ(store.Bytes(volume.RootDirectoryOffset, 512), std::vector<uint8_t>(512, 0));
}

TEST_F(FatStructureTest, Fat32On4096ByteSectorsSignsTheWholeSector) {
    MemoryStore store(1 * GiB);
    ASSERT_EQ(Format(Fat::Fat32, store, 4096, 4096, 1 * GiB, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(store.U16(0x0B), 4096);
    EXPECT_EQ(store.U16(0x1FE), 0xAA55);
    // On 4096-byte sectors, 0xAA55 is expected both at offset 510 and in the sector's last two
    // bytes.
    EXPECT_EQ(store.U16(4094), 0xAA55);
    FatVolumeView volume = ReadFatVolume(store);
    EXPECT_GE(volume.FatEntryCapacity, volume.ClusterCount + 2ull);
}

// Every volume, as a reader sees it: the type text agrees with the cluster count, the count is not one
// that readers disagree on (FAT12 up to 4083, FAT16 from 4087 to 65523), the FAT has an entry for every
// cluster, and nothing is written outside the range.
void ExpectReadersAgree(Fat kind, uint32_t sectorSize, uint32_t clusterSize, uint64_t length) {
    SCOPED_TRACE(::testing::Message() << (kind == Fat::Fat16 ? "FAT12/16 " : "FAT32 ") << length << " bytes, "
                                      << clusterSize << "-byte clusters");
    // A 64 KiB guard past the range is filled with 0x5A, and it must come back unchanged after
    // formatting.
    MemoryStore store(length + 64 * KiB);
    store.SetRecording(false);
    store.Fill(length, 64 * KiB, 0x5A);
    NTSTATUS status = Format(kind, store, sectorSize, clusterSize, length, "SWEEP");
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(store.Bytes(length, 64 * KiB), std::vector<uint8_t>(64 * KiB, 0x5A));

    FatVolumeView volume = ReadFatVolume(store);
    ASSERT_GE(volume.ClusterCount, 1u);
    EXPECT_GE(volume.FatEntryCapacity, volume.ClusterCount + 2ull);
    if (kind == Fat::Fat16) {
        // Counts 4084 to 4086 and anything above 65523 are rejected because readers disagree on
        // their type.
        EXPECT_TRUE(volume.ClusterCount <= 4083 || (volume.ClusterCount >= 4087 && volume.ClusterCount <= 65523))
            << volume.ClusterCount << " clusters";
        EXPECT_EQ(volume.TypeText, volume.FatBits == 12 ? "FAT12   " : "FAT16   ");
    } else {
        // FAT32 volumes must have between 65536 and 0x0FFFFFF5 clusters.
        EXPECT_GE(volume.ClusterCount, 65536u);
        EXPECT_LE(volume.ClusterCount, 0x0FFFFFF5u);
    }
}

using FatSweepTest = FormatterTest;

TEST_F(FatSweepTest, Fat16EverySectorUpTo4MiB) {
    // This steps through about 8157 lengths one sector apart, crossing the point where FAT12 gives
    // way to FAT16.
    for (uint64_t length = 18 * KiB; length <= 4 * MiB; length += 512) ExpectReadersAgree(Fat::Fat16, 512, 0, length);
}

TEST_F(FatSweepTest, Fat16DefaultClustersUpTo2GiB) {
    // The fixed seed makes the 3000 random, sector-aligned lengths the same on every run.
    std::mt19937_64 random(16);
    for (int i = 0; i < 3000; i++) {
        uint64_t length = std::uniform_int_distribution<uint64_t>(4 * MiB / 512, 2 * GiB / 512)(random) * 512;
        ExpectReadersAgree(Fat::Fat16, 512, 0, length);
    }
    // Each power of two from 32 MiB up is tried one sector short, exactly and one sector over. The
    // condition drops 2 GiB + 512.
    for (uint64_t band = 32 * MiB; band <= 2 * GiB; band *= 2) {
        for (uint64_t length : std::initializer_list<uint64_t>{band - 512, band, band + 512}) {
            if (length <= 2 * GiB) ExpectReadersAgree(Fat::Fat16, 512, 0, length);
        }
    }
}

TEST_F(FatSweepTest, Fat16EveryClusterSizeAtTheLimitsOfItsRange) {
    for (uint32_t sectors = 1; sectors <= 128; sectors *= 2) {
        // longest caps the length at 65536 clusters of this size or 2 GiB, whichever is less: 32
        // MiB for one-sector clusters, and 2 GiB from 64 sectors up.
        uint64_t longest = std::min<uint64_t>(2 * GiB, 65536ull * sectors * 512);
        for (uint64_t length : std::initializer_list<uint64_t>{34 * 512 + sectors * 512, 2 * MiB + sectors * 512,
                                                               longest - 512, longest}) {
            ExpectReadersAgree(Fat::Fat16, 512, sectors * 512, length);
        }
    }
}

TEST_F(FatSweepTest, Fat32DefaultClusters) {
    // A separate fixed seed gives 300 lengths from 33 MiB to 40 GiB, followed by whole-GiB sizes.
    std::mt19937_64 random(32);
    for (int i = 0; i < 300; i++) {
        uint64_t length = std::uniform_int_distribution<uint64_t>(33 * MiB / 512, 40 * GiB / 512)(random) * 512;
        ExpectReadersAgree(Fat::Fat32, 512, 0, length);
    }
    for (uint64_t gib :
         std::initializer_list<uint64_t>{3, 9, 10, 11, 12, 13, 14, 15, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60}) {
        ExpectReadersAgree(Fat::Fat32, 512, 0, gib * GiB);
    }
}

} // namespace
