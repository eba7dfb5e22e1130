// Boot sectors of FAT12/16, FAT32, exFAT and NTFS volumes, read the way the Windows file systems recognise
// them: the BIOS parameter block's fields must be sane, and for FAT the cluster count decides the type.
#include "BootSector.h"
#include "DiskBytes.h"

#include <cstring>

namespace ntos {
namespace {

using namespace diskbytes;

// Zero fails the first test; v & (v - 1) clears the lowest set bit, so it is zero only when one
// bit is set, e.g. 512 & 511 = 0.
bool PowerOfTwo(uint64_t v) { return v && !(v & (v - 1)); }

// The 8-byte OEM name at offset 3 is compared byte for byte with no terminator, so the expected
// name is padded with spaces to 8.
bool Oem(const uint8_t* sector, const char* name) { return std::memcmp(sector + 3, name, 8) == 0; }

bool ReadExFat(const uint8_t* s, BootSectorFacts* f) {
    if (!Oem(s, "EXFAT   ") || U16(s + 510) != 0xAA55) return false;
    for (int i = 11; i < 64; i++) {
        if (s[i]) return false; // the packed BPB area is zero on exFAT
    }
    ULONG sectorShift = s[108], clusterShift = s[109];
    // A sector shift of 9 to 12 gives 512 to 4096-byte sectors, and the sum of the shifts caps a
    // cluster at 2^25 bytes; shifts 9 and 3 give 512-byte sectors and 8 sectors per cluster.
    if (sectorShift < 9 || sectorShift > 12 || sectorShift + clusterShift > 25) return false;
    f->Kind = FileSystemKind::ExFat;
    f->BytesPerSector = 1u << sectorShift;
    f->SectorsPerCluster = 1u << clusterShift;
    f->TotalClusters = U32(s + 92);
    f->SerialNumber = U32(s + 100);
    // These fields count sectors and are shifted into bytes: sector 2048 with 512-byte sectors is
    // 2048 << 9 = 1 MiB.
    f->FatOffset = (ULONGLONG)U32(s + 80) << sectorShift;
    f->FatBytes = (ULONGLONG)U32(s + 84) << sectorShift;
    f->ClusterHeapOffset = (ULONGLONG)U32(s + 88) << sectorShift;
    f->RootDirectoryCluster = U32(s + 96);
    f->NumberOfFats = s[110];
    return true;
}

bool ReadNtfs(const uint8_t* s, BootSectorFacts* f) {
    if (!Oem(s, "NTFS    ") || U16(s + 510) != 0xAA55) return false;
    ULONG bytesPerSector = U16(s + 11);
    UCHAR clusterField = s[13];
    // Clusters above 64 KiB are written as a negative power of two.
    ULONG sectorsPerCluster = clusterField <= 0x80 ? clusterField : 0;
    // The field is a negative exponent of the cluster's size in bytes: 0xEF gives 256 - 239 = 17,
    // so 128 KiB, which is 256 sectors of 512 bytes.
    if (clusterField > 0x80 && bytesPerSector) sectorsPerCluster = (1u << (256 - clusterField)) / bytesPerSector;
    ULONGLONG totalSectors = U64(s + 40);
    // A cluster field of 0 leaves sectorsPerCluster 0 and fails PowerOfTwo here.
    if (!PowerOfTwo(bytesPerSector) || bytesPerSector < 256 || bytesPerSector > 4096 ||
        !PowerOfTwo(sectorsPerCluster) || !totalSectors) {
        return false;
    }
    f->Kind = FileSystemKind::Ntfs;
    f->BytesPerSector = bytesPerSector;
    f->SectorsPerCluster = sectorsPerCluster;
    f->TotalClusters = totalSectors / sectorsPerCluster;
    f->SerialNumber = U32(s + 72);
    // Clusters per MFT record; a negative value gives the record's size as a power of two.
    int8_t recordField = (int8_t)s[64];
    ULONGLONG cluster = (ULONGLONG)bytesPerSector * sectorsPerCluster;
    // A field of -10 gives 1 << 10 = 1024-byte records; a positive field counts whole clusters, so
    // 1 with 4096-byte clusters gives 4096.
    f->MftRecordSize = recordField < 0 ? (-recordField < 32 ? 1u << -recordField : 0) : (ULONG)(recordField * cluster);
    // The MFT's starting cluster number times the cluster size gives its byte offset.
    f->MftOffset = U64(s + 48) * cluster;
    return true;
}

bool ReadFat(const uint8_t* s, BootSectorFacts* f) {
    // Only these three first bytes are accepted; 0xEB and 0xE9 are x86 jump opcodes.
    if (s[0] != 0xEB && s[0] != 0xE9 && s[0] != 0x49) return false;
    ULONG bytesPerSector = U16(s + 11), sectorsPerCluster = s[13], reserved = U16(s + 14), fats = s[16];
    ULONG rootEntries = U16(s + 17), media = s[21];
    // A zero 16-bit total means the 32-bit field holds the count; sectors per FAT on the next line
    // follow the same rule.
    ULONGLONG totalSectors = U16(s + 19) ? U16(s + 19) : U32(s + 32);
    ULONG sectorsPerFat = U16(s + 22) ? U16(s + 22) : U32(s + 36);
    // The media byte must be 0xF0 or at least 0xF8.
    if (!PowerOfTwo(bytesPerSector) || bytesPerSector < 128 || bytesPerSector > 4096 ||
        !PowerOfTwo(sectorsPerCluster) || sectorsPerCluster > 128 || !reserved || !fats || !sectorsPerFat ||
        !totalSectors || (media != 0xF0 && media < 0xF8)) {
        return false;
    }
    // Each root entry is 32 bytes, rounded up to whole sectors: 512 entries give 16384 bytes,
    // which is 32 sectors of 512 bytes.
    ULONGLONG rootSectors = ((ULONGLONG)rootEntries * 32 + bytesPerSector - 1) / bytesPerSector;
    ULONGLONG dataStart = reserved + (ULONGLONG)fats * sectorsPerFat + rootSectors;
    // Layouts whose reserved sectors, FATs and root directory reach the end of the volume are
    // rejected.
    if (dataStart >= totalSectors) return false;
    ULONGLONG clusters = (totalSectors - dataStart) / sectorsPerCluster;
    // A FAT32 layout is marked by a zero 16-bit sectors-per-FAT field and no fixed root entries.
    bool fat32 = U16(s + 22) == 0 && rootEntries == 0;
    // The type comes from the cluster count alone: 4084 clusters is FAT12, 4085 is FAT16, 65525 is
    // FAT32.
    if (clusters < 4085)
        f->Kind = FileSystemKind::Fat12;
    else if (clusters < 65525)
        f->Kind = FileSystemKind::Fat16;
    else
        f->Kind = FileSystemKind::Fat32;
    if (fat32 != (f->Kind == FileSystemKind::Fat32)) {
        f->Kind = FileSystemKind::Unknown; // a FAT32 layout must hold a FAT32 cluster count and no other
        return false;
    }
    f->BytesPerSector = bytesPerSector;
    f->SectorsPerCluster = sectorsPerCluster;
    f->TotalClusters = clusters;
    // The serial number sits at 67 on FAT32 and at 39 on FAT12/16, because FAT32's parameter block
    // is longer.
    f->SerialNumber = U32(s + (fat32 ? 67 : 39));
    f->FatOffset = (ULONGLONG)reserved * bytesPerSector;
    f->FatBytes = (ULONGLONG)sectorsPerFat * bytesPerSector;
    f->NumberOfFats = fats;
    // The fixed root directory follows the last FAT; on FAT32 RootEntries is 0, so this only marks
    // where the FATs end.
    f->RootDirectoryOffset = (reserved + (ULONGLONG)fats * sectorsPerFat) * bytesPerSector;
    f->RootEntries = rootEntries;
    f->ClusterHeapOffset = dataStart * bytesPerSector;
    if (fat32) {
        f->RootDirectoryCluster = U32(s + 44);
        f->FsInfoSector = U16(s + 48);
    }
    return true;
}

} // namespace

BootSectorFacts ReadBootSector(const uint8_t* sector, size_t length) {
    BootSectorFacts facts;
    // A buffer shorter than 512 bytes yields Kind Unknown without being read.
    if (length < 512) return facts;
    // The readers that check an OEM name are tried before ReadFat, which checks only the first
    // byte and the parameter ranges; the reset leaves every field at its default when all of them
    // fail.
    if (!ReadExFat(sector, &facts) && !ReadNtfs(sector, &facts) && !ReadFat(sector, &facts)) facts = BootSectorFacts{};
    return facts;
}

// FAT12 and FAT16 share the name "FAT"; Unknown and any other value report "RAW".
const char16_t* FileSystemName(FileSystemKind kind) {
    switch (kind) {
    case FileSystemKind::Fat12:
    case FileSystemKind::Fat16: return u"FAT";
    case FileSystemKind::Fat32: return u"FAT32";
    case FileSystemKind::ExFat: return u"exFAT";
    case FileSystemKind::Ntfs: return u"NTFS";
    default: return u"RAW";
    }
}

bool ApplyNtfsUpdateSequence(uint8_t* record, size_t size, ULONG bytesPerSector) {
    if (size < 48 || std::memcmp(record, "FILE", 4) != 0 || bytesPerSector < 256) return false;
    // The last two bytes of every sector were swapped for the update sequence number; put them back.
    ULONG usaOffset = U16(record + 4), usaCount = U16(record + 6);
    // The array must fit in the record, and every sector it patches must lie inside size: a
    // 1024-byte record with 512-byte sectors and usaCount 3 patches sectors 1 and 2, and (3 - 1) *
    // 512 = 1024 fits.
    if (usaCount < 1 || usaOffset + usaCount * 2 > size || (usaCount - 1) * (size_t)bytesPerSector > size) return false;
    for (ULONG i = 1; i < usaCount; i++) {
        // Points at the last two bytes of sector i.
        uint8_t* end = record + i * bytesPerSector - 2;
        // These bytes must equal the sequence number at entry 0; a mismatch returns false, and
        // sectors already restored stay restored.
        if (U16(end) != U16(record + usaOffset)) return false;
        std::memcpy(end, record + usaOffset + i * 2, 2);
    }
    return true;
}

bool ReadNtfsDataRuns(uint8_t* record, size_t size, ULONG bytesPerSector, std::vector<ClusterRun>* runs) {
    if (!ApplyNtfsUpdateSequence(record, size, bytesPerSector)) return false;
    // The first attribute's offset is at byte 20; each step needs a full 16-byte attribute header.
    for (size_t at = U16(record + 20); at + 16 <= size;) {
        ULONG type = U32(record + at), length = U32(record + at + 4);
        // The 0xFFFFFFFF marker ends the list with no $DATA found; a length under 16 would stop
        // the walk from moving on.
        if (type == 0xFFFFFFFF || length < 16 || at + length > size) return false;
        if (type == 0x80 && record[at + 9] == 0) { // the unnamed $DATA stream
            if (record[at + 8] == 0) return false; // resident: no clusters
            // The offset of the mapping pairs is at byte 32 of a non-resident attribute.
            size_t run = at + U16(record + at + 32);
            ULONGLONG lcn = 0;
            while (run < at + length && record[run]) {
                // The low nibble counts the length bytes and the high nibble the offset bytes:
                // 0x21 means 1 length byte and 2 offset bytes.
                ULONG lengthBytes = record[run] & 0xF, offsetBytes = record[run] >> 4;
                if (run + 1 + lengthBytes + offsetBytes > at + length || lengthBytes > 8 || offsetBytes > 8)
                    return false;
                ULONGLONG count = 0;
                for (ULONG b = 0; b < lengthBytes; b++) count |= (ULONGLONG)record[run + 1 + b] << (8 * b);
                int64_t delta = 0;
                for (ULONG b = 0; b < offsetBytes; b++) delta |= (int64_t)record[run + 1 + lengthBytes + b] << (8 * b);
                // This tests the sign bit of the offset's top byte: the bytes 0x00 0xFF read as
                // 0xFF00, and subtracting 0x10000 gives -256.
                if (offsetBytes && offsetBytes < 8 && (record[run + lengthBytes + offsetBytes] & 0x80)) {
                    delta -= (int64_t)1 << (8 * offsetBytes); // a negative step
                }
                // Each offset is relative to the previous run's first cluster.
                lcn += (ULONGLONG)delta;
                if (offsetBytes) runs->push_back({lcn, count}); // a run without an offset is sparse
                run += 1 + lengthBytes + offsetBytes;
            }
            // A $DATA stream with no runs still counts as found.
            return true;
        }
        at += length;
    }
    return false;
}

bool ReadNtfsResidentValue(const uint8_t* record, size_t size, ULONG type, std::vector<uint8_t>* value) {
    if (size < 48 || std::memcmp(record, "FILE", 4) != 0) return false;
    for (size_t at = U16(record + 20); at + 16 <= size;) {
        ULONG found = U32(record + at), length = U32(record + at + 4);
        if (found == 0xFFFFFFFF || length < 16 || at + length > size) return false;
        if (found == type) {
            // The attribute must be resident (byte 8 zero) and at least 24 bytes long, so the
            // value length at 16 and the value offset at 20 exist.
            if (record[at + 8] != 0 || length < 24) return false;
            ULONG valueLength = U32(record + at + 16), valueOffset = U16(record + at + 20);
            // The value must lie wholly inside its attribute.
            if (valueOffset + (size_t)valueLength > length) return false;
            value->assign(record + at + valueOffset, record + at + valueOffset + valueLength);
            return true;
        }
        at += length;
    }
    return false;
}

ULONGLONG CountFreeFatEntries(const uint8_t* fat, size_t length, ULONG bits, ULONGLONG clusters) {
    ULONGLONG free = 0;
    // Entries 0 and 1 are reserved, so data clusters are entries 2 to clusters + 1.
    for (ULONGLONG n = 2; n < clusters + 2; n++) {
        // For FAT12, n = 3 gives bit 36, byte 4 and a shift of 4; n = 2 gives byte 3 and no shift.
        ULONGLONG bit = n * bits, at = bit / 8;
        // Entries past the end of the given table are counted neither free nor used.
        if (at + (bits + 7) / 8 > length) break;
        ULONG value;
        if (bits == 12)
            value = (U16(fat + at) >> (bit % 8)) & 0xFFF;
        else if (bits == 16)
            value = U16(fat + at);
        else
            value = U32(fat + at) & 0x0FFFFFFF;
        if (value == 0) free++;
    }
    return free;
}

ULONGLONG CountFreeBitmapClusters(const uint8_t* bitmap, size_t length, ULONGLONG clusters) {
    ULONGLONG free = 0;
    // Cluster n is bit n % 8 of byte n / 8, lowest bit first; bits past length are not counted.
    for (ULONGLONG n = 0; n < clusters && n / 8 < length; n++) {
        if (!(bitmap[n / 8] & (1u << (n % 8)))) free++;
    }
    return free;
}

} // namespace ntos
