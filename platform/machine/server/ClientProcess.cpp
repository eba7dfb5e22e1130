/*
 * Ties a machine process to the user identity it was created for, and checks user names a program
 * may run as. The destructor releases the process before ending its logon session, so the logon
 * outlives everything the process held.
 */
#include "ClientProcess.h"

#include "HostMessages.h"

#include <sim/Logon.h>
#include <sim/Process.h>

#include <cctype>

namespace hostserver {

ClientProcess::ClientProcess(const sim::UserIdentity& identity, const std::string& imageName,
                             const std::u16string& imagePath)
    : m_Identity(identity), m_Process(std::make_unique<sim::UserProcess>(imageName, identity)) {
    sim::SetProcessImagePath(m_Process->Process(), imagePath);
}

ClientProcess::~ClientProcess() {
    m_Process.reset();
    sim::EndLogonSession(m_Identity.LogonId);
}

bool IsProgramUserName(const std::string& name) {
    if (name.empty() || name.size() > hostwire::kMostName) return false;
    for (char c : name) {
        if (!std::isalnum((unsigned char)c) && c != '.' && c != '_' && c != '-') return false;
    }
    // A name of periods only, such as "..", is refused, while "a.b" passes.
    if (name.find_first_not_of('.') == std::string::npos) return false;
    std::string upper;
    for (char c : name) upper += (char)std::toupper((unsigned char)c);
    // The comparison is on the upper-cased name, so "system" and "System" are refused too.
    return upper != "SYSTEM";
}

} // namespace hostserver
