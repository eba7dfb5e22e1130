// Physical memory: frames in a sparse memory file, grouped into NUMA nodes with page budgets.
#include "Kernel.h"
#include "MemoryManager.h"
#include "SystemInformation.h"

#include <sim/Memory.h>
#include <sim/Verifier.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace ntos {

namespace {
// Set by InitMemoryManager and cleared by StopMemoryManager. Mm() reads it.
MemoryManager* g_Memory = nullptr; // the running machine's
// This is one shared mapping of the whole memory file, g_FrameViewBytes long. FrameAddress indexes
// into it.
uint8_t* g_FrameView = nullptr;    // the manager's own view of every frame
uint64_t g_FrameViewBytes = 0;
} // namespace

MemoryManager& Mm() {
    if (!g_Memory) sim::Stop(0xDEAD, 0, "memory manager used with no machine running");
    return *g_Memory;
}

namespace {

// A cap from the environment in the given unit, 0 when unset or not a number.
uint64_t EnvironmentCap(const char* name, uint64_t unit) {
    // Only a plain decimal number counts. For example, "4" with unit 1 << 30 gives 4 GiB, while
    // "4G" leaves trailing text and gives 0.
    const char* text = std::getenv(name);
    if (!text || !*text) return 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    return *end ? 0 : value * unit;
}

// MEMV_HOST_SPACE_GIB caps each of the two address-space reservations (an emulator may map far less than the
// host's kernel would).
uint64_t SpaceCap() {
    // When the variable is unset, ~0 makes the later std::min calls keep the sizes from the
    // options.
    uint64_t cap = EnvironmentCap("MEMV_HOST_SPACE_GIB", 1ull << 30);
    return cap ? cap : ~0ull;
}

} // namespace

// There is no range check here. ReadPhysicalByte and FrameIsZero check the frame with NodeOfFrame
// first.
uint8_t* FrameAddress(MemoryManager&, uint64_t frame) { return g_FrameView + (frame - FirstFrame) * PAGE_SIZE; }

// A linear scan over the nodes. It returns -1 when no node's [First, First + Pages) holds the
// frame.
int NodeOfFrame(MemoryManager& mm, uint64_t frame) {
    for (size_t n = 0; n < mm.Nodes.size(); n++) {
        if (frame >= mm.Nodes[n].First && frame < mm.Nodes[n].First + mm.Nodes[n].Pages) return (int)n;
    }
    return -1;
}

// Nodes are laid end to end from FirstFrame. For example, NodePages {256, 512} gives node 0 First
// 0x100 and node 1 First 0x200. A node of 0 pages gets no free run.
void InitMemoryManager(Kernel&, const sim::MemoryOptions& options) {
    auto* mm = new MemoryManager;
    uint64_t total = 0;
    for (uint64_t pages : options.NodePages) {
        NumaNode node;
        node.First = FirstFrame + total;
        node.Pages = pages;
        node.FreeCount = pages;
        if (pages) node.Free[node.First] = pages;
        mm->Nodes.push_back(std::move(node));
        total += pages;
    }
    if (mm->Nodes.empty()) sim::Stop(0xDEAD, 0, "a machine needs at least one NUMA node");
    mm->Poison = options.PoisonUnzeroedPages;
    // The memory file is sized to all frames but not filled, so pages get backing only when
    // written.
    mm->MemoryFile = memfd_create("physical-memory", MFD_CLOEXEC);
    if (mm->MemoryFile < 0 || ftruncate(mm->MemoryFile, (off_t)(total * PAGE_SIZE)) != 0) {
        sim::Stop(0xDEAD, 0, "cannot make the machine's physical memory");
    }
    g_FrameViewBytes = total * PAGE_SIZE;
    // The view is mapped only when there is at least one page, because a zero-length mmap fails.
    if (total) {
        void* view =
            mmap(nullptr, g_FrameViewBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, mm->MemoryFile, 0);
        if (view == MAP_FAILED) sim::Stop(0xDEAD, 0, "cannot view the machine's physical memory");
        g_FrameView = (uint8_t*)view;
    }
    // One reservation: user space below, system space above MmSystemRangeStart.
    uint64_t space = SpaceCap();
    // Each reservation is capped on its own, so the total can reach twice the cap.
    uint64_t userBytes = std::min(options.UserSpaceBytes, space),
             systemBytes = std::min(options.SystemSpaceBytes, space);
    mm->ReservationBytes = userBytes + systemBytes;
    // A single PROT_NONE reservation holds user space first and system space after it. Each arena
    // starts as one free range at offset 0.
    void* reserved = mmap(nullptr, mm->ReservationBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) sim::Stop(0xDEAD, 0, "cannot reserve address space for mappings");
    mm->Reservation = reserved;
    mm->User.Base = (uint64_t)reserved;
    mm->User.Bytes = userBytes;
    mm->User.Free[0] = userBytes;
    mm->System.Base = (uint64_t)reserved + userBytes;
    mm->System.Bytes = systemBytes;
    mm->System.Free[0] = systemBytes;
    // The highest user address is the last byte before the system arena.
    MmHighestUserAddress = (PVOID)(mm->System.Base - 1);
    MmSystemRangeStart = (PVOID)mm->System.Base;
    // g_Memory is published last, so Mm() still stops the machine until setup is complete.
    g_Memory = mm;
}

