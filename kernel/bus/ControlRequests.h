// The control device's internal device controls from the engine.
#pragma once

#include <ntddk.h>

NTSTATUS ControlDeviceInternalControl(PDEVICE_OBJECT Device, PIRP Irp);
