// Reply records written into a request's system buffer.
#pragma once

#include "ControlHandlers.h"

struct VolumeObject;

// The MountResult of the create-volume and mount requests: the volume's handle only when Status is
// STATUS_SUCCESS. The request itself succeeds with the record's 16 bytes.
NTSTATUS ReplyMountResult(ControlRequest* Request, NTSTATUS Status, const VolumeObject* Volume, ULONG ImageStatus);

// A CountedString of Text under the size-probe rule.
NTSTATUS ReplyCountedString(ControlRequest* Request, PCUNICODE_STRING Text);
