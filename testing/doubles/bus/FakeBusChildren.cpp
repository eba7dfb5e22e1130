// The double's child disks. A child is one named disk device that answers what the engine sends a bus
// disk's stack (device number, layouts, cache settings, sector reads and writes through the engine's
// callbacks); each MBR partition of a type Windows mounts becomes one partition volume device with a
// volume interface, answering the volume requests the engine and the mount manager send, its sectors
// offset by the partition's start. Removal takes them all away at once.
#include "FakeBusChildren.h"

#include <mountdev.h>
#include <ntdddisk.h>
#include <ntddstor.h>
#include <ntddvol.h>

// The engine's callbacks. InitializeChildren zeroes them, so each can be null and each use checks
// first: Transfer answers STATUS_DEVICE_NOT_READY without Read or Write, CreateChild skips the
// Notify, and RemoveChild removes without asking Query.
DISKBUS_ENGINE_CALLBACKS g_Engine;
// Switches read at the moment of use: CreateStatus, LayoutStatus, CacheStatus, IoCapableFailures
// and Arrival. All zero after InitializeChildren.
FakeBusDiskOptions g_DiskOptions;

// Sets the IRP's status and byte count, completes it without a priority boost and hands the status
// back so callers can return it directly; the IRP must not be touched afterwards.
NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

