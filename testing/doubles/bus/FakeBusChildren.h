// The double's child disks and the partition volumes it builds on them, standing in for the bus's children
// with the disk class driver, partition manager and volume manager above them in one device each.
#pragma once

#include "DiskBusInterface.h"
#include "FakeBusControl.h"

// The engine's callbacks, as registered, and the options of the disks made from now on.
extern DISKBUS_ENGINE_CALLBACKS g_Engine;
extern FakeBusDiskOptions g_DiskOptions;

// Completes a request with its status and information; returns the status.
NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information);

VOID InitializeChildren(PDRIVER_OBJECT Driver);
// The internal device controls of the control device that concern children.
NTSTATUS CreateChild(PIRP Irp, PIO_STACK_LOCATION Stack);
NTSTATUS RemoveChild(PIRP Irp, PIO_STACK_LOCATION Stack);
VOID DescribeChildren(FakeBusDisks* Disks);
VOID ReleaseArrivals();
// Requests to a child or partition device: TRUE when the device is one, with the request completed.
BOOLEAN DispatchChildRequest(PDEVICE_OBJECT Device, PIRP Irp, NTSTATUS* Status);
