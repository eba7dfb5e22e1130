// The memory manager: physical pages on NUMA nodes, MDLs, aliasing mappings, attach, faults.
#include <sim/Machine.h>
#include <sim/Memory.h>
#include <sim/User.h>
#include <sim/Verifier.h>
#include <wdm.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds a PHYSICAL_ADDRESS from a signed 64-bit value; Pa(-1) has every bit set, which the
// allocation calls below pass as the highest acceptable address, so no range limit applies.
PHYSICAL_ADDRESS Pa(LONGLONG value) {
    PHYSICAL_ADDRESS address;
    address.QuadPart = value;
    return address;
}

// Asks for bytes of cached pages anywhere in physical memory, preferring node; the cases below
// show MM_ALLOCATE_FROM_LOCAL_NODE_ONLY keeps it on that node and MM_ALLOCATE_FULLY_REQUIRED turns
// a short allocation into NULL.
PMDL NodePages(SIZE_T bytes, ULONG node, ULONG flags) {
    return MmAllocateNodePagesForMdlEx(Pa(0), Pa(-1), Pa(0), bytes, MmCached, node, flags);
}

// Frees the frames first and the MDL block after, because MmFreePagesFromMdl reads the MDL's frame
// array; every mapping must be gone by then, as FreeingMappedPagesStops shows.
void FreeMdlPages(PMDL mdl) {
    MmFreePagesFromMdl(mdl);
    ExFreePool(mdl);
}

// Maps into system space with no requested base and FALSE for bug-check-on-failure, so a failed
// mapping returns NULL; each success needs a matching MmUnmapLockedPages before TearDown counts
// live mappings.
PVOID MapKernel(PMDL mdl) {
    return MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE,
                                        HighPagePriority | MdlMappingNoExecute);
}

// A second MDL over the same frames, as a driver builds one for a window.
PMDL SameFrames(PMDL source) {
    // No virtual address, so the byte offset is zero and the MDL has room for exactly the source's
    // pages.
    PMDL copy = IoAllocateMdl(nullptr, MmGetMdlByteCount(source), FALSE, FALSE, nullptr);
    // Marked locked so the mapping routines accept it without probing; the frames stay the
    // source's, and the tests release this MDL only with IoFreeMdl.
    copy->MdlFlags |= MDL_PAGES_LOCKED;
    // One PFN entry per page: BYTES_TO_PAGES rounds up, so a 3 * PAGE_SIZE source copies three
    // entries.
    std::memcpy(MmGetMdlPfnArray(copy), MmGetMdlPfnArray(source),
                BYTES_TO_PAGES(MmGetMdlByteCount(source)) * sizeof(PFN_NUMBER));
    return copy;
}

// The fixture uses 16 pages a node, 32 in all, the total that the free-page sums below compare
// against.
sim::MachineOptions TwoNodes(uint64_t pagesEach) {
    sim::MachineOptions options;
    options.Memory.NodePages = {pagesEach, pagesEach};
    return options;
}

class MemoryManager : public ::testing::Test {
protected:
    // A test may have reset the machine, so faults are cleared only when one exists; every test
    // must free all pages and unmap every mapping it made.
    void TearDown() override {
        if (machine) sim::ClearMemoryFaults();
        EXPECT_EQ(sim::AllocatedPages(), 0u);
        EXPECT_EQ(sim::LiveMappings(), 0u);
    }
    std::unique_ptr<sim::Machine> machine = std::make_unique<sim::Machine>(TwoNodes(16));
};

struct AllocationCase {
    const char* Name;
    int Routine; // 0 node routine, 1 MmAllocatePagesForMdl, 2 MmAllocatePagesForMdlEx
    uint64_t Pages;
    ULONG Node;
    ULONG Flags;
    // -1 means the routine is expected to return NULL.
    int64_t ExpectedPages; // -1: NULL
    // How many pages each node should have lost while the MDL is held.
    uint64_t FromNode0, FromNode1;
};

class PageAllocation : public MemoryManager, public ::testing::WithParamInterface<AllocationCase> {};

