// A stack of three test devices, each of its own driver, whose dispatch and completion routines do what a
// test sets per device and write what they saw into one journal.
#pragma once

#include <sim/Machine.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace iostack {

// What a device does with a read, write or device control it receives (creates, cleanups and closes pass
// down the stack and are completed with success at the bottom).
enum class Action {
    Complete,             // completes it in the dispatch and returns its status
    MarkAndComplete,      // marks it pending, completes it in the dispatch and returns STATUS_PENDING
    CompleteFromThread,   // marks it pending and returns STATUS_PENDING; a host thread completes it
    CompleteFromWorkItem, // the same from a work item
    Skip,                 // passes it down in its own location
    Copy,                 // copies its location to the next, sets its completion routine and passes it down
    ForwardAndWait,       // passes it down, waits for the lower completion, then completes it again
};

// One thing a routine saw.
struct Seen {
    std::string Kind;  // "dispatch", "routine", "resumed" (after a forward and wait), "create"
    std::string Layer; // whose routine
    PDEVICE_OBJECT Device;
    CHAR Location;            // the IRP's current location when called
    PDEVICE_OBJECT OwnDevice; // the device object of that location (none past the top)
    BOOLEAN PendingReturned;
    NTSTATUS Status;
    ULONG_PTR Information;
    ULONG Length; // a read's length and offset in that location
    LONGLONG Offset;
};

struct Journal {
    std::mutex Lock;
    std::vector<Seen> Entries;
    void Add(const char* kind, const std::string& layer, PDEVICE_OBJECT device, PIRP irp) {
        PIO_STACK_LOCATION stack =
            irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp) : nullptr;
        std::lock_guard<std::mutex> guard(Lock);
        Entries.push_back({kind, layer, device, irp->CurrentLocation, stack ? stack->DeviceObject : nullptr,
                           irp->PendingReturned, irp->IoStatus.Status, irp->IoStatus.Information,
                           stack ? stack->Parameters.Read.Length : 0,
                           stack ? stack->Parameters.Read.ByteOffset.QuadPart : 0});
    }
};

struct Layer {
    std::string Name;
    PDEVICE_OBJECT Device = nullptr;
    PDEVICE_OBJECT Lower = nullptr; // what IoAttachDeviceToDeviceStack returned
    Action Act = Action::Complete;
    NTSTATUS Status = STATUS_SUCCESS; // completing: the status, and Information bytes written to the buffer
    ULONG_PTR Information = 0;        // forwarding and waiting: added to the lower driver's Information
    bool InvokeOnSuccess = true, InvokeOnError = true, InvokeOnCancel = true; // of the routine Copy sets
    bool PropagatePending = true;             // the routine's "if (Irp->PendingReturned) IoMarkIrpPending"
    NTSTATUS RoutineReturns = STATUS_SUCCESS; // or STATUS_MORE_PROCESSING_REQUIRED
    PIRP Kept = nullptr;                      // the IRP its routine kept with STATUS_MORE_PROCESSING_REQUIRED
    KEVENT KeptEvent;                         // set then
    Journal* Log = nullptr;
    std::vector<std::thread>* Threads = nullptr;
};

inline Layer& LayerOf(PDEVICE_OBJECT device) { return **static_cast<Layer**>(device->DeviceExtension); }

// Writes the reply's bytes where the request's transfer method puts them.
inline void Fill(PIRP irp, ULONG_PTR bytes) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PVOID target = stack->MajorFunction == IRP_MJ_DEVICE_CONTROL ? irp->AssociatedIrp.SystemBuffer : irp->UserBuffer;
    if (target && bytes) std::memset(target, 'r', bytes);
}

inline NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

inline NTSTATUS Reply(Layer& l, PIRP irp) {
    Fill(irp, l.Information);
    return Finish(irp, l.Status, l.Information);
}

