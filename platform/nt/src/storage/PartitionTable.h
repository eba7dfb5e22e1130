// Sector access and layout records shared by the MBR and GPT readers of the partition table routines.
#pragma once

#include "StorageStack.h"

#include <vector>

namespace ntos::storage {

// The disk as its partition tables see it: sector size and length, from IOCTL_DISK_GET_DRIVE_GEOMETRY_EX.
struct DiskShape {
    ULONG SectorSize = 512;
    ULONGLONG Length = 0;
};
NTSTATUS QueryDiskShape(PDEVICE_OBJECT device, DiskShape* shape);
// Whole sectors read or written with IRP_MJ_READ and IRP_MJ_WRITE sent to the device itself.
NTSTATUS ReadDiskBytes(PDEVICE_OBJECT device, ULONGLONG offset, std::vector<UCHAR>* bytes, ULONG length);
NTSTATUS WriteDiskBytes(PDEVICE_OBJECT device, ULONGLONG offset, const std::vector<UCHAR>& bytes);

inline ULONG GetLittle32(const UCHAR* at) { return at[0] | (at[1] << 8) | (at[2] << 16) | ((ULONG)at[3] << 24); }
inline ULONGLONG GetLittle64(const UCHAR* at) { return GetLittle32(at) | ((ULONGLONG)GetLittle32(at + 4) << 32); }
inline void PutLittle32(UCHAR* at, ULONG value) {
    for (int i = 0; i < 4; i++, value >>= 8) at[i] = (UCHAR)value;
}

// What a table reader found: the style, the disk's identity and the entries in table order.
struct TableContents {
    PARTITION_STYLE Style = PARTITION_STYLE_RAW;
    ULONG Signature = 0;
    DRIVE_LAYOUT_INFORMATION_GPT Gpt{};
    std::vector<PARTITION_INFORMATION_EX> Entries;
};
// The GPT behind a protective MBR; FALSE when its header or entries do not check out.
bool ReadGptTable(PDEVICE_OBJECT device, const DiskShape& shape, TableContents* table);

} // namespace ntos::storage
