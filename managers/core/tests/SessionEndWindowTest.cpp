// The manager's session-end window against the in-process machine: it answers the question, runs its
// callback on the end and holds the shutdown with a block reason set from another thread while it runs; it
// may be used, or let go, before its thread has made the window.
#include "core/SessionEndWindow.h"

#include <sim/Machine.h>
#include <sim/SessionEnd.h>
#include <sim/User.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

template <typename F>
void WaitFor(F condition) {
    while (!condition()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class SessionEndWindowTest : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(sim::WindowCount(), 0u);
        machine.Shutdown();
    }
    sim::Machine machine;
};

TEST_F(SessionEndWindowTest, TheEndWaitsForTheCallbackWhichHoldsTheShutdownWithItsReason) {
    sim::UserProcess process("memgui.exe");
    std::unique_ptr<TSessionEndWindow> window;
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    std::atomic<bool> reasonSet{false}, cleared{false}, ran{false};
    process.Run([&] {
        window = std::make_unique<TSessionEndWindow>([&] {
            // As the manager's main thread does: a thread that is not the window's.
            reasonSet = window->SetBlockReason(u"Saving to image...");
            std::unique_lock<std::mutex> held(lock);
            changed.wait(held, [&] { return release; });
            cleared = window->ClearBlockReason();
            ran = true;
        });
        ASSERT_TRUE(window->Created());
    });
    std::vector<sim::SessionEndWindow> result;
    std::thread round([&] { result = sim::EndSession({5000, 120000}); });
    auto part = [] {
        auto progress = sim::SessionEndProgress();
        return progress.empty() ? sim::SessionEndWindow{} : progress[0];
    };
    // The round may see the reason before the callback has its answer from SetBlockReason.
    WaitFor([&] { return part().Blocked && reasonSet; });
    EXPECT_EQ(part().BlockReason, u"Saving to image...");
    sim::AdvanceClockMs(60000); // beyond the hung-program bound, within the cap
    EXPECT_FALSE(ran);
    {
        std::lock_guard<std::mutex> guard(lock);
        release = true;
        changed.notify_all();
    }
    round.join();
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].Query, sim::SessionAnswer::Answered);
    EXPECT_EQ(result[0].QueryResult, TRUE);
    EXPECT_EQ(result[0].End, sim::SessionAnswer::Answered);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(cleared);
    process.Run([&] { window.reset(); });
}

TEST_F(SessionEndWindowTest, ABlockReasonFromAnotherThreadAndTheWindowGoneWithItsOwner) {
    sim::UserProcess process("memgui.exe");
    process.Run([] {
        std::atomic<int> calls{0};
        {
            TSessionEndWindow window([&] { calls++; });
            ASSERT_TRUE(window.Created());
            EXPECT_EQ(sim::WindowCount(), 1u);
            EXPECT_TRUE(window.SetBlockReason(std::u16string(300, u'x'))); // cut to the longest shown
            EXPECT_TRUE(window.ClearBlockReason());
        }
        EXPECT_EQ(sim::WindowCount(), 0u);
        EXPECT_EQ(calls.load(), 0);
    });
}

// The constructor does not wait for the window's thread: a request or the destruction that follows at once
// waits for it, whether the thread has made the window yet or not.
TEST_F(SessionEndWindowTest, UsedOrLetGoBeforeItsThreadHasMadeTheWindow) {
    sim::UserProcess process("memgui.exe");
    process.Run([] {
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(round);
            {
                TSessionEndWindow window([] {});
                if (round % 2 == 0) {
                    EXPECT_TRUE(window.SetBlockReason(u"Saving to image..."));
                }
            }
            EXPECT_EQ(sim::WindowCount(), 0u);
        }
    });
}

} // namespace
