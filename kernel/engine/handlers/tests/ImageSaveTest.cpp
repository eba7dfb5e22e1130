// Saves through the control device: full saves as sparse native images of the volume's bytes, changed-blocks
// saves that write only what changed (and only into the volume's own image), an image that went missing
// written whole again, the autosave of a raw image, the refusals, and the save at shutdown through a reboot.
// Saved files are read on the host with the format's byte table and handed to fsck.fat and cmp.
#include "EventListener.h"
#include "HandlerTestSupport.h"
#include "ImageFileChecks.h"

#include "BootedMachine.h"

#include <sim/HostDrives.h>

#include <sys/stat.h>

#include <functional>

namespace {

// Overwrites bytes of a host file in place, behind the machine's back: what a save then writes shows.
void OverwriteHost(const fs::path& path, uint64_t offset, const std::string& bytes) {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp((std::streamoff)offset);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

const std::string kMarker(1, '\xEE');

class ImageSaves : public EngineDriverTest {
protected:
    void Run(const std::function<void(EngineClient&)>& body, const char* user = "alice") {
        sim::UserProcess process("app.exe", Identity(user));
        process.Run([&] {
            EngineClient engine;
            body(engine);
        });
    }

    // A FAT image made by the engine in alice's folder and loaded into a new RAM volume.
    uint64_t LoadVolume(const std::string& name, uint32_t mountFlags = 0, uint64_t size = 4 * MiB) {
        uint64_t handle = 0;
        Run([&](EngineClient& engine) {
            ImageShape shape;
            shape.Size = size;
            shape.Overwrite = true;
            MountResult result = engine.LoadNewImage(shape, ImagePath(name), mountFlags);
            ASSERT_EQ(+result.NtStatus, (uint32_t)STATUS_SUCCESS);
            handle = result.VolumeHandle;
        });
        return handle;
    }

    // Writes bytes through the volume device.
    void WriteVolume(uint64_t handle, uint64_t offset, const std::string& bytes) {
        Run([&](EngineClient& engine) {
            std::u16string device;
            ASSERT_EQ(engine.DeviceName(handle, &device), STATUS_SUCCESS);
            HANDLE volume = nullptr;
            ASSERT_EQ(OpenDevice(device, GENERIC_READ | GENERIC_WRITE, &volume), STATUS_SUCCESS);
            EXPECT_EQ(WriteAt(volume, const_cast<char*>(bytes.data()), (ULONG)bytes.size(), offset), STATUS_SUCCESS);
            NtClose(volume);
        });
    }

    // The volume's bytes, read through its device.
    std::string VolumeBytes(uint64_t handle, uint64_t size) {
        std::string file = Scratch.File("volume-" + std::to_string(copies_++));
        Run([&](EngineClient& engine) {
            std::u16string device;
            ASSERT_EQ(engine.DeviceName(handle, &device), STATUS_SUCCESS);
            HANDLE volume = nullptr;
            ASSERT_EQ(OpenDevice(device, GENERIC_READ, &volume), STATUS_SUCCESS);
            CopyVolumeToFile(volume, size, file);
            NtClose(volume);
        });
        return ReadHost(file);
    }

    NTSTATUS Save(uint64_t handle, uint32_t flags, const std::string& name = "", const char* user = "alice") {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        std::u16string path = name.empty() ? std::u16string() : ImagePath(name);
        Run([&](EngineClient& engine) { status = engine.SaveImage(handle, flags, path); }, user);
        return status;
    }

    void Unmount(uint64_t handle) {
        Run([&](EngineClient& engine) { EXPECT_EQ(engine.Unmount(handle, false, false), STATUS_SUCCESS); });
    }

    int copies_ = 0;
};

TEST_F(ImageSaves, RefusedSavesAndAutosaveStatesTouchNoFile) {
    uint64_t plain = 0, mounted = 0;
    Run([&](EngineClient& engine) {
        VolumeShape shape;
        shape.Size = MiB;
        plain = engine.CreateVolume(CreateVolumeInput(shape)).VolumeHandle;
        ImageShape image;
        uint32_t out = 0;
        ASSERT_EQ(engine.Send(IOCTL_MEMV_CREATE_IMAGE, CreateImageInput(image, ImagePath("mounted.img")), &out, 4),
                  STATUS_SUCCESS);
        mounted = engine.Mount(IOCTL_MEMV_MOUNT_IMAGE, MountImageInput(0, ImagePath("mounted.img"))).VolumeHandle;
    });
    uint64_t loaded = LoadVolume("loaded.img");
    ASSERT_TRUE(plain && mounted && loaded);
    fs::create_directories(fs::path(sim::HostDriveFolder('C')) / "Users" / "bob");
    struct Case {
        const char* Name;
        std::function<NTSTATUS()> Request;
        NTSTATUS Status;
    };
    auto flush = [&](uint64_t handle, uint32_t period, const char* user = "alice") {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        Run([&](EngineClient& engine) { status = engine.SetFlushState(handle, period, 0); }, user);
        return status;
    };
    const Case cases[] = {
        {"a RAM volume without image, saved to its image", [&] { return Save(plain, 0); }, STATUS_INVALID_DEVICE_STATE},
        {"another user's volume", [&] { return Save(loaded, 0, "bob.img", "bob"); }, STATUS_ACCESS_DENIED},
        {"a target the caller may not write",
         [&] {
             NTSTATUS status = STATUS_UNSUCCESSFUL;
             Run([&](EngineClient& engine) { status = engine.SaveImage(loaded, 0, u"\\??\\C:\\Users\\bob\\x.img"); });
             return status;
         },
         STATUS_ACCESS_DENIED},
        {"a handle that names no volume", [&] { return Save(loaded ^ 0x10, 0, "x.img"); }, STATUS_INVALID_HANDLE},
        {"autosave of a RAM volume without image", [&] { return flush(plain, 60); }, STATUS_INVALID_DEVICE_STATE},
        {"autosave of a mounted image", [&] { return flush(mounted, 60); }, STATUS_INVALID_DEVICE_STATE},
        {"autosave of another user's volume", [&] { return flush(loaded, 60, "bob"); }, STATUS_ACCESS_DENIED},
        {"autosave of a loaded image", [&] { return flush(loaded, 3000000); }, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(c.Request(), c.Status);
    }
    EXPECT_FALSE(fs::exists(HostImage("bob.img")));
    EXPECT_FALSE(fs::exists(HostImage("x.img")));
    EXPECT_FALSE(fs::exists(fs::path(sim::HostDriveFolder('C')) / "Users" / "bob" / "x.img"));
    for (uint64_t handle : {plain, mounted, loaded}) Unmount(handle);
}

// A full save to a new file, made while the volume's file system is mounted and flushed: the native layout
// around exactly the volume's bytes, which fsck.fat accepts, with the unused space left as holes.
TEST_F(ImageSaves, AFullSaveIsASparseNativeImageOfTheVolume) {
    uint64_t handle = 0;
    const uint64_t size = 96 * MiB; // three chunks of a save: the two after the first hold zeros only
    Run([&](EngineClient& engine) {
        VolumeShape shape;
        shape.Size = size;
        shape.FileSystem = FILE_SYSTEM_FAT;
        shape.Label = "SAVED";
        handle = engine.CreateVolume(CreateVolumeInput(shape)).VolumeHandle;
    });
    ASSERT_TRUE(handle);
    WriteVolume(handle, 8 * MiB, std::string(64 * 1024, '\x3C'));
    std::string bytes = VolumeBytes(handle, size);
    ASSERT_EQ(Save(handle, SAVE_FLAG_FLUSH_FILE_SYSTEM, "full.img"), STATUS_SUCCESS);
    fs::path image = HostImage("full.img");
    ExpectNativeImage(image, size);
    EXPECT_TRUE(ReadHost(image, kBlock, size) == bytes) << "the data area is the volume";
    std::string data = ExtractData(image, size, Scratch.File("full.data"));
    CommandResult check = CheckFileSystem(FILE_SYSTEM_FAT, data);
    EXPECT_EQ(check.ExitCode, 0) << check.Output;
    EXPECT_EQ(Probe(data)["LABEL"], "SAVED");
    struct stat st {};
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_LT((uint64_t)st.st_blocks * 512, size / 2) << "the zero chunks are holes";
    Unmount(handle);
}

// Changed-blocks saves into the volume's own image write the sectors changed since the last save and nothing
// else; a full save leaves none marked. The image's data area is overwritten on the host between saves, so
// every byte a save writes shows.
TEST_F(ImageSaves, ChangedBlocksSavesWriteOnlyWhatChanged) {
    const uint64_t size = 4 * MiB;
    uint64_t handle = LoadVolume("own.img");
    ASSERT_TRUE(handle);
    fs::path image = HostImage("own.img");
    const std::string marked(size, kMarker[0]);
    OverwriteHost(image, kBlock, marked);
    ASSERT_EQ(Save(handle, SAVE_FLAG_CHANGED_BLOCKS), STATUS_SUCCESS);
    EXPECT_TRUE(ReadHost(image, kBlock, size) == marked) << "nothing changed since the load";
    ExpectNativeImage(image, size);

    const std::string sector(4096, '\x71');
    WriteVolume(handle, MiB + 512, sector);
    ASSERT_EQ(Save(handle, SAVE_FLAG_CHANGED_BLOCKS), STATUS_SUCCESS);
    std::string expected = marked;
    expected.replace(MiB + 512, sector.size(), sector);
    EXPECT_TRUE(ReadHost(image, kBlock, size) == expected) << "only the changed sectors";

    WriteVolume(handle, 3 * MiB, sector);
    ASSERT_EQ(Save(handle, 0), STATUS_SUCCESS);
    std::string bytes = VolumeBytes(handle, size);
    EXPECT_TRUE(ReadHost(image, kBlock, size) == bytes);
    OverwriteHost(image, kBlock, marked);
    ASSERT_EQ(Save(handle, SAVE_FLAG_CHANGED_BLOCKS), STATUS_SUCCESS);
    EXPECT_TRUE(ReadHost(image, kBlock, size) == marked) << "no data block after a full save";
    ExpectNativeImage(image, size);
    Unmount(handle);
}

// A changed-blocks save to any other file is a full save, and the marks stay for the volume's own image.
TEST_F(ImageSaves, AChangedBlocksSaveElsewhereIsWholeAndKeepsTheMarks) {
    const uint64_t size = 4 * MiB;
    uint64_t handle = LoadVolume("mine.img");
    ASSERT_TRUE(handle);
    const std::string sector(2048, '\x2D');
    WriteVolume(handle, 2 * MiB, sector);
    std::string bytes = VolumeBytes(handle, size);
    ASSERT_EQ(Save(handle, SAVE_FLAG_CHANGED_BLOCKS, "copy.img"), STATUS_SUCCESS);
    ExpectNativeImage(HostImage("copy.img"), size);
    EXPECT_TRUE(ReadHost(HostImage("copy.img"), kBlock, size) == bytes) << "the whole volume, not its changes";

    const std::string marked(size, kMarker[0]);
    OverwriteHost(HostImage("mine.img"), kBlock, marked);
    ASSERT_EQ(Save(handle, SAVE_FLAG_CHANGED_BLOCKS, "MINE.IMG"), STATUS_SUCCESS) << "the own image in other case";
    std::string expected = marked;
    expected.replace(2 * MiB, sector.size(), sector);
    EXPECT_TRUE(ReadHost(HostImage("mine.img"), kBlock, size) == expected) << "the change reaches the own image";
    Unmount(handle);
}

// A loaded image released after loading and then deleted: a changed-blocks save on request and the autosave
// both write the whole volume into a new file, never the changed sectors alone.
TEST_F(ImageSaves, AMissingImageIsWrittenWhole) {
    const uint64_t size = 4 * MiB;
    for (bool timed : {false, true}) {
        SCOPED_TRACE(timed ? "autosave" : "save request");
        uint64_t handle = LoadVolume("gone.img", MEMV_MOUNT_RELEASE_IMAGE);
        ASSERT_TRUE(handle);
        WriteVolume(handle, 1 * MiB, std::string(512, '\x19'));
        std::string bytes = VolumeBytes(handle, size);
        fs::remove(HostImage("gone.img"));
        if (timed) {
            Run([&](EngineClient& engine) { ASSERT_EQ(engine.SetFlushState(handle, 5, 0), STATUS_SUCCESS); });
            sim::AdvanceClockMs(5000);
            sim::WaitForIdle();
            ASSERT_TRUE(fs::exists(HostImage("gone.img")));
            EXPECT_EQ(fs::file_size(HostImage("gone.img")), size + kBlock) << "a timed save leaves no trailer";
        } else {
            ASSERT_EQ(Save(handle, SAVE_FLAG_CHANGED_BLOCKS), STATUS_SUCCESS);
            ExpectNativeImage(HostImage("gone.img"), size);
        }
        EXPECT_EQ(Field<uint32_t>(ReadHost(HostImage("gone.img"), 0, kBlock), 0), kImageSignature);
        EXPECT_TRUE(ReadHost(HostImage("gone.img"), kBlock, size) == bytes);
        Unmount(handle);
        Settle();
    }
}

// A timed save is announced to the registered clients as it starts and once it has ended, whether it
// succeeded or not; a save on request is not announced. A timed save that fails leaves the image as it
// was, its trailer block included; the next one writes the change and ends the file after the data.
TEST_F(ImageSaves, TimedSavesAreAnnouncedAndAFailedOneLeavesTheImageWhole) {
    const uint64_t size = 4 * MiB;
    uint64_t handle = LoadVolume("timed.img");
    ASSERT_TRUE(handle);
    fs::path image = HostImage("timed.img");
    ExpectNativeImage(image, size);
    const std::string before = ReadHost(image);
    WriteVolume(handle, MiB, std::string(4096, '\x3C'));
    sim::UserProcess watcher("watcher.exe", Identity("alice"));
    EventListener listener(watcher);
    ASSERT_EQ(listener.Registered(), STATUS_SUCCESS);
    Run([&](EngineClient& engine) { ASSERT_EQ(engine.SetFlushState(handle, 5, 0), STATUS_SUCCESS); });
    const std::vector<ULONG> oneSave{MEMV_EVENT_AUTOSAVE_STARTED, MEMV_EVENT_AUTOSAVE_FINISHED};
    const std::vector<ULONG> twoSaves{MEMV_EVENT_AUTOSAVE_STARTED, MEMV_EVENT_AUTOSAVE_FINISHED,
                                      MEMV_EVENT_AUTOSAVE_STARTED, MEMV_EVENT_AUTOSAVE_FINISHED};

    sim::WaitForIdle();
    sim::FailHostFileWrite(1);
    sim::AdvanceClockMs(5000);
    sim::WaitForIdle();
    sim::ClearHostFileFaults();
    EXPECT_EQ(listener.Of(handle), oneSave) << "a failed timed save";
    EXPECT_EQ(fs::file_size(image), size + 2 * kBlock);
    EXPECT_TRUE(ReadHost(image) == before) << "the failed save changed the image";

    sim::AdvanceClockMs(5000);
    sim::WaitForIdle();
    EXPECT_EQ(listener.Of(handle), twoSaves);
    EXPECT_EQ(fs::file_size(image), size + kBlock) << "a timed save ends the image after its data";
    EXPECT_TRUE(ReadHost(image, kBlock, size) == VolumeBytes(handle, size));

    Run([&](EngineClient& engine) { ASSERT_EQ(engine.SetFlushState(handle, 0, 0), STATUS_SUCCESS); });
    ASSERT_EQ(Save(handle, 0), STATUS_SUCCESS);
    EXPECT_EQ(listener.Of(handle), twoSaves) << "a save on request is not announced";
    ExpectNativeImage(image, size);
    listener.Stop();
    Unmount(handle);
}

// A raw image keeps its exact length through the autosave and a full save.
TEST_F(ImageSaves, RawImagesKeepTheirExactLength) {
    const uint64_t size = 3 * MiB + 512;
    std::string raw(size, '\0');
    for (size_t i = 0; i < raw.size(); i++) raw[i] = (char)(i % 251);
    WriteHost(HostImage("raw.img"), raw);
    uint64_t handle = 0;
    Run([&](EngineClient& engine) {
        VolumeShape volume;
        volume.Size = 0;
        volume.MountFlags |= MEMV_MOUNT_RAW_IMAGE;
        volume.ImagePath = ImagePath("raw.img");
        MountResult result = engine.CreateVolume(CreateVolumeInput(volume));
        ASSERT_EQ(+result.NtStatus, (uint32_t)STATUS_SUCCESS);
        handle = result.VolumeHandle;
        ASSERT_EQ(engine.SetFlushState(handle, 5, 0), STATUS_SUCCESS);
    });
    ASSERT_TRUE(handle);
    const std::string sector(512, '\x55');
    WriteVolume(handle, size - 512, sector);
    sim::AdvanceClockMs(5000);
    sim::WaitForIdle();
    raw.replace(size - 512, 512, sector);
    EXPECT_EQ(fs::file_size(HostImage("raw.img")), size);
    EXPECT_TRUE(ReadHost(HostImage("raw.img")) == raw) << "the autosave wrote the change in place";
    ASSERT_EQ(Save(handle, 0), STATUS_SUCCESS);
    EXPECT_EQ(fs::file_size(HostImage("raw.img")), size);
    EXPECT_TRUE(ReadHost(HostImage("raw.img")) == raw);
    Unmount(handle);
}

// The save at shutdown: a reboot of a machine booted from its folder sends IRP_MJ_SHUTDOWN to the volume
// devices, and the volume whose properties ask for it is saved into its image (its file system flushed);
// the other one is not. After the reboot the saved image loads with the change.
TEST(ShutdownSave, AVolumeAskingForItIsSavedThroughAReboot) {
    RequireCheckers();
    TemporaryFolder folder;
    sim::MachineOptions options;
    options.Folder = folder.Path();
    machine::BootedMachine booted(options);
    ASSERT_TRUE(booted.Started());
    fs::path images = fs::path(sim::HostDriveFolder('C')) / "Users" / "alice" / "images";
    fs::create_directories(images);
    const std::string sector(4096, '\x5D');
    const uint64_t size = 4 * MiB, at = 2 * MiB;
    sim::UserProcess app("app.exe", Identity("alice"));
    app.Run([&] {
        EngineClient engine;
        for (const char* name : {"kept.img", "dropped.img"}) {
            std::string text = std::string("\\??\\C:\\Users\\alice\\images\\") + name;
            std::u16string path(text.begin(), text.end());
            ImageShape shape;
            shape.Size = size;
            MountResult result = engine.LoadNewImage(shape, path);
            ASSERT_EQ(+result.NtStatus, (uint32_t)STATUS_SUCCESS);
            if (std::string(name) == "kept.img") {
                PropertiesRequest properties{result.VolumeHandle, VOLUME_PROPERTY_SAVE_ON_SHUTDOWN, 0};
                ASSERT_EQ(engine.Send(IOCTL_MEMV_SET_PROPERTIES, Bytes(properties)), STATUS_SUCCESS);
            }
            std::u16string device;
            ASSERT_EQ(engine.DeviceName(result.VolumeHandle, &device), STATUS_SUCCESS);
            HANDLE handle = nullptr;
            ASSERT_EQ(OpenDevice(device, GENERIC_READ | GENERIC_WRITE, &handle), STATUS_SUCCESS);
            EXPECT_EQ(WriteAt(handle, const_cast<char*>(sector.data()), (ULONG)sector.size(), at), STATUS_SUCCESS);
            NtClose(handle);
        }
    });
    std::string droppedBefore = ReadHost(images / "dropped.img");

    ASSERT_TRUE(booted.Reboot());
    ASSERT_TRUE(booted.Started()) << "the drivers start again on the same folder";
    EXPECT_EQ(ReadHost(images / "kept.img", kBlock + at, sector.size()), sector);
    ExpectNativeImage(images / "kept.img", size);
    EXPECT_TRUE(ReadHost(images / "dropped.img") == droppedBefore) << "not asked for: not saved";
    std::string data = ExtractData(images / "kept.img", size, folder.File("kept.data"));
    EXPECT_EQ(CheckFileSystem(FILE_SYSTEM_FAT, data).ExitCode, 0);

    sim::UserProcess after("app.exe", Identity("alice"));
    after.Run([&] {
        EngineClient engine;
        VolumeShape volume;
        volume.Size = 0;
        volume.ImagePath = u"\\??\\C:\\Users\\alice\\images\\kept.img";
        MountResult result = engine.CreateVolume(CreateVolumeInput(volume));
        ASSERT_EQ(+result.NtStatus, (uint32_t)STATUS_SUCCESS);
        std::u16string device;
        ASSERT_EQ(engine.DeviceName(result.VolumeHandle, &device), STATUS_SUCCESS);
        HANDLE handle = nullptr;
        ASSERT_EQ(OpenDevice(device, GENERIC_READ, &handle), STATUS_SUCCESS);
        std::string back(sector.size(), '\0');
        EXPECT_EQ(ReadAt(handle, back.data(), (ULONG)back.size(), at), STATUS_SUCCESS);
        EXPECT_EQ(back, sector);
        NtClose(handle);
        EXPECT_EQ(engine.Unmount(result.VolumeHandle, false, false), STATUS_SUCCESS);
    });
    booted.Shutdown();
}

} // namespace
