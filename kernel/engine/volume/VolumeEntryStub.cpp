// Placeholder until volumes land: volume devices do not exist yet.
#include "VolumeEntry.h"

// Every create, close and control is refused outright and never queued, so the caller completes it
// with this status.
NTSTATUS DispatchVolumeRequest(PDEVICE_OBJECT, PIRP) { return STATUS_INVALID_DEVICE_REQUEST; }
NTSTATUS HandleVolumeReadIrp(PDEVICE_OBJECT, PIRP Irp)
{
    // Reads and writes are completed here with no bytes, and the same status is returned; writes
    // take the same path.
    Irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_PARAMETER;
}
NTSTATUS HandleVolumeWriteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return HandleVolumeReadIrp(DeviceObject, Irp); }
// Paging-file use is refused, device lookups find no volume, and the idle walk releases nothing.
NTSTATUS SetPagingFileUsage(VolumeObject*, BOOLEAN) { return STATUS_INVALID_DEVICE_STATE; }
VolumeObject* FindVolumeByDevice(PDEVICE_OBJECT) { return nullptr; }
BOOLEAN ReleaseIdleVolumeCallback(PVOID, KeyedTable*, TableElement*, KeyedTableEntry*, ULONG, PVOID) { return TRUE; }