TEST_P(PageAllocation, TakesPagesFromTheRightNodes) {
    const AllocationCase& c = GetParam();
    SIZE_T bytes = c.Pages * PAGE_SIZE;
    // Routine 1 takes neither Node nor Flags; routine 2 takes Flags but no node.
    PMDL mdl = c.Routine == 0   ? NodePages(bytes, c.Node, c.Flags)
               : c.Routine == 1 ? MmAllocatePagesForMdl(Pa(0), Pa(-1), Pa(0), bytes)
                                : MmAllocatePagesForMdlEx(Pa(0), Pa(-1), Pa(0), bytes, MmCached, c.Flags);
    // A failure must leave both nodes' 16 pages free, 32 in all.
    if (c.ExpectedPages < 0) {
        EXPECT_EQ(mdl, nullptr);
        EXPECT_EQ(sim::FreePages(0) + sim::FreePages(1), 32u) << "a failed allocation keeps no page";
        return;
    }
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(MmGetMdlByteCount(mdl), (ULONG)(c.ExpectedPages * PAGE_SIZE));
    // SpillsToOtherNodes: 20 pages preferring node 1 take its 16, then 4 from node 0, so
    // FreePages(0) is 12 and 16 - 12 gives 4.
    EXPECT_EQ(16 - sim::FreePages(0), c.FromNode0);
    EXPECT_EQ(16 - sim::FreePages(1), c.FromNode1);
    EXPECT_TRUE(mdl->MdlFlags & MDL_PAGES_LOCKED);
    // These MDLs describe frames only and carry no virtual address; the partial MDLs below rely on
    // this by using plain offsets as addresses.
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), nullptr);
    FreeMdlPages(mdl);
    EXPECT_EQ(sim::FreePages(0) + sim::FreePages(1), 32u);
}

