// RAM volumes from a user-mode program: created formatted through the control device, listed, queried,
// read and written through the volume device, checked by the file systems' own checkers, unmounted with
// and without force and wipe, with the client's events in order; and the create requests that are refused.
#include "FileContents.h"
#include "EventListener.h"
#include "HandlerTestSupport.h"

#include "BusDiskAnswers.h"

#include <ntddstor.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace {

// One row of the lifecycle test. FileSystem may carry a cluster-size exponent above
// FILE_SYSTEM_CLUSTER_SHIFT. An empty Label skips the probe's label check. Force and Wipe go to
// the final unmount.
struct LifecycleCase {
    const char* Name;
    uint64_t Size;
    uint32_t FileSystem;
    const char* Label;
    const char* BlkidType; // nullptr: no file system
    bool Force;
    bool Wipe;
};

// FAT32 at 64 MiB needs clusters of 512 bytes (2^9) to reach its minimum cluster count.
const LifecycleCase kLifecycleCases[] = {
    {"Fat", 16 * MiB, FILE_SYSTEM_FAT, "RAMFAT", "vfat", false, false},
    {"Fat32", 64 * MiB, FILE_SYSTEM_FAT32 | (9u << FILE_SYSTEM_CLUSTER_SHIFT), "RAMFAT32", "vfat", true, false},
    {"ExFat", 16 * MiB, FILE_SYSTEM_EXFAT, "RAMEXFAT", "exfat", false, true},
    {"ExFatForcedWipe", 8 * MiB, FILE_SYSTEM_EXFAT, "", "exfat", true, true},
    {"Ntfs", 16 * MiB, FILE_SYSTEM_NTFS, "RAMNTFS", "ntfs", false, false},
    {"Unformatted", 1 * MiB, FILE_SYSTEM_NONE, "", nullptr, false, true},
};

// Each row of kLifecycleCases runs CreateUseCheckAndUnmount once, on the engine set up by
// EngineDriverTest.
class MemoryVolumeLifecycle : public EngineDriverTest, public ::testing::WithParamInterface<LifecycleCase> {};

