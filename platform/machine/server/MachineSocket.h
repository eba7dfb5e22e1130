// Where a running machine process listens: "<machine folder>/run/memhost.sock", in a folder only its owner
// may enter (0700), the socket itself 0600, and the lock the running machine process holds for its life.
#pragma once

#include <string>

namespace hostserver {

std::string RunFolder(const std::string& machineFolder);
std::string SocketPath(const std::string& machineFolder);

// Makes the run folder, or checks the one there (a folder, not a link, owned by this user), and leaves it
// 0700. False with the reason otherwise.
bool PrepareRunFolder(const std::string& machineFolder, std::string* why);
// Takes the machine's lock for this process's life: -1 when another process holds it (a machine runs).
int TakeMachineLock(const std::string& machineFolder);
// Whether some process holds the machine's lock.
bool MachineRuns(const std::string& machineFolder);
// Listens on the machine's socket, replacing one left by a machine that is gone (the caller holds the lock).
int ListenOnMachineSocket(const std::string& machineFolder, std::string* why);
// A connection to the running machine; -1 when none answers.
int ConnectToMachine(const std::string& machineFolder);
// Whether the process at the other end of a connection runs as this process's user.
bool PeerIsOwner(int socket);

} // namespace hostserver
