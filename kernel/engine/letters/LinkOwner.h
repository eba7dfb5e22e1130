// Who may give a volume a private letter.
#pragma once

#include "VolumeObject.h"

// STATUS_TOO_MANY_LINKS for a linked volume. A global letter passes. A private one passes when the volume's
// last letter was not private, or it had none, or the request comes from kernel mode, or the caller's user
// (effective token) is the one who made that private letter; OwnerSid then becomes the caller's user
// (STATUS_NO_TOKEN without a token). Otherwise STATUS_ACCESS_DENIED: once a user has given a volume a
// private letter, no other user can give it one from user mode. Under the volume's LetterMutex.
NTSTATUS CheckLinkOwner(VolumeObject* Volume, BOOLEAN SessionLocal, KPROCESSOR_MODE RequestorMode);
