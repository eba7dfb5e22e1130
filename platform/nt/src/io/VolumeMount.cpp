// The I/O manager's part of mounting: the VPB spin lock, the list of registered file systems, and the mount
// request sent to each of them on the first open of an unmounted disk.
#include "VolumeMount.h"

#include "Io.h"

#include <algorithm>

namespace ntos {
namespace {

// A dismount may give the disk a fresh VPB at any time, under the VPB lock; the pointer is read under it.
PVPB CurrentVpb(PDEVICE_OBJECT device) {
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    PVPB vpb = device->Vpb;
    IoReleaseVpbSpinLock(irql);
    return vpb;
}

// One mount request to one file system; the answer of its control device.
NTSTATUS AskToMount(PDEVICE_OBJECT fileSystem, PDEVICE_OBJECT device) {
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_FILE_SYSTEM_CONTROL, fileSystem, nullptr, 0, nullptr, &event, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->Flags = IRP_MOUNT_COMPLETION | IRP_SYNCHRONOUS_PAGING_IO;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = IRP_MN_MOUNT_VOLUME;
    next->Parameters.MountVolume.Vpb = CurrentVpb(device);
    next->Parameters.MountVolume.DeviceObject = IoGetAttachedDevice(device);
    return CallAndWait(fileSystem, irp, &event, &iosb);
}

// Under the VPB lock.
PDEVICE_OBJECT TakeVolumeLocked(PDEVICE_OBJECT device) {
    PVPB vpb = device->Vpb;
    if (!vpb || !(vpb->Flags & VPB_MOUNTED) || !vpb->DeviceObject) return nullptr;
    PDEVICE_OBJECT volume = vpb->DeviceObject;
    Reference(volume);
    InterlockedIncrement(&volume->ReferenceCount);
    return volume;
}

} // namespace

PDEVICE_OBJECT TakeMountedVolume(PDEVICE_OBJECT device) {
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    PDEVICE_OBJECT volume = TakeVolumeLocked(device);
    IoReleaseVpbSpinLock(irql);
    return volume;
}

bool IsMountableDevice(PDEVICE_OBJECT device) {
    if (device->DeviceType != FILE_DEVICE_DISK && device->DeviceType != FILE_DEVICE_VIRTUAL_DISK) return false;
    return CurrentVpb(device) != nullptr;
}

NTSTATUS MountVolume(PDEVICE_OBJECT device, PDEVICE_OBJECT* volume) {
    *volume = TakeMountedVolume(device);
    if (*volume) return STATUS_SUCCESS;
    KeWaitForSingleObject(&device->DeviceLock, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_UNRECOGNIZED_VOLUME;
    if (IsDeletePending(device)) {
        // Deleted since the open looked at it: its deletion has dismounted what it found, so a mount now
        // would be left on a device whose driver has let go of it.
        status = STATUS_NO_SUCH_DEVICE;
    } else if ((*volume = TakeMountedVolume(device))) {
        status = STATUS_SUCCESS;
    } else {
        std::vector<PDEVICE_OBJECT> fileSystems;
        {
            Kernel& k = K();
            std::lock_guard<std::mutex> guard(k.FileSystemsLock);
            fileSystems = k.FileSystems;
            for (PDEVICE_OBJECT fs : fileSystems) Reference(fs);
        }
        for (PDEVICE_OBJECT fs : fileSystems) {
            if (status == STATUS_UNRECOGNIZED_VOLUME) {
                status = AskToMount(fs, device);
                if (NT_SUCCESS(status)) {
                    KIRQL irql;
                    IoAcquireVpbSpinLock(&irql);
                    device->Vpb->Flags |= VPB_MOUNTED;
                    *volume = TakeVolumeLocked(device);
                    IoReleaseVpbSpinLock(irql);
                    if (!*volume) status = STATUS_UNRECOGNIZED_VOLUME; // the file system named no volume
                }
            }
            Dereference(fs);
        }
    }
    KeSetEvent(&device->DeviceLock, IO_NO_INCREMENT, FALSE);
    return status;
}

bool IsRegisteredFileSystemVolume(PDEVICE_OBJECT volume) {
    PDRIVER_OBJECT driver = volume ? volume->DriverObject : nullptr;
    if (!driver) return false;
    Kernel& k = K();
    std::lock_guard<std::mutex> guard(k.FileSystemsLock);
    return std::any_of(k.FileSystems.begin(), k.FileSystems.end(),
                       [&](PDEVICE_OBJECT fs) { return fs->DriverObject == driver; });
}

} // namespace ntos

using namespace ntos;

extern "C" VOID IoAcquireVpbSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&K().VpbLock, Irql); }
extern "C" VOID IoReleaseVpbSpinLock(KIRQL Irql) { KeReleaseSpinLock(&K().VpbLock, Irql); }

extern "C" VOID IoRegisterFileSystem(PDEVICE_OBJECT DeviceObject) {
    Reference(DeviceObject);
    Kernel& k = K();
    std::lock_guard<std::mutex> guard(k.FileSystemsLock);
    // Low-priority file systems (RAW) stay behind every other one.
    auto at = k.FileSystems.end();
    if (!(DeviceObject->Flags & DO_LOW_PRIORITY_FILESYSTEM)) {
        at = std::find_if(k.FileSystems.begin(), k.FileSystems.end(),
                          [](PDEVICE_OBJECT fs) { return (fs->Flags & DO_LOW_PRIORITY_FILESYSTEM) != 0; });
    }
    k.FileSystems.insert(at, DeviceObject);
}

extern "C" VOID IoUnregisterFileSystem(PDEVICE_OBJECT DeviceObject) {
    Kernel& k = K();
    {
        std::lock_guard<std::mutex> guard(k.FileSystemsLock);
        auto it = std::find(k.FileSystems.begin(), k.FileSystems.end(), DeviceObject);
        if (it == k.FileSystems.end()) return;
        k.FileSystems.erase(it);
    }
    Dereference(DeviceObject);
}
