/*
 * Reads and writes byte ranges of the device below a volume by building synchronous IRPs and
 * waiting on them. TransferDiskSectors performs one aligned transfer and reports a short one as
 * end of file. DiskAccess::Read and Write widen a range to whole sectors and stage it in a
 * temporary buffer when it is unaligned. Write first reads the edge sectors, so bytes outside the
 * range keep their contents. Length asks the disk through an IOCTL.
 */
#include "DiskAccess.h"

#include "Io.h"

#include <ntdddisk.h>

#include <algorithm>
#include <cstring>

namespace ntos {

NTSTATUS TransferDiskSectors(PDEVICE_OBJECT target, UCHAR major, ULONGLONG offset, void* buffer, ULONG length) {
    if (!length) return STATUS_SUCCESS;
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)offset;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildSynchronousFsdRequest(major, target, buffer, length, &at, &event, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = CallAndWait(target, irp, &event, &iosb);
    // Success means every byte moved; a short transfer becomes STATUS_END_OF_FILE.
    if (NT_SUCCESS(status) && iosb.Information != length) status = STATUS_END_OF_FILE;
    return status;
}

// A reported sector size below 512, including 0, is treated as 512.
ULONG DiskAccess::SectorSize() const { return target_->SectorSize >= 512 ? target_->SectorSize : 512; }

NTSTATUS DiskAccess::Read(ULONGLONG offset, void* buffer, size_t length) const {
    if (!length) return STATUS_SUCCESS;
    ULONG sector = SectorSize();
    // Offset 700 and length 100 with 512-byte sectors give start 512 and end 1024; one sector is
    // read, and bytes 188 to 287 of it are copied out.
    ULONGLONG start = offset / sector * sector, end = (offset + length + sector - 1) / sector * sector;
    // Caps the staging buffer at 256 MiB, which also keeps the ULONG casts in range.
    if (end - start > 0x10000000) return STATUS_INSUFFICIENT_RESOURCES;
    if (start == offset && end == offset + length)
        return TransferDiskSectors(target_, IRP_MJ_READ, offset, buffer, (ULONG)length);
    std::vector<uint8_t> data(end - start);
    NTSTATUS status = TransferDiskSectors(target_, IRP_MJ_READ, start, data.data(), (ULONG)data.size());
    if (NT_SUCCESS(status)) std::memcpy(buffer, data.data() + (offset - start), length);
    return status;
}

NTSTATUS DiskAccess::Read(ULONGLONG offset, size_t length, std::vector<uint8_t>* out) const {
    out->assign(length, 0);
    return Read(offset, out->data(), length);
}

NTSTATUS DiskAccess::Write(ULONGLONG offset, const void* buffer, size_t length) const {
    if (!length) return STATUS_SUCCESS;
    ULONG sector = SectorSize();
    ULONGLONG start = offset / sector * sector, end = (offset + length + sector - 1) / sector * sector;
    if (end - start > 0x10000000) return STATUS_INSUFFICIENT_RESOURCES;
    if (start == offset && end == offset + length)
        return TransferDiskSectors(target_, IRP_MJ_WRITE, offset, const_cast<void*>(buffer), (ULONG)length);
    // Only the partial sectors at either end need their old contents.
    std::vector<uint8_t> data(end - start);
    NTSTATUS status = TransferDiskSectors(target_, IRP_MJ_READ, start, data.data(), sector);
    // When the range lies within one sector, the first read already covers both ends.
    if (NT_SUCCESS(status) && end - start > sector)
        status = TransferDiskSectors(target_, IRP_MJ_READ, end - sector, data.data() + data.size() - sector, sector);
    if (!NT_SUCCESS(status)) return status;
    std::memcpy(data.data() + (offset - start), buffer, length);
    return TransferDiskSectors(target_, IRP_MJ_WRITE, start, data.data(), (ULONG)data.size());
}

ULONGLONG DiskAccess::Length() const {
    GET_LENGTH_INFORMATION length{};
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_DISK_GET_LENGTH_INFO, target_, nullptr, 0, &length, sizeof(length),
                                             FALSE, &event, &iosb);
    // A request that cannot be built or fails yields 0.
    if (!irp || !NT_SUCCESS(CallAndWait(target_, irp, &event, &iosb))) return 0;
    return (ULONGLONG)length.Length.QuadPart;
}

} // namespace ntos
