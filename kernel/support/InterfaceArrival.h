// Waiting for a device interface to arrive.
#pragma once

#include "LibraryState.h"

#include <ntddk.h>

// Built by the waiter on its stack or in pool; the event is a notification event.
struct InterfaceArrivalWait {
    BOOLEAN Arrived;
    KEVENT Event;
    PDEVICE_OBJECT TargetDevice; // NULL: any arrival of the class will do
};

// The PnP notification routine (EventCategoryDeviceInterfaceChange) whose context is an InterfaceArrivalWait.
NTSTATUS InterfaceArrivalCallback(PVOID NotificationStructure, PVOID Context);