inline NTSTATUS CompletionRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    Layer& l = *static_cast<Layer*>(context);
    l.Log->Add("routine", l.Name, device, irp);
    if (l.RoutineReturns == STATUS_MORE_PROCESSING_REQUIRED) {
        l.Kept = irp;
        KeSetEvent(&l.KeptEvent, 0, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (l.PropagatePending && irp->PendingReturned) IoMarkIrpPending(irp);
    return l.RoutineReturns;
}

struct Waiter {
    Layer* Of;
    KEVENT Done;
};

inline NTSTATUS WakeWaiter(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* w = static_cast<Waiter*>(context);
    w->Of->Log->Add("routine", w->Of->Name, device, irp);
    KeSetEvent(&w->Done, 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

inline VOID ReplyFromWorkItem(PDEVICE_OBJECT device, PVOID context) {
    auto* irp = static_cast<PIRP>(context);
    IoFreeWorkItem(static_cast<PIO_WORKITEM>(irp->Tail.Overlay.DriverContext[0]));
    Reply(LayerOf(device), irp);
}

inline NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    Layer& l = LayerOf(device);
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (major == IRP_MJ_CREATE || major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE) {
        if (major == IRP_MJ_CREATE) l.Log->Add("create", l.Name, device, irp);
        if (!l.Lower) return Finish(irp, STATUS_SUCCESS, 0);
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(l.Lower, irp);
    }
    l.Log->Add("dispatch", l.Name, device, irp);
    switch (l.Act) {
    case Action::Complete: return Reply(l, irp);
    case Action::MarkAndComplete:
        IoMarkIrpPending(irp);
        Reply(l, irp);
        return STATUS_PENDING;
    case Action::CompleteFromThread:
        IoMarkIrpPending(irp);
        l.Threads->emplace_back([&l, irp] { Reply(l, irp); });
        return STATUS_PENDING;
    case Action::CompleteFromWorkItem: {
        PIO_WORKITEM item = IoAllocateWorkItem(device);
        if (!item) return Finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        irp->Tail.Overlay.DriverContext[0] = item;
        IoMarkIrpPending(irp);
        IoQueueWorkItem(item, ReplyFromWorkItem, DelayedWorkQueue, irp);
        return STATUS_PENDING;
    }
    case Action::Skip: IoSkipCurrentIrpStackLocation(irp); return IoCallDriver(l.Lower, irp);
    case Action::Copy:
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, CompletionRoutine, &l, l.InvokeOnSuccess, l.InvokeOnError, l.InvokeOnCancel);
        return IoCallDriver(l.Lower, irp);
    case Action::ForwardAndWait: {
        Waiter w{&l, {}};
        KeInitializeEvent(&w.Done, NotificationEvent, FALSE);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, WakeWaiter, &w, TRUE, TRUE, TRUE);
        if (IoCallDriver(l.Lower, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&w.Done, Executive, KernelMode, FALSE, nullptr);
        l.Log->Add("resumed", l.Name, device, irp);
        return Finish(irp, irp->IoStatus.Status, irp->IoStatus.Information + l.Information);
    }
    }
    return Finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

// A request the test allocates itself, with a completion routine of its own in the top location that keeps
// the IRP (STATUS_MORE_PROCESSING_REQUIRED) and sets an event; Wait frees it.
struct OwnIrp {
    static constexpr LONGLONG kOffset = 0x1000;
    PIRP Irp = nullptr;
    KEVENT Done;
    Journal* Log;
    char Buffer[16];
    NTSTATUS Returned = STATUS_SUCCESS;
    IO_STATUS_BLOCK Final{};

    static NTSTATUS Routine(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
        auto* self = static_cast<OwnIrp*>(context);
        self->Log->Add("routine", "origin", device, irp);
        KeSetEvent(&self->Done, 0, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    OwnIrp(PDEVICE_OBJECT top, Journal* log, bool cancelled = false) : Log(log) {
        KeInitializeEvent(&Done, NotificationEvent, FALSE);
        std::memset(Buffer, '.', sizeof(Buffer));
        Irp = IoAllocateIrp(top->StackSize, FALSE);
        Irp->Tail.Overlay.Thread = PsGetCurrentThread();
        Irp->UserBuffer = Buffer;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
        next->MajorFunction = IRP_MJ_READ;
        next->Parameters.Read.Length = sizeof(Buffer);
        next->Parameters.Read.ByteOffset.QuadPart = kOffset;
        IoSetCompletionRoutine(Irp, Routine, this, TRUE, TRUE, TRUE);
        if (cancelled) IoCancelIrp(Irp); // no cancel routine yet: only marks it cancelled
        Returned = IoCallDriver(top, Irp);
    }
    bool Finished() { return KeReadStateEvent(&Done) != 0; }
    void Wait() {
        KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, nullptr);
        Final = Irp->IoStatus;
        IoFreeIrp(Irp);
        Irp = nullptr;
    }
};

// Three drivers, each with one device: "lower" (named kBaseName), "middle" and "upper"; the completion
// tests stack them, the stack tests attach them themselves.
class IoStackTest : public ::testing::Test {
protected:
    static constexpr const char16_t* kBaseName = u"\\Device\\IoStackBase";

    void SetUp() override {
        const char16_t* services[] = {u"IoLower", u"IoMiddle", u"IoUpper"};
        const char* names[] = {"lower", "middle", "upper"};
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(machine.LoadDriver(PLAIN_DRIVER_PATH, services[i]), STATUS_SUCCESS);
            PDRIVER_OBJECT driver = machine.Driver(services[i]);
            for (UCHAR major :
                 {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL})
                driver->MajorFunction[major] = Dispatch;
            Layer& l = layers[i];
            l.Name = names[i];
            l.Log = &log;
            l.Threads = &threads;
            KeInitializeEvent(&l.KeptEvent, NotificationEvent, FALSE);
            std::u16string text = kBaseName;
            UNICODE_STRING name{(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), text.data()};
            ASSERT_EQ(IoCreateDevice(driver, sizeof(Layer*), i == 0 ? &name : nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                     &l.Device),
                      STATUS_SUCCESS);
            *static_cast<Layer**>(l.Device->DeviceExtension) = &l;
            l.Device->Flags &= ~DO_DEVICE_INITIALIZING;
        }
    }

    void TearDown() override {
        for (auto& t : threads) t.join();
        sim::WaitForIdle();
        for (int i = 2; i >= 0; i--) {
            Layer& l = layers[i];
            if (l.Device && l.Device->DeviceObjectExtension->AttachedTo)
                IoDetachDevice(l.Device->DeviceObjectExtension->AttachedTo);
        }
        for (Layer& l : layers)
            if (l.Device) IoDeleteDevice(l.Device);
    }

    Layer& lower() { return layers[0]; }
    Layer& middle() { return layers[1]; }
    Layer& upper() { return layers[2]; }

    // Attaches middle to lower and upper to middle.
    void Stack() {
        middle().Lower = IoAttachDeviceToDeviceStack(middle().Device, lower().Device);
        upper().Lower = IoAttachDeviceToDeviceStack(upper().Device, middle().Device);
        ASSERT_EQ(middle().Lower, lower().Device);
        ASSERT_EQ(upper().Lower, middle().Device);
    }

    std::string NameOf(PDEVICE_OBJECT device) const {
        for (const Layer& l : layers)
            if (l.Device == device) return l.Name;
        return device ? "?" : "-";
    }

    // The journal's entries of the given kinds, as "layer>device@location", a '*' when a completion routine
    // found PendingReturned set, a '!' when a routine's device was not that of its own location.
    std::string Trace(std::initializer_list<const char*> kinds = {"routine"}) {
        std::lock_guard<std::mutex> guard(log.Lock);
        std::string out;
        for (const Seen& s : log.Entries) {
            bool wanted = false;
            for (const char* k : kinds) wanted |= s.Kind == k;
            if (!wanted) continue;
            if (!out.empty()) out += ' ';
            if (s.Kind == "resumed") out += "resumed:";
            out += s.Layer + ">" + NameOf(s.Device) + "@" + std::to_string(s.Location);
            if (s.PendingReturned && s.Kind == "routine") out += '*';
            if (s.Device != s.OwnDevice) out += '!';
        }
        return out;
    }

    void ClearJournal() {
        std::lock_guard<std::mutex> guard(log.Lock);
        log.Entries.clear();
    }

    sim::Machine machine;
    Journal log;
    std::vector<std::thread> threads;
    Layer layers[3]; // a test that deletes a device itself clears its Device
};

} // namespace iostack
