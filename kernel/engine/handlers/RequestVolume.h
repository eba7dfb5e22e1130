// The volume a request names by its VolumeHandle.
#pragma once

#include "ControlHandlers.h"

struct VolumeObject;

// Who may send the request for the volume.
enum VolumeCaller : UCHAR {
    ANY_CALLER = 0,   // reads of the volume's state
    VOLUME_OWNER = 1, // changes, read-outs and removals: the volume's creator, administrators, SYSTEM, and
                      // every user for a stored disk open to their control
};

// References the volume of Handle (STATUS_INVALID_HANDLE when it names no live volume); with
// VOLUME_OWNER the caller must then pass CheckVolumeCaller (STATUS_ACCESS_DENIED, no reference kept).
// On success the caller drops the reference with DereferenceVolume.
NTSTATUS ReferenceRequestVolume(const ControlRequest* Request, ULONGLONG Handle, VolumeCaller Caller,
                                VolumeObject** Volume);
