// Disk mode against the bus double: the disk the engine asks for, its first layout, the wait for its
// partition volume, the callbacks the bus calls, letters and formats of the partitions, saves on the
// bus's notifications.
#include "FileContents.h"
#include "EngineTestSupport.h"
#include "StoredDiskTestSupport.h"

#include "BusCallbacks.h"
#include "BusDisk.h"
#include "DeviceCalls.h"
#include "EngineRequests.h"
#include "ObjectNames.h"
#include "RootCompression.h"
#include "StoreIo.h"
#include "VolumeObject.h"
#include "VolumeStore.h"

#include <sim/HostDrives.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
// Every disk-mode request mounts in memory with disk mode. Tests add flags such as
// MEMV_MOUNT_DISK_INITIALIZE or MEMV_MOUNT_RAW_IMAGE on top.
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint32_t kDiskFlags = MEMV_MOUNT_MEMORY | MEMV_MOUNT_DISK_MODE;

// Sets how the bus double answers disk creates. One call serves every later create in a test until
// it is changed, as the test that creates three disks after a single call shows.
NTSTATUS SetDiskOptions(const FakeBusDiskOptions& options) {
    return SendToDevice(u"\\Device\\QuillbarrowDisk", IOCTL_FAKEBUS_SET_DISK_OPTIONS, &options, sizeof(options),
                        nullptr, 0);
}

// Returns the bus double's counters: disks created, removed and live, partition volumes, cache
// settings, and the last create input.
FakeBusDisks Disks() {
    FakeBusDisks disks{};
    EXPECT_EQ(SendToDevice(u"\\Device\\QuillbarrowDisk", IOCTL_FAKEBUS_GET_DISKS, nullptr, 0, &disks, sizeof(disks)),
              STATUS_SUCCESS);
    return disks;
}

// An MBR sector with the given (type, first sector, sector count) entries.
std::vector<uint8_t> MasterBootRecord(const std::vector<std::array<uint32_t, 3>>& entries) {
    std::vector<uint8_t> sector(512, 0);
    for (size_t i = 0; i < entries.size(); i++) {
        // Partition entries start at byte 446 and are 16 bytes each. Byte 4 holds the type, and
        // bytes 8 and 12 hold the first sector and the sector count in host byte order.
        uint8_t* e = sector.data() + 446 + i * 16;
        e[4] = static_cast<uint8_t>(entries[i][0]);
        std::memcpy(e + 8, &entries[i][1], 4);
        std::memcpy(e + 12, &entries[i][2], 4);
    }
    // The 0x55 0xAA signature in the last two bytes marks the sector as a boot record.
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return sector;
}

std::string RunCommand(const std::string& command) {
    std::string output;
    // Returns the command's standard output, or an empty string if popen fails. Standard error is
    // included only when the command redirects it.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), pipe)) output += buffer;
    ::pclose(pipe);
    return output;
}

engineclient::VolumeRequest DiskRequest(uint64_t size, uint32_t extraFlags = 0) {
    engineclient::VolumeRequest request;
    request.Size = size;
    request.MountFlags = kDiskFlags | extraFlags;
    return request;
}

