// The cancel-safe IRP queue.
#include "IrpQueue.h"

#include "LookasidePool.h"
#include "PoolTags.h"
#include "TaggedReference.h"

namespace {

// The IRP's cancel flag, read under the cancel spin lock, where the I/O manager sets it.
BOOLEAN CancelFlagSet(PIRP Irp) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    BOOLEAN cancel = Irp->Cancel;
    IoReleaseCancelSpinLock(irql);
    return cancel;
}

struct TakeRecord {
    IrpQueue* Queue;
    QueuedIrpEntry* Entry; // taken
    NTSTATUS Status;       // STATUS_NO_MORE_ENTRIES until an entry is taken or a step fails
};

// Takes the first queued entry whose IRP the cancel routine has not claimed; called with the queue lock held.
BOOLEAN TakeQueuedIrpCallback(PVOID Context, TableList* List, TableElement* Element, PVOID Data, ULONG PayloadLength,
                              PVOID Extra) {
    UNREFERENCED_PARAMETER(List);
    UNREFERENCED_PARAMETER(PayloadLength);
    UNREFERENCED_PARAMETER(Extra);
    auto* take = static_cast<TakeRecord*>(Context);
    auto* entry = static_cast<QueuedIrpEntry*>(Data);
    // Without RunRelease: the queue's reference on the entry passes to the taker.
    TableElement* element = Element;
    NTSTATUS status = RemoveTableElement(&element, FALSE);
    if (NT_SUCCESS(status)) status = DetachQueuedIrp(take->Queue, entry);
    if (status == STATUS_CANCELLED) return TRUE; // the cancel routine completes this one
    take->Status = status;
    if (NT_SUCCESS(status)) take->Entry = entry;
    return FALSE;
}

VOID CompleteIrp(PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

} // namespace