// The volume is created, used, copied to a file and unmounted inside the user process. The dump is
// checked, and the events compared, only after the process work and the unmount have finished.
TEST_P(MemoryVolumeLifecycle, CreateUseCheckAndUnmount) {
    const LifecycleCase& c = GetParam();
    sim::UserProcess app("app.exe", Identity("alice"));
    EventListener listener(app, 3);
    ASSERT_EQ(listener.Registered(), STATUS_SUCCESS);
    // The volume's contents are copied here before the unmount, because the checkers and the probe
    // run after the volume is gone.
    const std::string dump = Scratch.File("volume.img");

    // Kept outside the lambda so the event list and the later stale-handle query can use it. An
    // ASSERT failure inside the lambda only leaves the lambda, so the later checks then run with
    // handle 0.
    uint64_t handle = 0;
    app.Run([&] {
        EngineClient engine;
        VolumeShape shape;
        shape.Size = c.Size;
        shape.FileSystem = c.FileSystem;
        shape.Label = c.Label;
        MountResult result = engine.CreateVolume(CreateVolumeInput(shape));
        // The unary plus turns each field into a plain value for gtest, which takes both sides by
        // reference.
        ASSERT_EQ(+result.NtStatus, (uint32_t)STATUS_SUCCESS);
        ASSERT_EQ(+result.ImageStatus, (uint32_t)IMAGE_STATUS_SUCCESS);
        ASSERT_NE(+result.VolumeHandle, 0u);
        handle = result.VolumeHandle;

        // Exactly one volume is listed, and it is the new one.
        EXPECT_EQ(engine.Volumes(), std::vector<uint64_t>{handle});
        VolumeInfoReply info{};
        ASSERT_EQ(engine.Query(handle, &info), STATUS_SUCCESS);
        EXPECT_EQ(+info.VolumeSize, c.Size);
        // The three flags are masked together: MEMORY and ONLINE must be set and LINKED clear,
        // since no letter was given.
        EXPECT_EQ(info.Flags & (VOLUME_FLAG_MEMORY | VOLUME_FLAG_ONLINE | VOLUME_FLAG_LINKED),
                  (uint32_t)(VOLUME_FLAG_MEMORY | VOLUME_FLAG_ONLINE));
        std::u16string imagePath;
        // Preset to a nonzero value so the test sees that the call really writes 0 instead of
        // leaving the count untouched.
        ULONG_PTR returned = 99;
        EXPECT_EQ(engine.Send(IOCTL_MEMV_GET_IMAGE_PATH, &handle, sizeof(handle), nullptr, 0, &returned),
                  STATUS_SUCCESS);
        EXPECT_EQ(returned, 0u) << "a RAM disk without image has no path";

        std::u16string device;
        // The name is used to open the volume device directly, outside the engine client.
        ASSERT_EQ(engine.String(IOCTL_MEMV_GET_DEVICE_NAME, handle, &device), STATUS_SUCCESS);
        ASSERT_FALSE(device.empty());
        HANDLE volume = nullptr;
        ASSERT_EQ(OpenDevice(device, GENERIC_READ | GENERIC_WRITE, &volume), STATUS_SUCCESS);
        // A sector near the end is written and read back, then given its contents again.
        const uint64_t at = c.Size - 4096;
        // With at = Size - 4096, a 1 MiB volume gives offset 1044480, a whole 512-byte sector well
        // inside the volume. Original is kept so the sector can be restored before the dump.
        std::vector<uint8_t> original(512), pattern(512), back(512);
        // The pattern varies from byte to byte, so a read that returned the old sector or all
        // zeros would not match it.
        for (size_t i = 0; i < pattern.size(); i++) pattern[i] = (uint8_t)(i * 7 + 1);
        ASSERT_EQ(ReadAt(volume, original.data(), 512, at), STATUS_SUCCESS);
        ASSERT_EQ(WriteAt(volume, pattern.data(), 512, at), STATUS_SUCCESS);
        ASSERT_EQ(ReadAt(volume, back.data(), 512, at), STATUS_SUCCESS);
        EXPECT_EQ(back, pattern);
        // Restoring the sector keeps the dump equal to what the engine formatted. The Unformatted
        // row needs it to be all zeros, and the checkers need untouched file-system data.
        ASSERT_EQ(WriteAt(volume, original.data(), 512, at), STATUS_SUCCESS);
        // Taken while the device is still open and before the unmount, while the volume still
        // exists.
        CopyVolumeToFile(volume, c.Size, dump);
        NtClose(volume);

        // Force and Wipe come from the row. The volume handle is already closed by this point.
        EXPECT_EQ(engine.Unmount(handle, c.Force, c.Wipe), STATUS_SUCCESS);
    });
    // The events that follow the unmount must be in the listener's record before it stops.
    Settle();
    listener.Stop();

    // Rows with a file system run the matching checker on the dump, then compare the probe's TYPE
    // and, when set, LABEL.
    if (c.BlkidType) {
        CommandResult check = CheckFileSystem(c.FileSystem, dump);
        EXPECT_EQ(check.ExitCode, 0) << check.Output;
        auto probe = Probe(dump);
        EXPECT_EQ(probe["TYPE"], c.BlkidType);
        // An empty label, as in ExFatForcedWipe, makes *c.Label zero, so the label is not
        // compared.
        if (*c.Label) {
            EXPECT_EQ(probe["LABEL"], c.Label);
        }
    } else {
        EXPECT_TRUE(FileContents(dump) == std::string(c.Size, '\0')) << "a volume without file system reads as zeros";
    }

    // One handle, three events, in this order and with nothing between them.
    const std::vector<EventListener::Event> expected = {
        {handle, MEMV_EVENT_VOLUME_CREATED}, {handle, MEMV_EVENT_VOLUME_REMOVING}, {handle, MEMV_EVENT_VOLUME_REMOVED}};
    EXPECT_EQ(listener.All(), expected);
    // A second run in the same process: after the unmount, the list is empty and the handle no
    // longer resolves.
    app.Run([&] {
        EngineClient engine;
        EXPECT_TRUE(engine.Volumes().empty());
        VolumeInfoReply info{};
        EXPECT_EQ(engine.Query(handle, &info), STATUS_INVALID_HANDLE) << "the handle of a destroyed volume";
    });
}

