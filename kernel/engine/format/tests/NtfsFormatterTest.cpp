// The NTFS formatter over a memory store: the layout and boot-sector numbers of known volumes, the
// refusals (before any write), the bytes of the system records and files that readers depend on, and
// the ends of a run that the pool or the store cuts short.
#include "FormatDispatch.h"
#include "FormatTestSupport.h"
#include "NtfsFormatter.h"
#include "NtfsLayout.h"
#include "NtfsRecords.h"
#include "NtfsSecurity.h"
#include "NtfsReader.h"

#include <sim/Pool.h>

#include <algorithm>

namespace {

using namespace ntfs_reader;

// ---------------------------------------------------------------------------------------------------
// Layout and boot sector of known volumes.

struct LayoutCase {
    const char* Name;
    uint32_t SectorSize;
    uint32_t ClusterSize; // 0: default
    uint64_t Length;
    uint32_t ExpectedCluster;
    // First cluster and count of each system file in layout order ($Boot to $MFT).
    uint64_t Extents[NtfsExtentCount][2];
    uint64_t BitmapBytes;
    uint64_t TotalSectors;
    int8_t ClustersPerMftRecord;
    int8_t ClustersPerIndexBlock;
    uint32_t MirrorRecords;
};

const LayoutCase LayoutCases[] = {
    {"OneGiBDefault",
     512,
     0,
     1 * GiB,
     4096,
     {{0, 2}, {2, 1}, {3, 32}, {35, 2}, {37, 2}, {39, 1024}, {1063, 65}, {1128, 1}, {1129, 8}, {1137, 4}, {1141, 64}},
     32768,
     2097151,
     -10,
     1,
     4},
    {"FiveMiBDefault",
     512,
     0,
     5 * MiB,
     4096,
     {{0, 2}, {2, 1}, {3, 32}, {35, 2}, {37, 2}, {39, 512}, {551, 65}, {616, 1}, {617, 1}, {618, 1}, {619, 64}},
     160,
     10239,
     -10,
     1,
     4},
    {"OneGiB512ByteClusters",
     512,
     512,
     1 * GiB,
     512,
     {{0, 2},
      {2, 8},
      {10, 256},
      {266, 16},
      {282, 16},
      {298, 8192},
      {8490, 520},
      {9010, 5},
      {9015, 512},
      {9527, 32},
      {9559, 512}},
     262144,
     2097151,
     2,
     8,
     4},
    // A range that does not end on a cluster: cut down to 100 MiB.
    {"RemainderCutOff",
     512,
     0,
     100 * MiB + 1536,
     4096,
     {{0, 2}, {2, 1}, {3, 32}, {35, 2}, {37, 2}, {39, 512}, {551, 65}, {616, 1}, {617, 1}, {618, 1}, {619, 64}},
     3200,
     204799,
     -10,
     1,
     4},
    // Clusters larger than four records: the mirror is one whole cluster of records.
    {"SixtyFourKiBClusters",
     512,
     65536,
     1 * GiB,
     65536,
     {{0, 2}, {2, 1}, {3, 2}, {5, 1}, {6, 1}, {7, 64}, {71, 5}, {76, 1}, {77, 1}, {78, 1}, {79, 4}},
     2048,
     2097151,
     -10,
     -12,
     64},
    // 16 TiB: 2^32 - 1 clusters of 4 KiB, the largest default-cluster volume; $LogFile capped at 64 MiB.
    {"SixteenTiBDefault",
     512,
     0,
     16 * TiB,
     4096,
     {{0, 2},
      {2, 1},
      {3, 32},
      {35, 2},
      {37, 2},
      {39, 16384},
      {16423, 65},
      {16488, 1},
      {16489, 131072},
      {147561, 65536},
      {213097, 64}},
     536870912,
     34359738367,
     -10,
     1,
     4},
    // 256 TiB: 64 KiB clusters by default, again 2^32 - 1 of them.
    {"TwoHundredFiftySixTiBDefault",
     512,
     0,
     256 * TiB,
     65536,
     {{0, 2}, {2, 1}, {3, 2}, {5, 1}, {6, 1}, {7, 1024}, {1031, 5}, {1036, 1}, {1037, 8192}, {9229, 65536}, {74765, 4}},
     536870912,
     549755813887,
     -10,
     -12,
     64},
    // 128 KiB clusters fit the sectors-per-cluster byte on 1024-byte sectors.
    {"OneHundredTwentyEightKiBOn1024ByteSectors",
     1024,
     131072,
     5 * MiB,
     131072,
     {{0, 2}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 16}, {22, 3}, {25, 1}, {26, 1}, {27, 1}, {28, 2}},
     8,
     5119,
     -10,
     -12,
     128},
};

class NtfsLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(NtfsLayoutTest, PlacesEverySystemFile) {
    const LayoutCase& c = GetParam();
    NtfsLayout layout;
    ASSERT_EQ(ComputeNtfsLayout(c.SectorSize, c.ClusterSize, c.Length, nullptr, &layout), STATUS_SUCCESS);
    EXPECT_EQ(layout.ClusterSize, c.ExpectedCluster);
    for (uint32_t extent = 0; extent < NtfsExtentCount; extent++) {
        SCOPED_TRACE(::testing::Message() << "extent " << extent);
        EXPECT_EQ(layout.Extents[extent].FirstCluster, c.Extents[extent][0]);
        EXPECT_EQ(layout.Extents[extent].ClusterCount, c.Extents[extent][1]);
    }
    EXPECT_EQ(layout.VolumeBitmapBytes, c.BitmapBytes);
    EXPECT_EQ(layout.Length / c.SectorSize - 1, c.TotalSectors);
    EXPECT_EQ(layout.ClustersPerMftRecord, c.ClustersPerMftRecord);
    EXPECT_EQ(layout.ClustersPerIndexBlock, c.ClustersPerIndexBlock);
    EXPECT_EQ(layout.MirrorRecordCount, c.MirrorRecords);
    EXPECT_LE(layout.VolumeClusters, 0xFFFFFFFFull);
}

