// Access tokens: the token object type, the System process's token, impersonation and token queries.
#include "Security.h"
#include "KernelCaller.h"

#include <sim/Shutdown.h>

#include <cstring>
#include <new>

namespace ntos {
namespace {

// The one object type for every token. It is created by the first InitSecurity and kept across
// later calls.
POBJECT_TYPE g_TokenType;

// Runs the destructor that pairs with the placement new in CreateToken, so the vectors inside the
// body release their storage.
void DeleteToken(PVOID body) { static_cast<TokenBody*>(body)->~TokenBody(); }

LUID NewTokenId() {
    // Splits the 64-bit counter into the LUID: id 0x100000002 gives LowPart 2 and HighPart 1.
    // fetch_add is atomic, so concurrent creators get distinct ids.
    uint64_t id = K().NextTokenId.fetch_add(1);
    return LUID{(ULONG)id, (LONG)(id >> 32)};
}

} // namespace

POBJECT_TYPE TokenObjectType() { return g_TokenType; }
TokenBody* TokenOf(PVOID token) { return static_cast<TokenBody*>(token); }

PVOID CreateToken(TokenBody body) {
    PVOID token = CreateObject(g_TokenType, sizeof(TokenBody));
    // Any TokenId already in the body is overwritten, so each created token has its own id.
    body.TokenId = NewTokenId();
    new (token) TokenBody(std::move(body));
    return token;
}

PVOID EffectiveToken(PETHREAD thread) {
    std::lock_guard<std::mutex> guard(K().SecurityLock);
    PVOID token = nullptr;
    // A thread impersonating only at the anonymous or identification level still acts as its
    // process.
    if (thread->ImpersonationToken && thread->ImpersonationLevel >= SecurityImpersonation) {
        token = thread->ImpersonationToken;
    } else if (thread->Process) {
        token = thread->Process->Token;
    }
    // The reference is taken under SecurityLock, so a concurrent PsImpersonateClient cannot drop
    // the token between the read and the reference. The caller must Dereference the result.
    if (token) Reference(token);
    return token;
}

SidBytes TokenDefaultOwner(const TokenBody& token) {
    // SYSTEM owns as itself. Otherwise membership in Administrators makes that group the owner,
    // and failing both the user owns.
    if (token.User == SystemSid()) return SystemSid();
    SidBytes admins = AdministratorsSid();
    for (const auto& group : token.Groups) {
        if (group == admins) return admins;
    }
    return token.User;
}

SidBytes TokenPrimaryGroup(const TokenBody& token) {
    // An account SID "S-1-5-21-a-b-c-rid": the same domain's group "None" (rid 513).
    constexpr size_t kAccountSidSize = 8 + 4 * 5;
    // Only a SID with five sub-authorities whose authority's low byte is 5 qualifies. Anything
    // else becomes its own primary group.
    if (token.User.size() != kAccountSidSize || token.User[7] != 5) return token.User;
    SidBytes group = token.User;
    const ULONG none = 513; // DOMAIN_GROUP_RID_USERS
    // Overwrites the fifth sub-authority, at byte offset 24 (8 + 4*4), keeping the domain part of
    // the user's SID.
    std::memcpy(&group[8 + 4 * 4], &none, sizeof(none));
    return group;
}

TokenBody CallerTokenBody() {
    PVOID token = EffectiveToken(PsGetCurrentThread());
    if (!token) return {};
    TokenBody body;
    {
        std::lock_guard<std::mutex> guard(K().SecurityLock);
        // Copies under the lock so that a concurrent NtAdjustPrivilegesToken cannot change the
        // privileges mid-copy. No token gives a default-constructed body.
        body = *TokenOf(token);
    }
    Dereference(token);
    return body;
}

bool PrivilegeEnabled(PVOID token, ULONG privilege) {
    if (!token) return false;
    std::lock_guard<std::mutex> guard(K().SecurityLock);
    for (const auto& held : TokenOf(token)->Privileges) {
        // The first entry with that value decides. A privilege that is not held counts as not
        // enabled.
        if (held.Value == privilege) return (held.Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
    return false;
}

void InitSecurity(Kernel& k) {
    // A repeated initialisation reuses the type made the first time rather than creating a second
    // "Token" type.
    if (!g_TokenType)
        g_TokenType = CreateType(u"Token", {TOKEN_READ, TOKEN_WRITE, TOKEN_EXECUTE, TOKEN_ALL_ACCESS}, DeleteToken);
    *SeTokenObjectType = g_TokenType;
    TokenBody system;
    system.User = SystemSid();
    system.Groups = {AdministratorsSid(), EveryoneSid(), MakeSid(5, {SECURITY_AUTHENTICATED_USER_RID})};
    system.AuthenticationId = SYSTEM_LUID;
    system.SessionId = 0;
    system.Kind = TokenKind::Primary;
    // Both privileges are held disabled (attributes 0). NtAdjustPrivilegesToken can enable them.
    system.Privileges = {{SE_SHUTDOWN_PRIVILEGE, 0}, {SE_SECURITY_PRIVILEGE, 0}};
    system.IntegrityLevel = SECURITY_MANDATORY_SYSTEM_RID;
    k.SystemProcess->Token = CreateToken(std::move(system));
    // A machine that boots starts with no restart asked of it.
    sim::ClearShutdownRequests();
}

} // namespace ntos

using namespace ntos;

namespace {
// Read by ReferenceToken. It is written only through SeTokenObjectType in InitSecurity.
POBJECT_TYPE g_TokenTypeSlot;

// Copies a SID into the variable part of a query buffer and returns where it went.
PSID PlaceSid(PUCHAR base, ULONG* at, const SidBytes& sid) {
    // The caller sizes the buffer beforehand. at advances by the SID's length, so the next SID is
    // packed right after it.
    std::memcpy(base + *at, sid.data(), sid.size());
    PSID placed = base + *at;
    *at += (ULONG)sid.size();
    return placed;
}

NTSTATUS ReferenceToken(HANDLE TokenHandle, ACCESS_MASK access, PVOID* token) {
    // The handle's granted access is checked against the access asked for, and the caller's
    // previous mode is taken into account.
    return ReferenceByHandle(TokenHandle, access, g_TokenTypeSlot, ExGetPreviousMode(), token, nullptr);
}
} // namespace

extern "C" {
POBJECT_TYPE* SeTokenObjectType = &g_TokenTypeSlot;
}

extern "C" PACCESS_TOKEN PsReferencePrimaryToken(PEPROCESS Process) {
    // The lock keeps the process's token from being replaced between the null check and the
    // reference.
    std::lock_guard<std::mutex> guard(K().SecurityLock);
    if (!Process || !Process->Token) return nullptr;
    Reference(Process->Token);
    return Process->Token;
}

extern "C" VOID PsDereferencePrimaryToken(PACCESS_TOKEN PrimaryToken) {
    if (PrimaryToken) Dereference(PrimaryToken);
}

extern "C" PACCESS_TOKEN PsReferenceImpersonationToken(PETHREAD Thread, PBOOLEAN CopyOnOpen, PBOOLEAN EffectiveOnly,
                                                       PSECURITY_IMPERSONATION_LEVEL ImpersonationLevel) {
    std::lock_guard<std::mutex> guard(K().SecurityLock);
    if (!Thread || !Thread->ImpersonationToken) return nullptr;
    Reference(Thread->ImpersonationToken);
    // Copy-on-open and effective-only are always reported FALSE.
    if (CopyOnOpen) *CopyOnOpen = FALSE;
    if (EffectiveOnly) *EffectiveOnly = FALSE;
    if (ImpersonationLevel) *ImpersonationLevel = (SECURITY_IMPERSONATION_LEVEL)Thread->ImpersonationLevel;
    return Thread->ImpersonationToken;
}

extern "C" VOID PsDereferenceImpersonationToken(PACCESS_TOKEN ImpersonationToken) {
    if (ImpersonationToken) Dereference(ImpersonationToken);
}

extern "C" NTSTATUS PsImpersonateClient(PETHREAD Thread, PACCESS_TOKEN Token, BOOLEAN, BOOLEAN,
                                        SECURITY_IMPERSONATION_LEVEL ImpersonationLevel) {
    if (!Thread) return STATUS_INVALID_PARAMETER;
    // The new token is referenced before it is installed. The old one is released only after the
    // lock is dropped, so no Dereference runs under SecurityLock.
    if (Token) Reference(Token);
    PVOID old;
    {
        std::lock_guard<std::mutex> guard(K().SecurityLock);
        old = Thread->ImpersonationToken;
        Thread->ImpersonationToken = Token;
        // Clearing impersonation also resets the level to 0, whatever level the caller passes.
        Thread->ImpersonationLevel = Token ? (ULONG)ImpersonationLevel : 0;
    }
    if (old) Dereference(old);
    return STATUS_SUCCESS;
}

extern "C" VOID PsRevertToSelf() {
    // A null token ends impersonation. The SecurityAnonymous level is ignored because of that.
    PsImpersonateClient(PsGetCurrentThread(), nullptr, FALSE, FALSE, SecurityAnonymous);
}

extern "C" NTSTATUS SeQueryAuthenticationIdToken(PACCESS_TOKEN Token, PLUID AuthenticationId) {
    // Reads the field without SecurityLock.
    if (!Token || !AuthenticationId) return STATUS_INVALID_PARAMETER;
    *AuthenticationId = TokenOf(Token)->AuthenticationId;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS SeQuerySessionIdToken(PACCESS_TOKEN Token, PULONG SessionId) {
    if (!Token || !SessionId) return STATUS_INVALID_PARAMETER;
    *SessionId = TokenOf(Token)->SessionId;
    return STATUS_SUCCESS;
}

extern "C" BOOLEAN SeTokenIsAdmin(PACCESS_TOKEN Token) {
    if (!Token) return FALSE;
    SidBytes admins = AdministratorsSid();
    // Admin means only membership in the Administrators group. Privileges and integrity level are
    // not consulted.
    for (const auto& group : TokenOf(Token)->Groups) {
        if (group == admins) return TRUE;
    }
    return FALSE;
}

extern "C" TOKEN_TYPE SeTokenType(PACCESS_TOKEN Token) {
    return TokenOf(Token)->Kind == TokenKind::Primary ? TokenPrimary : TokenImpersonation;
}

extern "C" NTSTATUS NtOpenProcessTokenEx(HANDLE ProcessHandle, ACCESS_MASK DesiredAccess, ULONG HandleAttributes,
                                         PHANDLE TokenHandle) {
    if (!TokenHandle) return STATUS_INVALID_PARAMETER;
    PVOID process;
    KPROCESSOR_MODE mode = ExGetPreviousMode();
    NTSTATUS status =
        ReferenceByHandle(ProcessHandle, PROCESS_QUERY_INFORMATION, *PsProcessType, mode, &process, nullptr);
    if (!NT_SUCCESS(status)) return status;
    PACCESS_TOKEN token = PsReferencePrimaryToken(static_cast<PEPROCESS>(process));
    // The process reference is no longer needed once its token has its own reference.
    Dereference(process);
    if (!token) return STATUS_NO_TOKEN;
    status = CreateHandle(token, DesiredAccess, HandleAttributes, mode, TokenHandle);
    // Drops the reference taken by PsReferencePrimaryToken whether CreateHandle succeeded or not.
    Dereference(token);
    return status;
}

extern "C" NTSTATUS NtOpenThreadTokenEx(HANDLE ThreadHandle, ACCESS_MASK DesiredAccess, BOOLEAN, ULONG HandleAttributes,
                                        PHANDLE TokenHandle) {
    if (!TokenHandle) return STATUS_INVALID_PARAMETER;
    PVOID thread;
    KPROCESSOR_MODE mode = ExGetPreviousMode();
    NTSTATUS status = ReferenceByHandle(ThreadHandle, THREAD_QUERY_INFORMATION, *PsThreadType, mode, &thread, nullptr);
    if (!NT_SUCCESS(status)) return status;
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    PACCESS_TOKEN token = PsReferenceImpersonationToken(static_cast<PETHREAD>(thread), nullptr, nullptr, &level);
    Dereference(thread);
    if (!token) return STATUS_NO_TOKEN;
    // A thread impersonating at the anonymous level gives no token handle, and its token is
    // released first.
    if (level == SecurityAnonymous) {
        Dereference(token);
        return STATUS_CANT_OPEN_ANONYMOUS;
    }
    status = CreateHandle(token, DesiredAccess, HandleAttributes, mode, TokenHandle);
    Dereference(token);
    return status;
}

extern "C" NTSTATUS NtQueryInformationToken(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                            PVOID TokenInformation, ULONG TokenInformationLength, PULONG ReturnLength) {
    if (!ReturnLength) return STATUS_INVALID_PARAMETER;
    PVOID object;
    NTSTATUS status = ReferenceToken(TokenHandle, TOKEN_QUERY, &object);
    if (!NT_SUCCESS(status)) return status;
    const TokenBody& token = *TokenOf(object);
    std::vector<uint8_t> out;
    // First pass: works out the size only. Unknown classes, and TokenImpersonationLevel asked of a
    // primary token, fail here before anything is written.
    switch (TokenInformationClass) {
    case TokenUser: out.resize(sizeof(TOKEN_USER) + token.User.size()); break;
    case TokenGroups: {
        size_t size = FIELD_OFFSET(TOKEN_GROUPS, Groups) + token.Groups.size() * sizeof(SID_AND_ATTRIBUTES);
        for (const auto& g : token.Groups) size += g.size();
        // With no groups the size is raised to sizeof(TOKEN_GROUPS), so the buffer always has room
        // for the fixed structure.
        out.resize(size < sizeof(TOKEN_GROUPS) ? sizeof(TOKEN_GROUPS) : size);
        break;
    }
    case TokenStatistics: out.resize(sizeof(TOKEN_STATISTICS)); break;
    case TokenSessionId:
    case TokenType:
    case TokenElevation: out.resize(sizeof(ULONG)); break;
    case TokenImpersonationLevel:
        if (token.Kind != TokenKind::Impersonation) status = STATUS_INVALID_INFO_CLASS;
        out.resize(sizeof(ULONG));
        break;
    default: status = STATUS_INVALID_INFO_CLASS; break;
    }
    if (!NT_SUCCESS(status)) {
        Dereference(object);
        return status;
    }
    *ReturnLength = (ULONG)out.size();
    // A null buffer fails as too small whatever length is given.
    if (TokenInformationLength < out.size() || !TokenInformation) {
        Dereference(object);
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Built in place: the SID pointers point into the caller's buffer.
    auto* base = static_cast<PUCHAR>(TokenInformation);
    // Zeroes only the bytes to be filled. Fields not set below read as 0.
    std::memset(base, 0, out.size());
    SidBytes admins = AdministratorsSid();
    switch (TokenInformationClass) {
    case TokenUser: {
        ULONG at = sizeof(TOKEN_USER);
        reinterpret_cast<PTOKEN_USER>(base)->User.Sid = PlaceSid(base, &at, token.User);
        break;
    }
    case TokenGroups: {
        auto* groups = reinterpret_cast<PTOKEN_GROUPS>(base);
        groups->GroupCount = (ULONG)token.Groups.size();
        // SIDs start after the array of entries. For example, with two groups the first SID goes
        // at the offset of Groups plus two SID_AND_ATTRIBUTES, and the second right after the
        // first SID's bytes.
        ULONG at = (ULONG)(FIELD_OFFSET(TOKEN_GROUPS, Groups) + token.Groups.size() * sizeof(SID_AND_ATTRIBUTES));
        auto* entries = reinterpret_cast<PSID_AND_ATTRIBUTES>(base + FIELD_OFFSET(TOKEN_GROUPS, Groups));
        for (size_t i = 0; i < token.Groups.size(); i++) {
            entries[i].Sid = PlaceSid(base, &at, token.Groups[i]);
            // Every group is reported mandatory and enabled. Administrators is additionally marked
            // as an owner group.
            entries[i].Attributes = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED |
                                    (token.Groups[i] == admins ? SE_GROUP_OWNER : 0);
        }
        break;
    }
    case TokenStatistics: {
        auto* stats = reinterpret_cast<PTOKEN_STATISTICS>(base);
        stats->TokenId = token.TokenId;
        stats->AuthenticationId = token.AuthenticationId;
        // The largest signed 64-bit value stands for a token that does not expire.
        stats->ExpirationTime.QuadPart = 0x7FFFFFFFFFFFFFFFLL;
        stats->TokenType = token.Kind == TokenKind::Primary ? TokenPrimary : TokenImpersonation;
        stats->ImpersonationLevel = (SECURITY_IMPERSONATION_LEVEL)token.ImpersonationLevel;
        stats->GroupCount = (ULONG)token.Groups.size();
        stats->PrivilegeCount = (ULONG)token.Privileges.size();
        // Nothing records modifications, so the modified id is reported as the token id.
        stats->ModifiedId = token.TokenId;
        break;
    }
    case TokenSessionId: *reinterpret_cast<PULONG>(base) = token.SessionId; break;
    case TokenType:
        *reinterpret_cast<PULONG>(base) = token.Kind == TokenKind::Primary ? TokenPrimary : TokenImpersonation;
        break;
    case TokenElevation: *reinterpret_cast<PULONG>(base) = SeTokenIsAdmin(object) ? 1 : 0; break;
    case TokenImpersonationLevel: *reinterpret_cast<PULONG>(base) = token.ImpersonationLevel; break;
    default: break;
    }
    Dereference(object);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NtAdjustPrivilegesToken(HANDLE TokenHandle, BOOLEAN DisableAllPrivileges,
                                            PTOKEN_PRIVILEGES NewState, ULONG BufferLength,
                                            PTOKEN_PRIVILEGES PreviousState, PULONG ReturnLength) {
    // Without DisableAllPrivileges a NewState is required. PreviousState needs a ReturnLength to
    // report its size.
    if (!DisableAllPrivileges && !NewState) return STATUS_INVALID_PARAMETER;
    if (PreviousState && !ReturnLength) return STATUS_INVALID_PARAMETER;
    // Returning the previous state also needs query access.
    ACCESS_MASK access = TOKEN_ADJUST_PRIVILEGES | (PreviousState ? TOKEN_QUERY : 0);
    PVOID object;
    NTSTATUS status = ReferenceToken(TokenHandle, access, &object);
    if (!NT_SUCCESS(status)) return status;
    TokenBody& token = *TokenOf(object);
    std::lock_guard<std::mutex> guard(K().SecurityLock);
    // The new attributes of each privilege held, worked out before anything changes: a previous state that
    // does not fit leaves the token as it was.
    std::vector<ULONG> attributes;
    for (const auto& held : token.Privileges) attributes.push_back(held.Attributes);
    bool allAssigned = true;
    if (DisableAllPrivileges) {
        for (auto& a : attributes) a &= ~(ULONG)SE_PRIVILEGE_ENABLED;
    } else {
        for (ULONG i = 0; i < NewState->PrivilegeCount; i++) {
            const LUID_AND_ATTRIBUTES& asked = NewState->Privileges[i];
            size_t at = 0;
            // A LUID with a nonzero HighPart never matches, since held privileges keep only the
            // LowPart.
            while (at < token.Privileges.size() &&
                   (asked.Luid.HighPart != 0 || token.Privileges[at].Value != asked.Luid.LowPart))
                at++;
            if (at == token.Privileges.size()) {
                // A privilege the token does not hold is skipped. The others are still applied,
                // and the call ends with STATUS_NOT_ALL_ASSIGNED.
                allAssigned = false;
                continue;
            }
            // Only the SE_PRIVILEGE_ENABLED bit changes. Other attribute bits of the held
            // privilege are kept.
            attributes[at] =
                (attributes[at] & ~(ULONG)SE_PRIVILEGE_ENABLED) | (asked.Attributes & SE_PRIVILEGE_ENABLED);
        }
    }
    std::vector<size_t> changed;
    for (size_t i = 0; i < attributes.size(); i++) {
        // Only privileges whose attributes differ go into the previous state. For example,
        // enabling an already enabled privilege records nothing.
        if (attributes[i] != token.Privileges[i].Attributes) changed.push_back(i);
    }
    if (PreviousState) {
        ULONG needed =
            (ULONG)(FIELD_OFFSET(TOKEN_PRIVILEGES, Privileges) + changed.size() * sizeof(LUID_AND_ATTRIBUTES));
        *ReturnLength = needed;
        if (BufferLength < needed) {
            Dereference(object);
            // Returns before the loop that applies the changes, so the token stays as it was.
            return STATUS_BUFFER_TOO_SMALL;
        }
        PreviousState->PrivilegeCount = (ULONG)changed.size();
        for (size_t i = 0; i < changed.size(); i++) {
            // Records the old attributes, ready to pass back as NewState to undo the change. For
            // example, enabling a disabled shutdown privilege records it with attributes 0.
            PreviousState->Privileges[i].Luid = LUID{token.Privileges[changed[i]].Value, 0};
            PreviousState->Privileges[i].Attributes = token.Privileges[changed[i]].Attributes;
        }
    }
    for (size_t i : changed) token.Privileges[i].Attributes = attributes[i];
    Dereference(object);
    return allAssigned ? STATUS_SUCCESS : STATUS_NOT_ALL_ASSIGNED;
}

extern "C" NTSTATUS ZwOpenProcessTokenEx(HANDLE ProcessHandle, ACCESS_MASK DesiredAccess, ULONG HandleAttributes,
                                         PHANDLE TokenHandle) {
    // Each Zw routine runs its Nt counterpart inside AsKernelCaller, with the same arguments
    // captured by reference.
    return AsKernelCaller(
        [&] { return NtOpenProcessTokenEx(ProcessHandle, DesiredAccess, HandleAttributes, TokenHandle); });
}

extern "C" NTSTATUS ZwOpenThreadTokenEx(HANDLE ThreadHandle, ACCESS_MASK DesiredAccess, BOOLEAN OpenAsSelf,
                                        ULONG HandleAttributes, PHANDLE TokenHandle) {
    return AsKernelCaller(
        [&] { return NtOpenThreadTokenEx(ThreadHandle, DesiredAccess, OpenAsSelf, HandleAttributes, TokenHandle); });
}

extern "C" NTSTATUS ZwQueryInformationToken(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                            PVOID TokenInformation, ULONG TokenInformationLength, PULONG ReturnLength) {
    return AsKernelCaller([&] {
        return NtQueryInformationToken(TokenHandle, TokenInformationClass, TokenInformation, TokenInformationLength,
                                       ReturnLength);
    });
}