// The row's Name becomes the test's suffix, such as
// FileSystems/MemoryVolumeLifecycle.CreateUseCheckAndUnmount/Fat32.
INSTANTIATE_TEST_SUITE_P(FileSystems, MemoryVolumeLifecycle, ::testing::ValuesIn(kLifecycleCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Ejecting the medium only asks: the clients are told (event 1) and the volume stays, listed and served,
// until an unmount takes it.
TEST_F(EngineDriverTest, EjectTellsTheClientsAndLeavesTheVolume) {
    sim::UserProcess app("app.exe", Identity("alice"));
    EventListener listener(app, 4);
    ASSERT_EQ(listener.Registered(), STATUS_SUCCESS);
    uint64_t handle = 0;
    app.Run([&] {
        EngineClient engine;
        VolumeShape shape;
        shape.Size = 1 * MiB;
        shape.FileSystem = FILE_SYSTEM_NONE;
        MountResult result = engine.CreateVolume(CreateVolumeInput(shape));
        ASSERT_EQ(+result.NtStatus, (uint32_t)STATUS_SUCCESS);
        handle = result.VolumeHandle;
        std::u16string device;
        ASSERT_EQ(engine.String(IOCTL_MEMV_GET_DEVICE_NAME, handle, &device), STATUS_SUCCESS);
        HANDLE volume = nullptr;
        // Read access alone is enough here, both for the eject request and for the later read.
        ASSERT_EQ(OpenDevice(device, GENERIC_READ, &volume), STATUS_SUCCESS);
        IO_STATUS_BLOCK iosb{};
        // The eject request is sent on the volume device itself, with no input or output buffer.
        EXPECT_EQ(NtDeviceIoControlFile(volume, nullptr, nullptr, nullptr, &iosb, IOCTL_STORAGE_EJECT_MEDIA, nullptr, 0,
                                        nullptr, 0),
                  STATUS_SUCCESS);
        std::vector<uint8_t> sector(512);
        EXPECT_EQ(ReadAt(volume, sector.data(), 512, 0), STATUS_SUCCESS) << "still served";
        NtClose(volume);
        EXPECT_EQ(engine.Volumes(), std::vector<uint64_t>{handle}) << "still listed";
        // The eject did not remove the volume, so it still needs an unmount.
        EXPECT_EQ(engine.Unmount(handle, false, false), STATUS_SUCCESS);
    });
    Settle();
    listener.Stop();
    // The eject request falls between creation and removal, and adds no removal of its own.
    const std::vector<EventListener::Event> expected = {{handle, MEMV_EVENT_VOLUME_CREATED},
                                                        {handle, MEMV_EVENT_EJECT_REQUEST},
                                                        {handle, MEMV_EVENT_VOLUME_REMOVING},
                                                        {handle, MEMV_EVENT_VOLUME_REMOVED}};
    EXPECT_EQ(listener.All(), expected);
}

// Requests whose outcome is a failure: the request succeeds with its MountResult, nothing is created and
// no RAM stays reserved.
TEST_F(EngineDriverTest, RefusedCreationsCreateNothing) {
    struct Case {
        const char* Name;
        VolumeShape Shape;
        NTSTATUS Status;
        uint32_t ImageStatus;
    };
    // Leaves every other VolumeShape default in place. Flags are ORed into MountFlags rather than
    // replacing them.
    auto shape = [](uint32_t fileSystem, const char* label = "", std::u16string path = u"", uint32_t flags = 0) {
        VolumeShape s;
        s.FileSystem = fileSystem;
        s.Label = label;
        s.ImagePath = std::move(path);
        s.MountFlags |= flags;
        return s;
    };
    // Only the size changes. The file system stays at VolumeShape's default.
    auto sized = [](uint64_t size) {
        VolumeShape s;
        s.Size = size;
        return s;
    };
    const Case cases[] = {
        {"file system code 5", shape(5), STATUS_INVALID_PARAMETER, IMAGE_STATUS_NOT_FORMATTED},
        {"a label FAT cannot hold", shape(FILE_SYSTEM_FAT, "TWELVE CHARS"), STATUS_INVALID_PARAMETER,
         IMAGE_STATUS_NOT_FORMATTED},
        {"a path of one byte",
         [&] {
             VolumeShape s = shape(FILE_SYSTEM_NONE);
             s.ImagePath = std::u16string(1, u'x');
             return s;
         }(),
         STATUS_OBJECT_PATH_SYNTAX_BAD, IMAGE_STATUS_OPEN_FAILED},
        {"an image that does not exist", shape(FILE_SYSTEM_NONE, "", ImagePath("none.img")),
         STATUS_OBJECT_NAME_NOT_FOUND, IMAGE_STATUS_OPEN_FAILED},
        {"a file system over a loaded image", shape(FILE_SYSTEM_FAT, "LABEL", ImagePath("none.img")),
         STATUS_INVALID_PARAMETER, IMAGE_STATUS_NOT_FORMATTED},
        {"disk mode whose disk the bus refuses", shape(FILE_SYSTEM_FAT, "", u"", MEMV_MOUNT_DISK_MODE),
         STATUS_INSUFFICIENT_RESOURCES, IMAGE_STATUS_SUCCESS},
        // Sizes that are not whole sectors: the last sector could not be served.
        {"a size of 1 byte", sized(1), STATUS_INVALID_PARAMETER, IMAGE_STATUS_UNKNOWN},
        {"a size of 32 bytes", sized(32), STATUS_INVALID_PARAMETER, IMAGE_STATUS_UNKNOWN},
        {"a size of 513 bytes", sized(513), STATUS_INVALID_PARAMETER, IMAGE_STATUS_UNKNOWN},
        {"a size of 1000 bytes", sized(1000), STATUS_INVALID_PARAMETER, IMAGE_STATUS_UNKNOWN},
        {"a size of 2 MiB + 3", sized(2 * MiB + 3), STATUS_INVALID_PARAMETER, IMAGE_STATUS_UNKNOWN},
    };
    // From here the bus refuses new disks with this status. That is why the disk-mode case ends in
    // STATUS_INSUFFICIENT_RESOURCES while ImageStatus stays IMAGE_STATUS_SUCCESS.
    ASSERT_EQ(RefuseBusDisks(STATUS_INSUFFICIENT_RESOURCES), STATUS_SUCCESS);
    sim::UserProcess app("app.exe", Identity("alice"));
    app.Run([&] {
        EngineClient engine;
        // All cases run in turn in one process. Each one checks the list and the page count, so
        // anything left behind shows at the case that left it.
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Name);
            // The one-byte path is cut to its byte: the request's length fields must agree with it.
            std::vector<uint8_t> input = CreateVolumeInput(c.Shape);
            // The header is copied out, PathLength is set to 1 and the header is re-serialized.
            // Then the byte 'x' and two zero bytes are appended, so the path carries one byte, not
            // one two-byte character.
            if (c.Shape.ImagePath == u"x") {
                CreateVolumeRequest fixed;
                std::memcpy(&fixed, input.data(), sizeof(fixed));
                fixed.PathLength = 1;
                input = Bytes(fixed);
                Append(input, "x\0\0", 3);
            }
            MountResult result = engine.CreateVolume(input);
            EXPECT_EQ(+result.NtStatus, (uint32_t)c.Status);
            // A refused request gives back no handle.
            EXPECT_EQ(+result.VolumeHandle, 0u);
            EXPECT_EQ(+result.ImageStatus, c.ImageStatus);
            EXPECT_TRUE(engine.Volumes().empty());
            // Zero pages must be allocated after every case, so each refusal must have freed
            // anything it reserved.
            EXPECT_EQ(sim::AllocatedPages(), 0u) << "the RAM is freed";
        }
    });
}

