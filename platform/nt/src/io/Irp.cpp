// The life of an IRP: allocation (from the per-processor lookaside when it fits), reuse, the call down a
// stack, completion with its routines, cancel, and the wait of a synchronous sender.
#include "Io.h"
#include "Security.h"
#include "VolumeMount.h"

#include <sim/Verifier.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

namespace ntos {
namespace {

constexpr ULONG kIrpMagic = 0x49525021;
constexpr size_t kPrivateSpace = (sizeof(IrpPrivate) + 15) & ~(size_t)15;

} // namespace

IrpPrivate* PrivateOf(PIRP irp) { return reinterpret_cast<IrpPrivate*>((char*)irp - kPrivateSpace); }

} // namespace ntos

using namespace ntos;

// IRPs. Those of up to kLookasideStackSize locations are blocks of one size, which the lookaside keeps
// for reuse: room for the largest such stack and then for a small transfer MDL.
namespace {
constexpr size_t kListedMdlOffset = (kPrivateSpace + IoSizeOfIrp(kLookasideStackSize) + 15) & ~(size_t)15;
constexpr size_t kListedBlockSize = kListedMdlOffset + sizeof(MDL) + kLookasideMdlPages * sizeof(PFN_NUMBER);

PMDL ListedMdlSpace(PIRP irp) {
    return reinterpret_cast<PMDL>(reinterpret_cast<char*>(PrivateOf(irp)) + kListedMdlOffset);
}
} // namespace

extern "C" PIRP IoAllocateIrp(CHAR StackSize, BOOLEAN) {
    if (StackSize < 1) StackSize = 1;
    const bool listed = StackSize <= kLookasideStackSize;
    size_t size = kPrivateSpace + IoSizeOfIrp(StackSize);
    Kernel* k = CurrentKernel();
    char* block = listed && k ? static_cast<char*>(TakeIrpBlock(k->Irps)) : nullptr;
    if (!block)
        block = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPoolNx, listed ? kListedBlockSize : size, kIrpTag));
    if (!block) return nullptr;
    std::memset(block, 0, size);
    auto* priv = new (block) IrpPrivate{kIrpMagic, false, false, 0, false};
    priv->Listed = listed;
    PIRP irp = reinterpret_cast<PIRP>(block + kPrivateSpace);
    irp->Type = 6;
    irp->Size = IoSizeOfIrp(StackSize);
    irp->StackCount = StackSize;
    irp->CurrentLocation = (CHAR)(StackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + StackSize;
    InitializeListHead(&irp->ThreadListEntry);
    irp->RequestorMode = KernelMode;
    return irp;
}

extern "C" VOID IoFreeIrp(PIRP Irp) {
    IrpPrivate* priv = PrivateOf(Irp);
    if (priv->Magic != kIrpMagic)
        sim::Stop(BAD_POOL_CALLER, (ULONG_PTR)Irp, "IoFreeIrp of something that is not an IRP");
    if (Irp->CancelRoutine)
        sim::Stop(CANCEL_STATE_IN_COMPLETED_IRP, (ULONG_PTR)Irp, "IRP freed with its cancel routine set");
    priv->Magic = 0;
    Kernel* k = CurrentKernel(); // none once the machine is gone: the block goes to the pool
    if (priv->Listed && k && GiveIrpBlock(*k, priv)) return;
    ExFreePoolWithTag(priv, kIrpTag);
}

namespace ntos {

PMDL AllocateTransferMdl(PIRP irp, PVOID buffer, ULONG length) {
    if (length == 0 || length > 0xFFFFF000) return nullptr;
    if (!PrivateOf(irp)->Listed || irp->MdlAddress ||
        ADDRESS_AND_SIZE_TO_SPAN_PAGES(buffer, length) > kLookasideMdlPages) {
        return IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
    }
    PMDL mdl = ListedMdlSpace(irp);
    MmInitializeMdl(mdl, buffer, length);
    mdl->MdlFlags |= MDL_ALLOCATED_FIXED_SIZE; // in the IRP's block: not freed to the pool
    mdl->Process = nullptr;
    mdl->MappedSystemVa = nullptr;
    irp->MdlAddress = mdl;
    return mdl;
}

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

} // namespace ntos

