// IoReadPartitionTableEx, IoWritePartitionTableEx, IoSetPartitionInformationEx and IoCreateDisk over a disk's
// own read and write requests: the master boot record (its four entries, the disk signature at byte 440,
// the 0xAA55 mark at 510) with the chain of extended boot records behind an extended partition, and the
// GPT behind a protective MBR (read only).
#include "PartitionTable.h"

#include "Io.h"

#include <cstring>

namespace ntos::storage {

// The 4-byte disk signature sits at byte 440. WriteMbr zeroes the two bytes after it, 444 and 445.
constexpr ULONG kSignatureOffset = 440;
// Four 16-byte entries run from byte 446 to 509, just before the mark at 510.
constexpr ULONG kEntriesOffset = 446;
constexpr ULONG kMaxExtendedRecords = 128; // a chain longer than this is taken as a loop

// Requires the reply to cover at least the part of DISK_GEOMETRY_EX before Data. A reported sector
// size of 0 is taken as 512. The size must be a multiple of 512, and the disk must hold at least
// one sector, so every sector read has bytes 510 and 511.
NTSTATUS QueryDiskShape(PDEVICE_OBJECT device, DiskShape* shape) {
    DISK_GEOMETRY_EX geometry{};
    ULONG_PTR information = 0;
    NTSTATUS status = SendControl(device, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry, sizeof(geometry),
                                  false, &information);
    if (!NT_SUCCESS(status)) return status;
    if (information < FIELD_OFFSET(DISK_GEOMETRY_EX, Data)) return STATUS_DEVICE_DATA_ERROR;
    shape->SectorSize = geometry.Geometry.BytesPerSector ? geometry.Geometry.BytesPerSector : 512;
    shape->Length = (ULONGLONG)geometry.DiskSize.QuadPart;
    if (shape->SectorSize % 512 || shape->Length < shape->SectorSize) return STATUS_DEVICE_DATA_ERROR;
    return STATUS_SUCCESS;
}

namespace {

// Goes through a nonpaged bounce buffer and waits for completion. A transfer shorter than asked
// for is reported as STATUS_DEVICE_DATA_ERROR. The caller's buffer is filled only after a full,
// successful read. The bounce buffer is freed on every path after it is allocated.
NTSTATUS TransferBytes(PDEVICE_OBJECT device, ULONG major, ULONGLONG offset, UCHAR* data, ULONG length) {
    auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, length, kStorageTag));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    if (major == IRP_MJ_WRITE) std::memcpy(buffer, data, length);
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)offset;
    PIRP irp = IoBuildSynchronousFsdRequest(major, device, buffer, length, &at, &event, &iosb);
    NTSTATUS status = irp ? CallAndWait(device, irp, &event, &iosb) : STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status) && iosb.Information != length) status = STATUS_DEVICE_DATA_ERROR;
    if (NT_SUCCESS(status) && major == IRP_MJ_READ) std::memcpy(data, buffer, length);
    ExFreePoolWithTag(buffer, kStorageTag);
    return status;
}

// One entry of a boot record's table, its start relative to the given base sector.
PARTITION_INFORMATION_EX MbrEntry(const UCHAR* raw, ULONGLONG base, const DiskShape& shape) {
    PARTITION_INFORMATION_EX entry{};
    entry.PartitionStyle = PARTITION_STYLE_MBR;
    UCHAR type = raw[4];
    // An unused slot returns a zeroed MBR entry with number 0, which NumberPartitions keeps at 0.
    if (type == PARTITION_ENTRY_UNUSED) return entry;
    // The stored start is relative to base. For example, a logical entry with start 63 in a record
    // at sector 2048 begins at sector 2111, which is 1080832 bytes with 512-byte sectors.
    ULONGLONG start = base + GetLittle32(raw + 8), sectors = GetLittle32(raw + 12);
    entry.StartingOffset.QuadPart = (LONGLONG)(start * shape.SectorSize);
    entry.PartitionLength.QuadPart = (LONGLONG)(sectors * shape.SectorSize);
    entry.Mbr.PartitionType = type;
    entry.Mbr.BootIndicator = raw[0] == 0x80;
    // HiddenSectors holds the absolute start sector, cut to 32 bits.
    entry.Mbr.HiddenSectors = (ULONG)start;
    // Inside means a nonzero length and an end no further than the disk's length. For example,
    // 2111 + 1000 sectors × 512 bytes must be at most Length.
    bool inside = sectors && (start + sectors) * shape.SectorSize <= shape.Length;
    entry.Mbr.RecognizedPartition = inside && IsRecognizedPartition(type);
    // An entry reaching past the disk's end is kept in the layout but no partition is made of it.
    if (!inside) entry.PartitionNumber = 0xFFFFFFFF;
    return entry;
}