namespace {

// Size of the child table; a create while all eight slots are used fails with
// STATUS_INSUFFICIENT_RESOURCES.
constexpr ULONG kMaxChildren = 8;
constexpr ULONG kMbrEntries = 4;
// The partition table is always read and written as one 512-byte block at offset 0, and
// CreateChild requires SectorSize to be a multiple of it.
constexpr ULONG kSector = 512;
// Kinds start at 1, so a zeroed or foreign extension matches neither and DispatchChildRequest
// declines the device.
constexpr ULONG kKindDisk = 1;
constexpr ULONG kKindVolume = 2;

struct Partition {
    PDEVICE_OBJECT Device;
    ULONG Number;
    UCHAR Type;
    ULONGLONG Start;
    ULONGLONG Length;
    // -1 fails every IOCTL_VOLUME_IS_IO_CAPABLE; n > 0 fails the next n, counted down with an
    // interlocked decrement because requests may race.
    volatile LONG IoCapableFailures;
    UNICODE_STRING Link;
    // TRUE while the volume interface is registered but not yet enabled; ReleaseArrivals enables
    // it, and DropPartitions skips disabling it.
    BOOLEAN Held;
    // Backs the device name for the volume's whole life, because IOCTL_MOUNTDEV_QUERY_DEVICE_NAME
    // reads it; the longest name, with two ten-digit numbers, takes 43 of the 48 WCHARs including
    // the terminator.
    WCHAR Name[48];
};

// One slot of g_Children. Context is the engine's key, looked up by FindChild; Input keeps the
// create request (sector size, disk size, geometry); Signature holds what the last successful
// Rescan read.
struct Child {
    BOOLEAN Used;
    PDEVICE_OBJECT Disk;
    ULONGLONG Context;
    ULONG Number;
    ULONG Signature;
    DISKBUS_CREATE_DISK_INPUT Input;
    Partition Parts[kMbrEntries];
};

// Lives in each device's extension; Owner points into g_Children and Part indexes Owner->Parts (0
// and unused for the disk itself).
struct Extension {
    ULONG Kind;
    Child* Owner;
    ULONG Part;
};

PDRIVER_OBJECT g_Driver;
// Guards g_Children and g_Counts, always taken through TableLock.
KMUTEX g_Lock;
Child g_Children[kMaxChildren];
FakeBusDisks g_Counts;

// Waits without timeout and releases in the destructor, so every early return inside a locked
// scope unlocks.
struct TableLock {
    TableLock() { KeWaitForSingleObject(&g_Lock, Executive, KernelMode, FALSE, nullptr); }
    ~TableLock() { KeReleaseMutex(&g_Lock, FALSE); }
};

// "<Prefix><A>" or "<Prefix><A>_<B>".
VOID BuildName(PWCHAR Out, const char16_t* Prefix, ULONG A, ULONG B, BOOLEAN WithB) {
    // The caller's buffer must fit the result. Example: prefix "\Device\FakeBusVolume", A 3, B 2
    // gives "\Device\FakeBusVolume3_2".
    ULONG at = 0;
    while (*Prefix) Out[at++] = *Prefix++;
    auto number = [&](ULONG value) {
        WCHAR digits[10];
        ULONG count = 0;
        // Digits are gathered lowest first and written back reversed; the do-while makes 0 produce
        // "0". For 107 the digits are 7, 0, 1 and come out as 1, 0, 7; ten places fit the largest
        // ULONG.
        do {
            digits[count++] = static_cast<WCHAR>(u'0' + value % 10);
            value /= 10;
        } while (value);
        while (count) Out[at++] = digits[--count];
    };
    number(A);
    if (WithB) {
        Out[at++] = u'_';
        number(B);
    }
    Out[at] = 0;
}

// The callback's own status and the status in the IO_STATUS_BLOCK must both succeed; only then is
// Moved the reported byte count, otherwise 0.
NTSTATUS Transfer(Child* Owner, BOOLEAN Write, ULONGLONG Offset, ULONG Length, PVOID Buffer, ULONG_PTR* Moved) {
    DISKBUS_TRANSFER_ROUTINE routine = Write ? g_Engine.Write : g_Engine.Read;
    if (!routine) return STATUS_DEVICE_NOT_READY;
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = routine(Owner->Context, Offset, Length, Buffer, &iosb);
    if (NT_SUCCESS(status)) status = iosb.Status;
    *Moved = NT_SUCCESS(status) ? static_cast<ULONG>(iosb.Information) : 0;
    return status;
}

// Decides which MBR entries get a volume in Rescan and which are marked recognized in GetLayout.
BOOLEAN IsBasicType(UCHAR Type) {
    static const UCHAR kTypes[] = {0x01, 0x04, 0x06, 0x07, 0x0B, 0x0C, 0x0E, 0xEF};
    for (UCHAR type : kTypes) {
        if (type == Type) return TRUE;
    }
    return Type >= 0x27 && Type <= 0x2D;
}

ULONG ReadLe32(const UCHAR* Bytes) {
    // The top byte is widened before the shift so that a byte of 0x80 or more is not shifted into
    // the sign bit of an int.
    return Bytes[0] | (Bytes[1] << 8) | (Bytes[2] << 16) | (static_cast<ULONG>(Bytes[3]) << 24);
}
VOID WriteLe32(PUCHAR Bytes, ULONG Value) {
    for (int i = 0; i < 4; i++) Bytes[i] = static_cast<UCHAR>(Value >> (8 * i));
}

// Called with the table lock held. Each present volume's interface is turned off unless it was
// never turned on, its link string freed, its device deleted and its slot reset, so Device is null
// again.
VOID DropPartitions(Child* Owner) {
    for (Partition& part : Owner->Parts) {
        if (!part.Device) continue;
        if (part.Link.Buffer) {
            if (!part.Held) IoSetDeviceInterfaceState(&part.Link, FALSE);
            RtlFreeUnicodeString(&part.Link);
        }
        IoDeleteDevice(part.Device);
        g_Counts.Volumes--;
        part = {};
    }
}

// On IoCreateDevice failure the slot stays empty and no volume exists. The volume is counted as
// soon as its device exists; if interface registration fails it stays without an interface and
// Link stays empty.
VOID AddPartition(Child* Owner, ULONG Index, UCHAR Type, ULONGLONG Start, ULONGLONG Length) {
    Partition& part = Owner->Parts[Index];
    part = {};
    BuildName(part.Name, u"\\Device\\FakeBusVolume", Owner->Number, Index + 1, TRUE);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, part.Name);
    if (!NT_SUCCESS(IoCreateDevice(g_Driver, sizeof(Extension), &name, FILE_DEVICE_DISK, 0, FALSE, &part.Device))) {
        part.Device = nullptr;
        return;
    }
    *static_cast<Extension*>(part.Device->DeviceExtension) = {kKindVolume, Owner, Index};
    part.Device->Flags |= DO_DIRECT_IO;
    part.Device->SectorSize = Owner->Input.SectorSize;
    part.Device->Flags &= ~DO_DEVICE_INITIALIZING;
    part.Number = Index + 1;
    part.Type = Type;
    part.Start = Start;
    part.Length = Length;
    // Copied at creation, so later changes to the option reach only volumes created afterwards.
    part.IoCapableFailures = static_cast<LONG>(g_DiskOptions.IoCapableFailures);
    g_Counts.Volumes++;
    if (!NT_SUCCESS(IoRegisterDeviceInterface(part.Device, &GUID_DEVINTERFACE_VOLUME, nullptr, &part.Link))) return;
    // Any Arrival other than FAKEBUS_ARRIVAL_AT_ONCE keeps the interface off until
    // ReleaseArrivals.
    part.Held = g_DiskOptions.Arrival != FAKEBUS_ARRIVAL_AT_ONCE;
    if (!part.Held) IoSetDeviceInterfaceState(&part.Link, TRUE);
}