// The engine's count of bytes written to RAM stores, as its statistics thread publishes it: read after
// the thread's next pass.
uint64_t MemoryWritten() {
    // Wait, step the simulated clock by a second, then wait again. The clock step lets the
    // statistics thread's timed pass run, and the second wait lets it finish writing.
    sim::WaitForIdle();
    sim::AdvanceClockMs(1000);
    sim::WaitForIdle();
    std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\MEMVEngine\\Statistics";
    UNICODE_STRING name = Counted(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_SUCCESS);
    std::u16string valueText = u"MemoryWrite";
    UNICODE_STRING value = Counted(valueText);
    // The 64-byte buffer holds the partial-information header plus the value's data.
    UCHAR buffer[64] = {};
    ULONG length = 0;
    uint64_t count = 0;
    EXPECT_EQ(ZwQueryValueKey(key, &value, KeyValuePartialInformation, buffer, sizeof(buffer), &length),
              STATUS_SUCCESS);
    // The first eight bytes of Data are read as the count.
    std::memcpy(&count, reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer)->Data, sizeof(count));
    ZwClose(key);
    // The count is a running total, so callers take the difference of two readings.
    return count;
}

// A new RAM store is all zeros already: a creation with the compress option formats it as one without does,
// with no zero-fill of the whole volume first.
TEST_F(EngineDriverTest, TheCompressOptionDoesNotZeroFillANewVolume) {
    uint64_t written[2] = {};
    for (uint32_t options : {0u, (uint32_t)FORMAT_OPTION_COMPRESS}) {
        SCOPED_TRACE(options);
        // Sampled before each process starts, so only that round's creation and format are
        // counted.
        const uint64_t before = MemoryWritten();
        sim::UserProcess process("app.exe", Identity("alice"));
        uint64_t handle = 0;
        process.Run([&] {
            EngineClient engine;
            VolumeShape shape;
            shape.Size = 64 * MiB;
            shape.FileSystem = FILE_SYSTEM_NTFS;
            shape.FormatOptions = options;
            MountResult result = engine.CreateVolume(CreateVolumeInput(shape));
            ASSERT_EQ(+result.NtStatus, (uint32_t)STATUS_SUCCESS);
            handle = result.VolumeHandle;
        });
        // Measured before the unmount, so unmount and wipe writes stay out of the figure.
        written[options ? 1 : 0] = MemoryWritten() - before;
        process.Run([&] {
            EngineClient engine;
            EXPECT_EQ(engine.Unmount(handle, true, false), STATUS_SUCCESS);
        });
        Settle();
    }
    // A zero-fill of the whole 64 MiB volume would add about 64 MiB. For example, if the plain
    // format wrote 10 MiB, the compressed one must stay under 14 MiB.
    EXPECT_LT(written[1], written[0] + 4 * MiB) << "without the option " << written[0] << " bytes were written";
}

} // namespace