extern "C" VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
    CHAR stackSize = Irp->StackCount;
    IrpPrivate saved = *PrivateOf(Irp);
    std::memset(Irp, 0, IoSizeOfIrp(stackSize));
    *PrivateOf(Irp) = saved;
    PrivateOf(Irp)->Completed = false;
    PrivateOf(Irp)->Returned = false;
    PrivateOf(Irp)->Finisher = kFinisherUndecided;
    Irp->Type = 6;
    Irp->Size = IoSizeOfIrp(stackSize);
    Irp->StackCount = stackSize;
    Irp->CurrentLocation = (CHAR)(stackSize + 1);
    Irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + stackSize;
    InitializeListHead(&Irp->ThreadListEntry);
    Irp->IoStatus.Status = Iostatus;
}

extern "C" NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    const KIRQL before = KeGetCurrentIrql();
    if (before > DISPATCH_LEVEL) sim::Stop(IRQL_NOT_LESS_OR_EQUAL, before, "IoCallDriver above DISPATCH_LEVEL");
    Irp->CurrentLocation--;
    if (Irp->CurrentLocation <= 0)
        sim::Stop(0x35 /* NO_MORE_IRP_STACK_LOCATIONS */, (ULONG_PTR)Irp, "no more IRP stack locations");
    Irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION stack = Irp->Tail.Overlay.CurrentStackLocation;
    stack->DeviceObject = DeviceObject;
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    NTSTATUS status = dispatch(DeviceObject, Irp);
    if (KeGetCurrentIrql() != before)
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), "dispatch routine returned at a changed IRQL");
    return status;
}

namespace {

// The I/O manager's part of a completion. signal is false where the sender finishes a deferred request
// itself: nobody waits for its event then. release is false for a deferred request, which its sender frees
// (the sender still looks at it after its dispatch call returns).
void FinishIrp(PIRP irp, bool signal = true, bool release = true) {
    IrpPrivate* priv = PrivateOf(irp);
    // A deferred request was marked completed already, by its completion.
    if (!__atomic_load_n(&priv->Completed, __ATOMIC_SEQ_CST))
        __atomic_store_n(&priv->Completed, true, __ATOMIC_SEQ_CST);
    // With no output buffer nothing is copied back, and Information only tells the caller a length (the
    // size probe of variable replies); above a real output length it would overrun the caller's buffer.
    if (priv->BufferedControl && priv->OutputLength > 0) {
        if (irp->IoStatus.Information > priv->OutputLength && !NT_ERROR(irp->IoStatus.Status)) {
            sim::Stop(DRIVER_VERIFIER_DETECTED_VIOLATION, irp->IoStatus.Information,
                      "buffered device control completed with Information above the output length");
        }
    }
    if ((irp->Flags & IRP_BUFFERED_IO) && irp->AssociatedIrp.SystemBuffer) {
        if ((irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(irp->IoStatus.Status) && irp->UserBuffer) {
            std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, irp->IoStatus.Information);
        }
        if (irp->Flags & IRP_DEALLOCATE_BUFFER) {
            ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, 0);
            irp->AssociatedIrp.SystemBuffer = nullptr;
        }
    }
    if (irp->MdlAddress && priv->FreeAtCompletion) {
        if (irp->MdlAddress != ListedMdlSpace(irp) || !priv->Listed) ExFreePoolWithTag(irp->MdlAddress, 0);
        irp->MdlAddress = nullptr;
    }
    if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
    if (priv->ReleasesFile && irp->Tail.Overlay.OriginalFileObject) Dereference(irp->Tail.Overlay.OriginalFileObject);
    PKEVENT event = irp->UserEvent;
    bool free = priv->FreeAtCompletion && release;
    if (free) IoFreeIrp(irp);
    if (event && signal) KeSetEvent(event, 0, FALSE);
}

// Who finishes a deferred request, once its completion (which has begun) has said so.
UCHAR AwaitFinisher(IrpPrivate* priv) {
    UCHAR finisher;
    while ((finisher = __atomic_load_n(&priv->Finisher, __ATOMIC_ACQUIRE)) == kFinisherUndecided)
        std::this_thread::yield();
    return finisher;
}

} // namespace

