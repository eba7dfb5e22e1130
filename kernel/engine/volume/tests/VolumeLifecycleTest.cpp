// Creating, finding, taking offline and destroying volumes.
#include "VolumeTestSupport.h"

#include "PoolTags.h"
#include "RamPageSet.h"
#include "StoreIo.h"
#include "VolumeParts.h"
#include "VolumeTableKey.h"
#include "VolumeThread.h"

#include <ntdddisk.h>

#include <thread>

namespace {

using VolumeLifecycle = VolumeTest;

TEST_F(VolumeLifecycle, MountBitsMapToTheirOwnStateBits) {
    struct Case {
        ULONG Mount;
        ULONG Volume;
    };
    const Case cases[] = {
        {MEMV_MOUNT_REMOVABLE, VOLUME_FLAG_REMOVABLE},
        {MEMV_MOUNT_MEMORY, VOLUME_FLAG_MEMORY},
        {MEMV_MOUNT_READ_ONLY, VOLUME_FLAG_READ_ONLY},
        {MEMV_MOUNT_DISK_MODE, VOLUME_FLAG_DISK_MODE},
        {MEMV_MOUNT_STRIP_EXTRA_LETTERS, VOLUME_FLAG_STRIP_EXTRA_LETTERS},
        // Bits without a state bit must not land on the state bits of the same value.
        {MEMV_MOUNT_NUMA_NODE_ONLY, 0},
        {MEMV_MOUNT_AUTO_DISABLED, 0},
        {MEMV_MOUNT_ALL_USERS | MEMV_MOUNT_COMPRESS | MEMV_MOUNT_RAW_IMAGE, 0},
        {0xFFFFFFFF, VOLUME_FLAG_REMOVABLE | VOLUME_FLAG_MEMORY | VOLUME_FLAG_READ_ONLY | VOLUME_FLAG_DISK_MODE |
                         VOLUME_FLAG_STRIP_EXTRA_LETTERS},
    };
    for (const Case& c : cases) EXPECT_EQ(VolumeFlagsFromMountFlags(c.Mount), c.Volume) << std::hex << c.Mount;
}

TEST_F(VolumeLifecycle, CreatedVolumeIsOnlineWithItsDeviceAndWorker) {
    VolumeObject* volume = CreateRamVolume(64 * MiB, MEMV_MOUNT_REMOVABLE | MEMV_MOUNT_NUMA_NODE_ONLY);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(ReadVolumeFlags(volume),
              (LONG)(VOLUME_FLAG_ONLINE | VOLUME_FLAG_THREAD_RUNNING | VOLUME_FLAG_MEMORY | VOLUME_FLAG_REMOVABLE));
    EXPECT_EQ(volume->ReferenceCount, 1);
    EXPECT_EQ(volume->Geometry.Cylinders.QuadPart, 8) << "131072 sectors / 16065";
    EXPECT_EQ(volume->Geometry.MediaType, RemovableMedia);
    EXPECT_EQ(volume->Geometry.TracksPerCylinder, 255u);
    EXPECT_EQ(volume->Geometry.SectorsPerTrack, 63u);
    EXPECT_EQ(volume->Geometry.BytesPerSector, 512u);
    ASSERT_NE(volume->Device, nullptr);
    EXPECT_EQ(volume->Device->DeviceType, (DEVICE_TYPE)FILE_DEVICE_DISK);
    EXPECT_FALSE(volume->Device->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_TRUE(volume->Device->Flags & DO_DIRECT_IO);
    EXPECT_TRUE(volume->Device->Flags & DO_SHUTDOWN_REGISTERED);
    EXPECT_EQ(volume->Device->SectorSize, 512);
    EXPECT_EQ(volume->Device->AlignmentRequirement, 1u);
    EXPECT_EQ(VolumeOfDevice(volume->Device), volume);
    VolumeObject* found = ReferenceVolumeByDevice(volume->Device);
    EXPECT_EQ(found, volume);
    if (found) DereferenceVolume(found);
    EXPECT_EQ(DeviceName(volume).rfind(u"\\Device\\", 0), 0u);
    EXPECT_TRUE(InTable(volume));
    EXPECT_NE(volume->CreatorSid, nullptr);
    // Commands reach the worker, which answers unknown ones.
    EXPECT_EQ(SendVolumeThreadCommand(volume, 7), STATUS_INVALID_PARAMETER);
}

TEST_F(VolumeLifecycle, FailedCreationLeavesOnlyTheStore) {
    VolumeStore* store = nullptr;
    ULONG imageStatus = 0;
    ASSERT_EQ(OpenStore(MEMV_MOUNT_MEMORY, 0, MiB, nullptr, &store, &imageStatus), STATUS_SUCCESS);
    VolumeObject* volume = reinterpret_cast<VolumeObject*>(1);
    // Disk mode without a registered bus.
    EXPECT_EQ(CreateVolumeFromStore(store, MEMV_MOUNT_MEMORY | MEMV_MOUNT_DISK_MODE, &volume),
              STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(volume, nullptr);
    EXPECT_EQ(CreateVolume(nullptr, 0, 0, &volume), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CreateVolume(store, 0, 0, nullptr), STATUS_INVALID_PARAMETER);
    // Each allocation of the creation failing in turn: the table and the pool are as before. The table
    // entry is the last step, after the worker started, so its failure also ends the worker.
    for (ULONG tag :
         {TAG_VOLUME_OBJECT, 0x68716958u /* queue header */, 0x20757358u /* device name */, TAG_KEYED_ENTRY}) {
        sim::FailPoolAllocation(tag, 1);
        EXPECT_EQ(CreateVolumeFromStore(store, MEMV_MOUNT_MEMORY, &volume), STATUS_INSUFFICIENT_RESOURCES)
            << sim::TagText(tag);
        sim::ClearPoolFaults();
        EXPECT_EQ(volume, nullptr);
        EXPECT_EQ(VolumeTable->List->Count, 0);
    }
    EXPECT_EQ(store->StoreLength, MiB) << "the store is still the caller's";
    DestroyStore(&store, FALSE);
}

TEST_F(VolumeLifecycle, DestructionNeedsAnOfflineVolumeAndHappensOnce) {
    VolumeObject* volume = CreateRamVolume(MiB);
    ASSERT_NE(volume, nullptr);
    VolumeObject* same = volume;
    EXPECT_EQ(DestroyVolume(&same), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(same, volume);
    EXPECT_TRUE(InTable(volume)) << "nothing changed";
    EXPECT_EQ(DestroyVolume(nullptr), STATUS_INVALID_PARAMETER);

    ClearVolumeFlags(volume, VOLUME_FLAG_ONLINE);
    SetVolumeFlags(volume, VOLUME_FLAG_DESTROYING);
    EXPECT_EQ(DestroyVolume(&same), STATUS_DELETE_PENDING);
    EXPECT_FALSE(ReferenceVolume(volume)) << "a volume being destroyed is not handed out";
    ClearVolumeFlags(volume, VOLUME_FLAG_DESTROYING);
    EXPECT_EQ(Unmount(volume, FALSE, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(VolumeTable->List->Count, 0);
}

TEST_F(VolumeLifecycle, TableKeyIsTheCrcOfTheAddress) {
    // zlib.crc32(struct.pack('<Q', 0xFFFFA00012345678))
    EXPECT_EQ(VolumeTableKey(reinterpret_cast<VolumeObject*>(0xFFFFA00012345678ull)), 0xB8074707u);
    EXPECT_EQ(VolumeTableKey(nullptr), 0x6522DF69u);
}

// Another address with the same CRC: CRC-32 is linear, so a difference whose own CRC equals that of eight
// zero bytes keeps the key. Found by elimination over the address bits 3 to 47.
ULONG_PTR SameKeyDifference() {
    auto linear = [](ULONGLONG bits) {
        return VolumeTableKey(reinterpret_cast<VolumeObject*>(bits)) ^ VolumeTableKey(nullptr);
    };
    std::vector<std::pair<ULONGLONG, ULONGLONG>> basis; // (key part, difference)
    for (int bit = 3; bit < 48; bit++) {
        ULONGLONG key = linear(1ull << bit), diff = 1ull << bit;
        for (auto& [k, d] : basis) {
            if ((key ^ k) < key) {
                key ^= k;
                diff ^= d;
            }
        }
        if (key == 0) return diff;
        basis.push_back({key, diff});
        std::sort(basis.begin(), basis.end(), [](auto& a, auto& b) { return a.first > b.first; });
    }
    return 0;
}

TEST_F(VolumeLifecycle, LookupMatchesKeyAndValue) {
    VolumeObject* volume = CreateRamVolume(MiB);
    ASSERT_NE(volume, nullptr);
    ULONG_PTR diff = SameKeyDifference();
    ASSERT_NE(diff, 0u);
    auto* impostor = reinterpret_cast<VolumeObject*>(reinterpret_cast<ULONG_PTR>(volume) ^ diff);
    ASSERT_EQ(VolumeTableKey(impostor), VolumeTableKey(volume));
    EXPECT_FALSE(ReferenceVolume(impostor)) << "same key, other address";
    EXPECT_FALSE(ReferenceVolume(nullptr));

    // An earlier entry with the volume's key and another value does not hide the volume.
    AcquireGlobalMutex();
    ASSERT_EQ(RemoveVolumeTableEntry(volume), STATUS_SUCCESS);
    ASSERT_EQ(TableInsert(VolumeTable, VolumeTableKey(volume), reinterpret_cast<ULONG_PTR>(impostor)), STATUS_SUCCESS);
    ASSERT_EQ(TableInsert(VolumeTable, VolumeTableKey(volume), reinterpret_cast<ULONG_PTR>(volume)), STATUS_SUCCESS);
    ReleaseGlobalMutex();
    EXPECT_TRUE(ReferenceVolume(volume));
    EXPECT_EQ(volume->ReferenceCount, 2);
    DereferenceVolume(volume);
    // Removing the volume's entry leaves the other one with the same key.
    AcquireGlobalMutex();
    ASSERT_EQ(RemoveVolumeTableEntry(volume), STATUS_SUCCESS);
    EXPECT_EQ(VolumeTable->List->Count, 1);
    BOOLEAN found = FALSE;
    ASSERT_EQ(TableRemove(VolumeTable, VolumeTableKey(volume), &found), STATUS_SUCCESS);
    ASSERT_EQ(TableInsert(VolumeTable, VolumeTableKey(volume), reinterpret_cast<ULONG_PTR>(volume)), STATUS_SUCCESS);
    ReleaseGlobalMutex();
}

TEST_F(VolumeLifecycle, StoreIsDetachedFromItsVolume) {
    VolumeObject* volume = CreateRamVolume(MiB);
    ASSERT_NE(volume, nullptr);
    VolumeStore* store = volume->Store;
    VolumeSearch search{nullptr, store, nullptr};
    AcquireGlobalMutex();
    TableEnumerate(VolumeTable, DetachStoreCallback, &search);
    ReleaseGlobalMutex();
    EXPECT_EQ(search.Volume, volume);
    EXPECT_EQ(volume->Store, nullptr);
    DestroyStore(&store, TRUE); // the caller now owns it
}

// Reads a sector by sending IRP_MJ_READ to the device object from the calling kernel thread.
NTSTATUS ReadDevice(PDEVICE_OBJECT device, void* buffer, ULONG length, ULONG_PTR* count) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER offset{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, device, buffer, length, &offset, &event, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    *count = iosb.Information;
    return status;
}

// Sends a request of one major function (and minor function, for IRP_MJ_PNP) to the device object from the
// calling kernel thread, as the I/O manager or the plug and play manager would.
NTSTATUS SendMajorFunction(PDEVICE_OBJECT device, UCHAR major, UCHAR minor, BOOLEAN inPath) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(major, device, nullptr, 0, nullptr, &event, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = minor;
    if (major == IRP_MJ_PNP) {
        stack->Parameters.UsageNotification.InPath = inPath;
        stack->Parameters.UsageNotification.Type = DeviceUsageTypePaging;
    }
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

// The requests a volume answers that no other test sends on their own, through the engine driver's table: a
// major function the table does not route reaches the I/O manager's default and is refused.
TEST_F(VolumeLifecycle, TheDriverTableRoutesWhatAVolumeAnswers) {
    VolumeObject* volume = CreateRamVolume(2 * MiB);
    ASSERT_NE(volume, nullptr);
    struct Route {
        const char* Name;
        UCHAR Major;
        UCHAR Minor;
        BOOLEAN InPath;
    };
    const Route routes[] = {
        {"cleanup", IRP_MJ_CLEANUP, 0, FALSE},
        {"paging file placed", IRP_MJ_PNP, IRP_MN_DEVICE_USAGE_NOTIFICATION, TRUE},
        {"paging file removed", IRP_MJ_PNP, IRP_MN_DEVICE_USAGE_NOTIFICATION, FALSE},
        {"shutdown", IRP_MJ_SHUTDOWN, 0, FALSE},
    };
    for (const Route& route : routes) {
        SCOPED_TRACE(route.Name);
        EXPECT_EQ(SendMajorFunction(volume->Device, route.Major, route.Minor, route.InPath), STATUS_SUCCESS);
    }
    EXPECT_EQ(volume->PagingFileCount, 0u);
}

// Paging-file notifications, one step after the other on one volume: refused on a read-only, removable or
// offline volume and when none is in place, counted otherwise; the first paging file clears the device's
// DO_POWER_PAGABLE and the last one gives it back to a device that had it, and only to such a device.
TEST_F(VolumeLifecycle, PagingFilesAreCountedAndTheDevicePagableFlagRestored) {
    VolumeObject* volume = CreateRamVolume(2 * MiB);
    ASSERT_NE(volume, nullptr);
    PDEVICE_OBJECT device = volume->Device;
    struct Step {
        const char* Name;
        LONG SetFlags;   // volume flags set for the step and cleared after it
        LONG ClearFlags; // volume flags cleared for the step and set again after it
        BOOLEAN Pagable; // DO_POWER_PAGABLE given to the device before the step (false: left as it is)
        BOOLEAN InPath;
        NTSTATUS Status;
        ULONG Count;
        BOOLEAN PagableAfter;
    };
    const Step steps[] = {
        {"removed when none is in place", 0, 0, FALSE, FALSE, STATUS_INVALID_DEVICE_STATE, 0, FALSE},
        {"placed on a read-only volume", VOLUME_FLAG_READ_ONLY, 0, FALSE, TRUE, STATUS_MEDIA_WRITE_PROTECTED, 0, FALSE},
        {"placed on a removable volume", VOLUME_FLAG_REMOVABLE, 0, FALSE, TRUE, STATUS_INVALID_DEVICE_STATE, 0, FALSE},
        {"placed on an offline volume", 0, VOLUME_FLAG_ONLINE, FALSE, TRUE, STATUS_INVALID_DEVICE_STATE, 0, FALSE},
        {"the first, on a device without the flag", 0, 0, FALSE, TRUE, STATUS_SUCCESS, 1, FALSE},
        {"the last removed: the flag stays off", 0, 0, FALSE, FALSE, STATUS_SUCCESS, 0, FALSE},
        {"the first, on a device with the flag", 0, 0, TRUE, TRUE, STATUS_SUCCESS, 1, FALSE},
        {"a second", 0, 0, FALSE, TRUE, STATUS_SUCCESS, 2, FALSE},
        {"one of two removed", 0, 0, FALSE, FALSE, STATUS_SUCCESS, 1, FALSE},
        {"a read-only volume keeps its count", VOLUME_FLAG_READ_ONLY, 0, FALSE, TRUE, STATUS_MEDIA_WRITE_PROTECTED, 1,
         FALSE},
        {"the last removed: the flag is back", 0, 0, FALSE, FALSE, STATUS_SUCCESS, 0, TRUE},
        {"removed again when none is left", 0, 0, FALSE, FALSE, STATUS_INVALID_DEVICE_STATE, 0, TRUE},
    };
    device->Flags &= ~DO_POWER_PAGABLE;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.Name);
        if (step.Pagable) device->Flags |= DO_POWER_PAGABLE;
        SetVolumeFlags(volume, step.SetFlags);
        ClearVolumeFlags(volume, step.ClearFlags);
        EXPECT_EQ(SendMajorFunction(device, IRP_MJ_PNP, IRP_MN_DEVICE_USAGE_NOTIFICATION, step.InPath), step.Status);
        ClearVolumeFlags(volume, step.SetFlags);
        SetVolumeFlags(volume, step.ClearFlags);
        EXPECT_EQ(volume->PagingFileCount, step.Count);
        EXPECT_EQ((device->Flags & DO_POWER_PAGABLE) != 0, (bool)step.PagableAfter);
    }
}

TEST_F(VolumeLifecycle, UnmountedVolumeGoesWhenItsLastHandleCloses) {
    VolumeObject* volume = CreateRamVolume(2 * MiB, MEMV_MOUNT_ALL_USERS); // opened by an ordinary user
    ASSERT_NE(volume, nullptr);
    SetVolumeFlags(volume, VOLUME_FLAG_LINKED);
    std::u16string name = DeviceName(volume);
    sim::UserProcess app("app.exe");
    HANDLE handle = nullptr;
    app.Run([&] { ASSERT_EQ(OpenDevice(name, kDirectOpen, &handle), STATUS_SUCCESS); });
    EXPECT_EQ(volume->OpenCount, 1);
    KeResetEvent(&HousekeepingEvent);

    EXPECT_EQ(Unmount(volume, FALSE, FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(VolumeHasFlags(volume, VOLUME_FLAG_DEVICE_REMOVED));
    EXPECT_FALSE(VolumeHasFlags(volume, VOLUME_FLAG_ONLINE | VOLUME_FLAG_FORCED_OFFLINE | VOLUME_FLAG_RELEASED));
    EXPECT_EQ(volume->Device, nullptr);
    EXPECT_EQ(KeReadStateEvent(&HousekeepingEvent), 0) << "an open handle keeps it: housekeeping is not woken";
    EXPECT_EQ(VolumeTable->List->Count, 1) << "housekeeping passed it over";
    app.Run([&] {
        // Requests on the open handle are still answered: with the device gone, as a device error.
        DISK_GEOMETRY geometry{};
        EXPECT_EQ(DeviceControl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry),
                  STATUS_IO_DEVICE_ERROR);
        NtClose(handle);
    });
    EXPECT_EQ(KeReadStateEvent(&HousekeepingEvent), 1) << "the last close wakes housekeeping";
    RunHousekeepingPass();
    EXPECT_EQ(VolumeTable->List->Count, 0);
    EXPECT_EQ(sim::AllocatedPages(), 0u);
}

// An open handle keeps an unmounted volume whose device is gone; another offline request meanwhile (as the
// removal of its links sends) has nothing to dismount and leaves it offline, so its last close still lets
// housekeeping destroy it.
TEST_F(VolumeLifecycle, OfflineAgainAfterTheDeviceWentKeepsTheVolumeOffline) {
    for (BOOLEAN force : {FALSE, TRUE}) {
        SCOPED_TRACE(force ? "forced" : "plain");
        VolumeObject* volume = CreateRamVolume(MiB);
        ASSERT_NE(volume, nullptr);
        std::u16string name = DeviceName(volume);
        HANDLE handle = nullptr;
        ASSERT_EQ(OpenDevice(name, kDirectOpen, &handle), STATUS_SUCCESS);
        EXPECT_EQ(Unmount(volume, force, FALSE), STATUS_SUCCESS);
        ASSERT_TRUE(VolumeHasFlags(volume, VOLUME_FLAG_DEVICE_REMOVED));

        EXPECT_EQ(RequestVolumeRemoval(volume, force, FALSE), STATUS_SUCCESS);
        EXPECT_FALSE(VolumeHasFlags(volume, VOLUME_FLAG_ONLINE));
        EXPECT_TRUE(VolumeHasFlags(volume, VOLUME_FLAG_DEVICE_REMOVED));
        EXPECT_EQ(volume->Device, nullptr);
        NtClose(handle);
        RunHousekeepingPass();
        EXPECT_EQ(VolumeTable->List->Count, 0) << "destroyed once its handle closed";
    }
    EXPECT_EQ(sim::AllocatedPages(), 0u);
}

// Removals asked for one after the other (an unmount, then the removal of links or the end of a logon
// session): a wipe asked for by the first is not dropped by a later one without it, and the RAM is zeroed
// when the volume goes.
TEST_F(VolumeLifecycle, AWipeOnceAskedForStays) {
    VolumeObject* volume = CreateRamVolume(MiB);
    ASSERT_NE(volume, nullptr);
    std::vector<unsigned char> data(64 * 1024, 0x5D);
    IO_STATUS_BLOCK iosb{};
    ASSERT_EQ(WriteStore(volume->Store, 0, data.data(), 0, (ULONG)data.size(), &iosb), STATUS_SUCCESS);
    std::vector<PFN_NUMBER> frames;
    PMDL mdl = volume->Store->Pages->Mdls[0];
    for (ULONG i = 1; i < 16; i++) frames.push_back(MmGetMdlPfnArray(mdl)[i]);
    HANDLE handle = nullptr;
    ASSERT_EQ(OpenDevice(DeviceName(volume), kDirectOpen, &handle), STATUS_SUCCESS); // keeps it until the end
    Forget(volume);
    ClearVolumeFlags(volume, VOLUME_FLAG_ONLINE);
    EXPECT_EQ(RequestVolumeRemoval(volume, FALSE, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(RequestVolumeRemoval(volume, FALSE, FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(PendingWipeOf(volume));
    NtClose(handle);
    RunHousekeepingPass();
    EXPECT_EQ(VolumeTable->List->Count, 0);
    for (PFN_NUMBER frame : frames) EXPECT_TRUE(sim::FrameIsZero(frame)) << frame;
}

// After a forced unmount the device refuses everything but closing: the handle can still be closed, and
// then the volume and its RAM go (not before).
TEST_F(VolumeLifecycle, ForcedOfflineVolumeLetsCloseThrough) {
    VolumeObject* volume = CreateRamVolume(2 * MiB, MEMV_MOUNT_ALL_USERS); // opened by an ordinary user
    ASSERT_NE(volume, nullptr);
    SetVolumeFlags(volume, VOLUME_FLAG_LINKED);
    std::u16string name = DeviceName(volume);
    PDEVICE_OBJECT device = volume->Device;
    sim::UserProcess app("app.exe");
    HANDLE handle = nullptr;
    app.Run([&] { ASSERT_EQ(OpenDevice(name, kDirectOpen, &handle), STATUS_SUCCESS); });
    const uint64_t pages = sim::AllocatedPages();

    EXPECT_EQ(Unmount(volume, TRUE, TRUE), STATUS_SUCCESS);
    EXPECT_TRUE(VolumeHasFlags(volume, VOLUME_FLAG_FORCED_OFFLINE | VOLUME_FLAG_DEVICE_REMOVED));
    EXPECT_EQ(VolumeTable->List->Count, 1);
    EXPECT_EQ(sim::AllocatedPages(), pages) << "RAM stays while a handle is open";
    // The open handle keeps the deleted device object: requests still reach it.
    UCHAR sector[512];
    ULONG_PTR count = 1;
    EXPECT_EQ(ReadDevice(device, sector, sizeof sector, &count), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(count, 0u);
    app.Run([&] {
        EXPECT_EQ(DeviceControl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, sector, 24),
                  STATUS_INVALID_DEVICE_STATE);
        HANDLE another;
        EXPECT_NE(OpenDevice(name, kDirectOpen, &another), STATUS_SUCCESS) << "the name is gone";
        EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
    });
    EXPECT_EQ(volume->OpenCount, 0);
    RunHousekeepingPass();
    EXPECT_EQ(VolumeTable->List->Count, 0);
    EXPECT_EQ(sim::AllocatedPages(), 0u);
}

TEST_F(VolumeLifecycle, ForcedOfflineVolumeRefusesNewOpens) {
    VolumeObject* volume = CreateRamVolume(MiB);
    ASSERT_NE(volume, nullptr);
    SetVolumeFlags(volume, VOLUME_FLAG_FORCED_OFFLINE);
    HANDLE handle;
    EXPECT_EQ(OpenDevice(DeviceName(volume), kDirectOpen, &handle), STATUS_INVALID_DEVICE_STATE);
    ClearVolumeFlags(volume, VOLUME_FLAG_FORCED_OFFLINE);
    EXPECT_EQ(volume->OpenCount, 0);
}

TEST_F(VolumeLifecycle, OfflineCommandThatCannotPostItsWorkAnswers) {
    VolumeObject* volume = CreateRamVolume(MiB);
    ASSERT_NE(volume, nullptr);
    sim::FailPoolAllocation(0x20202058, 1); // the work item's record
    EXPECT_EQ(RequestVolumeRemoval(volume, FALSE, FALSE), STATUS_INSUFFICIENT_RESOURCES);
    sim::ClearPoolFaults();
    EXPECT_TRUE(VolumeHasFlags(volume, VOLUME_FLAG_ONLINE));
    EXPECT_NE(volume->Device, nullptr);
}

TEST_F(VolumeLifecycle, ReferencesKeepAReleasedVolumeUntilTheLastGoes) {
    VolumeObject* volume = CreateRamVolume(MiB);
    ASSERT_NE(volume, nullptr);
    ASSERT_TRUE(ReferenceVolume(volume)); // a request in progress
    EXPECT_EQ(Unmount(volume, FALSE, FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(VolumeHasFlags(volume, VOLUME_FLAG_RELEASED));
    EXPECT_EQ(volume->ReferenceCount, 1);
    RunHousekeepingPass(); // released volumes are not released twice
    EXPECT_EQ(volume->ReferenceCount, 1);
    DereferenceVolume(volume);
    EXPECT_EQ(VolumeTable->List->Count, 0);
}

// The autosave timer: a fired timer takes a reference for its save; a volume being destroyed or without
// references gets none and no save.
TEST_F(VolumeLifecycle, AutosaveTimerReferencesOnlyLiveVolumes) {
    VolumeObject* volume = CreateRamVolume(MiB);
    ASSERT_NE(volume, nullptr);
    const uint64_t works = sim::PoolAllocationCount(0x20202058);
    LARGE_INTEGER due;
    due.QuadPart = -10000000; // 1 s
    KeSetTimer(&volume->AutoflushTimer, due, nullptr);
    sim::AdvanceClockMs(1000);
    sim::WaitForIdle();
    EXPECT_EQ(sim::PoolAllocationCount(0x20202058), works + 1) << "one save queued";
    EXPECT_EQ(volume->ReferenceCount, 1) << "and its reference given back";

    SetVolumeFlags(volume, VOLUME_FLAG_DESTROYING);
    StartTimedSave(volume);
    ClearVolumeFlags(volume, VOLUME_FLAG_DESTROYING);
    volume->ReferenceCount = 0;
    StartTimedSave(volume);
    volume->ReferenceCount = 1;
    EXPECT_EQ(sim::PoolAllocationCount(0x20202058), works + 1) << "no save for a dying volume";
    EXPECT_EQ(volume->ReferenceCount, 1);
}

// A save that cannot be queued for a volume that was released meanwhile hands its reference back to the
// table instead of destroying the volume on its own worker.
TEST_F(VolumeLifecycle, UnqueuedSaveOfAReleasedVolumeLeavesItToHousekeeping) {
    VolumeObject* kept = CreateRamVolume(MiB);
    VolumeObject* released = CreateRamVolume(MiB);
    ASSERT_TRUE(kept && released);

    // Another reference remains: it is dropped and the timer armed again with the period.
    kept->AutoflushPeriod = 5;
    ASSERT_TRUE(TryReferenceVolume(kept));
    ReturnTimedSaveReference(kept);
    EXPECT_EQ(kept->ReferenceCount, 1);
    const uint64_t works = sim::PoolAllocationCount(0x20202058);
    sim::AdvanceClockMs(5000);
    sim::WaitForIdle();
    EXPECT_EQ(sim::PoolAllocationCount(0x20202058), works + 1) << "the re-armed timer fired";

    // The volume was released while the save held the last reference.
    ASSERT_TRUE(TryReferenceVolume(released));
    EXPECT_EQ(Unmount(released, FALSE, FALSE), STATUS_SUCCESS);
    ASSERT_TRUE(VolumeHasFlags(released, VOLUME_FLAG_RELEASED));
    ASSERT_EQ(released->ReferenceCount, 1);
    KeResetEvent(&HousekeepingEvent);
    ReturnTimedSaveReference(released);
    EXPECT_EQ(released->ReferenceCount, 1);
    EXPECT_FALSE(VolumeHasFlags(released, VOLUME_FLAG_RELEASED));
    EXPECT_EQ(KeReadStateEvent(&HousekeepingEvent), 1);
    EXPECT_EQ(VolumeTable->List->Count, 2);
    RunHousekeepingPass();
    EXPECT_EQ(VolumeTable->List->Count, 1) << "housekeeping destroyed it";
}

} // namespace

namespace {

// Housekeeping only collects under GlobalMutex; the destruction, which waits for the worker, comes after
// the mutex is released. Here the worker is answering an eject and waits for the mutex meanwhile.
TEST_F(VolumeLifecycle, HousekeepingDestroysOutsideTheGlobalMutex) {
    VolumeObject* volume = CreateRamVolume(MiB);
    ASSERT_NE(volume, nullptr);
    Forget(volume);
    PDEVICE_OBJECT device = volume->Device;

    AcquireGlobalMutex();
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp =
        IoBuildDeviceIoControlRequest(IOCTL_DISK_EJECT_MEDIA, device, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
    ASSERT_NE(irp, nullptr);
    ASSERT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
    while (volume->Queue->List->Count != 0) std::this_thread::yield(); // the worker has taken it

    // The volume's state as an unmount leaves it, set without the busy worker; the device itself stays for
    // the eject in progress and is deleted by the test at the end.
    ClearVolumeFlags(volume, VOLUME_FLAG_ONLINE);
    SetVolumeFlags(volume, VOLUME_FLAG_DEVICE_REMOVED);

    ReleasedVolumes released{nullptr};
    TableEnumerate(VolumeTable, ReleaseIdleVolumeCallback, &released);
    EXPECT_EQ(released.First, volume) << "collected, not destroyed";
    EXPECT_EQ(volume->ReferenceCount, 0);
    EXPECT_TRUE(VolumeHasFlags(volume, VOLUME_FLAG_THREAD_RUNNING));
    EXPECT_FALSE(ReferenceVolume(volume)) << "a volume without references is not handed out again";
    ReleaseGlobalMutex();

    DestroyReleasedVolumes(&released);
    EXPECT_EQ(released.First, nullptr);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(VolumeTable->List->Count, 0);
    IoDeleteDevice(device);
}

} // namespace