// The partition manager's part: the table read again, a volume for each partition Windows mounts.
VOID Rescan(Child* Owner) {
    // Old volumes go first, so a failed read, a short read or a missing 0x55 0xAA end leaves the
    // disk with no volumes and Signature unchanged.
    DropPartitions(Owner);
    UCHAR sector[kSector];
    ULONG_PTR moved = 0;
    if (!NT_SUCCESS(Transfer(Owner, FALSE, 0, kSector, sector, &moved)) || moved != kSector) return;
    if (sector[510] != 0x55 || sector[511] != 0xAA) return;
    // MBR layout: disk signature at byte 440, four 16-byte entries from byte 446, each with its
    // type at byte 4, first sector at 8 and sector count at 12.
    Owner->Signature = ReadLe32(sector + 440);
    for (ULONG i = 0; i < kMbrEntries; i++) {
        const UCHAR* entry = sector + 446 + i * 16;
        if (!IsBasicType(entry[4])) continue;
        // Example with SectorSize 512: first sector 2048 and count 4096 give Start 1048576 and
        // Length 2097152. Volume numbers follow the entry index, so a sole basic entry in the
        // third slot becomes "_3".
        ULONGLONG start = static_cast<ULONGLONG>(ReadLe32(entry + 8)) * Owner->Input.SectorSize;
        ULONGLONG length = static_cast<ULONGLONG>(ReadLe32(entry + 12)) * Owner->Input.SectorSize;
        AddPartition(Owner, i, entry[4], start, length);
    }
}

NTSTATUS SetLayout(Child* Owner, PVOID Buffer, ULONG Length) {
    // A nonzero LayoutStatus is returned without writing anything.
    if (g_DiskOptions.LayoutStatus) return g_DiskOptions.LayoutStatus;
    auto* layout = static_cast<PDRIVE_LAYOUT_INFORMATION_EX>(Buffer);
    // The header and PartitionCount entries must all fit in the input, and at most four MBR
    // entries are accepted.
    if (Length < FIELD_OFFSET(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) ||
        layout->PartitionStyle != PARTITION_STYLE_MBR || layout->PartitionCount > kMbrEntries ||
        Length < FIELD_OFFSET(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) +
                     layout->PartitionCount * sizeof(PARTITION_INFORMATION_EX))
        return STATUS_INVALID_PARAMETER;
    // Starts from zeros, so entries not given or marked unused stay empty; entry i of the request
    // always lands in slot i.
    UCHAR sector[kSector] = {};
    ULONG unit = Owner->Input.SectorSize;
    WriteLe32(sector + 440, layout->Mbr.Signature);
    for (ULONG i = 0; i < layout->PartitionCount; i++) {
        const PARTITION_INFORMATION_EX& p = layout->PartitionEntry[i];
        PUCHAR entry = sector + 446 + i * 16;
        if (p.Mbr.PartitionType == PARTITION_ENTRY_UNUSED) continue;
        entry[0] = p.Mbr.BootIndicator ? 0x80 : 0;
        entry[1] = entry[2] = entry[3] = entry[5] = entry[6] = entry[7] = 0xFF; // beyond CHS
        entry[4] = p.Mbr.PartitionType;
        // Byte values become sectors by truncating division and are cut to 32 bits; 1048576 at
        // 512-byte sectors writes 2048.
        WriteLe32(entry + 8, static_cast<ULONG>(p.StartingOffset.QuadPart / unit));
        WriteLe32(entry + 12, static_cast<ULONG>(p.PartitionLength.QuadPart / unit));
    }
    sector[510] = 0x55;
    sector[511] = 0xAA;
    ULONG_PTR moved = 0;
    NTSTATUS status = Transfer(Owner, TRUE, 0, kSector, sector, &moved);
    // The table is read back so the volumes match what was just written.
    if (NT_SUCCESS(status)) Rescan(Owner);
    return status;
}

