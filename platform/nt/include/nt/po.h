// The power manager: power requests (IRP_MJ_POWER) and the routines drivers use with them.
#pragma once

#include "io.h"

// Minor functions of IRP_MJ_POWER (Parameters.Power for SET_POWER and QUERY_POWER).
#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

typedef VOID REQUEST_POWER_COMPLETE(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                    PVOID Context, PIO_STATUS_BLOCK IoStatus);
typedef REQUEST_POWER_COMPLETE* PREQUEST_POWER_COMPLETE;

// Passes a power request to a driver (as IoCallDriver does).
NTKERNELAPI NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Lets the next power request of the device start; nothing to do on this system, kept for drivers.
NTKERNELAPI VOID PoStartNextPowerIrp(PIRP Irp);
// Records the device's new power state; returns the one before.
NTKERNELAPI POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State);
// Sends a device power request (IRP_MN_SET_POWER, IRP_MN_QUERY_POWER or IRP_MN_WAIT_WAKE with a device
// state) to the top of the stack of a physical device; the completion routine runs when it finishes.
NTKERNELAPI NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                       PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp);
