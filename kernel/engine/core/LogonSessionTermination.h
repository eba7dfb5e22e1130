// The end of a logon session, as the engine hears of it.
#pragma once

#include <wdm.h>

// Registered at start with SeRegisterLogonSessionTerminatedRoutine and run for the logons a private letter
// was made in: drops that logon's private letters. Always STATUS_SUCCESS.
NTSTATUS LogonSessionTerminated(PLUID LogonId);
