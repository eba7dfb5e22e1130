// The removed-volume handles shared by the main thread (which adds what the engine reports) and the workers of
// the wait dialogs (which look their handle up and take it out): many of each at once lose and invent nothing.
#include "VolumeHandleList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

TEST(VolumeHandleList, EachOperationAnswersForTheWholeList) {
    TVolumeHandleList list;
    EXPECT_FALSE(list.Contains(7));
    EXPECT_FALSE(list.Remove(7));
    list.Add(7);
    list.Add(9);
    list.Add(7);
    EXPECT_EQ(list.Count(), 3u);
    EXPECT_TRUE(list.Remove(7)) << "every report of the handle goes";
    EXPECT_FALSE(list.Contains(7));
    EXPECT_TRUE(list.Contains(9)) << "a handle nobody waits for stays";
    EXPECT_EQ(list.Count(), 1u);
}

// Adders report distinct handles while waiters poll for theirs and take them out, as the closure's worker
// does: every waiter finds each of its handles exactly once, and nothing is left over.
TEST(VolumeHandleList, ConcurrentAddsAndLookUpsLoseNothing) {
    constexpr int kThreads = 4;
    constexpr uint64_t kPerThread = 500;
    TVolumeHandleList list;
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&list, t] {
            for (uint64_t i = 0; i < kPerThread; i++) list.Add((uint64_t)t << 32 | i);
        });
        threads.emplace_back([&list, &found, t] {
            for (uint64_t i = 0; i < kPerThread; i++) {
                uint64_t handle = (uint64_t)t << 32 | i;
                while (!list.Contains(handle)) std::this_thread::yield();
                if (list.Remove(handle)) found++;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(found.load(), kThreads * (int)kPerThread);
    EXPECT_EQ(list.Count(), 0u);
}

} // namespace