class DiskMode : public StartedEngineTest {
protected:
    void SetUp() override {
        StartedEngineTest::SetUp();
        // HostImage("") is the images folder, which WriteRawImage and the image paths need to
        // exist.
        fs::create_directories(HostImage(""));
    }
    void TearDown() override {
        // Every volume that Create saw succeed is unmounted here. The status is ignored, since the
        // test may already have removed the volume.
        for (uint64_t handle : m_Volumes) {
            RunAs(Admin(), [&](ControlClient& c) { c.Unmount(handle, true, false); });
        }
        // Lets the work the unmounts queued finish before the engine fixture tears down.
        sim::WaitForIdle();
        StartedEngineTest::TearDown();
    }
    static fs::path HostImage(const std::string& name) { return fs::path(sim::HostDriveFolder('C')) / "images" / name; }
    static std::u16string ImagePath(const std::string& name) {
        std::string text = "\\??\\C:\\images\\" + name;
        // Each char is widened on its own, so only ASCII names come through unchanged.
        return {text.begin(), text.end()};
    }
    // A raw image holding the sectors given, the rest zeros.
    static void WriteRawImage(const std::string& name, uint64_t size, const std::vector<uint8_t>& start) {
        std::ofstream out(HostImage(name), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(start.data()), static_cast<std::streamsize>(start.size()));
        // Seeking to size - 1 and writing one zero byte makes the file exactly size bytes long;
        // size must be larger than start.size().
        out.seekp(static_cast<std::streamoff>(size - 1));
        out.put(0);
    }
    // A 16 kMiB disk loaded from a raw image of two partitions of 8 kMiB each.
    static std::vector<uint8_t> TwoPartitions() { return MasterBootRecord({{0x07, 1, 16383}, {0x07, 16384, 16384}}); }
    MountResult CreateTwoPartitionDisk(const std::string& image) {
        WriteRawImage(image, 16 * kMiB, TwoPartitions());
        // With MEMV_MOUNT_RAW_IMAGE the file is loaded sector for sector, so the MBR written above
        // becomes the disk's first sector.
        engineclient::VolumeRequest request = DiskRequest(16 * kMiB, MEMV_MOUNT_RAW_IMAGE);
        request.ImagePath = ImagePath(image);
        return Create(request);
    }
    MountResult Create(engineclient::VolumeRequest request) {
        MountResult result{};
        RunAs(Admin(), [&](ControlClient& c) {
            EXPECT_EQ(c.CreateVolume(engineclient::CreateVolumeInput(request), &result), STATUS_SUCCESS);
        });
        uint64_t handle = result.VolumeHandle; // a packed field: copied, not bound
        // Only a successful create is recorded, so TearDown never unmounts a handle the engine did
        // not issue.
        if (result.NtStatus == 0) m_Volumes.push_back(handle);
        return result;
    }
    // The create on its own thread: whether it ended within a real second (a wait of the engine follows the
    // manual clock, which stands still).
    std::future<MountResult> CreateLater(engineclient::VolumeRequest request) {
        // request is captured by value. A future from std::async waits in its destructor, so a
        // test that fails early still waits for the create to end.
        return std::async(std::launch::async, [this, request] { return Create(request); });
    }
    static VolumeObject* VolumeOf(uint64_t handle) { return VolumeOfHandle(handle); }
    static std::vector<uint8_t> StoreBytes(uint64_t handle, uint64_t offset, uint32_t length) {
        std::vector<uint8_t> bytes(length);
        IO_STATUS_BLOCK iosb{};
        // Reads the engine's store directly, not through the bus, to see the bytes the disk holds.
        EXPECT_EQ(ReadStore(VolumeOf(handle)->Store, bytes.data(), offset, length, &iosb), STATUS_SUCCESS);
        return bytes;
    }
    // Handles of the volumes this test created, which TearDown unmounts.
    std::vector<uint64_t> m_Volumes;
};

TEST_F(DiskMode, InitializedDiskGetsOneNtfsPartitionToItsEnd) {
    // Worked example: 4 MiB is 8192 sectors, so a partition from sector 1 to the end is 8191
    // sectors long, the size the dump must show.
    MountResult result = Create(DiskRequest(4 * kMiB, MEMV_MOUNT_DISK_INITIALIZE));
    ASSERT_EQ(result.NtStatus, 0u);
    std::vector<uint8_t> mbr = StoreBytes(result.VolumeHandle, 0, 512);
    // sfdisk reads a host file, so the store's first sector is copied into a file extended to the
    // full 4 MiB.
    fs::path copy = HostImage("mbr-copy.img");
    {
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(mbr.data()), 512);
        out.seekp(static_cast<std::streamoff>(4 * kMiB - 1));
        out.put(0);
    }
    // 2>&1 puts sfdisk's errors into the dump, which each failure message prints.
    std::string dump = RunCommand("sfdisk --dump '" + copy.string() + "' 2>&1");
    EXPECT_NE(dump.find("label: dos"), std::string::npos) << dump;
    // Type 7 is the MBR partition type used for NTFS.
    EXPECT_NE(dump.find("start=           1, size=        8191, type=7"), std::string::npos) << dump;
    // One partition line: the other three entries are empty.
    EXPECT_EQ(dump.find(copy.string() + "2"), std::string::npos) << dump;
    for (int entry = 1; entry < 4; entry++) {
        for (int b = 0; b < 16; b++) EXPECT_EQ(mbr[446 + entry * 16 + b], 0) << entry;
    }
    FakeBusDisks disks = Disks();
    EXPECT_EQ(disks.Live, 1u);
    EXPECT_EQ(disks.Volumes, 1u);
    // A RAM disk gets read and write caching.
    EXPECT_EQ(disks.CacheSets, 1u);
    EXPECT_EQ(disks.CacheReadEnabled, 1);
    EXPECT_EQ(disks.CacheWriteEnabled, 1);
    DISKBUS_CREATE_DISK_INPUT input;
    std::memcpy(&input, disks.LastInput, sizeof(input));
    EXPECT_EQ(input.DiskFlags, static_cast<ULONG>(DISKBUS_DISK_INITIALIZE_LAYOUT));
    // The engine hands the bus its volume object as the context the bus later passes back to the
    // callbacks.
    EXPECT_EQ(input.EngineContext, reinterpret_cast<ULONG_PTR>(VolumeOf(result.VolumeHandle)));
    // Below one cylinder (4 kMiB / 512 / 16065 is 0), the disk still reports one.
    EXPECT_EQ(input.Geometry.Cylinders, 1);
    // For a 4 MiB disk, the transfer limit is the whole disk.
    EXPECT_EQ(input.MaxTransferLength, 4 * kMiB);
}

