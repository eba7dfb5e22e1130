// A child disk's SCSI request blocks (IRP_MJ_SCSI) from the disk class driver. Results travel in the SRB;
// the request's information equals the SRB's DataTransferLength. Requests that call the engine and arrive
// at DISPATCH_LEVEL or above run in a work item, with the child's remove lock held until it completes them.
#include "ChildDisks.h"
#include "EngineCalls.h"
#include "ScsiAnswers.h"
#include "WorkItemContext.h"

#include <scsi.h>

namespace {

// Reads big-endian bytes, as in a CDB. For example, 00 00 01 00 gives 256.
ULONGLONG GetBig(const UCHAR* At, int Bytes) {
    ULONGLONG value = 0;
    for (int i = 0; i < Bytes; i++) value = (value << 8) | At[i];
    return value;
}

BOOLEAN IsTransferCode(UCHAR Code) {
    return Code == SCSIOP_READ || Code == SCSIOP_WRITE || Code == SCSIOP_READ16 || Code == SCSIOP_WRITE16;
}
BOOLEAN IsWriteCode(UCHAR Code) { return Code == SCSIOP_WRITE || Code == SCSIOP_WRITE16; }

// A refusal carries no data length or sense.
ScsiAnswer Refuse(UCHAR SrbStatus, NTSTATUS Status) { return {SrbStatus, Status, 0, 0, 0}; }

// The system address of the SRB's data: the MDL's mapping plus DataBuffer's distance from the MDL's start
// (whatever kind of address the MDL describes), or DataBuffer itself without an MDL. Null when DataBuffer
// lies outside the MDL or the mapping fails.
PUCHAR SrbData(PIRP Irp, PSCSI_REQUEST_BLOCK Srb, ULONG Length, NTSTATUS* Failure) {
    *Failure = STATUS_INVALID_PARAMETER;
    // Without an MDL, DataBuffer is used as given, with no range check.
    PMDL mdl = Irp->MdlAddress;
    if (!mdl) return static_cast<PUCHAR>(Srb->DataBuffer);
    ULONG_PTR start = reinterpret_cast<ULONG_PTR>(MmGetMdlVirtualAddress(mdl));
    ULONG_PTR data = reinterpret_cast<ULONG_PTR>(Srb->DataBuffer);
    // DataBuffer must lie within the MDL, and Length must fit in what remains after it. For
    // example, an MDL at 0x1000 with 0x2000 bytes and DataBuffer 0x1800 allows at most 0x1800
    // bytes.
    if (data < start || data - start > MmGetMdlByteCount(mdl) || Length > MmGetMdlByteCount(mdl) - (data - start))
        return nullptr;
    auto* mapped = static_cast<PUCHAR>(MappedMdlAddress(mdl));
    if (!mapped) {
        *Failure = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    return mapped + (data - start);
}

struct Transfer {
    BOOLEAN Write;
    ULONGLONG Offset;
    ULONG Length;
    PUCHAR Buffer;
};

// Checks and maps a READ or WRITE (10 or 16).
ScsiAnswer PrepareScsiTransfer(ChildRecord* Child, PIRP Irp, PSCSI_REQUEST_BLOCK Srb, Transfer* T) {
    UCHAR code = Srb->Cdb[0];
    if (!Irp->MdlAddress || Srb->Function != SRB_FUNCTION_EXECUTE_SCSI ||
        (Srb->CdbLength != 10 && Srb->CdbLength != 16) || !IsTransferCode(code))
        return Refuse(SRB_STATUS_BAD_FUNCTION, STATUS_INVALID_PARAMETER);
    BOOLEAN wide = Srb->CdbLength == 16;
    // CDB(10) has a 4-byte block address at byte 2 and a 2-byte count at byte 7. CDB(16) has 8
    // bytes at byte 2 and 4 bytes at byte 10.
    ULONGLONG block = wide ? GetBig(Srb->Cdb + 2, 8) : GetBig(Srb->Cdb + 2, 4);
    ULONGLONG count = wide ? GetBig(Srb->Cdb + 10, 4) : GetBig(Srb->Cdb + 7, 2);
    ULONGLONG blocks = Child->DiskSize / Child->SectorSize;
    // Compared in blocks first: a huge block address must not wrap into the disk.
    ULONGLONG length = count * Child->SectorSize;
    // The count fits in 4 bytes, so the product cannot overflow 64 bits. For example, 8 blocks of
    // 512 bytes must match a DataTransferLength of 4096.
    if (length > 0xFFFFFFFFull || length != Srb->DataTransferLength)
        return Refuse(SRB_STATUS_BAD_SRB_BLOCK_LENGTH, STATUS_INVALID_PARAMETER);
    // For example, a 1 MiB disk with 512-byte sectors has blocks 0 to 2047, so block 2048 is
    // refused.
    if (block >= blocks) return Refuse(SRB_STATUS_BAD_SRB_BLOCK_LENGTH, STATUS_INVALID_PARAMETER);
    NTSTATUS failure;
    T->Buffer = SrbData(Irp, Srb, (ULONG)length, &failure);
    if (!T->Buffer) {
        // A failed mapping is an internal error. A range outside the MDL is a bad length.
        return failure == STATUS_INSUFFICIENT_RESOURCES ? Refuse(SRB_STATUS_INTERNAL_ERROR, failure)
                                                        : Refuse(SRB_STATUS_BAD_SRB_BLOCK_LENGTH, failure);
    }
    T->Write = IsWriteCode(code);
    T->Offset = block * Child->SectorSize;
    T->Length = (ULONG)length;
    return {SRB_STATUS_SUCCESS, STATUS_SUCCESS, 0, 0, 0};
}

ScsiAnswer ChildScsiReadWrite(ChildRecord* Child, const Transfer& T) {
    ULONG length = T.Length;
    // A transfer running past the disk's end is cut short. For example, block 2047 with 8 blocks
    // on a 2048-block disk transfers 512 bytes.
    if (T.Offset + length > Child->DiskSize) length = (ULONG)(Child->DiskSize - T.Offset);
    if (ChildHasFlags(Child, CHILD_MISSING)) return Refuse(SRB_STATUS_INTERNAL_ERROR, STATUS_DELETE_PENDING);
    if (T.Write && (Child->DiskFlags & DISKBUS_DISK_READ_ONLY))
        return CheckCondition(SCSI_SENSE_DATA_PROTECT, SCSI_ADSENSE_WRITE_PROTECT, STATUS_MEDIA_WRITE_PROTECTED);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = TransferWithEngine(Child, T.Write, T.Offset, length, T.Buffer, &iosb);
    if (!NT_SUCCESS(status)) return Refuse(SRB_STATUS_INTERNAL_ERROR, status);
    // Any negative status from the engine, error or warning, marks the SRB as failed.
    UCHAR srbStatus = NT_ERROR(iosb.Status) || (LONG)iosb.Status < 0 ? SRB_STATUS_INTERNAL_ERROR : SRB_STATUS_SUCCESS;
    // The data length reported is the engine's information, not the requested length.
    return {srbStatus, status, (ULONG)iosb.Information, 0, 0};
}

ScsiAnswer RunTransfer(ChildRecord* Child, PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    Transfer t{};
    ScsiAnswer answer = PrepareScsiTransfer(Child, Irp, Srb, &t);
    if (answer.SrbStatus != SRB_STATUS_SUCCESS) return answer;
    return ChildScsiReadWrite(Child, t);
}

// Every request that got the remove lock ends here: the result goes into the SRB, and the
// information is read from the SRB after SetScsiResult.
NTSTATUS Finish(ChildRecord* Child, PIRP Irp, PSCSI_REQUEST_BLOCK Srb, const ScsiAnswer& Answer) {
    SetScsiResult(Srb, Answer);
    CompleteBusRequest(Irp, Answer.Status, Srb->DataTransferLength);
    IoReleaseRemoveLock(&Child->RemoveLock, Irp);
    return Answer.Status;
}

ScsiAnswer ExecuteScsi(ChildRecord* Child, PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    const UCHAR* cdb = Srb->Cdb;
    NTSTATUS failure;
    switch (cdb[0]) {
    case SCSIOP_TEST_UNIT_READY:
    case SCSIOP_MODE_SELECT:
    case SCSIOP_MEDIUM_REMOVAL:
    case SCSIOP_VERIFY:
    case SCSIOP_SYNCHRONIZE_CACHE:
    // These commands succeed with no data and no call to the engine.
    case SCSIOP_VERIFY16: return {SRB_STATUS_SUCCESS, STATUS_SUCCESS, 0, 0, 0};
    case SCSIOP_INQUIRY:
    case SCSIOP_MODE_SENSE:
    case SCSIOP_READ_CAPACITY:
    case SCSIOP_SERVICE_ACTION_IN16: {
        PUCHAR data = SrbData(Irp, Srb, Srb->DataTransferLength, &failure);
        // Any failure to reach the data buffer is reported as a bad length, including a failed
        // mapping.
        if (!data) return Refuse(SRB_STATUS_BAD_SRB_BLOCK_LENGTH, failure);
        ULONG length = Srb->DataTransferLength;
        if (cdb[0] == SCSIOP_INQUIRY) return AnswerInquiry(Child, cdb, data, length);
        if (cdb[0] == SCSIOP_MODE_SENSE) return AnswerModeSense(Child, cdb, data, length);
        return AnswerReadCapacity(Child, cdb[0] == SCSIOP_SERVICE_ACTION_IN16, data, length);
    }
    case SCSIOP_START_STOP_UNIT: {
        // Only LoEj set with Start clear (the eject case) reaches the engine. Other combinations
        // succeed unchanged.
        if ((cdb[4] & 0x03) != 0x02) return {SRB_STATUS_SUCCESS, STATUS_SUCCESS, 0, 0, 0};
        if (ChildHasFlags(Child, CHILD_MISSING)) return Refuse(SRB_STATUS_INTERNAL_ERROR, STATUS_DELETE_PENDING);
        NTSTATUS status = NotifyEngine(Child, DISKBUS_NOTIFY_EJECT, 0);
        return NT_SUCCESS(status) ? ScsiAnswer{SRB_STATUS_SUCCESS, status, 0, 0, 0}
                                  : Refuse(SRB_STATUS_INTERNAL_ERROR, status);
    }
    default: return Refuse(SRB_STATUS_BAD_FUNCTION, STATUS_INVALID_DEVICE_REQUEST);
    }
}

ScsiAnswer OtherFunction(PDEVICE_OBJECT Device, ChildRecord* Child, PSCSI_REQUEST_BLOCK Srb) {
    switch (Srb->Function) {
    // A claim answers by placing the child's device object in DataBuffer.
    case SRB_FUNCTION_CLAIM_DEVICE: Srb->DataBuffer = Device; return {SRB_STATUS_SUCCESS, STATUS_SUCCESS, 0, 0, 0};
    case SRB_FUNCTION_IO_CONTROL:
    case SRB_FUNCTION_RELEASE_DEVICE:
    case SRB_FUNCTION_FLUSH: return {SRB_STATUS_SUCCESS, STATUS_SUCCESS, 0, 0, 0};
    case SRB_FUNCTION_SHUTDOWN: {
        if (ChildHasFlags(Child, CHILD_MISSING)) return Refuse(SRB_STATUS_INTERNAL_ERROR, STATUS_DELETE_PENDING);
        NTSTATUS status = NotifyEngine(Child, DISKBUS_NOTIFY_SRB_SHUTDOWN, 0);
        return {NT_SUCCESS(status) ? (UCHAR)SRB_STATUS_SUCCESS : (UCHAR)SRB_STATUS_INTERNAL_ERROR, status, 0, 0, 0};
    }
    default: return Refuse(SRB_STATUS_BAD_FUNCTION, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// Whether the request calls the engine: a transfer, an eject (START STOP UNIT with LoEj and not Start) or
// the shutdown function. The engine is called below DISPATCH_LEVEL only.
BOOLEAN CallsEngine(PSCSI_REQUEST_BLOCK Srb) {
    // This must agree with the engine-calling paths of RunRequest, since only those are moved to
    // the work item.
    if (Srb->Function == SRB_FUNCTION_SHUTDOWN) return TRUE;
    if (Srb->Function != SRB_FUNCTION_EXECUTE_SCSI) return FALSE;
    UCHAR code = Srb->Cdb[0];
    return IsTransferCode(code) || (code == SCSIOP_START_STOP_UNIT && (Srb->Cdb[4] & 0x03) == 0x02);
}

ScsiAnswer RunRequest(PDEVICE_OBJECT Device, ChildRecord* Child, PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    // Functions other than EXECUTE_SCSI never read the CDB.
    if (Srb->Function != SRB_FUNCTION_EXECUTE_SCSI) return OtherFunction(Device, Child, Srb);
    if (IsTransferCode(Srb->Cdb[0])) return RunTransfer(Child, Irp, Srb);
    return ExecuteScsi(Child, Irp, Srb);
}

struct DeferredRequest {
    PDEVICE_OBJECT Device;
    PIRP Irp;
    ChildRecord* Child;
};

// Runs the request at PASSIVE_LEVEL, completes it, gives back its remove lock and frees the record (the
// work item's own record is freed by its trampoline).
VOID DeferredRequestRoutine(PVOID Context) {
    // The IRP is still pending with the remove lock held, so the child stays valid until Finish.
    auto* record = static_cast<DeferredRequest*>(Context);
    PSCSI_REQUEST_BLOCK srb = IoGetCurrentIrpStackLocation(record->Irp)->Parameters.Scsi.Srb;
    Finish(record->Child, record->Irp, srb, RunRequest(record->Device, record->Child, record->Irp, srb));
    PoolFreeRoutine(reinterpret_cast<PVOID*>(&record));
}

NTSTATUS DeferredScsiTransfer(PDEVICE_OBJECT Device, ChildRecord* Child, PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    auto* record = static_cast<DeferredRequest*>(
        PoolAllocateRoutine(sizeof(DeferredRequest), TAG_DEFERRED_TRANSFER, NonPagedPoolNx));
    auto* work =
        static_cast<WorkItemContext*>(PoolAllocateRoutine(sizeof(WorkItemContext), TAG_BUS_ANSWER, NonPagedPoolNx));
    // If either allocation fails, both are freed and the request is finished at once, which also
    // releases the lock.
    if (!record || !work) {
        if (record) PoolFreeRoutine(reinterpret_cast<PVOID*>(&record));
        if (work) PoolFreeRoutine(reinterpret_cast<PVOID*>(&work));
        return Finish(Child, Irp, Srb, Refuse(SRB_STATUS_INTERNAL_ERROR, STATUS_INSUFFICIENT_RESOURCES));
    }
    record->Device = Device;
    record->Irp = Irp;
    record->Child = Child;
    InitWorkItemContext(work, FALSE, DeferredRequestRoutine, record);
    // Marked pending before it is queued, since the work routine may complete it before this
    // returns.
    IoMarkIrpPending(Irp);
    ExQueueWorkItem(&work->Item, DelayedWorkQueue);
    return STATUS_PENDING;
}

} // namespace

NTSTATUS ChildScsi(PDEVICE_OBJECT Device, PIRP Irp) {
    ChildRecord* child = ChildOf(Device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PSCSI_REQUEST_BLOCK srb = stack->Parameters.Scsi.Srb;
    // No lock is held yet, so a bad request is completed directly.
    if (stack->MajorFunction != IRP_MJ_SCSI || !srb) return CompleteBusRequest(Irp, STATUS_INVALID_PARAMETER, 0);
    NTSTATUS status = IoAcquireRemoveLock(&child->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        // The SRB is marked no-device without taking the lock, and nothing runs.
        srb->SrbStatus = SRB_STATUS_NO_DEVICE;
        srb->DataTransferLength = 0;
        return CompleteBusRequest(Irp, status, 0);
    }
    // Requests at DISPATCH_LEVEL or above that call the engine are deferred. Everything else runs
    // in place, at whatever IRQL it arrived.
    if (CallsEngine(srb) && KeGetCurrentIrql() >= DISPATCH_LEVEL) return DeferredScsiTransfer(Device, child, Irp, srb);
    return Finish(child, Irp, srb, RunRequest(Device, child, Irp, srb));
}
