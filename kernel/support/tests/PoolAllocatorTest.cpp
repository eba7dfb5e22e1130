// The allocator and the lookaside pools.
#include "SupportTest.h"

#include "PoolTags.h"

#include <vector>

namespace {

// A tag of these tests' own, so LivePoolBlocks for it lists only blocks allocated here.
constexpr ULONG kTestTag = MakePoolTag("Xtst");

// Linear search by exact address. It returns null when the address is not the start of any listed
// block.
const sim::PoolBlockInfo* FindBlock(const std::vector<sim::PoolBlockInfo>& blocks, const void* address) {
    for (const auto& block : blocks) {
        if (block.Address == address) return &block;
    }
    return nullptr;
}

using AllocatorTest = MachineTest;

// Sizes from 1 byte to a page, in both pool types. The returned address must itself be a live pool
// block of exactly the requested size, so nothing is placed in front of the caller's data. Freeing
// clears the caller's pointer.
TEST_F(AllocatorTest, PassesSizeTagAndPoolTypeThroughWithoutAHeader) {
    struct Case {
        ULONGLONG Size;
        ULONG PoolType;
    };
    for (Case c : {Case{1, NonPagedPoolNx}, Case{24, NonPagedPoolNx}, Case{4096, PagedPool}}) {
        PVOID block = PoolAllocateRoutine(c.Size, kTestTag, c.PoolType);
        ASSERT_NE(block, nullptr);
        auto live = sim::LivePoolBlocks("Xtst");
        const sim::PoolBlockInfo* info = FindBlock(live, block);
        ASSERT_NE(info, nullptr) << "the caller's address is the pool block itself";
        EXPECT_EQ(info->Size, c.Size);
        EXPECT_EQ(info->Tag, kTestTag);
        EXPECT_EQ(info->PoolType, c.PoolType);
        PoolFreeRoutine(&block);
        EXPECT_EQ(block, nullptr);
    }
}

// A size of 0 returns null, and the pool's allocation count for the tag stays the same.
TEST_F(AllocatorTest, SizeZeroReturnsNullWithoutCallingThePool) {
    uint64_t before = sim::PoolAllocationCount(kTestTag);
    EXPECT_EQ(PoolAllocateRoutine(0, kTestTag, NonPagedPoolNx), nullptr);
    EXPECT_EQ(sim::PoolAllocationCount(kTestTag), before);
}

TEST_F(AllocatorTest, FreeOfNothingDoesNothing) {
    PoolFreeRoutine(nullptr);
    PVOID none = nullptr;
    PoolFreeRoutine(&none); // the pool's own free would stop the machine on a NULL block
    EXPECT_EQ(none, nullptr);
}

struct PoolCase {
    LookasidePool** Pool;
    ULONG BlockSize;
    ULONG Tag;
};

class LookasideTest : public PoolsTest, public ::testing::WithParamInterface<PoolCase> {};

// The first allocate misses and reaches the pool, the free pushes the block onto the list, and the
// second allocate returns the same block with no pool call. That gives 2 allocates, 1 miss, 2
// frees and 0 free misses.
TEST_P(LookasideTest, BlocksHaveThePoolsSizeAndTagAndAreReused) {
    const PoolCase& c = GetParam();
    LookasidePool* pool = *c.Pool;
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->Flags, 0u);
    EXPECT_EQ(pool->BlockSize, c.BlockSize);

    PVOID block = LookasideAllocate(pool);
    ASSERT_NE(block, nullptr);
    auto live = sim::LivePoolBlocks(sim::TagText(c.Tag));
    const sim::PoolBlockInfo* info = FindBlock(live, block);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Size, c.BlockSize);
    EXPECT_EQ(info->PoolType, (uint32_t)NonPagedPoolNx);

    PVOID first = block;
    LookasideFree(pool, &block);
    EXPECT_EQ(block, nullptr);
    uint64_t allocations = sim::PoolAllocationCount(c.Tag);
    block = LookasideAllocate(pool);
    EXPECT_EQ(block, first) << "a freed block comes back from the list";
    EXPECT_EQ(sim::PoolAllocationCount(c.Tag), allocations) << "without a pool allocation";
    LookasideFree(pool, &block);

    const GENERAL_LOOKASIDE& list = pool->List.L;
    EXPECT_EQ(list.TotalAllocates, 2u);
    EXPECT_EQ(list.AllocateMisses, 1u);
    EXPECT_EQ(list.TotalFrees, 2u);
    EXPECT_EQ(list.FreeMisses, 0u);
}

