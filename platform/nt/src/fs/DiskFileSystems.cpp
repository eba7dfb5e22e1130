// The disk file systems' stand-in: "\FileSystem\Fastfat" (FAT12/16 and FAT32), "\FileSystem\exfat",
// "\FileSystem\Ntfs" and "\FileSystem\RAW" (any volume the others do not take). Each mounts on a disk whose
// boot sector, read through the disk's stack, it recognises, and serves opens of the volume itself: reads,
// writes and device controls pass to the disk, FSCTL_LOCK_VOLUME / UNLOCK / DISMOUNT / IS_VOLUME_MOUNTED,
// flush, and the volume queries (size from the boot sector, free clusters from the FAT or the allocation
// bitmap). Files and directories on the volume are not served. The stand-in caches nothing, so a flush has
// nothing to write.
//
// A dismount gives the disk a fresh VPB, so the next open mounts again, while the handles open on the old
// volume keep reaching it (and are refused with STATUS_VOLUME_DISMOUNTED) until they close; the last close
// of a dismounted volume, or of any RAW volume, deletes its device.
//
// Requests the volume passes to the disk are counted while they are under way; a dismount (by request, or
// because the disk is being deleted) first refuses new ones, then waits until those under way have come
// back from the disk, so that nothing enters the disk's driver once its owner may destroy it.
#include "DiskVolume.h"

#include <ntdddisk.h>

#include <algorithm>
#include <cstring>

namespace ntos {
namespace diskfs {
namespace {

const FileSystemTraits kFileSystems[] = {
    {u"\\FileSystem\\Fastfat",
     [](FileSystemKind k) {
         return k == FileSystemKind::Fat12 || k == FileSystemKind::Fat16 || k == FileSystemKind::Fat32;
     },
     FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK},
    {u"\\FileSystem\\exfat", [](FileSystemKind k) { return k == FileSystemKind::ExFat; },
     FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK},
    {u"\\FileSystem\\Ntfs", [](FileSystemKind k) { return k == FileSystemKind::Ntfs; },
     FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS |
         FILE_FILE_COMPRESSION | FILE_VOLUME_QUOTAS | FILE_SUPPORTS_SPARSE_FILES | FILE_SUPPORTS_REPARSE_POINTS},
    {u"\\FileSystem\\RAW", [](FileSystemKind) { return true; }, 0},
};

} // namespace

const FileSystemTraits* const kRaw = &kFileSystems[3];

FileSystemsState& State() { return *K().DiskFileSystems; }

ULONG SectorSizeOf(PDEVICE_OBJECT target) { return DiskAccess(target).SectorSize(); }

// Deletes the device of a dismounted volume that no file object refers to any more (Deleting is set).
void DeleteVolume(MountedVolume* v) {
    {
        FileSystemsState& s = State();
        std::lock_guard<std::mutex> guard(s.Lock);
        s.Volumes.erase(std::remove(s.Volumes.begin(), s.Volumes.end(), v), s.Volumes.end());
        s.Retired.push_back(v);
    }
    PDEVICE_OBJECT device = v->Device;
    device->Vpb = nullptr; // the VPB is the disk's, or freed here
    if (v->OwnsVpb) ExFreePoolWithTag(v->Vpb, kVpbTag);
    v->Vpb = nullptr;
    if (v->Folders) {
        std::lock_guard<std::mutex> folders(v->FolderLock);
        v->Folders->Abandon();
    }
    Dereference(v->Target);
    Dereference(v->Disk);
    IoDeleteDevice(device);
}

// Takes the volume out of its disk's VPB. With handles still open the disk gets a fresh VPB and this one
// stays with the volume's file objects; without any, the disk's VPB is simply emptied.
NTSTATUS Dismount(MountedVolume* v, bool keepVpb) {
    PVPB fresh = nullptr;
    if (keepVpb) {
        fresh = static_cast<PVPB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(VPB), kVpbTag));
        if (!fresh) return STATUS_INSUFFICIENT_RESOURCES;
        std::memset(fresh, 0, sizeof(VPB));
        fresh->Type = 10;
        fresh->Size = sizeof(VPB);
        fresh->RealDevice = v->Disk;
    }
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    v->Vpb->Flags &= ~(VPB_MOUNTED | VPB_LOCKED);
    if (fresh) {
        v->Disk->Vpb = fresh;
        v->OwnsVpb = true;
    } else {
        v->Vpb->DeviceObject = nullptr;
    }
    IoReleaseVpbSpinLock(irql);
    v->Dismounted = true;
    return STATUS_SUCCESS;
}

