// Creating, finding, referencing, taking offline and destroying volumes.
#pragma once

#include "VolumeObject.h"

struct KeyedTable;
struct KeyedTableEntry;
struct TableElement;

// A new volume over Store with the given state bits (VOLUME_FLAG_ONLINE is added): its device (volume mode)
// or its bus disk (MEMV_MOUNT_DISK_MODE), its table entry and its worker. A failed creation undoes
// everything but the store, which stays the caller's.
NTSTATUS CreateVolume(VolumeStore* Store, ULONG VolumeFlags, ULONG MountFlags, VolumeObject** Volume);
// The state bits mapped from MountFlags, CreateVolume, the device made ready, MEMV_EVENT_VOLUME_CREATED sent.
NTSTATUS CreateVolumeFromStore(VolumeStore* Store, ULONG MountFlags, VolumeObject** Volume);
// The state bits a volume starts with for the mount bits.
ULONG VolumeFlagsFromMountFlags(ULONG MountFlags);

// Under GlobalMutex: TRUE and one more reference when Volume is a live table entry (key and value match,
// not being destroyed, not already down to no reference).
BOOLEAN ReferenceVolume(VolumeObject* Volume);
// Under GlobalMutex: the live table entry whose VolumeHandle is Handle, with one more reference; NULL for
// 0 and for a handle no live volume has (one of a volume destroyed or being destroyed included).
VolumeObject* ReferenceVolumeByHandle(ULONGLONG Handle);
// Drops one reference; the last one destroys the volume between MEMV_EVENT_VOLUME_REMOVING and
// MEMV_EVENT_VOLUME_REMOVED. Never called on the volume's own worker for its last reference. IRQL <=
// DISPATCH_LEVEL for a reference that is not the last; the last one waits, at PASSIVE_LEVEL.
VOID DereferenceVolume(VolumeObject* Volume);
// One more reference only while the volume still has one and is not being destroyed (timed saves). IRQL <=
// DISPATCH_LEVEL.
BOOLEAN TryReferenceVolume(VolumeObject* Volume);

// Posts a command to the worker and waits for its result.
NTSTATUS SendVolumeThreadCommand(VolumeObject* Volume, ULONG Command);
// Takes the volume offline through its worker; wakes housekeeping when the volume can go.
NTSTATUS RequestVolumeRemoval(VolumeObject* Volume, BOOLEAN Force, BOOLEAN Wipe);
// The offline work of command 1 (a work item, never the worker: its lock and dismount reach the queue).
VOID TakeVolumeOffline(PVOID Volume);
// Destroys an offline volume: table entry, worker, parts, record, then the store (wiped with PendingWipe).
NTSTATUS DestroyVolume(VolumeObject** Volume);

// Sets VOLUME_FLAG_EJECT_REQUESTED and sends MEMV_EVENT_EJECT_REQUEST; the volume stays.
NTSTATUS EjectVolume(VolumeObject* Volume);

// The partition walk of disk-mode volumes: every volume device on the bus disk, in the order the system
// lists them, with its NT name and partition (MountName is not looked up here: NULL). A failure of the
// operation, or of a disk-type device other than by being gone, ends the walk with it.
typedef NTSTATUS (*DISK_VOLUME_OPERATION)(VolumeObject* Volume, ULONG_PTR Value, ULONG DiskNumber,
                                          ULONG PartitionNumber, PDEVICE_OBJECT Device, PCUNICODE_STRING NtName,
                                          PCUNICODE_STRING MountName, LONGLONG StartingOffset, LONGLONG Length);
NTSTATUS ForEachDiskVolume(VolumeObject* Volume, DISK_VOLUME_OPERATION Operation, ULONG_PTR Value);

// VolumeTable walks. Context of FindVolumeByDeviceCallback: a VolumeSearch with Device set; of
// DetachStoreCallback: a VolumeSearch with Store set. Both stop at the match and fill Volume.
struct VolumeSearch {
    PDEVICE_OBJECT Device;
    VolumeStore* Store;
    VolumeObject* Volume;
};
BOOLEAN FindVolumeByDeviceCallback(PVOID Context, KeyedTable* Table, TableElement* Element, KeyedTableEntry* Entry,
                                   ULONG PayloadLength, PVOID Extra);
BOOLEAN DetachStoreCallback(PVOID Context, KeyedTable* Table, TableElement* Element, KeyedTableEntry* Entry,
                            ULONG PayloadLength, PVOID Extra);

// The volume behind a volume device's extension; NULL for another device and once the volume is destroyed.
// Requests reach the volume through EnterVolumeDevice instead, which keeps it while they run.
// IRQL <= DISPATCH_LEVEL.
VolumeObject* VolumeOfDevice(PDEVICE_OBJECT Device);
