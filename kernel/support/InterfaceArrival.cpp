// The interface-arrival callback: signals the waiter when its interface (or its device's) arrives.
#include "InterfaceArrival.h"

#include "DeviceExtensionHeader.h"
#include "TaggedReference.h"

NTSTATUS InterfaceArrivalCallback(PVOID NotificationStructure, PVOID Context) {
    auto* notification = static_cast<PDEVICE_INTERFACE_CHANGE_NOTIFICATION>(NotificationStructure);
    auto* wait = static_cast<InterfaceArrivalWait*>(Context);
    // A missing notification or context and every event other than arrival are ignored; every path
    // returns STATUS_SUCCESS.
    if (!notification || !wait || !(notification->Event == GUID_DEVICE_INTERFACE_ARRIVAL)) return STATUS_SUCCESS;
    if (!wait->TargetDevice) {
        wait->Arrived = TRUE;
        KeSetEvent(&wait->Event, IO_NO_INCREMENT, FALSE);
        return STATUS_SUCCESS;
    }
    PDEVICE_OBJECT device = nullptr;
    // With a target device, the arriving link is resolved to its device object and compared. A
    // link that cannot be resolved is skipped, and the lookup's reference is dropped whether or
    // not it matched.
    if (NT_SUCCESS(GetDeviceObjectByName(notification->SymbolicLinkName, &device))) {
        if (device == wait->TargetDevice) {
            wait->Arrived = TRUE;
            KeSetEvent(&wait->Event, IO_NO_INCREMENT, FALSE);
        }
        DereferenceObjectTagged(device);
    }
    return STATUS_SUCCESS;
}
