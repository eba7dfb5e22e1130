// Formatting a volume in service, under its file system's lock from the first byte written to the last.
#include "VolumeFormat.h"

#include "DeviceIoctl.h"
#include "FileAccess.h"
#include "FormatDispatch.h"
#include "FormatStore.h"
#include "ObjectNames.h"
#include "RootCompression.h"
#include "PartitionSearch.h"
#include "TaggedReference.h"
#include "VolumeControl.h"
#include "VolumeLifecycle.h"

#include <ntddstor.h>
#include <ntddvol.h>

namespace {

// Another open of the volume, or another lock, stands in the way: worth waiting for.
BOOLEAN IsLockContention(NTSTATUS Status) {
    return Status == STATUS_ACCESS_DENIED || Status == STATUS_SHARING_VIOLATION;
}

// Opens the volume named Name for reading and writing data, sharing all three ways (so that it is not
// turned away by other opens, which the lock then waits for), and takes FSCTL_LOCK_VOLUME on the handle.
NTSTATUS OpenAndLock(PCUNICODE_STRING Name, HANDLE* Handle) {
    HANDLE handle = nullptr;
    NTSTATUS status = OpenFileInSystem(
        Name, nullptr, FILE_OPEN, nullptr, nullptr, FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_NON_DIRECTORY_FILE, 0, 0, &handle, nullptr);
    if (!NT_SUCCESS(status)) return status;
    IO_STATUS_BLOCK iosb;
    status = ZwFsControlFile(handle, nullptr, nullptr, nullptr, &iosb, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0);
    if (!NT_SUCCESS(status)) {
        ZwClose(handle);
        return status;
    }
    *Handle = handle;
    return STATUS_SUCCESS;
}

// The lock with its retries; files closing get time to go. A volume still in use after the last attempt is
// STATUS_INVALID_DEVICE_STATE, as for an unmount: the file system's STATUS_ACCESS_DENIED would read as the
// caller's lack of rights.
NTSTATUS LockVolumeForFormat(PCUNICODE_STRING Name, HANDLE* Handle) {
    for (ULONG attempt = 1;; attempt++) {
        NTSTATUS status = OpenAndLock(Name, Handle);
        if (NT_SUCCESS(status) || !IsLockContention(status)) return status;
        if (attempt == FORMAT_LOCK_ATTEMPTS) return STATUS_INVALID_DEVICE_STATE;
        if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
            LARGE_INTEGER delay;
            delay.QuadPart = FORMAT_LOCK_RETRY_DELAY;
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
        }
    }
}

// The store is written only while the lock keeps every other open out; the old file system goes before
// the lock does, so that no open between them finds it over the new bytes.
NTSTATUS FormatUnderLock(VolumeObject* Volume, PCUNICODE_STRING Name, ULONG FileSystem, PCSTR Label, ULONGLONG Offset,
                         ULONGLONG Length) {
    HANDLE handle = nullptr;
    NTSTATUS status = LockVolumeForFormat(Name, &handle);
    if (!NT_SUCCESS(status)) return status;
    status = FormatStore(Volume->Store, 1, FileSystem, Label, Offset, Length);
    NTSTATUS dismounted = LockAndDismountVolume(handle, TRUE);
    ZwClose(handle);
    return NT_SUCCESS(status) ? dismounted : status;
}

// The walk over a disk's partitions: the request's options and file system, its label, and how many
// partitions got a numbered label so far.
struct PartitionFormat {
    ULONG Options;
    ULONG FileSystem;
    PCSTR Label;
    ULONG Count;
};

// Copies at most Room - 1 bytes of Text to Out and terminates it; the bytes written.
ULONG AppendText(PCHAR Out, ULONG Room, PCSTR Text) {
    ULONG written = 0;
    while (Text[written] && written + 1 < Room) {
        Out[written] = Text[written];
        written++;
    }
    Out[written] = 0;
    return written;
}

NTSTATUS FormatVolumeCallback(VolumeObject* Volume, ULONG_PTR Value, ULONG, ULONG, PDEVICE_OBJECT Device,
                              PCUNICODE_STRING, PCUNICODE_STRING, LONGLONG StartingOffset, LONGLONG Length) {
    auto* walk = reinterpret_cast<PartitionFormat*>(Value);
    PCSTR label = walk->Label;
    CHAR numbered[NUMBERED_LABEL_LENGTH];
    if (walk->Options & FORMAT_OPTION_NUMBER_LABELS) {
        walk->Count++;
        BuildNumberedLabel(walk->Label, walk->Count, numbered);
        label = numbered;
    }
    return FormatVolume(Volume, Device, walk->Options, walk->FileSystem, label, static_cast<ULONGLONG>(StartingOffset),
                        static_cast<ULONGLONG>(Length));
}

