// The requests the mount manager serves. Each gets the request's system buffer (input, then the reply in
// the same buffer) and sets the number of reply bytes.
#pragma once

#include "Kernel.h"

namespace ntos::mountmgr {

struct ControlRequest {
    PVOID Buffer;
    ULONG InputLength;
    ULONG OutputLength;
};

NTSTATUS QueryPoints(const ControlRequest& r, ULONG_PTR* information);
NTSTATUS DeletePoints(const ControlRequest& r, ULONG_PTR* information);
NTSTATUS DeletePointsDatabaseOnly(const ControlRequest& r, ULONG_PTR* information);
NTSTATUS CreatePoint(const ControlRequest& r, ULONG_PTR* information);
NTSTATUS VolumeArrival(const ControlRequest& r, ULONG_PTR* information);

} // namespace ntos::mountmgr
