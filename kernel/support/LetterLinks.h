// Names of drive-letter links: global ("\DosDevices\X:") and per logon
// ("\Sessions\<session>\DosDevices\<logon id>\X:"), and the targets of per-logon links.
#pragma once

#include "OwnedUnicodeString.h"

// "\DosDevices\" + the letter upper-cased + ":" (Length 28, MaximumLength 30).
NTSTATUS BuildGlobalLetterLink(WCHAR Letter, OwnedUnicodeString** Link);

// The per-logon link of the calling thread's logon, the letter kept as given (MaximumLength 258). The
// logon is that of the thread's impersonation token when it impersonates at SecurityImpersonation or
// above, else that of the process's primary token: an identification-level token cannot direct a letter
// into another logon's device map. STATUS_NO_TOKEN without a primary token.
NTSTATUS BuildLogonLetterLink(ULONG SessionId, WCHAR Letter, OwnedUnicodeString** Link);

// The target of the calling thread's per-logon link for the letter.
NTSTATUS QueryLogonLetterLinkTarget(ULONG SessionId, WCHAR Letter, OwnedUnicodeString** Target);
