// Who may act on a volume: its creator, administrators and SYSTEM. The caller is judged by its effective
// token (ReferenceCallerToken).
#pragma once

#include <wdm.h>

// TRUE for a kernel-mode requestor, and for a caller whose token holds the Administrators group or whose
// user is SYSTEM. An anonymous impersonation counts as nobody.
BOOLEAN CallerIsAdministrator(KPROCESSOR_MODE RequestorMode);

// TRUE for a kernel-mode requestor and for a caller whose token names a user (an anonymous impersonation
// does not).
BOOLEAN CallerIsIdentified(KPROCESSOR_MODE RequestorMode);

// STATUS_SUCCESS when the caller may change, read out or remove a volume created by CreatorSid (NULL: a
// volume with no recorded creator, which only administrators and SYSTEM may touch); otherwise
// STATUS_ACCESS_DENIED.
NTSTATUS CheckVolumeCaller(PSID CreatorSid, KPROCESSOR_MODE RequestorMode);
