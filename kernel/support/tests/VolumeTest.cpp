// The volume routines over the machine's disk file systems: a memory disk formatted by mkfs.fat (or left
// blank, so that RAW mounts) is mounted on open, and the routines lock, dismount, flush and wipe it.
#include "FileAccess.h"
#include "MemoryDisk.h"
#include "SupportTest.h"
#include "VolumeControl.h"

#include <sim/Machine.h>

#include <unistd.h>

namespace {

class Volumes : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_EQ(Machine().LoadDriver(SUPPORT_TEST_DRIVER, u"SupportDisks"), STATUS_SUCCESS);
        image = "/tmp/support-volume-" + std::to_string(getpid()) + ".img";
    }
    void Release() override {
        for (HANDLE h : handles) ZwClose(h);
        handles.clear();
        disk.Delete();
        std::remove(image.c_str());
    }
    // A FAT16 disk with 2 KiB clusters, or a blank one.
    void MakeDisk(bool formatted = true) {
        disk.Bytes =
            formatted ? MemoryDisk::MakeImage("mkfs.fat -C -F 16 -s 4 %s 16384", image) : std::vector<uint8_t>(1 << 20);
        ASSERT_FALSE(disk.Bytes.empty());
        ASSERT_EQ(disk.Create(Machine().Driver(u"SupportDisks"), u"\\Device\\SupportDisk0"), STATUS_SUCCESS);
        name = {(USHORT)(disk.Name().size() * 2), (USHORT)(disk.Name().size() * 2),
                const_cast<PWCHAR>(disk.Name().data())};
    }
    // An open of the volume for reading and writing, as a program's (sharing everything unless told);
    // closed at the end of the test unless closed before.
    HANDLE Open(ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE) {
        HANDLE handle = nullptr;
        EXPECT_EQ(OpenFileInSystem(&name, nullptr, FILE_OPEN, nullptr, nullptr,
                                   FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE, share, 0, 0, 0, &handle, nullptr),
                  STATUS_SUCCESS);
        handles.push_back(handle);
        return handle;
    }
    void Close(HANDLE handle) {
        handles.erase(std::find(handles.begin(), handles.end(), handle));
        ZwClose(handle);
    }
    static NTSTATUS Fsctl(HANDLE handle, ULONG code) {
        IO_STATUS_BLOCK iosb;
        return ZwFsControlFile(handle, nullptr, nullptr, nullptr, &iosb, code, nullptr, 0, nullptr, 0);
    }
    bool VpbMounted() const { return disk.Device()->Vpb->Flags & VPB_MOUNTED; }
    void SetVpbFlags(USHORT set, USHORT clear) {
        KIRQL irql;
        IoAcquireVpbSpinLock(&irql);
        disk.Device()->Vpb->Flags = (USHORT)((disk.Device()->Vpb->Flags | set) & ~clear);
        IoReleaseVpbSpinLock(irql);
    }

    MemoryDisk disk;
    UNICODE_STRING name{};
    std::string image;
    std::vector<HANDLE> handles;
};

TEST_F(Volumes, MountedMeansARealFileSystemInTheVpb) {
    MakeDisk();
    EXPECT_FALSE(IsFileSystemMounted(disk.Device())) << "nothing mounted before the first open";
    Open();
    EXPECT_TRUE(IsFileSystemMounted(disk.Device()));
    SetVpbFlags(VPB_RAW_MOUNT, 0);
    EXPECT_FALSE(IsFileSystemMounted(disk.Device())) << "a raw mount";
    SetVpbFlags(0, VPB_RAW_MOUNT);
    EXPECT_FALSE(IsFileSystemMounted(nullptr));
    EXPECT_FALSE(IsFileSystemMounted(Machine().Driver(u"SupportDisks")->DeviceObject->NextDevice))
        << "a device without a VPB";
}