NTSTATUS GetLayout(Child* Owner, PVOID Buffer, ULONG Length, ULONG_PTR* Information) {
    constexpr ULONG needed =
        FIELD_OFFSET(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) + kMbrEntries * sizeof(PARTITION_INFORMATION_EX);
    // Room for all four entries is required, and four are always reported, unused ones with
    // PartitionNumber 0.
    if (Length < needed) return STATUS_BUFFER_TOO_SMALL;
    UCHAR sector[kSector];
    ULONG_PTR moved = 0;
    NTSTATUS status = Transfer(Owner, FALSE, 0, kSector, sector, &moved);
    if (!NT_SUCCESS(status)) return status;
    auto* layout = static_cast<PDRIVE_LAYOUT_INFORMATION_EX>(Buffer);
    RtlZeroMemory(layout, needed);
    layout->PartitionStyle = PARTITION_STYLE_MBR;
    layout->PartitionCount = kMbrEntries;
    layout->Mbr.Signature = ReadLe32(sector + 440);
    // Without the closing signature every entry is left empty, while the signature field is still
    // taken from bytes 440 to 443.
    BOOLEAN valid = sector[510] == 0x55 && sector[511] == 0xAA;
    for (ULONG i = 0; i < kMbrEntries; i++) {
        const UCHAR* entry = sector + 446 + i * 16;
        PARTITION_INFORMATION_EX& p = layout->PartitionEntry[i];
        p.PartitionStyle = PARTITION_STYLE_MBR;
        if (!valid || entry[4] == PARTITION_ENTRY_UNUSED) continue;
        p.PartitionNumber = i + 1;
        p.Mbr.PartitionType = entry[4];
        p.Mbr.BootIndicator = entry[0] == 0x80;
        p.Mbr.RecognizedPartition = IsBasicType(entry[4]);
        p.StartingOffset.QuadPart = static_cast<LONGLONG>(ReadLe32(entry + 8)) * Owner->Input.SectorSize;
        p.PartitionLength.QuadPart = static_cast<LONGLONG>(ReadLe32(entry + 12)) * Owner->Input.SectorSize;
    }
    *Information = needed;
    return STATUS_SUCCESS;
}

// A variable MOUNTDEV answer: a USHORT length, then the bytes.
NTSTATUS AnswerVariable(PVOID Buffer, ULONG Length, const VOID* Bytes, USHORT Count, ULONG_PTR* Information) {
    // The count goes out first, so a caller with too small a buffer learns the size it needs.
    // Example: Count 12 and Length 8 give STATUS_BUFFER_OVERFLOW with Information 2.
    if (Length < sizeof(USHORT)) return STATUS_INVALID_PARAMETER;
    *static_cast<PUSHORT>(Buffer) = Count;
    if (Length < sizeof(USHORT) + Count) {
        *Information = sizeof(USHORT);
        return STATUS_BUFFER_OVERFLOW;
    }
    RtlCopyMemory(static_cast<PUCHAR>(Buffer) + sizeof(USHORT), Bytes, Count);
    *Information = sizeof(USHORT) + Count;
    return STATUS_SUCCESS;
}

