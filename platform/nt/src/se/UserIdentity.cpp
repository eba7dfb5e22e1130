// Identities of user-mode processes: their tokens, and impersonation by test threads.
#include "Security.h"

#include <sim/User.h>

namespace ntos {
namespace {

uint32_t NameHash(const std::string& name) {
    uint32_t hash = 2166136261u;
    for (char c : name) {
        hash ^= (uint8_t)((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
        hash *= 16777619u;
    }
    return hash;
}

bool IsSystemName(const std::string& name) {
    if (name.size() != 6) return false;
    for (size_t i = 0; i < 6; i++) {
        char c = name[i];
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
        if (c != "SYSTEM"[i]) return false;
    }
    return true;
}

SidBytes UserSid(const sim::UserIdentity& identity) {
    if (IsSystemName(identity.UserName)) return SystemSid();
    // The machine's own domain, then a relative id from the name (1000 and up, as local accounts have).
    return MakeSid(5, {SECURITY_NT_NON_UNIQUE, 1170223601u, 2281651287u, 3482178893u,
                       1000u + NameHash(identity.UserName) % 1000000u});
}

} // namespace

TokenBody TokenForIdentity(const sim::UserIdentity& identity) {
    TokenBody token;
    token.User = UserSid(identity);
    SidBytes authenticated = MakeSid(5, {SECURITY_AUTHENTICATED_USER_RID});
    if (IsSystemName(identity.UserName)) {
        token.Groups = {AdministratorsSid(), EveryoneSid(), authenticated};
    } else {
        token.Groups = {EveryoneSid(), UsersSid(), MakeSid(5, {SECURITY_INTERACTIVE_RID}), authenticated};
        if (identity.Administrator) token.Groups.push_back(AdministratorsSid());
    }
    // The right to restart the machine is held, disabled, by the machine's account and administrators, as on
    // a server; standard users do not hold it.
    if (IsSystemName(identity.UserName) || identity.Administrator) token.Privileges = {{SE_SHUTDOWN_PRIVILEGE, 0}};
    token.AuthenticationId = identity.LogonId;
    if (token.AuthenticationId.LowPart == 0 && token.AuthenticationId.HighPart == 0) {
        token.AuthenticationId =
            LUID{0x20000u + ((NameHash(identity.UserName) & 0xFFFFu) << 4) + (identity.SessionId & 0xFu), 0};
    }
    token.SessionId = identity.SessionId;
    return token;
}

} // namespace ntos

using namespace ntos;

namespace sim {

UserIdentity DefaultUser(ULONG sessionId) {
    return UserIdentity{"user", false, sessionId, LUID{0x10000u + sessionId, 0}};
}

UserIdentity SystemUser() { return UserIdentity{"SYSTEM", true, 0, SYSTEM_LUID}; }

std::string UserSidText(const UserIdentity& identity) { return SidText(UserSid(identity)); }

UserProcess::UserProcess(const std::string& imageName, const UserIdentity& identity)
    : m_Process(CreateProcessObject(imageName, identity.SessionId, false)) {
    m_Process->Token = CreateToken(TokenForIdentity(identity));
}

void Impersonate(const UserIdentity& identity, SECURITY_IMPERSONATION_LEVEL level) {
    TokenBody body = TokenForIdentity(identity);
    body.Kind = TokenKind::Impersonation;
    body.ImpersonationLevel = (ULONG)level;
    PVOID token = CreateToken(std::move(body));
    PsImpersonateClient(PsGetCurrentThread(), token, FALSE, FALSE, level);
    Dereference(token);
}

void RevertToSelf() { PsRevertToSelf(); }

} // namespace sim
