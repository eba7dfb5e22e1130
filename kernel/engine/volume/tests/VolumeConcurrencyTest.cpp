// Races on volumes: reads and writes against unmounts, the autosave timer against destruction, and state
// bits changed from several threads at once.
#include "VolumeTestSupport.h"

#include "VolumeThread.h"

#include <atomic>
#include <thread>

namespace {

using VolumeRaces = VolumeTest;

// User-mode readers and writers keep going while the volume is unmounted under them and housekeeping
// destroys it (their opens belong to the file system on it, which the device's deletion dismounted); every
// request ends with data or with a refusal, and no request reaches the volume once it is gone.
TEST_F(VolumeRaces, ReadsAndWritesRaceAnUnmount) {
    for (BOOLEAN force : {FALSE, TRUE}) {
        SCOPED_TRACE(force ? "forced" : "plain");
        VolumeObject* volume = CreateRamVolume(4 * MiB, MEMV_MOUNT_ALL_USERS);
        ASSERT_NE(volume, nullptr);
        SetVolumeFlags(volume, VOLUME_FLAG_LINKED);
        std::u16string name = DeviceName(volume);
        sim::UserProcess app("app.exe");
        std::atomic<int> running{0}, served{0}, refused{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++) {
            threads.emplace_back([&, t] {
                app.Run([&] {
                    HANDLE handle;
                    ASSERT_EQ(OpenDevice(name, GENERIC_READ | GENERIC_WRITE, &handle), STATUS_SUCCESS);
                    std::vector<UCHAR> data(16384, (UCHAR)t);
                    running++;
                    for (ULONGLONG i = 0; !stop; i++) {
                        LONGLONG at = (LONGLONG)(((i * 4 + t) * data.size()) % (4 * MiB));
                        NTSTATUS status = (i & 1) ? WriteAt(handle, data.data(), (ULONG)data.size(), at)
                                                  : ReadAt(handle, data.data(), (ULONG)data.size(), at);
                        // Once the device is deleted the file system on it is dismounted and refuses too.
                        if (NT_SUCCESS(status))
                            served++;
                        else if (status == STATUS_VOLUME_DISMOUNTED || (status == STATUS_INVALID_DEVICE_STATE && force))
                            refused++;
                        else
                            ADD_FAILURE() << std::hex << status;
                    }
                    NtClose(handle);
                });
            });
        }
        while (running < 4) std::this_thread::yield();
        while (served < 100) std::this_thread::yield();
        // The offline work (file system dismounted, device deleted) and the destruction race the transfers.
        Forget(volume);
        ClearVolumeFlags(volume, VOLUME_FLAG_ONLINE);
        EXPECT_EQ(RequestVolumeRemoval(volume, force, FALSE), STATUS_SUCCESS);
        EXPECT_TRUE(VolumeHasFlags(volume, VOLUME_FLAG_DEVICE_REMOVED));
        RunHousekeepingPass();
        EXPECT_EQ(VolumeTable->List->Count, 0) << "destroyed with the handles still open";
        const int before = refused;
        while (refused < before + 100) std::this_thread::yield();
        stop = true;
        for (auto& thread : threads) thread.join();
        EXPECT_GT(served.load(), 0);
    }
    EXPECT_EQ(sim::AllocatedPages(), 0u);
}

// The timer fires again and again while the volume is unmounted and destroyed; no save outlives it.
TEST_F(VolumeRaces, AutosaveTimerRacesDestruction) {
    for (int round = 0; round < 20; round++) {
        VolumeObject* volume = CreateRamVolume(MiB);
        ASSERT_NE(volume, nullptr);
        volume->AutoflushPeriod = 1;
        std::atomic<bool> stop{false};
        std::thread clock([&] {
            while (!stop) {
                LARGE_INTEGER due;
                due.QuadPart = -1;
                KeWaitForSingleObject(&volume->AutoflushMutex, Executive, KernelMode, FALSE, nullptr);
                if (!VolumeHasFlags(volume, VOLUME_FLAG_DESTROYING)) KeSetTimer(&volume->AutoflushTimer, due, nullptr);
                KeReleaseMutex(&volume->AutoflushMutex, FALSE);
                sim::AdvanceClock(1);
                if (VolumeHasFlags(volume, VOLUME_FLAG_DESTROYING)) break;
            }
        });
        // The destruction waits for the clock thread's last touch of the record: it holds a reference.
        ASSERT_TRUE(ReferenceVolume(volume));
        EXPECT_EQ(Unmount(volume, FALSE, FALSE), STATUS_SUCCESS);
        stop = true;
        clock.join();
        DereferenceVolume(volume);
        sim::WaitForIdle();
        EXPECT_EQ(VolumeTable->List->Count, 0);
    }
}

TEST_F(VolumeRaces, StateBitsChangedTogetherAreNotLost) {
    VolumeObject* volume = CreateRamVolume(MiB);
    ASSERT_NE(volume, nullptr);
    const LONG kept = ReadVolumeFlags(volume);
    const LONG bits[] = {VOLUME_FLAG_EJECT_REQUESTED, VOLUME_FLAG_LINKED, VOLUME_FLAG_STRIP_EXTRA_LETTERS, 0x1000000};
    std::vector<std::thread> threads;
    for (LONG bit : bits) {
        threads.emplace_back([volume, bit] {
            for (int i = 0; i < 20000; i++) {
                SetVolumeFlags(volume, bit);
                ClearVolumeFlags(volume, bit);
            }
            SetVolumeFlags(volume, bit);
        });
    }
    // Commands go through the worker meanwhile, which sets and clears its own bit.
    for (int i = 0; i < 200; i++) EXPECT_EQ(SendVolumeThreadCommand(volume, 9), STATUS_INVALID_PARAMETER);
    for (auto& thread : threads) thread.join();
    LONG all = kept;
    for (LONG bit : bits) all |= bit;
    EXPECT_EQ(ReadVolumeFlags(volume), all);
    ClearVolumeFlags(volume,
                     VOLUME_FLAG_LINKED | VOLUME_FLAG_EJECT_REQUESTED | VOLUME_FLAG_STRIP_EXTRA_LETTERS | 0x1000000);
}

} // namespace
