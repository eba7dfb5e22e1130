// A cancel-safe queue of pending IRPs in arrival order, over a TableList.
//
// Queueing, taking and cancelling all run under the queue lock (spin lock, DISPATCH_LEVEL); the list's lock
// nests inside it, and the I/O manager's cancel spin lock is taken only while the queue lock is held (the
// cancel routine drops the cancel spin lock before it takes the queue lock). The cancel routine is armed and
// disarmed by atomic exchange, so exactly one of the consumer and the cancel routine owns a cancelled IRP.
#pragma once

#include "TableList.h"

struct IrpQueue {
    TableList* List; // release routine QueueEntryDereferenceCallback, no owner
    KSPIN_LOCK Lock;
};

// State bits of an entry.
constexpr ULONG QUEUE_ENTRY_CANCEL_ROUTINE_SET = 0x1;
constexpr ULONG QUEUE_ENTRY_IN_LIST = 0x2;

// CancelState bits handed to the consumer.
constexpr ULONG QUEUED_IRP_CANCELLED = 0x1;    // the IRP's cancel flag was set when it was taken out
constexpr ULONG QUEUED_IRP_CANCEL_OWNED = 0x2; // the cancel routine had been called for it

// One queued IRP (tag "Xiqe"). The IRP's first driver-context slot points here while it is queued.
struct QueuedIrpEntry {
    volatile LONG64 ReferenceCount; // the queue's membership, plus one while the cancel routine is armed
    IrpQueue* Queue;
    TableElement* Element; // NULL once taken out
    ULONG State;
    // The request record handed to the consumer.
    PIRP Irp;
    PVOID Object;      // referenced: the object given at queueing
    PETHREAD Thread;   // referenced requesting thread; NULL when queued at DISPATCH_LEVEL
    PEPROCESS Process; // referenced process of that thread; NULL when queued at DISPATCH_LEVEL
    PIRP QueuedIrp;    // the IRP's identity in the queue
    ULONG CancelState;
};

// The queue header (tag "Xiqh") and its list. STATUS_INSUFFICIENT_RESOURCES leaves nothing.
NTSTATUS CreateIrpQueue(IrpQueue** Queue);

// Queues the IRP, referencing Object and, below DISPATCH_LEVEL, the requesting thread (the IRP's, else the
// current one) and its process.
//   STATUS_SUCCESS: the IRP is queued and marked pending; the dispatch routine returns STATUS_PENDING.
//   Any failure: nothing is queued, no reference is kept, no cancel routine is armed and the IRP is not
//   marked pending; the dispatch routine completes it with the returned status: STATUS_CANCELLED (cancelled
//   before it could be queued), STATUS_INSUFFICIENT_RESOURCES, STATUS_INVALID_PARAMETER.
NTSTATUS QueueIrp(IrpQueue* Queue, PIRP Irp, PVOID Object);

// Takes the oldest queued IRP out of queue control: STATUS_SUCCESS and the entry, which the caller owns (it
// completes the IRP, with STATUS_CANCELLED when CancelState has QUEUED_IRP_CANCELLED, then calls
// ReleaseQueueEntry), or STATUS_NO_MORE_ENTRIES for an empty queue.
NTSTATUS TakeNextIrp(IrpQueue* Queue, QueuedIrpEntry** Entry);

// With the queue lock held: takes an entry out of queue control. STATUS_CANCELLED when the cancel routine has
// been called for the IRP (it completes the IRP); STATUS_SUCCESS when the caller now owns it.
NTSTATUS DetachQueuedIrp(IrpQueue* Queue, QueuedIrpEntry* Entry);

// Drops the entry's references on the object, thread and process, frees it and clears the caller's pointer.
VOID ReleaseQueueEntry(QueuedIrpEntry** Entry);

// The list's release routine: drops the queue's reference on the holder's entry, releasing it at the last.
VOID QueueEntryDereferenceCallback(PVOID Owner, TableList* List, TableElement* Element, ElementHolder* Holder);

// The cancel routine QueueIrp arms.
VOID QueuedIrpCancelRoutine(PDEVICE_OBJECT Device, PIRP Irp);

// Removes every element and frees the list and the header, clearing the caller's pointer; when a removal
// fails both stay and its status is returned. Only for a queue that holds no IRP: a queued IRP keeps its
// cancel routine, which would find the queue gone.
NTSTATUS DestroyIrpQueue(IrpQueue** Queue);

// Stops the system (DRIVER_VIOLATION): a queued entry could be neither removed nor detached.
DECLSPEC_NORETURN VOID RaiseDriverViolation();
