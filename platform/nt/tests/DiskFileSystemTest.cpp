// The disk file systems' stand-in: a disk with a VPB is mounted on its first open by the file system that
// recognises its boot sector (images made by mkfs.fat, mkfs.exfat, mkntfs; counts checked against fsck.fat,
// dump.exfat and ntfsinfo), and its volume open answers locks, dismounts, flushes and volume queries.
#include "MemoryDisk.h"
#include "ToolCommands.h"

#include <sim/Machine.h>
#include <sim/Pool.h>
#include <sim/User.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Returns the object name of the driver that owns device, or an empty string if the query fails.
// The 512-byte buffer holds OBJECT_NAME_INFORMATION, whose Name points at text further along in
// the same buffer.
std::u16string DriverName(PDEVICE_OBJECT device) {
    std::vector<UCHAR> buffer(512);
    ULONG length;
    if (!NT_SUCCESS(ObQueryNameString(device->DriverObject, reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer.data()),
                                      512, &length)))
        return {};
    auto* name = &reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer.data())->Name;
    return std::u16string(name->Buffer, name->Length / 2);
}

// Each test loads MemoryDisk and uses an image path that contains the process id, so concurrent
// runs do not share a file. TearDown deletes the disk and removes the image.
class DiskFileSystems : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(machine.LoadDriver(ECHO_DRIVER_PATH, u"MemoryDisk"), STATUS_SUCCESS);
        image = "/tmp/fs-stand-in-" + std::to_string(getpid()) + ".img";
    }
    void TearDown() override {
        disk.Delete();
        std::remove(image.c_str());
    }
    // An empty command gives blankBytes zero bytes, a disk that no file system recognises.
    // Otherwise the command builds the image at the image path. Either way the bytes must be
    // non-empty before the disk is created under \Device\MemoryDisk0.
    void MakeDisk(const std::string& command, size_t blankBytes = 0) {
        disk.Bytes = command.empty() ? std::vector<uint8_t>(blankBytes) : MemoryDisk::MakeImage(command, image);
        ASSERT_FALSE(disk.Bytes.empty()) << command;
        ASSERT_EQ(disk.Create(machine.Driver(u"MemoryDisk"), u"\\Device\\MemoryDisk0"), STATUS_SUCCESS);
    }
    // Opens path with FILE_OPEN and synchronous I/O. The default access asks for data, which
    // mounts the volume on the disk's first open. An open for attributes only does not mount it.
    NTSTATUS Open(HANDLE* handle, ACCESS_MASK access = FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE,
                  ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE, const char16_t* path = u"\\Device\\MemoryDisk0") {
        std::u16string text = path;
        UNICODE_STRING name{(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), text.data()};
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        return ZwCreateFile(handle, access, &oa, &iosb, nullptr, 0, share, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT,
                            nullptr, 0);
    }
    static NTSTATUS Fsctl(HANDLE handle, ULONG code) {
        IO_STATUS_BLOCK iosb{};
        return ZwFsControlFile(handle, nullptr, nullptr, nullptr, &iosb, code, nullptr, 0, nullptr, 0);
    }
    // Fills out with 0xCC before reading 512 bytes at offset, so that any byte the read leaves
    // untouched is visible.
    static NTSTATUS ReadSector(HANDLE handle, ULONGLONG offset, std::vector<uint8_t>* out) {
        out->assign(512, 0xCC);
        IO_STATUS_BLOCK iosb{};
        LARGE_INTEGER at;
        at.QuadPart = (LONGLONG)offset;
        return ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, out->data(), 512, &at, nullptr);
    }
    // Both helpers read the disk's VPB: its mounted flag, and the volume device it points to.
    bool Mounted() const { return (disk.Device()->Vpb->Flags & VPB_MOUNTED) != 0; }
    PDEVICE_OBJECT VolumeDevice() const { return disk.Device()->Vpb->DeviceObject; }

    sim::Machine machine;
    MemoryDisk disk;
    std::string image;
};

// One recognition case: the command that makes the image, the file system and driver names the
// volume must report, and the tool commands with the output markers for total and free clusters.
struct Recognition {
    const char* Name;
    std::string Command;
    const char16_t* FileSystem;
    const char16_t* Driver;
    std::string TotalQuery, TotalMarker, FreeQuery, FreeMarker; // the independent tools' numbers
    bool ToolCountsUsed;                                        // fsck.fat: used/total clusters
};

