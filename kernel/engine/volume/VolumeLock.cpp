// Locking and dismounting the file system on a volume device before it goes.
#include "VolumeLock.h"

#include "DeviceExtensionHeader.h"
#include "TaggedReference.h"

namespace {

BOOLEAN RealFileSystemMounted(PDEVICE_OBJECT Device)
{
    if (!Device->Vpb) return FALSE;
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    PDEVICE_OBJECT fileSystem = (Device->Vpb->Flags & VPB_MOUNTED) ? Device->Vpb->DeviceObject : nullptr;
    IoReleaseVpbSpinLock(irql);
    return fileSystem && !IsRawFileSystemDevice(fileSystem);
}

NTSTATUS Control(HANDLE Handle, ULONG Code)
{
    IO_STATUS_BLOCK iosb{};
    return ZwFsControlFile(Handle, nullptr, nullptr, nullptr, &iosb, Code, nullptr, 0, nullptr, 0);
}

} // namespace

NTSTATUS DismountVolumeFileSystem(PCUNICODE_STRING Name, BOOLEAN NoLock)
{
    if (!Name) return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = GetDeviceObjectByName(Name, &device);
    if (!NT_SUCCESS(status)) return status;
    BOOLEAN mounted = RealFileSystemMounted(device);
    DereferenceObjectTagged(device);
    if (!mounted) return STATUS_SUCCESS;

    // Read and write is what the controls need; asking for delete access as well would make every open
    // handle that does not share delete turn even a forced dismount away.
    HANDLE handle = nullptr;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(Name), OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE,
                               nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    status = ZwCreateFile(&handle, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &attributes, &iosb, nullptr, 0,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(status)) return status;
    status = NoLock ? STATUS_SUCCESS : Control(handle, FSCTL_LOCK_VOLUME);
    if (NT_SUCCESS(status)) {
        status = Control(handle, FSCTL_DISMOUNT_VOLUME);
        if (NT_SUCCESS(status)) status = STATUS_SUCCESS;
        if (!NoLock) Control(handle, FSCTL_UNLOCK_VOLUME);
    }
    ZwClose(handle);
    return status;
}
