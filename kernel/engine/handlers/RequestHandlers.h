// The control requests served by the handlers of this folder, as ControlHandlerTable names them. Each is
// called after its request's input checks have passed and returns the request's status; the returned
// length is left in Request->Information.
#pragma once

#include "ControlHandlers.h"

NTSTATUS HandleCreateImage(ControlRequest* Request);
NTSTATUS HandleMountImage(ControlRequest* Request);
NTSTATUS HandleCreateMemoryVolume(ControlRequest* Request);
NTSTATUS HandleUnmount(ControlRequest* Request);
NTSTATUS HandleSaveImage(ControlRequest* Request);
NTSTATUS HandleGetDeviceName(ControlRequest* Request);
NTSTATUS HandleQueryVolume(ControlRequest* Request);
NTSTATUS HandleGetVolumes(ControlRequest* Request);
NTSTATUS HandleManageLetters(ControlRequest* Request);
NTSTATUS HandleGetImagePath(ControlRequest* Request);
NTSTATUS HandleSetProperties(ControlRequest* Request);
NTSTATUS HandleAddAutoVolume(ControlRequest* Request);
NTSTATUS HandleGetAutoVolumes(ControlRequest* Request);
NTSTATUS HandleDeleteAutoVolume(ControlRequest* Request);
NTSTATUS HandleSetFlushState(ControlRequest* Request);
NTSTATUS HandleDeleteAllAutoVolumes(ControlRequest* Request);
NTSTATUS HandleFormatVolume(ControlRequest* Request);
