// exFAT volumes written into memory and read back: the worked geometries and every structure of a
// fresh volume, checked with the checksums computed here independently.
#include "ExFatFormatter.h"
#include "FormatTestSupport.h"

namespace {

// Geometry read back from the main boot sector, holding only what the tests compare. SectorSize
// and ClusterSize are in bytes; FatLength and ClusterHeapOffset are in sectors.
struct ExFatView {
    uint32_t SectorSize;
    uint32_t ClusterSize;
    uint32_t FatLength;
    uint32_t ClusterHeapOffset;
    uint32_t ClusterCount;
    uint32_t RootCluster;

    uint64_t ClusterOffset(uint32_t cluster) const {
        // Heap clusters are numbered from 2, so cluster 2 starts at the heap offset and the
        // cluster must be at least 2. For the 1 MiB default volume, cluster 5 lies at 131 * 512 +
        // 3 * 4096 = 79360.
        return (uint64_t)ClusterHeapOffset * SectorSize + (uint64_t)(cluster - 2) * ClusterSize;
    }
};

// Sizes are stored as powers of two. Byte 0x6C holds log2 of the bytes per sector, and byte 0x6D
// holds log2 of the sectors per cluster, so 9 and 3 give 512-byte sectors and 4096-byte clusters.
ExFatView ReadExFat(const MemoryStore& store) {
    ExFatView v{};
    v.SectorSize = 1u << store.Byte(0x6C);
    v.ClusterSize = v.SectorSize << store.Byte(0x6D);
    v.FatLength = store.U32(0x54);
    v.ClusterHeapOffset = store.U32(0x58);
    v.ClusterCount = store.U32(0x5C);
    v.RootCluster = store.U32(0x60);
    return v;
}

// Rotates the running sum right by one bit and then adds each byte. With skipVolatileFields set,
// it leaves out bytes 106, 107 and 112 (the volume flags and percent-in-use). The boot region
// checksum excludes these because they change after formatting; the up-case table checksum covers
// every byte.
uint32_t RotateAddChecksum(const std::vector<uint8_t>& bytes, bool skipVolatileFields) {
    uint32_t sum = 0;
    for (size_t i = 0; i < bytes.size(); i++) {
        if (skipVolatileFields && (i == 106 || i == 107 || i == 112)) continue;
        sum = ((sum >> 1) | (sum << 31)) + bytes[i];
    }
    return sum;
}

// The context spans the store from byte 0 for length bytes, and the formatter writes only through
// its writer routine. The label may be null.
NTSTATUS Format(MemoryStore& store, uint32_t sectorSize, uint32_t clusterSize, uint64_t length, const char* label) {
    SectorWriterContext context = store.Context(0, length);
    return FormatExFat(sectorSize, clusterSize, context.WriterRoutine, &context, length, label);
}

// ClusterSize 0 asks the formatter for its default, and ExpectedClusterSize is the size it should
// pick. The remaining counts are in sectors or clusters, as read back by ReadExFat.
struct ExFatExample {
    const char* Name;
    uint32_t SectorSize;
    uint32_t ClusterSize;
    uint64_t Length;
    uint32_t ExpectedClusterSize;
    uint32_t FatLength;
    uint32_t ClusterHeapOffset;
    uint32_t ClusterCount;
    uint32_t RootCluster;
};

// Traced for Default_1MiB: 2048 sectors, less a heap offset of 128 + 3 = 131, leave 1917 sectors,
// or 239 whole 8-sector clusters. The bitmap takes cluster 2, the up-case table 3 and 4, and the
// root 5. For SmallestHeap, (131072 - 129) / 32768 leaves 3 clusters, so the root is cluster 4.
const ExFatExample ExFatExamples[] = {
    {"Default_1MiB", 512, 0, 1 * MiB, 4096, 3, 131, 239, 5},
    {"Default_64MiB", 512, 0, 64 * MiB, 4096, 129, 257, 16351, 5},
    {"Default_256MiB_BitmapFillsTwoClustersYetTakesThree", 512, 0, 256 * MiB, 4096, 513, 641, 65455, 7},
    {"Default_256MiBAndOneSector", 512, 0, 256 * MiB + 512, 32 * KiB, 65, 193, 8188, 4},
    {"Default_32GiBAndOneSector", 512, 0, 32 * GiB + 512, 128 * KiB, 2049, 2177, 262135, 4},
    {"Default_4096ByteSectors", 4096, 0, 1 * MiB, 32 * KiB, 1, 129, 15, 4},
    {"SmallestHeapForItsSystemClusters", 512, 16 * MiB, 64 * MiB, 16 * MiB, 1, 129, 3, 4},
};

class ExFatExampleTest : public FormatterTest, public ::testing::WithParamInterface<ExFatExample> {};

TEST_P(ExFatExampleTest, GeometryIsAsWorkedOut) {
    const ExFatExample& example = GetParam();
    MemoryStore store(example.Length);
    ASSERT_EQ(Format(store, example.SectorSize, example.ClusterSize, example.Length, nullptr), STATUS_SUCCESS);
    ExFatView volume = ReadExFat(store);
    EXPECT_EQ(volume.SectorSize, example.SectorSize);
    EXPECT_EQ(volume.ClusterSize, example.ExpectedClusterSize);
    EXPECT_EQ(volume.FatLength, example.FatLength);
    EXPECT_EQ(volume.ClusterHeapOffset, example.ClusterHeapOffset);
    EXPECT_EQ(volume.ClusterCount, example.ClusterCount);
    EXPECT_EQ(volume.RootCluster, example.RootCluster);
    // The volume length is counted in sectors, so the odd sector of the "AndOneSector" cases still
    // counts.
    EXPECT_EQ(store.U64(0x48), example.Length / example.SectorSize);
    // The root directory lies inside the heap.
    EXPECT_LE(volume.RootCluster, volume.ClusterCount + 1);
}

// Each case is named by its Name field, which holds only letters, digits and underscores as gtest
// requires.
INSTANTIATE_TEST_SUITE_P(ExFat, ExFatExampleTest, ::testing::ValuesIn(ExFatExamples),
                         [](const auto& info) { return std::string(info.param.Name); });

using ExFatStructureTest = FormatterTest;

TEST_F(ExFatStructureTest, BootRegionsCarryTheirSignaturesChecksumAndBackup) {
    MemoryStore store(1 * MiB);
    ASSERT_EQ(Format(store, 512, 0, 1 * MiB, "Data"), STATUS_SUCCESS);

    // The boot sector starts with the jump bytes and the "EXFAT" name padded to eight bytes. Bytes
    // 11 to 63 must all be zero.
    EXPECT_EQ(store.Bytes(0, 3), (std::vector<uint8_t>{0xEB, 0x76, 0x90}));
    EXPECT_EQ(Text(store.Bytes(3, 8)), "EXFAT   ");
    EXPECT_EQ(store.Bytes(11, 53), std::vector<uint8_t>(53, 0));
    EXPECT_EQ(store.U64(0x40), 1u);
    // With 512-byte sectors the FAT starts at sector 128, followed by revision 1.00, shifts 9 and
    // 3, one FAT and drive select 0x80.
    EXPECT_EQ(store.U32(0x50), 128u);
    EXPECT_EQ(store.U16(0x68), 0x0100);
    EXPECT_EQ(store.Byte(0x6C), 9);
    EXPECT_EQ(store.Byte(0x6D), 3);
    EXPECT_EQ(store.Byte(0x6E), 1);
    EXPECT_EQ(store.Byte(0x6F), 0x80);
    EXPECT_EQ(store.U16(0x1FE), 0xAA55);
    EXPECT_LT(store.U32(0x64), 0x7FFFFFFFu);
    // Sectors 1 to 8 are the extended boot sectors, and each ends with its signature in its last
    // four bytes.
    for (uint64_t sector = 1; sector <= 8; sector++) EXPECT_EQ(store.U32(sector * 512 + 508), 0xAA550000u);
    // Sectors 9 and 10, two sectors of 512 bytes, are left zero.
    EXPECT_EQ(store.Bytes(9 * 512, 1024), std::vector<uint8_t>(1024, 0));

    // The checksum covers sectors 0 to 10, and sector 11 repeats it 128 times, once per 4-byte
    // slot.
    uint32_t checksum = RotateAddChecksum(store.Bytes(0, 11 * 512), true);
    for (uint64_t at = 11 * 512; at < 12 * 512; at += 4) ASSERT_EQ(store.U32(at), checksum);
    // Sectors 12 to 23 form the backup boot region and must match the main region byte for byte,
    // including its checksum sector.
    EXPECT_EQ(store.Bytes(12 * 512, 12 * 512), store.Bytes(0, 12 * 512));
}

TEST_F(ExFatStructureTest, FatChainsBitmapUpcaseTableAndRootEntries) {
    MemoryStore store(1 * MiB);
    ASSERT_EQ(Format(store, 512, 0, 1 * MiB, "Data"), STATUS_SUCCESS);
    ExFatView volume = ReadExFat(store);

    // Bitmap in cluster 2, up-case table in 3 and 4, root directory in 5.
    const uint32_t expectedFat[] = {0xFFFFFFF8, 0xFFFFFFFF, 0xFFFFFFFF, 4, 0xFFFFFFFF, 0xFFFFFFFF, 0};
    // The entries start at sector 128. Entry 0 holds the media value and entry 1 is reserved.
    // Entry 3 points to 4 because the up-case table spans two clusters. Entry 6 is zero, meaning
    // free.
    for (uint32_t entry = 0; entry < 7; entry++)
        EXPECT_EQ(store.U32(128 * 512 + entry * 4), expectedFat[entry]) << entry;

    // Bits 0 to 3 of the bitmap mark clusters 2 to 5 as in use, giving 0x0F. The next byte stays
    // zero.
    EXPECT_EQ(store.Byte(volume.ClusterOffset(2)), 0x0F);
    EXPECT_EQ(store.Byte(volume.ClusterOffset(2) + 1), 0x00);

    // The 5836-byte up-case table gets the full, unskipped checksum, which must equal the value
    // stored in its directory entry at root + 64 + 4.
    EXPECT_EQ(RotateAddChecksum(store.Bytes(volume.ClusterOffset(3), 5836), false), 0xE619D30Du);
    // The table is indexed by UTF-16 code unit at two bytes per entry, so 'a' maps to 'A'.
    EXPECT_EQ(store.U16(volume.ClusterOffset(3) + 'a' * 2), 'A');

    uint64_t root = volume.ClusterOffset(volume.RootCluster);
    // The volume label entry has type 0x83, then its character count, 4, then the name in
    // UTF-16LE.
    EXPECT_EQ(store.Byte(root), 0x83);
    EXPECT_EQ(store.Byte(root + 1), 4);
    EXPECT_EQ(store.Bytes(root + 2, 8), (std::vector<uint8_t>{'D', 0, 'a', 0, 't', 0, 'a', 0}));
    // The bitmap entry has type 0x81, with its first cluster at offset 20 and its length in bytes
    // at offset 24.
    EXPECT_EQ(store.Byte(root + 32), 0x81);
    EXPECT_EQ(store.U32(root + 32 + 20), 2u);
    EXPECT_EQ(store.U64(root + 32 + 24), 30u); // 239 clusters of the heap, one bit each
    EXPECT_EQ(store.Byte(root + 64), 0x82);
    EXPECT_EQ(store.U32(root + 64 + 4), 0xE619D30Du);
    EXPECT_EQ(store.U32(root + 64 + 20), 3u);
    EXPECT_EQ(store.U64(root + 64 + 24), 5836u);
    // A zero type byte after the three entries ends the directory.
    EXPECT_EQ(store.Byte(root + 96), 0x00);
}

TEST_F(ExFatStructureTest, LongChainsAndBitmapSpanSeveralSectors) {
    // 512-byte clusters on 16 GiB: a bitmap of 8193 clusters, so both its FAT chain and the bits of the
    // clusters in use run over several sectors.
    MemoryStore store(16 * GiB);
    // With one-sector clusters the heap has about 33.5 million clusters, so the bitmap needs 8193
    // clusters of 512 bytes.
    ASSERT_EQ(Format(store, 512, 512, 16 * GiB, nullptr), STATUS_SUCCESS);
    ExFatView volume = ReadExFat(store);
    // The bitmap occupies clusters 2 to 8194. The 5836-byte up-case table then takes 12 clusters,
    // ending at 8206, so the root lands on 8207.
    const uint32_t bitmapEnd = 2 + 8193 - 1;
    const uint32_t upcaseEnd = bitmapEnd + 12;
    ASSERT_EQ(volume.RootCluster, upcaseEnd + 1);
    auto fat = [&](uint32_t cluster) { return store.U32(128 * 512 + (uint64_t)cluster * 4); };
    // Each chain is contiguous, so every cluster points to the next one except the last of the
    // bitmap, the up-case table and the root.
    for (uint32_t cluster = 2; cluster <= volume.RootCluster; cluster++) {
        uint32_t expected =
            cluster == bitmapEnd || cluster == upcaseEnd || cluster == volume.RootCluster ? 0xFFFFFFFF : cluster + 1;
        ASSERT_EQ(fat(cluster), expected) << cluster;
    }
    EXPECT_EQ(fat(volume.RootCluster + 1), 0u);

    // Clusters 2 to RootCluster are in use, which is RootCluster - 1 bits (8206 here).
    uint32_t used = volume.RootCluster - 1;
    // One byte more than the rounded-up count is read, so the bits past the used clusters are
    // checked as zero too.
    auto bitmap = store.Bytes(volume.ClusterOffset(2), (used + 7) / 8 + 1);
    for (uint32_t bit = 0; bit < bitmap.size() * 8; bit++) {
        ASSERT_EQ((bitmap[bit / 8] >> (bit % 8)) & 1, bit < used ? 1 : 0) << bit;
    }
}

} // namespace
