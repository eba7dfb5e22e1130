// A program whose threads use the library while another program's volumes come and go: the events run on
// the event thread, take the lock for the cache and call back outside it (the callback calls exports
// itself), and tear-down stops the event thread while events still arrive.
#include "VolkitTestSupport.h"

#include <atomic>
#include <thread>

namespace {

std::atomic<int> g_CallbackExports{0};

// The callback calls exports that take the library lock and send requests.
void BusyCallback(uint64_t handle, uint32_t code) {
    uint32_t count = 0;
    uint64_t* handles = nullptr;
    if (VolkitGetVolumes(&count, &handles)) VolkitFree(reinterpret_cast<void**>(&handles));
    VolkitFindVolumeByLetter(u'R', nullptr);
    g_CallbackExports++;
    RecordEvent(handle, code);
}

using VolkitConcurrency = VolkitTest;

TEST_F(VolkitConcurrency, ThreadsEventsAndTearDownMeet) {
    g_CallbackExports = 0;
    std::atomic<bool> stop{false};
    // Another user's program makes and removes volumes, each sending events to the library's thread.
    std::thread churn([&] {
        AsProgram(kBob, [&] {
            engineclient::EngineClient engine;
            for (int i = 0; i < 40 && !stop; i++) {
                MountResult result{};
                engineclient::VolumeRequest shape{1 * MiB};
                if (NT_SUCCESS(engine.CreateVolume(engineclient::CreateVolumeInput(shape), &result)))
                    engine.Unmount(result.VolumeHandle, true, false);
            }
        });
    });
    for (int round = 0; round < 3; round++) {
        InApp([] { ASSERT_EQ(VolkitInitialize(BusyCallback), 1) << VolkitGetErrorCode(); });
        // Threads of the program: two make, query and remove their own volumes, one looks letters up.
        std::vector<std::thread> users;
        for (int t = 0; t < 3; t++) {
            users.emplace_back([this, t] {
                InApp([t] {
                    for (int i = 0; i < 5; i++) {
                        if (t == 2) {
                            // Each refreshes the cache under the lock while events update it.
                            EXPECT_EQ(VolkitFindVolumeByLetter(u'R', nullptr), 0);
                            EXPECT_EQ(VolkitIsMemoryVolume(u'S'), 0);
                            continue;
                        }
                        uint64_t volume = CreateVolume(1 * MiB, FILE_SYSTEM_NONE);
                        VolumeInformation information;
                        EXPECT_EQ(VolkitQueryVolumeInformation(volume, &information), 1);
                        EXPECT_EQ(VolkitUnmount(volume, 1), 1) << VolkitGetErrorCode();
                    }
                });
            });
        }
        for (auto& u : users) u.join();
        InApp([] { EXPECT_EQ(VolkitInitialize(nullptr), 0); });
    }
    stop = true;
    churn.join();
    EXPECT_GT(g_CallbackExports.load(), 0);
}

} // namespace