extern "C" VOID IofCompleteRequest(PIRP Irp, CHAR) {
    IrpPrivate* priv = PrivateOf(Irp);
    // A sender whose completion routine stopped the completion at the top completes once more to finish the
    // IRP: that call finds CurrentLocation one past the stack and goes straight to the I/O manager's part.
    if (priv->Magic != kIrpMagic || __atomic_load_n(&priv->Completed, __ATOMIC_SEQ_CST) ||
        Irp->CurrentLocation > Irp->StackCount + 1) {
        sim::Stop(MULTIPLE_IRP_COMPLETE_REQUESTS, (ULONG_PTR)Irp, "IRP completed twice");
    }
    if (Irp->CancelRoutine)
        sim::Stop(CANCEL_STATE_IN_COMPLETED_IRP, (ULONG_PTR)Irp, "IRP completed with its cancel routine set");
    if (Irp->IoStatus.Status == STATUS_PENDING)
        sim::Stop(DRIVER_VERIFIER_DETECTED_VIOLATION, (ULONG_PTR)Irp, "IRP completed with STATUS_PENDING");
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), "IoCompleteRequest above DISPATCH_LEVEL");
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION stack = Irp->Tail.Overlay.CurrentStackLocation;
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        UCHAR control = stack->Control;
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        bool invoke = routine && ((NT_SUCCESS(Irp->IoStatus.Status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                  (!NT_SUCCESS(Irp->IoStatus.Status) && (control & SL_INVOKE_ON_ERROR)) ||
                                  (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                                        ? Irp->Tail.Overlay.CurrentStackLocation->DeviceObject
                                        : nullptr;
            if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            IoMarkIrpPending(Irp);
        }
    }
    // A request whose sender asked for deferred completion and that is completed within its dispatch (not
    // marked pending): the sender finishes it once the dispatch returns, on its own thread, without an event
    // to set and wait for. Marked pending, or completed after the dispatch returned, it is finished here
    // and its waiting sender woken; the sender frees it either way. The completion marks itself done before
    // it looks whether the dispatch returned, and the sender the other way round, so at least one of them
    // sees the other; the completion then says who finishes, and that store is its last touch of the request
    // when the sender does (the sender frees it at once), its event the last when it does itself.
    if (Irp->Flags & IRP_DEFER_IO_COMPLETION) {
        IrpPrivate* priv = PrivateOf(Irp);
        __atomic_store_n(&priv->Completed, true, __ATOMIC_SEQ_CST);
        bool late = Irp->PendingReturned || __atomic_load_n(&priv->Returned, __ATOMIC_SEQ_CST);
        __atomic_store_n(&priv->Finisher, late ? kFinishedByCompletion : kFinishedBySender, __ATOMIC_RELEASE);
        if (late) FinishIrp(Irp, true, false);
        return;
    }
    FinishIrp(Irp);
}

// Cancel.
extern "C" VOID IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&K().CancelSpinLock, Irql); }

namespace ntos {
std::function<void()> g_CancelReleaseHook;
}

extern "C" VOID IoReleaseCancelSpinLock(KIRQL Irql) {
    KeReleaseSpinLock(&K().CancelSpinLock, Irql);
    if (g_CancelReleaseHook) {
        auto hook = std::move(g_CancelReleaseHook);
        g_CancelReleaseHook = nullptr;
        hook();
    }
}

extern "C" BOOLEAN IoCancelIrp(PIRP Irp) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    Irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine) {
        Irp->CancelIrql = irql;
        PDEVICE_OBJECT device =
            Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
        routine(device, Irp);
        return TRUE;
    }
    IoReleaseCancelSpinLock(irql);
    return FALSE;
}

extern "C" PEPROCESS IoGetRequestorProcess(PIRP Irp) {
    return Irp->Tail.Overlay.Thread ? Irp->Tail.Overlay.Thread->Process : nullptr;
}

namespace ntos {

NTSTATUS CallAndWait(PDEVICE_OBJECT device, PIRP irp, PKEVENT event, PIO_STATUS_BLOCK iosb) {
    bool deferred = (irp->Flags & IRP_DEFER_IO_COMPLETION) != 0;
    NTSTATUS status = IoCallDriver(device, irp);
    if (deferred) {
        IrpPrivate* priv = PrivateOf(irp);
        __atomic_store_n(&priv->Returned, true, __ATOMIC_SEQ_CST);
        bool completed = __atomic_load_n(&priv->Completed, __ATOMIC_SEQ_CST);
        // A final status: the request was completed in the dispatch (and finished by its completion when it
        // was marked pending on the way, as by a completion routine that waited for a lower driver).
        if (status != STATUS_PENDING && !completed) {
            sim::Stop(DRIVER_VERIFIER_DETECTED_VIOLATION, (ULONG_PTR)irp,
                      "dispatch returned without completing or pending");
        }
        // Not completed yet: the completion will see that the dispatch returned, finish it and set the event.
        UCHAR finisher = completed ? AwaitFinisher(priv) : kFinishedByCompletion;
        if (finisher == kFinishedBySender)
            FinishIrp(irp, false, false);
        else
            KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
        if (status == STATUS_PENDING) status = iosb->Status;
        if (priv->FreeAtCompletion) IoFreeIrp(irp);
        return status;
    }
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
        status = iosb->Status;
    }
    return status;
}

} // namespace ntos
