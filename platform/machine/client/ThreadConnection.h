// A program's connections to the machine process: its process's connection, handed over by memhost run in
// the environment, and one connection per thread, asked for on the thread's first system call.
#pragma once

namespace hostclient {

// The calling thread's connection; -1 when the program was not started by memhost run or the machine is
// gone.
int ThreadConnection();
// Forgets the calling thread's connection after it failed.
void DropThreadConnection();

} // namespace hostclient