// The leftover report is made before anything is torn down. Kept page tables are dropped newest
// first before the reservation and the frame view are unmapped. The globals are reset so that a
// later InitMemoryManager starts fresh.
void StopMemoryManager(Kernel&, bool report) {
    MemoryManager* mm = g_Memory;
    if (!mm) return;
    if (report && (mm->Allocated || !mm->Mappings.empty())) {
        std::ostringstream text;
        text << "memory left at shutdown: " << mm->Allocated << " pages, " << mm->Mappings.size() << " mappings";
        sim::Report(text.str());
    }
    while (!mm->Parked.empty()) DropParked(*mm, mm->Parked.size() - 1);
    munmap(mm->Reservation, mm->ReservationBytes);
    if (g_FrameView) munmap(g_FrameView, g_FrameViewBytes);
    close(mm->MemoryFile);
    g_FrameView = nullptr;
    g_FrameViewBytes = 0;
    g_Memory = nullptr;
    MmSystemRangeStart = nullptr;
    MmHighestUserAddress = nullptr;
    delete mm;
}

} // namespace ntos

using namespace ntos;

PVOID MmSystemRangeStart = nullptr;
PVOID MmHighestUserAddress = nullptr;

// InitMemoryManager stops the machine when there are no nodes, so the size is at least 1 here.
extern "C" USHORT KeQueryHighestNodeNumber() { return (USHORT)(Mm().Nodes.size() - 1); }
// The current thread is always reported on node 0.
extern "C" USHORT KeGetCurrentNodeNumber() { return 0; }

