// Who the calling thread is: its effective token, the one token every identity of a request comes from.
#pragma once

#include <wdm.h>

// The effective token, referenced: the thread's impersonation token when it impersonates at
// SecurityImpersonation or above, else its process's primary token (an identification-level token only
// names its user, it does not act for it: the "\??" names and access checks go through the primary token
// then). An anonymous impersonation names nobody: STATUS_NO_TOKEN, as for a caller without a token.
// Released with DereferenceCallerToken.
NTSTATUS ReferenceCallerToken(PACCESS_TOKEN* Token, BOOLEAN* Impersonating);
VOID DereferenceCallerToken(PACCESS_TOKEN Token, BOOLEAN Impersonating);

// The user SID of the effective token: a pool copy (tag "Xsid", freed with PoolFreeRoutine);
// STATUS_NO_TOKEN when the caller has none.
NTSTATUS QueryCallerSid(PSID* Sid);

// The session and the logon (authentication id, high part above the low) of the effective token.
NTSTATUS QueryCallerLogon(PULONG SessionId, PULONGLONG LogonId);
