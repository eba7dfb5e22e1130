// The user SID of the calling thread: its impersonation token's, else its process's primary token's.
#pragma once

#include <wdm.h>

// A pool copy (tag "Xsid", freed with PoolFreeRoutine); STATUS_NO_TOKEN when the caller has no token.
NTSTATUS QueryCallerSid(PSID* Sid);

// The session and the logon (authentication id, high part above the low) of the same token.
NTSTATUS QueryCallerLogon(PULONG SessionId, PULONGLONG LogonId);
