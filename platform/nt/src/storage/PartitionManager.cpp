// The partition manager: the partitions of a disk's table, each numbered and (unless it belongs to a dynamic
// disk or is reserved) given a partition volume. A partition that stays where it was across a layout
// change keeps its number and its volume; new ones take the lowest free numbers.
#include "StorageStack.h"

#include <cstring>

namespace ntos::storage {
namespace {

// A layout entry counts as a partition only when it has a nonzero number. NumberPartitions gives 0
// to unused entries, containers and entries outside the disk.
bool Numbered(const PARTITION_INFORMATION_EX& e) { return e.PartitionNumber != 0; }

// Matches a record by exact offset and length and returns the first match, or null if none. A
// partition that moves or changes size is therefore treated as a new one.
PartitionRecord* FindRecord(DiskExtension* disk, const PARTITION_INFORMATION_EX& e) {
    for (ULONG i = 0; i < disk->PartitionCount; i++) {
        PartitionRecord& r = disk->Partitions[i];
        if (r.Offset == e.StartingOffset.QuadPart && r.Length == e.PartitionLength.QuadPart) return &r;
    }
    return nullptr;
}

// Returns the lowest positive number that no record holds. For example, with records numbered 1
// and 3 it returns 2. The loop ends because at most PartitionCount numbers can be taken.
ULONG FreeNumber(DiskExtension* disk) {
    for (ULONG n = 1;; n++) {
        bool taken = false;
        for (ULONG i = 0; i < disk->PartitionCount; i++) taken |= disk->Partitions[i].Number == n;
        if (!taken) return n;
    }
}

// The last record is moved into the freed slot, so record order is not kept. A loop that drops the
// record at index i must look at slot i again rather than advance.
void DropRecord(DiskExtension* disk, ULONG index) {
    if (disk->Partitions[index].Volume) DeletePartitionVolume(disk->Partitions[index].Volume);
    disk->Partitions[index] = disk->Partitions[--disk->PartitionCount];
}

} // namespace

// A volume is made only for a numbered entry with a positive length. On GPT, the unused, LDM
// metadata, LDM data and Microsoft reserved types are excluded; on MBR, the unused, container, LDM
// and protective GPT types are excluded.
bool HasVolume(const PARTITION_INFORMATION_EX& e) {
    if (!Numbered(e) || e.PartitionLength.QuadPart <= 0) return false;
    if (e.PartitionStyle == PARTITION_STYLE_GPT) {
        const GUID& t = e.Gpt.PartitionType;
        return !(t == PARTITION_ENTRY_UNUSED_GUID || t == PARTITION_LDM_METADATA_GUID || t == PARTITION_LDM_DATA_GUID ||
                 t == PARTITION_MSFT_RESERVED_GUID);
    }
    UCHAR type = e.Mbr.PartitionType;
    return type != PARTITION_ENTRY_UNUSED && !IsContainerPartition(type) && type != PARTITION_LDM &&
           type != PARTITION_GPT;
}

// Rereads the table and reconciles the records in two passes. The first pass updates or drops the
// existing records; the second adds records for entries that no record matches.
NTSTATUS UpdatePartitions(DiskExtension* disk) {
    PDRIVE_LAYOUT_INFORMATION_EX layout;
    NTSTATUS status = IoReadPartitionTableEx(disk->Self, &layout);
    if (!NT_SUCCESS(status)) return status;
    disk->Style = (PARTITION_STYLE)layout->PartitionStyle;
    // Signature is set to 0 on GPT disks and DiskId is zeroed on MBR disks, so only the field for
    // the current style carries a value.
    disk->Signature = layout->PartitionStyle == PARTITION_STYLE_MBR ? layout->Mbr.Signature : 0;
    disk->DiskId = layout->PartitionStyle == PARTITION_STYLE_GPT ? layout->Gpt.DiskId : GUID{};
    // Partitions gone from the table lose their volumes; the others follow their entries' changes.
    for (ULONG i = 0; i < disk->PartitionCount;) {
        PartitionRecord& r = disk->Partitions[i];
        const PARTITION_INFORMATION_EX* entry = nullptr;
        // The first numbered entry with the record's exact offset and length is the one the record
        // follows.
        for (ULONG e = 0; e < layout->PartitionCount && !entry; e++) {
            const PARTITION_INFORMATION_EX& p = layout->PartitionEntry[e];
            if (Numbered(p) && p.StartingOffset.QuadPart == r.Offset && p.PartitionLength.QuadPart == r.Length)
                entry = &p;
        }
        if (!entry) {
            // i is not advanced, because DropRecord has moved the last record into slot i.
            DropRecord(disk, i);
            continue;
        }
        PARTITION_INFORMATION_EX numbered = *entry;
        // The entry keeps the record's number, not its fresh table-order number. This way the
        // volume's \Partition<n> link and its device number stay the same across the change.
        numbered.PartitionNumber = r.Number;
        // If the entry no longer qualifies (for example, its type became LDM), the volume is
        // deleted. If it still qualifies, the volume is updated in place. If it had no volume and
        // now qualifies, one is created; on failure r.Volume stays null, because
        // CreatePartitionVolume clears it first.
        if (r.Volume && !HasVolume(numbered)) {
            DeletePartitionVolume(r.Volume);
            r.Volume = nullptr;
        } else if (r.Volume) {
            UpdatePartitionVolume(r.Volume, numbered);
        } else if (HasVolume(numbered)) {
            CreatePartitionVolume(disk, numbered, &r.Volume);
        }
        i++;
    }
    for (ULONG e = 0; e < layout->PartitionCount; e++) {
        PARTITION_INFORMATION_EX p = layout->PartitionEntry[e];
        // Entries that are unnumbered or already have a record are skipped; this includes a second
        // entry with the same offset and length. No more records are added once the array holds
        // kMaxPartitions.
        if (!Numbered(p) || FindRecord(disk, p) || disk->PartitionCount == kMaxPartitions) continue;
        PartitionRecord& r = disk->Partitions[disk->PartitionCount];
        // FreeNumber runs before the count is raised, so the slot being filled is not yet counted
        // as taken.
        r = {p.StartingOffset.QuadPart, p.PartitionLength.QuadPart, FreeNumber(disk), nullptr};
        disk->PartitionCount++;
        p.PartitionNumber = r.Number;
        if (HasVolume(p)) CreatePartitionVolume(disk, p, &r.Volume);
    }
    // The layout is freed only on this path. When the read fails there is nothing to free.
    ExFreePool(layout);
    return STATUS_SUCCESS;
}

void RemovePartitions(DiskExtension* disk) {
    while (disk->PartitionCount) DropRecord(disk, disk->PartitionCount - 1);
}

// A fresh layout whose numbers are replaced by the records' numbers. A numbered entry with no
// record gets 0. The caller must free *layout.
NTSTATUS CurrentLayout(DiskExtension* disk, PDRIVE_LAYOUT_INFORMATION_EX* layout) {
    NTSTATUS status = IoReadPartitionTableEx(disk->Self, layout);
    if (!NT_SUCCESS(status)) return status;
    for (ULONG e = 0; e < (*layout)->PartitionCount; e++) {
        PARTITION_INFORMATION_EX& p = (*layout)->PartitionEntry[e];
        if (!Numbered(p)) continue;
        PartitionRecord* r = FindRecord(disk, p);
        p.PartitionNumber = r ? r->Number : 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SetLayout(DiskExtension* disk, PDRIVE_LAYOUT_INFORMATION_EX layout) {
    NTSTATUS status = IoWritePartitionTableEx(disk->Self, layout);
    // The records are refreshed only after a successful write. If the write fails they are left as
    // they were.
    if (NT_SUCCESS(status)) status = UpdatePartitions(disk);
    return status;
}

// Changes the type of the first numbered MBR entry that starts at the given offset and writes the
// whole layout back. If no such entry exists, or the disk is GPT, the result is
// STATUS_INVALID_PARAMETER.
NTSTATUS SetPartitionType(DiskExtension* disk, LONGLONG offset, const SET_PARTITION_INFORMATION_EX& info) {
    if (info.PartitionStyle != PARTITION_STYLE_MBR) return STATUS_NOT_SUPPORTED;
    PDRIVE_LAYOUT_INFORMATION_EX layout;
    NTSTATUS status = IoReadPartitionTableEx(disk->Self, &layout);
    if (!NT_SUCCESS(status)) return status;
    status = STATUS_INVALID_PARAMETER;
    for (ULONG e = 0; e < layout->PartitionCount; e++) {
        PARTITION_INFORMATION_EX& p = layout->PartitionEntry[e];
        if (layout->PartitionStyle != PARTITION_STYLE_MBR || !Numbered(p) || p.StartingOffset.QuadPart != offset)
            continue;
        p.Mbr.PartitionType = info.Mbr.PartitionType;
        status = SetLayout(disk, layout);
        break;
    }
    ExFreePool(layout);
    return status;
}

} // namespace ntos::storage
