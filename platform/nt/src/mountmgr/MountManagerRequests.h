// The requests the mount manager serves. Each gets the request's system buffer (input, then the reply in
// the same buffer) and sets the number of reply bytes.
#pragma once

#include "ControlTable.h"
#include "Kernel.h"

namespace ntos::mountmgr {

using ControlRequest = BufferedControl;

NTSTATUS QueryPoints(const ControlRequest& r, ULONG_PTR* information);
NTSTATUS DeletePoints(const ControlRequest& r, ULONG_PTR* information);
NTSTATUS DeletePointsDatabaseOnly(const ControlRequest& r, ULONG_PTR* information);
NTSTATUS CreatePoint(const ControlRequest& r, ULONG_PTR* information);
NTSTATUS VolumeArrival(const ControlRequest& r, ULONG_PTR* information);
// A volume arrived, by its device's name or a link to it (its GUID_DEVINTERFACE_VOLUME interface): it gets
// the links the database holds for its unique id, or the link it suggests.
NTSTATUS ArriveVolume(std::u16string_view deviceName);

} // namespace ntos::mountmgr
