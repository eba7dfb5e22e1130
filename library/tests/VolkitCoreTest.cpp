// The library's start and tear-down, its conventions, the engine's events reaching the callback through
// the event thread's alertable waits after the cache took them in, and the memory exports.
#include "VolkitTestSupport.h"

namespace {

std::atomic<int> g_SecondCallbackCalls{0};
void SecondCallback(uint64_t, uint32_t) { g_SecondCallbackCalls++; }

// On event 2 the volume has left the cache already: an unmount of it is refused without a request.
std::atomic<DWORD> g_UnmountErrorOnRemoving{0};
void CheckingCallback(uint64_t handle, uint32_t code) {
    if (code == MEMV_EVENT_VOLUME_REMOVING) {
        g_UnmountErrorOnRemoving = VolkitUnmount(handle, 1) ? 0u : VolkitGetErrorCode();
    }
    RecordEvent(handle, code);
}

using VolkitCore = VolkitTest;

TEST_F(VolkitCore, InitialisingTwiceKeepsTheFirstCallback) {
    g_SecondCallbackCalls = 0;
    InApp([] {
        ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
        EXPECT_EQ(VolkitInitialize(SecondCallback), 1);
        uint64_t volume = CreateVolume();
        ASSERT_TRUE(EventLog::Of().WaitFor([volume](const std::vector<SeenEvent>& events) {
            for (const SeenEvent& e : events) {
                if (e == SeenEvent{volume, MEMV_EVENT_VOLUME_CREATED}) return true;
            }
            return false;
        }));
        EXPECT_EQ(VolkitUnmount(volume, 1), 1) << VolkitGetErrorCode();
    });
    EXPECT_EQ(g_SecondCallbackCalls.load(), 0);
}

// Before an initialisation, and after a tear-down, requests meet no device; a tear-down keeps the
// caller's last error, and the next initialisation opens the device again.
TEST_F(VolkitCore, TearDownAnswersZeroAndTheNextInitialisationOpensTheDeviceAgain) {
    InApp([] {
        uint32_t count;
        uint64_t* handles = nullptr;
        EXPECT_EQ(VolkitGetVolumes(&count, &handles), 0);
        EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_INVALID_HANDLE);
        SetLastError(1234);
        EXPECT_EQ(VolkitInitialize(nullptr), 0);
        EXPECT_EQ(VolkitGetErrorCode(), 1234u);
        for (int round = 0; round < 2; round++) {
            ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
            uint64_t volume = CreateVolume();
            std::vector<uint64_t> volumes = Volumes(); // the last round's may not be destroyed yet
            EXPECT_NE(std::find(volumes.begin(), volumes.end(), volume), volumes.end());
            EXPECT_EQ(VolkitUnmount(volume, 1), 1);
            SetLastError(77);
            EXPECT_EQ(VolkitInitialize(nullptr), 0);
            EXPECT_EQ(VolkitGetErrorCode(), 77u);
            EXPECT_EQ(VolkitGetVolumes(&count, &handles), 0);
            EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_INVALID_HANDLE);
        }
    });
}

class VolkitWithoutEngine : public VolkitTest {
protected:
    VolkitWithoutEngine() : VolkitTest(false) {}
};

// Without the engine the open fails, and nothing of the attempt stays: once the engine runs, the next
// initialisation starts afresh.
TEST_F(VolkitWithoutEngine, InitialisationFailsWithTheOpensErrorUntilTheEngineRuns) {
    InApp([] {
        for (int attempt = 0; attempt < 2; attempt++) {
            EXPECT_EQ(VolkitInitialize(RecordEvent), 0);
            EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_FILE_NOT_FOUND);
        }
    });
    ASSERT_EQ(LoadEngine(), STATUS_SUCCESS);
    InApp([] {
        ASSERT_EQ(VolkitInitialize(RecordEvent), 1) << VolkitGetErrorCode();
        uint64_t volume = CreateVolume(1 * MiB, FILE_SYSTEM_NONE);
        EXPECT_TRUE(EventLog::Of().WaitForCount(1));
        EXPECT_EQ(VolkitUnmount(volume, 1), 1);
    });
}

// Events arrive in the engine's order, each after the cache took it in; one about a volume this process
// never cached (another program's) reaches the callback too.
TEST_F(VolkitCore, EventsReachTheCallbackAfterTheCacheTookThemIn) {
    g_UnmountErrorOnRemoving = 0;
    uint64_t mine = 0;
    InApp([&] {
        ASSERT_EQ(VolkitInitialize(CheckingCallback), 1);
        mine = CreateVolume();
        ASSERT_TRUE(EventLog::Of().WaitForCount(1));
        EXPECT_EQ(VolkitUnmount(mine, 1), 1) << VolkitGetErrorCode();
    });
    Settle(); // the unmount is carried out
    uint64_t theirs = CreateVolumeAs(kBob);
    ASSERT_TRUE(EventLog::Of().WaitForCount(4));
    std::vector<SeenEvent> expected = {{mine, MEMV_EVENT_VOLUME_CREATED},
                                       {mine, MEMV_EVENT_VOLUME_REMOVING},
                                       {mine, MEMV_EVENT_VOLUME_REMOVED},
                                       {theirs, MEMV_EVENT_VOLUME_CREATED}};
    EXPECT_EQ(EventLog::Of().Events(), expected);
    EXPECT_EQ(g_UnmountErrorOnRemoving.load(), (DWORD)ERROR_OBJECT_NOT_FOUND);
}

TEST_F(VolkitCore, MemoryExports) {
    InApp([] {
        EXPECT_EQ(VolkitGetMemoryInformation(nullptr, nullptr), 1);
        uint64_t available = 0, total = 0;
        ASSERT_EQ(VolkitGetMemoryInformation(&available, &total), 1);
        EXPECT_GT(total, 0u);
        EXPECT_LE(available, total);
        auto* block = static_cast<uint8_t*>(VolkitAllocate(40));
        ASSERT_NE(block, nullptr);
        for (int i = 0; i < 40; i++) EXPECT_EQ(block[i], 0);
        void* pointer = block;
        VolkitFree(&pointer);
        EXPECT_EQ(pointer, nullptr);
        VolkitFree(&pointer);
        VolkitFree(nullptr);
        win32sim::FailHeapAllocations([](SIZE_T bytes) { return bytes == 40; });
        EXPECT_EQ(VolkitAllocate(40), nullptr);
        EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_NOT_ENOUGH_MEMORY);
        win32sim::FailHeapAllocations(nullptr);
    });
}

} // namespace