// NoSuchNode asks for node 2 when only nodes 0 and 1 exist; PlainTakesWhatThereIs asks for 40
// pages and gets all 32; ExFullyRequired asks for 33, one more than exists; ZeroBytes asks for
// nothing and gets NULL.
INSTANTIATE_TEST_SUITE_P(
    Cases, PageAllocation,
    ::testing::Values(AllocationCase{"NodeOnlyShortFailsWhole", 0, 20, 1,
                                     MM_ALLOCATE_FROM_LOCAL_NODE_ONLY | MM_ALLOCATE_FULLY_REQUIRED, -1, 0, 0},
                      AllocationCase{"SpillsToOtherNodes", 0, 20, 1, MM_ALLOCATE_FULLY_REQUIRED, 20, 4, 16},
                      AllocationCase{"NodeOnlyPartial", 0, 20, 1, MM_ALLOCATE_FROM_LOCAL_NODE_ONLY, 16, 0, 16},
                      AllocationCase{"FitsOnIdealNode", 0, 3, 1, MM_ALLOCATE_FROM_LOCAL_NODE_ONLY, 3, 0, 3},
                      AllocationCase{"NoSuchNode", 0, 1, 2, 0, -1, 0, 0},
                      AllocationCase{"FullyRequiredBeyondAll", 0, 40, 0, MM_ALLOCATE_FULLY_REQUIRED, -1, 0, 0},
                      AllocationCase{"PlainTakesWhatThereIs", 1, 40, 0, 0, 32, 16, 16},
                      AllocationCase{"PlainStartsOnNodeZero", 1, 5, 0, 0, 5, 5, 0},
                      AllocationCase{"ExFullyRequired", 2, 33, 0, MM_ALLOCATE_FULLY_REQUIRED, -1, 0, 0},
                      AllocationCase{"ZeroBytes", 0, 0, 0, 0, -1, 0, 0}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(MemoryManager, PerformanceInformationCountsTheFreePagesOfEveryNode) {
    SYSTEM_PERFORMANCE_INFORMATION info;
    ULONG needed = 0;
    // A buffer one byte short fails, and needed still reports the full size.
    EXPECT_EQ(ZwQuerySystemInformation(SystemPerformanceInformation, &info, sizeof(info) - 1, &needed),
              STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(needed, sizeof(info));
    ASSERT_EQ(ZwQuerySystemInformation(SystemPerformanceInformation, &info, sizeof(info), &needed), STATUS_SUCCESS);
    // With nothing allocated, all 32 pages of both nodes count as available and as the commit
    // limit.
    EXPECT_EQ(info.AvailablePages, 32u);
    EXPECT_EQ(info.CommitLimit, 32u);

    PMDL mdl = NodePages(5 * PAGE_SIZE, 1, 0); // spread over both nodes: still five fewer
    ASSERT_NE(mdl, nullptr);
    ASSERT_EQ(ZwQuerySystemInformation(SystemPerformanceInformation, &info, sizeof(info), nullptr), STATUS_SUCCESS);
    // 32 - 5 = 27 available, and the five pages show up as committed.
    EXPECT_EQ(info.AvailablePages, 27u);
    EXPECT_EQ(info.CommittedPages, 5u);
    FreeMdlPages(mdl);
    EXPECT_EQ(ZwQuerySystemInformation((SYSTEM_INFORMATION_CLASS)1234, &info, sizeof(info), nullptr),
              STATUS_INVALID_INFO_CLASS);
}

TEST_F(MemoryManager, ZeroingPoisonAndReuse) {
    PMDL mdl = NodePages(2 * PAGE_SIZE, 0, 0);
    ASSERT_NE(mdl, nullptr);
    // Kept to check afterwards that the freed frame is handed out again.
    PFN_NUMBER frame = MmGetMdlPfnArray(mdl)[0];
    auto* bytes = static_cast<unsigned char*>(MapKernel(mdl));
    ASSERT_NE(bytes, nullptr);
    // A fresh allocation without MM_DONT_ZERO_ALLOCATION reads as zero.
    EXPECT_TRUE(sim::FrameIsZero(frame));
    std::memset(bytes, 0x5A, 2 * PAGE_SIZE);
    MmUnmapLockedPages(bytes, mdl);
    FreeMdlPages(mdl);
    EXPECT_EQ(sim::ReadPhysicalByte(frame, 7), 0x5A) << "freeing does not clear a page";

    // Freed frames are reused; without MM_DONT_ZERO_ALLOCATION they come back zeroed.
    mdl = NodePages(PAGE_SIZE, 0, 0);
    // The frame freed first is expected to be the first one handed out again.
    EXPECT_EQ(MmGetMdlPfnArray(mdl)[0], frame);
    EXPECT_TRUE(sim::FrameIsZero(frame));
    FreeMdlPages(mdl);

    // With it they carry the poison pattern.
    mdl = NodePages(PAGE_SIZE, 0, MM_DONT_ZERO_ALLOCATION);
    // The four bytes at offset 100 are read through physical memory without any mapping and put
    // together in memory order, so the comparison uses the host's byte order.
    uint32_t word;
    for (int i = 0; i < 4; i++)
        reinterpret_cast<uint8_t*>(&word)[i] = sim::ReadPhysicalByte(MmGetMdlPfnArray(mdl)[0], 100 + i);
    EXPECT_EQ(word, sim::PoisonPattern);
    FreeMdlPages(mdl);
}

TEST_F(MemoryManager, TwoMappingsOfTheSamePagesAlias) {
    PMDL mdl = NodePages(3 * PAGE_SIZE, 0, 0);
    PMDL second = SameFrames(mdl);
    auto* a = static_cast<char*>(MapKernel(mdl));
    auto* b = static_cast<char*>(MapKernel(second));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Two mappings of one set of frames get distinct system addresses.
    EXPECT_NE(a, b);
    EXPECT_GE((ULONG_PTR)a, (ULONG_PTR)MmSystemRangeStart);
    // Writing into the third page checks that aliasing holds page by page, not only for the first
    // frame.
    std::strcpy(a + 2 * PAGE_SIZE + 10, "through a");
    EXPECT_STREQ(b + 2 * PAGE_SIZE + 10, "through a");
    std::strcpy(b + 5, "through b");
    EXPECT_STREQ(a + 5, "through b");
    // MapKernel records its mapping in the MDL, so MmGetSystemAddressForMdlSafe returns that
    // address instead of making a new mapping.
    EXPECT_EQ(mdl->MappedSystemVa, a);
    EXPECT_TRUE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), a);

    // A user-space mapping in the System process sees the same bytes, below MmSystemRangeStart.
    KAPC_STATE state;
    sim::UserProcess process("app.exe");
    process.Run([&] {
        // Runs inside the app's process, then attaches to the System process, so the UserMode
        // mapping below lands in the System process.
        KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(PsInitialSystemProcess), &state);
        EXPECT_EQ(PsGetCurrentProcess(), PsInitialSystemProcess);
        auto* u = static_cast<char*>(
            MmMapLockedPagesSpecifyCache(second, UserMode, MmCached, nullptr, FALSE, HighPagePriority));
        ASSERT_NE(u, nullptr);
        EXPECT_LT((ULONG_PTR)u, (ULONG_PTR)MmSystemRangeStart);
        EXPECT_STREQ(u + 5, "through b");
        // Unmapped while still attached; unmapping a user mapping outside its process stops the
        // machine, as a death test below shows.
        MmUnmapLockedPages(u, second);
        KeUnstackDetachProcess(&state);
        // Detaching restores the process that Run entered.
        EXPECT_EQ(PsGetCurrentProcess(), process.Process());
    });

    // A partial MDL maps a sub-range of the same pages.
    PMDL partial = IoAllocateMdl((PCHAR)MmGetMdlVirtualAddress(mdl) + PAGE_SIZE + 5, 100, FALSE, FALSE, nullptr);
    // The source's virtual address is NULL, so this address is just the offset PAGE_SIZE + 5,
    // which puts the 100 bytes inside the second page.
    IoBuildPartialMdl(mdl, partial, (PCHAR)MmGetMdlVirtualAddress(mdl) + PAGE_SIZE + 5, 100);
    auto* p = static_cast<char*>(MapKernel(partial));
    std::strcpy(a + PAGE_SIZE + 5, "partial");
    // p maps byte 5 of the second page, so a + PAGE_SIZE + 5 and p[0] are the same byte.
    EXPECT_STREQ(p, "partial");
    EXPECT_TRUE(partial->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED);
    IoFreeMdl(partial); // unmaps it

    // Both mappings go before FreeMdlPages, which stops on pages that are still mapped.
    MmUnmapLockedPages(b, second);
    IoFreeMdl(second);
    MmUnmapLockedPages(a, mdl);
    EXPECT_FALSE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    FreeMdlPages(mdl);
}