// Bytes 0x55, 0xAA at 510 and 511 form the little-endian word 0xAA55. This needs a sector of at
// least 512 bytes.
bool HasMark(const std::vector<UCHAR>& sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }

// The extended boot records: each holds its logical partition (relative to itself) and the link to the next
// one (relative to the extended partition's start).
void ReadExtended(PDEVICE_OBJECT device, const DiskShape& shape, ULONGLONG extendedStart, TableContents* table) {
    // The walk starts at the extended partition's first sector. It stops after kMaxExtendedRecords
    // records, or at a record that would lie beyond the disk.
    ULONGLONG record = extendedStart;
    ULONGLONG diskSectors = shape.Length / shape.SectorSize;
    for (ULONG n = 0; n < kMaxExtendedRecords && record < diskSectors; n++) {
        std::vector<UCHAR> sector;
        // An unreadable or unmarked record ends the chain quietly. Entries already added stay in
        // the table.
        if (!NT_SUCCESS(ReadDiskBytes(device, record * shape.SectorSize, &sector, shape.SectorSize)) ||
            !HasMark(sector))
            return;
        ULONGLONG next = 0;
        for (int i = 0; i < 4; i++) {
            const UCHAR* raw = sector.data() + kEntriesOffset + 16 * i;
            bool link = IsContainerPartition(raw[4]);
            // All four slots are pushed, including unused slots and links. NumberPartitions later
            // gives those 0. Links are relative to extendedStart; the logical partition is
            // relative to this record.
            table->Entries.push_back(MbrEntry(raw, link ? extendedStart : record, shape));
            // Only the first link in a record is followed.
            if (link && !next) next = extendedStart + GetLittle32(raw + 8);
        }
        if (next <= record) return; // the chain ends, or would go back
        record = next;
    }
}

// Returns false as soon as one of the four entries has the protective GPT type. Entries pushed
// before that stay in the table, so the caller resets it. Only the first container entry that lies
// inside the disk starts the chain of extended records.
bool ReadMbrTable(PDEVICE_OBJECT device, const DiskShape& shape, const std::vector<UCHAR>& sector,
                  TableContents* table) {
    table->Style = PARTITION_STYLE_MBR;
    table->Signature = GetLittle32(sector.data() + kSignatureOffset);
    ULONGLONG extended = 0;
    for (int i = 0; i < 4; i++) {
        const UCHAR* raw = sector.data() + kEntriesOffset + 16 * i;
        PARTITION_INFORMATION_EX entry = MbrEntry(raw, 0, shape);
        if (raw[4] == PARTITION_GPT) return false;
        if (IsContainerPartition(raw[4]) && !extended && entry.PartitionNumber != 0xFFFFFFFF)
            extended = GetLittle32(raw + 8);
        table->Entries.push_back(entry);
    }
    if (extended) ReadExtended(device, shape, extended, table);
    return true;
}

