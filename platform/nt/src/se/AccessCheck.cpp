// The access check: a token against a security descriptor.
#include "Security.h"

#include <cstring>

namespace ntos {
namespace {

ACCESS_MASK MapGeneric(ACCESS_MASK mask, const GENERIC_MAPPING& mapping) {
    if (mask & GENERIC_READ) mask = (mask & ~GENERIC_READ) | mapping.GenericRead;
    if (mask & GENERIC_WRITE) mask = (mask & ~GENERIC_WRITE) | mapping.GenericWrite;
    if (mask & GENERIC_EXECUTE) mask = (mask & ~GENERIC_EXECUTE) | mapping.GenericExecute;
    if (mask & GENERIC_ALL) mask = (mask & ~GENERIC_ALL) | mapping.GenericAll;
    return mask;
}

bool SameSid(const SidBytes& a, PSID b) {
    return a.size() == RtlLengthSid(b) && std::memcmp(a.data(), b, a.size()) == 0;
}

} // namespace

bool TokenHasSid(const TokenBody& token, PSID sid) {
    if (SameSid(token.User, sid)) return true;
    for (const auto& group : token.Groups) {
        if (SameSid(group, sid)) return true;
    }
    return false;
}

NTSTATUS AccessCheck(const DescriptorBytes& descriptor, const TokenBody& token, ACCESS_MASK desired,
                     const GENERIC_MAPPING& mapping, ACCESS_MASK* granted) {
    bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
    ACCESS_MASK wanted = MapGeneric(desired & ~MAXIMUM_ALLOWED, mapping);
    *granted = 0;
    DescriptorParts parts;
    if (descriptor.empty() || !GetDescriptorParts((PVOID)descriptor.data(), &parts)) {
        *granted = wanted | (maximum ? mapping.GenericAll : 0);
        return STATUS_SUCCESS;
    }
    // Auditing rights need a privilege no token here holds.
    if (wanted & ACCESS_SYSTEM_SECURITY) return STATUS_PRIVILEGE_NOT_HELD;
    if (!(parts.Control & SE_DACL_PRESENT) || !parts.Dacl) {
        *granted = wanted | (maximum ? mapping.GenericAll : 0);
        return STATUS_SUCCESS;
    }
    ACCESS_MASK allowed = 0, denied = 0;
    if (parts.Owner && TokenHasSid(token, parts.Owner)) allowed |= READ_CONTROL | WRITE_DAC;
    for (ULONG i = 0; i < parts.Dacl->AceCount; i++) {
        PVOID entry;
        if (!NT_SUCCESS(RtlGetAce(parts.Dacl, i, &entry))) break;
        auto* ace = static_cast<PACCESS_ALLOWED_ACE>(entry);
        if (ace->Header.AceFlags & INHERIT_ONLY_ACE) continue;
        if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE && ace->Header.AceType != ACCESS_DENIED_ACE_TYPE) continue;
        if (!TokenHasSid(token, &ace->SidStart)) continue;
        ACCESS_MASK mask = MapGeneric(ace->Mask, mapping);
        // The first ACE that speaks about a right decides it.
        if (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE)
            allowed |= mask & ~denied;
        else
            denied |= mask & ~allowed;
    }
    if (maximum) {
        if ((wanted & ~allowed) != 0 || (allowed == 0 && wanted == 0)) return STATUS_ACCESS_DENIED;
        *granted = allowed;
        return STATUS_SUCCESS;
    }
    if ((wanted & ~allowed) != 0) return STATUS_ACCESS_DENIED;
    *granted = wanted;
    return STATUS_SUCCESS;
}

NTSTATUS CheckObjectAccess(PVOID object, ACCESS_MASK desired, const GENERIC_MAPPING& mapping, ACCESS_MASK* granted) {
    DescriptorBytes descriptor = ObjectDescriptor(object);
    PVOID token = EffectiveToken(PsGetCurrentThread());
    if (!token) {
        // A thread with no token at all can pass only a check that grants everything.
        static const TokenBody nobody{};
        return AccessCheck(descriptor, nobody, desired, mapping, granted);
    }
    NTSTATUS status = AccessCheck(descriptor, *TokenOf(token), desired, mapping, granted);
    Dereference(token);
    return status;
}

} // namespace ntos
