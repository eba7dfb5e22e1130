// Drive letters of a program's volumes: giving and removing them, the id a volume answers, and the lines
// the tools print about a letter.
#pragma once

#include "EngineClient.h"

#include <string>

namespace engineclient {

// IOCTL_MEMV_MANAGE_LETTERS: a global letter, or a private one of the logon (the caller's own).
NTSTATUS GiveLetter(EngineClient& engine, uint64_t volume, char16_t letter, bool isPrivate, uint64_t logonId);
NTSTATUS RemoveLetters(EngineClient& engine, uint64_t volume);

// The unique id the open volume device answers to IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, in lower-case hex.
NTSTATUS QueryUniqueId(HANDLE volume, std::string* hex);

// "\GLOBAL??\X:", or the logon's "\Sessions\0\DosDevices\HHHHHHHH-LLLLLLLL\X:".
std::u16string LetterLinkName(char16_t letter, bool isPrivate, uint64_t logonId);

} // namespace engineclient
