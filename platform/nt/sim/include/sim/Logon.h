// Test control of logon sessions.
#pragma once

#include <wdm.h>

namespace sim {

// Ends a logon session: when a driver marked it (SeMarkLogonSessionForTerminationNotification), calls every
// registered logon-session-terminated routine with its id, in registration order, on the calling thread, and
// drops the mark (an unmarked session's end calls none); then deletes the links left in the logon's DOS
// device directory "\Sessions\0\DosDevices\<logon id>".
void EndLogonSession(LUID logonId);
// Routines registered with SeRegisterLogonSessionTerminatedRoutine on the running machine.
size_t LogonSessionRoutineCount();

} // namespace sim
