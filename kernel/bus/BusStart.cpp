// The driver's start: support library, dispatch, AddDevice and the control device.
#include "BusStart.h"

#include "BusDevice.h"
#include "BusDispatch.h"
#include "DriverObjectExtension.h"
#include "HelperLibrary.h"

#include <wdmsec.h>

namespace {

NTSTATUS CreateControlDevice(PDRIVER_OBJECT Driver) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(DISKBUS_CONTROL_DEVICE_NAME);
    // Grants all access to LocalSystem, Administrators and Built-in Users, and nothing else.
    UNICODE_STRING sddl = RTL_CONSTANT_STRING(u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;BU)");
    PDEVICE_OBJECT device = nullptr;
    // The extension is the header alone, with no kind record, which is how KindRecordOf recognizes
    // the control device.
    NTSTATUS status = IoCreateDeviceSecure(Driver, sizeof(DeviceExtensionHeader), &name, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                           &sddl, nullptr, &device);
    if (!NT_SUCCESS(status)) return status;
    status = InitDeviceExtensionHeader(device, nullptr, 0, INIT_HEADER_CONTROL);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    // Stored only after the header is initialized; on failure the device is deleted and nothing is
    // stored.
    BusDriver.ControlDevice = device;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS StartBusDriver(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath) {
    // The global state is zeroed before anything can read TheBus or ControlDevice.
    RtlZeroMemory(&BusDriver, sizeof(BusDriver));
    NTSTATUS status = InitHelperLibrary(Driver, RegistryPath);
    if (NT_SUCCESS(status)) {
        // Set before any device is created, so every extension has room for the larger of the two
        // kind records.
        DeviceExtensionSize = BUS_EXTENSION_SIZE;
        InstallBusDispatch(Driver);
        auto* extension = static_cast<DriverObjectExtension*>(IoGetDriverObjectExtension(Driver, nullptr));
        if (extension) extension->AddDevice = BusAddDevice;
        // The PnP manager calls the library's AddDeviceDispatch, and BusAddDevice is reached
        // through the driver object extension. A missing extension fails the start with
        // STATUS_INSUFFICIENT_RESOURCES.
        Driver->DriverExtension->AddDevice = AddDeviceDispatch;
        status = extension ? CreateControlDevice(Driver) : STATUS_INSUFFICIENT_RESOURCES;
    }
    // Any failure, including in the control device, shuts the support library down again.
    if (!NT_SUCCESS(status)) ShutdownHelperLibrary();
    return status;
}