TEST_F(DiskFileSystems, MountsTheFileSystemOfTheBootSectorAndAnswersItsQueries) {
    // Each query is a printf format whose %s is the image path.
    const std::string fsck = "fsck.fat -n -v %s", dump = "dump.exfat %s", ntfs = "ntfsinfo -m %s";
    const Recognition cases[] = {
        {"FAT12", "mkfs.fat -C -F 12 %s 2048", u"FAT", u"\\FileSystem\\Fastfat", fsck, "< data clusters", fsck,
         "files, ", true},
        {"FAT16", "mkfs.fat -C -F 16 %s 16384", u"FAT", u"\\FileSystem\\Fastfat", fsck, "< data clusters", fsck,
         "files, ", true},
        {"FAT32", "mkfs.fat -C -F 32 -s 1 %s 40960", u"FAT32", u"\\FileSystem\\Fastfat", fsck, "< data clusters", fsck,
         "files, ", true},
        {"exFAT", "truncate -s 8M %s && mkfs.exfat %s", u"exFAT", u"\\FileSystem\\exfat", dump, "Total Clusters:", dump,
         "Free Clusters:", false},
        {"NTFS", "truncate -s 8M %s && mkntfs -F -Q %s", u"NTFS", u"\\FileSystem\\Ntfs", ntfs,
         "Volume Size in Clusters:", ntfs, "Free Clusters:", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        MakeDisk(c.Command);
        char line[512];
        std::snprintf(line, sizeof(line), c.TotalQuery.c_str(), image.c_str());
        // NumberNear takes the number found near the marker in the tool's output. It returns ~0ull
        // when there is none, which is checked below.
        ULONGLONG total = NumberNear(RunCommand(line).Output, c.TotalMarker);
        std::snprintf(line, sizeof(line), c.FreeQuery.c_str(), image.c_str());
        ULONGLONG expectedFree = NumberNear(RunCommand(line).Output, c.FreeMarker);
        ASSERT_NE(total, ~0ull);
        ASSERT_NE(expectedFree, ~0ull);
        // fsck.fat reports used over total clusters, so the free count is derived. For example, 12
        // used of 1000 gives 988 expected free.
        if (c.ToolCountsUsed) expectedFree = total - expectedFree;

        HANDLE direct;
        ASSERT_EQ(Open(&direct, FILE_READ_ATTRIBUTES), STATUS_SUCCESS);
        EXPECT_FALSE(Mounted()) << "an open for attributes only goes to the disk and mounts nothing";
        ZwClose(direct);

        HANDLE volume;
        ASSERT_EQ(Open(&volume), STATUS_SUCCESS);
        ASSERT_TRUE(Mounted());
        EXPECT_EQ(DriverName(VolumeDevice()), c.Driver);
        IO_STATUS_BLOCK iosb{};
        // Aligned for the FILE_FS_ATTRIBUTE_INFORMATION cast below. 256 bytes hold the structure
        // and the file system's name.
        alignas(8) UCHAR buffer[256];
        ASSERT_EQ(ZwQueryVolumeInformationFile(volume, &iosb, buffer, sizeof(buffer), FileFsAttributeInformation),
                  STATUS_SUCCESS);
        auto* attributes = reinterpret_cast<PFILE_FS_ATTRIBUTE_INFORMATION>(buffer);
        // FileSystemNameLength is in bytes, so it is halved to count UTF-16 units.
        EXPECT_EQ(std::u16string(attributes->FileSystemName, attributes->FileSystemNameLength / 2), c.FileSystem);
        FILE_FS_SIZE_INFORMATION size{};
        ASSERT_EQ(ZwQueryVolumeInformationFile(volume, &iosb, &size, sizeof(size), FileFsSizeInformation),
                  STATUS_SUCCESS);
        EXPECT_EQ((ULONGLONG)size.TotalAllocationUnits.QuadPart, total);
        EXPECT_EQ((ULONGLONG)size.AvailableAllocationUnits.QuadPart, expectedFree);
        EXPECT_EQ(size.BytesPerSector, 512u);
        FILE_FS_DEVICE_INFORMATION device{};
        ASSERT_EQ(ZwQueryVolumeInformationFile(volume, &iosb, &device, sizeof(device), FileFsDeviceInformation),
                  STATUS_SUCCESS);
        EXPECT_EQ(device.DeviceType, (DEVICE_TYPE)FILE_DEVICE_DISK);
        EXPECT_EQ(Fsctl(volume, FSCTL_IS_VOLUME_MOUNTED), STATUS_SUCCESS);
        EXPECT_EQ(ZwFlushBuffersFile(volume, &iosb), STATUS_SUCCESS);
        // The volume's sectors are the disk's.
        std::vector<uint8_t> sector;
        ASSERT_EQ(ReadSector(volume, 0, &sector), STATUS_SUCCESS);
        // Sector 0 read through the volume must equal the first 512 bytes of the disk.
        EXPECT_TRUE(std::equal(sector.begin(), sector.end(), disk.Bytes.begin()));
        ZwClose(volume);
        EXPECT_TRUE(Mounted()) << "a real file system stays mounted without handles";
        // Deleted on each pass so that the next case's MakeDisk can create \Device\MemoryDisk0
        // again.
        disk.Delete();
    }
}

TEST_F(DiskFileSystems, RawTakesAnUnknownVolumeUntilItsLastHandleCloses) {
    // 1 MiB of zeros has no boot sector that any file system takes, so RAW mounts it.
    MakeDisk("", 1 << 20);
    HANDLE volume;
    ASSERT_EQ(Open(&volume), STATUS_SUCCESS);
    ASSERT_TRUE(Mounted());
    EXPECT_EQ(DriverName(VolumeDevice()), u"\\FileSystem\\RAW");
    IO_STATUS_BLOCK iosb{};
    FILE_FS_SIZE_INFORMATION size{};
    ASSERT_EQ(ZwQueryVolumeInformationFile(volume, &iosb, &size, sizeof(size), FileFsSizeInformation), STATUS_SUCCESS);
    // RAW counts one 512-byte sector per unit: 1048576 / 512 = 2048 units.
    EXPECT_EQ(size.TotalAllocationUnits.QuadPart, (1 << 20) / 512);
    EXPECT_EQ(size.SectorsPerAllocationUnit, 1u);
    // Writes pass to the disk: an image written through the RAW volume is recognised on the next mount.
    std::vector<uint8_t> fat = MemoryDisk::MakeImage("mkfs.fat -C -F 12 %s 1024", image);
    ASSERT_EQ(fat.size(), 1u << 20);
    LARGE_INTEGER zero{};
    // Only the first 64 KiB of the FAT image is written. That is enough for the next mount to
    // recognise it.
    ASSERT_EQ(ZwWriteFile(volume, nullptr, nullptr, nullptr, &iosb, fat.data(), 64 * 1024, &zero, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(disk.Bytes.data(), fat.data(), 64 * 1024), 0);
    ZwClose(volume);
    EXPECT_FALSE(Mounted()) << "RAW leaves the volume with its last handle";
    ASSERT_EQ(Open(&volume), STATUS_SUCCESS);
    // The next open looks for a file system again and finds the FAT written through RAW.
    EXPECT_EQ(DriverName(VolumeDevice()), u"\\FileSystem\\Fastfat");
    ZwClose(volume);
}

// A name below a RAW volume is refused, and the refused open, holding nothing, does not keep RAW there: a
// file system written onto the disk meanwhile is found by the next open.
TEST_F(DiskFileSystems, ARefusedNameOpenLeavesNoRawVolumeBehind) {
    MakeDisk("", 1 << 20);
    HANDLE file = nullptr;
    // RAW refuses any name below the device.
    EXPECT_EQ(Open(&file, FILE_READ_DATA | SYNCHRONIZE, FILE_SHARE_READ, u"\\Device\\MemoryDisk0\\file.txt"),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_FALSE(Mounted()) << "RAW stayed on the disk after the refused open";
    std::vector<uint8_t> fat = MemoryDisk::MakeImage("mkfs.fat -C -F 12 %s 1024", image);
    ASSERT_EQ(fat.size(), 1u << 20);
    // The bytes are replaced directly, while no handle is open on the disk.
    disk.Bytes = fat;
    HANDLE volume;
    ASSERT_EQ(Open(&volume), STATUS_SUCCESS);
    EXPECT_EQ(DriverName(VolumeDevice()), u"\\FileSystem\\Fastfat");
    ZwClose(volume);
}

// The I/O manager describes a caller's buffer by an MDL built inside the request's IRP when it spans few
// pages and by one from the pool otherwise: transfers on both sides of that limit, from buffers at any
// offset in their page, move exactly their bytes.
TEST_F(DiskFileSystems, TransfersOfEveryBufferSpanMoveExactlyTheirBytes) {
    MakeDisk("", 1 << 20);
    HANDLE volume;
    ASSERT_EQ(Open(&volume), STATUS_SUCCESS);
    constexpr ULONG kMdlTag = 0x206C644D; // "Mdl "
    struct Transfer {
        ULONG BufferOffset; // of the buffer in its page
        ULONG Length;
        ULONG DiskOffset;
        bool PoolMdl; // spans more pages than the IRP's own MDL describes
    };
    const Transfer transfers[] = {
        {0, 512, 0, false},
        {8, 4096, 4096, false},            // two pages
        {0, 23 * 4096, 65536, false},      // 23 pages: the most the IRP's own MDL describes
        {512, 22 * 4096 + 3584, 0, false}, // ends at the 23rd page's end
        {512, 23 * 4096, 131072, true},    // 24 pages
        {4000, 256 * 1024, 512, true},
    };
    for (const Transfer& t : transfers) {
        SCOPED_TRACE(t.Length);
        // The first page boundary past the vector's start: the guard byte before the buffer is the vector's own
        // even where the vector starts on a boundary.
        std::vector<uint8_t> page(t.BufferOffset + t.Length + 2 * 4096);
        // Rounds page.data() + 4096 down to a page boundary, then adds BufferOffset. For example,
        // data at 0x1000 gives the boundary 0x2000, so byte 0x1FFF still belongs to the vector.
        // The two extra pages cover this rounding and the trailing guard byte.
        uint8_t* buffer = (uint8_t*)(((uintptr_t)page.data() + 4096) & ~(uintptr_t)4095) + t.BufferOffset;
        // The pattern depends on Length, so data left from an earlier case cannot pass for this
        // one.
        for (ULONG i = 0; i < t.Length; i++) buffer[i] = (uint8_t)(i * 7 + t.Length);
        // Guard bytes on both sides catch a transfer that runs outside the buffer.
        buffer[-1] = buffer[t.Length] = 0xEE;
        std::vector<uint8_t> before = disk.Bytes;
        IO_STATUS_BLOCK iosb{};
        LARGE_INTEGER at;
        at.QuadPart = t.DiskOffset;
        // Counts the pool allocations with the MDL tag before the write, to compare against
        // afterwards.
        uint64_t mdls = sim::PoolAllocationCount(kMdlTag);
        ASSERT_EQ(ZwWriteFile(volume, nullptr, nullptr, nullptr, &iosb, buffer, t.Length, &at, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, t.Length);
        EXPECT_EQ(std::memcmp(disk.Bytes.data() + t.DiskOffset, buffer, t.Length), 0);
        EXPECT_EQ(std::memcmp(disk.Bytes.data(), before.data(), t.DiskOffset), 0) << "nothing before the range";
        EXPECT_EQ(std::memcmp(disk.Bytes.data() + t.DiskOffset + t.Length, before.data() + t.DiskOffset + t.Length,
                              before.size() - t.DiskOffset - t.Length),
                  0)
            << "nothing after the range";
        // Cleared so that the read has to supply every byte checked below.
        std::memset(buffer, 0, t.Length);
        ASSERT_EQ(ZwReadFile(volume, nullptr, nullptr, nullptr, &iosb, buffer, t.Length, &at, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, t.Length);
        EXPECT_EQ(std::memcmp(buffer, disk.Bytes.data() + t.DiskOffset, t.Length), 0);
        EXPECT_EQ(buffer[-1], 0xEE);
        EXPECT_EQ(buffer[t.Length], 0xEE);
        // A pool MDL is counted once for the write and once for the read, giving 2. An MDL built
        // inside the IRP leaves the count unchanged.
        EXPECT_EQ(sim::PoolAllocationCount(kMdlTag) - mdls, t.PoolMdl ? 2u : 0u) << "MDLs from the pool";
    }
    ZwClose(volume);
}

TEST_F(DiskFileSystems, DamagedBootSectorsAreLeftToRaw) {
    struct Case {
        const char* Name;
        std::string Command;
        size_t Offset;
        uint8_t Value;
    };
    const Case cases[] = {
        {"FAT without sectors per cluster", "mkfs.fat -C -F 12 %s 1024", 13, 0},
        {"FAT with an odd sector size", "mkfs.fat -C -F 16 %s 16384", 12, 3},
        {"exFAT without its signature", "truncate -s 8M %s && mkfs.exfat %s", 510, 0},
        {"NTFS with a bad cluster size", "truncate -s 8M %s && mkntfs -F -Q %s", 13, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        MakeDisk(c.Command);
        // Patched in memory after the image is made and before the first open mounts it.
        disk.Bytes[c.Offset] = c.Value;
        HANDLE volume;
        ASSERT_EQ(Open(&volume), STATUS_SUCCESS);
        EXPECT_EQ(DriverName(VolumeDevice()), u"\\FileSystem\\RAW");
        ZwClose(volume);
        disk.Delete();
    }
}

TEST_F(DiskFileSystems, LockNeedsTheOnlyOpenAndGoesWithItsHandle) {
    MakeDisk("mkfs.fat -C -F 12 %s 1024");
    HANDLE first, second, third;
    ASSERT_EQ(Open(&first), STATUS_SUCCESS);
    ASSERT_EQ(Open(&second), STATUS_SUCCESS);
    EXPECT_EQ(Fsctl(first, FSCTL_LOCK_VOLUME), STATUS_ACCESS_DENIED) << "another handle is open";
    // Unlocking a volume that is not locked reports STATUS_NOT_LOCKED.
    EXPECT_EQ(Fsctl(first, FSCTL_UNLOCK_VOLUME), STATUS_NOT_LOCKED);
    ZwClose(second);
    // With second closed, first is the only open, so the lock succeeds.
    ASSERT_EQ(Fsctl(first, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
    EXPECT_TRUE(disk.Device()->Vpb->Flags & VPB_LOCKED);
    EXPECT_EQ(Open(&second), STATUS_ACCESS_DENIED) << "a locked volume opens for no one else";
    EXPECT_EQ(Fsctl(first, FSCTL_LOCK_VOLUME), STATUS_ACCESS_DENIED) << "locked already";
    ASSERT_EQ(Fsctl(first, FSCTL_UNLOCK_VOLUME), STATUS_SUCCESS);
    ASSERT_EQ(Open(&second), STATUS_SUCCESS);
    ZwClose(second);
    ASSERT_EQ(Fsctl(first, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
    ZwClose(first); // the lock goes with the handle
    EXPECT_FALSE(disk.Device()->Vpb->Flags & VPB_LOCKED);
    // Nothing holds the volume now, so a new handle opens and can lock it.
    ASSERT_EQ(Open(&third), STATUS_SUCCESS);
    EXPECT_EQ(Fsctl(third, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
    ZwClose(third);
    // Share modes hold between opens of the volume.
    ASSERT_EQ(Open(&first, FILE_READ_DATA | SYNCHRONIZE, FILE_SHARE_READ), STATUS_SUCCESS);
    EXPECT_EQ(Open(&second), STATUS_SHARING_VIOLATION) << "the first open does not share writing";
    ZwClose(first);
}

TEST_F(DiskFileSystems, DismountLeavesOldHandlesAndTheNextOpenMountsAgain) {
    MakeDisk("mkfs.fat -C -F 12 %s 1024");
    // Counts the live pool blocks tagged "Vpb " before the first mount, so that a VPB left behind
    // by the dismounted volume shows up.
    size_t vpbs = sim::LivePoolBlocks("Vpb ").size();
    HANDLE old, fresh;
    ASSERT_EQ(Open(&old), STATUS_SUCCESS);
    PDEVICE_OBJECT first = VolumeDevice();
    // The dismount is issued through the same handle that is kept afterwards.
    ASSERT_EQ(Fsctl(old, FSCTL_DISMOUNT_VOLUME), STATUS_SUCCESS);
    EXPECT_FALSE(Mounted());
    std::vector<uint8_t> sector;
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(ReadSector(old, 0, &sector), STATUS_VOLUME_DISMOUNTED);
    EXPECT_EQ(Fsctl(old, FSCTL_IS_VOLUME_MOUNTED), STATUS_VOLUME_DISMOUNTED);
    EXPECT_EQ(ZwFlushBuffersFile(old, &iosb), STATUS_VOLUME_DISMOUNTED);
    ASSERT_EQ(Open(&fresh), STATUS_SUCCESS) << "mounts again";
    EXPECT_TRUE(Mounted());
    // The remount creates a new volume device instead of reusing the dismounted one.
    EXPECT_NE(VolumeDevice(), first);
    EXPECT_EQ(ReadSector(fresh, 0, &sector), STATUS_SUCCESS);
    EXPECT_EQ(Fsctl(fresh, FSCTL_LOCK_VOLUME), STATUS_SUCCESS)
        << "the old volume's handle does not count on the new one";
    ZwClose(old);
    ZwClose(fresh);
    EXPECT_EQ(sim::LivePoolBlocks("Vpb ").size(), vpbs) << "the old volume's VPB went with its last handle";
}

TEST_F(DiskFileSystems, DeletingTheDiskDismountsItsVolume) {
    MakeDisk("truncate -s 8M %s && mkfs.exfat %s");
    // The count includes the disk's own VPB, so it falls below this value only if that VPB is
    // freed along with the volume's.
    size_t vpbs = sim::LivePoolBlocks("Vpb ").size();
    HANDLE volume;
    ASSERT_EQ(Open(&volume), STATUS_SUCCESS);
    disk.Delete();
    std::vector<uint8_t> sector;
    EXPECT_EQ(ReadSector(volume, 0, &sector), STATUS_VOLUME_DISMOUNTED);
    ZwClose(volume);
    EXPECT_LT(sim::LivePoolBlocks("Vpb ").size(), vpbs) << "the disk and its volume are gone";
}

TEST_F(DiskFileSystems, UserModeCallersReachTheVolumeThroughNtFsControlFile) {
    MakeDisk("mkfs.fat -C -F 12 %s 1024");
    // Runs the body in a user process, whose calls go through the Nt entry points instead of the
    // Zw ones.
    sim::UserProcess process("tool.exe", sim::UserIdentity{"carol", true, 1, {}});
    NTSTATUS opened = STATUS_UNSUCCESSFUL, locked = STATUS_UNSUCCESSFUL, mounted = STATUS_UNSUCCESSFUL;
    process.Run([&] {
        std::u16string text = u"\\Device\\MemoryDisk0";
        UNICODE_STRING name{(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), text.data()};
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        HANDLE handle;
        opened = NtCreateFile(&handle, FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE, &oa, &iosb, nullptr, 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        if (!NT_SUCCESS(opened)) return;
        // The lock is taken first. The dismount through the same handle is then followed by a
        // mounted query, which must report the volume as dismounted.
        locked = NtFsControlFile(handle, nullptr, nullptr, nullptr, &iosb, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0);
        NtFsControlFile(handle, nullptr, nullptr, nullptr, &iosb, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0);
        mounted =
            NtFsControlFile(handle, nullptr, nullptr, nullptr, &iosb, FSCTL_IS_VOLUME_MOUNTED, nullptr, 0, nullptr, 0);
        NtClose(handle);
    });
    EXPECT_EQ(opened, STATUS_SUCCESS);
    EXPECT_EQ(locked, STATUS_SUCCESS);
    EXPECT_EQ(mounted, STATUS_VOLUME_DISMOUNTED);
    // Closing the handle leaves the disk unmounted.
    EXPECT_FALSE(Mounted());
}

// The disk deleted while its first open mounts it: the deletion waits for the mount and then dismounts what
// it mounted, so no file system is left on the deleted disk and nothing reaches the disk's driver through one.
TEST_F(DiskFileSystems, ADiskDeletedDuringItsMountIsNotLeftMounted) {
    // The hook below runs on reads of the disk. The first read, made by the mount during Open,
    // starts the deletion on another thread.
    MakeDisk("mkfs.fat -C -F 12 %s 1024");
    std::thread deleter;
    std::atomic<bool> started{false}, deleted{false};
    std::atomic<int> lateReads{0};
    disk.BeforeRead = [&] {
        if (deleted) lateReads++;
        // Only the first read starts the deleter. Every read counts as late if the deletion has
        // already finished.
        if (started.exchange(true)) return;
        deleter = std::thread([&] {
            disk.Delete();
            deleted = true;
        });
        // Time for the deletion to end, unless the mount under way holds it back.
        for (int i = 0; i < 50 && !deleted; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    HANDLE volume = nullptr;
    // Either outcome of the open is accepted. The test requires only that no read reaches the disk
    // after its deletion.
    NTSTATUS opened = Open(&volume);
    deleter.join();
    if (NT_SUCCESS(opened)) {
        std::vector<uint8_t> sector;
        // If the open succeeded, the deletion must have dismounted that volume, so a read through
        // it fails.
        EXPECT_NE(ReadSector(volume, 0, &sector), STATUS_SUCCESS);
        ZwClose(volume);
    }
    EXPECT_EQ(lateReads.load(), 0) << "reads reached the deleted disk";
}

} // namespace
