/*
 * Reads a volume's label straight from its disk, after clearing the label. For FAT and exFAT it
 * scans the root directory's first entries; for NTFS it reads a resident attribute of one MFT
 * record. Either way the label is decoded into UTF-16.
 */
#include "VolumeLabel.h"

#include <cstring>

namespace ntos {
namespace {

constexpr size_t kEntry = 32;

// FAT12/16's fixed root directory, or the first cluster of FAT32's and exFAT's root.
NTSTATUS ReadRootStart(const DiskAccess& disk, const BootSectorFacts& f, std::vector<uint8_t>* data) {
    ULONGLONG cluster = (ULONGLONG)f.BytesPerSector * f.SectorsPerCluster;
    // FAT12/16's root is a fixed area read in full; for the other kinds only the root's first
    // cluster is read, so a label entry lying past it is not found.
    if (f.Kind == FileSystemKind::Fat12 || f.Kind == FileSystemKind::Fat16)
        return disk.Read(f.RootDirectoryOffset, (size_t)f.RootEntries * kEntry, data);
    // Data clusters are numbered from 2, so cluster 2 starts at ClusterHeapOffset; a smaller root
    // cluster number is treated as corruption.
    if (f.RootDirectoryCluster < 2) return STATUS_DISK_CORRUPT_ERROR;
    return disk.Read(f.ClusterHeapOffset + (f.RootDirectoryCluster - 2ull) * cluster, (size_t)cluster, data);
}

NTSTATUS FatLabel(const DiskAccess& disk, const BootSectorFacts& f, std::u16string* label) {
    std::vector<uint8_t> root;
    NTSTATUS status = ReadRootStart(disk, f, &root);
    if (!NT_SUCCESS(status)) return status;
    for (size_t at = 0; at + kEntry <= root.size(); at += kEntry) {
        const uint8_t* e = &root[at];
        if (e[0] == 0) break;
        // Deleted (0xE5) and long-name (0x0F) entries are skipped, as is any entry without the
        // volume-label attribute bit.
        if (e[0] == 0xE5 || e[11] == 0x0F || !(e[11] & 0x08)) continue;
        size_t length = 11;
        while (length && e[length - 1] == ' ') length--;
        // Trailing spaces of the 11-byte name are dropped and each byte widens to one character; a
        // leading 0x05 is turned back into 0xE5.
        for (size_t i = 0; i < length; i++) label->push_back((char16_t)(i == 0 && e[0] == 0x05 ? 0xE5 : e[i]));
        return STATUS_SUCCESS;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ExFatLabel(const DiskAccess& disk, const BootSectorFacts& f, std::u16string* label) {
    std::vector<uint8_t> root;
    NTSTATUS status = ReadRootStart(disk, f, &root);
    if (!NT_SUCCESS(status)) return status;
    for (size_t at = 0; at + kEntry <= root.size(); at += kEntry) {
        const uint8_t* e = &root[at];
        if (e[0] == 0) break;
        if (e[0] != 0x83) continue;
        // Byte 1 holds the character count, capped at 11; the characters follow from byte 2 in
        // little-endian pairs.
        for (size_t i = 0; i < e[1] && i < 11; i++) label->push_back((char16_t)(e[2 + 2 * i] | e[3 + 2 * i] << 8));
        break;
    }
    return STATUS_SUCCESS;
}

NTSTATUS NtfsLabel(const DiskAccess& disk, const BootSectorFacts& f, std::u16string* label) {
    std::vector<uint8_t> record, value;
    if (!f.MftRecordSize) return STATUS_DISK_CORRUPT_ERROR;
    NTSTATUS status = disk.Read(f.MftOffset + 3ull * f.MftRecordSize, f.MftRecordSize, &record);
    if (!NT_SUCCESS(status)) return status;
    if (!ApplyNtfsUpdateSequence(record.data(), record.size(), f.BytesPerSector)) return STATUS_DISK_CORRUPT_ERROR;
    // A record with no such attribute means no label: success with the empty string.
    if (!ReadNtfsResidentValue(record.data(), record.size(), 0x60 /* $VOLUME_NAME */, &value)) return STATUS_SUCCESS;
    for (size_t i = 0; i + 1 < value.size(); i += 2) label->push_back((char16_t)(value[i] | value[i + 1] << 8));
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS ReadVolumeLabel(const DiskAccess& disk, const BootSectorFacts& facts, std::u16string* label) {
    label->clear();
    switch (facts.Kind) {
    case FileSystemKind::Fat12:
    case FileSystemKind::Fat16:
    case FileSystemKind::Fat32: return FatLabel(disk, facts, label);
    case FileSystemKind::ExFat: return ExFatLabel(disk, facts, label);
    case FileSystemKind::Ntfs: return NtfsLabel(disk, facts, label);
    default: return STATUS_SUCCESS;
    }
}

} // namespace ntos