namespace sim {

void SetMappingLimits(uint64_t maxKernelModeBytes, uint64_t maxUserModeBytes) {
    MemoryManager& mm = Mm();
    std::lock_guard<std::mutex> guard(mm.Lock);
    mm.MaxKernelMapping = maxKernelModeBytes;
    mm.MaxUserMapping = maxUserModeBytes;
}

// The nth later call of AllocatePages returns null, and 0 turns this off. See the countdown there.
void FailPageAllocation(uint64_t nth) {
    MemoryManager& mm = Mm();
    std::lock_guard<std::mutex> guard(mm.Lock);
    mm.FailPageAfter = nth;
}

// Mode 0 sets the first countdown, and any other value sets the second.
void FailMapping(int mode, uint64_t nth) {
    MemoryManager& mm = Mm();
    std::lock_guard<std::mutex> guard(mm.Lock);
    mm.FailMappingAfter[mode ? 1 : 0] = nth;
}

void ClearMemoryFaults() {
    MemoryManager& mm = Mm();
    std::lock_guard<std::mutex> guard(mm.Lock);
    mm.FailPageAfter = 0;
    mm.FailMappingAfter[0] = mm.FailMappingAfter[1] = 0;
    mm.MaxKernelMapping = mm.MaxUserMapping = 0;
}

// Worked example with 4 KiB pages: MemAvailable 8000000 KiB is 2000000 pages, halved to 1000000.
// That lies between kLeast (65536) and kMost (4194304).
uint64_t HostMemoryPages() {
    // MemAvailable: what the host can hand out without swapping. Half of it, so that the pool, the
    // processes and other machines running at the same time keep room; at most 16 GiB, at least 256 MiB.
    constexpr uint64_t kMost = (16ull << 30) / PAGE_SIZE, kLeast = (256ull << 20) / PAGE_SIZE;
    uint64_t availableKiB = 0;
    std::ifstream meminfo("/proc/meminfo");
    for (std::string key; meminfo >> key;) {
        if (key == "MemAvailable:") {
            meminfo >> availableKiB;
            break;
        }
        // The rest of a line that does not hold the key is skipped, up to 1024 characters.
        meminfo.ignore(1 << 10, '\n');
    }
    // When /proc/meminfo gives nothing, sysconf's count of available physical pages is used
    // instead.
    if (!availableKiB) {
        long pages = sysconf(_SC_AVPHYS_PAGES), size = sysconf(_SC_PAGESIZE);
        if (pages > 0 && size > 0) availableKiB = (uint64_t)pages * (uint64_t)size / 1024;
    }
    uint64_t pages = availableKiB / (PAGE_SIZE / 1024) / 2;
    // MEMV_HOST_MEMORY_MIB caps the share (as for the address space above).
    if (uint64_t cap = EnvironmentCap("MEMV_HOST_MEMORY_MIB", 1ull << 20)) pages = std::min(pages, cap / PAGE_SIZE);
    return std::clamp(pages, kLeast, kMost);
}

uint64_t AllocatedPages() {
    MemoryManager& mm = Mm();
    std::lock_guard<std::mutex> guard(mm.Lock);
    return mm.Allocated;
}

uint64_t FreePages(uint32_t node) {
    MemoryManager& mm = Mm();
    std::lock_guard<std::mutex> guard(mm.Lock);
    return node < mm.Nodes.size() ? mm.Nodes[node].FreeCount : 0;
}

uint64_t LiveMappings() {
    MemoryManager& mm = Mm();
    std::lock_guard<std::mutex> guard(mm.Lock);
    return mm.Mappings.size();
}

// Reads the per-processor slots without the lock and sums one mode's counts. Attempts still in
// flight may or may not be included.
uint64_t MappingAttempts(int mode) {
    MemoryManager& mm = Mm();
    uint64_t sum = 0;
    for (const MemoryManager::AttemptSlot& slot : mm.MappingAttempts) sum += slot.Count[mode ? 1 : 0].load();
    return sum;
}

uint64_t PageAllocationCalls() {
    MemoryManager& mm = Mm();
    std::lock_guard<std::mutex> guard(mm.Lock);
    return mm.AllocationCalls;
}

// The frame must lie in a node and the offset within one page before the byte is read through the
// frame view.
uint8_t ReadPhysicalByte(uint64_t frame, uint32_t offset) {
    MemoryManager& mm = Mm();
    if (NodeOfFrame(mm, frame) < 0 || offset >= PAGE_SIZE) Stop(0xDEAD, frame, "no such physical byte");
    return FrameAddress(mm, frame)[offset];
}

// A frame whose backing was punched out reads as zero here.
bool FrameIsZero(uint64_t frame) {
    MemoryManager& mm = Mm();
    if (NodeOfFrame(mm, frame) < 0) Stop(0xDEAD, frame, "no such frame");
    const uint8_t* p = FrameAddress(mm, frame);
    for (uint32_t i = 0; i < PAGE_SIZE; i++) {
        if (p[i]) return false;
    }
    return true;
}

} // namespace sim

namespace ntos {

NTSTATUS QueryPerformanceInformation(PVOID SystemInformation, ULONG SystemInformationLength, PULONG ReturnLength) {
    // The needed size is reported before the buffer is checked, so a short buffer still learns it.
    if (ReturnLength) *ReturnLength = sizeof(SYSTEM_PERFORMANCE_INFORMATION);
    if (SystemInformationLength < sizeof(SYSTEM_PERFORMANCE_INFORMATION) || !SystemInformation) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    MemoryManager& mm = Mm();
    uint64_t free = 0, total = 0;
    {
        std::lock_guard<std::mutex> guard(mm.Lock);
        for (const NumaNode& node : mm.Nodes) {
            free += node.FreeCount;
            total += node.Pages;
        }
    }
    auto* info = static_cast<PSYSTEM_PERFORMANCE_INFORMATION>(SystemInformation);
    std::memset(info, 0, sizeof(*info));
    // AvailablePages is clamped to 32 bits. Committed pages are simply all pages not free.
    info->AvailablePages = (ULONG)std::min<uint64_t>(free, 0xFFFFFFFF);
    info->CommittedPages = (SIZE_T)(total - free);
    info->CommitLimit = (SIZE_T)total;
    return STATUS_SUCCESS;
}

// Only the highest node number and the first group mask are filled in. The mask is filled by
// KeQueryActiveProcessorCount, and everything else stays zero.
NTSTATUS QueryNumaProcessorMap(PVOID SystemInformation, ULONG SystemInformationLength, PULONG ReturnLength) {
    if (ReturnLength) *ReturnLength = sizeof(SYSTEM_NUMA_INFORMATION);
    if (SystemInformationLength < sizeof(SYSTEM_NUMA_INFORMATION) || !SystemInformation) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    auto* info = static_cast<PSYSTEM_NUMA_INFORMATION>(SystemInformation);
    std::memset(info, 0, sizeof(*info));
    info->HighestNodeNumber = KeQueryHighestNodeNumber();
    KeQueryActiveProcessorCount(&info->ActiveProcessorsGroupAffinity[0].Mask);
    return STATUS_SUCCESS;
}

} // namespace ntos