TEST_F(DiskMode, DiskWithoutBasicPartitionIsNotWaitedFor) {
    // Partition volumes of these disks would never arrive: a wait could only end with the clock.
    ASSERT_EQ(SetDiskOptions({FAKEBUS_ARRIVAL_NEVER, 0, 0, 0, 0}), STATUS_SUCCESS);
    struct Case {
        const char* Name;
        std::vector<uint8_t> Start;
    };
    // 0x83 and 0x42 are the well-known Linux and dynamic-disk partition types, and an all-zero
    // sector carries no table at all.
    const Case cases[] = {
        {"linux", MasterBootRecord({{0x83, 1, 8191}})},
        {"dynamic", MasterBootRecord({{0x42, 1, 8191}})},
        {"empty", std::vector<uint8_t>(512, 0)},
    };
    for (const Case& c : cases) {
        WriteRawImage(std::string(c.Name) + ".img", 4 * kMiB, c.Start);
        engineclient::VolumeRequest request = DiskRequest(4 * kMiB, MEMV_MOUNT_RAW_IMAGE);
        request.ImagePath = ImagePath(std::string(c.Name) + ".img");
        // The create runs on its own thread with a real-time bound, because the manual clock never
        // moves in this test.
        std::future<MountResult> create = CreateLater(request);
        ASSERT_EQ(create.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.Name;
        EXPECT_EQ(create.get().NtStatus, 0u) << c.Name;
    }
    // All three creates succeeded, and their disks stay live.
    EXPECT_EQ(Disks().Live, 3u);
}

TEST_F(DiskMode, PartitionVolumeThatNeverArrivesFailsAndTheDiskGoes) {
    // With FAKEBUS_ARRIVAL_NEVER the bus never reports the partition volume, so the create can
    // only wait on the manual clock.
    ASSERT_EQ(SetDiskOptions({FAKEBUS_ARRIVAL_NEVER, 0, 0, 0, 0}), STATUS_SUCCESS);
    std::future<MountResult> create = CreateLater(DiskRequest(4 * kMiB, MEMV_MOUNT_DISK_INITIALIZE));
    EXPECT_EQ(create.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // After 59 s of clock the create is still waiting, so its wait lasts longer than that.
    sim::AdvanceClockMs(59 * 1000);
    EXPECT_EQ(create.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    sim::AdvanceClockMs(1000);
    // Under load the create's wait may begin after the clock has moved: its deadline is then later, and the
    // clock is moved on until it comes.
    for (int step = 0; step < 120 && create.wait_for(std::chrono::milliseconds(300)) != std::future_status::ready;
         step++)
        sim::AdvanceClockMs(1000);
    ASSERT_EQ(create.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // STATUS_DEVICE_NOT_READY is what the create returns when its wait ends without a partition
    // volume.
    EXPECT_EQ(create.get().NtStatus, static_cast<uint32_t>(STATUS_DEVICE_NOT_READY));
    FakeBusDisks disks = Disks();
    // The failed create took down the disk it made: one created, one removed, none live.
    EXPECT_EQ(disks.Created, 1u);
    EXPECT_EQ(disks.Removed, 1u);
    EXPECT_EQ(disks.Live, 0u);
}

TEST_F(DiskMode, VolumeThatNeverTakesIoFailsAfterItsPolls) {
    ASSERT_EQ(SetDiskOptions({FAKEBUS_ARRIVAL_AT_ONCE, 0xFFFFFFFF, 0, 0, 0}), STATUS_SUCCESS);
    // The create fails only after all its polls: 600 polls 100 ms apart add up to 60 s of the
    // manual clock.
    std::future<MountResult> create = CreateLater(DiskRequest(4 * kMiB, MEMV_MOUNT_DISK_INITIALIZE));
    // 600 polls 100 ms apart; a step made before the next poll waits is lost, so more are given.
    for (int step = 0; step < 20000 && create.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready;
         step++)
        sim::AdvanceClockMs(100);
    ASSERT_EQ(create.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(create.get().NtStatus, static_cast<uint32_t>(STATUS_DEVICE_NOT_READY));
    // As with the partition that never arrives, the failed create leaves no disk live.
    EXPECT_EQ(Disks().Live, 0u);
}

TEST_F(DiskMode, RefusedLayoutOrCacheRemovesTheDisk) {
    struct Case {
        FakeBusDiskOptions Options;
        NTSTATUS Expected;
    };
    const Case cases[] = {
        {{0, 0, 0, STATUS_MEDIA_WRITE_PROTECTED, 0}, STATUS_MEDIA_WRITE_PROTECTED},
        {{0, 0, 0, 0, STATUS_INVALID_DEVICE_REQUEST}, STATUS_INVALID_DEVICE_REQUEST},
        {{0, 0, STATUS_INSUFFICIENT_RESOURCES, 0, 0}, STATUS_INSUFFICIENT_RESOURCES},
    };
    // A running total, because the bus double's Removed counter is cumulative over the test.
    ULONG removed = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(SetDiskOptions(c.Options), STATUS_SUCCESS);
        EXPECT_EQ(Create(DiskRequest(4 * kMiB, MEMV_MOUNT_DISK_INITIALIZE)).NtStatus,
                  static_cast<uint32_t>(c.Expected));
        FakeBusDisks disks = Disks();
        EXPECT_EQ(disks.Live, 0u);
        // A case whose create status is set fails before any disk exists, so only the other cases
        // add to Removed.
        if (c.Options.CreateStatus == 0) {
            EXPECT_EQ(disks.Removed, ++removed);
        }
    }
}

// Calls BuildCreateDiskInput directly on a hand-made volume, with no engine or bus.
TEST(DiskModeRequest, TransferLimitAndFlags) {
    struct Case {
        uint64_t Size;
        ULONG MountFlags;
        ULONG MaxTransfer;
        ULONG DiskFlags;
        LONGLONG Cylinders;
        ULONG MediaType;
    };
    const Case cases[] = {
        {1024 * kMiB, 0, 134217728, 0, 130, FixedMedia},
        {64 * kMiB, MEMV_MOUNT_REMOVABLE, 67108864, DISKBUS_DISK_REMOVABLE, 8, RemovableMedia},
        {64 * kMiB, MEMV_MOUNT_DISK_HIDDEN | MEMV_MOUNT_DISK_SILENT_INSTALL | MEMV_MOUNT_DISK_SURPRISE_REMOVAL_OK,
         67108864, DISKBUS_DISK_HIDDEN | DISKBUS_DISK_SILENT_INSTALL | DISKBUS_DISK_SURPRISE_REMOVAL_OK, 8, FixedMedia},
        // A read-only volume's disk says so: the bus then answers writes with a write-protect error.
        {64 * kMiB, MEMV_MOUNT_READ_ONLY, 67108864, DISKBUS_DISK_READ_ONLY, 8, FixedMedia},
    };
    for (const Case& c : cases) {
        VolumeStore store{};
        store.StoreLength = c.Size;
        store.StoreSectorSize = 512;
        VolumeObject volume{};
        volume.Store = &store;
        if (c.MountFlags & MEMV_MOUNT_READ_ONLY) volume.Flags = VOLUME_FLAG_READ_ONLY;
        volume.Geometry = {};
        // Worked example: 255 tracks of 63 sectors make 16065 sectors per cylinder. 1024 MiB is
        // 2097152 sectors, giving 130 cylinders, and 64 MiB is 131072 sectors, giving 8.
        volume.Geometry.Cylinders.QuadPart = static_cast<LONGLONG>(c.Size / 512 / 16065);
        volume.Geometry.MediaType = static_cast<MEDIA_TYPE>(c.MediaType);
        volume.Geometry.TracksPerCylinder = 255;
        volume.Geometry.SectorsPerTrack = 63;
        volume.Geometry.BytesPerSector = 512;
        DISKBUS_CREATE_DISK_INPUT input = BuildCreateDiskInput(&volume, c.MountFlags);
        // The cases expect 134217728 bytes (128 MiB) for the 1024 MiB disk and the full 64 MiB for
        // the smaller disks.
        EXPECT_EQ(input.MaxTransferLength, c.MaxTransfer) << c.Size;
        EXPECT_EQ(input.DiskFlags, c.DiskFlags);
        EXPECT_EQ(input.DiskSize, c.Size);
        EXPECT_EQ(input.AlignmentRequirement, 1u);
        EXPECT_EQ(input.Geometry.Cylinders, c.Cylinders);
        EXPECT_EQ(input.Geometry.MediaType, c.MediaType);
    }
}

TEST_F(DiskMode, CallbacksForUnknownAndKnownVolumes) {
    // No volume was ever created at this address, so the callbacks must treat it as unknown.
    VolumeObject* nowhere = reinterpret_cast<VolumeObject*>(0x1234560);
    DISKBUS_NOTIFY_RECORD record{reinterpret_cast<ULONG_PTR>(nowhere), 0, 0, 0};
    struct Notify {
        ULONG Code;
        NTSTATUS Expected;
    };
    // For an unknown context the first six codes succeed, and the rest return
    // STATUS_NO_SUCH_DEVICE; this includes 12, which the table has no name for.
    const Notify notifies[] = {
        {DISKBUS_NOTIFY_READY, STATUS_SUCCESS},           {DISKBUS_NOTIFY_STARTED, STATUS_SUCCESS},
        {DISKBUS_NOTIFY_STOPPED, STATUS_SUCCESS},         {DISKBUS_NOTIFY_REMOVED, STATUS_SUCCESS},
        {DISKBUS_NOTIFY_SRB_SHUTDOWN, STATUS_SUCCESS},    {DISKBUS_NOTIFY_FLUSH, STATUS_SUCCESS},
        {DISKBUS_NOTIFY_EJECT, STATUS_NO_SUCH_DEVICE},    {DISKBUS_NOTIFY_MOUNT_LINK, STATUS_NO_SUCH_DEVICE},
        {DISKBUS_NOTIFY_SHUTDOWN, STATUS_NO_SUCH_DEVICE}, {DISKBUS_NOTIFY_SLEEP, STATUS_NO_SUCH_DEVICE},
        {DISKBUS_NOTIFY_USAGE, STATUS_NO_SUCH_DEVICE},    {12, STATUS_NO_SUCH_DEVICE},
    };
    for (const Notify& n : notifies) EXPECT_EQ(BusNotifyCallback(n.Code, &record), n.Expected) << n.Code;

    UCHAR buffer[512];
    IO_STATUS_BLOCK iosb{};
    // A non-zero unknown context reads as no such device, while context 0 or a null buffer is a
    // parameter error.
    EXPECT_EQ(BusReadCallback(record.EngineContext, 0, 512, buffer, &iosb), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(BusReadCallback(0, 0, 512, buffer, &iosb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BusWriteCallback(record.EngineContext, 0, 512, nullptr, &iosb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BusQueryCallback(0, DISKBUS_QUERY_MOUNT_INFO, buffer), STATUS_INVALID_PARAMETER);

    MountResult result = Create(DiskRequest(4 * kMiB, MEMV_MOUNT_DISK_INITIALIZE));
    ASSERT_EQ(result.NtStatus, 0u);
    ULONGLONG context = reinterpret_cast<ULONG_PTR>(VolumeOf(result.VolumeHandle));
    record.EngineContext = context;
    // For a known volume, code 12 gets STATUS_UNSUCCESSFUL instead of no such device.
    EXPECT_EQ(BusNotifyCallback(12, &record), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(BusNotifyCallback(DISKBUS_NOTIFY_USAGE, &record), STATUS_SUCCESS); // no usage record
    // Query class 3 is not one the callback answers.
    EXPECT_EQ(BusQueryCallback(context, 3, buffer), STATUS_INVALID_INFO_CLASS);
    DISKBUS_CAN_REMOVE_INFO removal{};
    EXPECT_EQ(BusQueryCallback(context, DISKBUS_QUERY_CAN_REMOVE, &removal), STATUS_SUCCESS);
    // With no paging file on the disk yet, removal is allowed.
    EXPECT_EQ(removal.CanRemove, 1);
    // A paging file on the disk keeps it.
    struct {
        UCHAR InPath, Reserved[3];
        ULONG Type;
    } usage{1, {}, DeviceUsageTypePaging};
    // Extra points at the usage record. InPath 1 adds a paging file, which blocks removal, as the
    // next query shows.
    record.Extra = reinterpret_cast<ULONG_PTR>(&usage);
    EXPECT_EQ(BusNotifyCallback(DISKBUS_NOTIFY_USAGE, &record), STATUS_SUCCESS);
    EXPECT_EQ(BusQueryCallback(context, DISKBUS_QUERY_CAN_REMOVE, &removal), STATUS_SUCCESS);
    EXPECT_EQ(removal.CanRemove, 0);
    EXPECT_EQ(removal.PagingFileCount, 1u);
    usage.InPath = 0;
    EXPECT_EQ(BusNotifyCallback(DISKBUS_NOTIFY_USAGE, &record), STATUS_SUCCESS);

    // Sectors through the callbacks are the store's.
    std::memset(buffer, 0x5A, sizeof(buffer));
    // The write lands at byte 4096 of the store and must report all 512 bytes done.
    EXPECT_EQ(BusWriteCallback(context, 4096, 512, buffer, &iosb), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 512u);
    EXPECT_EQ(StoreBytes(result.VolumeHandle, 4096, 512), std::vector<uint8_t>(512, 0x5A));
}

TEST_F(DiskMode, ReadOnlyDiskRefusesWritesThroughTheCallback) {
    WriteRawImage("ro.img", 4 * kMiB, MasterBootRecord({{0x83, 1, 8191}}));
    engineclient::VolumeRequest request = DiskRequest(4 * kMiB, MEMV_MOUNT_RAW_IMAGE | MEMV_MOUNT_READ_ONLY);
    request.ImagePath = ImagePath("ro.img");
    MountResult result = Create(request);
    ASSERT_EQ(result.NtStatus, 0u);
    DISKBUS_CREATE_DISK_INPUT asked{};
    std::memcpy(&asked, Disks().LastInput, sizeof(asked));
    EXPECT_TRUE(asked.DiskFlags & DISKBUS_DISK_READ_ONLY) << "the bus is told the disk is read-only";
    ULONGLONG context = reinterpret_cast<ULONG_PTR>(VolumeOf(result.VolumeHandle));
    std::vector<uint8_t> before = StoreBytes(result.VolumeHandle, 0, 512);
    UCHAR buffer[512] = {};
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(BusWriteCallback(context, 0, 512, buffer, &iosb), STATUS_MEDIA_WRITE_PROTECTED);
    // No bytes are reported written, and below, the store's first sector is unchanged.
    EXPECT_EQ(iosb.Information, 0u);
    EXPECT_EQ(StoreBytes(result.VolumeHandle, 0, 512), before);
    // Reads still succeed on a read-only disk.
    EXPECT_EQ(BusReadCallback(context, 0, 512, buffer, &iosb), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
}

TEST_F(DiskMode, LetterGoesToThePartitionVolume) {
    engineclient::VolumeRequest request = DiskRequest(8 * kMiB);
    request.FileSystem = FILE_SYSTEM_FAT;
    request.Label = "PART";
    MountResult result = Create(request);
    ASSERT_EQ(result.NtStatus, 0u);
    LinkRequest link{};
    link.DriveLetter = u'R';
    link.LinkKind = LINK_KIND_CREATE;
    link.VolumeHandle = result.VolumeHandle;
    link.Partition = MEMV_ALL_PARTITIONS;
    RunAs(Admin(), [&](ControlClient& c) {
        EXPECT_EQ(c.Send(IOCTL_MEMV_MANAGE_LETTERS, engineclient::Bytes(link), ULONG{0}), STATUS_SUCCESS);
    });
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\GLOBAL??\\R:");
    OwnedUnicodeString* target = nullptr;
    // QuerySymbolicLink allocates the target; FreeOwnedString releases it after the text is copied
    // out.
    ASSERT_EQ(QuerySymbolicLink(&name, &target), STATUS_SUCCESS);
    // Length is in bytes, so it is halved to get UTF-16 units.
    std::u16string text(target->String.Buffer, target->String.Length / 2);
    FreeOwnedString(&target);
    // The link targets the bus double's volume for partition 1, not a device of the engine.
    EXPECT_EQ(text, u"\\Device\\FakeBusVolume10_1");
    EXPECT_TRUE(ReadVolumeFlags(VolumeOf(result.VolumeHandle)) & VOLUME_FLAG_LINKED);

    link.LinkKind = LINK_KIND_REMOVE;
    RunAs(Admin(), [&](ControlClient& c) {
        EXPECT_EQ(c.Send(IOCTL_MEMV_MANAGE_LETTERS, engineclient::Bytes(link), ULONG{0}), STATUS_SUCCESS);
    });
    // After the letter is removed, the link no longer resolves.
    EXPECT_NE(QuerySymbolicLink(&name, &target), STATUS_SUCCESS);
    EXPECT_FALSE(ReadVolumeFlags(VolumeOf(result.VolumeHandle)) & VOLUME_FLAG_LINKED);
}

TEST_F(DiskMode, FormatOfAllPartitionsNumbersTheirLabels) {
    MountResult result = CreateTwoPartitionDisk("two.img");
    ASSERT_EQ(result.NtStatus, 0u);
    // The two-entry table gives two partition volumes.
    ASSERT_EQ(Disks().Volumes, 2u);
    struct Case {
        const char* Label;
        const char* First;
        const char* Second;
    };
    // Labels are 11 bytes, padded with spaces. With FORMAT_OPTION_NUMBER_LABELS, "DATA" becomes
    // "DATA 1" and "DATA 2", and an empty label becomes "Volume 1" and "Volume 2".
    const Case cases[] = {{"DATA", "DATA 1     ", "DATA 2     "}, {"", "Volume 1   ", "Volume 2   "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        RunAs(Admin(), [&](ControlClient& client) {
            EXPECT_EQ(client.Send(IOCTL_MEMV_FORMAT_VOLUME,
                                  engineclient::FormatVolumeInput(result.VolumeHandle, FILE_SYSTEM_FAT,
                                                                  FORMAT_OPTION_NUMBER_LABELS, c.Label),
                                  ULONG{0}),
                      STATUS_SUCCESS);
        });
        // FAT12/16 boot sectors carry the label at byte 43; the disk's table stays.
        EXPECT_EQ(StoreBytes(result.VolumeHandle, 0, 512), TwoPartitions());
        // The boot sectors sit at the partitions' first sectors: byte 512 (sector 1) and byte 8
        // MiB (sector 16384).
        for (auto [offset, label] : {std::pair<uint64_t, std::string>{512, c.First}, {8 * kMiB, c.Second}}) {
            std::vector<uint8_t> boot = StoreBytes(result.VolumeHandle, offset, 512);
            EXPECT_EQ(std::string(boot.begin() + 43, boot.begin() + 54), label) << offset;
            // The 0x55 at byte 510 shows that a boot sector was written there.
            EXPECT_EQ(boot[510], 0x55);
        }
    }
}

// The roots of a disk's partitions are compressed one by one, and a partition whose file system cannot
// compress is passed over: the NTFS partition after a FAT one still gets a compressed root.
TEST_F(DiskMode, RootCompressionPassesOverAPartitionThatRefusesIt) {
    MountResult result = CreateTwoPartitionDisk("mixed.img");
    ASSERT_EQ(result.NtStatus, 0u);
    ASSERT_EQ(Disks().Volumes, 2u);
    // Partition 1 gets FAT and partition 2 gets NTFS; each is formatted on its own by passing its
    // partition number.
    const std::pair<uint32_t, uint32_t> formats[] = {{1, FILE_SYSTEM_FAT}, {2, FILE_SYSTEM_NTFS}};
    for (auto [partition, fileSystem] : formats) {
        RunAs(Admin(), [&](ControlClient& c) {
            EXPECT_EQ(c.Send(IOCTL_MEMV_FORMAT_VOLUME,
                             engineclient::FormatVolumeInput(result.VolumeHandle, fileSystem, 0, "", partition),
                             ULONG{0}),
                      STATUS_SUCCESS);
        });
    }
    // The call succeeds even though the FAT partition cannot take compression.
    EXPECT_EQ(CompressPartitionRoots(VolumeOf(result.VolumeHandle)), STATUS_SUCCESS);
    const std::u16string second = u"\\Device\\FakeBusVolume10_2";
    RunAs(Admin(), [&](ControlClient&) {
        HANDLE root = nullptr;
        // A trailing backslash opens the partition's root directory.
        ASSERT_EQ(engineclient::OpenDevice(second + u"\\", FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, &root),
                  STATUS_SUCCESS);
        USHORT format = COMPRESSION_FORMAT_NONE;
        IO_STATUS_BLOCK iosb{};
        // FSCTL_GET_COMPRESSION writes the root's compression format into format.
        EXPECT_EQ(NtFsControlFile(root, nullptr, nullptr, nullptr, &iosb, FSCTL_GET_COMPRESSION, nullptr, 0, &format,
                                  sizeof(format)),
                  STATUS_SUCCESS);
        EXPECT_NE(format, COMPRESSION_FORMAT_NONE) << "the NTFS partition's root";
        NtClose(root);
    });
}

TEST_F(DiskMode, NotificationSavesFollowTheProperties) {
    engineclient::ImageRequest image;
    image.Kind = IMAGE_KIND_DISK;
    image.Size = 4 * kMiB;
    image.FileSystem = FILE_SYSTEM_FAT;
    // Creates a FAT disk image at saved.img, which the disk-mode volume then loads.
    RunAs(Admin(), [&](ControlClient& c) {
        EXPECT_EQ(c.Send(IOCTL_MEMV_CREATE_IMAGE, engineclient::CreateImageInput(image, ImagePath("saved.img")), 4),
                  STATUS_SUCCESS);
    });
    engineclient::VolumeRequest request = DiskRequest(4 * kMiB);
    request.ImagePath = ImagePath("saved.img");
    MountResult result = Create(request);
    ASSERT_EQ(result.NtStatus, 0u);
    VolumeObject* volume = VolumeOf(result.VolumeHandle);
    ULONGLONG context = reinterpret_cast<ULONG_PTR>(volume);
    // A timed save's flags keep their flush bit whatever the notifications' saves do.
    KeWaitForSingleObject(&volume->AutoflushMutex, Executive, KernelMode, FALSE, nullptr);
    volume->AutoflushFlags = SAVE_FLAG_FLUSH_FILE_SYSTEM;
    KeReleaseMutex(&volume->AutoflushMutex, FALSE);

    // Reads the whole image file from the host, to compare it before and after each notification.
    auto imageBytes = [&] { return FileContents<std::vector<char>>(HostImage("saved.img").string()); };
    struct Case {
        ULONG Code;
        LONG Properties;
        bool Saves;
    };
    // From the table: a shutdown saves only with VOLUME_PROPERTY_SAVE_ON_SHUTDOWN, and a sleep
    // saves only when both save properties are set.
    const Case cases[] = {
        {DISKBUS_NOTIFY_SHUTDOWN, 0, false},
        {DISKBUS_NOTIFY_SLEEP, VOLUME_PROPERTY_SAVE_ON_SHUTDOWN, false},
        {DISKBUS_NOTIFY_SLEEP, VOLUME_PROPERTY_SAVE_ON_SLEEP, false},
        {DISKBUS_NOTIFY_SHUTDOWN, VOLUME_PROPERTY_SAVE_ON_SHUTDOWN, true},
        {DISKBUS_NOTIFY_SLEEP, VOLUME_PROPERTY_SAVE_ON_SHUTDOWN | VOLUME_PROPERTY_SAVE_ON_SLEEP, true},
    };
    // Each case writes a new marker value, so the store always differs from the last saved image
    // and any save changes the file.
    UCHAR marker = 1;
    for (const Case& c : cases) {
        // Properties is a LONG, set here with an interlocked exchange.
        InterlockedExchange(&volume->Properties, c.Properties);
        UCHAR sector[512];
        std::memset(sector, marker, sizeof(sector));
        IO_STATUS_BLOCK iosb{};
        // The marker goes at byte 2 MiB, inside the 4 MiB disk.
        ASSERT_EQ(BusWriteCallback(context, 2 * kMiB, 512, sector, &iosb), STATUS_SUCCESS);
        std::vector<char> before = imageBytes();
        DISKBUS_NOTIFY_RECORD record{context, 0, 0, c.Code == DISKBUS_NOTIFY_SLEEP ? 4u : 0u};
        EXPECT_EQ(BusNotifyCallback(c.Code, &record), STATUS_SUCCESS) << c.Code;
        // The file changes only if the notification saved the store to it.
        EXPECT_EQ(imageBytes() != before, c.Saves) << c.Code << " " << c.Properties;
        marker++;
    }
    EXPECT_EQ(volume->AutoflushFlags, static_cast<ULONG>(SAVE_FLAG_FLUSH_FILE_SYSTEM));
}

} // namespace
