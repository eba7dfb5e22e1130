// Finding volumes in the table and counting their references.
#include "ClientEvents.h"
#include "EngineState.h"
#include "KeyedTable.h"
#include "VolumeEntry.h"
#include "VolumeLifecycle.h"
#include "VolumeParts.h"
#include "VolumeTableKey.h"

namespace {

// A walk for the one entry whose key and value both name the volume.
struct EntryMatch {
    ULONGLONG Key;
    ULONGLONG Value;
    BOOLEAN Found;
    BOOLEAN Remove;
    NTSTATUS Status;
};

BOOLEAN MatchEntryCallback(PVOID Context, KeyedTable*, TableElement* Element, KeyedTableEntry* Entry, ULONG, PVOID) {
    auto* match = static_cast<EntryMatch*>(Context);
    if (Entry->Key != match->Key || static_cast<ULONGLONG>(ReadNoFence64(&Entry->Value)) != match->Value) return TRUE;
    match->Found = TRUE;
    if (match->Remove) match->Status = RemoveTableElement(&Element, TRUE);
    return FALSE;
}

NTSTATUS MatchVolumeEntry(VolumeObject* Volume, BOOLEAN Remove, BOOLEAN* Found) {
    EntryMatch match{VolumeTableKey(Volume), reinterpret_cast<ULONG_PTR>(Volume), FALSE, Remove, STATUS_SUCCESS};
    *Found = FALSE;
    if (!VolumeTable) return STATUS_SUCCESS;
    NTSTATUS status = TableEnumerate(VolumeTable, MatchEntryCallback, &match);
    *Found = match.Found;
    return NT_SUCCESS(status) ? match.Status : status;
}

} // namespace

NTSTATUS RemoveVolumeTableEntry(VolumeObject* Volume) {
    BOOLEAN found;
    return MatchVolumeEntry(Volume, TRUE, &found);
}

BOOLEAN TryReferenceVolume(VolumeObject* Volume) {
    KIRQL irql;
    KeAcquireSpinLock(&Volume->SpinLock, &irql);
    BOOLEAN alive = Volume->ReferenceCount > 0 && !VolumeHasFlags(Volume, VOLUME_FLAG_DESTROYING);
    if (alive) Volume->ReferenceCount += 1;
    KeReleaseSpinLock(&Volume->SpinLock, irql);
    return alive;
}

BOOLEAN ReferenceVolume(VolumeObject* Volume) {
    if (!Volume) return FALSE;
    KeWaitForSingleObject(&GlobalMutex, Executive, KernelMode, FALSE, nullptr);
    BOOLEAN found = FALSE;
    // Only a table entry proves the address names a volume; its fields are read after that.
    BOOLEAN referenced = NT_SUCCESS(MatchVolumeEntry(Volume, FALSE, &found)) && found && TryReferenceVolume(Volume);
    KeReleaseMutex(&GlobalMutex, FALSE);
    return referenced;
}

namespace {

// A walk for the volume whose VolumeHandle is the one looked for.
struct HandleMatch {
    ULONGLONG Handle;
    VolumeObject* Volume;
};

BOOLEAN MatchHandleCallback(PVOID Context, KeyedTable*, TableElement*, KeyedTableEntry* Entry, ULONG, PVOID) {
    auto* match = static_cast<HandleMatch*>(Context);
    auto* volume = reinterpret_cast<VolumeObject*>(ReadNoFence64(&Entry->Value));
    if (!volume || volume->Handle != match->Handle) return TRUE;
    match->Volume = volume;
    return FALSE;
}

} // namespace

VolumeObject* ReferenceVolumeByHandle(ULONGLONG Handle) {
    if (Handle == 0) return nullptr;
    HandleMatch match{Handle, nullptr};
    KeWaitForSingleObject(&GlobalMutex, Executive, KernelMode, FALSE, nullptr);
    // A table entry is a volume not yet destroyed: its record is read only while the table holds it.
    if (VolumeTable) TableEnumerate(VolumeTable, MatchHandleCallback, &match);
    if (match.Volume && !TryReferenceVolume(match.Volume)) match.Volume = nullptr;
    KeReleaseMutex(&GlobalMutex, FALSE);
    return match.Volume;
}

VOID DereferenceVolume(VolumeObject* Volume) {
    if (!Volume) return;
    KIRQL irql;
    KeAcquireSpinLock(&Volume->SpinLock, &irql);
    LONG64 left = Volume->ReferenceCount -= 1;
    KeReleaseSpinLock(&Volume->SpinLock, irql);
    if (left != 0) return;
    const ULONGLONG handle = Volume->Handle; // the removed event carries the handle of the freed record
    NotifyClients(handle, MEMV_EVENT_VOLUME_REMOVING, TRUE);
    if (NT_SUCCESS(DestroyVolume(&Volume))) NotifyClients(handle, MEMV_EVENT_VOLUME_REMOVED, TRUE);
}

BOOLEAN FindVolumeByDeviceCallback(PVOID Context, KeyedTable*, TableElement*, KeyedTableEntry* Entry, ULONG, PVOID) {
    auto* search = static_cast<VolumeSearch*>(Context);
    auto* volume = reinterpret_cast<VolumeObject*>(ReadNoFence64(&Entry->Value));
    if (!volume) return TRUE;
    // The offline work clears Device under the spin lock.
    KIRQL irql;
    KeAcquireSpinLock(&volume->SpinLock, &irql);
    BOOLEAN match = volume->Device == search->Device;
    KeReleaseSpinLock(&volume->SpinLock, irql);
    if (!match) return TRUE;
    search->Volume = volume;
    return FALSE;
}

BOOLEAN DetachStoreCallback(PVOID Context, KeyedTable*, TableElement*, KeyedTableEntry* Entry, ULONG, PVOID) {
    auto* search = static_cast<VolumeSearch*>(Context);
    auto* volume = reinterpret_cast<VolumeObject*>(ReadNoFence64(&Entry->Value));
    if (!volume || volume->Store != search->Store) return TRUE;
    volume->Store = nullptr;
    search->Volume = volume;
    return FALSE;
}

VolumeObject* ReferenceVolumeByDevice(PDEVICE_OBJECT DeviceObject) {
    if (!DeviceObject || !VolumeTable) return nullptr;
    VolumeSearch search{DeviceObject, nullptr, nullptr};
    KeWaitForSingleObject(&GlobalMutex, Executive, KernelMode, FALSE, nullptr);
    TableEnumerate(VolumeTable, FindVolumeByDeviceCallback, &search);
    // Referenced while the table still holds it: housekeeping destroys volumes only after it took them out.
    if (search.Volume && !TryReferenceVolume(search.Volume)) search.Volume = nullptr;
    KeReleaseMutex(&GlobalMutex, FALSE);
    return search.Volume;
}