template <typename T>
NTSTATUS AnswerFixed(PVOID Buffer, ULONG Length, const T& Value, ULONG_PTR* Information) {
    // A smaller buffer gets STATUS_BUFFER_TOO_SMALL and no bytes; a larger one gets exactly
    // sizeof(T).
    if (Length < sizeof(T)) return STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(Buffer, &Value, sizeof(T));
    *Information = sizeof(T);
    return STATUS_SUCCESS;
}

NTSTATUS VolumeControl(Child* Owner, Partition& Part, ULONG Code, PVOID Buffer, ULONG Out, ULONG_PTR* Information) {
    switch (Code) {
    case IOCTL_VOLUME_IS_IO_CAPABLE:
        // Example: with IoCapableFailures 2, the first two queries answer STATUS_DEVICE_NOT_READY
        // and the third succeeds.
        if (Part.IoCapableFailures == -1) return STATUS_DEVICE_NOT_READY;
        if (Part.IoCapableFailures > 0) {
            InterlockedDecrement(&Part.IoCapableFailures);
            return STATUS_DEVICE_NOT_READY;
        }
        return STATUS_SUCCESS;
    case IOCTL_STORAGE_GET_DEVICE_NUMBER:
        // The volume reports its disk's number and its own partition number, 1 to 4; the disk
        // reports partition 0.
        return AnswerFixed(Buffer, Out, STORAGE_DEVICE_NUMBER{FILE_DEVICE_DISK, Owner->Number, Part.Number},
                           Information);
    case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: {
        VOLUME_DISK_EXTENTS extents{};
        extents.NumberOfDiskExtents = 1;
        extents.Extents[0].DiskNumber = Owner->Number;
        extents.Extents[0].StartingOffset.QuadPart = static_cast<LONGLONG>(Part.Start);
        extents.Extents[0].ExtentLength.QuadPart = static_cast<LONGLONG>(Part.Length);
        return AnswerFixed(Buffer, Out, extents, Information);
    }
    case IOCTL_DISK_GET_PARTITION_INFO_EX: {
        PARTITION_INFORMATION_EX info{};
        info.PartitionStyle = PARTITION_STYLE_MBR;
        info.StartingOffset.QuadPart = static_cast<LONGLONG>(Part.Start);
        info.PartitionLength.QuadPart = static_cast<LONGLONG>(Part.Length);
        info.PartitionNumber = Part.Number;
        info.Mbr.PartitionType = Part.Type;
        info.Mbr.RecognizedPartition = TRUE;
        // Start in sectors: 1048576 at 512-byte sectors gives 2048.
        info.Mbr.HiddenSectors = static_cast<ULONG>(Part.Start / Owner->Input.SectorSize);
        return AnswerFixed(Buffer, Out, info, Information);
    }
    case IOCTL_DISK_GET_LENGTH_INFO: {
        GET_LENGTH_INFORMATION length{};
        length.Length.QuadPart = static_cast<LONGLONG>(Part.Length);
        return AnswerFixed(Buffer, Out, length, Information);
    }
    case IOCTL_VOLUME_IS_DYNAMIC: return AnswerFixed(Buffer, Out, UCHAR{0}, Information);
    // Accepted with no effect.
    case IOCTL_VOLUME_ONLINE:
    case IOCTL_VOLUME_OFFLINE:
    case IOCTL_MOUNTDEV_LINK_CREATED:
    case IOCTL_MOUNTDEV_LINK_DELETED: return STATUS_SUCCESS;
    // Twelve bytes: the signature from the last Rescan, little-endian, then the eight bytes of
    // Start as they lie in memory.
    case IOCTL_MOUNTDEV_QUERY_UNIQUE_ID: {
        // As a basic MBR volume's: the disk's signature and the partition's start.
        UCHAR id[12];
        WriteLe32(id, Owner->Signature);
        RtlCopyMemory(id + 4, &Part.Start, sizeof(Part.Start));
        return AnswerVariable(Buffer, Out, id, sizeof(id), Information);
    }
    case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME: {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, Part.Name);
        // name.Length counts bytes without the terminator.
        return AnswerVariable(Buffer, Out, name.Buffer, name.Length, Information);
    }
    case IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME: return STATUS_OBJECT_NAME_NOT_FOUND;
    default: return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS DiskControl(Child* Owner, ULONG Code, PVOID Buffer, ULONG In, ULONG Out, ULONG_PTR* Information) {
    switch (Code) {
    case IOCTL_STORAGE_GET_DEVICE_NUMBER:
        return AnswerFixed(Buffer, Out, STORAGE_DEVICE_NUMBER{FILE_DEVICE_DISK, Owner->Number, 0}, Information);
    case IOCTL_DISK_SET_DRIVE_LAYOUT_EX: {
        TableLock lock;
        return SetLayout(Owner, Buffer, In);
    }
    case IOCTL_DISK_GET_DRIVE_LAYOUT_EX: return GetLayout(Owner, Buffer, Out, Information);
    // The last setting and the count are recorded even when CacheStatus makes the request fail.
    case IOCTL_DISK_SET_CACHE_INFORMATION: {
        if (In < sizeof(DISK_CACHE_INFORMATION)) return STATUS_INVALID_PARAMETER;
        auto* cache = static_cast<PDISK_CACHE_INFORMATION>(Buffer);
        TableLock lock;
        g_Counts.CacheSets++;
        g_Counts.CacheReadEnabled = cache->ReadCacheEnabled;
        g_Counts.CacheWriteEnabled = cache->WriteCacheEnabled;
        return g_DiskOptions.CacheStatus;
    }
    case IOCTL_DISK_GET_LENGTH_INFO: {
        GET_LENGTH_INFORMATION length{};
        length.Length.QuadPart = static_cast<LONGLONG>(Owner->Input.DiskSize);
        return AnswerFixed(Buffer, Out, length, Information);
    }
    case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: {
        // The geometry the engine asked for, and the size; no partition or detection information.
        DISK_GEOMETRY_EX geometry{};
        const DISKBUS_DISK_GEOMETRY& asked = Owner->Input.Geometry;
        geometry.Geometry.Cylinders.QuadPart = asked.Cylinders;
        geometry.Geometry.MediaType = static_cast<MEDIA_TYPE>(asked.MediaType);
        geometry.Geometry.TracksPerCylinder = asked.TracksPerCylinder;
        geometry.Geometry.SectorsPerTrack = asked.SectorsPerTrack;
        geometry.Geometry.BytesPerSector = asked.BytesPerSector;
        geometry.DiskSize.QuadPart = static_cast<LONGLONG>(Owner->Input.DiskSize);
        // Only the fixed part before Data is filled and copied, so the buffer needs no room for
        // partition or detection data.
        if (Out < FIELD_OFFSET(DISK_GEOMETRY_EX, Data)) return STATUS_BUFFER_TOO_SMALL;
        RtlCopyMemory(Buffer, &geometry, FIELD_OFFSET(DISK_GEOMETRY_EX, Data));
        *Information = FIELD_OFFSET(DISK_GEOMETRY_EX, Data);
        return STATUS_SUCCESS;
    }
    default: return STATUS_INVALID_DEVICE_REQUEST;
    }
}

// First used slot with that context wins; callers hold the table lock.
Child* FindChild(ULONGLONG Context) {
    for (Child& child : g_Children) {
        if (child.Used && child.Context == Context) return &child;
    }
    return nullptr;
}

} // namespace

