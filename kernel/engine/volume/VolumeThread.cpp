// The per-volume worker thread and its command mailbox.
#include "VolumeThread.h"

#include "EngineState.h"
#include "IrpQueue.h"
#include "VolumeDiskIoctl.h"
#include "VolumeLifecycle.h"
#include "VolumeSave.h"
#include "VolumeWork.h"

namespace {

constexpr KPRIORITY VOLUME_THREAD_PRIORITY = 16;

VOID CompleteRequest(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// Each entry completes here: a cancelled one with STATUS_CANCELLED, anything but a device control
// with STATUS_INVALID_DEVICE_REQUEST, and a device control with the status and byte count
// HandleVolumeDiskIoctl put in its answer.
VOID AnswerQueuedRequest(VolumeObject* Volume, QueuedIrpEntry* Entry) {
    PIRP irp = Entry->Irp;
    if (Entry->CancelState & QUEUED_IRP_CANCELLED) return CompleteRequest(irp, STATUS_CANCELLED, 0);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    IO_STATUS_BLOCK answer{};
    NTSTATUS status =
        HandleVolumeDiskIoctl(Volume, stack->Parameters.DeviceIoControl.IoControlCode, irp->RequestorMode,
                              irp->AssociatedIrp.SystemBuffer, stack->Parameters.DeviceIoControl.InputBufferLength,
                              stack->Parameters.DeviceIoControl.OutputBufferLength, &answer);
    // A failure of the handler call itself is reported as a device error rather than passed
    // through, and the IRP is still completed, so no drained request is left unanswered.
    if (!NT_SUCCESS(status)) return CompleteRequest(irp, STATUS_IO_DEVICE_ERROR, 0);
    CompleteRequest(irp, answer.Status, answer.Information);
}

// Ends the command in the mailbox with its result.
VOID FinishCommand(VolumeObject* Volume, NTSTATUS Result) {
    // The result is stored before the event is set because the sender reads CommandResult as soon
    // as its wait on CommandDone returns.
    Volume->CommandResult = Result;
    KeSetEvent(&Volume->CommandDone, IO_NO_INCREMENT, FALSE);
}

} // namespace

VOID DrainVolumeQueue(VolumeObject* Volume) {
    QueuedIrpEntry* entry = nullptr;
    // The loop ends when TakeNextIrp fails or yields no entry; each entry taken is answered before
    // its queue entry is released.
    while (NT_SUCCESS(TakeNextIrp(Volume->Queue, &entry)) && entry) {
        AnswerQueuedRequest(Volume, entry);
        ReleaseQueueEntry(&entry);
    }
}

VOID ReturnTimedSaveReference(VolumeObject* Volume) {
    KIRQL irql;
    KeAcquireSpinLock(&Volume->SpinLock, &irql);
    // A count of 1 means the caller's reference is the only one left because the volume was
    // released meanwhile. The count is not dropped to zero; clearing RELEASED makes this reference
    // the table's again.
    BOOLEAN last = Volume->ReferenceCount == 1;
    if (last)
        ClearVolumeFlags(Volume, VOLUME_FLAG_RELEASED); // the table's reference again
    else
        Volume->ReferenceCount -= 1;
    KeReleaseSpinLock(&Volume->SpinLock, irql);
    if (last) {
        KeSetEvent(&HousekeepingEvent, IO_NO_INCREMENT, FALSE);
    } else {
        // The save will not run, so the timer is armed again for the next period; the caller holds
        // AutoflushMutex, as ArmAutoflushTimer requires.
        ArmAutoflushTimer(Volume);
    }
}

VOID StartTimedSave(VolumeObject* Volume) {
    // The mutex is held across the reference, the cancel and a possible re-arm in
    // ReturnTimedSaveReference, so those steps cannot interleave with other timer changes.
    KeWaitForSingleObject(&Volume->AutoflushMutex, Executive, KernelMode, FALSE, nullptr);
    if (TryReferenceVolume(Volume)) {
        // The timer stays cancelled while the save is queued or running; it is re-armed only when
        // the save is not queued.
        KeCancelTimer(&Volume->AutoflushTimer);
        if (!NT_SUCCESS(QueueVolumeWork(TimedSaveWork, Volume))) ReturnTimedSaveReference(Volume);
    }
    KeReleaseMutex(&Volume->AutoflushMutex, FALSE);
}

NTSTATUS VolumeThread(PVOID Context) {
    auto* volume = static_cast<VolumeObject*>(Context);
    KeSetPriorityThread(KeGetCurrentThread(), VOLUME_THREAD_PRIORITY);
    // WAIT_0 is WakeEvent, signalled for queued requests and for commands; WAIT_1 is the fired
    // autosave timer.
    PVOID objects[2] = {&volume->WakeEvent, &volume->AutoflushTimer};
    for (;;) {
        NTSTATUS wait = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        if (wait == STATUS_WAIT_0)
            DrainVolumeQueue(volume);
        else if (wait == STATUS_WAIT_1)
            StartTimedSave(volume);
        // The pending bit is cleared and tested in one call, so each posted command is handled
        // once. A wake that carries no command loops back to waiting.
        if (!(ClearVolumeFlags(volume, VOLUME_FLAG_COMMAND_PENDING) & VOLUME_FLAG_COMMAND_PENDING)) continue;
        switch (volume->Command) {
        case VOLUME_COMMAND_OFFLINE: {
            // When queueing succeeds this thread does not finish the command, and the sender keeps
            // waiting on CommandDone.
            NTSTATUS status = QueueVolumeWork(TakeVolumeOffline, volume);
            if (!NT_SUCCESS(status)) FinishCommand(volume, status); // the sender is not left waiting
            break;
        }
        case VOLUME_COMMAND_END_THREAD:
            // The running flag is cleared before the sender is released, so any later
            // SendVolumeThreadCommand refuses with STATUS_INVALID_DEVICE_STATE.
            ClearVolumeFlags(volume, VOLUME_FLAG_THREAD_RUNNING);
            FinishCommand(volume, STATUS_SUCCESS);
            return STATUS_SUCCESS;
        default: FinishCommand(volume, STATUS_INVALID_PARAMETER); break;
        }
    }
}

// Command, CommandDone and CommandResult are shared by every sender. CommandMutex is therefore
// held until the result is read, so a second sender cannot overwrite Command mid-exchange.
NTSTATUS SendVolumeThreadCommand(VolumeObject* Volume, ULONG Command) {
    if (!Volume) return STATUS_INVALID_PARAMETER;
    if (!VolumeHasFlags(Volume, VOLUME_FLAG_THREAD_RUNNING)) return STATUS_INVALID_DEVICE_STATE;
    KeWaitForSingleObject(&Volume->CommandMutex, Executive, KernelMode, FALSE, nullptr);
    Volume->Command = Command;
    // The flag is set before WakeEvent is signalled, so the thread sees the command once its wait
    // returns.
    SetVolumeFlags(Volume, VOLUME_FLAG_COMMAND_PENDING);
    KeSetEvent(&Volume->WakeEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&Volume->CommandDone, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS result = Volume->CommandResult;
    KeReleaseMutex(&Volume->CommandMutex, FALSE);
    return result;
}
