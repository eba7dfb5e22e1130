// Non-paged and paged pool over the C heap, with per-block tracking so that double frees, wrong tags,
// paged allocations at DISPATCH_LEVEL and blocks left behind are caught.
#include "Kernel.h"

#include <sim/Pool.h>
#include <sim/Verifier.h>

#include <wdm.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace sim {
namespace {

struct Fault {
    uint32_t Tag;
    uint64_t Remaining; // allocations to let through before failing; UINT64_MAX: fail every one
    bool Every;
};

// Blocks and allocation counts are kept in shards chosen by block address, each with its own lock, so that
// threads allocating at once do not queue on one lock; faults are few and keep one lock of their own, taken
// only while any is armed.
constexpr size_t kShardBits = 8;
constexpr size_t kShards = size_t{1} << kShardBits;

// Each shard on cache lines of its own, so that threads working in different shards share no line.
struct alignas(64) PoolShard {
    std::mutex Lock;
    std::unordered_map<const void*, PoolBlockInfo> Blocks;
    std::unordered_map<uint32_t, uint64_t> Allocations;
};

struct PoolState {
    PoolShard Shards[kShards];
    std::mutex FaultLock;
    std::vector<Fault> Faults;
    std::atomic<bool> FaultsArmed{false};
};

// The pool is the host process's, not a machine's, unlike the state in Kernel: driver libraries and their
// tests allocate with no machine running, a block allocated during one boot may be freed after it (leaks
// are reported per boot from the blocks' Boot), and threads may free blocks while the process exits, so it
// is made on first use and never destroyed.
PoolState& ProcessPool() {
    static PoolState* const pool = new PoolState;
    return *pool;
}

// The shard of a block: a hash of all the address's bits. The C heap gives each thread its own arena, and
// arenas are equally aligned, so the low bits alone put the same-sized blocks of every thread (each thread's
// IRP, its MDL) in one shard.
PoolShard& ShardOf(PoolState& state, const void* block) {
    return state.Shards[((uint64_t)(uintptr_t)block * 0x9E3779B97F4A7C15ull) >> (64 - kShardBits)];
}

bool ShouldFail(PoolState& state, uint32_t tag) {
    if (!state.FaultsArmed.load()) return false;
    std::lock_guard<std::mutex> guard(state.FaultLock);
    for (auto it = state.Faults.begin(); it != state.Faults.end(); ++it) {
        if (it->Tag != 0 && it->Tag != tag) continue;
        if (it->Every) return true;
        if (--it->Remaining == 0) {
            state.Faults.erase(it);
            state.FaultsArmed = !state.Faults.empty();
            return true;
        }
    }
    return false;
}

// Calls Visit(info) for every live block, one shard at a time under its lock.
template <typename Visit>
void ForEachBlock(PoolState& state, Visit visit) {
    for (PoolShard& shard : state.Shards) {
        std::lock_guard<std::mutex> guard(shard.Lock);
        for (auto& [address, info] : shard.Blocks) visit(info);
    }
}

} // namespace