// Pages of a range with no page table entry in this process (bit 63 of /proc/self/pagemap), -1 when the map
// cannot be read. A mapped page of the machine's memory must always have one.
long PagesNotPresent(const void* start, uint64_t length) {
    // Reads the host's page map for this process; when it cannot be opened, -1 lets callers tell
    // that apart from a count.
    int map = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (map < 0) return -1;
    // One 64-bit entry per page; length is taken in whole pages, so any remainder is ignored.
    std::vector<uint64_t> entries(length / PAGE_SIZE);
    // Virtual page n has its entry at byte n * 8, so the start address is divided by the page size
    // and multiplied by the entry size.
    off_t at = (off_t)((uint64_t)start / PAGE_SIZE * sizeof(uint64_t));
    ssize_t want = (ssize_t)(entries.size() * sizeof(uint64_t));
    // A short read counts as unreadable, just like a failed one.
    bool read = pread(map, entries.data(), (size_t)want, at) == want;
    close(map);
    if (!read) return -1;
    long missing = 0;
    for (uint64_t entry : entries) missing += !(entry >> 63);
    return missing;
}

// Whether the host fills the page table entries of a populated shared mapping (MAP_POPULATE) at once, as
// the machine's mappings need, and the page map shows them. An emulator of user mode (qemu-aarch64) does
// neither for its program, so there the entries tell nothing.
bool HostPopulatesMappings() {
    // Uses a one-page memory file mapped shared and populated; any failed step returns false, so
    // callers skip the page-map checks instead of failing.
    int file = memfd_create("populate-probe", MFD_CLOEXEC);
    if (file < 0) return false;
    bool shown = false;
    if (ftruncate(file, PAGE_SIZE) == 0) {
        void* page = mmap(nullptr, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, file, 0);
        if (page != MAP_FAILED) {
            shown = PagesNotPresent(page, PAGE_SIZE) == 0;
            munmap(page, PAGE_SIZE);
        }
    }
    close(file);
    return shown;
}