// Partition numbers in table order, for every entry that is used, not a container and inside the disk.
void NumberPartitions(TableContents* table) {
    // Numbers start at 1 and advance only for qualifying entries. For example, primaries [NTFS,
    // extended, unused, unused] followed by one logical FAT entry give NTFS 1, extended 0, FAT 2.
    ULONG number = 1;
    for (PARTITION_INFORMATION_EX& e : table->Entries) {
        bool used = e.PartitionStyle == PARTITION_STYLE_GPT
                        ? true
                        : e.Mbr.PartitionType != PARTITION_ENTRY_UNUSED && !IsContainerPartition(e.Mbr.PartitionType);
        // The 0xFFFFFFFF marker becomes 0 here, so it never reaches a layout. GPT entries count as
        // used because unused-type entries are never added to the table.
        e.PartitionNumber = used && e.PartitionNumber != 0xFFFFFFFF ? number++ : 0;
    }
}

NTSTATUS ToLayout(const TableContents& table, PDRIVE_LAYOUT_INFORMATION_EX* layout) {
    ULONG count = (ULONG)table.Entries.size();
    // Space is sized for at least one entry, so an empty table still yields a valid, zeroed block.
    // This is the case for a disk without the mark, which gets style RAW and no entries.
    ULONG size = LayoutSize(count ? count : 1);
    auto* result = static_cast<PDRIVE_LAYOUT_INFORMATION_EX>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kStorageTag));
    if (!result) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(result, 0, size);
    result->PartitionStyle = table.Style;
    result->PartitionCount = count;
    if (table.Style == PARTITION_STYLE_GPT) {
        result->Gpt = table.Gpt;
    } else {
        result->Mbr.Signature = table.Signature;
    }
    for (ULONG i = 0; i < count; i++) result->PartitionEntry[i] = table.Entries[i];
    *layout = result;
    return STATUS_SUCCESS;
}

// Cylinder, head and sector of a block in the 255-head, 63-sector translation, as the boot record stores
// them; blocks beyond cylinder 1023 get the largest address.
void PutChs(UCHAR* at, ULONGLONG block) {
    // For example, block 2048 gives cylinder 2048 / 16065 = 0, head (2048 / 63) % 255 = 32, and
    // sector 2048 % 63 + 1 = 33.
    ULONGLONG cylinder = block / (255 * 63), head = (block / 63) % 255, sector = block % 63 + 1;
    if (cylinder > 1023) cylinder = 1023, head = 254, sector = 63;
    at[0] = (UCHAR)head;
    // Cylinder bits 8 and 9 go into the top two bits of the sector byte; the low eight bits go
    // into the next byte.
    at[1] = (UCHAR)(sector | ((cylinder >> 2) & 0xC0));
    at[2] = (UCHAR)cylinder;
}