// RAW's way out of a volume (under the volume's Lock, with no open left): the volume is left unless a create
// is on its way to it, which the I/O manager counts on the volume device from its look at the VPB until the
// create is answered (ownCreates: those of the caller's own). Checked and done under the VPB lock, so that
// an open either sees the volume gone and mounts afresh, or is seen and keeps it. Returns whether it left.
bool LeaveIfIdle(MountedVolume* v, LONG ownCreates) {
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    bool idle = v->Device->ReferenceCount <= ownCreates;
    if (idle) {
        v->Vpb->Flags &= ~(VPB_MOUNTED | VPB_LOCKED);
        v->Vpb->DeviceObject = nullptr;
    }
    IoReleaseVpbSpinLock(irql);
    if (idle) v->Dismounted = true;
    return idle;
}

namespace {

DeviceRole* RoleOf(PDEVICE_OBJECT device) { return static_cast<DeviceRole*>(device->DeviceExtension); }

std::unique_ptr<VolumeFolders> MakeFolders(DiskAccess disk, const BootSectorFacts& facts) {
    switch (facts.Kind) {
    case FileSystemKind::Fat12:
    case FileSystemKind::Fat16:
    case FileSystemKind::Fat32: return MakeFatFolders(disk, facts);
    case FileSystemKind::ExFat: return MakeExFatFolders(disk, facts);
    case FileSystemKind::Ntfs: return MakeNtfsFolders(disk, facts);
    default: return nullptr;
    }
}

// Mount: the file system takes the disk when it recognises the boot sector.
NTSTATUS Mount(const FileSystemTraits* traits, PDRIVER_OBJECT driver, PIRP irp, PIO_STACK_LOCATION stack) {
    PVPB vpb = stack->Parameters.MountVolume.Vpb;
    PDEVICE_OBJECT target = stack->Parameters.MountVolume.DeviceObject;
    std::vector<uint8_t> sector;
    NTSTATUS status = DiskAccess(target).Read(0, SectorSizeOf(target), &sector);
    BootSectorFacts facts;
    if (NT_SUCCESS(status))
        facts = ReadBootSector(sector.data(), sector.size());
    else if (traits != kRaw)
        return CompleteIrp(irp, STATUS_UNRECOGNIZED_VOLUME);
    if (!traits->Takes(facts.Kind)) return CompleteIrp(irp, STATUS_UNRECOGNIZED_VOLUME);

    PDEVICE_OBJECT device;
    status = IoCreateDevice(driver, sizeof(DeviceRole), nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return CompleteIrp(irp, status);
    auto* v = new MountedVolume;
    v->Traits = traits;
    v->Facts = facts;
    if (traits == kRaw) v->Facts = BootSectorFacts{};
    v->Device = device;
    v->Disk = vpb->RealDevice;
    Reference(v->Disk);
    v->Target = target;
    Reference(target);
    v->Vpb = vpb;
    if (traits != kRaw) v->Folders = MakeFolders(DiskAccess(target), v->Facts);
    *RoleOf(device) = DeviceRole{traits, v};
    device->StackSize = (CHAR)(target->StackSize + 1);
    device->SectorSize = (USHORT)SectorSizeOf(target);
    device->Flags |= target->Flags & (DO_DIRECT_IO | DO_BUFFERED_IO);
    device->Vpb = vpb;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    {
        FileSystemsState& s = State();
        std::lock_guard<std::mutex> guard(s.Lock);
        s.Volumes.push_back(v);
    }
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    vpb->DeviceObject = device;
    vpb->SerialNumber = v->Facts.SerialNumber;
    vpb->VolumeLabelLength = 0;
    IoReleaseVpbSpinLock(irql);
    return CompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS DiskFileSystemDispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    DeviceRole* role = RoleOf(device);
    MountedVolume* v = role->Volume;
    if (!v) {
        // A control device: mount requests only.
        if (stack->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL && stack->MinorFunction == IRP_MN_MOUNT_VOLUME) {
            return Mount(role->Traits, device->DriverObject, irp, stack);
        }
        return CompleteIrp(irp, stack->MajorFunction == IRP_MJ_CREATE || stack->MajorFunction == IRP_MJ_CLEANUP ||
                                        stack->MajorFunction == IRP_MJ_CLOSE
                                    ? STATUS_SUCCESS
                                    : STATUS_INVALID_DEVICE_REQUEST);
    }
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE: return Create(v, irp, stack);
    case IRP_MJ_CLEANUP: return Cleanup(v, irp, stack);
    case IRP_MJ_CLOSE: return Close(v, irp, stack);
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
    case IRP_MJ_DEVICE_CONTROL: {
        auto* open = static_cast<VolumeOpen*>(stack->FileObject ? stack->FileObject->FsContext2 : nullptr);
        if (open && open->Folder) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST); // folders have no data
        return PassDown(v, irp);
    }
    case IRP_MJ_QUERY_INFORMATION: return QueryInformation(v, irp, stack);
    case IRP_MJ_FILE_SYSTEM_CONTROL: return FileSystemControl(v, irp, stack);
    case IRP_MJ_QUERY_VOLUME_INFORMATION: return QueryVolume(v, irp, stack);
    case IRP_MJ_FLUSH_BUFFERS: return Flush(v, irp);
    default: return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

} // namespace
} // namespace diskfs

