// Secure device creation: a device object whose security descriptor comes from an SDDL string.
#pragma once

#include "wdm.h"

// Creates the device as IoCreateDevice does and gives it the descriptor the SDDL string describes. When a
// class GUID is given and the class key "\Registry\Machine\System\CurrentControlSet\Control\Class\{guid}"
// holds a REG_BINARY value "Security" (a self-relative descriptor), that descriptor is used instead.
// STATUS_INVALID_PARAMETER for a missing or malformed SDDL string.
NTKERNELAPI NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                          PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                          ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                          PCUNICODE_STRING DefaultSDDLString, LPCGUID DeviceClassGuid,
                                          PDEVICE_OBJECT* DeviceObject);