// Unused entries pass. A used entry must be sector-aligned, start at sector 1 or later so it
// doesn't overlap the boot record, and end within the disk. Its start and count in sectors must
// fit the 32-bit fields. Start is checked against Length first, so Length − start cannot wrap.
NTSTATUS CheckMbrEntry(const PARTITION_INFORMATION_EX& e, const DiskShape& shape) {
    if (e.Mbr.PartitionType == PARTITION_ENTRY_UNUSED) return STATUS_SUCCESS;
    ULONGLONG start = (ULONGLONG)e.StartingOffset.QuadPart, length = (ULONGLONG)e.PartitionLength.QuadPart;
    if (e.StartingOffset.QuadPart < 0 || e.PartitionLength.QuadPart <= 0 || start % shape.SectorSize ||
        length % shape.SectorSize || start < shape.SectorSize || start > shape.Length || length > shape.Length - start)
        return STATUS_INVALID_PARAMETER;
    if (start / shape.SectorSize > 0xFFFFFFFFull || length / shape.SectorSize > 0xFFFFFFFFull)
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

void PutMbrEntry(UCHAR* raw, const PARTITION_INFORMATION_EX& e, const DiskShape& shape) {
    // The entry is cleared first, so an unused slot is written as 16 zero bytes.
    std::memset(raw, 0, 16);
    if (e.Mbr.PartitionType == PARTITION_ENTRY_UNUSED) return;
    ULONGLONG start = (ULONGLONG)e.StartingOffset.QuadPart / shape.SectorSize;
    ULONGLONG sectors = (ULONGLONG)e.PartitionLength.QuadPart / shape.SectorSize;
    raw[0] = e.Mbr.BootIndicator ? 0x80 : 0;
    PutChs(raw + 1, start);
    raw[4] = e.Mbr.PartitionType;
    // The last sector is start + sectors − 1. CheckMbrEntry has ensured that a used entry has a
    // length above 0.
    PutChs(raw + 5, start + sectors - 1);
    PutLittle32(raw + 8, (ULONG)start);
    PutLittle32(raw + 12, (ULONG)sectors);
}

// Writes the master boot record's table and signature, keeping its boot code.
NTSTATUS WriteMbr(PDEVICE_OBJECT device, ULONG signature, const PARTITION_INFORMATION_EX* entries, ULONG count) {
    DiskShape shape;
    // The shape is queried again so the entries are checked against the disk as it is now.
    NTSTATUS status = QueryDiskShape(device, &shape);
    if (!NT_SUCCESS(status)) return status;
    for (ULONG i = 0; i < count; i++) {
        // Only the first four entries can be written; a used entry beyond the fourth gives
        // STATUS_NOT_SUPPORTED. Every entry is checked before anything is read or written, so a
        // bad layout leaves the disk untouched.
        if (i >= 4 && entries[i].Mbr.PartitionType != PARTITION_ENTRY_UNUSED) return STATUS_NOT_SUPPORTED;
        status = CheckMbrEntry(entries[i], shape);
        if (!NT_SUCCESS(status)) return status;
    }
    std::vector<UCHAR> sector;
    // The existing sector 0 is read so the boot code in bytes 0 to 439 is written back unchanged.
    status = ReadDiskBytes(device, 0, &sector, shape.SectorSize);
    if (!NT_SUCCESS(status)) return status;
    PutLittle32(sector.data() + kSignatureOffset, signature);
    sector[444] = sector[445] = 0;
    for (ULONG i = 0; i < 4; i++) {
        PARTITION_INFORMATION_EX unused{};
        // Slots beyond count are written as unused. With count 0, as from IoCreateDisk, all four
        // slots are cleared.
        PutMbrEntry(sector.data() + kEntriesOffset + 16 * i, i < count ? entries[i] : unused, shape);
    }
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return WriteDiskBytes(device, 0, sector);
}

} // namespace

NTSTATUS ReadDiskBytes(PDEVICE_OBJECT device, ULONGLONG offset, std::vector<UCHAR>* bytes, ULONG length) {
    // The vector is sized and zeroed first. Since data is copied in only after a full read, a
    // failed read leaves it all zeros.
    bytes->assign(length, 0);
    return TransferBytes(device, IRP_MJ_READ, offset, bytes->data(), length);
}

NTSTATUS WriteDiskBytes(PDEVICE_OBJECT device, ULONGLONG offset, const std::vector<UCHAR>& bytes) {
    // The data is only read for a write, and the length is the vector's size cut to ULONG.
    return TransferBytes(device, IRP_MJ_WRITE, offset, const_cast<UCHAR*>(bytes.data()), (ULONG)bytes.size());
}

} // namespace ntos::storage

using namespace ntos::storage;

