// Requests of several programs at once: volumes created and unmounted by two users' threads while a third
// lists them and reads their state. Every answer is either the volume's or "no such volume", never a
// crash, a stale record or a volume left behind.
#include "HandlerTestSupport.h"

#include <chrono>
#include <mutex>

namespace {

constexpr int kRounds = 6;

TEST_F(EngineDriverTest, RequestsRaceCreationAndUnmount) {
    sim::UserProcess alice("alice.exe", Identity("alice"));
    sim::UserProcess bob("bob.exe", Identity("bob"));
    sim::UserProcess watcher("watcher.exe", Identity("admin", true));
    std::atomic<int> creatorsLeft{2};
    std::atomic<int> unexpected{0};

    auto creator = [&](bool force) {
        return [&, force] {
            EngineClient engine;
            for (int round = 0; round < kRounds; round++) {
                VolumeShape shape;
                shape.Size = 1 * MiB;
                shape.FileSystem = round % 2 ? FILE_SYSTEM_FAT : FILE_SYSTEM_NONE;
                MountResult result = engine.CreateVolume(CreateVolumeInput(shape));
                if (result.NtStatus != 0) {
                    unexpected++;
                    continue;
                }
                if (engine.Unmount(result.VolumeHandle, force, true) != STATUS_SUCCESS) unexpected++;
            }
            creatorsLeft--;
        };
    };
    auto watch = [&] {
        EngineClient engine;
        while (creatorsLeft > 0) {
            for (uint64_t handle : engine.Volumes()) {
                VolumeInfoReply info{};
                NTSTATUS query = engine.Query(handle, &info);
                std::u16string name;
                NTSTATUS named = engine.String(IOCTL_MEMV_GET_DEVICE_NAME, handle, &name);
                PropertiesRequest properties{handle, 0x2, 0};
                NTSTATUS set = engine.Send(IOCTL_MEMV_SET_PROPERTIES, &properties, sizeof(properties), nullptr, 0);
                for (NTSTATUS status : {query, named, set}) {
                    if (status != STATUS_SUCCESS && status != STATUS_INVALID_HANDLE) unexpected++;
                }
                if (query == STATUS_SUCCESS && info.VolumeSize != 1 * MiB) unexpected++;
            }
        }
    };
    {
        UserThread first(alice, creator(true));
        UserThread second(bob, creator(false));
        UserThread third(watcher, watch);
        // The non-forced unmounts try the lock, which waits on the clock when it fails.
        first.FinishWithClock(100);
        second.FinishWithClock(100);
        third.FinishWithClock(100);
    }
    EXPECT_EQ(unexpected.load(), 0);
    Settle();
    watcher.Run([&] {
        EngineClient engine;
        EXPECT_TRUE(engine.Volumes().empty());
    });
}

// A forced unmount racing reads of the same user through the volume device (a file system mounts on the
// first open for reading): each open and read is served or refused, and none reaches a freed volume
// (AddressSanitizer watches the volume record). Bounded by time, a few seconds.
TEST_F(EngineDriverTest, ForcedUnmountRacesReadsThroughTheVolumeDevice) {
    sim::UserProcess alice("alice.exe", Identity("alice"));
    std::atomic<bool> creating{true};
    std::atomic<int> unexpected{0}, reads{0};
    std::atomic<NTSTATUS> lastUnexpected{STATUS_SUCCESS};
    auto expect = [&](NTSTATUS status) {
        if (status == STATUS_SUCCESS) return true;
        unexpected++;
        lastUnexpected = status;
        return false;
    };
    std::mutex nameLock;
    std::u16string name;
    auto creator = [&] {
        EngineClient engine;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < end) {
            VolumeShape shape;
            shape.Size = 4 * MiB;
            shape.FileSystem = FILE_SYSTEM_FAT;
            MountResult result = engine.CreateVolume(CreateVolumeInput(shape));
            if (!expect((NTSTATUS)result.NtStatus)) break;
            std::u16string device;
            expect(engine.String(IOCTL_MEMV_GET_DEVICE_NAME, result.VolumeHandle, &device));
            {
                std::lock_guard<std::mutex> guard(nameLock);
                name = device;
            }
            expect(engine.Unmount(result.VolumeHandle, true, false));
        }
        creating = false;
    };
    auto reader = [&] {
        std::vector<uint8_t> buffer(1 * MiB);
        while (creating) {
            std::u16string device;
            {
                std::lock_guard<std::mutex> guard(nameLock);
                device = name;
            }
            HANDLE handle = nullptr;
            if (device.empty() || !NT_SUCCESS(OpenDevice(device, GENERIC_READ, &handle))) continue;
            if (NT_SUCCESS(ReadAt(handle, buffer.data(), (ULONG)buffer.size(), 0))) reads++;
            NtClose(handle);
        }
    };
    {
        UserThread first(alice, creator);
        UserThread second(alice, reader);
        first.FinishWithClock(100);
        second.FinishWithClock(100);
    }
    EXPECT_EQ(unexpected.load(), 0) << std::hex << lastUnexpected.load();
    Settle();
    alice.Run([&] {
        EngineClient engine;
        EXPECT_TRUE(engine.Volumes().empty());
    });
}

} // namespace
