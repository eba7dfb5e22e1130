// The access check: a token against a security descriptor.
#include "Security.h"

#include <cstring>

namespace ntos {
namespace {

// Replaces each generic bit present with the matching rights from mapping while other bits pass
// through: GENERIC_READ | DELETE becomes mapping.GenericRead | DELETE.
ACCESS_MASK MapGeneric(ACCESS_MASK mask, const GENERIC_MAPPING& mapping) {
    if (mask & GENERIC_READ) mask = (mask & ~GENERIC_READ) | mapping.GenericRead;
    if (mask & GENERIC_WRITE) mask = (mask & ~GENERIC_WRITE) | mapping.GenericWrite;
    if (mask & GENERIC_EXECUTE) mask = (mask & ~GENERIC_EXECUTE) | mapping.GenericExecute;
    if (mask & GENERIC_ALL) mask = (mask & ~GENERIC_ALL) | mapping.GenericAll;
    return mask;
}

// Equal only when the byte length matches the length of b and every byte matches.
bool SameSid(const SidBytes& a, PSID b) {
    return a.size() == RtlLengthSid(b) && std::memcmp(a.data(), b, a.size()) == 0;
}

} // namespace

// The first entry with this privilege value decides, and one that is held but not enabled counts
// as not held.
bool HoldsPrivilege(const TokenBody& token, ULONG privilege) {
    for (const TokenPrivilege& held : token.Privileges) {
        if (held.Value == privilege) return (held.Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
    return false;
}

// Matches the token's user or any of its groups.
bool TokenHasSid(const TokenBody& token, PSID sid) {
    if (SameSid(token.User, sid)) return true;
    for (const auto& group : token.Groups) {
        if (SameSid(group, sid)) return true;
    }
    return false;
}

namespace {

// With maximum set the result is every right allowed, otherwise exactly wanted; wanted must arrive
// already mapped.
NTSTATUS CheckDescriptor(const DescriptorBytes& descriptor, const TokenBody& token, bool maximum, ACCESS_MASK wanted,
                         const GENERIC_MAPPING& mapping, ACCESS_MASK* granted) {
    DescriptorParts parts;
    // An empty or unparsable descriptor, like an absent DACL below, grants all that is asked and,
    // for a maximum request, the mapped GENERIC_ALL as well.
    if (descriptor.empty() || !GetDescriptorParts((PVOID)descriptor.data(), &parts)) {
        *granted = wanted | (maximum ? mapping.GenericAll : 0);
        return STATUS_SUCCESS;
    }
    if (!(parts.Control & SE_DACL_PRESENT) || !parts.Dacl) {
        *granted = wanted | (maximum ? mapping.GenericAll : 0);
        return STATUS_SUCCESS;
    }
    ACCESS_MASK allowed = 0, denied = 0;
    // The owner can always read and change the DACL, even against a deny ACE, because these bits
    // are set before any ACE is seen.
    if (parts.Owner && TokenHasSid(token, parts.Owner)) allowed |= READ_CONTROL | WRITE_DAC;
    for (ULONG i = 0; i < parts.Dacl->AceCount; i++) {
        PVOID entry;
        if (!NT_SUCCESS(RtlGetAce(parts.Dacl, i, &entry))) break;
        auto* ace = static_cast<PACCESS_ALLOWED_ACE>(entry);
        // Inherit-only ACEs apply to children, not this object, and ACE types other than allow and
        // deny are ignored.
        if (ace->Header.AceFlags & INHERIT_ONLY_ACE) continue;
        if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE && ace->Header.AceType != ACCESS_DENIED_ACE_TYPE) continue;
        if (!TokenHasSid(token, &ace->SidStart)) continue;
        // A deny ACE for 0x2 followed by an allow ACE for 0x3 leaves denied 0x2 and allowed 0x1.
        ACCESS_MASK mask = MapGeneric(ace->Mask, mapping);
        // The first ACE that speaks about a right decides it.
        if (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE)
            allowed |= mask & ~denied;
        else
            denied |= mask & ~allowed;
    }
    if (maximum) {
        // A maximum request also fails when nothing is allowed and nothing specific was asked.
        if ((wanted & ~allowed) != 0 || (allowed == 0 && wanted == 0)) return STATUS_ACCESS_DENIED;
        *granted = allowed;
        return STATUS_SUCCESS;
    }
    if ((wanted & ~allowed) != 0) return STATUS_ACCESS_DENIED;
    *granted = wanted;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS AccessCheck(const DescriptorBytes& descriptor, const TokenBody& token, ACCESS_MASK desired,
                     const GENERIC_MAPPING& mapping, ACCESS_MASK* granted) {
    *granted = 0;
    // MAXIMUM_ALLOWED is removed before mapping and passed on as a flag instead.
    ACCESS_MASK wanted = MapGeneric(desired & ~MAXIMUM_ALLOWED, mapping);
    // The right to the audit list comes with the security privilege, enabled, whatever the descriptor says.
    ACCESS_MASK auditing = wanted & ACCESS_SYSTEM_SECURITY;
    if (auditing && !HoldsPrivilege(token, SE_SECURITY_PRIVILEGE)) return STATUS_PRIVILEGE_NOT_HELD;
    NTSTATUS status =
        CheckDescriptor(descriptor, token, (desired & MAXIMUM_ALLOWED) != 0, wanted & ~auditing, mapping, granted);
    // The audit right was kept out of the descriptor check and is added back only on success.
    if (NT_SUCCESS(status)) *granted |= auditing;
    return status;
}

NTSTATUS CheckObjectAccess(PVOID object, ACCESS_MASK desired, const GENERIC_MAPPING& mapping, ACCESS_MASK* granted) {
    // A thread with no token at all can pass only a check that grants everything.
    return AccessCheck(ObjectDescriptor(object), CallerTokenBody(), desired, mapping, granted);
}

} // namespace ntos
