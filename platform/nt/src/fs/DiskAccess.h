// Byte ranges of a disk, read and written through the top of its stack with ordinary read and write
// requests; ranges that do not cover whole sectors are widened (a partial sector is read, changed and
// written back).
#pragma once

#include <wdm.h>

#include <cstdint>
#include <vector>

namespace ntos {

class DiskAccess {
public:
    explicit DiskAccess(PDEVICE_OBJECT target = nullptr) : target_(target) {}

    ULONG SectorSize() const;
    NTSTATUS Read(ULONGLONG offset, void* buffer, size_t length) const;
    NTSTATUS Read(ULONGLONG offset, size_t length, std::vector<uint8_t>* out) const;
    NTSTATUS Write(ULONGLONG offset, const void* buffer, size_t length) const;
    // The disk's length from IOCTL_DISK_GET_LENGTH_INFO; 0 when it does not answer.
    ULONGLONG Length() const;

private:
    PDEVICE_OBJECT target_;
};

// One whole-sector transfer (the length and offset already aligned).
NTSTATUS TransferDiskSectors(PDEVICE_OBJECT target, UCHAR major, ULONGLONG offset, void* buffer, ULONG length);

} // namespace ntos
