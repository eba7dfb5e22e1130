// I/O work items: routines run on the system worker threads, holding a reference on their device or
// driver object until the routine has returned.
#include "Kernel.h"

#include <sim/Verifier.h>

#include <cstring>
#include <new>

namespace ntos {
// Hands a closure to the system worker threads; Queue relies on it to run the item's routine later
// on another thread.
void QueueWork(std::function<void()> item);
}

using namespace ntos;

// The layout drivers reach only through IoSizeofWorkItem and these calls; Magic marks an
// initialised item so CheckItem can catch stale or foreign pointers.
struct _IO_WORKITEM {
    ULONG Magic;
    BOOLEAN FromPool;         // allocated by IoAllocateWorkItem (freed by IoFreeWorkItem)
    std::atomic<bool> Queued; // between IoQueueWorkItem and the routine's return
    PVOID IoObject;           // the device or driver object kept alive while queued
    PIO_WORKITEM_ROUTINE Routine;
    PIO_WORKITEM_ROUTINE_EX RoutineEx;
    PVOID Context;
};

namespace {

constexpr ULONG kWorkItemMagic = 0x4B574F49; // "IOWK"
constexpr ULONG kWorkItemTag = 0x6B576F49;   // "IoWk"

// Stops the machine when the pointer is null or Magic differs, which also catches an item used
// after IoUninitializeWorkItem reset Magic to 0.
void CheckItem(PIO_WORKITEM item, const char* what) {
    if (!item || item->Magic != kWorkItemMagic) sim::Stop(DRIVER_VERIFIER_DETECTED_VIOLATION, (ULONG_PTR)item, what);
}

void Queue(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, PIO_WORKITEM_ROUTINE_EX routineEx, PVOID context) {
    CheckItem(item, "IoQueueWorkItem on something that is not an initialised work item");
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), "IoQueueWorkItem above DISPATCH_LEVEL");
    // The compare-exchange from false to true both detects a second queue and claims the item
    // atomically, so two racing queuers cannot both pass.
    bool expected = false;
    if (!item->Queued.compare_exchange_strong(expected, true)) {
        sim::Stop(DRIVER_VERIFIER_DETECTED_VIOLATION, (ULONG_PTR)item, "work item queued while already queued");
    }
    item->Routine = routine;
    item->RoutineEx = routineEx;
    item->Context = context;
    // The reference keeps the device or driver object alive until the routine has returned; the
    // closure drops it afterwards.
    Reference(item->IoObject);
    QueueWork([item] {
        // Fields are copied out first because the routine may free the item or requeue it with new
        // values, and Dereference must act on the object this queue referenced.
        PVOID object = item->IoObject;
        PIO_WORKITEM_ROUTINE r = item->Routine;
        PIO_WORKITEM_ROUTINE_EX rx = item->RoutineEx;
        PVOID ctx = item->Context;
        // The routine may free or queue the item again: it is no longer queued once it runs.
        item->Queued = false;
        // The Ex routine gets the object as a plain PVOID plus the item itself; the classic
        // routine gets the object as a device object.
        if (rx) {
            rx(object, ctx, item);
        } else {
            r(static_cast<PDEVICE_OBJECT>(object), ctx);
        }
        Dereference(object);
    });
}

} // namespace

extern "C" ULONG IoSizeofWorkItem() { return sizeof(_IO_WORKITEM); }

extern "C" VOID IoInitializeWorkItem(PVOID IoObject, PIO_WORKITEM IoWorkItem) {
    if (!IoObject || !IoWorkItem)
        sim::Stop(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, "IoInitializeWorkItem without an object or item");
    // The memset clears FromPool and the routine fields; the atomic is then constructed in place
    // rather than left as zeroed bytes.
    std::memset(static_cast<void*>(IoWorkItem), 0, sizeof(_IO_WORKITEM));
    new (&IoWorkItem->Queued) std::atomic<bool>(false);
    IoWorkItem->Magic = kWorkItemMagic;
    IoWorkItem->IoObject = IoObject;
}

extern "C" VOID IoUninitializeWorkItem(PIO_WORKITEM IoWorkItem) {
    CheckItem(IoWorkItem, "IoUninitializeWorkItem on something that is not a work item");
    if (IoWorkItem->Queued.load())
        sim::Stop(DRIVER_VERIFIER_DETECTED_VIOLATION, (ULONG_PTR)IoWorkItem, "work item uninitialised while queued");
    IoWorkItem->Magic = 0;
}

extern "C" PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
    if (!DeviceObject) sim::Stop(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, "IoAllocateWorkItem without a device");
    // A failed allocation returns null to the caller rather than stopping the machine.
    auto* item = static_cast<PIO_WORKITEM>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(_IO_WORKITEM), kWorkItemTag));
    if (!item) return nullptr;
    IoInitializeWorkItem(DeviceObject, item);
    // Set only after IoInitializeWorkItem, whose memset would clear it.
    item->FromPool = TRUE;
    return item;
}

extern "C" VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
    CheckItem(IoWorkItem, "IoFreeWorkItem on something that is not a work item");
    if (!IoWorkItem->FromPool)
        sim::Stop(DRIVER_VERIFIER_DETECTED_VIOLATION, (ULONG_PTR)IoWorkItem,
                  "IoFreeWorkItem on a caller-allocated work item");
    // Uninitialising first makes freeing a still-queued item stop the machine instead of freeing
    // memory the worker will touch.
    IoUninitializeWorkItem(IoWorkItem);
    ExFreePoolWithTag(IoWorkItem, kWorkItemTag);
}

// The queue type is ignored: every item goes through QueueWork to the same worker threads.
extern "C" VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE,
                                PVOID Context) {
    if (!WorkerRoutine) sim::Stop(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, "IoQueueWorkItem without a routine");
    Queue(IoWorkItem, WorkerRoutine, nullptr, Context);
}

extern "C" VOID IoQueueWorkItemEx(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE_EX WorkerRoutine, WORK_QUEUE_TYPE,
                                  PVOID Context) {
    if (!WorkerRoutine) sim::Stop(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, "IoQueueWorkItemEx without a routine");
    Queue(IoWorkItem, nullptr, WorkerRoutine, Context);
}
