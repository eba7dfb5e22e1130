// The handlers of the control device's requests, one per control code, called by DispatchControlIoctl once
// the request's input checks have passed.
#pragma once

#include <wdm.h>

#include "ControlRequest.h"
#include "EngineProtocol.h"

// A handler returns the request's status; DispatchControlIoctl completes the request with it and with
// Request->Information. Handlers never leave a request pending.
//
// The checks made before a handler runs are the structural ones (lengths, system buffer, path lengths,
// flag and count fields) and, for the stored-disk requests, that the caller is an administrator. What a
// handler still checks first:
// - a request that carries a VolumeHandle looks it up with ReferenceVolumeByHandle
//   (STATUS_INVALID_HANDLE when that fails; MANAGE_LETTERS of LINK_KIND_INVALIDATE_SESSION reads no handle),
//   then CheckVolumeCaller for the requests that change, read out or remove a volume (unmount, save,
//   format, properties, autosave, letters);
// - MOUNT_IMAGE and CREATE_MEMORY_VOLUME report a bad path length (1, or odd) in their MountResult as
//   {STATUS_OBJECT_PATH_SYNTAX_BAD, 0, IMAGE_STATUS_OPEN_FAILED} (CheckPathLength);
// - CREATE_IMAGE over an existing file without Overwrite answers STATUS_OBJECT_NAME_COLLISION (an error:
//   the informational STATUS_OBJECT_NAME_EXISTS would reach callers as success);
// - the variable replies apply ApplySizeProbe.
typedef NTSTATUS (*CONTROL_HANDLER)(ControlRequest* Request);

// Indexed by MEMV_CONTROL_CODE_INDEX of the code.
extern const CONTROL_HANDLER ControlHandlerTable[MEMV_CONTROL_CODE_COUNT];

// The entry of a request whose handler is not written yet.
NTSTATUS HandleNotImplemented(ControlRequest* Request);

// The size-probe rule of the variable replies: output length 0 returns Needed as the length and writes
// nothing (*WriteReply FALSE); a shorter non-zero output length is STATUS_BUFFER_TOO_SMALL; otherwise
// *WriteReply is TRUE and the returned length is Needed. No system buffer with a non-zero output length:
// STATUS_INVALID_USER_BUFFER.
NTSTATUS ApplySizeProbe(ControlRequest* Request, ULONG Needed, BOOLEAN* WriteReply);
