// Placeholder until saves at shutdown land (see the header).
#include "ShutdownSave.h"

NTSTATUS SaveVolumeAtShutdown(PDEVICE_OBJECT, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}
