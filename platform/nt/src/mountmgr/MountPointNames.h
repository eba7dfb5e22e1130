// The names the mount manager works with: link names in their three spellings of the global DOS device
// directory, link targets and device names.
#pragma once

#include "Kernel.h"

namespace ntos::mountmgr {

// "\DosDevices\X:", "\??\X:" and "\GLOBAL??\X:" name one global link. The mount manager keeps, records and
// reports such a name as "\DosDevices\X:" and makes, reads and deletes the link itself in "\GLOBAL??", so
// the caller's own logon directory never takes part. Other names are used as given.
std::u16string ReportedLinkName(std::u16string_view link);
std::u16string GlobalLinkPath(std::u16string_view link);
// TRUE when the name is in the DOS device directory (one of the three spellings).
bool IsDosLinkName(std::u16string_view link);
// The same link, whatever the spelling and case.
bool SameLink(std::u16string_view a, std::u16string_view b);
// Device names and link targets compare without regard to case.
bool SameName(std::u16string_view a, std::u16string_view b);

// Who holds a link name now.
enum class LinkHolder { Nobody, Device, Other };
// The holder of the link (any spelling) with respect to the device: Nobody when the name is free, Device when
// it is a link to that device, Other for a link elsewhere or an object that is not a link. *status is
// the lookup's failure other than "not found" (a missing directory of the path), else STATUS_SUCCESS.
LinkHolder LinkHeldBy(std::u16string_view link, std::u16string_view deviceName, NTSTATUS* status = nullptr);
// TRUE while a device object of that name exists.
bool DeviceExists(std::u16string_view deviceName);

} // namespace ntos::mountmgr
