// The boot auto-mount of the stored disks.
#include "BootAutoMount.h"

#include "DiskBusInterface.h"
#include "EngineState.h"
#include "InterfaceArrival.h"
#include "LibraryState.h"
#include "OwnedUnicodeString.h"
#include "PoolTags.h"
#include "ProcessCreationHold.h"
#include "RegistryHelpers.h"
#include "StoreOpen.h"
#include "StoredDiskRecords.h"
#include "StoredDiskSetup.h"
#include "VolumeLifecycle.h"

#include <ntddk.h>

namespace {

constexpr ULONG kMaximumBootVolumes = 26;
// How long a disk-mode record waits for the disk bus's interface (once per boot).
constexpr LONGLONG kBusWait = 10LL * 10000000LL;

struct BootEntry {
    const AutoVolumeRecord* Record;
    VolumeStore* Store;
};

// Whether the disk bus's interface is there, waited for at most kBusWait the first time a disk-mode record
// asks; later records get the same answer at once.
struct BusPresence {
    BOOLEAN Known;
    BOOLEAN Present;
};

BOOLEAN DiskBusPresent(BusPresence* Bus) {
    if (Bus->Known) return Bus->Present;
    Bus->Known = TRUE;
    InterfaceArrivalWait wait{};
    KeInitializeEvent(&wait.Event, NotificationEvent, FALSE);
    PVOID entry = nullptr;
    NTSTATUS status = IoRegisterPlugPlayNotification(
        EventCategoryDeviceInterfaceChange, PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
        const_cast<GUID*>(&GUID_DEVINTERFACE_DISKBUS), DriverObject, InterfaceArrivalCallback, &wait, &entry);
    if (!NT_SUCCESS(status)) return FALSE;
    LARGE_INTEGER timeout;
    timeout.QuadPart = -kBusWait;
    KeWaitForSingleObject(&wait.Event, Executive, KernelMode, FALSE, &timeout);
    IoUnregisterPlugPlayNotificationEx(entry);
    Bus->Present = wait.Arrived;
    return Bus->Present;
}

// The engine's "UserAccess" option (REG_DWORD under Options): non-zero opens the stored disks made at boot
// to every user's control, as the managers' option of the same name lets users without administrator
// rights control them. Missing: only the record's own MEMV_MOUNT_ALL_USERS does.
BOOLEAN UserAccessOption() {
    if (!OptionsKey) return FALSE;
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"UserAccess");
    ULONG value = 0;
    return NT_SUCCESS(QueryRegistryFixedValue(OptionsKey, &name, REG_DWORD, &value, sizeof(value))) && value != 0;
}

