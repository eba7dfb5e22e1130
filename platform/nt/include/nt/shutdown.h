// The end of the running machine: shutdown, restart or power-off, as a program asks for it.
#pragma once

#include <ntdef.h>

typedef enum _SHUTDOWN_ACTION { ShutdownNoReboot, ShutdownReboot, ShutdownPowerOff } SHUTDOWN_ACTION;

// Ends the machine with the action. The caller's token must hold SeShutdownPrivilege enabled, else
// STATUS_PRIVILEGE_NOT_HELD. The call returns to its caller; the machine ends after it.
NTSYSCALLAPI NTSTATUS NtShutdownSystem(SHUTDOWN_ACTION Action);
