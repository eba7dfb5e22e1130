// The wait of memhost run for the program it started: a shutdown ends every program of the machine, so one
// that is still running when the machine's process ends is ended then.
#pragma once

#include <sys/types.h>

namespace machine {

// The process of the machine at the other end of a connected socket; -1 when the socket cannot say.
pid_t MachineProcessOf(int connection);

// Waits until the program (a child of this process) has ended and returns its wait status; when the
// machine's process (machine, -1 for none) ends first, the program has five seconds to end by itself, then
// it is killed and waited for.
int WaitForProgram(pid_t program, pid_t machine);

} // namespace machine
