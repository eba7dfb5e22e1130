#include "ProgramWait.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace machine {
namespace {

// How long a program may take to end by itself once its machine's process has ended.
constexpr int kEndingProgramMs = 5000;

// A descriptor that becomes readable when the process ends; -1 when it has gone already or the host
// cannot give one.
int ProcessDescriptor(pid_t process) {
    return process > 0 ? static_cast<int>(syscall(SYS_pidfd_open, process, 0)) : -1;
}

} // namespace

pid_t MachineProcessOf(int connection) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    return getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid > 0 ? peer.pid : -1;
}

int WaitForProgram(pid_t program, pid_t machine) {
    const int programEnd = ProcessDescriptor(program);
    const int machineEnd = ProcessDescriptor(machine);
    if (programEnd >= 0 && machineEnd >= 0) {
        pollfd ends[2] = {{programEnd, POLLIN, 0}, {machineEnd, POLLIN, 0}};
        for (;;) {
            const int ready = poll(ends, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0 || ends[0].revents != 0) break;
            if (ends[1].revents != 0) {
                // A program that answered the end of the session is on its way out as the machine goes: it
                // keeps its own exit for a bounded time (the bound of a program that does not answer), then
                // it is ended.
                pollfd own{programEnd, POLLIN, 0};
                int left;
                while ((left = poll(&own, 1, kEndingProgramMs)) < 0 && errno == EINTR) {}
                if (left <= 0) kill(program, SIGKILL);
                break;
            }
        }
    }
    if (programEnd >= 0) close(programEnd);
    if (machineEnd >= 0) close(machineEnd);
    int status = 0;
    while (waitpid(program, &status, 0) < 0 && errno == EINTR) {}
    return status;
}

} // namespace machine