// The caller gets a pool-allocated layout, which it frees. Without the mark the layout is RAW with
// no entries. An MBR that shows a protective GPT entry is read as GPT; if the GPT fails its
// checks, the four MBR entries are reported as they stand, without the extended chain.
extern "C" NTSTATUS IoReadPartitionTableEx(PDEVICE_OBJECT DeviceObject, PDRIVE_LAYOUT_INFORMATION_EX* DriveLayout) {
    if (!DeviceObject || !DriveLayout) return STATUS_INVALID_PARAMETER;
    *DriveLayout = nullptr;
    DiskShape shape;
    NTSTATUS status = QueryDiskShape(DeviceObject, &shape);
    if (!NT_SUCCESS(status)) return status;
    std::vector<UCHAR> sector;
    status = ReadDiskBytes(DeviceObject, 0, &sector, shape.SectorSize);
    if (!NT_SUCCESS(status)) return status;
    TableContents table;
    if (HasMark(sector)) {
        if (!ReadMbrTable(DeviceObject, shape, sector, &table)) {
            // ReadMbrTable may have pushed entries before it returned false, so the table starts
            // over.
            table = TableContents{};
            if (!ReadGptTable(DeviceObject, shape, &table)) {
                // A protective MBR without a GPT that checks out: the MBR as it stands.
                table = TableContents{};
                table.Style = PARTITION_STYLE_MBR;
                table.Signature = GetLittle32(sector.data() + kSignatureOffset);
                for (int i = 0; i < 4; i++)
                    table.Entries.push_back(MbrEntry(sector.data() + kEntriesOffset + 16 * i, 0, shape));
            }
        }
    }
    // Numbering is done here for every style, after the table is complete.
    NumberPartitions(&table);
    return ToLayout(table, DriveLayout);
}

extern "C" NTSTATUS IoWritePartitionTableEx(PDEVICE_OBJECT DeviceObject, PDRIVE_LAYOUT_INFORMATION_EX DriveLayout) {
    if (!DeviceObject || !DriveLayout) return STATUS_INVALID_PARAMETER;
    // Only MBR layouts are written, and every entry must carry the MBR style.
    if (DriveLayout->PartitionStyle != PARTITION_STYLE_MBR) return STATUS_NOT_SUPPORTED;
    for (ULONG i = 0; i < DriveLayout->PartitionCount; i++) {
        if (DriveLayout->PartitionEntry[i].PartitionStyle != PARTITION_STYLE_MBR) return STATUS_INVALID_PARAMETER;
    }
    return WriteMbr(DeviceObject, DriveLayout->Mbr.Signature, DriveLayout->PartitionEntry, DriveLayout->PartitionCount);
}

extern "C" NTSTATUS IoSetPartitionInformationEx(PDEVICE_OBJECT DeviceObject, ULONG PartitionNumber,
                                                PSET_PARTITION_INFORMATION_EX PartitionInfo) {
    // Number 0 is rejected, since unnumbered entries carry 0 and would otherwise match.
    if (!DeviceObject || !PartitionInfo || !PartitionNumber) return STATUS_INVALID_PARAMETER;
    if (PartitionInfo->PartitionStyle != PARTITION_STYLE_MBR) return STATUS_NOT_SUPPORTED;
    PDRIVE_LAYOUT_INFORMATION_EX layout;
    NTSTATUS status = IoReadPartitionTableEx(DeviceObject, &layout);
    if (!NT_SUCCESS(status)) return status;
    status = STATUS_INVALID_PARAMETER;
    // A disk whose table reads as GPT leaves the status at STATUS_INVALID_PARAMETER.
    if (layout->PartitionStyle == PARTITION_STYLE_MBR) {
        for (ULONG i = 0; i < layout->PartitionCount; i++) {
            // Numbers are matched against the table-order numbers from the fresh read, and only
            // the type is changed before the whole layout is written back.
            if (layout->PartitionEntry[i].PartitionNumber != PartitionNumber) continue;
            layout->PartitionEntry[i].Mbr.PartitionType = PartitionInfo->Mbr.PartitionType;
            status = IoWritePartitionTableEx(DeviceObject, layout);
            break;
        }
    }
    ExFreePool(layout);
    return status;
}

extern "C" NTSTATUS IoCreateDisk(PDEVICE_OBJECT DeviceObject, PCREATE_DISK Disk) {
    if (!DeviceObject) return STATUS_INVALID_PARAMETER;
    if (Disk && Disk->PartitionStyle != PARTITION_STYLE_MBR) return STATUS_NOT_SUPPORTED;
    // A null Disk writes signature 0. In either case the four entries are cleared and the boot
    // code is kept.
    return WriteMbr(DeviceObject, Disk ? Disk->Mbr.Signature : 0, nullptr, 0);
}