using namespace diskfs;

void InitDiskFileSystems(Kernel& k) {
    k.DiskFileSystems = new FileSystemsState;
    FileSystemsState& s = *k.DiskFileSystems;
    for (const FileSystemTraits& traits : kFileSystems) {
        std::u16string objectName = traits.Driver;
        std::u16string service = objectName.substr(objectName.rfind(u'\\') + 1);
        PDRIVER_OBJECT driver = CreateDriverObject(service);
        RemoveName(driver);
        InsertNamedObject(objectName, driver, true);
        for (auto& f : driver->MajorFunction) f = DiskFileSystemDispatch;
        PDEVICE_OBJECT control;
        IoCreateDevice(driver, sizeof(DeviceRole), nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &control);
        *RoleOf(control) = DeviceRole{&traits, nullptr};
        control->Flags &= ~DO_DEVICE_INITIALIZING;
        if (&traits == kRaw) control->Flags |= DO_LOW_PRIORITY_FILESYSTEM;
        IoRegisterFileSystem(control);
        s.Drivers.push_back(driver);
        s.ControlDevices.push_back(control);
    }
}

void StopDiskFileSystems(Kernel& k) {
    if (!k.DiskFileSystems) return;
    FileSystemsState& s = *k.DiskFileSystems;
    // Volumes still mounted go with the machine; their disks' VPBs are emptied first.
    std::vector<MountedVolume*> volumes;
    {
        std::lock_guard<std::mutex> guard(s.Lock);
        volumes = s.Volumes;
    }
    for (MountedVolume* v : volumes) {
        if (!v->Dismounted) Dismount(v, false);
        DeleteVolume(v);
    }
    for (MountedVolume* v : s.Retired) delete v;
    s.Retired.clear();
    for (PDEVICE_OBJECT control : s.ControlDevices) {
        IoUnregisterFileSystem(control);
        IoDeleteDevice(control);
    }
    for (PDRIVER_OBJECT d : s.Drivers) {
        RemoveName(d);
        Dereference(d);
    }
    s.ControlDevices.clear();
    s.Drivers.clear();
}

void DiskDeviceDeleted(PDEVICE_OBJECT device) {
    if (!IsMountableDevice(device) || !K().DiskFileSystems) return; // none before they are set up at boot
    FileSystemsState& s = State();
    std::vector<MountedVolume*> mounted;
    {
        std::lock_guard<std::mutex> guard(s.Lock);
        for (MountedVolume* v : s.Volumes)
            if (v->Disk == device) mounted.push_back(v);
    }
    // A volume deleted meanwhile is retired, not freed. The wait for requests under way is made without the
    // state's lock, which their completion may need.
    for (MountedVolume* v : mounted) {
        bool unused = false;
        {
            std::unique_lock<std::mutex> guard(v->Lock);
            // An earlier mount, or dismounted meanwhile: its last close deletes it.
            if (v->Dismounted) continue;
            PassBarrier barrier(v, guard);
            if (v->Dismounted) continue;
            if (v->Folders) {
                std::lock_guard<std::mutex> folders(v->FolderLock);
                v->Folders->Abandon(); // the disk is going: nothing more is written to it
            }
            // Open handles keep the volume (their requests are refused) until they close.
            bool keep = v->Opens != 0;
            if (!NT_SUCCESS(Dismount(v, keep))) Dismount(v, false);
            if (!keep && !v->Deleting) {
                v->Deleting = true;
                unused = true;
            }
        }
        if (unused) DeleteVolume(v);
    }
}

} // namespace ntos
