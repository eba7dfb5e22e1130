// Access tokens: who a thread or process acts as. Tokens are objects of the "Token" type.
#pragma once

#include "KernelPrivate.h"

#include <vector>

namespace ntos {

// A SID in its binary form (revision, sub-authority count, authority, sub-authorities).
using SidBytes = std::vector<uint8_t>;

enum class TokenKind { Primary = 1, Impersonation = 2 };

// A privilege the token holds, with its SE_PRIVILEGE_ attributes.
struct TokenPrivilege {
    ULONG Value; // the LowPart of its LUID
    ULONG Attributes;
};

struct TokenBody {
    SidBytes User;
    std::vector<SidBytes> Groups; // enabled groups (Administrators for an elevated administrator)
    LUID TokenId{};               // unique per token
    LUID AuthenticationId{};      // the logon session
    ULONG SessionId = 0;
    TokenKind Kind = TokenKind::Primary;
    ULONG ImpersonationLevel = 0;           // SECURITY_IMPERSONATION_LEVEL for impersonation tokens
    std::vector<TokenPrivilege> Privileges; // the privileges held, enabled or not
    // The integrity level (the RID of its S-1-16 label): System for SYSTEM, High for an elevated
    // administrator, Medium for everyone else (a standard user, an administrator's filtered token).
    ULONG IntegrityLevel = SECURITY_MANDATORY_MEDIUM_RID;
};

} // namespace ntos
