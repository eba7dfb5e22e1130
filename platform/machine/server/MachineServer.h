// The machine process serving its clients on its socket: commands to the machine (status, stop, reboot),
// processes for programs (memhost run), and one kernel thread per thread of a program, on which that
// thread's system calls run. A client that goes away has its thread ended and, with its last connection,
// its process; the machine keeps serving the others.
#pragma once

#include "BootedMachine.h"
#include "ProgramStart.h"
#include "Wire.h"

#include <sim/SessionEnd.h>
#include <sim/User.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace sim {
class HostedUserThread;
}

namespace hostserver {

class ClientProcess;

// What the machine allows its clients: how many connections it serves at once (one more is refused, with
// the reason), and how long a frame that has begun may go without a byte arriving before its connection
// is cut.
struct ServerLimits {
    size_t MostConnections = 512;
    int FrameStallMs = 30000;
    sim::SessionEndTimes SessionEnd; // the bounds of the programs' answers at the session's end
};

// The shares of the connections that programs may hold (a program's process connection and one for each
// of its threads): one process a quarter, the programs of one user half, all programs together all but an
// eighth, which stays for the owner's commands (memhost status, stop, reboot, run) whatever programs hold.
struct ProgramShares {
    size_t Process, User, Programs;
};
ProgramShares SharesOf(const ServerLimits& limits);

class MachineServer : private ProgramHost {
public:
    // Reports counts the machine's reports (pool left behind and the like), which a stop answers with.
    MachineServer(machine::BootedMachine& booted, int listener, const std::atomic<int>& reports,
                  const ServerLimits& limits = {});
    ~MachineServer();
    MachineServer(const MachineServer&) = delete;
    MachineServer& operator=(const MachineServer&) = delete;

    // Serves until a client asks the machine to stop; returns once the machine has shut down, true when
    // nothing was left behind.
    bool Serve();

private:
    struct Connection;
    struct PowerRequest;
    struct ThreadOpening;

    // Serves the socket on a thread of its own. Otherwise (the socket closed): STATUS_PROCESS_IS_TERMINATING
    // while the machine changes power state, STATUS_CONNECTION_REFUSED when it serves as many connections
    // as it may (a connection from outside is told so first).
    // With a Child, the socket is the process connection of a program the machine started: served until
    // the program has gone, then the child is reaped and its exit code becomes the process's.
    NTSTATUS StartConnection(int socket, std::shared_ptr<ClientProcess> process, ThreadOpening* opening = nullptr,
                             pid_t child = -1);
    void ServeConnection(Connection& connection);
    void ServeProcess(Connection& connection, hostwire::Reader& request);
    // A process's connection once the process exists: the connections of its threads, until it has gone.
    void ServeProcessThreads(Connection& connection, const std::shared_ptr<ClientProcess>& process);
    void ServeStartedProgram(Connection& connection, std::shared_ptr<ClientProcess> process, pid_t child);
    // A new session and logon of the user, as each program the machine runs gets.
    sim::UserIdentity NewIdentity(const std::string& user, bool administrator);
    NTSTATUS StartProgram(const ClientProcess& caller, int image, const std::vector<std::string>& arguments,
                          const std::u16string& machinePath, ACCESS_MASK access, PHANDLE process) override;
    // A thread the program starts (Opening) first opens a handle to itself in its process for the starter.
    void ServeThread(Connection& connection, std::shared_ptr<ClientProcess> process, ThreadOpening* opening);
    // The answer to NewThread and CreateThread: a new thread's connection, and for CreateThread its handle.
    bool AnswerNewThread(Connection& connection, const std::shared_ptr<ClientProcess>& process, ThreadOpening* opening);
    std::string Status();
    // Runs on the serving loop: the session ends (the programs' windows are asked and told, while their
    // connections are still served), every connection but the asker's is cut and its thread joined, then
    // the machine reboots or shuts down.
    void Power(PowerRequest& request);
    // The end of the session, and in the log which programs were waited for and which were passed over.
    void EndSession();
    void AskServingLoop(PowerRequest& request);
    // A restart or shutdown a program asked for (NtShutdownSystem), for the serving loop to carry out once
    // the program's call has its answer; nobody waits for it.
    void QueueShutdown(bool reboot);
    // Joins the connections that have finished (all: every one but Except, cut first when Cut says so).
    void ReapConnections(bool all, const Connection* except, bool cut);
    // Counts the connection as one of the process's, its user's and the programs', with m_Lock held; a
    // share already full leaves it uncounted and answers why.
    NTSTATUS ChargeConnection(Connection& connection, ClientProcess& process, std::string* why);
    // Gives the connection's count back as its service ends.
    void ReleaseConnection(Connection& connection);

    machine::BootedMachine& m_Booted;
    int m_Listener;
    int m_Wake[2] = {-1, -1};
    const std::atomic<int>& m_Reports;
    const ServerLimits m_Limits;
    std::mutex m_Lock;
    std::list<std::unique_ptr<Connection>> m_Connections;
    std::map<uint64_t, size_t> m_ProcessConnections; // by process id
    std::map<std::string, size_t> m_UserConnections; // by upper-case user name
    size_t m_ProgramConnections = 0;
    std::deque<PowerRequest*> m_Requests;
    bool m_Cutting = false; // no new connection while the machine changes power state
    bool m_Stopped = false;
    uint32_t m_NextSession = 1;
    uint32_t m_NextLogon = 0;
    unsigned m_Boots = 1;
};

} // namespace hostserver
