// The wait for a volume's removal: polls counted on a sleep the test drives, the event before, during or
// never, and an old report of a reused handle that must not end a new wait.
#include "RemovalWait.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

constexpr uint64_t kHandle = 0x5EED0001;

TEST(RemovalWait, EndsWhenTheEventCameOrAfterSixHundredAndOnePolls) {
    struct Case {
        const char* name;
        int reportAtPoll; // 0: before the wait, -1: never
        bool found;
        unsigned polls;
    } cases[] = {
        {"before the wait", 0, true, 1},
        {"during the wait", 37, true, 37},
        {"at the last poll", 601, true, 601},
        {"never", -1, false, 601},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TVolumeHandleList removed;
        if (c.reportAtPoll == 0) removed.Add(kHandle);
        unsigned polls = 0, slept = 0;
        TSleep sleep = [&](unsigned ms) {
            slept += ms;
            if (int(++polls) == c.reportAtPoll) removed.Add(kHandle);
        };
        EXPECT_EQ(WaitForRemoval(removed, kHandle, sleep), c.found);
        EXPECT_EQ(polls, c.polls);
        EXPECT_EQ(slept, c.polls * kRemovalPollMs);
        EXPECT_FALSE(removed.Contains(kHandle)) << "a found entry is taken out";
    }
}

TEST(RemovalWait, AnOldReportOfAReusedHandleDoesNotEndANewWait) {
    TVolumeHandleList removed;
    removed.Add(kHandle); // an earlier volume with this handle went, and nobody waited for it
    removed.Add(kHandle + 1);
    PrepareRemovalWait(removed, kHandle);
    unsigned polls = 0;
    EXPECT_FALSE(WaitForRemoval(
        removed, kHandle, [&](unsigned) { ++polls; }, 100, 1000));
    EXPECT_EQ(polls, 11u);
    EXPECT_TRUE(removed.Contains(kHandle + 1)) << "other handles stay";
}

TEST(RemovalWait, TheListIsSharedBetweenTheEventAndTheWorker) {
    TVolumeHandleList removed;
    std::vector<uint64_t> handles = {1, 2, 3, 4, 5, 6, 7, 8};
    std::thread events([&] {
        for (uint64_t handle : handles) removed.Add(handle);
    });
    for (uint64_t handle : handles) {
        EXPECT_TRUE(WaitForRemoval(
            removed, handle, [](unsigned) { std::this_thread::yield(); }, 1, 1u << 30));
    }
    events.join();
    EXPECT_EQ(removed.Count(), 0u);
}

} // namespace
