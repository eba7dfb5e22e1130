// RAM stores: page sets, NUMA nodes, mapping fallbacks, the window, reads and writes, the gate, transfers.
#include "StoreTestSupport.h"

#include "ImageHeader.h"
#include "StoreGate.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace {

// Binary size units as ULONGLONG, so products such as 8 * GiB or 1024 * GiB are computed in 64
// bits and do not overflow.
constexpr ULONGLONG KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

// ---- Page sets ----

struct SplitCase {
    // Used as the test name through the naming lambda of the instantiation.
    const char* Name;
    ULONGLONG Bytes;
    // The expected byte count of each MDL in list order; empty means the allocation must fail and
    // return nullptr.
    std::vector<ULONG> MdlBytes;
};

// Boots a machine with a single node of 9 GiB, enough for the 8 GiB case but not the 10 GiB one.
class PageSetSplit : public StoreTest, public ::testing::WithParamInterface<SplitCase> {
protected:
    void SetUp() override {
        // A sparse budget large enough for 8 GiB; pages are neither zeroed nor poisoned, so none is touched.
        sim::MachineOptions options;
        options.Memory.NodePages = {(9 * GiB) / PAGE_SIZE};
        options.Memory.PoisonUnzeroedPages = false;
        Boot(options);
    }
};

// AllocateRamPages cuts the request into MDLs of at most 0xFFFFE000 bytes. Example: 8 GiB + 4096 =
// 8589938688 bytes; two full MDLs take 2 * 4294959104 = 8589918208, which leaves 20480 for the
// third. "OneByteMore" shows that the last MDL's byte count is the exact remainder (1), not a
// whole page.
TEST_P(PageSetSplit, MdlsOfAtMost0xFFFFE000Bytes) {
    const SplitCase& c = GetParam();
    RamPageSet* set = AllocateRamPages(c.Bytes, RAM_PAGES_ALL_REQUIRED, 0);
    if (c.MdlBytes.empty()) {
        EXPECT_EQ(set, nullptr);
        return;
    }
    ASSERT_NE(set, nullptr);
    // The MDL count must match before indexing set->Mdls, or the loop below could read past the
    // array.
    ASSERT_EQ(set->MdlCount, c.MdlBytes.size());
    for (size_t i = 0; i < c.MdlBytes.size(); i++) EXPECT_EQ(MmGetMdlByteCount(set->Mdls[i]), c.MdlBytes[i]) << i;
    EXPECT_EQ(set->TotalBytes, c.Bytes);
    EXPECT_EQ(set->Flags, 0u);
    // FreeRamPages takes the pointer's address and must set it to nullptr, as the next line
    // checks.
    FreeRamPages(&set);
    EXPECT_EQ(set, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, PageSetSplit,
                         ::testing::Values(SplitCase{"EightGiBStore", 8 * GiB + 4096, {0xFFFFE000, 0xFFFFE000, 20480}},
                                           SplitCase{"ExactlyOneMdl", 0xFFFFE000, {0xFFFFE000}},
                                           SplitCase{"OneByteMore", 0xFFFFE001, {0xFFFFE000, 1}},
                                           SplitCase{"SmallStore", 1 * MiB + 4096, {1 * MiB + 4096}},
                                           SplitCase{"Nothing", 0, {}},
                                           SplitCase{"MoreThanTheMachineHas", 10 * GiB, {}}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Two NUMA nodes of 64 pages each, so one node alone cannot hold a store of 80 data pages plus a
// header page.
class NumaStore : public StoreTest {
protected:
    void SetUp() override {
        sim::MachineOptions options;
        options.Memory.NodePages = {64, 64};
        Boot(options);
    }
};

// 80 data pages plus one header page need 81 pages. With MEMV_MOUNT_NUMA_NODE_ONLY, node 1's 64
// pages are too few, and the failed open must return every page. Without that flag, all 64 pages
// of node 1 are taken first and the other 81 - 64 = 17 come from node 0. The dirty bitmap has one
// bit per 512-byte sector of data: 80 * 4096 / 512 = 640.
TEST_F(NumaStore, NodeOnlyShortageFailsAndKeepsNothingWhileSpillSucceeds) {
    const ULONGLONG length = 80 * PAGE_SIZE; // + one header page: more than node 1 holds
    EXPECT_EQ(OpenRam(length, MEMV_MOUNT_NUMA_NODE_ONLY, 1), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(store, nullptr);
    // Both nodes back to their full 64 + 64 pages: the failed node-only open kept nothing.
    EXPECT_EQ(sim::FreePages(0) + sim::FreePages(1), 128u);

    ASSERT_EQ(OpenRam(length, 0, 1), STATUS_SUCCESS);
    EXPECT_EQ(sim::FreePages(1), 0u) << "the ideal node first";
    EXPECT_EQ(sim::FreePages(0), 64u - 17u);
    EXPECT_EQ(store->StoreLength, length);
    // The page set holds the data plus one 4096-byte header page.
    EXPECT_EQ(store->Pages->TotalBytes, length + 4096);
    EXPECT_EQ(store->DirtyBitmap->BitCount, length / 512);
}

TEST_F(NumaStore, WithoutTheNodeRoutinePagesComeFromAnyNodeAndReadZero) {
    // With the node routine hidden, the store falls back to an allocation that ignores the node.
    // The pages must still read as zero, so the store zeroes them itself.
    sim::HideSystemRoutine(u"MmAllocateNodePagesForMdlEx");
    ASSERT_EQ(OpenRam(8 * PAGE_SIZE, MEMV_MOUNT_NUMA_NODE_ONLY, 1), STATUS_SUCCESS);
    EXPECT_EQ(sim::FreePages(1), 64u) << "the node is ignored";
    auto bytes = ReadAll();
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), (long)bytes.size());
}

// A RAM store larger than the machine's free memory is refused before anything is reserved: no pool and no
// page allocation at all. One that just fits (its data and its header page) is made.
struct FreeMemoryCase {
    // Each case is a store length measured against the memory that is free once 16 MiB is held by
    // the test.
    const char* Name;
    ULONGLONG Length; // 0: all the free memory but the header page
    LONGLONG Beyond;  // added to Length
    NTSTATUS Expected;
};

// A single 256 MiB node; pages are not poisoned, so the exact-fit store costs no extra page
// touching.
class FreeMemoryStore : public StoreTest, public ::testing::WithParamInterface<FreeMemoryCase> {
protected:
    void SetUp() override {
        sim::MachineOptions options;
        options.Memory.NodePages = {(256 * MiB) / PAGE_SIZE};
        options.Memory.PoisonUnzeroedPages = false;
        Boot(options);
    }
};

// The store's size must be refused from the free-memory figure alone, before any pool or page
// request. Holding 16 MiB first makes "TheMachineSize" (256 MiB) larger than what is free, so a
// check against the machine's total size would wrongly let it through.
TEST_P(FreeMemoryStore, SizeIsCheckedAgainstFreeMemoryFirst) {
    const FreeMemoryCase& c = GetParam();
    PHYSICAL_ADDRESS low{}, high{}, skip{};
    high.QuadPart = -1;
    PMDL held = MmAllocatePagesForMdlEx(low, high, skip, 16 * MiB, MmCached, MM_ALLOCATE_FULLY_REQUIRED);
    ASSERT_NE(held, nullptr) << "some memory in use: the check is of what is free, not of the machine's size";
    ULONGLONG free = sim::FreePages(0) * PAGE_SIZE;
    // With Length 0 the store takes every free page but one, and that page is the header.
    // "ExactlyFits" uses all free memory; "OneSectorMore" needs 512 bytes more than exists.
    ULONGLONG length = (c.Length ? c.Length : free - PAGE_SIZE) + c.Beyond;
    // The counts are of every thread's allocations: the boot's own requests (Plug and Play's IRPs) end first.
    sim::WaitForIdle();
    // Snapshots of the allocation counters. A refused open must leave both unchanged.
    uint64_t pool = sim::PoolAllocationCount(0), pages = sim::PageAllocationCalls();
    EXPECT_EQ(OpenRam(length), c.Expected);
    if (NT_SUCCESS(c.Expected)) {
        // An exact fit uses every free page of the node.
        EXPECT_EQ(sim::FreePages(0), 0u);
        EXPECT_EQ(store->DirtyBitmap->BitCount, length / 512);
        DestroyStore(&store, FALSE);
    } else {
        EXPECT_EQ(store, nullptr);
        EXPECT_EQ(sim::PoolAllocationCount(0), pool) << "pool allocated for a store that cannot be made";
        EXPECT_EQ(sim::PageAllocationCalls(), pages) << "pages taken for a store that cannot be made";
        EXPECT_EQ(sim::FreePages(0) * PAGE_SIZE, free);
    }
    // The held pages are freed first, then the MDL that described them.
    MmFreePagesFromMdl(held);
    ExFreePool(held);
}

INSTANTIATE_TEST_SUITE_P(Cases, FreeMemoryStore,
                         ::testing::Values(FreeMemoryCase{"OneTiB", 1024 * GiB, 0, STATUS_INSUFFICIENT_RESOURCES},
                                           FreeMemoryCase{"TheMachineSize", 256 * MiB, 0,
                                                          STATUS_INSUFFICIENT_RESOURCES},
                                           FreeMemoryCase{"OneSectorMore", 0, 512, STATUS_INSUFFICIENT_RESOURCES},
                                           FreeMemoryCase{"ExactlyFits", 0, 0, STATUS_SUCCESS}),
                         [](const auto& info) { return std::string(info.param.Name); });

// 64 KiB + 512 = 66048 bytes, which is 129 sectors, so the bitmap counts the partial last page's
// sector. Every byte must read zero even though the pages came poisoned.
TEST_F(StoreTest, UnzeroedPagesAreZeroedByTheStore) {
    // The node routine hands out poisoned pages (MM_DONT_ZERO_ALLOCATION); the store zeroes them once.
    ASSERT_EQ(OpenRam(64 * KiB + 512), STATUS_SUCCESS);
    auto bytes = ReadAll();
    EXPECT_EQ(bytes.size(), 64 * KiB + 512);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), (long)bytes.size());
    EXPECT_EQ(store->DirtyBitmap->BitCount, 129u);
}

