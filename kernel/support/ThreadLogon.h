// The logon session of a thread's impersonation token.
#pragma once

#include "LibraryState.h"

// The authentication id of the thread's impersonation token; STATUS_NO_TOKEN when it does not impersonate.
NTSTATUS QueryThreadLogonId(PETHREAD Thread, PLUID LogonId);

// The same, but an impersonation below MinimumLevel counts as none (STATUS_NO_TOKEN).
NTSTATUS QueryThreadLogonIdAtLevel(PETHREAD Thread, SECURITY_IMPERSONATION_LEVEL MinimumLevel, PLUID LogonId);