// A stored image path names the file itself: a reparse point (a link or junction swapped in after the
// definition was stored) is refused rather than followed.
NTSTATUS RefuseReparsePoint(PCUNICODE_STRING Path) {
    HANDLE file = nullptr;
    NTSTATUS status = OpenImagePath(Path, FILE_OPEN, FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, &file);
    if (!NT_SUCCESS(status)) return status;
    FILE_BASIC_INFORMATION basic{};
    IO_STATUS_BLOCK iosb{};
    status = ZwQueryInformationFile(file, &iosb, &basic, sizeof(basic), FileBasicInformation);
    ZwClose(file);
    if (!NT_SUCCESS(status)) return status;
    return (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? STATUS_REPARSE_POINT_NOT_RESOLVED : STATUS_SUCCESS;
}

// The variable parts behind a record's fixed part.
const UCHAR* RecordLabel(const AutoVolumeRecord* Record) { return reinterpret_cast<const UCHAR*>(Record + 1); }
const UCHAR* RecordPath(const AutoVolumeRecord* Record, const AutoVolumeRecord& Fixed) {
    return RecordLabel(Record) + Fixed.LabelLength;
}

NTSTATUS CopyRecordLabel(const AutoVolumeRecord* Record, const AutoVolumeRecord& Fixed, PCHAR* Label) {
    *Label = static_cast<PCHAR>(PoolAllocateRoutine(Fixed.LabelLength + 1u, TAG_GENERAL, PagedPool));
    if (!*Label) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(*Label, RecordLabel(Record), Fixed.LabelLength);
    (*Label)[Fixed.LabelLength] = 0;
    return STATUS_SUCCESS;
}

// The file system, FAT32 falling back to FAT12/16 on a volume too small for it. Only a failed fallback
// fails the volume; another file system that cannot be written leaves it unformatted.
NTSTATUS FormatBootVolume(VolumeObject* Volume, const AutoVolumeRecord* Record, const AutoVolumeRecord& Fixed) {
    BOOLEAN compress = Fixed.FileSystem == FILE_SYSTEM_NTFS && (Fixed.MountFlags & MEMV_MOUNT_COMPRESS);
    PCHAR label = nullptr;
    NTSTATUS status = CopyRecordLabel(Record, Fixed, &label);
    if (!NT_SUCCESS(status)) return status;
    status = FormatStoredDisk(Volume, Fixed.FileSystem, compress, label);
    if (!NT_SUCCESS(status) && Fixed.FileSystem == FILE_SYSTEM_FAT32) {
        status = FormatStoredDisk(Volume, FILE_SYSTEM_FAT, FALSE, label);
    } else {
        status = STATUS_SUCCESS;
    }
    PVOID block = label;
    PoolFreeRoutine(&block);
    return status;
}

// Each whole folder entry behind the path: a u16 byte length, then that many bytes of UTF-16.
VOID CreateBootFolders(VolumeObject* Volume, const AutoVolumeRecord* Record, const AutoVolumeRecord& Fixed) {
    const UCHAR* entry = RecordPath(Record, Fixed) + Fixed.PathLength;
    ULONG left = Fixed.FoldersLength;
    while (left >= sizeof(USHORT)) {
        USHORT length;
        RtlCopyMemory(&length, entry, sizeof(length));
        if ((length & 1) || length > left - sizeof(USHORT)) break;
        OwnedUnicodeString* folder = nullptr;
        if (NT_SUCCESS(AllocateOwnedString(length + sizeof(WCHAR), &folder))) {
            RtlCopyMemory(OwnedCharacters(folder), entry + sizeof(USHORT), length);
            OwnedCharacters(folder)[length / sizeof(WCHAR)] = 0;
            folder->String.Length = length;
            if (length) CreateStoredDiskFolder(Volume, &folder->String);
            FreeOwnedString(&folder);
        }
        entry += sizeof(USHORT) + length;
        left -= sizeof(USHORT) + length;
    }
}

// The steps after the volume's creation; a failure is the volume's.
NTSTATUS SetUpBootVolume(VolumeObject* Volume, const AutoVolumeRecord* Record, const AutoVolumeRecord& Fixed,
                         BOOLEAN Format) {
    NTSTATUS status = STATUS_SUCCESS;
    if (Format) status = FormatBootVolume(Volume, Record, Fixed);
    if (NT_SUCCESS(status) && Fixed.Properties) InterlockedOr(&Volume->Properties, static_cast<LONG>(Fixed.Properties));
    if (NT_SUCCESS(status) && Fixed.DriveLetter) {
        // The record is packed: its letters are copied out before they are handed on.
        USHORT additional[MEMV_MAX_ADDITIONAL_LETTERS];
        UCHAR count = Fixed.AdditionalLetterCount;
        if (count > MEMV_MAX_ADDITIONAL_LETTERS) count = MEMV_MAX_ADDITIONAL_LETTERS;
        for (UCHAR i = 0; i < count; i++) additional[i] = Fixed.AdditionalLetters[i];
        status = GiveStoredDiskLetter(Volume, Fixed.DriveLetter, additional, count);
    }
    if (!NT_SUCCESS(status)) return status;
    if (Fixed.MountFlags & MEMV_MOUNT_COMPRESS) CompressStoredDiskRoot(Volume);
    CreateBootFolders(Volume, Record, Fixed);

    // Timed saves belong to RAM disks loaded from an image they can be saved back into.
    BOOLEAN withImage = Fixed.PathLength && (Fixed.MountFlags & MEMV_MOUNT_MEMORY) && Volume->Store &&
                        (Volume->Store->ImageFileObject || Volume->Store->ImagePath);
    if (withImage && VolumeHasFlags(Volume, VOLUME_FLAG_MEMORY)) {
        SetStoredDiskAutosave(Volume, Fixed.AutoflushPeriod != 0, Fixed.AutoflushPeriod, Fixed.AutoflushFlags);
    }
    return STATUS_SUCCESS;
}

// Walks the packed records: the next one's address, or NULL past the end or at a record that does not fit.
const AutoVolumeRecord* NextRecord(const UCHAR* Block, ULONG Length, ULONG* Offset) {
    if (*Offset >= Length) return nullptr;
    auto* record = reinterpret_cast<const AutoVolumeRecord*>(Block + *Offset);
    ULONG size = AutoVolumeRecordSize(record, Length - *Offset);
    if (!size) return nullptr;
    *Offset += size;
    return record;
}

} // namespace

