// Identities of user-mode processes: their tokens, and impersonation by test threads.
#include "Registry.h"
#include "Security.h"

#include <sim/User.h>

#include <algorithm>
#include <cstring>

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

SidBytes AccountSid(ULONG rid) {
    // The machine's own domain, then the user's relative id (1000 and up, as local accounts have).
    return MakeSid(5, {SECURITY_NT_NON_UNIQUE, 1170223601u, 2281651287u, 3482178893u, rid});
}

// The relative id of the user of the name, kept in the machine's accounts (HKLM\SAM\Accounts: a REG_DWORD
// per user name, as Windows keeps its accounts): no two names of a machine have the same one. A name without
// an account gets one when Create says so (else 0): the number earlier machines derived from the name
// unless another user has it, so that what a hive holds under that user's SID stays theirs; then the number
// after the highest.
ULONG AccountRid(const std::string& name, bool create) {
    const ULONG derived = 1000u + NameHash(name) % 1000000u;
    Kernel* k = CurrentKernel();
    if (!k || !k->Registry) return create ? derived : 0; // no machine: no other user either
    std::u16string valueName;
    for (char c : name) valueName += (char16_t)(uint8_t)((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    RegistryState& registry = *k->Registry;
    std::lock_guard<std::mutex> guard(registry.Lock);
    KeyNode* accounts = EnsureKeyPath(registry, {u"MACHINE", u"SAM", u"Accounts"});
    auto ridOf = [](const KeyValue& value) -> ULONG {
        ULONG rid = 0;
        if (value.Type == REG_DWORD && value.Data.size() == sizeof(rid))
            std::memcpy(&rid, value.Data.data(), sizeof(rid));
        return rid;
    };
    // Each account's name as it was first given, by its relative id in decimal (HKLM\SAM\Names), so that
    // a program can ask who its token's user is, as Windows looks an account up by its SID.
    auto recordName = [&](ULONG rid) {
        KeyNode* names = EnsureKeyPath(registry, {u"MACHINE", u"SAM", u"Names"});
        std::string ridText = std::to_string(rid);
        std::u16string ridName(ridText.begin(), ridText.end());
        if (FindValue(names, ridName)) return;
        std::u16string given;
        for (char c : name) given += (char16_t)(uint8_t)c;
        given += u'\0';
        SetValue(names, ridName, REG_SZ, given.data(), given.size() * sizeof(char16_t));
    };
    if (KeyValue* kept = FindValue(accounts, valueName); kept && ridOf(*kept) != 0) {
        if (create) recordName(ridOf(*kept));
        return ridOf(*kept);
    }
    if (!create) return 0;
    ULONG highest = 999;
    bool derivedTaken = false;
    for (const KeyValue& value : accounts->Values) {
        ULONG rid = ridOf(value);
        highest = std::max(highest, rid);
        derivedTaken = derivedTaken || rid == derived;
    }
    ULONG rid = derivedTaken ? highest + 1 : derived;
    SetValue(accounts, valueName, REG_DWORD, &rid, sizeof(rid));
    recordName(rid);
    return rid;
}

SidBytes UserSid(const sim::UserIdentity& identity) {
    if (IsSystemName(identity.UserName)) return SystemSid();
    return AccountSid(AccountRid(identity.UserName, true));
}

} // namespace

bool ExistingUserSidText(const std::string& name, std::string* sid) {
    if (IsSystemName(name)) {
        *sid = SidText(SystemSid());
        return true;
    }
    ULONG rid = AccountRid(name, false);
    if (rid) *sid = SidText(AccountSid(rid));
    return rid != 0;
}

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
    // The rights to restart the machine and to reach audit lists are held, disabled, by the machine's account
    // and administrators, as on a server; standard users hold neither.
    if (IsSystemName(identity.UserName) || identity.Administrator)
        token.Privileges = {{SE_SHUTDOWN_PRIVILEGE, 0}, {SE_SECURITY_PRIVILEGE, 0}};
    token.IntegrityLevel = IsSystemName(identity.UserName) ? SECURITY_MANDATORY_SYSTEM_RID
                           : identity.Administrator        ? SECURITY_MANDATORY_HIGH_RID
                                                           : SECURITY_MANDATORY_MEDIUM_RID;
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
