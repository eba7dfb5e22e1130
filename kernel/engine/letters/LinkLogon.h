// The logon session a private letter of the caller belongs to.
#pragma once

#include <wdm.h>

// The session and logon of the calling thread's impersonation token when it impersonates at
// SecurityImpersonation or above, else of its process's primary token: the token whose device map the
// caller's "\??" names go through. STATUS_NO_TOKEN without a token.
NTSTATUS QueryCallerLinkLogon(PULONG SessionId, PLUID Logon);
