// Logon sessions: routines the kernel calls when a logon session ends.
#pragma once

#include <ntdef.h>
#include <ntstatus.h>

typedef NTSTATUS (*PSE_LOGON_SESSION_TERMINATED_ROUTINE)(PLUID LogonId);

// STATUS_INVALID_PARAMETER for a NULL routine; STATUS_NOT_FOUND when unregistering one that is not registered.
NTKERNELAPI NTSTATUS SeRegisterLogonSessionTerminatedRoutine(PSE_LOGON_SESSION_TERMINATED_ROUTINE CallbackRoutine);
NTKERNELAPI NTSTATUS SeUnregisterLogonSessionTerminatedRoutine(PSE_LOGON_SESSION_TERMINATED_ROUTINE CallbackRoutine);
// Asks that the registered routines run when the logon session ends; they run only for marked sessions.
NTKERNELAPI NTSTATUS SeMarkLogonSessionForTerminationNotification(PLUID LogonId);