// Mapping the same frames again, after an unmapping, in the ways that reuse what the host had for them:
// every page present at once, the bytes the frames hold (and no other frames'), aliasing a live mapping,
// and zeros once the frames come back from a zeroing allocation.
TEST(MemoryManagerRemapping, SameFramesMappedAgain) {
    sim::MachineOptions options;
    // A single node, so every frame comes from node 0.
    options.Memory.NodePages = {2048}; // 8 MiB: runs of more than one large page
    sim::Machine machine(options);
    // Probed once, before anything is mapped, and used to skip the presence checks on hosts that
    // report nothing.
    const bool pageMap = HostPopulatesMappings();
    constexpr uint64_t kPages = 700, kBytes = kPages * PAGE_SIZE;
    // Not zeroed, so the loop below fills both runs with their own byte before anything is mapped
    // again.
    PMDL mdl = NodePages(kBytes, 0, MM_DONT_ZERO_ALLOCATION);
    PMDL other = NodePages(kBytes, 0, MM_DONT_ZERO_ALLOCATION);
    ASSERT_NE(mdl, nullptr);
    ASSERT_NE(other, nullptr);
    // Each run is filled through a mapping that is then removed, so every later mapping is a
    // remapping of frames that already hold data.
    for (auto [pages, fill] : {std::pair{mdl, 0x11}, std::pair{other, 0x22}}) {
        auto* bytes = static_cast<unsigned char*>(MapKernel(pages));
        ASSERT_NE(bytes, nullptr);
        std::memset(bytes, fill, kBytes);
        MmUnmapLockedPages(bytes, pages);
    }
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        auto* bytes = static_cast<unsigned char*>(MapKernel(mdl));
        ASSERT_NE(bytes, nullptr);
        if (pageMap) {
            EXPECT_EQ(PagesNotPresent(bytes, kBytes), 0) << "mapped pages without an entry";
        }
        EXPECT_EQ(bytes[0], 0x11);
        EXPECT_EQ(bytes[kBytes - 1], 0x11);
        // A second live mapping of the same frames during the round; the byte is put back to 0x11
        // so the frames hold one value in every round.
        PMDL second = SameFrames(mdl);
        auto* alias = static_cast<unsigned char*>(MapKernel(second));
        alias[kBytes - 2] = 0x33;
        EXPECT_EQ(bytes[kBytes - 2], 0x33);
        alias[kBytes - 2] = 0x11;
        MmUnmapLockedPages(alias, second);
        IoFreeMdl(second);
        MmUnmapLockedPages(bytes, mdl);
    }
    // The rounds over mdl must have left the other run's 0x22 untouched.
    auto* bytes = static_cast<unsigned char*>(MapKernel(other));
    EXPECT_EQ(bytes[0], 0x22) << "the other frames' bytes";
    EXPECT_EQ(bytes[kBytes - 1], 0x22);
    MmUnmapLockedPages(bytes, other);

    // Freed and allocated again with zeroing: the same frames, read as zero, still present at once.
    PFN_NUMBER first = MmGetMdlPfnArray(mdl)[0];
    FreeMdlPages(mdl);
    mdl = NodePages(kBytes, 0, 0);
    // The rest of the test depends on getting the same frames back after freeing them.
    ASSERT_EQ(MmGetMdlPfnArray(mdl)[0], first);
    bytes = static_cast<unsigned char*>(MapKernel(mdl));
    if (pageMap) {
        EXPECT_EQ(PagesNotPresent(bytes, kBytes), 0) << "mapped pages without an entry";
    }
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[kBytes - 1], 0);
    MmUnmapLockedPages(bytes, mdl);
    FreeMdlPages(mdl);
    FreeMdlPages(other);
}

