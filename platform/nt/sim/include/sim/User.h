// User-mode processes and threads of the running machine (in-process transport).
#pragma once

#include <wdm.h>

#include <functional>
#include <memory>
#include <string>

namespace sim {

// Who a user-mode process runs as. The user's SID is derived from the name: "SYSTEM" is S-1-5-18, any other
// name S-1-5-21-<machine>-<a number from the lower-cased name>. Administrators (elevated) carry the
// Administrators group. LogonId becomes the token's AuthenticationId (a zero LogonId: one derived from the
// name and session).
struct UserIdentity {
    std::string UserName;
    bool Administrator = false;
    ULONG SessionId = 1;
    LUID LogonId{};
};

// The identity of the plain constructor: the non-administrator "user" in the given session.
UserIdentity DefaultUser(ULONG sessionId = 1);
// The machine's own account, as services run: SYSTEM in session 0 with the system logon.
UserIdentity SystemUser();
// The user SID of an identity in text form ("S-1-5-...").
std::string UserSidText(const UserIdentity& identity);

class UserProcess {
public:
    explicit UserProcess(const std::string& imageName, ULONG sessionId = 1);
    UserProcess(const std::string& imageName, const UserIdentity& identity);
    ~UserProcess(); // ends the process: closes its handles
    UserProcess(const UserProcess&) = delete;
    UserProcess& operator=(const UserProcess&) = delete;

    // Runs the function on a new user-mode thread of this process and waits until it returns.
    void Run(const std::function<void()>& body);
    PEPROCESS Process() const { return m_Process; }

private:
    PEPROCESS m_Process;
};

// A user-mode thread of a process on the calling host thread, from construction to destruction: the machine
// process runs the system calls of each thread of a client program on one. The client's code is not in this
// host process, so the routines of the user APCs delivered to the thread (in its alertable waits) are handed
// to the sink, in order, instead of being called.
struct UserApc {
    PVOID Routine;
    PVOID Context;
    PVOID Argument1;
    PVOID Argument2;
};
class HostedUserThread {
public:
    HostedUserThread(UserProcess& process, std::function<void(const UserApc&)> sink);
    ~HostedUserThread(); // ends the thread: user APCs still queued are run down
    HostedUserThread(const HostedUserThread&) = delete;
    HostedUserThread& operator=(const HostedUserThread&) = delete;

    // Ends an alertable wait of the thread with STATUS_ALERTED, as an alert of the thread does; callable
    // from any host thread.
    void Alert();
    // Ends the thread's program-asked waits of every kind, the one in progress and any later one, with
    // STATUS_THREAD_IS_TERMINATING, as the termination of a thread does: its program has gone. Callable
    // from any host thread.
    void Terminate();

private:
    PETHREAD m_Thread;
    std::function<void(PVOID, PVOID, PVOID, PVOID)> m_Sink;
};

// Makes the calling thread (a thread of Run's body, or a kernel thread) impersonate a new token for the
// identity at the level; RevertToSelf drops the impersonation.
void Impersonate(const UserIdentity& identity, SECURITY_IMPERSONATION_LEVEL level);
void RevertToSelf();

} // namespace sim
