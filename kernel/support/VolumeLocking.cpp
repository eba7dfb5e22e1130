// File-system controls by name, and locking, dismounting and wiping a volume.
#include "DeviceExtensionHeader.h"
#include "FileAccess.h"
#include "PoolTags.h"
#include "TaggedReference.h"
#include "VolumeControl.h"

namespace {

NTSTATUS FsControl(HANDLE Handle, ULONG Code, PVOID Input = nullptr, ULONG InputLength = 0) {
    IO_STATUS_BLOCK iosb;
    return ZwFsControlFile(Handle, nullptr, nullptr, nullptr, &iosb, Code, Input, InputLength, nullptr, 0);
}

// Whether a file system is mounted on the volume of an open handle.
NTSTATUS HandleVolumeMounted(HANDLE Handle, BOOLEAN* Mounted) {
    PVOID object;
    NTSTATUS status = ReferenceObjectByHandleTagged(Handle, 0, *IoFileObjectType, KernelMode, &object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    *Mounted = IsFileSystemMounted(static_cast<PFILE_OBJECT>(object)->DeviceObject);
    DereferenceObjectTagged(object);
    return STATUS_SUCCESS;
}

// Lock (unless held already), dismount, unlock (unless held already; its status does not matter).
NTSTATUS DismountUnderLock(HANDLE Handle, BOOLEAN AlreadyLocked) {
    if (!AlreadyLocked) {
        NTSTATUS locked = FsControl(Handle, FSCTL_LOCK_VOLUME);
        if (!NT_SUCCESS(locked)) return locked;
    }
    NTSTATUS status = FsControl(Handle, FSCTL_DISMOUNT_VOLUME);
    if (!AlreadyLocked) FsControl(Handle, FSCTL_UNLOCK_VOLUME);
    return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

} // namespace

NTSTATUS SendFsControl(PCUNICODE_STRING Path, ULONG FsControlCode, PVOID InputBuffer, ULONG InputLength) {
    PAGED_CODE();
    if (!Path) return STATUS_INVALID_PARAMETER;
    HANDLE handle = nullptr;
    NTSTATUS status = OpenFileByName(Path, nullptr, TRUE, FILE_SHARE_READ | FILE_SHARE_WRITE, &handle, nullptr);
    if (status == STATUS_FILE_IS_A_DIRECTORY) {
        status = OpenFileInSystem(Path, nullptr, FILE_OPEN, nullptr, nullptr, FILE_ALL_ACCESS,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_DIRECTORY_FILE, 0, 0, &handle, nullptr);
    }
    if (!NT_SUCCESS(status)) return status;
    if (InputLength && !InputBuffer)
        status = STATUS_INVALID_PARAMETER;
    else
        status = FsControl(handle, FsControlCode, InputBuffer, InputLength);
    ZwClose(handle);
    return status;
}

NTSTATUS LockAndDismountVolume(HANDLE Volume, BOOLEAN AlreadyLocked) {
    if (!Volume) return STATUS_INVALID_PARAMETER;
    BOOLEAN mounted = FALSE;
    NTSTATUS status = HandleVolumeMounted(Volume, &mounted);
    if (!NT_SUCCESS(status)) return status;
    if (!mounted) return STATUS_SUCCESS;
    return DismountUnderLock(Volume, AlreadyLocked);
}

NTSTATUS LockMountedVolume(PCUNICODE_STRING VolumeName, BOOLEAN NoLock) {
    PAGED_CODE();
    if (!VolumeName) return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = GetDeviceObjectByName(VolumeName, &device);
    if (!NT_SUCCESS(status)) return status;
    if (IsFileSystemMounted(device)) {
        // Read and write data are all the controls need. All access would include delete, and any open
        // handle that does not share delete would then turn even a forced dismount away; sharing delete
        // lets it past handles opened with delete access (all access included).
        HANDLE handle = nullptr;
        status = OpenFileInSystem(
            VolumeName, nullptr, FILE_OPEN, nullptr, nullptr, FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_NON_DIRECTORY_FILE, 0, 0, &handle, nullptr);
        if (NT_SUCCESS(status)) {
            BOOLEAN mounted = FALSE;
            status = HandleVolumeMounted(handle, &mounted);
            if (NT_SUCCESS(status) && mounted) status = DismountUnderLock(handle, NoLock);
            ZwClose(handle);
        }
    }
    DereferenceObjectTagged(device);
    return status;
}

NTSTATUS WipeVolumeFirstCluster(HANDLE Volume, BOOLEAN LockFirst) {
    PAGED_CODE();
    if (!Volume) return STATUS_INVALID_PARAMETER;
    ULONG size = 128;
    PVOID info = nullptr;
    NTSTATUS status;
    IO_STATUS_BLOCK iosb;
    for (;;) {
        info = PoolAllocateRoutine(size, TAG_QUERY_BUFFER, NonPagedPoolNx);
        if (!info) return STATUS_INSUFFICIENT_RESOURCES;
        status = ZwQueryVolumeInformationFile(Volume, &iosb, info, size, FileFsSizeInformation);
        if (status != STATUS_BUFFER_OVERFLOW) break;
        PoolFreeRoutine(&info);
        size *= 2;
    }
    auto* fs = static_cast<PFILE_FS_SIZE_INFORMATION>(info);
    ULONGLONG cluster = (ULONGLONG)fs->SectorsPerAllocationUnit * fs->BytesPerSector;
    PoolFreeRoutine(&info);
    if (!NT_SUCCESS(status)) return status;
    // A cluster the volume cannot have (0, or beyond one transfer) is a bad answer, not a wipe.
    if (!cluster || cluster > 0x80000000ull) return STATUS_DEVICE_DATA_ERROR;
    PVOID zeroes = PoolAllocateRoutine(cluster, TAG_GENERAL, PagedPool);
    if (!zeroes) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(zeroes, (SIZE_T)cluster);
    status = LockFirst ? FsControl(Volume, FSCTL_LOCK_VOLUME) : STATUS_SUCCESS;
    if (NT_SUCCESS(status)) {
        LARGE_INTEGER start{};
        status = ZwWriteFile(Volume, nullptr, nullptr, nullptr, &iosb, zeroes, (ULONG)cluster, &start, nullptr);
    }
    PoolFreeRoutine(&zeroes);
    if (!NT_SUCCESS(status)) return status;
    return LockAndDismountVolume(Volume, TRUE);
}
