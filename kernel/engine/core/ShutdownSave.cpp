// The save of a volume at system shutdown.
#include "ShutdownSave.h"

#include "VolumeEntry.h"
#include "VolumeLifecycle.h"
#include "VolumeSave.h"

NTSTATUS SaveVolumeAtShutdown(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    VolumeObject* volume = ReferenceVolumeByDevice(DeviceObject);
    if (volume) {
        // Only volumes with the save-on-shutdown property are saved; every other volume just has
        // its reference dropped.
        if (ReadAcquire(&volume->Properties) & VOLUME_PROPERTY_SAVE_ON_SHUTDOWN) {
            // AutoflushFlags is changed and read under AutoflushMutex, so the save gets one
            // consistent copy of the flags, and the mutex is not held during the save itself.
            KeWaitForSingleObject(&volume->AutoflushMutex, Executive, KernelMode, FALSE, nullptr);
            volume->AutoflushFlags |= SAVE_FLAG_FLUSH_FILE_SYSTEM;
            ULONG flags = volume->AutoflushFlags;
            KeReleaseMutex(&volume->AutoflushMutex, FALSE);
            SaveVolumeImage(volume, flags, nullptr);
        }
        DereferenceVolume(volume);
    }
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}
