// A process of the machine for a program run by memhost run: the user it runs as, in a session and a logon
// of its own. It ends when the last of its connections goes, as a process ends when its last thread does:
// its handles are closed, then its logon ends.
#pragma once

#include <sim/User.h>

#include <memory>
#include <string>

namespace hostserver {

class ClientProcess {
public:
    // The program's path as the machine names it, empty when it lies outside the machine's drives.
    ClientProcess(const sim::UserIdentity& identity, const std::string& imageName, const std::u16string& imagePath);
    ~ClientProcess();
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    sim::UserProcess& Process() { return *m_Process; }
    const sim::UserIdentity& Identity() const { return m_Identity; }

private:
    sim::UserIdentity m_Identity;
    std::unique_ptr<sim::UserProcess> m_Process;
};

// Whether a user name may be run as: 1 to 64 letters, digits, '.', '_' or '-', not only periods (Windows
// refuses such account names; "." and ".." would name folders other than the user's profile), and not the
// machine's own account SYSTEM (programs are never services).
bool IsProgramUserName(const std::string& name);

} // namespace hostserver
