// AddDevice forwarding through the driver-object extension.
#include "DriverObjectExtension.h"

// Driver is ignored; the extension is looked up on the library's recorded DriverObject, so before
// InitDriverContext records it the result is STATUS_PROCEDURE_NOT_FOUND.
NTSTATUS AddDeviceDispatch(PDRIVER_OBJECT Driver, PDEVICE_OBJECT PhysicalDeviceObject) {
    UNREFERENCED_PARAMETER(Driver);
    if (!DriverObject) return STATUS_PROCEDURE_NOT_FOUND;
    auto* extension = static_cast<DriverObjectExtension*>(IoGetDriverObjectExtension(DriverObject, nullptr));
    if (!extension || !extension->AddDevice) return STATUS_PROCEDURE_NOT_FOUND;
    return extension->AddDevice(PhysicalDeviceObject);
}
