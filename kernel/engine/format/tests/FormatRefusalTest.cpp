// What the formatters refuse, always before their first write, and how they end when the pool or the
// store fails them part way: with that status, nothing written after it, no buffer left behind.
#include "ExFatFormatter.h"
#include "ExFatLayout.h"
#include "FatFormatter.h"
#include "FatLayout.h"
#include "FormatTestSupport.h"

namespace {

// Selects which formatter RunFormatter calls, and names the test instances.
enum class Formatter { Fat16, Fat32, ExFat };

const char* Name(Formatter formatter) {
    return formatter == Formatter::Fat16 ? "Fat16" : formatter == Formatter::Fat32 ? "Fat32" : "ExFat";
}

// Gives the three formatters one signature; the exFAT formatter takes the transfer routine as its
// own argument, so it is taken from the context.
NTSTATUS RunFormatter(Formatter formatter, SectorWriterContext* context, uint32_t sectorSize, uint32_t clusterSize,
                      uint64_t length, const char* label) {
    switch (formatter) {
    case Formatter::Fat16: return FormatFat16(sectorSize, clusterSize, context, length, label);
    case Formatter::Fat32: return FormatFat32(sectorSize, clusterSize, context, length, label);
    case Formatter::ExFat: return FormatExFat(sectorSize, clusterSize, context->WriterRoutine, context, length, label);
    }
    // Reached only for a value outside the three enumerators.
    return STATUS_UNSUCCESSFUL;
}

// One refusal: the formatter, its arguments and the status it must return; the store is sized to
// Length so that any transfer the formatter made could land.
struct Refusal {
    const char* Name;
    Formatter Kind;
    uint32_t SectorSize;
    uint32_t ClusterSize;
    uint64_t Length;
    const char* Label;
    NTSTATUS Expected;
};

// Short names keep each table row on one line.
constexpr NTSTATUS Invalid = STATUS_INVALID_PARAMETER;
constexpr NTSTATUS SectorTooLarge = STATUS_VOLMGR_DISK_SECTOR_SIZE_INVALID;
constexpr NTSTATUS SectorMisaligned = STATUS_DATATYPE_MISALIGNMENT_ERROR;

// Some traced values: 64 MiB in 512-byte clusters is 131072 clusters, beyond what FAT16 can
// number; 140 GiB in 512-byte clusters is 293601280, above 0x0FFFFFF5; 2 TiB of 512-byte sectors
// is 2^32 sectors; 2 TiB of 512-byte exFAT clusters is 2^32 clusters; 1536-byte sectors, not a
// power of two, give plain Invalid rather than SectorMisaligned.
const Refusal Refusals[] = {
    {"SectorSizeZero", Formatter::Fat16, 0, 0, 1 * MiB, nullptr, Invalid},
    {"BelowSmallestRange", Formatter::Fat16, 512, 0, 1024, nullptr, Invalid},
    {"AboveLargestRange", Formatter::Fat16, 512, 0, 2 * GiB + 512, nullptr, Invalid},
    {"NotWholeSectors", Formatter::Fat16, 512, 0, 1 * MiB + 100, nullptr, Invalid},
    {"TwelveCharacterLabel", Formatter::Fat16, 512, 0, 1 * MiB, "TWELVE_CHARS", Invalid},
    {"DefaultOn1024ByteSectors", Formatter::Fat16, 1024, 0, 1 * MiB, nullptr, SectorTooLarge},
    {"DefaultOn256ByteSectors", Formatter::Fat16, 256, 0, 1 * MiB, nullptr, SectorMisaligned},
    {"Cluster128KiB", Formatter::Fat16, 512, 128 * KiB, 1 * MiB, nullptr, Invalid},
    {"ClusterOfThreeSectors", Formatter::Fat16, 512, 1536, 1 * MiB, nullptr, Invalid},
    {"ClusterNotWholeSectors", Formatter::Fat16, 512, 700, 1 * MiB, nullptr, Invalid},
    {"SectorsBelow512Bytes", Formatter::Fat16, 256, 512, 1 * MiB, nullptr, Invalid},
    {"NoRoomForACluster", Formatter::Fat16, 512, 0, 34 * 512, nullptr, Invalid},
    {"TooManyClustersForFat16", Formatter::Fat16, 512, 512, 64 * MiB, nullptr, Invalid},

    {"SectorSizeZero", Formatter::Fat32, 0, 0, 64 * MiB, nullptr, Invalid},
    {"BelowSmallestRange", Formatter::Fat32, 512, 0, 32 * MiB - 512, nullptr, Invalid},
    {"TooFewClusters", Formatter::Fat32, 512, 0, 32 * MiB, nullptr, Invalid},
    {"AboveLargestRange", Formatter::Fat32, 512, 0, 2 * TiB + 512, nullptr, Invalid},
    {"NotWholeSectors", Formatter::Fat32, 512, 0, 64 * MiB + 100, nullptr, Invalid},
    {"TwelveCharacterLabel", Formatter::Fat32, 512, 0, 64 * MiB, "TWELVE_CHARS", Invalid},
    {"DefaultOn1024ByteSectors", Formatter::Fat32, 1024, 0, 64 * MiB, nullptr, SectorTooLarge},
    {"DefaultOn256ByteSectors", Formatter::Fat32, 256, 0, 64 * MiB, nullptr, SectorMisaligned},
    {"ClusterNotWholeSectors", Formatter::Fat32, 512, 700, 64 * MiB, nullptr, Invalid},
    {"Cluster128KiB", Formatter::Fat32, 512, 128 * KiB, 64 * GiB, nullptr, Invalid},
    {"TooManyClustersForFat32", Formatter::Fat32, 512, 512, 140 * GiB, nullptr, Invalid},
    {"TwoTiBOf512ByteSectors", Formatter::Fat32, 512, 0, 2 * TiB, nullptr, Invalid},

    {"SectorSizeZero", Formatter::ExFat, 0, 0, 1 * MiB, nullptr, Invalid},
    {"BelowSmallestRange", Formatter::ExFat, 512, 0, 1 * MiB - 512, nullptr, Invalid},
    {"AboveLargestRange", Formatter::ExFat, 512, 0, 512 * TiB + 512, nullptr, Invalid},
    {"NotWholeSectors", Formatter::ExFat, 512, 0, 1 * MiB + 100, nullptr, Invalid},
    {"TwelveCharacterLabel", Formatter::ExFat, 512, 0, 1 * MiB, "TWELVE_CHARS", Invalid},
    {"DefaultOn8192ByteSectors", Formatter::ExFat, 8192, 0, 1 * MiB, nullptr, SectorTooLarge},
    {"DefaultOn256ByteSectors", Formatter::ExFat, 256, 0, 1 * MiB, nullptr, SectorMisaligned},
    {"DefaultOn1536ByteSectors", Formatter::ExFat, 1536, 0, 1536 * 1024, nullptr, Invalid},
    {"ClusterOfThreeSectors", Formatter::ExFat, 512, 1536, 1 * MiB, nullptr, Invalid},
    {"Cluster64MiB", Formatter::ExFat, 512, 64 * MiB, 1 * GiB, nullptr, Invalid},
    {"ClusterLargerThanRange", Formatter::ExFat, 512, 2 * MiB, 1 * MiB, nullptr, Invalid},
    {"HeapTooSmallForSystemClusters", Formatter::ExFat, 512, 32 * MiB, 100 * MiB, nullptr, Invalid},
    {"TooManyClusters", Formatter::ExFat, 512, 512, 2 * TiB, nullptr, Invalid},
};

class RefusalTest : public FormatterTest, public ::testing::WithParamInterface<Refusal> {};

// The store records reads as well as writes, so an empty list means the arguments were judged
// before any transfer at all.
TEST_P(RefusalTest, RefusedBeforeAnyWrite) {
    const Refusal& refusal = GetParam();
    MemoryStore store(refusal.Length);
    SectorWriterContext context = store.Context();
    EXPECT_EQ(
        RunFormatter(refusal.Kind, &context, refusal.SectorSize, refusal.ClusterSize, refusal.Length, refusal.Label),
        refusal.Expected);
    EXPECT_TRUE(store.Transfers().empty());
}

// Row names alone would collide (every formatter has SectorSizeZero), so the formatter's name
// leads.
INSTANTIATE_TEST_SUITE_P(Formatters, RefusalTest, ::testing::ValuesIn(Refusals),
                         [](const auto& info) { return std::string(Name(info.param.Kind)) + "_" + info.param.Name; });

using LimitTest = FormatterTest;

// Around 130 GiB with 512-byte clusters the FAT32 count reaches its largest value: the last accepted
// size has exactly 0x0FFFFFF5 clusters, and no accepted size has more.
TEST_F(LimitTest, Fat32ClusterCountStopsAtLargestClusterNumber) {
    bool reachedLimit = false;
    bool refusedAbove = false;
    // The window of 200 sector counts straddles 272629760 sectors, exactly 130 GiB; each size is
    // only laid out, never written.
    for (uint64_t sectors = 272629700; sectors < 272629900; sectors++) {
        FatLayout layout;
        NTSTATUS status = ComputeFat32Layout(512, 512, sectors * 512, &layout);
        if (NT_SUCCESS(status)) {
            ASSERT_LE(layout.ClusterCount, 0x0FFFFFF5u);
            // The FAT needs a 4-byte entry for each cluster plus the two reserved entries, so
            // FatSectors * 128 entries must reach ClusterCount + 2.
            ASSERT_GE((uint64_t)layout.FatSectors * 512 / 4, layout.ClusterCount + 2ull);
            reachedLimit |= layout.ClusterCount == 0x0FFFFFF5u;
        } else {
            refusedAbove = true;
        }
    }
    // Both must happen inside the window: the limit is reached, and some larger size is refused.
    EXPECT_TRUE(reachedLimit);
    EXPECT_TRUE(refusedAbove);
}

TEST_F(LimitTest, LargestRangesAreAccepted) {
    ExFatLayout exFat;
    // 512 TiB in 256 KiB clusters is 2^31 clusters; with the default clusters, 256 KiB less gives
    // (2^49 - 2^18) / 2^17 = 2^32 - 2 clusters, while the full 512 TiB is refused.
    EXPECT_EQ(ComputeExFatLayout(512, 256 * KiB, 512 * TiB, &exFat), STATUS_SUCCESS);
    // With the default 128 KiB clusters, 512 TiB would be 2^32 clusters.
    EXPECT_EQ(ComputeExFatLayout(512, 0, 512 * TiB - 256 * KiB, &exFat), STATUS_SUCCESS);
    EXPECT_EQ(ComputeExFatLayout(512, 0, 512 * TiB, &exFat), STATUS_INVALID_PARAMETER);
    FatLayout fat32;
    // 2 TiB less 1024 is 2^32 - 2 sectors of 512 bytes, inside the 32-bit count; with 4096-byte
    // sectors, 2 TiB is only 2^29 sectors.
    EXPECT_EQ(ComputeFat32Layout(512, 0, 2 * TiB - 1024, &fat32), STATUS_SUCCESS);
    EXPECT_EQ(ComputeFat32Layout(4096, 32 * 4096, 2 * TiB, &fat32), STATUS_SUCCESS);
}

// A formatter with a size it accepts by default; 33 MiB for FAT32 sits just above the 32 MiB that
// the refusal table shows is too small.
struct FailureCase {
    Formatter Kind;
    uint64_t Length;
};

class FailureTest : public FormatterTest, public ::testing::WithParamInterface<FailureCase> {};

// Each work buffer in turn cannot be had: the formatter ends with STATUS_INSUFFICIENT_RESOURCES and
// frees what it already had (the fixture checks that no buffer is left).
TEST_P(FailureTest, EveryBufferAllocationFailureIsReported) {
    uint64_t length = GetParam().Length;
    // Pool counts are cumulative, so the clean run's allocations are the difference between two
    // readings.
    uint64_t before = sim::PoolAllocationCount(TAG_FORMAT);
    {
        // This store lives only for the counting run; each failing run below starts on a fresh
        // store.
        MemoryStore store(length);
        SectorWriterContext context = store.Context();
        ASSERT_EQ(RunFormatter(GetParam().Kind, &context, 512, 0, length, "LABEL"), STATUS_SUCCESS);
    }
    uint64_t allocations = sim::PoolAllocationCount(TAG_FORMAT) - before;
    ASSERT_GT(allocations, 0u);
    // nth counts from 1, as FailPoolAllocation takes it, and covers every allocation the clean run
    // made.
    for (uint64_t nth = 1; nth <= allocations; nth++) {
        SCOPED_TRACE(nth);
        MemoryStore store(length);
        SectorWriterContext context = store.Context();
        sim::FailPoolAllocation(TAG_FORMAT, nth);
        EXPECT_EQ(RunFormatter(GetParam().Kind, &context, 512, 0, length, "LABEL"), STATUS_INSUFFICIENT_RESOURCES);
        // Cleared after each run so the next nth starts with no fault; the leak check is repeated
        // per nth because TearDown checks only once, at the end.
        sim::ClearPoolFaults();
        EXPECT_TRUE(sim::LivePoolBlocks(sim::TagText(TAG_FORMAT)).empty());
    }
}

// Each transfer in turn fails: that status is the result and no transfer follows it.
TEST_P(FailureTest, EveryTransferFailureEndsTheFormat) {
    uint64_t length = GetParam().Length;
    size_t transfers = 0;
    {
        MemoryStore store(length);
        SectorWriterContext context = store.Context();
        ASSERT_EQ(RunFormatter(GetParam().Kind, &context, 512, 0, length, "LABEL"), STATUS_SUCCESS);
        // Counts reads and writes alike, matching the numbering FailTransfer uses.
        transfers = store.Transfers().size();
    }
    // failing is 0-based like FailTransfer's index, so each transfer of the clean run is failed
    // once.
    for (size_t failing = 0; failing < transfers; failing++) {
        SCOPED_TRACE(failing);
        MemoryStore store(length);
        store.FailTransfer(failing, STATUS_DEVICE_DATA_ERROR);
        SectorWriterContext context = store.Context();
        ASSERT_EQ(RunFormatter(GetParam().Kind, &context, 512, 0, length, "LABEL"), STATUS_DEVICE_DATA_ERROR);
        // The writer records a transfer before failing it, so exactly failing + 1 entries means
        // the failed transfer was the last one attempted.
        ASSERT_EQ(store.Transfers().size(), failing + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Formatters, FailureTest,
                         ::testing::Values(FailureCase{Formatter::Fat16, 16 * MiB},
                                           FailureCase{Formatter::Fat32, 33 * MiB},
                                           FailureCase{Formatter::ExFat, 16 * MiB}),
                         [](const auto& info) { return std::string(Name(info.param.Kind)); });

using LabelConversionTest = FormatterTest;

// Every pool allocation under the "Ustr" tag fails while a label is given, and the format must
// still end in a failure status.
TEST_F(LabelConversionTest, ExFatConversionFailureIsReported) {
    MemoryStore store(16 * MiB);
    SectorWriterContext context = store.Context();
    sim::FailAllPoolAllocations(MakePoolTag("Ustr"));
    NTSTATUS status = FormatExFat(512, 0, context.WriterRoutine, &context, 16 * MiB, "LABEL");
    sim::ClearPoolFaults();
    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_NE(status, STATUS_DEVICE_DATA_ERROR);
}

using RangeGuardTest = FormatterTest;

// A formatter told of a longer range than its context covers is stopped at the context's end: the
// store beyond it (here a neighbouring partition) is never touched.
TEST_F(RangeGuardTest, WritesStayInsideTheContextsRange) {
    // The formatter is told of 64 MiB - 512 bytes but handed only 128 KiB from offset 512;
    // whatever it wrote before refusing must fall in 512 to 512 + 131072.
    for (Formatter kind : {Formatter::Fat16, Formatter::Fat32, Formatter::ExFat}) {
        SCOPED_TRACE(Name(kind));
        MemoryStore store(64 * MiB);
        // Context offsets are relative: the writer adds the base 512, so recorded offsets are
        // store offsets.
        SectorWriterContext context = store.Context(512, 128 * KiB);
        EXPECT_EQ(RunFormatter(kind, &context, 512, 0, 64 * MiB - 512, nullptr), STATUS_INVALID_PARAMETER);
        for (const auto& transfer : store.Transfers()) {
            EXPECT_GE(transfer.Offset, 512u);
            EXPECT_LE(transfer.Offset + transfer.Length, 512 + 128 * KiB);
        }
    }
}

TEST_F(RangeGuardTest, TransferPastTheRangeOrWrappingIsRefused) {
    MemoryStore store(1 * MiB);
    SectorWriterContext context = store.Context(0, 4096);
    uint8_t sector[512] = {};
    // 3584 + 512 = 4096 ends exactly at the range end and is accepted; 3585 would end at 4097.
    EXPECT_EQ(WriteFormatRange(&context, sector, 512, 3584), STATUS_SUCCESS);
    EXPECT_EQ(WriteFormatRange(&context, sector, 512, 3585), STATUS_INVALID_PARAMETER);
    // 2^64 - 101 + 512 wraps to 411, so refusing this shows the range check does not rely on the
    // wrapped sum.
    EXPECT_EQ(WriteFormatRange(&context, sector, 512, ~0ull - 100), STATUS_INVALID_PARAMETER);
    // Only the first call reaches the store; neither refusal makes a transfer.
    EXPECT_EQ(store.Transfers().size(), 1u);
}

} // namespace
