// The GUID partition table behind a protective MBR: the header at block 1 ("EFI PART", its CRC32), and the
// entry array its header points to (CRC32 over the whole array). Used entries become layout entries.
#include "PartitionTable.h"

#include <cstring>

namespace ntos::storage {
namespace {

constexpr ULONG kHeaderSize = 92;
constexpr ULONG kMaxEntries = kMaxPartitions;

ULONG Crc32(const UCHAR* data, size_t length) {
    ULONG crc = 0xFFFFFFFF;
    for (size_t i = 0; i < length; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

GUID GetGuid(const UCHAR* at) {
    GUID g;
    std::memcpy(&g, at, sizeof(g)); // stored as the structure is laid out in memory
    return g;
}

} // namespace

// Reads the header from the sector at one sector's offset, which is block 1. It checks the
// header's signature, size, CRC, own block number and ranges, then reads the entry array and
// checks its CRC. The table is written only after every check has passed, so on any false return
// the caller's table is left as it was.
bool ReadGptTable(PDEVICE_OBJECT device, const DiskShape& shape, TableContents* table) {
    std::vector<UCHAR> header;
    if (!NT_SUCCESS(ReadDiskBytes(device, shape.SectorSize, &header, shape.SectorSize))) return false;
    if (std::memcmp(header.data(), "EFI PART", 8) != 0) return false;
    ULONG size = GetLittle32(header.data() + 12);
    // The size must cover the fields read below, up to byte 92, and must fit inside the one sector
    // read. This also keeps the copy on the next lines inside the header buffer.
    if (size < kHeaderSize || size > shape.SectorSize) return false;
    ULONG crc = GetLittle32(header.data() + 16);
    // The CRC is computed over a copy whose CRC field, bytes 16 to 19, is zeroed. The stored value
    // in the header itself stays intact for the comparison.
    std::vector<UCHAR> check(header.begin(), header.begin() + size);
    std::memset(check.data() + 16, 0, 4);
    // The field at byte 24 is the block the header says it sits at. Only a header that names block
    // 1 is accepted.
    if (Crc32(check.data(), size) != crc || GetLittle64(header.data() + 24) != 1) return false;
    ULONGLONG firstUsable = GetLittle64(header.data() + 40), lastUsable = GetLittle64(header.data() + 48);
    ULONGLONG entriesAt = GetLittle64(header.data() + 72);
    ULONG count = GetLittle32(header.data() + 80), entrySize = GetLittle32(header.data() + 84);
    ULONG entriesCrc = GetLittle32(header.data() + 88);
    ULONGLONG sectors = shape.Length / shape.SectorSize;
    // Entries must be at least 128 bytes and a multiple of 8, there may be at most 1024 of them,
    // and the usable range and the array's start must lie within the disk's sectors.
    if (entrySize < 128 || entrySize % 8 || count > 1024 || lastUsable < firstUsable || lastUsable >= sectors ||
        entriesAt >= sectors)
        return false;
    ULONG bytes = count * entrySize;
    // The read is rounded up to whole sectors. For example, 10 entries of 128 bytes make 1280
    // bytes; with 512-byte sectors, (1280 + 511) / 512 = 3 sectors, so 1536 bytes are read.
    ULONG rounded = (bytes + shape.SectorSize - 1) / shape.SectorSize * shape.SectorSize;
    std::vector<UCHAR> entries;
    if (!NT_SUCCESS(ReadDiskBytes(device, entriesAt * shape.SectorSize, &entries, rounded))) return false;
    // Only the array's own bytes are checked, not the padding up to the sector boundary.
    if (Crc32(entries.data(), bytes) != entriesCrc) return false;

    table->Style = PARTITION_STYLE_GPT;
    table->Gpt.DiskId = GetGuid(header.data() + 56);
    table->Gpt.StartingUsableOffset.QuadPart = (LONGLONG)(firstUsable * shape.SectorSize);
    // The usable range is inclusive at both ends. With first 34, last 99 and 512-byte sectors, the
    // offset is 17408 and the length is 66 × 512 = 33792.
    table->Gpt.UsableLength.QuadPart = (LONGLONG)((lastUsable - firstUsable + 1) * shape.SectorSize);
    table->Gpt.MaxPartitionCount = count;
    // The loop stops at the header's count, or once the table holds kMaxEntries entries, counting
    // any that were already in it.
    for (ULONG i = 0; i < count && table->Entries.size() < kMaxEntries; i++) {
        const UCHAR* raw = entries.data() + (size_t)i * entrySize;
        GUID type = GetGuid(raw);
        // Entries of the unused type are left out of the layout entirely rather than kept with
        // number 0.
        if (type == PARTITION_ENTRY_UNUSED_GUID) continue;
        ULONGLONG first = GetLittle64(raw + 32), last = GetLittle64(raw + 40);
        PARTITION_INFORMATION_EX e{};
        e.PartitionStyle = PARTITION_STYLE_GPT;
        e.StartingOffset.QuadPart = (LONGLONG)(first * shape.SectorSize);
        // An entry whose last block lies before its first gets length 0 instead of a wrapped
        // value.
        e.PartitionLength.QuadPart = last >= first ? (LONGLONG)((last - first + 1) * shape.SectorSize) : 0;
        e.Gpt.PartitionType = type;
        e.Gpt.PartitionId = GetGuid(raw + 16);
        e.Gpt.Attributes = GetLittle64(raw + 48);
        // The name is 36 UTF-16 units starting at byte 56, each assembled from two little-endian
        // bytes. It is copied as it stands, with no check for a terminator.
        for (int c = 0; c < 36; c++) e.Gpt.Name[c] = (WCHAR)(raw[56 + 2 * c] | (raw[57 + 2 * c] << 8));
        // An entry that is reversed or lies outside the usable range is kept but marked, and
        // NumberPartitions then gives it number 0, so no partition is made of it.
        if (last < first || first < firstUsable || last > lastUsable) e.PartitionNumber = 0xFFFFFFFF;
        table->Entries.push_back(e);
    }
    return true;
}

} // namespace ntos::storage
