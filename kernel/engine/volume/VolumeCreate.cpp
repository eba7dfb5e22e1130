// Creating a volume over a store.
#include "BusDisk.h"
#include "ClientEvents.h"
#include "EngineState.h"
#include "IrpQueue.h"
#include "KeyedTable.h"
#include "ObjectNames.h"
#include "OwnedUnicodeString.h"
#include "SystemThread.h"
#include "VolumeDevice.h"
#include "VolumeGeometry.h"
#include "VolumeLifecycle.h"
#include "VolumeParts.h"
#include "VolumeStore.h"
#include "VolumeTableKey.h"
#include "VolumeThread.h"

#include "CallerSid.h"

namespace {

NTSTATUS InitializeVolume(VolumeObject* Volume, VolumeStore* Store, ULONG VolumeFlags, ULONG MountFlags) {
    Volume->Geometry =
        VolumeGeometry(Store->StoreLength, Store->StoreSectorSize, (MountFlags & MEMV_MOUNT_REMOVABLE) != 0);
    Volume->ReferenceCount = 1;
    Volume->Flags = static_cast<LONG>(VolumeFlags | VOLUME_FLAG_ONLINE);
    Volume->Store = Store;
    KeInitializeEvent(&Volume->WakeEvent, SynchronizationEvent, FALSE);
    KeInitializeMutex(&Volume->AutoflushMutex, 0);
    KeInitializeMutex(&Volume->SaveMutex, 0);
    KeInitializeSpinLock(&Volume->SpinLock);
    KeInitializeTimerEx(&Volume->AutoflushTimer, SynchronizationTimer);
    KeInitializeMutex(&Volume->CommandMutex, 0);
    KeInitializeMutex(&Volume->LetterMutex, 0);
    KeInitializeEvent(&Volume->CommandDone, SynchronizationEvent, FALSE);
    return CreateIrpQueue(&Volume->Queue);
}

// Disk mode: the bus disk, with caching on for RAM. The volume is listed for the bus's callbacks first: the
// storage stack reads and writes the disk while it is being made.
NTSTATUS CreateDiskTarget(VolumeObject* Volume, ULONG MountFlags) {
    if (!BusControlDevice) return STATUS_INVALID_DEVICE_STATE; // no bus registered
    ListBusDisk(Volume);
    NTSTATUS status = CreateBusDisk(Volume, BuildCreateDiskInput(Volume, MountFlags));
    if (NT_SUCCESS(status) && VolumeHasFlags(Volume, VOLUME_FLAG_MEMORY)) status = EnableDiskCache(Volume->Device);
    return status;
}

NTSTATUS CreateVolumeTarget(VolumeObject* Volume, ULONG MountFlags) {
    if (MountFlags & MEMV_MOUNT_DISK_MODE) return CreateDiskTarget(Volume, MountFlags);
    NTSTATUS status = CreateVolumeDevice(Volume, MountFlags);
    if (NT_SUCCESS(status)) status = QueryObjectName(Volume->Device, &Volume->DeviceName);
    return status;
}

} // namespace

ULONG VolumeFlagsFromMountFlags(ULONG MountFlags) {
    ULONG flags = 0;
    // Each mount bit maps to its own state bit; the word is never copied.
    for (const MountFlagMapping& mapping : kMountFlagToVolumeFlag) {
        if (MountFlags & mapping.MountFlag) flags |= mapping.VolumeFlag;
    }
    return flags;
}

VOID FreeVolumeParts(VolumeObject* Volume) {
    if (Volume->Queue) DestroyIrpQueue(&Volume->Queue);
    if (Volume->OwnerSid) PoolFreeRoutine(&Volume->OwnerSid);
    if (Volume->CreatorSid) PoolFreeRoutine(&Volume->CreatorSid);
    FreeOwnedString(&Volume->LinkName);
    FreeOwnedString(&Volume->DeviceName);
    FreeOwnedString(&Volume->MountName);
}

NTSTATUS CreateVolume(VolumeStore* Store, ULONG VolumeFlags, ULONG MountFlags, VolumeObject** Volume) {
    PAGED_CODE();
    if (!Store || !Volume) return STATUS_INVALID_PARAMETER;
    *Volume = nullptr;
    auto* volume =
        static_cast<VolumeObject*>(PoolAllocateRoutine(sizeof(VolumeObject), TAG_VOLUME_OBJECT, NonPagedPoolNx));
    if (!volume) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(volume, sizeof(VolumeObject));
    volume->Handle = NewVolumeHandle();

    NTSTATUS status = InitializeVolume(volume, Store, VolumeFlags, MountFlags);
    if (NT_SUCCESS(status)) status = QueryCallerSid(&volume->CreatorSid);
    // The opener test of volumes without a global link compares with the creator's session and logon; a
    // letter made later replaces them with its own.
    if (NT_SUCCESS(status)) status = QueryCallerLogon(&volume->SessionId, &volume->LogonId);
    if (NT_SUCCESS(status)) status = CreateVolumeTarget(volume, MountFlags);
    if (NT_SUCCESS(status)) {
        // The worker starts before the volume goes into the table: once it is there any caller may take a
        // reference to it, so nothing after the insertion may fail and free it under them. Running is set
        // before the worker starts, so a command sent at once finds it.
        SetVolumeFlags(volume, VOLUME_FLAG_THREAD_RUNNING);
        status = StartSystemThread(VolumeThread, volume);
        if (!NT_SUCCESS(status)) ClearVolumeFlags(volume, VOLUME_FLAG_THREAD_RUNNING);
    }
    if (NT_SUCCESS(status)) {
        KeWaitForSingleObject(&GlobalMutex, Executive, KernelMode, FALSE, nullptr);
        status = TableInsert(VolumeTable, VolumeTableKey(volume), reinterpret_cast<ULONG_PTR>(volume));
        KeReleaseMutex(&GlobalMutex, FALSE);
    }
    if (NT_SUCCESS(status)) {
        *Volume = volume;
        return STATUS_SUCCESS;
    }

    // Not in the table, and its device still initialising (no open reaches it): only this thread knows it.
    RemoveVolumeDevice(volume);
    DetachVolumeDevice(volume);
    UnlistBusDisk(volume);
    if (VolumeHasFlags(volume, VOLUME_FLAG_THREAD_RUNNING)) SendVolumeThreadCommand(volume, VOLUME_COMMAND_END_THREAD);
    FreeVolumeParts(volume);
    PoolFreeRoutine(reinterpret_cast<PVOID*>(&volume));
    return status;
}

NTSTATUS CreateVolumeFromStore(VolumeStore* Store, ULONG MountFlags, VolumeObject** Volume) {
    PAGED_CODE();
    NTSTATUS status = CreateVolume(Store, VolumeFlagsFromMountFlags(MountFlags), MountFlags, Volume);
    if (!NT_SUCCESS(status)) return status;
    // A bus disk's device is the bus's own.
    if ((*Volume)->Device && !VolumeHasFlags(*Volume, VOLUME_FLAG_DISK_MODE))
        (*Volume)->Device->Flags &= ~DO_DEVICE_INITIALIZING;
    NotifyClients((*Volume)->Handle, MEMV_EVENT_VOLUME_CREATED, TRUE);
    return STATUS_SUCCESS;
}
