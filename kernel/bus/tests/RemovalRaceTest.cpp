// The engine's removal of a child while reads run on it: once the removal is answered, no callback of the
// child runs, so the engine may free its volume.
#include "BusFixture.h"

#include <scsi.h>

#include <atomic>
#include <thread>

namespace bustest {
namespace {

using RemovalRace = BusTest;

TEST_F(RemovalRace, NoCallbackRunsAfterTheRemovalIsAnswered) {
    StartBus();
    constexpr ULONGLONG size = 4ull << 20;
    Engine().ReadDelayMs = 2;
    for (int round = 0; round < 4; round++) {
        ULONGLONG context = Engine().AddDisk(size);
        PDEVICE_OBJECT child = nullptr;
        ASSERT_EQ(CreateDisk(DiskInput(context, size), &child), STATUS_SUCCESS);
        ObReferenceObject(child);
        std::atomic<bool> stop{false};
        std::atomic<int> reads{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 3; t++) {
            readers.emplace_back([&, child, t] {
                while (!stop) {
                    Bytes data(4096);
                    ScsiReply r = SendSrb(child, SRB_FUNCTION_EXECUTE_SCSI,
                                          {SCSIOP_READ, 0, 0, 0, 0, (UCHAR)(t * 8), 0, 0, 8, 0}, &data);
                    if (r.Srb.SrbStatus == SRB_STATUS_SUCCESS) reads++;
                }
            });
        }
        while (reads < 3) std::this_thread::yield();
        ASSERT_EQ(RemoveDisk(context), STATUS_SUCCESS);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop = true;
        for (std::thread& t : readers) t.join();
        sim::WaitForPlugPlay();
        ObDereferenceObject(child);
    }
    EXPECT_EQ(Engine().CallsAfterRemoval.load(), 0);
    EXPECT_TRUE(sim::DeviceChildren(busPdo).empty());
}

} // namespace
} // namespace bustest