// A run of frames of which a few pages were written (through mappings of one page) and the rest never
// touched since zeroing, mapped whole: every page present at once, the written bytes kept, the rest zero,
// both in the hole the run starts with and past its first written page.
TEST(MemoryManagerRemapping, RunOfWrittenAndNewFramesMapped) {
    sim::MachineOptions options;
    options.Memory.NodePages = {2048}; // 8 MiB: a run of more than one large page
    sim::Machine machine(options);
    const bool pageMap = HostPopulatesMappings();
    constexpr uint64_t kPages = 700, kBytes = kPages * PAGE_SIZE;
    PMDL mdl = NodePages(kBytes, 0, 0); // zeroing: no frame of it has a page behind it
    ASSERT_NE(mdl, nullptr);
    const uint64_t written[] = {300, 511, 512, kPages - 1};
    // Values run from 1 to 250 and are never 0, so a written page cannot pass for an untouched
    // one; pages 300, 511, 512 and 699 give 51, 12, 13 and 200.
    auto mark = [](uint64_t page) { return (unsigned char)(page % 250 + 1); };
    for (uint64_t page : written) {
        // The MDL's address is NULL, so this is the page's byte offset, which IoBuildPartialMdl
        // takes into the run.
        PCHAR at = (PCHAR)MmGetMdlVirtualAddress(mdl) + page * PAGE_SIZE;
        PMDL one = IoAllocateMdl(at, PAGE_SIZE, FALSE, FALSE, nullptr);
        IoBuildPartialMdl(mdl, one, at, PAGE_SIZE);
        auto* bytes = static_cast<unsigned char*>(MapKernel(one));
        ASSERT_NE(bytes, nullptr);
        bytes[0] = bytes[PAGE_SIZE - 1] = mark(page);
        IoFreeMdl(one); // unmaps it
    }
    auto* bytes = static_cast<unsigned char*>(MapKernel(mdl));
    ASSERT_NE(bytes, nullptr);
    if (pageMap) {
        EXPECT_EQ(PagesNotPresent(bytes, kBytes), 0) << "mapped pages without an entry";
    }
    // Every page is checked: its first and last bytes hold the mark or 0, and byte 100 was never
    // written, so it must be 0; ASSERT stops at the first wrong page.
    for (uint64_t page = 0; page < kPages; page++) {
        bool wrote = std::find(std::begin(written), std::end(written), page) != std::end(written);
        unsigned char want = wrote ? mark(page) : 0;
        ASSERT_EQ(bytes[page * PAGE_SIZE], want) << "page " << page;
        ASSERT_EQ(bytes[page * PAGE_SIZE + PAGE_SIZE - 1], want) << "page " << page;
        ASSERT_EQ(bytes[page * PAGE_SIZE + 100], 0) << "page " << page;
    }
    MmUnmapLockedPages(bytes, mdl);
    FreeMdlPages(mdl);
}

TEST_F(MemoryManager, MappingLimitsAndInjectedFailures) {
    PMDL mdl = NodePages(3 * PAGE_SIZE, 0, 0);
    // A limit of two pages makes the three-page mapping fail.
    sim::SetMappingLimits(2 * PAGE_SIZE, 0);
    EXPECT_EQ(MapKernel(mdl), nullptr);
    sim::ClearMemoryFaults();
    // Per the message below, the second kernel mapping from here fails: the first succeeds, the
    // second returns NULL, the third succeeds.
    sim::FailMapping(KernelMode, 2);
    PVOID first = MapKernel(mdl);
    ASSERT_NE(first, nullptr);
    PMDL second = SameFrames(mdl);
    EXPECT_EQ(MapKernel(second), nullptr) << "the second mapping from now fails";
    PVOID third = MapKernel(second);
    EXPECT_NE(third, nullptr);
    // Live mappings are first and third; the failed one left nothing behind.
    EXPECT_EQ(sim::LiveMappings(), 2u);
    MmUnmapLockedPages(third, second);
    MmUnmapLockedPages(first, mdl);
    IoFreeMdl(second);

    // The next page allocation fails and the one after it succeeds.
    sim::FailPageAllocation(1);
    EXPECT_EQ(NodePages(PAGE_SIZE, 0, 0), nullptr);
    PMDL again = NodePages(PAGE_SIZE, 0, 0);
    EXPECT_NE(again, nullptr);
    FreeMdlPages(again);
    FreeMdlPages(mdl);
}

