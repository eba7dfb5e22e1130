// What the engine's dispatch routines and housekeeping call of the volume code.
#pragma once

#include <wdm.h>

struct KeyedTable;
struct KeyedTableEntry;
struct TableElement;
struct VolumeObject;

// Create, close and device controls sent to a volume device. STATUS_PENDING: the request is queued to
// the volume's worker and must not be touched; otherwise the caller completes it with the status
// (Irp->IoStatus.Information as set here).
NTSTATUS DispatchVolumeRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Reads and writes on a volume device, served on the sender's thread; both complete the request.
NTSTATUS HandleVolumeReadIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS HandleVolumeWriteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// The paging-file rule under the volume's spin lock. IRQL <= DISPATCH_LEVEL.
NTSTATUS SetPagingFileUsage(VolumeObject* Volume, BOOLEAN InPath);

// Finds, under GlobalMutex, the volume whose device is DeviceObject and references it; NULL when the table
// knows none or it is going. The caller drops the reference with DereferenceVolume.
VolumeObject* ReferenceVolumeByDevice(PDEVICE_OBJECT DeviceObject);

// Volumes whose last reference housekeeping dropped, linked through NextReleased.
struct ReleasedVolumes {
    VolumeObject* First;
};

// Housekeeping's VolumeTable walk step (under GlobalMutex): drops the table's reference of offline, removed,
// unopened and idle volumes. Context is a ReleasedVolumes record: a volume left without references is only
// collected there, because destroying it waits for its worker, which may itself be waiting for GlobalMutex.
BOOLEAN ReleaseIdleVolumeCallback(PVOID Context, KeyedTable* Table, TableElement* Element, KeyedTableEntry* Entry,
                                  ULONG PayloadLength, PVOID Extra);

// After GlobalMutex is released: MEMV_EVENT_VOLUME_REMOVING, destruction and MEMV_EVENT_VOLUME_REMOVED for
// each collected volume; the list is empty afterwards.
VOID DestroyReleasedVolumes(ReleasedVolumes* Volumes);