TEST_F(Volumes, RawCountsAsMountedOnlyWhileItsRemovalIsPending) {
    MakeDisk(false);
    HANDLE volume = Open();
    ASSERT_TRUE(VpbMounted()) << "RAW took the blank disk";
    EXPECT_FALSE(IsFileSystemMounted(disk.Device()));
    SetVpbFlags(VPB_REMOVE_PENDING, 0);
    EXPECT_TRUE(IsFileSystemMounted(disk.Device()));
    SetVpbFlags(0, VPB_REMOVE_PENDING);
    // Nothing is sent to a volume without a real file system: RAW stays, unlocked.
    EXPECT_EQ(LockAndDismountVolume(volume, FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(VpbMounted());
    EXPECT_EQ(Fsctl(volume, FSCTL_UNLOCK_VOLUME), STATUS_NOT_LOCKED);
    EXPECT_EQ(LockMountedVolume(&name, FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(VpbMounted());
}

TEST_F(Volumes, LockAndDismountVolume) {
    struct Case {
        const char* Name;
        bool LockedBefore, OtherHandle, AlreadyLocked;
        NTSTATUS Expected;
        bool MountedAfter;
        NTSTATUS UnlockAfter; // what an unlock of the handle answers afterwards
    };
    const Case cases[] = {
        {"lock, dismount, unlock", false, false, false, STATUS_SUCCESS, false, STATUS_NOT_LOCKED},
        {"already locked: dismount alone", true, false, true, STATUS_SUCCESS, false, STATUS_SUCCESS},
        {"another handle keeps the lock away", false, true, false, STATUS_ACCESS_DENIED, true, STATUS_NOT_LOCKED},
        {"told it is locked, dismounts anyway", false, true, true, STATUS_SUCCESS, false, STATUS_NOT_LOCKED},
    };
    MakeDisk();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        HANDLE volume = Open();
        HANDLE other = c.OtherHandle ? Open() : nullptr;
        if (c.LockedBefore) {
            ASSERT_EQ(Fsctl(volume, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
        }
        EXPECT_EQ(LockAndDismountVolume(volume, c.AlreadyLocked), c.Expected);
        EXPECT_EQ(VpbMounted(), c.MountedAfter);
        EXPECT_EQ(Fsctl(volume, FSCTL_UNLOCK_VOLUME), c.UnlockAfter);
        if (other) Close(other);
        Close(volume);
    }
    EXPECT_EQ(LockAndDismountVolume(nullptr, FALSE), STATUS_INVALID_PARAMETER);
}

TEST_F(Volumes, LockMountedVolumeByName) {
    MakeDisk();
    EXPECT_EQ(LockMountedVolume(&name, FALSE), STATUS_SUCCESS);
    EXPECT_FALSE(VpbMounted()) << "the lookup by name mounts nothing, and nothing was mounted";
    HANDLE volume = Open();
    EXPECT_EQ(LockMountedVolume(&name, FALSE), STATUS_ACCESS_DENIED) << "our handle keeps the lock away";
    EXPECT_TRUE(VpbMounted());
    EXPECT_EQ(LockMountedVolume(&name, TRUE), STATUS_SUCCESS) << "without the lock it dismounts";
    EXPECT_FALSE(VpbMounted());
    Close(volume);
    Open();
    EXPECT_TRUE(VpbMounted()) << "the next open mounts again";
    Close(handles.back());
    EXPECT_EQ(LockMountedVolume(&name, FALSE), STATUS_SUCCESS);
    EXPECT_FALSE(VpbMounted());
    UNICODE_STRING missing = RTL_CONSTANT_STRING(u"\\Device\\NoSuchDisk");
    EXPECT_EQ(LockMountedVolume(&missing, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(LockMountedVolume(nullptr, FALSE), STATUS_INVALID_PARAMETER);
}

// A program's handle that shares reading and writing but not deleting: the lock is refused as for any other
// handle, and a dismount without the lock goes through it (the routine's own open asks no delete access).
TEST_F(Volumes, ForcedDismountByNameGetsPastAHandleThatDoesNotShareDelete) {
    MakeDisk();
    HANDLE program = Open(FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_EQ(LockMountedVolume(&name, FALSE), STATUS_ACCESS_DENIED) << "the lock refuses, not the open";
    EXPECT_TRUE(VpbMounted());
    EXPECT_EQ(LockMountedVolume(&name, TRUE), STATUS_SUCCESS);
    EXPECT_FALSE(VpbMounted());
    EXPECT_EQ(Fsctl(program, FSCTL_IS_VOLUME_MOUNTED), STATUS_VOLUME_DISMOUNTED) << "the program's handle is cut off";
}

TEST_F(Volumes, WipeZeroesTheFirstClusterAndDismounts) {
    MakeDisk();
    constexpr size_t kCluster = 2048;
    std::fill(disk.Bytes.begin() + kCluster, disk.Bytes.begin() + kCluster + 512, 0xAB);
    HANDLE volume = Open(), other = Open();
    int writes = disk.Writes;
    EXPECT_EQ(WipeVolumeFirstCluster(volume, TRUE), STATUS_ACCESS_DENIED)
        << "the lock fails while another handle is open";
    EXPECT_EQ(disk.Writes, writes) << "and nothing is written";
    Close(other);
    ASSERT_EQ(WipeVolumeFirstCluster(volume, TRUE), STATUS_SUCCESS);
    EXPECT_TRUE(std::all_of(disk.Bytes.begin(), disk.Bytes.begin() + kCluster, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(disk.Bytes[kCluster], 0xAB) << "one cluster, no more";
    EXPECT_FALSE(VpbMounted());
    Close(volume);
    // What the disk holds now is no FAT volume for fsck.fat either, and RAW mounts on it.
    std::FILE* f = std::fopen(image.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(disk.Bytes.data(), 1, disk.Bytes.size(), f);
    std::fclose(f);
    EXPECT_NE(std::system(("fsck.fat -n " + image + " >/dev/null 2>&1").c_str()), 0);
    Open();
    EXPECT_FALSE(IsFileSystemMounted(disk.Device()));
    EXPECT_EQ(WipeVolumeFirstCluster(nullptr, TRUE), STATUS_INVALID_PARAMETER);
}

TEST_F(Volumes, WipeWithoutTheLockWritesWhileOthersHaveItOpen) {
    MakeDisk();
    HANDLE volume = Open(), other = Open();
    ASSERT_EQ(WipeVolumeFirstCluster(volume, FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(std::all_of(disk.Bytes.begin(), disk.Bytes.begin() + 2048, [](uint8_t b) { return b == 0; }));
    EXPECT_FALSE(VpbMounted()) << "dismounted without a lock";
    (void)other;
}

TEST_F(Volumes, FlushVolumeFileBuffersThroughTheExportOrAnIrp) {
    MakeDisk();
    HANDLE volume = Open();
    PDEVICE_OBJECT fileSystem = disk.Device()->Vpb->DeviceObject;
    ASSERT_NE(fileSystem, nullptr);
    EXPECT_EQ(FlushVolumeFileBuffers(fileSystem), STATUS_SUCCESS);
    sim::HideSystemRoutine(u"ZwFlushBuffersFile");
    EXPECT_EQ(FlushVolumeFileBuffers(fileSystem), STATUS_SUCCESS);
    // The flush's own open is gone again: the handle is alone and can lock.
    EXPECT_EQ(Fsctl(volume, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
    EXPECT_EQ(FlushVolumeFileBuffers(fileSystem), STATUS_ACCESS_DENIED) << "a locked volume opens for no one else";
    EXPECT_EQ(FlushVolumeFileBuffers(disk.Device()), STATUS_INVALID_PARAMETER) << "not a file system's volume device";
    EXPECT_EQ(FlushVolumeFileBuffers(nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(Volumes, SendFsControlByName) {
    MakeDisk();
    HANDLE volume = Open();
    EXPECT_EQ(SendFsControl(&name, FSCTL_LOCK_VOLUME, nullptr, 0), STATUS_ACCESS_DENIED);
    Close(volume);
    EXPECT_EQ(SendFsControl(&name, FSCTL_LOCK_VOLUME, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(SendFsControl(&name, FSCTL_LOCK_VOLUME, nullptr, 0), STATUS_SUCCESS) << "the lock went with the handle";
    EXPECT_EQ(SendFsControl(&name, FSCTL_IS_VOLUME_MOUNTED, nullptr, 4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SendFsControl(nullptr, FSCTL_LOCK_VOLUME, nullptr, 0), STATUS_INVALID_PARAMETER);
    UNICODE_STRING missing = RTL_CONSTANT_STRING(u"\\Device\\NoSuchDisk");
    EXPECT_EQ(SendFsControl(&missing, FSCTL_LOCK_VOLUME, nullptr, 0), STATUS_OBJECT_NAME_NOT_FOUND);
}

} // namespace
