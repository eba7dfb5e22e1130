// Pool accounting and fault injection.
#include <sim/Machine.h>
#include <sim/Pool.h>
#include <wdm.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr ULONG kTag = 'A1tP'; // memory order "Pt1A"
constexpr ULONG kOther = 'B2tP';

// TearDown clears injected faults, so one that a failed test leaves behind cannot affect the next
// test.
class Pool : public ::testing::Test {
protected:
    void TearDown() override { sim::ClearPoolFaults(); }
    sim::Machine machine;
};

TEST_F(Pool, TracksTagSizeAndTypeAndIsNotZeroed) {
    auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPoolNx, 40, kTag));
    ASSERT_NE(p, nullptr);
    // LivePoolBlocks takes the tag as its four bytes in memory order, while LivePoolBytes takes
    // the ULONG itself.
    auto blocks = sim::LivePoolBlocks("Pt1A");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].Size, 40u);
    EXPECT_EQ(blocks[0].PoolType, (uint32_t)NonPagedPoolNx);
    EXPECT_EQ(sim::LivePoolBytes(kTag), 40u);
    bool allZero = true;
    // Passes as long as not all 40 bytes are zero, since ExAllocatePoolWithTag does not clear the
    // block.
    for (int i = 0; i < 40; i++) allZero = allZero && p[i] == 0;
    EXPECT_FALSE(allZero) << "pool blocks are not zeroed";
    ExFreePoolWithTag(p, kTag);
    EXPECT_TRUE(sim::LivePoolBlocks("Pt1A").empty());

    auto* z = static_cast<unsigned char*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, kTag));
    for (int i = 0; i < 16; i++) EXPECT_EQ(z[i], 0) << "ExAllocatePool2 zeroes";
    ExFreePool(z);
}

TEST_F(Pool, FaultInjection) {
    struct Case {
        const char* Name;
        ULONG FaultTag;
        uint64_t Nth;
        bool Every;
        // Which of four allocations (tags kTag, kOther, kTag, kOther) fail.
        bool Fails[4];
    };
    // Traced over tags kTag, kOther, kTag, kOther. The second kTag allocation is index 2. Tag 0
    // counts allocations of any tag, so its first is index 0 and its third is index 2. Failing
    // every kOther allocation fails indexes 1 and 3.
    const Case cases[] = {
        {"second allocation of a tag", kTag, 2, false, {false, false, true, false}},
        {"first allocation of any tag", 0, 1, false, {true, false, false, false}},
        {"third allocation of any tag", 0, 3, false, {false, false, true, false}},
        {"every allocation of a tag", kOther, 0, true, {false, true, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Every)
            sim::FailAllPoolAllocations(c.FaultTag);
        else
            sim::FailPoolAllocation(c.FaultTag, c.Nth);
        const ULONG tags[4] = {kTag, kOther, kTag, kOther};
        for (int i = 0; i < 4; i++) {
            PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, tags[i]);
            EXPECT_EQ(p == nullptr, c.Fails[i]) << "allocation " << i;
            if (p) ExFreePoolWithTag(p, tags[i]);
        }
        // Cleared per case, so each case counts allocations from a fresh start.
        sim::ClearPoolFaults();
    }
}

TEST_F(Pool, LookasideListKeepsFreedBlocksUpToItsDepth) {
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, POOL_NX_ALLOCATION, 48, kTag, 2);
    PVOID a = ExAllocateFromNPagedLookasideList(&list);
    PVOID b = ExAllocateFromNPagedLookasideList(&list);
    PVOID c = ExAllocateFromNPagedLookasideList(&list);
    // The list starts empty, so all three allocations miss and come from pool.
    EXPECT_EQ(list.L.AllocateMisses, 3u);
    ExFreeToNPagedLookasideList(&list, a);
    ExFreeToNPagedLookasideList(&list, b);
    ExFreeToNPagedLookasideList(&list, c); // beyond the depth: back to pool
    EXPECT_EQ(list.L.FreeMisses, 1u);
    // a and b are held by the list, so they remain live pool blocks.
    EXPECT_EQ(sim::LivePoolBlocks("Pt1A").size(), 2u);
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), b); // last in, first out
    ExFreeToNPagedLookasideList(&list, b);
    // Deleting the list returns the blocks it still holds to pool.
    ExDeleteNPagedLookasideList(&list);
    EXPECT_TRUE(sim::LivePoolBlocks("Pt1A").empty());
}

} // namespace
