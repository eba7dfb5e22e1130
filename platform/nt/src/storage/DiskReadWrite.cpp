// Reads and writes of the disk FDO, as SCSI READ and WRITE commands: sector-aligned requests within the
// disk, split at the largest transfer the adapter takes, each piece on a partial MDL of the request's own,
// so that every SRB's data starts at its MDL's first byte. Flushes and shutdown as SYNCHRONIZE CACHE.
#include "StorageStack.h"

namespace ntos::storage {
namespace {

// Splits the range into pieces of at most MaxTransfer bytes, each a READ or WRITE starting at its
// own sector; for example, 1 MiB with a 256 KiB limit is four pieces. A single-piece request uses
// the IRP's MDL; otherwise each piece gets a partial MDL, freed after its command. A piece that
// moves fewer bytes than asked ends the loop with STATUS_IO_DEVICE_ERROR.
NTSTATUS Transfer(DiskExtension* disk, PIRP irp, bool write, ULONGLONG offset, ULONG length, ULONG* done) {
    *done = 0;
    PMDL whole = irp->MdlAddress;
    auto* start = static_cast<UCHAR*>(MmGetMdlVirtualAddress(whole));
    NTSTATUS status = STATUS_SUCCESS;
    while (*done < length && NT_SUCCESS(status)) {
        ULONG piece = length - *done;
        if (piece > disk->MaxTransfer) piece = disk->MaxTransfer;
        PMDL mdl = whole;
        if (piece != length) {
            mdl = IoAllocateMdl(start + *done, piece, FALSE, FALSE, nullptr);
            if (!mdl) return STATUS_INSUFFICIENT_RESOURCES;
            IoBuildPartialMdl(whole, mdl, start + *done, piece);
        }
        ScsiCommand c = TransferCommand(write, (offset + *done) / disk->BytesPerSector, piece / disk->BytesPerSector);
        c.Mdl = mdl;
        c.Length = piece;
        ULONG moved = 0;
        status = SendScsi(disk, c, &moved);
        if (mdl != whole) IoFreeMdl(mdl);
        *done += moved;
        if (NT_SUCCESS(status) && moved != piece) status = STATUS_IO_DEVICE_ERROR;
    }
    return status;
}

// Only the opcode of the 10-byte CDB is set.
NTSTATUS SynchronizeCache(DiskExtension* disk) {
    ScsiCommand c;
    c.CdbLength = 10;
    c.Cdb.SYNCHRONIZE_CACHE10.OperationCode = SCSIOP_SYNCHRONIZE_CACHE;
    return SendScsi(disk, c);
}

} // namespace

// A zero length succeeds without a command. Otherwise the offset and length must be sector
// multiples, the MDL must cover the length, and the range must end inside the disk. The IRP
// completes with the bytes actually moved, so a failure midway still reports the pieces that got
// through.
NTSTATUS DiskReadWrite(PDEVICE_OBJECT device, PIRP irp) {
    auto* disk = static_cast<DiskExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    bool write = stack->MajorFunction == IRP_MJ_WRITE;
    // Read and write share the parameter layout, so the Read fields serve both.
    ULONGLONG offset = (ULONGLONG)stack->Parameters.Read.ByteOffset.QuadPart;
    ULONG length = stack->Parameters.Read.Length;
    if (!EnterGate(&disk->Gate)) return CompleteIrp(irp, STATUS_NO_SUCH_DEVICE, 0);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG done = 0;
    if (!disk->Started) {
        status = STATUS_DEVICE_NOT_READY;
    } else if (length == 0) {
        status = STATUS_SUCCESS;
    } else if (offset % disk->BytesPerSector || length % disk->BytesPerSector || !irp->MdlAddress ||
               MmGetMdlByteCount(irp->MdlAddress) < length) {
        status = STATUS_INVALID_PARAMETER;
    } else if (offset >= disk->DiskLength || length > disk->DiskLength - offset) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        status = Transfer(disk, irp, write, offset, length, &done);
    }
    CompleteIrp(irp, status, done);
    LeaveGate(&disk->Gate);
    return status;
}

// Shutdown also sends SRB_FUNCTION_SHUTDOWN even after a failed sync, but the sync's failure is
// the one reported. A disk that has not started succeeds without commands.
NTSTATUS DiskFlushOrShutdown(PDEVICE_OBJECT device, PIRP irp) {
    auto* disk = static_cast<DiskExtension*>(device->DeviceExtension);
    if (!EnterGate(&disk->Gate)) return CompleteIrp(irp, STATUS_NO_SUCH_DEVICE, 0);
    NTSTATUS status = STATUS_SUCCESS;
    if (disk->Started) {
        status = SynchronizeCache(disk);
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_SHUTDOWN) {
            NTSTATUS shutdown = SendSrbFunction(disk, SRB_FUNCTION_SHUTDOWN);
            if (NT_SUCCESS(status)) status = shutdown;
        }
    }
    CompleteIrp(irp, status, 0);
    LeaveGate(&disk->Gate);
    return status;
}

} // namespace ntos::storage