NTSTATUS OpenAutoVolumeStore(const AutoVolumeRecord* Record, VolumeStore** Store) {
    PAGED_CODE();
    AutoVolumeRecord fixed;
    RtlCopyMemory(&fixed, Record, sizeof(fixed));
    OwnedUnicodeString* path = nullptr;
    if (fixed.PathLength) {
        if (!NT_SUCCESS(AllocateOwnedString(fixed.PathLength + sizeof(WCHAR), &path)))
            return STATUS_INSUFFICIENT_RESOURCES;
        RtlCopyMemory(OwnedCharacters(path), RecordPath(Record, fixed), fixed.PathLength);
        OwnedCharacters(path)[fixed.PathLength / sizeof(WCHAR)] = 0;
        path->String.Length = fixed.PathLength;
    }
    NTSTATUS status = path ? RefuseReparsePoint(&path->String) : STATUS_SUCCESS;
    if (NT_SUCCESS(status)) {
        BOOLEAN memory = (fixed.MountFlags & MEMV_MOUNT_MEMORY) != 0;
        ULONG imageStatus = IMAGE_STATUS_UNKNOWN;
        status = OpenStore(fixed.MountFlags, memory ? fixed.NumaNodeIndex : 0, memory ? fixed.VolumeSize : 0,
                           path ? &path->String : nullptr, Store, &imageStatus);
    }
    FreeOwnedString(&path);
    return status;
}

NTSTATUS CreateAutoVolume(const AutoVolumeRecord* Record, VolumeStore* Store, BOOLEAN OpenToUsers,
                          VolumeObject** Volume, BOOLEAN* StoreTaken) {
    PAGED_CODE();
    *Volume = nullptr;
    *StoreTaken = FALSE;
    AutoVolumeRecord fixed;
    RtlCopyMemory(&fixed, Record, sizeof(fixed));
    // A disk loaded from its image keeps what the image holds: formatting it would hand an empty file system
    // to the next save of the image.
    BOOLEAN format = fixed.FileSystem != 0 && fixed.PathLength == 0;
    ULONG mountFlags = fixed.MountFlags & ~MEMV_MOUNT_AUTO_DISABLED;
    if (format) mountFlags |= MEMV_MOUNT_DISK_INITIALIZE;

    VolumeObject* volume = nullptr;
    NTSTATUS status = CreateVolumeFromStore(Store, mountFlags, &volume);
    if (!NT_SUCCESS(status)) return status;
    *StoreTaken = TRUE;
    // Held for the setup: an administrator may unmount the new volume meanwhile.
    BOOLEAN held = ReferenceVolume(volume);
    if (OpenToUsers) InterlockedExchange(&volume->OpenToUserControl, 1);
    status = held ? SetUpBootVolume(volume, Record, fixed, format) : STATUS_DELETE_PENDING;
    if (!NT_SUCCESS(status)) {
        // The volume keeps its store and destroys it, wiped, only once nothing reads or writes it any more.
        RequestVolumeRemoval(volume, TRUE, TRUE);
        if (held) DereferenceVolume(volume);
        return status;
    }
    if (held) DereferenceVolume(volume);
    *Volume = volume;
    return STATUS_SUCCESS;
}

VOID RunBootAutoMount(PVOID) {
    PAGED_CODE();
    NTSTATUS hold = BeginProcessCreationHold();
    PVOID block = nullptr;
    ULONG length = 0, count = 0;
    NTSTATUS status = ReadAutoVolumeRecords(&block, &length, &count);
    BootEntry entries[kMaximumBootVolumes] = {};
    ULONG opened = 0;
    if (NT_SUCCESS(status)) {
        BusPresence bus{};
        ULONG offset = 0;
        for (ULONG i = 0; i < count && i < kMaximumBootVolumes; i++) {
            const AutoVolumeRecord* record = NextRecord(static_cast<const UCHAR*>(block), length, &offset);
            if (!record) break;
            AutoVolumeRecord fixed;
            RtlCopyMemory(&fixed, record, sizeof(fixed));
            if (fixed.MountFlags & MEMV_MOUNT_AUTO_DISABLED) continue;
            if ((fixed.MountFlags & MEMV_MOUNT_DISK_MODE) && !DiskBusPresent(&bus)) continue;
            VolumeStore* store = nullptr;
            if (NT_SUCCESS(OpenAutoVolumeStore(record, &store))) entries[opened++] = {record, store};
        }
    }
    // Set in every case, also when nothing could be read.
    ReleaseProcessCreationHold();

    BOOLEAN openToUsers = UserAccessOption();
    for (ULONG i = 0; i < opened; i++) {
        AutoVolumeRecord fixed;
        RtlCopyMemory(&fixed, entries[i].Record, sizeof(fixed));
        VolumeObject* volume = nullptr;
        BOOLEAN taken = FALSE;
        BOOLEAN open = openToUsers || (fixed.MountFlags & MEMV_MOUNT_ALL_USERS) != 0;
        if (!NT_SUCCESS(CreateAutoVolume(entries[i].Record, entries[i].Store, open, &volume, &taken)) && !taken) {
            DestroyStore(&entries[i].Store, TRUE);
        }
    }
    if (block) PoolFreeRoutine(&block);
    if (NT_SUCCESS(hold)) EndProcessCreationHold();
}