// Test names come from the block size (Bytes16, Bytes40, Bytes48), which differs for each of the
// three pools, so the names are unique.
INSTANTIATE_TEST_SUITE_P(ThreePools, LookasideTest,
                         ::testing::Values(PoolCase{&HolderPool, 16, TAG_HOLDER_POOL},
                                           PoolCase{&MappingPool, 40, TAG_MAPPING_POOL},
                                           PoolCase{&ChainPool, 48, TAG_CHAIN_POOL}),
                         [](const ::testing::TestParamInfo<PoolCase>& info) {
                             return "Bytes" + std::to_string(info.param.BlockSize);
                         });

using LookasideDepthTest = PoolsTest;

// depth plus one blocks are allocated and then all freed. The first depth frees fill the list, and
// the last finds it full and goes back to the pool, giving one free miss. The cached blocks stay
// live, so their count equals depth.
TEST_F(LookasideDepthTest, FreeClearsThePointerWhetherPushedOrReturnedToPool) {
    LookasidePool* pool = HolderPool;
    USHORT depth = pool->List.L.Depth;
    std::vector<PVOID> blocks(depth + 1u);
    for (PVOID& block : blocks) {
        block = LookasideAllocate(pool);
        ASSERT_NE(block, nullptr);
    }
    for (PVOID& block : blocks) {
        LookasideFree(pool, &block);
        EXPECT_EQ(block, nullptr);
    }
    EXPECT_EQ(pool->List.L.FreeMisses, 1u) << "the block beyond the depth went back to pool";
    EXPECT_EQ(sim::LivePoolBlocks("Xvld").size(), depth);
}

TEST_F(LookasideDepthTest, NullPoolAndNullBlockDoNothing) {
    EXPECT_EQ(LookasideAllocate(nullptr), nullptr);
    PVOID none = nullptr;
    LookasideFree(HolderPool, &none);
    LookasideFree(HolderPool, nullptr);
    EXPECT_EQ(HolderPool->List.L.TotalFrees, 0u);
}

// One block is cached before deletion, so deletion must free cached blocks as well. Afterwards all
// three pool pointers are null and no block under any tag starting with X remains.
TEST_F(LookasideDepthTest, DeleteFreesCachedBlocksAndClearsThePointers) {
    PVOID block = LookasideAllocate(MappingPool);
    LookasideFree(MappingPool, &block);
    ASSERT_EQ(sim::LivePoolBlocks("Xmmh").size(), 1u);
    DeleteLookasidePools();
    EXPECT_EQ(HolderPool, nullptr);
    EXPECT_EQ(MappingPool, nullptr);
    EXPECT_EQ(ChainPool, nullptr);
    EXPECT_TRUE(sim::LivePoolBlocks("X").empty());
}

// Fails the first, second or third descriptor allocation in turn. A failure after some pools
// already exist must undo them, leaving all three pointers null and no live blocks.
TEST_F(AllocatorTest, PoolsFailingAtAnyDescriptorLeaveNoPool) {
    for (uint64_t nth = 1; nth <= 3; nth++) {
        sim::FailPoolAllocation(TAG_LOOKASIDE_DESCRIPTOR, nth);
        EXPECT_EQ(CreateLookasidePools(), STATUS_INSUFFICIENT_RESOURCES) << "descriptor " << nth;
        sim::ClearPoolFaults();
        EXPECT_EQ(HolderPool, nullptr);
        EXPECT_EQ(MappingPool, nullptr);
        EXPECT_EQ(ChainPool, nullptr);
        EXPECT_TRUE(sim::LivePoolBlocks("X").empty());
    }
}

} // namespace
