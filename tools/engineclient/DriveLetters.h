// Drive letters of a program's volumes: giving and removing them, the id a volume answers, and the lines
// the tools print about a letter.
#pragma once

#include "EngineClient.h"

#include <optional>
#include <string>

namespace engineclient {

// IOCTL_MEMV_MANAGE_LETTERS: a global letter, or a private one of the logon (the caller's own).
NTSTATUS GiveLetter(EngineClient& engine, uint64_t volume, char16_t letter, bool isPrivate, uint64_t logonId);
NTSTATUS RemoveLetters(EngineClient& engine, uint64_t volume);

// The unique id the open volume device answers to IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, in lower-case hex.
NTSTATUS QueryUniqueId(HANDLE volume, std::string* hex);

// "\GLOBAL??\X:", or the logon's "\Sessions\0\DosDevices\HHHHHHHH-LLLLLLLL\X:".
std::u16string LetterLinkName(char16_t letter, bool isPrivate, uint64_t logonId);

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
