// Requests of several programs at once: volumes created and unmounted by two users' threads while a third
// lists them and reads their state. Every answer is either the volume's or "no such volume", never a
// crash, a stale record or a volume left behind.
#include "HandlerTestSupport.h"
#include "ImageFileChecks.h"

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
// Writes racing saves of the same volume (changed-blocks and full saves into its own image, from two
// programs at once): a write is either refused while a save runs (and written again by the writer) or it
// is acknowledged, and then the image holds it after the next changed-blocks save. The image stays a whole
// native image.
TEST_F(EngineDriverTest, SavesRacingWritesLoseNone) {
    const uint64_t size = 4 * MiB, block = 4096, blocks = 16, stride = 256 * 1024;
    sim::UserProcess alice("alice.exe", Identity("alice"));
    sim::UserProcess saver("saver.exe", Identity("alice"));
    uint64_t handle = 0;
    std::u16string device;
    const std::u16string path = ImagePath("raced.img");
    alice.Run([&] {
        EngineClient engine;
        ImageShape shape;
        shape.Size = size;
        shape.FileSystem = FILE_SYSTEM_NONE;
        MountResult result = engine.LoadNewImage(shape, path);
        ASSERT_EQ(+result.NtStatus, (uint32_t)STATUS_SUCCESS);
        handle = result.VolumeHandle;
        ASSERT_EQ(engine.DeviceName(handle, &device), STATUS_SUCCESS);
    });
    ASSERT_TRUE(handle);
    std::vector<std::string> acknowledged(blocks, std::string(block, '\0'));
    constexpr int kSavesEach = 8;
    std::atomic<int> saversLeft{2}, unexpected{0}, refused{0}, saves{0};
    auto write = [&] {
        HANDLE volume = nullptr;
        ASSERT_EQ(OpenDevice(device, GENERIC_READ | GENERIC_WRITE, &volume), STATUS_SUCCESS);
        // At least 400 writes, and on until both savers are done.
        for (int round = 1; round <= 400 || saversLeft > 0; round++) {
            std::string data(block, (char)round);
            std::memcpy(data.data(), &round, sizeof(round));
            uint64_t index = (uint64_t)round % blocks;
            NTSTATUS status;
            while ((status = WriteAt(volume, data.data(), (ULONG)block, index * stride)) == STATUS_FILE_LOCK_CONFLICT)
                refused++;
            if (status == STATUS_SUCCESS)
                acknowledged[index] = data;
            else
                unexpected++;
        }
        NtClose(volume);
    };
    auto save = [&](uint32_t first) {
        return [&, first] {
            EngineClient engine;
            uint32_t flags = first;
            for (int i = 0; i < kSavesEach; i++, flags ^= SAVE_FLAG_CHANGED_BLOCKS) {
                if (engine.SaveImage(handle, flags) != STATUS_SUCCESS) unexpected++;
                saves++;
            }
            saversLeft--;
        };
    };
    {
        UserThread writer(alice, write);
        UserThread changed(saver, save(SAVE_FLAG_CHANGED_BLOCKS));
        UserThread full(saver, save(0));
    }
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(saves.load(), 2 * kSavesEach);
    saver.Run([&] {
        EngineClient engine;
        EXPECT_EQ(engine.SaveImage(handle, SAVE_FLAG_CHANGED_BLOCKS), STATUS_SUCCESS);
        EXPECT_EQ(engine.Unmount(handle, false, false), STATUS_SUCCESS);
    });
    fs::path image = HostImage("raced.img");
    ExpectNativeImage(image, size);
    for (uint64_t index = 0; index < blocks; index++) {
        EXPECT_TRUE(ReadHost(image, kBlock + index * stride, block) == acknowledged[index]) << "block " << index;
    }
    RecordProperty("refused writes", refused.load());
}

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