// Must run before anything else here; engine callbacks and options start cleared and must be set
// afterwards.
VOID InitializeChildren(PDRIVER_OBJECT Driver) {
    g_Driver = Driver;
    KeInitializeMutex(&g_Lock, 0);
    RtlZeroMemory(g_Children, sizeof(g_Children));
    g_Counts = {};
    g_Engine = {};
    g_DiskOptions = {};
}

NTSTATUS CreateChild(PIRP Irp, PIO_STACK_LOCATION Stack) {
    // Buffer sizes must match exactly; the same system buffer carries the input in and the disk's
    // device pointer out.
    if (Stack->Parameters.DeviceIoControl.InputBufferLength != sizeof(DISKBUS_CREATE_DISK_INPUT) ||
        Stack->Parameters.DeviceIoControl.OutputBufferLength != sizeof(PDEVICE_OBJECT))
        return Complete(Irp, STATUS_INVALID_BUFFER_SIZE, 0);
    DISKBUS_CREATE_DISK_INPUT input;
    RtlCopyMemory(&input, Irp->AssociatedIrp.SystemBuffer, sizeof(input));
    // Example: SectorSize 4096, MaxTransferLength 65536 and a DiskSize that is a multiple of 4096
    // pass; SectorSize 520 fails because 520 is not a multiple of 512.
    if (!input.EngineContext || !input.DiskSize || input.SectorSize < kSector ||
        input.MaxTransferLength < input.SectorSize || input.MaxTransferLength % input.SectorSize ||
        input.DiskSize % input.SectorSize || input.SectorSize % kSector)
        return Complete(Irp, STATUS_INVALID_USER_BUFFER, 0);
    PDEVICE_OBJECT disk = nullptr;
    // A failing CreateStatus skips the table entirely and still writes a null device pointer back.
    NTSTATUS status = g_DiskOptions.CreateStatus;
    if (NT_SUCCESS(status)) {
        TableLock lock;
        Child* child = nullptr;
        // The first free slot is taken and its index fixes the disk number, so numbers come back
        // into use after a removal.
        for (ULONG i = 0; i < kMaxChildren && !child; i++) {
            if (!g_Children[i].Used) child = &g_Children[i];
        }
        status = STATUS_INSUFFICIENT_RESOURCES;
        if (child) {
            *child = {};
            child->Number = FAKEBUS_FIRST_DISK_NUMBER + static_cast<ULONG>(child - g_Children);
            child->Context = input.EngineContext;
            child->Input = input;
            WCHAR buffer[40];
            BuildName(buffer, u"\\Device\\FakeBusDisk", child->Number, 0, FALSE);
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, buffer);
            status = IoCreateDevice(g_Driver, sizeof(Extension), &name, FILE_DEVICE_DISK, 0, FALSE, &disk);
        }
        if (NT_SUCCESS(status)) {
            *static_cast<Extension*>(disk->DeviceExtension) = {kKindDisk, child, 0};
            disk->Flags |= DO_DIRECT_IO;
            disk->SectorSize = input.SectorSize;
            disk->AlignmentRequirement = input.AlignmentRequirement;
            disk->Flags &= ~DO_DEVICE_INITIALIZING;
            child->Disk = disk;
            // Used is set only once the device exists, so a failed IoCreateDevice leaves the slot
            // free.
            child->Used = TRUE;
            g_Counts.Created++;
            g_Counts.Live++;
            RtlCopyMemory(g_Counts.LastInput, &input, sizeof(input));
            // Runs under the table lock and reads the table through the engine's Read callback.
            Rescan(child);
        }
    }
    if (NT_SUCCESS(status)) {
        // The engine hears of readiness only after the lock is released.
        DISKBUS_NOTIFY_RECORD ready{input.EngineContext, 0, 0, 0};
        if (g_Engine.Notify) g_Engine.Notify(DISKBUS_NOTIFY_READY, &ready);
    }
    RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, &disk, sizeof(disk));
    return Complete(Irp, status, NT_SUCCESS(status) ? sizeof(disk) : 0);
}

