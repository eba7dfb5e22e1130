/*
 * Sets up the machine's run folder, its lock file and its Unix socket, and lets callers claim the
 * machine, tell whether it runs, listen, connect and check who a peer is. The run folder is made
 * private to the effective user before anything goes in it. A machine holds an exclusive flock on
 * the lock file while it runs, and MachineRuns detects that lock by failing to take a shared one.
 * Each listen replaces the socket and creates it with mode 0600.
 */
#include "MachineSocket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace hostserver {
namespace {

std::string LockPath(const std::string& machineFolder) { return RunFolder(machineFolder) + "/memhost.lock"; }

// The address is zeroed and then filled; a path of sizeof(sun_path) bytes or more leaves no room
// for the terminating NUL copied below, so it fails.
bool SocketAddress(const std::string& machineFolder, sockaddr_un* address) {
    std::string path = SocketPath(machineFolder);
    *address = {};
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof(address->sun_path)) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

std::string RunFolder(const std::string& machineFolder) { return machineFolder + "/run"; }
std::string SocketPath(const std::string& machineFolder) { return RunFolder(machineFolder) + "/memhost.sock"; }

bool PrepareRunFolder(const std::string& machineFolder, std::string* why) {
    std::string folder = RunFolder(machineFolder);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = "cannot make " + folder + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    // lstat does not follow a symlink standing in place of the folder, so S_ISDIR rejects it; the
    // folder must also belong to the effective user.
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        *why = folder + " is not a folder of this user";
        return false;
    }
    // chmod runs only when the permission bits are not already exactly 0700.
    if ((info.st_mode & 0777) != 0700 && chmod(folder.c_str(), 0700) != 0) {
        *why = "cannot restrict " + folder + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

int TakeMachineLock(const std::string& machineFolder) {
    int lock = open(LockPath(machineFolder).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) return -1;
    // LOCK_NB makes a second machine on the same folder fail at once instead of waiting; the
    // returned descriptor keeps the lock while it stays open.
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
        close(lock);
        return -1;
    }
    return lock;
}

bool MachineRuns(const std::string& machineFolder) {
    int lock = open(LockPath(machineFolder).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (lock < 0) return false;
    // The shared lock fails with EWOULDBLOCK only while another descriptor holds the exclusive
    // lock; a missing lock file counts as not running.
    bool held = flock(lock, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(lock);
    return held;
}

int ListenOnMachineSocket(const std::string& machineFolder, std::string* why) {
    sockaddr_un address;
    if (!SocketAddress(machineFolder, &address)) {
        *why = "the socket's path is too long: " + SocketPath(machineFolder);
        return -1;
    }
    // Removes a socket file left from an earlier run, which would otherwise make bind fail.
    unlink(address.sun_path);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        *why = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    mode_t mask = umask(0177); // the socket is born 0600
    int bound = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    umask(mask);
    if (bound != 0 || chmod(address.sun_path, 0600) != 0 || listen(listener, 64) != 0) {
        *why = "cannot listen on " + SocketPath(machineFolder) + ": " + std::strerror(errno);
        close(listener);
        return -1;
    }
    return listener;
}

int ConnectToMachine(const std::string& machineFolder) {
    sockaddr_un address;
    if (!SocketAddress(machineFolder, &address)) return -1;
    int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0) return -1;
    if (connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(connection);
        return -1;
    }
    return connection;
}

bool PeerIsOwner(int socket) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    // Only a peer whose credentials from SO_PEERCRED show the server's effective uid counts as the
    // owner.
    return getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == geteuid();
}

} // namespace hostserver
