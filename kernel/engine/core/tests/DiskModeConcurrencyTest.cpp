// A disk-mode volume removed while the bus's threads read and write it through the engine's callbacks:
// every transfer either runs on the live volume or is refused, none touches a destroyed one (AddressSanitizer
// and ThreadSanitizer runs).
#include "EngineTestSupport.h"
#include "StoredDiskTestSupport.h"

#include "BusCallbacks.h"
#include "EngineRequests.h"

#include <atomic>
#include <thread>

namespace {

TEST_F(StartedEngineTest, DiskRemovalRacesCallbackTransfers) {
    for (int round = 0; round < 3; round++) {
        engineclient::VolumeRequest request;
        request.Size = 4ull << 20;
        request.MountFlags = MEMV_MOUNT_MEMORY | MEMV_MOUNT_DISK_MODE | MEMV_MOUNT_DISK_INITIALIZE;
        MountResult result{};
        RunAs(Admin(), [&](ControlClient& c) {
            ASSERT_EQ(c.CreateVolume(engineclient::CreateVolumeInput(request), &result), STATUS_SUCCESS);
        });
        ASSERT_EQ(result.NtStatus, 0u);
        ULONGLONG context = reinterpret_cast<ULONG_PTR>(VolumeOfHandle(result.VolumeHandle));
        std::atomic<bool> stop{false};
        std::atomic<int> served{0}, refused{0};
        sim::UserProcess host("bus.exe");
        std::vector<std::thread> bus;
        for (int t = 0; t < 3; t++) {
            bus.emplace_back([&, t] {
                host.Run([&] {
                    UCHAR buffer[4096];
                    std::memset(buffer, t, sizeof(buffer));
                    // Each thread its own sectors: the store does not order transfers of the same bytes.
                    ULONGLONG at = 16384ull * (t + 1);
                    while (!stop) {
                        IO_STATUS_BLOCK iosb{};
                        NTSTATUS status = (t % 2) ? BusWriteCallback(context, at, 4096, buffer, &iosb)
                                                  : BusReadCallback(context, at, 4096, buffer, &iosb);
                        // Pauses let the volume fall idle now and then, so that it can go under the transfers.
                        std::this_thread::sleep_for(std::chrono::microseconds(20));
                        if (NT_SUCCESS(status)) {
                            served++;
                        } else {
                            EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
                            refused++;
                        }
                    }
                });
            });
        }
        while (served < 50) std::this_thread::yield();
        RunAs(Admin(),
              [&](ControlClient& c) { EXPECT_EQ(c.Unmount(result.VolumeHandle, true, true), STATUS_SUCCESS); });
        // Once housekeeping has destroyed the volume every transfer is refused.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int seen = refused;
        // Housekeeping looks again on its timer.
        while (refused < seen + 20 && std::chrono::steady_clock::now() < deadline) {
            sim::AdvanceClockMs(1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_GE(refused, seen + 20) << "round " << round;
        stop = true;
        for (auto& thread : bus) thread.join();
    }
}

} // namespace
