// IRPs for the queue's tests: a dispatched request whose completion is recorded instead of finished, so a
// test can check how often and how it was completed and then free it.
#pragma once

#include "IrpQueue.h"

#include <wdm.h>

#include <atomic>

struct TestIrp {
    PIRP Irp = nullptr;
    std::atomic<int> Completions{0};
    std::atomic<NTSTATUS> Status{STATUS_PENDING};
    std::atomic<bool> PendingReturned{false};
    std::atomic<int>* Tally = nullptr; // counts the completions of a whole set of requests
    void* Owner = nullptr;             // the test's own record of the request

    static NTSTATUS OnComplete(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
        auto* record = static_cast<TestIrp*>(Context);
        record->Status = Irp->IoStatus.Status;
        record->PendingReturned = Irp->PendingReturned != FALSE;
        record->Completions++;
        if (record->Tally) (*record->Tally)++;
        return STATUS_MORE_PROCESSING_REQUIRED; // the test frees the IRP
    }

    // An IRP at the stack location of the driver it was sent to.
    void Allocate() {
        Irp = IoAllocateIrp(1, FALSE);
        IoSetCompletionRoutine(Irp, OnComplete, this, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(Irp);
    }
    void Free() {
        if (Irp) IoFreeIrp(Irp);
        Irp = nullptr;
    }

    bool MarkedPending() const { return (IoGetCurrentIrpStackLocation(Irp)->Control & SL_PENDING_RETURNED) != 0; }
};

inline void CompleteWith(PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// A driver's dispatch routine over the queue: a queued request is pending, a refused one is completed here.
inline NTSTATUS DispatchToQueue(IrpQueue* Queue, PIRP Irp, PVOID Object) {
    NTSTATUS status = QueueIrp(Queue, Irp, Object);
    if (NT_SUCCESS(status)) return STATUS_PENDING;
    CompleteWith(Irp, status);
    return status;
}

// The consumer's side: completes a taken request as its cancel state says and releases the entry.
inline void Serve(QueuedIrpEntry** Entry) {
    CompleteWith((*Entry)->Irp, ((*Entry)->CancelState & QUEUED_IRP_CANCELLED) ? STATUS_CANCELLED : STATUS_SUCCESS);
    ReleaseQueueEntry(Entry);
}
