// Registration with the bus at engine start.
#include "BusRegistration.h"

#include "BusCallbacks.h"
#include "DeviceExtensionHeader.h"
#include "DeviceIoctl.h"
#include "DiskBusInterface.h"
#include "EngineState.h"
#include "TaggedReference.h"

NTSTATUS RegisterWithBus() {
    // A positional table: a null first entry, then the notify, read, write and query routines this
    // engine serves.
    DISKBUS_ENGINE_CALLBACKS callbacks{nullptr, BusNotifyCallback, BusReadCallback, BusWriteCallback, BusQueryCallback};
    UNICODE_STRING name = RTL_CONSTANT_STRING(DISKBUS_CONTROL_DEVICE_NAME);
    PDEVICE_OBJECT bus = nullptr;
    NTSTATUS status = GetDeviceObjectByName(&name, &bus);
    if (!NT_SUCCESS(status)) return status;
    BusControlDevice = bus;
    ULONG returned = 0;
    status = SendDeviceIoctl(bus, DEVICE_IOCTL_INTERNAL, IOCTL_DISKBUS_REGISTER_ENGINE, &callbacks, sizeof(callbacks),
                             nullptr, 0, &returned);
    // Registration returns no data; any returned bytes count as a failed registration.
    if (NT_SUCCESS(status) && returned != 0) status = STATUS_DEVICE_DATA_ERROR;
    if (!NT_SUCCESS(status)) ReleaseBusControlDevice();
    return status;
}

VOID ReleaseBusControlDevice() {
    // Clearing after the release makes a repeated call, or one after a failed lookup, do nothing.
    if (BusControlDevice) DereferenceObjectTagged(BusControlDevice);
    BusControlDevice = nullptr;
}
