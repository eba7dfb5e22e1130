// The engine's IRP dispatch routines: each routes a request to the control device's handling or to a
// volume.
#pragma once

#include <wdm.h>

NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchShutdown(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// The control device's device controls: the request's checks, then its handler from the code table; the
// request is always completed here. A code outside the protocol is STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS DispatchControlIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Sets the eight routines in the driver object's table: every major function a volume device answers (create,
// cleanup, close, read, write, device control, shutdown, paging-file notifications) and the control device's.
VOID SetEngineDispatchTable(PDRIVER_OBJECT Driver);