NTSTATUS CreateIrpQueue(IrpQueue** Queue) {
    if (!Queue) return STATUS_INVALID_PARAMETER;
    *Queue = nullptr;
    auto* queue = static_cast<IrpQueue*>(PoolAllocateRoutine(sizeof(IrpQueue), TAG_IRP_QUEUE, NonPagedPoolNx));
    if (!queue) return STATUS_INSUFFICIENT_RESOURCES;
    KeInitializeSpinLock(&queue->Lock);
    if (!NT_SUCCESS(CreateTableList(&queue->List, QueueEntryDereferenceCallback, nullptr))) {
        PoolFreeRoutine(reinterpret_cast<PVOID*>(&queue));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Queue = queue;
    return STATUS_SUCCESS;
}

NTSTATUS QueueIrp(IrpQueue* Queue, PIRP Irp, PVOID Object) {
    if (!Queue || !Irp || !Object || !Queue->List) return STATUS_INVALID_PARAMETER;
    auto* entry =
        static_cast<QueuedIrpEntry*>(PoolAllocateRoutine(sizeof(QueuedIrpEntry), TAG_IRP_QUEUE_ENTRY, NonPagedPoolNx));
    if (!entry) return STATUS_INSUFFICIENT_RESOURCES;
    entry->ReferenceCount = 1;
    entry->Queue = Queue;
    entry->Element = nullptr;
    entry->State = 0;
    entry->Irp = Irp;
    entry->Object = Object;
    entry->Thread = nullptr;
    entry->Process = nullptr;
    entry->QueuedIrp = Irp;
    entry->CancelState = 0;
    ReferenceObjectTagged(Object);
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        PETHREAD thread = Irp->Tail.Overlay.Thread ? Irp->Tail.Overlay.Thread : PsGetCurrentThread();
        PEPROCESS process = IoThreadToProcess(thread);
        ReferenceObjectTagged(thread);
        entry->Thread = thread;
        if (process) {
            ReferenceObjectTagged(process);
            entry->Process = process;
        }
    }

    // Every block is taken before the cancel routine is armed, so nothing can fail once it is.
    auto* holder = static_cast<ElementHolder*>(LookasideAllocate(HolderPool));
    if (!holder) {
        ReleaseQueueEntry(&entry);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    holder->PayloadLength = 0;
    holder->Data = entry;
    TableElement* element;
    NTSTATUS status = AllocateTableElement(Queue->List, holder, TABLE_ELEMENT_HOLDER_FROM_POOL, &element);
    if (!NT_SUCCESS(status)) {
        LookasideFree(HolderPool, reinterpret_cast<PVOID*>(&holder));
        ReleaseQueueEntry(&entry);
        return status;
    }

    KIRQL irql;
    KeAcquireSpinLock(&Queue->Lock, &irql);
    entry->State |= QUEUE_ENTRY_CANCEL_ROUTINE_SET;
    InterlockedIncrement64(&entry->ReferenceCount);
    Irp->Tail.Overlay.DriverContext[0] = entry;
    IoSetCancelRoutine(Irp, QueuedIrpCancelRoutine);
    if (CancelFlagSet(Irp) && IoSetCancelRoutine(Irp, nullptr)) {
        // Cancelled before it was queued and the routine was never called: the IRP stays the caller's.
        Irp->Tail.Overlay.DriverContext[0] = nullptr;
        KeReleaseSpinLock(&Queue->Lock, irql);
        FreeUnlinkedTableElement(&element);
        LookasideFree(HolderPool, reinterpret_cast<PVOID*>(&holder));
        ReleaseQueueEntry(&entry);
        return STATUS_CANCELLED;
    }
    // When the routine was already taken out, the cancel routine is on its way and finds the entry listed.
    LinkTableElement(element);
    entry->State |= QUEUE_ENTRY_IN_LIST;
    entry->Element = element;
    // Marked while the queue lock is held: the cancel routine may complete the IRP as soon as it is released.
    IoMarkIrpPending(Irp);
    KeReleaseSpinLock(&Queue->Lock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS DetachQueuedIrp(IrpQueue* Queue, QueuedIrpEntry* Entry) {
    UNREFERENCED_PARAMETER(Queue);
    if (!Entry) return STATUS_INVALID_PARAMETER;
    Entry->Element = nullptr;
    Entry->State &= ~QUEUE_ENTRY_IN_LIST;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PDRIVER_CANCEL armed = IoSetCancelRoutine(Entry->Irp, nullptr);
    BOOLEAN cancel = Entry->Irp->Cancel;
    IoReleaseCancelSpinLock(irql);
    // No routine to take back although it was armed and the IRP is cancelled: the I/O manager has called it.
    BOOLEAN owned = !armed && cancel && (Entry->State & QUEUE_ENTRY_CANCEL_ROUTINE_SET);
    if (cancel) Entry->CancelState |= QUEUED_IRP_CANCELLED;
    if (owned) {
        Entry->CancelState |= QUEUED_IRP_CANCEL_OWNED;
        return STATUS_CANCELLED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS TakeNextIrp(IrpQueue* Queue, QueuedIrpEntry** Entry) {
    if (!Queue || !Entry || !Queue->List) return STATUS_INVALID_PARAMETER;
    *Entry = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&Queue->Lock, &irql);
    TakeRecord take{Queue, nullptr, STATUS_NO_MORE_ENTRIES};
    TableForEach(Queue->List, TakeQueuedIrpCallback, &take, nullptr);
    QueuedIrpEntry* entry = take.Entry;
    if (!entry) {
        if (take.Status != STATUS_NO_MORE_ENTRIES) RaiseDriverViolation();
        KeReleaseSpinLock(&Queue->Lock, irql);
        return STATUS_NO_MORE_ENTRIES;
    }
    // The cancel routine will never run for it: its reference goes.
    if (entry->State & QUEUE_ENTRY_CANCEL_ROUTINE_SET) InterlockedDecrement64(&entry->ReferenceCount);
    entry->Irp->Tail.Overlay.DriverContext[0] = nullptr;
    KeReleaseSpinLock(&Queue->Lock, irql);
    *Entry = entry;
    return STATUS_SUCCESS;
}

VOID ReleaseQueueEntry(QueuedIrpEntry** Entry) {
    if (!Entry || !*Entry) return;
    QueuedIrpEntry* entry = *Entry;
    if (entry->Object) DereferenceObjectTagged(entry->Object);
    if (entry->Thread) DereferenceObjectTagged(entry->Thread);
    if (entry->Process) DereferenceObjectTagged(entry->Process);
    entry->Irp = nullptr;
    entry->Object = nullptr;
    entry->Thread = nullptr;
    entry->Process = nullptr;
    entry->QueuedIrp = nullptr;
    entry->CancelState = 0;
    PoolFreeRoutine(reinterpret_cast<PVOID*>(Entry));
}

VOID QueueEntryDereferenceCallback(PVOID Owner, TableList* List, TableElement* Element, ElementHolder* Holder) {
    UNREFERENCED_PARAMETER(Owner);
    UNREFERENCED_PARAMETER(List);
    UNREFERENCED_PARAMETER(Element);
    auto* entry = static_cast<QueuedIrpEntry*>(Holder->Data);
    if (!entry) return;
    if (InterlockedDecrement64(&entry->ReferenceCount) == 0) {
        ReleaseQueueEntry(&entry);
    } else {
        Holder->Data = nullptr;
    }
}

VOID QueuedIrpCancelRoutine(PDEVICE_OBJECT Device, PIRP Irp) {
    UNREFERENCED_PARAMETER(Device);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    auto* entry = static_cast<QueuedIrpEntry*>(Irp->Tail.Overlay.DriverContext[0]);
    IrpQueue* queue = entry->Queue;
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    if (entry->State & QUEUE_ENTRY_IN_LIST) {
        TableElement* element = entry->Element;
        NTSTATUS status = RemoveTableElement(&element, FALSE);
        if (NT_SUCCESS(status)) status = DetachQueuedIrp(queue, entry);
        if (status != STATUS_CANCELLED) {
            KeReleaseSpinLock(&queue->Lock, irql);
            CompleteIrp(Irp, status);
            return;
        }
    }
    // Otherwise the consumer took it out and gave it up to us.
    KeReleaseSpinLock(&queue->Lock, irql);
    Irp->Tail.Overlay.DriverContext[0] = nullptr;
    CompleteIrp(Irp, STATUS_CANCELLED);
    ReleaseQueueEntry(&entry);
}

NTSTATUS DestroyIrpQueue(IrpQueue** Queue) {
    if (!Queue || !*Queue) return STATUS_INVALID_PARAMETER;
    IrpQueue* queue = *Queue;
    if (queue->List) {
        TableDeleteRecord record{STATUS_SUCCESS, TRUE};
        KIRQL irql;
        KeAcquireSpinLock(&queue->Lock, &irql);
        NTSTATUS status = TableForEach(queue->List, TableDeleteCallback, &record, nullptr);
        KeReleaseSpinLock(&queue->Lock, irql);
        if (!NT_SUCCESS(status)) return status;
        if (!NT_SUCCESS(record.Status)) return record.Status;
        FreeTableList(&queue->List);
    }
    PoolFreeRoutine(reinterpret_cast<PVOID*>(Queue));
    return STATUS_SUCCESS;
}

VOID RaiseDriverViolation() { KeBugCheck(DRIVER_VIOLATION); }