NTSTATUS RemoveChild(PIRP Irp, PIO_STACK_LOCATION Stack) {
    if (Stack->Parameters.DeviceIoControl.InputBufferLength != sizeof(DISKBUS_REMOVE_DISK_INPUT))
        return Complete(Irp, STATUS_INVALID_BUFFER_SIZE, 0);
    DISKBUS_REMOVE_DISK_INPUT input;
    RtlCopyMemory(&input, Irp->AssociatedIrp.SystemBuffer, sizeof(input));
    if (!input.EngineContext) return Complete(Irp, STATUS_INVALID_PARAMETER, 0);
    TableLock lock;
    Child* child = FindChild(input.EngineContext);
    if (!child) return Complete(Irp, STATUS_NOT_FOUND, 0);
    // A failing Query status refuses removal with that status, except STATUS_DELETE_PENDING, which
    // proceeds; success with CanRemove FALSE refuses with STATUS_INVALID_DEVICE_STATE.
    if (g_Engine.Query) {
        DISKBUS_CAN_REMOVE_INFO answer{};
        NTSTATUS status = g_Engine.Query(input.EngineContext, DISKBUS_QUERY_CAN_REMOVE, &answer);
        if (!NT_SUCCESS(status) && status != STATUS_DELETE_PENDING) return Complete(Irp, status, 0);
        if (NT_SUCCESS(status) && !answer.CanRemove) return Complete(Irp, STATUS_INVALID_DEVICE_STATE, 0);
    }
    // Volumes go before the disk they point into; then the slot is cleared for reuse.
    DropPartitions(child);
    IoDeleteDevice(child->Disk);
    *child = {};
    g_Counts.Removed++;
    g_Counts.Live--;
    return Complete(Irp, STATUS_SUCCESS, 0);
}

