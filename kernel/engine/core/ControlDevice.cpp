// Creating and deleting the control device.
#include "ControlDevice.h"

#include "DeviceExtensionHeader.h"
#include "EngineProtocol.h"
#include "EngineState.h"
#include "Random.h"

#include <wdmsec.h>

namespace {

UNICODE_STRING g_DeviceName = RTL_CONSTANT_STRING(MEMV_CONTROL_DEVICE_NAME);
UNICODE_STRING g_LinkName = RTL_CONSTANT_STRING(MEMV_CONTROL_LINK_NAME);
// Passed to IoCreateDeviceSecure as the control device's security descriptor.
UNICODE_STRING g_ControlSddl = RTL_CONSTANT_STRING(u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;BU)");
// Records whether the symbolic link exists, so DeleteControlDevice removes only a link that was
// made.
BOOLEAN g_LinkCreated;

} // namespace

NTSTATUS CreateControlDevice() {
    PAGED_CODE();
    // Low half first, then high half; each half comes from the cryptographic source.
    ULONGLONG low = GenerateRandom();
    ULONGLONG high = GenerateRandom();
    VolumeHandles.Cookie = low | (high << 32);

    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDeviceSecure(DriverObject, sizeof(DeviceExtensionHeader), &g_DeviceName,
                                           FILE_DEVICE_UNKNOWN, 0, FALSE, &g_ControlSddl, nullptr, &device);
    if (!NT_SUCCESS(status)) return status;
    status = InitDeviceExtensionHeader(device, nullptr, 0, INIT_HEADER_CONTROL);
    if (NT_SUCCESS(status)) status = IoCreateSymbolicLink(&g_LinkName, &g_DeviceName);
    // A failed header or link deletes the device again, leaving ControlDevice null and
    // g_LinkCreated FALSE.
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    g_LinkCreated = TRUE;
    // Cleared only once the extension and link are in place, so the device accepts no open while
    // half built.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    ControlDevice = device;
    return STATUS_SUCCESS;
}

// Works after a partial or failed creation too, since each step checks what exists and resets it.
VOID DeleteControlDevice() {
    PAGED_CODE();
    if (g_LinkCreated) IoDeleteSymbolicLink(&g_LinkName);
    g_LinkCreated = FALSE;
    if (ControlDevice) IoDeleteDevice(ControlDevice);
    ControlDevice = nullptr;
}