// Each call leaves out one needed argument: the MEMV_MOUNT_MEMORY flag, a nonzero length, a length
// that is a whole number of sectors, the store out-pointer, or the image-status out-pointer. The
// first call must also set imageStatus to IMAGE_STATUS_UNKNOWN.
TEST_F(StoreTest, OpenRefusesMissingArguments) {
    ULONG imageStatus = 0;
    EXPECT_EQ(OpenStore(0, 0, 4096, nullptr, &store, &imageStatus), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(imageStatus, IMAGE_STATUS_UNKNOWN);
    EXPECT_EQ(OpenStore(MEMV_MOUNT_MEMORY, 0, 0, nullptr, &store, &imageStatus), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(OpenStore(MEMV_MOUNT_MEMORY, 0, 4096 + 100, nullptr, &store, &imageStatus), STATUS_INVALID_PARAMETER)
        << "not a whole number of sectors";
    EXPECT_EQ(OpenStore(MEMV_MOUNT_MEMORY, 0, 4096, nullptr, nullptr, &imageStatus), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(OpenStore(MEMV_MOUNT_MEMORY, 0, 4096, nullptr, &store, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(store, nullptr);
}

TEST_F(StoreTest, EveryAllocationFailureLeavesNothingBehind) {
    // The faults count every thread's allocations: the boot's own requests (Plug and Play's IRPs) end first.
    sim::WaitForIdle();
    // Fail each pool allocation of an open in turn, then each page allocation and mapping.
    for (uint64_t nth = 1;; nth++) {
        // Arms a failure on the nth pool allocation. nth grows until an open makes fewer
        // allocations than that and succeeds, which ends the loop.
        sim::FailPoolAllocation(0, nth);
        NTSTATUS status = OpenRam(64 * KiB);
        sim::ClearPoolFaults();
        if (NT_SUCCESS(status)) {
            DestroyStore(&store, FALSE);
            // An open that succeeds at once, or after failing only the first three, would mean the
            // faults were never reached.
            ASSERT_GT(nth, 3u);
            break;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << nth;
        EXPECT_EQ(store, nullptr);
        // After each failed open, no page and no mapping may be left, whichever allocation failed.
        EXPECT_EQ(sim::AllocatedPages(), 0u) << nth;
        EXPECT_EQ(sim::LiveMappings(), 0u) << nth;
    }
    // A failed page allocation must also surface as STATUS_INSUFFICIENT_RESOURCES.
    sim::FailPageAllocation(1);
    EXPECT_EQ(OpenRam(64 * KiB), STATUS_INSUFFICIENT_RESOURCES);
    // Both the system-space and the user-space mapping fail once. A 64 KiB store is too small to
    // be split into smaller pieces, so the open fails instead of retrying.
    sim::FailMapping(KernelMode, 1);
    sim::FailMapping(UserMode, 1);
    EXPECT_EQ(OpenRam(64 * KiB), STATUS_INSUFFICIENT_RESOURCES) << "an MDL under 1 MiB is not split";
    EXPECT_EQ(sim::AllocatedPages(), 0u);
}

// ---- Mapping fallbacks ----

struct FallbackCase {
    // Each case sets mapping limits and faults, then gives the expected chunk list as parallel
    // lengths and flags.
    const char* Name;
    ULONGLONG Length;
    // The largest mapping each address space accepts; 0 leaves that space unlimited.
    uint64_t KernelLimit, UserLimit; // 0: no limit
    // Fails the first system-space mapping, which pushes the whole store into the System process's
    // user space.
    bool FailFirstKernel;
    NTSTATUS Expected;
    // The chunk lengths cover the header page too, so they add up to Length + 4096. Example: 2 MiB
    // + 4096 + 3 MiB + 3 MiB = 8 MiB + 4096.
    std::vector<ULONG> ChunkBytes;
    std::vector<ULONG> ChunkFlags;
};

class MappingFallback : public StoreTest, public ::testing::WithParamInterface<FallbackCase> {};

// Checks the chunk layout that the mapping limits produce. It then checks that data written across
// chunk boundaries reads back intact, both through the chunks and through a window.
TEST_P(MappingFallback, ChunksCoverThePagesAndDataCrossesTheirBoundaries) {
    const FallbackCase& c = GetParam();
    sim::SetMappingLimits(c.KernelLimit, c.UserLimit);
    if (c.FailFirstKernel) sim::FailMapping(KernelMode, 1);
    ASSERT_EQ(OpenRam(c.Length), c.Expected);
    if (!NT_SUCCESS(c.Expected)) {
        EXPECT_EQ(sim::LiveMappings(), 0u);
        EXPECT_EQ(sim::AllocatedPages(), 0u);
        return;
    }
    // The faults and limits were only for the open; later reads, writes and windows must map
    // normally.
    sim::ClearMemoryFaults();
    std::vector<ULONG> bytes, flags;
    for (StoreChunk* chunk = store->Chunks; chunk; chunk = chunk->Next) {
        bytes.push_back(chunk->Length);
        flags.push_back(chunk->Flags);
    }
    EXPECT_EQ(bytes, c.ChunkBytes);
    EXPECT_EQ(flags, c.ChunkFlags);
    EXPECT_EQ(store->ChunkCount, bytes.size());

    // A pattern written through the chunks reads back the same, and a window over the same pages sees it.
    std::vector<unsigned char> pattern(c.Length);
    // The value depends on both the byte index and the page index, so a page mapped at the wrong
    // place reads differently.
    for (size_t i = 0; i < pattern.size(); i++) pattern[i] = (unsigned char)(i * 7 + i / 4096);
    ASSERT_EQ(Write(0, pattern.data(), (ULONG)pattern.size()), STATUS_SUCCESS);
    EXPECT_EQ(ReadAll(), pattern);
    if (bytes.size() < 2) return;
    // The first chunk also holds the data offset's bytes, so the store offset where the second
    // chunk starts is its length minus StoreDataOffset.
    ULONGLONG boundary = bytes[0] - store->StoreDataOffset;
    unsigned char across[600];
    ULONG_PTR count = 0;
    // 600 bytes from 300 before the boundary: half come from each chunk.
    ASSERT_EQ(Read(boundary - 300, across, sizeof(across), &count), STATUS_SUCCESS);
    EXPECT_EQ(count, sizeof(across));
    EXPECT_EQ(0, std::memcmp(across, pattern.data() + boundary - 300, sizeof(across)));
    // A window over the same range must show the same bytes as the chunked read.
    ASSERT_EQ(MapStoreWindow(store, boundary - 300, 600), STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(store->WindowAddress, pattern.data() + boundary - 300, 600));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MappingFallback,
    ::testing::Values(
        FallbackCase{"SystemSpace", 2 * MiB, 0, 0, false, STATUS_SUCCESS, {2 * MiB + 4096}, {0}},
        FallbackCase{
            "SystemProcessUserSpace", 2 * MiB, 0, 0, true, STATUS_SUCCESS, {2 * MiB + 4096}, {CHUNK_IN_SYSTEM_PROCESS}},
        // Both spaces take at most 3 MiB: pieces shrink by 1 MiB until they fit.
        FallbackCase{"SplitInShrinkingPieces",
                     8 * MiB,
                     3 * MiB,
                     3 * MiB,
                     false,
                     STATUS_SUCCESS,
                     {2 * MiB + 4096, 3 * MiB, 3 * MiB},
                     {CHUNK_OWNS_MDL, CHUNK_OWNS_MDL, CHUNK_OWNS_MDL}},
        // System space takes 1 MiB, the System process's user space 2 MiB + 4096: pieces go to both.
        FallbackCase{"SplitAcrossBothSpaces",
                     3 * MiB,
                     1 * MiB,
                     2 * MiB + 4096,
                     false,
                     STATUS_SUCCESS,
                     {2 * MiB + 4096, 1 * MiB},
                     {CHUNK_OWNS_MDL | CHUNK_IN_SYSTEM_PROCESS, CHUNK_OWNS_MDL}},
        // Nothing maps: the retries end at the last 1 MiB step instead of wrapping below zero.
        FallbackCase{"SplitGivesUp", 1 * MiB, 1, 1, false, STATUS_INSUFFICIENT_RESOURCES, {}, {}}),
    [](const auto& info) { return std::string(info.param.Name); });

// With every mapping refused, the open tries the whole MDL, then pieces. It must stop after
// exactly three system-space attempts rather than shrinking forever.
TEST_F(StoreTest, SplitGivesUpAfterABoundedNumberOfTries) {
    sim::SetMappingLimits(1, 1);
    uint64_t before = sim::MappingAttempts(KernelMode);
    EXPECT_EQ(OpenRam(1 * MiB), STATUS_INSUFFICIENT_RESOURCES);
    // The whole MDL, then pieces of 1 MiB + 4096 and 4096 bytes, each in system space only once.
    EXPECT_EQ(sim::MappingAttempts(KernelMode) - before, 3u);
}

// ---- The window ----

class WindowAcrossMdls : public StoreTest {
protected:
    // 5 GiB on one node, so a page set slightly larger than RAM_MDL_BYTES fits and needs two MDLs.
    void SetUp() override {
        sim::MachineOptions options;
        options.Memory.NodePages = {(5 * GiB) / PAGE_SIZE};
        options.Memory.PoisonUnzeroedPages = false;
        Boot(options);
    }
};

TEST_F(WindowAcrossMdls, OneWindowServesARangeInTwoMdls) {
    RamPageSet* set = AllocateRamPages(RAM_MDL_BYTES + 8 * PAGE_SIZE, RAM_PAGES_ALL_REQUIRED, 0);
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->MdlCount, 2u);
    PVOID address = nullptr;
    MdlMapping* mapping = nullptr;
    // A 200-byte window from 100 bytes before the end of the first MDL: 100 bytes fall in each
    // MDL.
    ASSERT_EQ(MapPageWindow(set, RAM_MDL_BYTES - 100, 200, &address, &mapping), STATUS_SUCCESS);
    std::memset(address, 0xC7, 200);
    PFN_NUMBER lastOfFirst = MmGetMdlPfnArray(set->Mdls[0])[RAM_MDL_BYTES / PAGE_SIZE - 1];
    PFN_NUMBER firstOfSecond = MmGetMdlPfnArray(set->Mdls[1])[0];
    // The physical frames show exactly the window's bytes changed. The last 100 bytes of the first
    // MDL's last page and the first 100 of the second MDL's first page hold 0xC7, and their
    // neighbours stay 0.
    EXPECT_EQ(sim::ReadPhysicalByte(lastOfFirst, PAGE_SIZE - 100), 0xC7);
    EXPECT_EQ(sim::ReadPhysicalByte(lastOfFirst, PAGE_SIZE - 101), 0x00);
    EXPECT_EQ(sim::ReadPhysicalByte(firstOfSecond, 99), 0xC7);
    EXPECT_EQ(sim::ReadPhysicalByte(firstOfSecond, 100), 0x00);
    // The window's own descriptor is one MDL of 200 bytes, even though its pages come from two
    // MDLs of the set.
    EXPECT_EQ(mapping->Descriptor->MdlCount, 1u);
    EXPECT_EQ(mapping->Descriptor->TotalBytes, 200u);
    ReleaseMdlMapping(&mapping);
    EXPECT_EQ(mapping, nullptr);

    // Each refusal is one bad range. The first is a length over the 0xFFFFE000 MDL limit, which
    // gets STATUS_INVALID_VIEW_SIZE. Then come a zero length, a start at the end, and a range that
    // runs one byte past the end, each getting STATUS_INVALID_PARAMETER.
    struct Refusal {
        ULONGLONG Offset;
        ULONG Length;
        NTSTATUS Status;
    } refusals[] = {
        {0, 0xFFFFE001, STATUS_INVALID_VIEW_SIZE},
        {0, 0, STATUS_INVALID_PARAMETER},
        {set->TotalBytes, 1, STATUS_INVALID_PARAMETER},
        {set->TotalBytes - 10, 11, STATUS_INVALID_PARAMETER},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(MapPageWindow(set, r.Offset, r.Length, &address, &mapping), r.Status) << r.Offset << " " << r.Length;
    }
    // No refused request may leave a mapping behind.
    EXPECT_EQ(sim::LiveMappings(), 0u);
    FreeRamPages(&set);
}

// The first window covers [4096, 69632). [8192, 12288) lies inside it, so the same address and
// start are kept. [60 KiB, 124 KiB) runs past its end, so a new window is mapped there and the old
// one is released. Only the store's single chunk and the new window remain mapped.
TEST_F(StoreTest, WindowIsReusedWhenItCoversTheRange) {
    ASSERT_EQ(OpenRam(1 * MiB), STATUS_SUCCESS);
    ASSERT_EQ(MapStoreWindow(store, 4096, 64 * KiB), STATUS_SUCCESS);
    PVOID first = store->WindowAddress;
    ASSERT_EQ(MapStoreWindow(store, 8192, 4096), STATUS_SUCCESS);
    EXPECT_EQ(store->WindowAddress, first);
    EXPECT_EQ(store->WindowStart, 4096u);
    ASSERT_EQ(MapStoreWindow(store, 60 * KiB, 64 * KiB), STATUS_SUCCESS);
    EXPECT_EQ(store->WindowStart, 60 * KiB);
    EXPECT_EQ(sim::LiveMappings(), 2u) << "one chunk and one window";
}

// ---- Reads and writes ----

struct IoCase {
    // Each case describes one read or write on a 64 KiB store, with its expected status, reported
    // count and dirty sectors.
    const char* Name;
    bool IsWrite;
    ULONGLONG Offset;
    ULONG Length;
    // Passes a null data pointer. Only write cases use it.
    bool NullBuffer;
    NTSTATUS Status;
    ULONG_PTR Count;
    // Sector indices expected dirty afterwards, in ascending order.
    std::vector<ULONGLONG> Dirty;
};

class StoreIoEdges : public StoreTest, public ::testing::WithParamInterface<IoCase> {};

// 64 KiB is 128 sectors, indexed 0 to 127.
constexpr ULONGLONG kEdgeLength = 64 * KiB;

TEST_P(StoreIoEdges, StatusCountAndDirtySectors) {
    const IoCase& c = GetParam();
    ASSERT_EQ(OpenRam(kEdgeLength), STATUS_SUCCESS);
    // One byte more than Length, so even a zero-length case passes a non-null buffer.
    std::vector<unsigned char> buffer(c.Length + 1, 0xAB);
    std::vector<unsigned char> before = ReadAll();
    // A value no case expects, so the call itself must set count, failures included (to 0).
    ULONG_PTR count = 12345;
    NTSTATUS status = c.IsWrite ? Write(c.Offset, c.NullBuffer ? nullptr : buffer.data(), c.Length, 0, &count)
                                : Read(c.Offset, buffer.data(), c.Length, &count);
    EXPECT_EQ(status, c.Status);
    EXPECT_EQ(count, c.Count);
    EXPECT_EQ(DirtySectors(), c.Dirty);
    if (c.IsWrite && NT_SUCCESS(status)) {
        std::vector<unsigned char> expected = before;
        // Only Count bytes from Offset may change. A write shortened at the end must touch nothing
        // beyond it.
        std::memset(expected.data() + c.Offset, 0xAB, c.Count);
        EXPECT_EQ(ReadAll(), expected) << "exactly the bytes written changed";
        // The store's write-byte counter counts bytes actually written, not bytes requested.
        EXPECT_EQ(ReadSplitCounterGroup(&store->Counts, &StoreCounts::WriteBytes), (LONG64)c.Count);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreIoEdges,
    ::testing::Values(
        IoCase{"ReadAtTheEnd", false, kEdgeLength, 512, false, STATUS_END_OF_FILE, 0, {}},
        IoCase{"ReadAcrossTheEndIsShortened", false, kEdgeLength - 512, 4096, false, STATUS_SUCCESS, 512, {}},
        IoCase{"WriteAtTheEnd", true, kEdgeLength, 512, false, STATUS_END_OF_FILE, 0, {}},
        IoCase{"WriteAcrossTheEndIsShortened", true, kEdgeLength - 512, 4096, false, STATUS_SUCCESS, 512, {127}},
        IoCase{"UnalignedWriteAcrossTheEnd", true, kEdgeLength - 300, 1000, false, STATUS_SUCCESS, 300, {127}},
        IoCase{"InsideOneSector", true, 700, 100, false, STATUS_SUCCESS, 100, {1}},
        IoCase{"AcrossThreeSectors", true, 700, 1000, false, STATUS_SUCCESS, 1000, {1, 2, 3}},
        IoCase{"HeadMiddleTail", true, 1000, 2000, false, STATUS_SUCCESS, 2000, {1, 2, 3, 4, 5}},
        IoCase{"Aligned", true, 1024, 1024, false, STATUS_SUCCESS, 1024, {2, 3}},
        IoCase{"ZeroLength", true, 100, 0, false, STATUS_SUCCESS, 0, {}},
        IoCase{"NullBuffer", true, 0, 512, true, STATUS_INVALID_PARAMETER, 0, {}}),
    [](const auto& info) { return std::string(info.param.Name); });

// 400 writes at random offsets and sizes (0 to 2999 bytes) into a store of 97 sectors. A plain
// byte array and a bool per sector model them, with a fixed seed so a failure repeats.
TEST_F(StoreTest, RandomUnalignedWritesMatchAPlainByteArray) {
    const ULONGLONG length = 48 * KiB + 512;
    ASSERT_EQ(OpenRam(length), STATUS_SUCCESS);
    std::vector<unsigned char> model(length, 0);
    std::vector<bool> dirty(length / 512, false);
    std::mt19937_64 random(20240605);
    for (int round = 0; round < 400; round++) {
        ULONGLONG offset = random() % length;
        ULONG size = (ULONG)(random() % 3000);
        // Every fifth round the offset is rounded down to a sector start, so aligned and unaligned
        // heads both occur.
        if (round % 5 == 0) offset -= offset % 512; // some aligned starts
        std::vector<unsigned char> data(size);
        for (auto& b : data) b = (unsigned char)random();
        ULONG_PTR count = 0;
        ASSERT_EQ(Write(offset, data.data(), size, 0, &count), STATUS_SUCCESS);
        // Writes crossing the end are shortened to the bytes left. Example: offset 49000, size
        // 1000 gives 664.
        ULONGLONG expected = std::min<ULONGLONG>(size, length - offset);
        ASSERT_EQ(count, expected) << offset << " " << size;
        std::memcpy(model.data() + offset, data.data(), expected);
        // Marks sectors from offset / 512 up to the sector holding the last byte. Example: offset
        // 1000, 100 bytes gives sectors 1 and 2, since byte 1024 starts sector 2. A zero-length
        // write marks nothing.
        for (ULONGLONG s = offset / 512; expected && s < (offset + expected + 511) / 512; s++) dirty[s] = true;
    }
    EXPECT_EQ(ReadAll(), model);
    for (ULONGLONG s = 0; s < dirty.size(); s++)
        ASSERT_EQ((bool)IsSectorDirty(store->DirtyBitmap, s), (bool)dirty[s]) << s;
}

TEST_F(StoreTest, CountersCountEachRequestOnce) {
    // The global MemoryRead and MemoryWrite counters are shared, so only their change across this
    // test is compared.
    ASSERT_EQ(OpenRam(64 * KiB), STATUS_SUCCESS);
    ULONG64 memoryRead = ReadSplitCounter(&MemoryRead), memoryWrite = ReadSplitCounter(&MemoryWrite);
    unsigned char buffer[3000] = {};
    // Bytes 700 to 1699 touch sectors 1, 2 and 3 in pieces, yet count as one write of 1000 bytes.
    ASSERT_EQ(Write(700, buffer, 1000), STATUS_SUCCESS); // head, middle and tail: one write
    ASSERT_EQ(Read(0, buffer, 3000), STATUS_SUCCESS);
    // The read starts past the 64 KiB end and fails with end of file. It still counts as a request
    // (ReadCount 2) but adds no bytes (ReadBytes 3000).
    EXPECT_EQ(Read(70 * KiB, buffer, 10), STATUS_END_OF_FILE);
    EXPECT_EQ(ReadSplitCounterGroup(&store->Counts, &StoreCounts::WriteCount), 1);
    EXPECT_EQ(ReadSplitCounterGroup(&store->Counts, &StoreCounts::WriteBytes), 1000);
    EXPECT_EQ(ReadSplitCounterGroup(&store->Counts, &StoreCounts::ReadCount), 2);
    EXPECT_EQ(ReadSplitCounterGroup(&store->Counts, &StoreCounts::ReadBytes), 3000);
    EXPECT_EQ(ReadSplitCounter(&MemoryWrite) - memoryWrite, 1000u);
    EXPECT_EQ(ReadSplitCounter(&MemoryRead) - memoryRead, 3000u);
    EXPECT_NE(store->LastWriteTime, 0);
}

// ---- The gate ----

TEST_F(StoreTest, BusyAndFormattingTurnOrdinaryRequestsAway) {
    // Two gates are checked. While busy, ordinary reads and writes get STATUS_FILE_LOCK_CONFLICT,
    // and only internal writes pass. While formatting, reads pass and ordinary writes are refused
    // as write-protected.
    ASSERT_EQ(OpenRam(64 * KiB), STATUS_SUCCESS);
    unsigned char buffer[1024] = {1};
    SetStoreFlags(store, STORE_FLAG_BUSY);
    EXPECT_EQ(Read(0, buffer, 512), STATUS_FILE_LOCK_CONFLICT);
    EXPECT_EQ(Write(0, buffer, 512), STATUS_FILE_LOCK_CONFLICT);
    // Internal writes pass, the unaligned ones (which read their sectors first) included.
    EXPECT_EQ(Write(0, buffer, 512, STORE_WRITE_INTERNAL), STATUS_SUCCESS);
    EXPECT_EQ(Write(100, buffer, 700, STORE_WRITE_INTERNAL), STATUS_SUCCESS);
    ClearStoreFlags(store, STORE_FLAG_BUSY);

    SetStoreFlags(store, STORE_FLAG_FORMATTING);
    EXPECT_EQ(Write(0, buffer, 512), STATUS_MEDIA_WRITE_PROTECTED);
    EXPECT_EQ(Read(0, buffer, 512), STATUS_SUCCESS);
    EXPECT_EQ(Write(3, buffer, 1000, STORE_WRITE_INTERNAL), STATUS_SUCCESS);
    ClearStoreFlags(store, STORE_FLAG_FORMATTING);
    // Clearing each flag must restore the flags to STORE_FLAG_MEMORY alone.
    EXPECT_EQ(store->StoreFlags, STORE_FLAG_MEMORY);
    // Every request, refused ones included, must have released its in-flight count.
    EXPECT_EQ(ReadSplitCounterGroup(&store->Counts, &StoreCounts::IoInFlight), 0);
}

// ---- Transfers ----

NTSTATUS RecordPiece(PVOID context, VolumeStore* store, PULONG flags, PVOID buffer, ULONG length) {
    // Transfer callback that records each piece's store offset and length. It also checks that the
    // store is busy during the transfer, that the buffer is the current window, and that
    // CHUNK_WRITE_BACK is clear when a piece arrives.
    auto* pieces = static_cast<std::vector<Piece>*>(context);
    EXPECT_EQ(*flags & CHUNK_WRITE_BACK, 0u);
    EXPECT_TRUE(store->StoreFlags & STORE_FLAG_BUSY);
    EXPECT_EQ(buffer, store->WindowAddress);
    pieces->push_back({store->WindowStart, length});
    return STATUS_SUCCESS;
}

struct TransferCase {
    const char* Name;
    // Length 0 transfers the rest of the store from Start. In "HundredMiBWhole" that is all 100
    // MiB.
    ULONGLONG StoreLength, Start, Length;
    std::vector<Piece> Pieces;
};

class TransferPieces : public StoreTest, public ::testing::WithParamInterface<TransferCase> {};

// Pieces end at multiples of the transfer chunk length 0x1FFF000 (33550336). 100 MiB = 3 *
// 33550336 + 4206592, so four pieces. A 1024-byte range from 512 below that boundary splits into
// two 512-byte pieces. The busy flag must be clear after the transfer.
TEST_P(TransferPieces, PiecesEndOnChunkMultiples) {
    const TransferCase& c = GetParam();
    ASSERT_EQ(OpenRam(c.StoreLength), STATUS_SUCCESS);
    std::vector<Piece> pieces;
    ASSERT_EQ(TransferStoreChunks(store, 0, c.Start, c.Length, RecordPiece, &pieces), STATUS_SUCCESS);
    ASSERT_EQ(pieces.size(), c.Pieces.size());
    for (size_t i = 0; i < pieces.size(); i++) {
        EXPECT_EQ(pieces[i].Offset, c.Pieces[i].Offset) << i;
        EXPECT_EQ(pieces[i].Length, c.Pieces[i].Length) << i;
    }
    EXPECT_EQ(store->StoreFlags & STORE_FLAG_BUSY, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransferPieces,
    ::testing::Values(
        TransferCase{"OneMiBToThree", 8 * MiB, 1 * MiB, 2 * MiB, {{1 * MiB, 2 * MiB}}},
        TransferCase{
            "HundredMiBWhole",
            100 * MiB,
            0,
            0,
            {{0, 0x1FFF000}, {0x1FFF000, 0x1FFF000}, {2 * 0x1FFF000ull, 0x1FFF000}, {3 * 0x1FFF000ull, 4206592}}},
        TransferCase{"StartInsideAChunk", 40 * MiB, 0x1FFF000 - 512, 1024, {{0x1FFF000 - 512, 512}, {0x1FFF000, 512}}}),
    [](const auto& info) { return std::string(info.param.Name); });

// Transfers in the chunks: a piece that one chunk in system space maps comes at the chunk's own address, any
// other (a chunk in the System process, a piece across chunks) through a window mapped for it; every piece
// shows the store's bytes.
struct InChunksCase {
    // Each case sets mapping faults, writes a pattern, then transfers a range with
    // TRANSFER_IN_CHUNKS.
    const char* Name;
    ULONGLONG StoreLength;
    uint64_t KernelLimit, UserLimit; // 0: no limit
    bool FailFirstKernel;
    ULONGLONG Start, Length;
    // The number of system-space mapping attempts the transfer itself must make: 0 when a chunk in
    // system space serves the range, 1 when a window is needed.
    uint64_t WindowMappings;
};

class TransferInChunks : public StoreTest, public ::testing::WithParamInterface<InChunksCase> {};

NTSTATUS GatherPiece(PVOID context, VolumeStore*, PULONG, PVOID buffer, ULONG length) {
    // Appends each piece's bytes, so after the transfer the vector holds the whole range in order.
    auto* bytes = static_cast<std::vector<unsigned char>*>(context);
    bytes->insert(bytes->end(), static_cast<unsigned char*>(buffer), static_cast<unsigned char*>(buffer) + length);
    return STATUS_SUCCESS;
}

TEST_P(TransferInChunks, PiecesComeFromTheChunksWhereOneMapsThem) {
    const InChunksCase& c = GetParam();
    sim::SetMappingLimits(c.KernelLimit, c.UserLimit);
    if (c.FailFirstKernel) sim::FailMapping(KernelMode, 1);
    ASSERT_EQ(OpenRam(c.StoreLength), STATUS_SUCCESS);
    // Faults were for building the chunks only; the transfer maps normally.
    sim::ClearMemoryFaults();
    std::vector<unsigned char> pattern(c.StoreLength);
    for (size_t i = 0; i < pattern.size(); i++) pattern[i] = (unsigned char)(i * 7 + i / 4096);
    ASSERT_EQ(Write(0, pattern.data(), (ULONG)pattern.size()), STATUS_SUCCESS);
    // Mapping attempts are counted from here, so only those made by the transfer are compared.
    uint64_t before = sim::MappingAttempts(KernelMode);
    std::vector<unsigned char> bytes;
    ASSERT_EQ(TransferStoreChunks(store, TRANSFER_IN_CHUNKS, c.Start, c.Length, GatherPiece, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(sim::MappingAttempts(KernelMode) - before, c.WindowMappings);
    ASSERT_EQ(bytes.size(), c.Length);
    // The gathered bytes must equal the pattern at the transfer's start, whichever way each piece
    // was reached.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), pattern.begin() + c.Start));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransferInChunks,
    ::testing::Values(InChunksCase{"WholeStoreInOneChunk", 40 * MiB, 0, 0, false, 0, 40 * MiB, 0},
                      InChunksCase{"ChunkInTheSystemProcess", 2 * MiB, 0, 0, true, 0, 2 * MiB, 1},
                      // Chunks of 2 MiB + 4096 (System process) and 1 MiB (system space).
                      InChunksCase{"InTheSystemSpaceChunk", 3 * MiB, 1 * MiB, 2 * MiB + 4096, false, 2 * MiB, MiB, 0},
                      InChunksCase{"AcrossTwoChunks", 3 * MiB, 1 * MiB, 2 * MiB + 4096, false, 2 * MiB - 512, 1024, 1}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(StoreTest, ChunkLengthFollowsTheVersion) {
    // MaxMappingLength is checked for each Windows version, including 10.0 when the version query
    // fails. TransferChunkLength is then checked for 5.1 and 10.0.
    ASSERT_EQ(OpenRam(64 * KiB), STATUS_SUCCESS);
    struct VersionCase {
        uint32_t Major, Minor;
        bool Fail;
        ULONG Max;
    } cases[] = {{5, 1, false, 0x1FF8E00},  {5, 2, false, 0x1FF8E00},   {6, 0, false, 0x7FFFF000},
                 {6, 1, false, 0xFFFFF000}, {10, 0, false, 0xFFFFF000}, {10, 0, true, 0xFFFFF000}};
    for (const auto& c : cases) {
        sim::SetWindowsVersion(c.Major, c.Minor, 1);
        sim::FailVersionQuery(c.Fail);
        EXPECT_EQ(MaxMappingLength(), c.Max) << c.Major << "." << c.Minor;
    }
    sim::SetWindowsVersion(5, 1, 1);
    // Expected for this 64 KiB store on 5.1: the 5.x maximum less 4096. On 10.0 it is 0x1FFF000
    // instead.
    EXPECT_EQ(TransferChunkLength(store), 0x1FF8E00u - 4096);
    sim::SetWindowsVersion(10, 0, 1);
    EXPECT_EQ(TransferChunkLength(store), 0x1FFF000u);
}

NTSTATUS FailSecond(PVOID context, VolumeStore*, PULONG flags, PVOID buffer, ULONG) {
    // Stamps 0xEE into the first 16 bytes of every piece and asks for write-back each time. It
    // fails the second call with STATUS_DISK_FULL.
    int* calls = static_cast<int*>(context);
    std::memset(buffer, 0xEE, 16);
    *flags |= CHUNK_WRITE_BACK;
    return ++*calls == 2 ? STATUS_DISK_FULL : STATUS_SUCCESS;
}

// A 70 MiB store gives pieces of 0x1FFF000 bytes. The transfer must stop at the failing second
// piece and still clear the busy flag. Only the first piece's 0x1FFF000 / 512 = 65528 sectors (0
// to 65527) are marked dirty, even though the second piece asked for write-back too.
TEST_F(StoreTest, AFailedTransferStopsAndClearsBusy) {
    ASSERT_EQ(OpenRam(70 * MiB), STATUS_SUCCESS);
    int calls = 0;
    EXPECT_EQ(TransferStoreChunks(store, 0, 0, 0, FailSecond, &calls), STATUS_DISK_FULL);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(store->StoreFlags & STORE_FLAG_BUSY, 0);
    auto dirty = DirtySectors();
    EXPECT_EQ(dirty.size(), 0x1FFF000u / 512) << "only the first piece was written back";
    EXPECT_EQ(dirty.back(), 0x1FFF000u / 512 - 1);
    unsigned char byte = 0;
    // The second piece starts at 0x1FFF000. Its 0xEE stamp is visible through a normal read, so
    // the callback wrote straight into the store's pages.
    ASSERT_EQ(Read(0x1FFF000, &byte, 1), STATUS_SUCCESS);
    EXPECT_EQ(byte, 0xEE) << "the failing piece's buffer is the store's own pages";
}

TEST_F(StoreTest, WipeZeroesInPlaceAndCountsTheWrites) {
    // The dirty bitmap is cleared after the data write, so every dirty bit counted afterwards
    // comes from the zero-fill. 1 MiB is 2048 sectors, and the global write counter grows by the
    // same 1 MiB.
    ASSERT_EQ(OpenRam(1 * MiB), STATUS_SUCCESS);
    std::vector<unsigned char> data(1 * MiB, 0x3C);
    ASSERT_EQ(Write(0, data.data(), (ULONG)data.size()), STATUS_SUCCESS);
    ClearDirtyBitmap(store->DirtyBitmap);
    ULONG64 memoryWrite = ReadSplitCounter(&MemoryWrite);
    // TRANSFER_NO_PRE_READ with the zero-fill callback wipes every byte of the store.
    ASSERT_EQ(TransferStoreChunks(store, TRANSFER_NO_PRE_READ, 0, 0, ZeroFillChunkCallback, nullptr), STATUS_SUCCESS);
    auto bytes = ReadAll();
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), (long)bytes.size());
    EXPECT_EQ(ReadSplitCounter(&MemoryWrite) - memoryWrite, (ULONG64)(1 * MiB));
    EXPECT_EQ(DirtySectors().size(), 2048u) << "a later save sees the zeros";
}

TEST_F(StoreTest, DestroyWithWipeClearsThePagesAndWithoutLeavesThem) {
    // The same store is built twice. A wipe must zero its frames; no wipe must leave the 0x77 data
    // in them.
    for (BOOLEAN wipe : {TRUE, FALSE}) {
        ASSERT_EQ(OpenRam(64 * KiB), STATUS_SUCCESS);
        std::vector<unsigned char> data(64 * KiB, 0x77);
        ASSERT_EQ(Write(0, data.data(), (ULONG)data.size()), STATUS_SUCCESS);
        std::vector<PFN_NUMBER> frames;
        PMDL mdl = store->Pages->Mdls[0];
        // Frames of the first MDL from its second page on; the first page is skipped.
        for (ULONG i = 1; i < BYTES_TO_PAGES(MmGetMdlByteCount(mdl)); i++) frames.push_back(MmGetMdlPfnArray(mdl)[i]);
        DestroyStore(&store, wipe);
        EXPECT_EQ(store, nullptr);
        for (PFN_NUMBER frame : frames) {
            EXPECT_EQ(sim::FrameIsZero(frame), (bool)wipe) << frame;
            if (!wipe) {
                // Reads a frame after the store is gone. Offset 1 must still hold the data written
                // before destroy.
                EXPECT_EQ(sim::ReadPhysicalByte(frame, 1), 0x77);
            }
        }
    }
}

// ---- Dirty bitmap ----

// Marks and clears of every length and alignment against a plain model: the runs found are the model's
// runs, across byte and 64-bit word boundaries and at the bitmap's ragged end.
TEST_F(StoreTest, DirtyBitsFollowAModel) {
    // 1000 * 512 + 7 bytes round up to 1001 sectors, so the last bit stands for a partial sector.
    // 1001 is not a multiple of 8 or 64, so the bitmap's end is ragged.
    DirtyBitmap* bitmap = nullptr;
    ASSERT_EQ(CreateDirtyBitmap(1000 * 512 + 7, &bitmap), STATUS_SUCCESS);
    const ULONGLONG bits = bitmap->BitCount;
    ASSERT_EQ(bits, 1001u);
    std::vector<bool> model(bits, false);
    std::mt19937_64 random(7);
    for (int step = 0; step < 3000; step++) {
        ULONGLONG first = random() % bits;
        // Each range has at least 1 bit and never runs past the end. Every third step allows up to
        // 300 bits and the others up to 20, so both short runs and long runs spanning several
        // 64-bit words occur.
        ULONGLONG count = 1 + random() % std::min<ULONGLONG>(bits - first, step % 3 == 0 ? 300 : 20);
        // Two steps in three mark and one clears, so runs both grow and get split.
        bool set = random() % 3 != 0;
        if (set)
            ASSERT_EQ(MarkDirtyRange(bitmap, first, count), STATUS_SUCCESS);
        else
            ClearDirtyRangeLocked(bitmap, first, count);
        for (ULONGLONG n = first; n < first + count; n++) model[n] = set;
        // The full run comparison is made every 100 steps.
        if (step % 100 != 0) continue;
        std::vector<std::pair<ULONGLONG, ULONGLONG>> found, expected;
        ULONGLONG start, length;
        // Each search resumes at the end of the run just found, so every run is found once, in
        // order.
        for (ULONGLONG from = 0; FindDirtyRun(bitmap, from, &start, &length) == STATUS_SUCCESS; from = start + length) {
            found.push_back({start, length});
        }
        // Builds the expected runs as the maximal stretches of set bits in the model.
        for (ULONGLONG n = 0; n < bits;) {
            if (!model[n]) {
                n++;
                continue;
            }
            ULONGLONG run = n;
            while (n < bits && model[n]) n++;
            expected.push_back({run, n - run});
        }
        ASSERT_EQ(found, expected) << "step " << step;
    }
    // After a full clear, no run is left from bit 0.
    ClearDirtyBitmap(bitmap);
    ULONGLONG start, length;
    EXPECT_EQ(FindDirtyRun(bitmap, 0, &start, &length), STATUS_NO_MORE_ENTRIES);
    FreeDirtyBitmap(&bitmap);
}

TEST_F(StoreTest, DirtyRunsTable) {
    DirtyBitmap* bitmap = nullptr;
    // 100 * 512 + 1 bytes give 101 bits, indices 0 to 100.
    ASSERT_EQ(CreateDirtyBitmap(100 * 512 + 1, &bitmap), STATUS_SUCCESS);
    ASSERT_EQ(bitmap->BitCount, 101u);
    struct Mark {
        ULONGLONG First, Count;
        NTSTATUS Status;
    } marks[] = {{3, 1, STATUS_SUCCESS},           {6, 50, STATUS_SUCCESS},
                 {99, 2, STATUS_SUCCESS},          {101, 1, STATUS_INVALID_PARAMETER},
                 {0, 0, STATUS_INVALID_PARAMETER}, {100, 2, STATUS_INVALID_PARAMETER}};
    // {99, 2} ends exactly on the last bit and is accepted. {101, 1} starts past the end, {0, 0}
    // is empty and {100, 2} runs one past the end, so all three are refused and mark nothing.
    for (const auto& m : marks) EXPECT_EQ(MarkDirtyRange(bitmap, m.First, m.Count), m.Status) << m.First;
    EXPECT_EQ(MarkDirtyRange(nullptr, 0, 1), STATUS_INVALID_PARAMETER);
    std::vector<std::pair<ULONGLONG, ULONGLONG>> runs;
    ULONGLONG start, length;
    for (ULONGLONG from = 0; FindDirtyRun(bitmap, from, &start, &length) == STATUS_SUCCESS; from = start + length) {
        runs.push_back({start, length});
    }
    std::vector<std::pair<ULONGLONG, ULONGLONG>> expected = {{3, 1}, {6, 50}, {99, 2}};
    EXPECT_EQ(runs, expected);
    // A search starting at BitCount finds nothing.
    EXPECT_EQ(FindDirtyRun(bitmap, 101, &start, &length), STATUS_NO_MORE_ENTRIES);
    // Clearing bits 7 to 54 cuts the run 6 to 55 into two one-bit runs, 6 and 55.
    ClearDirtyRangeLocked(bitmap, 7, 48);
    ASSERT_EQ(FindDirtyRun(bitmap, 4, &start, &length), STATUS_SUCCESS);
    EXPECT_EQ(start, 6u);
    EXPECT_EQ(length, 1u);
    ASSERT_EQ(FindDirtyRun(bitmap, 7, &start, &length), STATUS_SUCCESS);
    EXPECT_EQ(start, 55u);
    FreeDirtyBitmap(&bitmap);
    EXPECT_EQ(bitmap, nullptr);
}

// ---- Image headers ----

TEST(ImageHeaderCheck, FieldsAreValidatedBeforeUse) {
    // ValidateImageHeader needs a matching signature, version 1, a data offset of 4096 and a data
    // size in whole sectors. The file size must be the data offset plus the data size, optionally
    // plus 4096 more. On success imageStatus keeps its preset 99; each refusal sets its own
    // status.
    struct Case {
        const char* Name;
        ULONG Signature, Version, DataOffset;
        ULONGLONG DataSize, FileSize;
        NTSTATUS Status;
        ULONG ImageStatus;
    } cases[] = {
        {"Complete", IMAGE_SIGNATURE, 1, 4096, 1 * MiB, 1 * MiB + 8192, STATUS_SUCCESS, 99},
        {"WithoutTrailer", IMAGE_SIGNATURE, 1, 4096, 1 * MiB, 1 * MiB + 4096, STATUS_SUCCESS, 99},
        {"OtherLength", IMAGE_SIGNATURE, 1, 4096, 1 * MiB, 1 * MiB + 512, STATUS_FILE_INVALID, IMAGE_STATUS_BAD_HEADER},
        {"BadSignature", 0x1D475F3F, 1, 4096, 1 * MiB, 1 * MiB + 8192, STATUS_FILE_CORRUPT_ERROR,
         IMAGE_STATUS_BAD_SIGNATURE},
        {"BadVersion", IMAGE_SIGNATURE, 2, 4096, 1 * MiB, 1 * MiB + 8192, STATUS_FILE_CORRUPT_ERROR,
         IMAGE_STATUS_BAD_VERSION},
        {"OtherDataOffset", IMAGE_SIGNATURE, 1, 8192, 1 * MiB, 1 * MiB + 16384, STATUS_FILE_INVALID,
         IMAGE_STATUS_BAD_HEADER},
        {"SizeNotSectors", IMAGE_SIGNATURE, 1, 4096, 1000, 1000 + 8192, STATUS_FILE_INVALID, IMAGE_STATUS_BAD_HEADER},
        // DataSize + 4096 wraps to the file size of 0 without the overflow check.
        {"SumWraps", IMAGE_SIGNATURE, 1, 4096, ~0ull - 4095, 0, STATUS_FILE_INVALID, IMAGE_STATUS_BAD_HEADER},
        {"SumWrapsWithTrailer", IMAGE_SIGNATURE, 1, 4096, ~0ull - 8191, 0, STATUS_FILE_INVALID,
         IMAGE_STATUS_BAD_HEADER},
    };
    for (const auto& c : cases) {
        ImageHeader header{};
        header.Signature = c.Signature;
        header.Version = c.Version;
        header.DataOffset = c.DataOffset;
        header.DataSize = c.DataSize;
        // Preset to 99 so the success cases can show that imageStatus is left untouched.
        ULONG imageStatus = 99;
        EXPECT_EQ(ValidateImageHeader(&header, c.FileSize, &imageStatus), c.Status) << c.Name;
        EXPECT_EQ(imageStatus, c.ImageStatus) << c.Name;
    }
}

TEST_F(StoreTest, NewHeadersRoundTheLengthUp) {
    // CreateImageHeader rounds the length up to whole 4096-byte pages: 10000000 / 4096 = 2441.4,
    // so 2442 * 4096 = 10002432. Zero stays 0 and 1 becomes 4096.
    struct Case {
        ULONGLONG Length, DataSize;
    } cases[] = {{10000000, 10002432}, {0, 0}, {4096, 4096}, {1, 4096}};
    for (const auto& c : cases) {
        ImageHeader* header = nullptr;
        ASSERT_EQ(CreateImageHeader(c.Length, &header), STATUS_SUCCESS);
        EXPECT_EQ(header->DataSize, c.DataSize);
        EXPECT_EQ(header->Signature, IMAGE_SIGNATURE);
        EXPECT_EQ(header->Version, 1u);
        EXPECT_EQ(header->DataOffset, 4096u);
        EXPECT_NE(header->CreationTime, 0u);
        // PoolFreeRoutine takes the pointer's address, as the other free routines here do.
        PoolFreeRoutine(reinterpret_cast<PVOID*>(&header));
    }
    EXPECT_EQ(CreateImageHeader(1, nullptr), STATUS_INVALID_PARAMETER);
}

} // namespace