VOID DescribeChildren(FakeBusDisks* Disks) {
    // Copied under the lock, so the counters come out consistent with one another.
    TableLock lock;
    *Disks = g_Counts;
}

VOID ReleaseArrivals() {
    TableLock lock;
    for (Child& child : g_Children) {
        for (Partition& part : child.Parts) {
            if (!child.Used || !part.Device || !part.Held || !part.Link.Buffer) continue;
            // Cleared before enabling, so a later DropPartitions turns the interface off; calling
            // again finds nothing held.
            part.Held = FALSE;
            IoSetDeviceInterfaceState(&part.Link, TRUE);
        }
    }
}

BOOLEAN DispatchChildRequest(PDEVICE_OBJECT Device, PIRP Irp, NTSTATUS* Status) {
    auto* extension = static_cast<Extension*>(Device->DeviceExtension);
    // FALSE leaves the IRP untouched for the caller; every TRUE return has completed it, with its
    // status in *Status.
    if (!extension || (extension->Kind != kKindDisk && extension->Kind != kKindVolume)) return FALSE;
    Child* owner = extension->Owner;
    Partition* part = extension->Kind == kKindVolume ? &owner->Parts[extension->Part] : nullptr;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG_PTR information = 0;
    NTSTATUS status = STATUS_SUCCESS;
    switch (stack->MajorFunction) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE: {
        BOOLEAN write = stack->MajorFunction == IRP_MJ_WRITE;
        ULONG length = write ? stack->Parameters.Write.Length : stack->Parameters.Read.Length;
        ULONGLONG offset = static_cast<ULONGLONG>(write ? stack->Parameters.Write.ByteOffset.QuadPart
                                                        : stack->Parameters.Read.ByteOffset.QuadPart);
        // Offsets are relative to the device: a volume is bounded by its partition and shifted by
        // its Start, the disk by DiskSize.
        ULONGLONG limit = part ? part->Length : owner->Input.DiskSize;
        PVOID buffer = Irp->MdlAddress
                           ? MmGetSystemAddressForMdlSafe(Irp->MdlAddress, HighPagePriority | MdlMappingNoExecute)
                           : nullptr;
        // The bound is tested as length > limit - offset, so offset + length cannot wrap. Example:
        // a 1 MiB partition, offset 1 MiB - 512 and length 1024 give STATUS_END_OF_MEDIA.
        if (!buffer)
            status = STATUS_INSUFFICIENT_RESOURCES;
        else if (offset > limit || length > limit - offset)
            status = STATUS_END_OF_MEDIA;
        else
            status = Transfer(owner, write, offset + (part ? part->Start : 0), length, buffer, &information);
        break;
    }
    case IRP_MJ_DEVICE_CONTROL: {
        ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
        PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
        ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
        ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
        // Volumes get no input length; only disk requests read input.
        status = part ? VolumeControl(owner, *part, code, buffer, out, &information)
                      : DiskControl(owner, code, buffer, in, out, &information);
        break;
    }
    // Opens, closes, cleanups and flushes succeed without further work.
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_FLUSH_BUFFERS: break;
    default: status = STATUS_INVALID_DEVICE_REQUEST; break;
    }
    *Status = Complete(Irp, status, information);
    return TRUE;
}
