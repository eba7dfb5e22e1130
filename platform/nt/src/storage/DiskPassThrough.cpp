// SCSI pass-through on the disk FDO: a caller's CDB sent to the disk as one SRB, and the device's own answer
// (SCSI status, sense data, the bytes moved) handed back in the caller's record. The disk's PDO takes SRBs
// only, so the class driver does the port's part here: it checks the record, builds the SRB and waits.
// The I/O manager has already checked the handle: both control codes need read and write access.
//
// IOCTL_SCSI_PASS_THROUGH carries the data in the system buffer at DataBufferOffset; ..._DIRECT names the
// caller's own buffer, which is locked for the transfer. The sense data goes to SenseInfoOffset in either.
#include "StorageStack.h"

#include <ntddscsi.h>

#include <cstring>

namespace ntos::storage {
namespace {

static_assert(sizeof(SCSI_PASS_THROUGH) == sizeof(SCSI_PASS_THROUGH_DIRECT));
constexpr ULONG kRecordLength = sizeof(SCSI_PASS_THROUGH);

// TRUE when [offset, offset + length) lies within a buffer of the size.
bool Within(ULONG_PTR offset, ULONG length, ULONG size) { return offset <= size && length <= size - offset; }

// The record's fields that both forms share (the direct form's DataBuffer is read by the caller).
struct Record {
    UCHAR CdbLength;
    UCHAR SenseInfoLength;
    UCHAR DataIn;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    ULONG SenseInfoOffset;
    UCHAR Cdb[16];
};

Record ReadRecord(const SCSI_PASS_THROUGH& spt) {
    Record r{spt.CdbLength,    spt.SenseInfoLength, spt.DataIn, spt.DataTransferLength,
             spt.TimeOutValue, spt.SenseInfoOffset, {}};
    std::memcpy(r.Cdb, spt.Cdb, sizeof(r.Cdb));
    return r;
}

const ULONG kDirections[] = {SRB_FLAGS_DATA_OUT, SRB_FLAGS_DATA_IN, SRB_FLAGS_UNSPECIFIED_DIRECTION};

// The checks of the record against the buffers it came in, before anything is sent.
NTSTATUS CheckRecord(const DiskExtension* disk, const SCSI_PASS_THROUGH& spt, ULONG inputLength, ULONG outputLength,
                     bool direct) {
    if (inputLength < kRecordLength || outputLength < kRecordLength || spt.Length != kRecordLength)
        return STATUS_INVALID_PARAMETER;
    if (spt.CdbLength == 0 || spt.CdbLength > 16 || spt.DataIn > SCSI_IOCTL_DATA_UNSPECIFIED)
        return STATUS_INVALID_PARAMETER;
    if (spt.DataTransferLength > disk->MaxTransfer) return STATUS_INVALID_PARAMETER;
    if (spt.SenseInfoLength &&
        (spt.SenseInfoOffset < kRecordLength || !Within(spt.SenseInfoOffset, spt.SenseInfoLength, outputLength)))
        return STATUS_INVALID_PARAMETER;
    if (!direct && spt.DataTransferLength) {
        ULONG room = spt.DataIn == SCSI_IOCTL_DATA_IN    ? outputLength
                     : spt.DataIn == SCSI_IOCTL_DATA_OUT ? inputLength
                                                         : (inputLength < outputLength ? inputLength : outputLength);
        if (spt.DataBufferOffset < kRecordLength || !Within(spt.DataBufferOffset, spt.DataTransferLength, room))
            return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// The request's status: the device answered (well, short, or with CHECK CONDITION, which the caller reads
// in the record), or the SRB did not get through.
NTSTATUS PassThroughStatus(const ScsiOutcome& outcome) {
    UCHAR status = SRB_STATUS(outcome.SrbStatus);
    if (status == SRB_STATUS_SUCCESS || status == SRB_STATUS_DATA_OVERRUN) return STATUS_SUCCESS;
    if (status == SRB_STATUS_ERROR && outcome.ScsiStatus != SCSISTAT_GOOD) return STATUS_SUCCESS;
    if (NT_ERROR(outcome.IrpStatus)) return outcome.IrpStatus;
    return STATUS_IO_DEVICE_ERROR;
}

} // namespace

NTSTATUS PassThrough(DiskExtension* disk, PIRP irp, bool direct, ULONG_PTR* information) {
    *information = 0;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* system = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    if (!system || inputLength < kRecordLength) return STATUS_INVALID_PARAMETER;
    SCSI_PASS_THROUGH spt;
    std::memcpy(&spt, system, sizeof(spt));
    NTSTATUS status = CheckRecord(disk, spt, inputLength, outputLength, direct);
    if (!NT_SUCCESS(status)) return status;
    Record r = ReadRecord(spt);
    PVOID userData = nullptr;
    if (direct) {
        SCSI_PASS_THROUGH_DIRECT sptd;
        std::memcpy(&sptd, system, sizeof(sptd));
        userData = sptd.DataBuffer;
        if (r.DataTransferLength && !userData) return STATUS_INVALID_PARAMETER;
    }

    ScsiCommand command;
    command.CdbLength = r.CdbLength;
    std::memcpy(&command.Cdb, r.Cdb, sizeof(r.Cdb));
    command.Direction = r.DataTransferLength ? kDirections[r.DataIn] : SRB_FLAGS_NO_DATA_TRANSFER;
    command.Length = r.DataTransferLength;
    command.TimeOut = r.TimeOutValue ? r.TimeOutValue : 10;
    command.SenseLength = r.SenseInfoLength;
    bool dataIn = r.DataIn != SCSI_IOCTL_DATA_OUT;
    bool dataOut = r.DataIn != SCSI_IOCTL_DATA_IN;

    // The data: the caller's buffer locked (direct), or a copy of the system buffer's part (buffered).
    PMDL locked = nullptr;
    UCHAR* copy = nullptr;
    if (r.DataTransferLength && direct) {
        locked = IoAllocateMdl(userData, r.DataTransferLength, FALSE, FALSE, nullptr);
        if (!locked) return STATUS_INSUFFICIENT_RESOURCES;
        MmProbeAndLockPages(locked, irp->RequestorMode, dataIn ? IoWriteAccess : IoReadAccess);
        command.Mdl = locked;
    } else if (r.DataTransferLength) {
        copy = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, r.DataTransferLength, kStorageTag));
        if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
        std::memset(copy, 0, r.DataTransferLength);
        if (dataOut) std::memcpy(copy, system + spt.DataBufferOffset, r.DataTransferLength);
        command.Buffer = copy;
    }

