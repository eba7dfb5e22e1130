// The child disks of the bus: their creation, removal and lookup for the engine's requests, and the
// dispatch routines of a child device.
#pragma once

#include "BusState.h"

// Creates a child for the (checked) input and waits until the disk class driver's disk exists on it and
// the engine accepted it. *Device is the child from its insertion on, also after a later failure (after
// which the child is taken away again and no callback of it runs any more).
NTSTATUS CreateChildDisk(const DISKBUS_CREATE_DISK_INPUT* Input, PDEVICE_OBJECT* Device);
// Marks the child of the engine context missing, asks for enumeration, and returns once no callback of it
// is inside the engine.
NTSTATUS RemoveChildDisk(ULONGLONG EngineContext);
NTSTATUS FindChildDisk(PDEVICE_OBJECT Device, ULONGLONG* EngineContext);

// Sets Missing (under the child's mutex) and asks the PnP manager to enumerate the bus again.
VOID MarkChildMissing(ChildRecord* Child);

NTSTATUS ChildPnp(PDEVICE_OBJECT Device, PIRP Irp);
NTSTATUS ChildPower(PDEVICE_OBJECT Device, PIRP Irp);
NTSTATUS ChildCreate(PDEVICE_OBJECT Device, PIRP Irp);
NTSTATUS ChildRead(PDEVICE_OBJECT Device, PIRP Irp);
NTSTATUS ChildWrite(PDEVICE_OBJECT Device, PIRP Irp);
NTSTATUS ChildFlush(PDEVICE_OBJECT Device, PIRP Irp);
NTSTATUS ChildDeviceControl(PDEVICE_OBJECT Device, PIRP Irp);
NTSTATUS ChildScsi(PDEVICE_OBJECT Device, PIRP Irp);

// The system address of a request's MDL, mapped when it is not yet; null when it cannot be.
PVOID MappedMdlAddress(PMDL Mdl);
