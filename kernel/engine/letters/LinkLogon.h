// The logon session a private letter of the caller belongs to.
#pragma once

#include <wdm.h>

// The session and logon of the caller's effective token (ReferenceCallerToken): the token whose device map
// the caller's "\??" names go through, and whose user the owner rule judges. STATUS_NO_TOKEN without one.
NTSTATUS QueryCallerLinkLogon(PULONG SessionId, PLUID Logon);