    ScsiOutcome outcome;
    status = ExecuteScsi(disk, command, &outcome);
    if (NT_SUCCESS(status)) status = PassThroughStatus(outcome);
    ULONG moved = outcome.Moved < r.DataTransferLength ? outcome.Moved : r.DataTransferLength;
    ULONG_PTR returned = kRecordLength;
    if (NT_SUCCESS(status)) {
        if (copy && dataIn && moved) {
            std::memcpy(system + spt.DataBufferOffset, copy, moved);
            if (spt.DataBufferOffset + moved > returned) returned = spt.DataBufferOffset + moved;
        }
        if (outcome.SenseLength) {
            std::memcpy(system + r.SenseInfoOffset, outcome.Sense, outcome.SenseLength);
            if (r.SenseInfoOffset + outcome.SenseLength > returned) returned = r.SenseInfoOffset + outcome.SenseLength;
        }
        // The record goes back with what happened; its other fields stay the caller's.
        auto* out = reinterpret_cast<SCSI_PASS_THROUGH*>(system);
        out->ScsiStatus = outcome.ScsiStatus;
        out->SenseInfoLength = outcome.SenseLength;
        out->DataTransferLength = r.DataTransferLength ? moved : 0;
        *information = returned;
    }
    if (locked) {
        MmUnlockPages(locked);
        IoFreeMdl(locked);
    }
    if (copy) ExFreePoolWithTag(copy, kStorageTag);
    return status;
}

} // namespace ntos::storage