INSTANTIATE_TEST_SUITE_P(Ntfs, NtfsLayoutTest, ::testing::ValuesIn(LayoutCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------------------------------
// Refusals: each before the first write.

struct NtfsRefusal {
    const char* Name;
    uint32_t SectorSize;
    uint32_t ClusterSize;
    uint64_t Length;
    const char* Label;
    NTSTATUS Expected;
};

const NtfsRefusal NtfsRefusals[] = {
    {"Sectors256Bytes", 256, 512, 64 * MiB, nullptr, STATUS_INVALID_PARAMETER},
    {"Sectors8192Bytes", 8192, 8192, 64 * MiB, nullptr, STATUS_INVALID_PARAMETER},
    {"ClusterNotWholeSectors", 4096, 2048, 64 * MiB, nullptr, STATUS_INVALID_PARAMETER},
    {"BelowFiveMiB", 512, 0, 5 * MiB - 512, nullptr, STATUS_INVALID_PARAMETER},
    {"Above512TiB", 512, 0, 512 * TiB + 512, nullptr, STATUS_INVALID_PARAMETER},
    {"NotWholeSectors", 512, 0, 64 * MiB + 100, nullptr, STATUS_INVALID_PARAMETER},
    {"ThirtyThreeCharacterLabel", 512, 0, 64 * MiB, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456", STATUS_INVALID_PARAMETER},
    {"DefaultOn520ByteSectors", 520, 0, 520 * 10240, nullptr, STATUS_DATATYPE_MISALIGNMENT_ERROR},
    {"DefaultOn1536ByteSectors", 1536, 0, 1536 * 4096, nullptr, STATUS_INVALID_PARAMETER},
    {"SectorsNotPowerOfTwo", 1536, 3072, 1536 * 4096, nullptr, STATUS_INVALID_PARAMETER},
    {"ClusterNotPowerOfTwo", 512, 1536, 64 * MiB, nullptr, STATUS_INVALID_PARAMETER},
    {"Cluster128KiBOn512ByteSectors", 512, 131072, 64 * MiB, nullptr, STATUS_INVALID_PARAMETER},
    {"Cluster256KiB", 4096, 262144, 64 * MiB, nullptr, STATUS_INVALID_PARAMETER},
    {"MoreThan2To32Clusters", 512, 4096, 16 * TiB + 4096, nullptr, STATUS_INVALID_PARAMETER},
    {"DefaultAbove256TiB", 512, 0, 256 * TiB + 65536, nullptr, STATUS_INVALID_PARAMETER},
    {"Largest512TiB", 512, 0, 512 * TiB, nullptr, STATUS_INVALID_PARAMETER},
};

class NtfsRefusalTest : public FormatterTest, public ::testing::WithParamInterface<NtfsRefusal> {};

TEST_P(NtfsRefusalTest, RefusedBeforeAnyWrite) {
    const NtfsRefusal& r = GetParam();
    MemoryStore store(r.Length);
    SectorWriterContext context = store.Context();
    EXPECT_EQ(FormatNtfs(r.SectorSize, r.ClusterSize, &context, r.Length, r.Label), r.Expected);
    EXPECT_TRUE(store.Transfers().empty());
}

INSTANTIATE_TEST_SUITE_P(Ntfs, NtfsRefusalTest, ::testing::ValuesIn(NtfsRefusals),
                         [](const auto& info) { return std::string(info.param.Name); });

using NtfsEdgeTest = FormatterTest;

TEST_F(NtfsEdgeTest, BothEndsOfTheAcceptedRangeAndLabelLength) {
    struct Accepted {
        uint64_t Length;
        const char* Label;
    };
    const Accepted accepted[] = {{5 * MiB, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"}, {256 * TiB, nullptr}};
    for (const Accepted& a : accepted) {
        MemoryStore store(a.Length);
        store.SetRecording(false);
        SectorWriterContext context = store.Context();
        EXPECT_EQ(FormatNtfs(512, 0, &context, a.Length, a.Label), STATUS_SUCCESS) << a.Length;
        EXPECT_FALSE(store.OutOfStore());
    }
}

TEST_F(NtfsEdgeTest, LengthBeyondTheContextsRangeIsRefusedUntouched) {
    MemoryStore store(64 * MiB);
    SectorWriterContext context = store.Context(0, 32 * MiB);
    EXPECT_EQ(FormatNtfs(512, 0, &context, 64 * MiB, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(store.Transfers().empty());
}

// ---------------------------------------------------------------------------------------------------
// The written volume.

class NtfsVolume {
public:
    NtfsVolume(uint64_t length, uint32_t clusterSize = 0, const char* label = nullptr, uint32_t sectorSize = 512)
        : Store(length) {
        SectorWriterContext context = Store.Context();
        Status = FormatNtfs(sectorSize, clusterSize, &context, length, label);
        ComputeNtfsLayout(sectorSize, clusterSize, length, label, &Layout);
    }
    uint64_t Offset(NTFS_EXTENT extent) const { return Layout.Extents[extent].FirstCluster * Layout.ClusterSize; }
    std::vector<uint8_t> RawRecord(uint32_t number, uint64_t base) const {
        return Store.Bytes(base + 1024ull * number, 1024);
    }
    // A record of the MFT with its fixups checked and undone.
    std::vector<uint8_t> Record(uint32_t number) const {
        auto record = RawRecord(number, Offset(NtfsMftExtent));
        EXPECT_TRUE(UndoFixups(record)) << "record " << number;
        return record;
    }
    std::vector<Attribute> RecordAttributes(uint32_t number) const { return Attributes(Record(number)); }

    MemoryStore Store;
    NTSTATUS Status;
    NtfsLayout Layout;
};

class NtfsContentTest : public FormatterTest {
protected:
    void SetUp() override {
        FormatterTest::SetUp();
        m_Volume = std::make_unique<NtfsVolume>(1 * GiB);
        ASSERT_EQ(m_Volume->Status, STATUS_SUCCESS);
    }
    void TearDown() override {
        m_Volume.reset();
        FormatterTest::TearDown();
    }
    const NtfsVolume& V() const { return *m_Volume; }

private:
    std::unique_ptr<NtfsVolume> m_Volume;
};

TEST_F(NtfsContentTest, BootSectorAndItsBackup) {
    auto boot = V().Store.Bytes(0, 512);
    EXPECT_EQ(std::vector<uint8_t>(boot.begin(), boot.begin() + 11),
              (std::vector<uint8_t>{0xEB, 0x52, 0x90, 'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '}));
    EXPECT_EQ(Get(boot, 0x0B, 2), 512u);
    EXPECT_EQ(boot[0x0D], 8);
    EXPECT_EQ(boot[0x15], 0xF8);
    EXPECT_EQ(Get(boot, 0x28, 8), 2097151u);
    EXPECT_EQ(Get(boot, 0x30, 8), 1141u);
    EXPECT_EQ(Get(boot, 0x38, 8), 2u);
    EXPECT_EQ(boot[0x40], 0xF6);
    EXPECT_EQ(boot[0x44], 1);
    EXPECT_EQ(Get(boot, 0x48, 8), 0x1122334455667788ull);
    EXPECT_EQ(Get(boot, 0x1FE, 2), 0xAA55u);
    EXPECT_EQ(V().Store.Bytes(1 * GiB - 512, 512), boot);
}

// Every slot of the MFT carries a valid update sequence, system records and empty ones alike; slots
// from 27 on are "FILE" records not in use with their own record numbers.
TEST_F(NtfsContentTest, EveryMftRecordIsFixedUp) {
    ASSERT_EQ(V().Layout.MftRecordCount, 256u);
    for (uint32_t number = 0; number < V().Layout.MftRecordCount; number++) {
        SCOPED_TRACE(::testing::Message() << "record " << number);
        auto raw = V().RawRecord(number, V().Offset(NtfsMftExtent));
        EXPECT_EQ(Get(raw, 510, 2), 1u);
        EXPECT_EQ(Get(raw, 1022, 2), 1u);
        auto record = V().Record(number);
        EXPECT_EQ(std::string(record.begin(), record.begin() + 4), "FILE");
        EXPECT_EQ(Get(record, 24, 4) % 8, 0u);
        EXPECT_EQ(Get(record, 28, 4), 1024u);
        if (number >= 27) {
            EXPECT_EQ(Get(record, 22, 2), 0u);
            EXPECT_EQ(Get(record, 44, 4), number);
            EXPECT_EQ(Get(record, 24, 4), 64u);
            EXPECT_EQ(Get(record, 56, 4), 0xFFFFFFFFu);
        }
    }
}

struct RecordShape {
    uint32_t Number;
    uint16_t Sequence;
    uint16_t Flags;
    uint16_t Links;
    uint32_t RecordNumberField;
    uint16_t NextId;
    std::vector<uint32_t> Types; // attribute types in record order
};

TEST_F(NtfsContentTest, SystemRecordHeadersAndAttributeOrder) {
    const RecordShape shapes[] = {
        {0, 1, 1, 1, 0, 4, {0x10, 0x30, 0x80, 0xB0}},
        {3, 3, 1, 1, 3, 7, {0x10, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}},
        {5, 5, 3, 1, 5, 6, {0x10, 0x30, 0x50, 0x90, 0xA0, 0xB0}},
        {8, 8, 1, 1, 8, 4, {0x10, 0x30, 0x80, 0x80}},
        {9, 9, 9, 1, 9, 7, {0x10, 0x30, 0x80, 0x90, 0x90}},
        {11, 11, 3, 1, 11, 3, {0x10, 0x30, 0x90}},
        {12, 12, 1, 0, 12, 2, {0x10, 0x80}},
        {15, 15, 1, 0, 15, 2, {0x10, 0x80}},
        {16, 16, 0, 1, 0, 2, {0x10}},
        {23, 23, 0, 1, 0, 2, {0x10}},
        {24, 1, 0x0D, 1, 24, 4, {0x10, 0x30, 0x90, 0x90}},
        {26, 1, 0x0D, 1, 26, 3, {0x10, 0x30, 0x90}},
    };
    for (const RecordShape& shape : shapes) {
        SCOPED_TRACE(::testing::Message() << "record " << shape.Number);
        auto record = V().Record(shape.Number);
        EXPECT_EQ(Get(record, 16, 2), shape.Sequence);
        EXPECT_EQ(Get(record, 22, 2), shape.Flags);
        EXPECT_EQ(Get(record, 18, 2), shape.Links);
        EXPECT_EQ(Get(record, 44, 4), shape.RecordNumberField);
        EXPECT_EQ(Get(record, 40, 2), shape.NextId);
        std::vector<uint32_t> types;
        for (const Attribute& a : Attributes(record)) types.push_back(a.Type);
        EXPECT_EQ(types, shape.Types);
    }
}

// $MFT's own bitmap marks records 0 to 15 and 24 to 26 in use, not all records free.
TEST_F(NtfsContentTest, MftBitmapMarksTheRecordsInUse) {
    auto attributes = V().RecordAttributes(0);
    const Attribute* bitmap = Find(attributes, 0xB0);
    ASSERT_NE(bitmap, nullptr);
    ASSERT_TRUE(bitmap->NonResident);
    EXPECT_EQ(bitmap->Runs.FirstCluster, 1137);
    auto bits = V().Store.Bytes(1137ull * 4096, 16);
    EXPECT_EQ(bits, (std::vector<uint8_t>{0xFF, 0xFF, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    for (uint32_t number = 0; number < 32; number++) {
        bool inUse = (Get(V().Record(number), 22, 2) & 1) != 0;
        EXPECT_EQ(inUse, ((bits[number / 8] >> (number % 8)) & 1) != 0) << "record " << number;
    }
}

// $BadClus:$Bad is one sparse run over exactly the volume's clusters.
TEST_F(NtfsContentTest, BadClustersCoverExactlyTheVolume) {
    auto attributes = V().RecordAttributes(8);
    const Attribute* bad = Find(attributes, 0x80, u"$Bad");
    ASSERT_NE(bad, nullptr);
    EXPECT_TRUE(bad->Runs.Sparse);
    EXPECT_EQ(bad->Runs.Length, V().Layout.VolumeClusters);
    EXPECT_EQ(bad->LastVcn, V().Layout.VolumeClusters - 1);
    EXPECT_EQ(bad->Allocated, V().Layout.VolumeClusters * 4096);
    EXPECT_EQ(bad->Allocated, 1 * GiB - 4096);
    EXPECT_EQ(bad->DataSize, 0u);
}

TEST_F(NtfsContentTest, MirrorHoldsTheFirstRecords) {
    EXPECT_EQ(V().Store.Bytes(2 * 4096, 4096), V().Store.Bytes(V().Offset(NtfsMftExtent), 4096));
    auto attributes = V().RecordAttributes(1);
    const Attribute* data = Find(attributes, 0x80);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->Runs.FirstCluster, 2);
    EXPECT_EQ(data->DataSize, 4096u);
}

// The worked security numbers: both descriptor hashes, the $SDS copies, and what the indexes repeat.
TEST_F(NtfsContentTest, SecureStreamAndItsHashes) {
    uint64_t sds = V().Offset(NtfsSdsExtent);
    auto first = V().Store.Bytes(sds, 512);
    EXPECT_EQ(V().Store.Bytes(sds + 0x40000, 512), first);
    const struct {
        uint64_t Offset;
        uint32_t Id;
        uint32_t Hash;
    } entries[] = {{0, 0x100, 0xF80312F0}, {128, 0x101, 0x00B32451}};
    for (const auto& e : entries) {
        EXPECT_EQ(Get(first, e.Offset, 4), e.Hash);
        EXPECT_EQ(Get(first, e.Offset + 4, 4), e.Id);
        EXPECT_EQ(Get(first, e.Offset + 8, 8), e.Offset);
        EXPECT_EQ(Get(first, e.Offset + 16, 4), 124u);
        std::vector<uint8_t> descriptor(first.begin() + (long)e.Offset + 20, first.begin() + (long)e.Offset + 124);
        EXPECT_EQ(ComputeNtfsSecurityHash(descriptor.data(), 104), e.Hash);
    }
    auto attributes = V().RecordAttributes(9);
    const Attribute* sdh = Find(attributes, 0x90, u"$SDH");
    const Attribute* sii = Find(attributes, 0x90, u"$SII");
    ASSERT_TRUE(sdh && sii);
    EXPECT_EQ(sdh->Value.size(), 144u);
    EXPECT_EQ(sii->Value.size(), 128u);
    // $SDH is sorted by hash: 0x00B32451 first.
    EXPECT_EQ(Get(sdh->Value, 32 + 16, 4), 0x00B32451u);
    EXPECT_EQ(Get(sdh->Value, 32 + 48 + 16, 4), 0xF80312F0u);
    EXPECT_EQ(Get(sdh->Value, 32 + 44, 4), 0x00490049u); // "II"
    const Attribute* data = Find(attributes, 0x80, u"$SDS");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->DataSize, 0x400FCu);
}

TEST_F(NtfsContentTest, RootIndexBlockListsTheSystemFilesInOrder) {
    auto block = V().Store.Bytes(V().Offset(NtfsRootIndexExtent), 4096);
    EXPECT_EQ(std::string(block.begin(), block.begin() + 4), "INDX");
    ASSERT_TRUE(UndoFixups(block));
    EXPECT_EQ(Get(block, 24 + 4, 4), 1232u);
    EXPECT_EQ(Get(block, 24 + 8, 4), 4072u);
    const std::vector<std::u16string> expected = {u"$AttrDef", u"$BadClus", u"$Bitmap", u"$Boot",
                                                  u"$Extend",  u"$LogFile", u"$MFT",    u"$MFTMirr",
                                                  u"$Secure",  u"$UpCase",  u"$Volume", u"."};
    EXPECT_EQ(FileNameEntries(block, 24), expected);
    // The sector after the block within the allocation ends in the update sequence number.
    EXPECT_EQ(V().Store.U16(V().Offset(NtfsRootIndexExtent) + 4096 + 510), 1u);
    auto attributes = V().RecordAttributes(5);
    const Attribute* root = Find(attributes, 0x90, u"$I30");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->Value.size(), 56u);
    EXPECT_EQ(Get(root->Value, 16 + 12, 1), 1u); // entries continue in the allocation
    auto extendAttributes = V().RecordAttributes(11);
    const Attribute* extend = Find(extendAttributes, 0x90, u"$I30");
    ASSERT_NE(extend, nullptr);
    EXPECT_EQ(extend->Value.size(), 344u);
    EXPECT_EQ(FileNameEntries(extend->Value, 16), (std::vector<std::u16string>{u"$ObjId", u"$Quota", u"$Reparse"}));
}

TEST_F(NtfsContentTest, VolumeBitmapMarksTheSystemFilesAndTheTail) {
    auto bitmap = V().Store.Bytes(V().Offset(NtfsBitmapExtent), 32768);
    auto bit = [&](uint64_t cluster) { return (bitmap[cluster / 8] >> (cluster % 8)) & 1; };
    uint64_t systemEnd = 1141 + 64;
    for (uint64_t cluster : std::vector<uint64_t>{0, 1, 2, 1140, systemEnd - 1}) EXPECT_EQ(bit(cluster), 1) << cluster;
    for (uint64_t cluster : std::vector<uint64_t>{systemEnd, systemEnd + 1, 262142})
        EXPECT_EQ(bit(cluster), 0) << cluster;
    uint64_t set = 0;
    for (uint8_t byte : bitmap) set += (uint64_t)__builtin_popcount(byte);
    EXPECT_EQ(set, systemEnd + 1); // and the cluster of the backup boot sector
}

TEST_F(NtfsContentTest, UpcaseTableAndLogFile) {
    uint64_t upcase = V().Offset(NtfsUpcaseExtent);
    for (uint32_t c = 'a'; c <= 'z'; c++) EXPECT_EQ(V().Store.U16(upcase + 2 * c), c - 32);
    EXPECT_EQ(V().Store.U16(upcase + 2 * 0x00FF), 0x0178);
    EXPECT_EQ(V().Store.U16(upcase + 2 * 0x0101), 0x0100);
    EXPECT_EQ(V().Store.U16(upcase + 2 * 0x0100), 0x0100);
    EXPECT_EQ(V().Store.U16(upcase + 2 * 0x03C2), 0x03A3);
    EXPECT_EQ(V().Store.U16(upcase + 2 * 0xFFFF), 0xFFFF);
    uint64_t log = V().Offset(NtfsLogFileExtent);
    uint64_t logBytes = 1024ull * 4096;
    EXPECT_EQ(V().Store.Bytes(log, 4096), std::vector<uint8_t>(4096, 0xFF));
    EXPECT_EQ(V().Store.Bytes(log + logBytes - 4096, 4096), std::vector<uint8_t>(4096, 0xFF));
}

TEST_F(NtfsContentTest, EveryTimeFieldHoldsTheFormatTime) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    for (uint32_t number : {0u, 5u, 24u}) {
        auto attributes = V().RecordAttributes(number);
        const Attribute* info = Find(attributes, 0x10);
        const Attribute* name = Find(attributes, 0x30);
        ASSERT_TRUE(info && name);
        for (size_t t = 0; t < 4; t++) {
            EXPECT_EQ(Get(info->Value, 8 * t, 8), (uint64_t)now.QuadPart);
            EXPECT_EQ(Get(name->Value, 8 + 8 * t, 8), (uint64_t)now.QuadPart);
        }
    }
}

using NtfsVolumeTest = FormatterTest;

TEST_F(NtfsVolumeTest, VolumeNameIsTheLabel) {
    const struct {
        const char* Label;
        std::u16string Name;
    } cases[] = {{nullptr, u""},
                 {"", u""},
                 {"Data", u"Data"},
                 {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
                 {"caf\xE9", u"caf\u00E9"}};
    for (const auto& c : cases) {
        NtfsVolume volume(64 * MiB, 0, c.Label);
        ASSERT_EQ(volume.Status, STATUS_SUCCESS);
        auto attributes = volume.RecordAttributes(3);
        const Attribute* name = Find(attributes, 0x60);
        ASSERT_NE(name, nullptr);
        std::u16string seen;
        for (size_t i = 0; i + 1 < name->Value.size(); i += 2) seen += (char16_t)Get(name->Value, i, 2);
        EXPECT_EQ(name->Value.size(), 2 * c.Name.size());
        EXPECT_EQ(seen, c.Name);
    }
}

// Mirror: a whole cluster of records, at least four, for every cluster size.
TEST_F(NtfsVolumeTest, MirrorCoversOneClusterAndAtLeastFourRecords) {
    for (uint32_t cluster : {512u, 4096u, 8192u, 65536u}) {
        SCOPED_TRACE(cluster);
        NtfsVolume volume(64 * MiB, cluster);
        ASSERT_EQ(volume.Status, STATUS_SUCCESS);
        uint32_t records = std::max(4u, cluster / 1024);
        EXPECT_EQ(volume.Layout.MirrorRecordCount, records);
        EXPECT_EQ(volume.Store.Bytes(volume.Offset(NtfsMirrorExtent), records * 1024),
                  volume.Store.Bytes(volume.Offset(NtfsMftExtent), records * 1024));
        auto record = volume.RawRecord(records - 1, volume.Offset(NtfsMirrorExtent));
        EXPECT_TRUE(UndoFixups(record));
        auto attributes = volume.RecordAttributes(1);
        const Attribute* data = Find(attributes, 0x80);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->DataSize, std::max<uint64_t>(4096, cluster));
    }
}

// Larger sectors: the update sequence still uses 512-byte strides, as its count of 3 (records) and 9
// (index blocks) says; the boot sector carries the signature also in its last two bytes.
TEST_F(NtfsVolumeTest, FourKiBSectorsKeep512ByteStrides) {
    NtfsVolume volume(64 * MiB, 0, nullptr, 4096);
    ASSERT_EQ(volume.Status, STATUS_SUCCESS);
    EXPECT_EQ(volume.Store.U16(0x1FE), 0xAA55u);
    EXPECT_EQ(volume.Store.U16(4094), 0xAA55u);
    EXPECT_EQ(volume.Store.Bytes(64 * MiB - 4096, 4096), volume.Store.Bytes(0, 4096));
    for (uint32_t number : {0u, 9u, 100u}) EXPECT_EQ(Get(volume.Record(number), 6, 2), 3u);
    auto block = volume.Store.Bytes(volume.Offset(NtfsRootIndexExtent), 4096);
    EXPECT_TRUE(UndoFixups(block));
}

// A range that does not end on a cluster: the backup sits at the end of the shortened length and
// again in the range's last sector, where readers look for it.
TEST_F(NtfsVolumeTest, RemainderRangeHasBackupAtBothEnds) {
    uint64_t length = 100 * MiB + 1536;
    NtfsVolume volume(length);
    ASSERT_EQ(volume.Status, STATUS_SUCCESS);
    auto boot = volume.Store.Bytes(0, 512);
    EXPECT_EQ(Get(boot, 0x28, 8), 100 * MiB / 512 - 1);
    EXPECT_EQ(volume.Store.Bytes(100 * MiB - 512, 512), boot);
    EXPECT_EQ(volume.Store.Bytes(length - 512, 512), boot);
}

// ---------------------------------------------------------------------------------------------------
// Run lists.

struct RunCase {
    uint64_t FirstCluster;
    uint64_t ClusterCount;
    std::vector<uint8_t> Bytes;
};

TEST(NtfsRunListTest, EncodesEachValueInItsFewestSignedBytes) {
    const RunCase cases[] = {
        {2, 1, {0x11, 0x01, 0x02}},
        {0x7F, 0x7F, {0x11, 0x7F, 0x7F}},
        {0x80, 0x80, {0x22, 0x80, 0x00, 0x80, 0x00}},
        {0xFF, 0x100, {0x22, 0x00, 0x01, 0xFF, 0x00}},
        {0x8000, 0x40, {0x31, 0x40, 0x00, 0x80, 0x00}},
        {1141, 64, {0x21, 0x40, 0x75, 0x04}},
        {0, 2, {0x11, 0x02, 0x00}},            // $Boot: cluster 0 written as one zero byte
        {0, 262143, {0x03, 0xFF, 0xFF, 0x03}}, // $BadClus: sparse
        {0x80000000, 0xFFFFFFFF, {0x55, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00}},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.FirstCluster << " " << c.ClusterCount);
        uint8_t runs[NTFS_LARGEST_RUN_LIST] = {};
        ULONG length = 0;
        WriteRunList(c.FirstCluster, c.ClusterCount, runs, &length);
        EXPECT_EQ(std::vector<uint8_t>(runs, runs + length), c.Bytes);
    }
}

// A run that leaves no room for the terminator in 8 bytes gets a 16-byte slot.
TEST(NtfsRunListTest, SlotGrowsWhenTheRunFillsEightBytes) {
    const struct {
        uint64_t FirstCluster;
        uint64_t ClusterCount;
        uint32_t Slot;
    } cases[] = {{0x10000, 0x10000, 8}, {0x800000, 0x10000, 16}, {0x80000000, 0x20000, 16}};
    for (const auto& c : cases) {
        std::vector<uint8_t> record(1024, 0);
        NtfsRecordBuilder builder = {record.data(), 0, 4096};
        WriteFileRecordHeader(&builder, 1, 1, 0, 1);
        ASSERT_EQ(
            WriteNonResidentAttribute(&builder, 0x80, NtfsName{nullptr, 0}, 1, c.FirstCluster, c.ClusterCount, 0, 0),
            STATUS_SUCCESS);
        FinishFileRecord(&builder, 2);
        ASSERT_TRUE(UndoFixups(record));
        auto attributes = Attributes(record);
        ASSERT_EQ(attributes.size(), 1u);
        EXPECT_EQ(attributes[0].Length, 64 + c.Slot);
        EXPECT_TRUE(attributes[0].Runs.Terminated);
        EXPECT_EQ(attributes[0].Runs.FirstCluster, (int64_t)c.FirstCluster);
        EXPECT_EQ(attributes[0].Runs.Length, c.ClusterCount);
        EXPECT_EQ(attributes[0].Allocated, c.ClusterCount * 4096);
    }
}

// ---------------------------------------------------------------------------------------------------
// Runs cut short.

using NtfsFailureTest = FormatterTest;

TEST_F(NtfsFailureTest, PoolExhaustionEndsTheRunBeforeAnyWrite) {
    for (uint64_t nth : {1ull, 2ull}) {
        MemoryStore store(64 * MiB);
        SectorWriterContext context = store.Context();
        sim::FailPoolAllocation(TAG_FORMAT, nth);
        EXPECT_EQ(FormatNtfs(512, 0, &context, 64 * MiB, "Label"), STATUS_INSUFFICIENT_RESOURCES) << nth;
        EXPECT_TRUE(store.Transfers().empty());
        sim::ClearPoolFaults();
        EXPECT_TRUE(sim::LivePoolBlocks(sim::TagText(TAG_FORMAT)).empty());
    }
    // The label's conversion to UTF-16 needs memory too.
    MemoryStore store(64 * MiB);
    SectorWriterContext context = store.Context();
    sim::FailAllPoolAllocations(0);
    EXPECT_FALSE(NT_SUCCESS(FormatNtfs(512, 0, &context, 64 * MiB, "Label")));
    sim::ClearPoolFaults();
    EXPECT_TRUE(store.Transfers().empty());
}

TEST_F(NtfsFailureTest, AFailedWriteStopsTheRunWithItsStatus) {
    MemoryStore whole(64 * MiB);
    SectorWriterContext context = whole.Context();
    ASSERT_EQ(FormatNtfs(512, 0, &context, 64 * MiB, nullptr), STATUS_SUCCESS);
    size_t transfers = whole.Transfers().size();
    ASSERT_GT(transfers, 10u);
    for (size_t failing : {(size_t)0, (size_t)1, (size_t)2, (size_t)5, transfers / 2, transfers - 1}) {
        SCOPED_TRACE(failing);
        MemoryStore store(64 * MiB);
        store.FailTransfer(failing, STATUS_DEVICE_DATA_ERROR);
        SectorWriterContext failingContext = store.Context();
        EXPECT_EQ(FormatNtfs(512, 0, &failingContext, 64 * MiB, nullptr), STATUS_DEVICE_DATA_ERROR);
        EXPECT_EQ(store.Transfers().size(), failing + 1);
    }
}

// ---------------------------------------------------------------------------------------------------
// Through the dispatch of the FileSystem word.

TEST_F(NtfsVolumeTest, DispatchRunsTheNtfsFormatterWithTheWordsClusterSize) {
    const struct {
        ULONG Word;
        uint32_t Cluster;
    } cases[] = {{MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_NTFS, 0), 4096},
                 {MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_NTFS, 13), 8192}};
    for (const auto& c : cases) {
        MemoryStore store(64 * MiB);
        SectorWriterContext context = store.Context();
        ASSERT_EQ(FormatStoreRange(&context, 512, c.Word, "X"), STATUS_SUCCESS);
        EXPECT_EQ(Text(store.Bytes(3, 4)), "NTFS");
        EXPECT_EQ(store.Byte(0x0D) * 512u, c.Cluster);
    }
}

} // namespace
