// SCSI request blocks the disk class driver sends its PDO (IRP_MJ_SCSI with Parameters.Scsi.Srb), one at a
// time and waited for, and the statuses their outcome maps to.
#include "StorageStack.h"

#include <cstring>

namespace ntos::storage {
namespace {

// One row of the SRB-status table: a bare status code, its flag bits stripped, and the NTSTATUS it
// maps to.
struct SrbStatusEntry {
    UCHAR SrbStatus;
    NTSTATUS Status;
};

// Outcomes that are not a success, when the request itself carries no failure status.
const SrbStatusEntry kSrbStatuses[] = {
    {SRB_STATUS_SUCCESS, STATUS_SUCCESS},
    {SRB_STATUS_DATA_OVERRUN, STATUS_DATA_OVERRUN},
    {SRB_STATUS_INVALID_REQUEST, STATUS_INVALID_DEVICE_REQUEST},
    {SRB_STATUS_BAD_FUNCTION, STATUS_INVALID_DEVICE_REQUEST},
    {SRB_STATUS_BAD_SRB_BLOCK_LENGTH, STATUS_INVALID_PARAMETER},
    {SRB_STATUS_NO_DEVICE, STATUS_NO_SUCH_DEVICE},
    {SRB_STATUS_NO_HBA, STATUS_NO_SUCH_DEVICE},
    {SRB_STATUS_SELECTION_TIMEOUT, STATUS_NO_SUCH_DEVICE},
    {SRB_STATUS_INVALID_LUN, STATUS_NO_SUCH_DEVICE},
    {SRB_STATUS_INVALID_TARGET_ID, STATUS_NO_SUCH_DEVICE},
    {SRB_STATUS_TIMEOUT, STATUS_IO_TIMEOUT},
    {SRB_STATUS_COMMAND_TIMEOUT, STATUS_IO_TIMEOUT},
    {SRB_STATUS_BUSY, STATUS_DEVICE_BUSY},
};

struct SenseStatusEntry {
    UCHAR SenseKey;
    NTSTATUS Status;
};

// Consulted only for SRB_STATUS_ERROR with CHECK CONDITION and valid autosense. A sense key not
// listed here falls through to the SRB table.
const SenseStatusEntry kSenseStatuses[] = {
    {SCSI_SENSE_NOT_READY, STATUS_DEVICE_NOT_READY},
    {SCSI_SENSE_MEDIUM_ERROR, STATUS_DEVICE_DATA_ERROR},
    {SCSI_SENSE_ILLEGAL_REQUEST, STATUS_INVALID_DEVICE_REQUEST},
    {SCSI_SENSE_UNIT_ATTENTION, STATUS_VERIFY_REQUIRED},
    {SCSI_SENSE_DATA_PROTECT, STATUS_MEDIA_WRITE_PROTECTED},
};

// Three tiers: an error-severity IRP status wins as is, then the sense key, then the SRB status
// alone; warning IRP statuses fall through. For example, SRB_STATUS_ERROR with sense key NOT_READY
// gives STATUS_DEVICE_NOT_READY, but with an unlisted key it finds no SRB row either and ends as
// STATUS_IO_DEVICE_ERROR.
NTSTATUS InterpretSrb(const SCSI_REQUEST_BLOCK& srb, const SENSE_DATA& sense, NTSTATUS irpStatus) {
    if (NT_ERROR(irpStatus)) return irpStatus;
    // SRB_STATUS drops the autosense-valid and queue-frozen bits, so the tables compare the bare
    // code.
    UCHAR status = SRB_STATUS(srb.SrbStatus);
    if (status == SRB_STATUS_ERROR && srb.ScsiStatus == SCSISTAT_CHECK_CONDITION &&
        (srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID)) {
        for (const SenseStatusEntry& e : kSenseStatuses) {
            if (e.SenseKey == sense.SenseKey) return e.Status;
        }
    }
    for (const SrbStatusEntry& e : kSrbStatuses) {
        if (e.SrbStatus == status) return e.Status;
    }
    return STATUS_IO_DEVICE_ERROR;
}

// STATUS_MORE_PROCESSING_REQUIRED halts completion, so the IRP stays with CallWithSrb, which reads
// its status and frees it once this event is set.
NTSTATUS SignalCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends one SRB and waits; the IRP is ours and freed here.
NTSTATUS CallWithSrb(DiskExtension* disk, SCSI_REQUEST_BLOCK* srb, PMDL mdl) {
    PIRP irp = IoAllocateIrp(disk->Lower->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->MdlAddress = mdl;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    srb->OriginalRequest = irp;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->Parameters.Scsi.Srb = srb;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The routine is called on success, error and cancel alike, so the event is set however the
    // request ends.
    IoSetCompletionRoutine(irp, SignalCompletion, &done, TRUE, TRUE, TRUE);
    // Any return other than STATUS_PENDING means completion already ran, so there is nothing to
    // wait for.
    if (IoCallDriver(disk->Lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    // The MDL belongs to the caller, and ExecuteScsi frees its own. So the IRP gives the MDL up
    // before it is freed.
    irp->MdlAddress = nullptr;
    IoFreeIrp(irp);
    return status;
}

} // namespace

// Writes the low bytes of value big-endian, the order CDB fields use. For example, 0x0102 with
// bytes 2 gives at[0]=0x01 and at[1]=0x02; bits above bytes*8 are dropped.
void PutBig(UCHAR* at, ULONGLONG value, int bytes) {
    for (int i = bytes - 1; i >= 0; i--, value >>= 8) at[i] = (UCHAR)value;
}

// Reads big-endian: the bytes 01 02 03 with bytes 3 give 0x010203.
ULONGLONG GetBig(const UCHAR* at, int bytes) {
    ULONGLONG value = 0;
    for (int i = 0; i < bytes; i++) value = (value << 8) | at[i];
    return value;
}

ScsiCommand TransferCommand(bool write, ULONGLONG block, ULONG blocks) {
    ScsiCommand c;
    // The 10-byte form holds a 32-bit address and a 16-bit count. Block 0xFFFFFFF0 with 0x20
    // blocks sums to 0x100000010 and takes CDB16, as does any count above 0xFFFF, such as 0x10000.
    if (block + blocks > 0xFFFFFFFFull || blocks > 0xFFFF) {
        c.CdbLength = 16;
        c.Cdb.CDB16.OperationCode = write ? SCSIOP_WRITE16 : SCSIOP_READ16;
        PutBig(c.Cdb.CDB16.LogicalBlock, block, 8);
        PutBig(c.Cdb.CDB16.TransferLength, blocks, 4);
    } else {
        c.CdbLength = 10;
        c.Cdb.CDB10.OperationCode = write ? SCSIOP_WRITE : SCSIOP_READ;
        PutBig(&c.Cdb.CDB10.LogicalBlockByte0, block, 4);
        PutBig(&c.Cdb.CDB10.TransferBlocksMsb, blocks, 2);
    }
    c.Direction = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
    return c;
}

NTSTATUS ExecuteScsi(DiskExtension* disk, const ScsiCommand& command, ScsiOutcome* outcome) {
    *outcome = ScsiOutcome{};
    SCSI_REQUEST_BLOCK srb{};
    srb.Length = sizeof(srb);
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.CdbLength = command.CdbLength;
    std::memcpy(srb.Cdb, &command.Cdb, sizeof(srb.Cdb));
    srb.SrbFlags = command.Direction | SRB_FLAGS_DISABLE_SYNCH_TRANSFER;
    srb.DataTransferLength = command.Length;
    srb.TimeOutValue = command.TimeOut;
    // Sense lands straight in the outcome. command.SenseLength is a UCHAR, so it never exceeds the
    // 255 bytes of Sense.
    srb.SenseInfoBuffer = outcome->Sense;
    srb.SenseInfoBufferLength = command.SenseLength;
    srb.QueueAction = SRB_SIMPLE_TAG_REQUEST;
    PMDL mdl = command.Mdl, own = nullptr;
    // Without a caller MDL, one is built over Buffer, which must then be nonpaged memory. A null
    // Buffer or a zero Length sends no data buffer.
    if (!mdl && command.Buffer && command.Length) {
        own = mdl = IoAllocateMdl(command.Buffer, command.Length, FALSE, FALSE, nullptr);
        if (!mdl) return STATUS_INSUFFICIENT_RESOURCES;
        MmBuildMdlForNonPagedPool(mdl);
    }
    srb.DataBuffer = mdl ? MmGetMdlVirtualAddress(mdl) : nullptr;
    // A failed SRB still leaves ExecuteScsi returning success; only an MDL it could not make fails
    // it.
    outcome->IrpStatus = CallWithSrb(disk, &srb, mdl);
    if (own) IoFreeMdl(own);
    outcome->SrbStatus = srb.SrbStatus;
    outcome->ScsiStatus = srb.ScsiStatus;
    outcome->Moved = srb.DataTransferLength;
    // Sense bytes count only when autosense is valid, and never more than were asked for.
    if (srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID)
        outcome->SenseLength =
            srb.SenseInfoBufferLength < command.SenseLength ? srb.SenseInfoBufferLength : command.SenseLength;
    return STATUS_SUCCESS;
}

NTSTATUS SendScsi(DiskExtension* disk, const ScsiCommand& command, ULONG* moved) {
    if (moved) *moved = 0;
    ScsiCommand sized = command;
    // A full SENSE_DATA is asked for, because InterpretSrb reads the sense key from a SENSE_DATA
    // copied out of the outcome.
    sized.SenseLength = sizeof(SENSE_DATA);
    ScsiOutcome outcome;
    NTSTATUS status = ExecuteScsi(disk, sized, &outcome);
    if (!NT_SUCCESS(status)) return status;
    SCSI_REQUEST_BLOCK srb{};
    srb.SrbStatus = outcome.SrbStatus;
    srb.ScsiStatus = outcome.ScsiStatus;
    SENSE_DATA sense;
    std::memcpy(&sense, outcome.Sense, sizeof(sense));
    status = InterpretSrb(srb, sense, outcome.IrpStatus);
    // *moved stays 0 unless the mapped status is a success.
    if (moved && NT_SUCCESS(status)) *moved = outcome.Moved;
    return status;
}

// Sends only a function code, with no CDB and no data, and maps the result. The zeroed sense is
// never read, since without the autosense flag InterpretSrb skips the sense table.
NTSTATUS SendSrbFunction(DiskExtension* disk, UCHAR function) {
    SCSI_REQUEST_BLOCK srb{};
    SENSE_DATA sense{};
    srb.Length = sizeof(srb);
    srb.Function = function;
    srb.TimeOutValue = 10;
    return InterpretSrb(srb, sense, CallWithSrb(disk, &srb, nullptr));
}

} // namespace ntos::storage
