// The master boot record: one partition from the second sector to the end of the store, and a store
// that the 32-bit sector count cannot describe refused untouched.
#include "MasterBootRecord.h"
#include "FatReader.h"
#include "FormatDispatch.h"
#include "FormatTestSupport.h"

namespace {

using MasterBootRecordTest = FormatterTest;

TEST_F(MasterBootRecordTest, DescribesOnePartitionAfterTheFirstSector) {
    MemoryStore store(64 * MiB);
    // Old bytes in sector 0 let the zero checks below show the record rewrites the whole sector.
    store.Fill(0, 512, 0xCC);
    SectorWriterContext context = store.Context();
    ASSERT_EQ(WriteMasterBootRecord(&context, 64 * MiB, 512), STATUS_SUCCESS);

    ASSERT_EQ(store.Transfers().size(), 1u);
    EXPECT_EQ(store.Transfers()[0].Offset, 0u);
    EXPECT_EQ(store.Transfers()[0].Length, 512u);
    // No boot code: everything before the disk signature at 0x1B8 is zero.
    EXPECT_EQ(store.Bytes(0, 0x1B8), std::vector<uint8_t>(0x1B8, 0));
    EXPECT_LE(store.U32(0x1B8), 0x7FFFFFFEu);
    EXPECT_EQ(store.U16(0x1BC), 0);
    // First partition entry: status and CHS start zero, type 0x07, CHS end zero; its start sector
    // at 0x1C6 is 1, and its count at 0x1CA covers the rest of the store, 131072 - 1 sectors.
    EXPECT_EQ(store.Bytes(0x1BE, 8), (std::vector<uint8_t>{0, 0, 0, 0, 0x07, 0, 0, 0}));
    EXPECT_EQ(store.U32(0x1C6), 1u);
    EXPECT_EQ(store.U32(0x1CA), 64 * MiB / 512 - 1);
    // The other three 16-byte entries stay empty, and 0xAA55 at 0x1FE ends the record.
    EXPECT_EQ(store.Bytes(0x1CE, 48), std::vector<uint8_t>(48, 0));
    EXPECT_EQ(store.U16(0x1FE), 0xAA55);
}

TEST_F(MasterBootRecordTest, LargeSectorsWriteOneWholeSector) {
    MemoryStore store(64 * MiB);
    SectorWriterContext context = store.Context();
    ASSERT_EQ(WriteMasterBootRecord(&context, 64 * MiB, 4096), STATUS_SUCCESS);
    ASSERT_EQ(store.Transfers().size(), 1u);
    // The record fills one whole 4096-byte sector; 64 MiB is 16384 such sectors, one of them the
    // record.
    EXPECT_EQ(store.Transfers()[0].Length, 4096u);
    EXPECT_EQ(store.U32(0x1CA), 64 * MiB / 4096 - 1);
    EXPECT_EQ(store.U16(0x1FE), 0xAA55);
}

TEST_F(MasterBootRecordTest, EveryRecordDrawsAFreshSignature) {
    MemoryStore store(1 * MiB);
    SectorWriterContext context = store.Context();
    ASSERT_EQ(WriteMasterBootRecord(&context, 1 * MiB, 512), STATUS_SUCCESS);
    uint32_t first = store.U32(0x1B8);
    ASSERT_EQ(WriteMasterBootRecord(&context, 1 * MiB, 512), STATUS_SUCCESS);
    // Rewriting through the same context gives a different signature, so it is drawn anew each
    // time.
    EXPECT_NE(store.U32(0x1B8), first);
}

// A store to describe and the status expected; PartitionSectors is checked only on success.
struct StoreShape {
    uint64_t StoreSize;
    uint32_t SectorSize;
    NTSTATUS Expected;
    uint32_t PartitionSectors;
};

TEST_F(MasterBootRecordTest, PartitionMustFitTheSectorCount) {
    // 2 TiB of 512-byte sectors is 2^32 sectors, leaving 2^32 - 1 for the partition; one more
    // sector makes the partition 2^32, which 32 bits cannot hold. With 4096-byte sectors, 2 TiB +
    // 4096 is 2^29 + 1 sectors, a partition of 2^29. Two sectors leave a partition of one, one
    // sector leaves none, and sector sizes 520, 0 and 8192 are refused.
    const StoreShape shapes[] = {
        {2 * TiB, 512, STATUS_SUCCESS, 0xFFFFFFFF},
        {2 * TiB + 512, 512, STATUS_INVALID_PARAMETER, 0}, // 2^32 sectors
        {2 * TiB + 4096, 4096, STATUS_SUCCESS, 0x20000000},
        {2 * TiB + 8192, 4096, STATUS_INVALID_PARAMETER, 0}, // above 2 TiB
        {1024, 512, STATUS_SUCCESS, 1},
        {512, 512, STATUS_INVALID_PARAMETER, 0},
        {1 * MiB, 520, STATUS_INVALID_PARAMETER, 0},
        {1 * MiB, 0, STATUS_INVALID_PARAMETER, 0},
        {1 * MiB, 8192, STATUS_INVALID_PARAMETER, 0},
    };
    for (const StoreShape& shape : shapes) {
        SCOPED_TRACE(::testing::Message() << shape.StoreSize << " bytes, " << shape.SectorSize << "-byte sectors");
        MemoryStore store(shape.StoreSize);
        SectorWriterContext context = store.Context();
        EXPECT_EQ(WriteMasterBootRecord(&context, shape.StoreSize, shape.SectorSize), shape.Expected);
        if (NT_SUCCESS(shape.Expected)) {
            EXPECT_EQ(store.U32(0x1CA), shape.PartitionSectors);
        } else {
            // A refusal comes before any transfer.
            EXPECT_TRUE(store.Transfers().empty());
        }
    }
}

TEST_F(MasterBootRecordTest, PartitionFormattedAfterTheRecordLeavesItIntact) {
    MemoryStore store(64 * MiB);
    SectorWriterContext disk = store.Context();
    ASSERT_EQ(WriteMasterBootRecord(&disk, 64 * MiB, 512), STATUS_SUCCESS);
    auto record = store.Bytes(0, 512);
    // The partition context starts at 512 and covers the rest, so the formatter's own offsets
    // never reach the record.
    SectorWriterContext partition = store.Context(512, 64 * MiB - 512);
    ASSERT_EQ(FormatStoreRange(&partition, 512, FILE_SYSTEM_FAT32, "PART"), STATUS_SUCCESS);
    EXPECT_EQ(store.Bytes(0, 512), record);
    FatVolumeView volume = ReadFatVolume(store, 512);
    EXPECT_EQ(volume.FatBits, 32u);
    // The volume begins at 512, so its sector count is one less than the store's.
    EXPECT_EQ(volume.TotalSectors, 64 * MiB / 512 - 1);
}

} // namespace
