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

// Makes the calling thread (a thread of Run's body, or a kernel thread) impersonate a new token for the
// identity at the level; RevertToSelf drops the impersonation.
void Impersonate(const UserIdentity& identity, SECURITY_IMPERSONATION_LEVEL level);
void RevertToSelf();

} // namespace sim
