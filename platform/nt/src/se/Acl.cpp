// ACLs and ACEs: building and reading access-control lists.
#include "Security.h"

#include <cstring>

namespace {

// The end of the last ACE, NULL when the ACEs do not fit the list.
PUCHAR AceEnd(PACL acl) {
    // Walks the ACEs by their AceSize from just after the header; every header and ACE must lie
    // within AclSize, and a size smaller than a header is rejected so that each step advances.
    PUCHAR end = reinterpret_cast<PUCHAR>(acl) + sizeof(ACL);
    PUCHAR limit = reinterpret_cast<PUCHAR>(acl) + acl->AclSize;
    for (USHORT i = 0; i < acl->AceCount; i++) {
        if (end + sizeof(ACE_HEADER) > limit) return nullptr;
        USHORT size = reinterpret_cast<PACE_HEADER>(end)->AceSize;
        if (size < sizeof(ACE_HEADER) || end + size > limit) return nullptr;
        end += size;
    }
    return end;
}

// Appends one ACE after the last existing one, laid out as header, mask and SID, a layout all the
// ACE types built here share; the list's revision is raised to AceRevision when lower.
NTSTATUS AddAce(PACL Acl, ULONG AceRevision, UCHAR Type, ULONG AceFlags, ACCESS_MASK AccessMask, PSID Sid) {
    if (!Acl || !RtlValidAcl(Acl) || !RtlValidSid(Sid)) return STATUS_INVALID_PARAMETER;
    if (AceRevision < MIN_ACL_REVISION || AceRevision > MAX_ACL_REVISION) return STATUS_REVISION_MISMATCH;
    if (AceFlags & ~VALID_INHERIT_FLAGS) return STATUS_INVALID_PARAMETER;
    PUCHAR end = AceEnd(Acl);
    if (!end) return STATUS_INVALID_ACL;
    ULONG sidLength = RtlLengthSid(Sid);
    // A 12-byte SID gives 8 + 12 = 20 bytes, the header and mask taking 8.
    ULONG size = FIELD_OFFSET(ACCESS_ALLOWED_ACE, SidStart) + sidLength;
    // Nothing is written when the new ACE would pass AclSize.
    if (end + size > reinterpret_cast<PUCHAR>(Acl) + Acl->AclSize) return STATUS_ALLOTTED_SPACE_EXCEEDED;
    auto* ace = reinterpret_cast<PACCESS_ALLOWED_ACE>(end);
    ace->Header.AceType = Type;
    ace->Header.AceFlags = (UCHAR)AceFlags;
    ace->Header.AceSize = (USHORT)size;
    ace->Mask = AccessMask;
    std::memcpy(&ace->SidStart, Sid, sidLength);
    Acl->AceCount++;
    if (Acl->AclRevision < AceRevision) Acl->AclRevision = (UCHAR)AceRevision;
    return STATUS_SUCCESS;
}

} // namespace

namespace ntos {
// A null ACL has length 0.
ULONG AclLength(PACL acl) { return acl ? acl->AclSize : 0; }
} // namespace ntos

extern "C" NTSTATUS RtlCreateAcl(PACL Acl, ULONG AclLength, ULONG AclRevision) {
    if (AclLength < sizeof(ACL)) return STATUS_BUFFER_TOO_SMALL;
    // Above 0xFFFF the length would not fit the 16-bit AclSize.
    if (AclRevision < MIN_ACL_REVISION || AclRevision > MAX_ACL_REVISION || AclLength > 0xFFFF) {
        return STATUS_INVALID_PARAMETER;
    }
    std::memset(Acl, 0, sizeof(ACL));
    Acl->AclRevision = (UCHAR)AclRevision;
    // Rounded down to a multiple of four, so 30 gives 28; the list starts with no ACEs, which end
    // right after the header.
    Acl->AclSize = (USHORT)(AclLength & ~3u);
    return STATUS_SUCCESS;
}

extern "C" BOOLEAN RtlValidAcl(PACL Acl) {
    // Valid means a known revision, room for the header, and ACEs that walk inside AclSize.
    if (!Acl || Acl->AclRevision < MIN_ACL_REVISION || Acl->AclRevision > MAX_ACL_REVISION) return FALSE;
    if (Acl->AclSize < sizeof(ACL)) return FALSE;
    return AceEnd(Acl) != nullptr;
}

extern "C" NTSTATUS RtlAddAccessAllowedAce(PACL Acl, ULONG AceRevision, ACCESS_MASK AccessMask, PSID Sid) {
    return AddAce(Acl, AceRevision, ACCESS_ALLOWED_ACE_TYPE, 0, AccessMask, Sid);
}

extern "C" NTSTATUS RtlAddAccessAllowedAceEx(PACL Acl, ULONG AceRevision, ULONG AceFlags, ACCESS_MASK AccessMask,
                                             PSID Sid) {
    return AddAce(Acl, AceRevision, ACCESS_ALLOWED_ACE_TYPE, AceFlags, AccessMask, Sid);
}

extern "C" NTSTATUS RtlAddAccessDeniedAce(PACL Acl, ULONG AceRevision, ACCESS_MASK AccessMask, PSID Sid) {
    return AddAce(Acl, AceRevision, ACCESS_DENIED_ACE_TYPE, 0, AccessMask, Sid);
}

extern "C" NTSTATUS RtlAddAccessDeniedAceEx(PACL Acl, ULONG AceRevision, ULONG AceFlags, ACCESS_MASK AccessMask,
                                            PSID Sid) {
    return AddAce(Acl, AceRevision, ACCESS_DENIED_ACE_TYPE, AceFlags, AccessMask, Sid);
}

extern "C" NTSTATUS RtlAddMandatoryAce(PACL Acl, ULONG AceRevision, ULONG AceFlags, ULONG MandatoryPolicy,
                                       UCHAR AceType, PSID LabelSid) {
    // Only the mandatory label type is accepted, and MandatoryPolicy is stored in the ACE's mask
    // field.
    if (AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) return STATUS_INVALID_PARAMETER;
    return AddAce(Acl, AceRevision, AceType, AceFlags, MandatoryPolicy, LabelSid);
}

extern "C" NTSTATUS RtlGetAce(PACL Acl, ULONG AceIndex, PVOID* Ace) {
    if (!Acl || !Ace || AceIndex >= Acl->AceCount) return STATUS_INVALID_PARAMETER;
    PUCHAR at = reinterpret_cast<PUCHAR>(Acl) + sizeof(ACL);
    PUCHAR limit = reinterpret_cast<PUCHAR>(Acl) + Acl->AclSize;
    // Steps over the first AceIndex ACEs by their AceSize, checking after each step that the next
    // header still fits.
    for (ULONG i = 0; i < AceIndex; i++) {
        at += reinterpret_cast<PACE_HEADER>(at)->AceSize;
        if (at + sizeof(ACE_HEADER) > limit) return STATUS_INVALID_PARAMETER;
    }
    *Ace = at;
    return STATUS_SUCCESS;
}