std::string TagText(uint32_t tag) {
    std::string text;
    for (int i = 0; i < 4; i++) {
        char c = (char)((tag >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

std::vector<PoolBlockInfo> LivePoolBlocks(const std::string& tagPrefix) {
    std::vector<PoolBlockInfo> blocks;
    ForEachBlock(ProcessPool(), [&](const PoolBlockInfo& info) {
        if (TagText(info.Tag).compare(0, tagPrefix.size(), tagPrefix) == 0) blocks.push_back(info);
    });
    return blocks;
}

uint64_t LivePoolBytes(uint32_t tag) {
    uint64_t bytes = 0;
    ForEachBlock(ProcessPool(), [&](const PoolBlockInfo& info) {
        if (info.Tag == tag) bytes += info.Size;
    });
    return bytes;
}

uint64_t PoolAllocationCount(uint32_t tag) {
    uint64_t total = 0;
    for (PoolShard& shard : ProcessPool().Shards) {
        std::lock_guard<std::mutex> guard(shard.Lock);
        if (tag == 0) { // every tag
            for (auto& [t, count] : shard.Allocations) total += count;
        } else {
            auto it = shard.Allocations.find(tag);
            if (it != shard.Allocations.end()) total += it->second;
        }
    }
    return total;
}

void FailPoolAllocation(uint32_t tag, uint64_t nth) {
    PoolState& state = ProcessPool();
    std::lock_guard<std::mutex> guard(state.FaultLock);
    state.Faults.push_back(Fault{tag, nth, false});
    state.FaultsArmed = true;
}

void FailAllPoolAllocations(uint32_t tag) {
    PoolState& state = ProcessPool();
    std::lock_guard<std::mutex> guard(state.FaultLock);
    state.Faults.push_back(Fault{tag, 0, true});
    state.FaultsArmed = true;
}

void ClearPoolFaults() {
    PoolState& state = ProcessPool();
    std::lock_guard<std::mutex> guard(state.FaultLock);
    state.Faults.clear();
    state.FaultsArmed = false;
}

bool PoolFaultsArmed() { return ProcessPool().FaultsArmed.load(); }

size_t ReportPoolLeaks(const std::string& when, uint64_t boot) {
    size_t count = 0;
    for (auto& block : LivePoolBlocks()) {
        if (block.Boot != boot) continue;
        count++;
        std::ostringstream text;
        text << "pool left " << when << ": tag '" << TagText(block.Tag) << "' size " << block.Size << " at "
             << block.Address;
        Report(text.str());
    }
    return count;
}

} // namespace sim

namespace {

bool IsPagedType(ULONG poolType) { return (poolType & 1) != 0; }

PVOID AllocateTracked(ULONG poolType, SIZE_T size, ULONG tag, bool zero) {
    KIRQL irql = KeGetCurrentIrql();
    if (IsPagedType(poolType) && irql > APC_LEVEL) {
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, irql, "paged pool allocated above APC_LEVEL");
    }
    if (irql > DISPATCH_LEVEL) sim::Stop(IRQL_NOT_LESS_OR_EQUAL, irql, "pool allocated above DISPATCH_LEVEL");
    sim::PoolState& state = sim::ProcessPool();
    // The block is made before the accounting, so that one turn of its shard's lock counts and records it.
    bool fail = sim::ShouldFail(state, tag);
    void* block = fail ? nullptr : std::malloc(size == 0 ? 1 : size);
    ntos::Kernel* k = ntos::CurrentKernel();
    {
        sim::PoolShard& shard = sim::ShardOf(state, block);
        std::lock_guard<std::mutex> guard(shard.Lock);
        shard.Allocations[tag]++; // failed attempts count too
        if (!block) return nullptr;
        shard.Blocks[block] = sim::PoolBlockInfo{block, size, tag, poolType, irql, k ? k->BootNumber : 0};
    }
    // Pool is not zeroed on Windows: fill with a pattern so that code relying on zeros shows itself.
    std::memset(block, zero ? 0 : 0xBD, size);
    return block;
}

} // namespace

extern "C" PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return AllocateTracked((ULONG)PoolType, NumberOfBytes, Tag, false);
}

extern "C" PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag) {
    ULONG type = (Flags & POOL_FLAG_PAGED) ? PagedPool : NonPagedPoolNx;
    if (!(Flags & (POOL_FLAG_PAGED | POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE))) {
        sim::Stop(BAD_POOL_CALLER, Flags, "ExAllocatePool2 without a pool type flag");
    }
    if (Tag == 0) sim::Stop(BAD_POOL_CALLER, 0, "ExAllocatePool2 with tag 0");
    return AllocateTracked(type, NumberOfBytes, Tag, (Flags & POOL_FLAG_UNINITIALIZED) == 0);
}

extern "C" VOID ExFreePoolWithTag(PVOID P, ULONG Tag) {
    if (!P) sim::Stop(BAD_POOL_CALLER, 0, "freeing a NULL pool block");
    sim::PoolShard& shard = sim::ShardOf(sim::ProcessPool(), P);
    {
        std::lock_guard<std::mutex> guard(shard.Lock);
        auto it = shard.Blocks.find(P);
        if (it == shard.Blocks.end()) {
            sim::Stop(BAD_POOL_CALLER, (ULONG_PTR)P, "freeing a pool block that is not allocated (double free?)");
        }
        if (Tag != 0 && it->second.Tag != Tag) {
            sim::Stop(BAD_POOL_CALLER, (ULONG_PTR)P,
                      "freeing a pool block with the wrong tag '" + sim::TagText(Tag) + "', allocated as '" +
                          sim::TagText(it->second.Tag) + "'");
        }
        if (IsPagedType(it->second.PoolType) && KeGetCurrentIrql() > APC_LEVEL) {
            sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), "paged pool freed above APC_LEVEL");
        }
        shard.Blocks.erase(it);
    }
    std::free(P);
}

extern "C" VOID ExFreePool(PVOID P) { ExFreePoolWithTag(P, 0); }
