// Remove locks: acquisitions before and after the removal began, the removal's wait for the holders, and
// holders racing the removal (meant for ThreadSanitizer).
#include <sim/Machine.h>
#include <wdm.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(RemoveLock, RemovalWaitsForEveryHolderAndRefusesLaterOnes) {
    sim::Machine machine;
    IO_REMOVE_LOCK lock;
    IoInitializeRemoveLock(&lock, 'kcoL', 0, 0);
    int a, b, removal;
    ASSERT_EQ(IoAcquireRemoveLock(&lock, &a), STATUS_SUCCESS);
    ASSERT_EQ(IoAcquireRemoveLock(&lock, &b), STATUS_SUCCESS);
    ASSERT_EQ(IoAcquireRemoveLock(&lock, &removal), STATUS_SUCCESS);
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        IoReleaseRemoveLockAndWait(&lock, &removal);
        removed = true;
    });
    while (!__atomic_load_n(&lock.Common.Removed, __ATOMIC_ACQUIRE)) std::this_thread::yield();
    int late;
    EXPECT_EQ(IoAcquireRemoveLock(&lock, &late), STATUS_DELETE_PENDING);
    IoReleaseRemoveLock(&lock, &a);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(removed); // one holder left
    IoReleaseRemoveLock(&lock, &b);
    remover.join();
    EXPECT_TRUE(removed);
    EXPECT_EQ(lock.Common.IoCount, 0);
    // A request that arrives after the removal (before the device is deleted) is refused too.
    EXPECT_EQ(IoAcquireRemoveLock(&lock, &late), STATUS_DELETE_PENDING);
    EXPECT_EQ(lock.Common.IoCount, 0);
}

TEST(RemoveLock, RemovalWithNoOtherHolderDoesNotWait) {
    sim::Machine machine;
    IO_REMOVE_LOCK lock;
    IoInitializeRemoveLock(&lock, 'kcoL', 0, 0);
    int removal;
    ASSERT_EQ(IoAcquireRemoveLock(&lock, &removal), STATUS_SUCCESS);
    IoReleaseRemoveLockAndWait(&lock, &removal);
    EXPECT_EQ(lock.Common.IoCount, 0);
}

TEST(RemoveLock, MisuseStopsTheMachine) {
    const struct {
        const char* Name;
        void (*Body)(PIO_REMOVE_LOCK);
        const char* Expected;
    } cases[] = {
        {"released more often than acquired", [](PIO_REMOVE_LOCK l) { IoReleaseRemoveLock(l, nullptr); },
         "STOP: 0x000000C4 .*own hold"},
        {"removed twice",
         [](PIO_REMOVE_LOCK l) {
             IoAcquireRemoveLock(l, nullptr);
             IoReleaseRemoveLockAndWait(l, nullptr);
             IoReleaseRemoveLockAndWait(l, nullptr);
         },
         "STOP: 0x000000C4 .*removed twice"},
        {"wrong lock size", [](PIO_REMOVE_LOCK l) { IoReleaseRemoveLockEx(l, nullptr, 8); },
         "STOP: 0x000000C4 .*lock size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_DEATH(
            {
                sim::Machine machine;
                IO_REMOVE_LOCK lock;
                IoInitializeRemoveLock(&lock, 'kcoL', 0, 0);
                c.Body(&lock);
            },
            c.Expected);
    }
}

// Holders acquire and release while the removal runs: every acquisition that succeeded is released before
// the removal returns, and none succeeds after it began.
TEST(RemoveLock, HoldersRacingTheRemoval) {
    sim::Machine machine;
    for (int round = 0; round < 20; round++) {
        IO_REMOVE_LOCK lock;
        IoInitializeRemoveLock(&lock, 'kcoL', 0, 0);
        std::atomic<int> holding{0};
        std::atomic<long> granted{0};
        std::atomic<bool> removalBegun{false}, removalDone{false};
        std::atomic<int> lateGrants{0};
        std::vector<std::thread> holders;
        for (int t = 0; t < 4; t++) {
            holders.emplace_back([&] {
                int tag;
                for (;;) {
                    bool begun = removalBegun.load();
                    if (IoAcquireRemoveLock(&lock, &tag) != STATUS_SUCCESS) break;
                    if (begun) lateGrants++; // acquired after the removal had begun: must not happen
                    holding++;
                    granted++;
                    if (removalDone) lateGrants++;
                    holding--;
                    IoReleaseRemoveLock(&lock, &tag);
                }
            });
        }
        int removal;
        ASSERT_EQ(IoAcquireRemoveLock(&lock, &removal), STATUS_SUCCESS);
        while (granted.load() < 200) std::this_thread::yield();
        // The lock is marked removed by the call below; holders that saw "begun" beforehand must fail.
        std::thread remover([&] {
            IoReleaseRemoveLockAndWait(&lock, &removal);
            EXPECT_EQ(holding.load(), 0);
            removalDone = true;
        });
        while (!__atomic_load_n(&lock.Common.Removed, __ATOMIC_ACQUIRE)) std::this_thread::yield();
        removalBegun = true;
        remover.join();
        for (auto& t : holders) t.join();
        EXPECT_EQ(lateGrants.load(), 0);
        EXPECT_EQ(lock.Common.IoCount, 0);
    }
}

} // namespace
