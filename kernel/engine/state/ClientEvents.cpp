// Client registration and the broadcast of volume events.
#include "ClientEvents.h"

#include "ControlRequest.h"
#include "EngineProtocol.h"
#include "EngineState.h"
#include "KeyedTable.h"
#include "TaggedReference.h"
#include "UserApc.h"

namespace {

struct ClientEvent {
    ULONG Code;
    ULONGLONG VolumeHandle;
};

inline ULONGLONG ThreadKey(PETHREAD Thread) { return reinterpret_cast<ULONG_PTR>(Thread); }

NTSTATUS RegisterClient(PETHREAD Thread, ULONGLONG ApcRoutine) {
    // Lookup and insertion are two steps of the table: GlobalMutex keeps one entry per thread.
    AcquireGlobalMutex();
    BOOLEAN found = FALSE;
    KeyedTableEntry* entry = nullptr;
    NTSTATUS status = TableLookup(ClientTable, ThreadKey(Thread), &found, nullptr, &entry);
    if (NT_SUCCESS(status) && found) {
        InterlockedExchange64(&entry->Value, static_cast<LONG64>(ApcRoutine));
        DereferenceObjectTagged(Thread); // the entry keeps its own reference
    } else if (NT_SUCCESS(status)) {
        status = TableInsert(ClientTable, ThreadKey(Thread), ApcRoutine);
        if (!NT_SUCCESS(status)) DereferenceObjectTagged(Thread);
    } else {
        DereferenceObjectTagged(Thread);
    }
    ReleaseGlobalMutex();
    if (NT_SUCCESS(status)) KeSetEvent(&HousekeepingEvent, IO_NO_INCREMENT, FALSE);
    return status;
}

NTSTATUS UnregisterClient(PETHREAD Thread) {
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (ClientTable) {
        AcquireGlobalMutex();
        BOOLEAN found = FALSE;
        status = TableRemove(ClientTable, ThreadKey(Thread), &found);
        ReleaseGlobalMutex();
        if (NT_SUCCESS(status) && !found) status = STATUS_NOT_FOUND;
    }
    DereferenceObjectTagged(Thread);
    return status;
}

} // namespace

NTSTATUS HandleRegisterNotify(ControlRequest* Request) {
    NotifyRegistration registration;
    RtlCopyMemory(&registration, Request->SystemBuffer, sizeof(registration));
    PETHREAD thread = nullptr;
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(registration.ThreadHandle));
    NTSTATUS status = ReferenceThreadForApc(handle, UserMode, &thread);
    if (!NT_SUCCESS(status)) return status;
    // The routine is an address in the caller's process: only that process's threads may run it.
    if (PsGetThreadProcess(thread) != PsGetCurrentProcess()) {
        DereferenceObjectTagged(thread);
        return STATUS_ACCESS_DENIED;
    }
    return registration.ApcRoutine ? RegisterClient(thread, registration.ApcRoutine) : UnregisterClient(thread);
}

BOOLEAN NotifyClientCallback(PVOID Context, KeyedTable*, TableElement*, KeyedTableEntry* Entry, ULONG, PVOID) {
    auto* event = static_cast<ClientEvent*>(Context);
    ULONG_PTR routine = static_cast<ULONG_PTR>(ReadAcquire64(&Entry->Value));
    if (!routine) return TRUE;
    // Registration checked THREAD_SET_CONTEXT and that the thread runs in the registering process.
    // A thread that cannot take the APC (it is ending) misses this event only.
    QueueUserApc(reinterpret_cast<PETHREAD>(static_cast<ULONG_PTR>(Entry->Key)),
                 reinterpret_cast<USER_APC_ROUTINE>(routine), TRUE,
                 reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(event->VolumeHandle)),
                 reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(event->Code)));
    return TRUE;
}

VOID NotifyClients(ULONGLONG VolumeHandle, ULONG EventCode, BOOLEAN TakeLock) {
    ClientEvent event{EventCode, VolumeHandle};
    if (TakeLock) AcquireGlobalMutex();
    if (ClientTable) TableEnumerate(ClientTable, NotifyClientCallback, &event);
    if (TakeLock) ReleaseGlobalMutex();
}

VOID DereferenceTableObjectCallback(PVOID, ULONG Reason, KeyedTable*, TableElement*, KeyedTableEntry* Entry) {
    if (Reason != TABLE_VALUE_REMOVED) return;
    DereferenceObjectTagged(reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(Entry->Key)));
}
