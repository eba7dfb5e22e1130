// The end of a logon session, as the engine hears of it.
#pragma once

#include <wdm.h>

// Registered at start with SeRegisterLogonSessionTerminatedRoutine: drops that logon's private letters.
// Not built yet: no volume has a session-private letter, so there is nothing to drop.
NTSTATUS LogonSessionTerminated(PLUID LogonId);
