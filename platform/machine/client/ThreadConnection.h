// A program's connections to the machine process: its process's connection, handed over by memhost run in
// the environment, and one connection per thread, asked for on the thread's first system call.
#pragma once

#include <wdm.h>

namespace hostclient {

// The calling thread's connection; -1 when the program was not started by memhost run or the machine is
// gone.
int ThreadConnection();
// Forgets the calling thread's connection after it failed.
void DropThreadConnection();

// Asks the machine for a new thread of the process (ProcessHandle must name the program's own process):
// its connection, and a handle to the thread with the access asked for. The connection is then given to
// the host thread that runs the new thread's code (AdoptThreadConnection), before its first system call.
NTSTATUS CreateThreadConnection(HANDLE ProcessHandle, ACCESS_MASK DesiredAccess, ULONG HandleAttributes,
                                int* Connection, PHANDLE ThreadHandle);
void AdoptThreadConnection(int connection);

} // namespace hostclient
