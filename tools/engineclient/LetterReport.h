// What the machine's kernel holds about a volume's letter, read from the host that runs the machine (a test
// or a tool with the machine in its own process), never by a program of the machine.
#pragma once

#include "DriveLetters.h"

#include <optional>
#include <string>

namespace engineclient {

// What the machine's kernel holds, read from the host that runs the machine (not by a program): a link's
// target (nothing when there is no such link) and a value of "\Registry\Machine\System\MountedDevices" in hex.
std::optional<std::u16string> KernelLinkTarget(const std::u16string& link);
std::optional<std::string> KernelMountedDevicesValue(const std::u16string& name);

// The three lines the tools print about a volume's letter:
//   link: <link name> -> <target>            (or "link: <link name> missing")
//   unique id: <128 hex digits>
//   mounted devices: \DosDevices\X: = <hex>  (or "mounted devices: none" when the database has no value)
std::string LetterReport(char16_t letter, bool isPrivate, uint64_t logonId, const std::string& uniqueId);

} // namespace engineclient