NTSTATUS FormatDiskPartitions(VolumeObject* Volume, ULONG Partition, ULONG Options, ULONG FileSystem, PCSTR Label) {
    if (!Volume->Device) return STATUS_INVALID_DEVICE_STATE;
    if (Partition == MEMV_ALL_PARTITIONS) {
        PartitionFormat walk{Options, FileSystem, Label, 0};
        return ForEachDiskVolume(Volume, FormatVolumeCallback, reinterpret_cast<ULONG_PTR>(&walk));
    }
    STORAGE_DEVICE_NUMBER disk{};
    NTSTATUS status = GetStorageDeviceNumber(Volume->Device, &disk);
    if (!NT_SUCCESS(status)) return status;
    PDEVICE_OBJECT device = nullptr;
    PartitionRecord partition{};
    status = FindPartitionVolume(disk.DeviceNumber, Partition ? Partition : MEMV_ALL_PARTITIONS, ANY_NUMBER, &device,
                                 &partition);
    if (!NT_SUCCESS(status)) return status;
    status = FormatVolume(Volume, device, Options, FileSystem, Label, static_cast<ULONGLONG>(partition.StartingOffset),
                          static_cast<ULONGLONG>(partition.Length));
    DereferenceObjectTagged(device);
    return status;
}

} // namespace

VOID BuildNumberedLabel(PCSTR Label, ULONG Number, PCHAR Out) {
    // Requests carry an empty label when they give none.
    ULONG length = AppendText(Out, NUMBERED_LABEL_LENGTH, Label && Label[0] ? Label : "Volume");
    CHAR digits[11];
    ULONG count = 0;
    do {
        digits[count++] = static_cast<CHAR>('0' + Number % 10);
        Number /= 10;
    } while (Number);
    if (length + 1 < NUMBERED_LABEL_LENGTH) Out[length++] = ' ';
    while (count && length + 1 < NUMBERED_LABEL_LENGTH) Out[length++] = digits[--count];
    Out[length] = 0;
}

NTSTATUS FormatVolume(VolumeObject* Volume, PDEVICE_OBJECT Device, ULONG Options, ULONG FileSystem, PCSTR Label,
                      ULONGLONG Offset, ULONGLONG Length) {
    PAGED_CODE();
    if (!Volume || !Volume->Store) return STATUS_INVALID_PARAMETER;
    // A format the formatter would refuse touches nothing: neither the store nor the file system on it.
    NTSTATUS status = CheckStoreFormat(Volume->Store, FileSystem, Label, Offset, Length);
    if (!NT_SUCCESS(status)) return status;
    OwnedUnicodeString* queried = nullptr;
    PCUNICODE_STRING name = nullptr;
    if (Device) {
        NTSTATUS named = QueryObjectName(Device, &queried);
        if (!NT_SUCCESS(named)) return named;
        name = &queried->String;
    } else {
        if (!Volume->Device || !Volume->DeviceName) return STATUS_INVALID_DEVICE_STATE;
        Device = Volume->Device;
        name = &Volume->DeviceName->String;
    }
    // The device must be answering before anything else is asked of it.
    status = SendDeviceIoctl(Device, 0, IOCTL_VOLUME_ONLINE, nullptr, 0, nullptr, 0, nullptr);
    if (NT_SUCCESS(status)) status = FormatUnderLock(Volume, name, FileSystem, Label, Offset, Length);
    if (NT_SUCCESS(status) && (Options & FORMAT_OPTION_COMPRESS) && RootCompressionApplies(FileSystem))
        CompressVolumeRoot(name);
    FreeOwnedString(&queried);
    return status;
}

NTSTATUS FormatVolumeByHandle(VolumeObject* Volume, ULONG Partition, ULONG Options, ULONG FileSystem, PCSTR Label) {
    PAGED_CODE();
    if (!Volume || !IsFileSystemWordValid(FileSystem)) return STATUS_INVALID_PARAMETER;
    if (VolumeHasFlags(Volume, VOLUME_FLAG_READ_ONLY)) return STATUS_MEDIA_WRITE_PROTECTED;
    if (!VolumeHasFlags(Volume, VOLUME_FLAG_ONLINE)) return STATUS_INVALID_DEVICE_STATE;
    if (VolumeHasFlags(Volume, VOLUME_FLAG_DISK_MODE))
        return FormatDiskPartitions(Volume, Partition, Options, FileSystem, Label);
    return FormatVolume(Volume, nullptr, Options, FileSystem, Label, 0, 0);
}