TEST_F(MemoryManager, NodeCountAndHiddenNodeRoutine) {
    // Nodes 0 and 1, so the highest node number is 1.
    EXPECT_EQ(KeQueryHighestNodeNumber(), 1);
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"MmAllocateNodePagesForMdlEx");
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), (PVOID)&MmAllocateNodePagesForMdlEx);
    // After hiding, looking the routine up by name returns NULL, even though the function itself
    // still exists.
    sim::HideSystemRoutine(u"MmAllocateNodePagesForMdlEx");
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), nullptr);
}

TEST_F(MemoryManager, MdlOverABufferMapsToTheBufferItself) {
    std::vector<char> buffer(3 * PAGE_SIZE);
    PMDL mdl = IoAllocateMdl(buffer.data() + 100, 5000, FALSE, FALSE, nullptr);
    // Over ordinary memory the MDL's system address is the buffer itself, offset 100 included.
    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer.data() + 100);
    IoFreeMdl(mdl);

    mdl = IoAllocateMdl(buffer.data() + 10, 2 * PAGE_SIZE, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer.data() + 10);
    MmUnlockPages(mdl);
    // Unlocking clears both the locked flag and the mapped flag.
    EXPECT_FALSE(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA));
    IoFreeMdl(mdl);
}

TEST_F(MemoryManager, PagesLeftAtShutdownAreReported) {
    PMDL mdl = NodePages(PAGE_SIZE, 0, 0);
    ASSERT_NE(mdl, nullptr);
    std::vector<std::string> reports;
    sim::SetReportHandler([&](const std::string& text) { reports.push_back(text); });
    // The page stays allocated, so shutdown has one page to report.
    ExFreePool(mdl); // the MDL block, not its page
    // Destroying the machine shuts it down, and the handler collects its reports.
    machine.reset();
    // Puts back a handler that turns any later report into a test failure.
    sim::SetReportHandler([](const std::string& text) { ADD_FAILURE() << "machine: " << text; });
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("1 pages"), std::string::npos) << reports[0];
    // A fresh machine with nothing allocated, for TearDown to check.
    machine = std::make_unique<sim::Machine>();
}

using MemoryManagerDeath = MemoryManager;

TEST_F(MemoryManagerDeath, FreeingMappedPagesStops) {
    // The page is still mapped when its frames are freed, so the child process must stop with this
    // message.
    EXPECT_DEATH(
        {
            PMDL mdl = NodePages(PAGE_SIZE, 0, 0);
            MapKernel(mdl);
            MmFreePagesFromMdl(mdl);
        },
        "pages freed while still mapped");
}

TEST_F(MemoryManagerDeath, AccessThroughAnUnmappedMappingFaults) {
    PMDL mdl = NodePages(3 * PAGE_SIZE, 0, 0);
    // Volatile keeps the compiler from dropping or moving the writes through the old address.
    auto* bytes = static_cast<volatile char*>(MapKernel(mdl));
    bytes[PAGE_SIZE] = 1;
    MmUnmapLockedPages(const_cast<char*>(bytes), mdl);
    // The empty pattern accepts any message; only the process dying is checked.
    EXPECT_DEATH(bytes[PAGE_SIZE] = 2, "");
    FreeMdlPages(mdl);
}

// The mapping is made inside Run but unmapped after Run returns, outside the process that owns it.
TEST_F(MemoryManagerDeath, UserMappingUnmappedOutsideItsProcessStops) {
    EXPECT_DEATH(
        {
            PMDL mdl = NodePages(PAGE_SIZE, 0, 0);
            PVOID u = nullptr;
            sim::UserProcess process("app.exe");
            process.Run(
                [&] { u = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, HighPagePriority); });
            MmUnmapLockedPages(u, mdl);
        },
        "outside its process");
}

// The outer attach is undone before the inner one, the wrong order for stacked attaches.
TEST_F(MemoryManagerDeath, DetachOutOfOrderStops) {
    EXPECT_DEATH(
        {
            sim::UserProcess process("app.exe");
            KAPC_STATE outer;
            KAPC_STATE inner;
            KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(process.Process()), &outer);
            KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(PsInitialSystemProcess), &inner);
            KeUnstackDetachProcess(&outer);
        },
        "out of order");
}

} // namespace
