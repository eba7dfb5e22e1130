// Security descriptors in absolute and self-relative form.
#include "Security.h"

#include <cstring>

namespace ntos {

// Only the revision is checked; a null pointer or another revision gives false, and parts is reset
// first so a missing part stays null.
bool GetDescriptorParts(PSECURITY_DESCRIPTOR descriptor, DescriptorParts* parts) {
    auto* sd = static_cast<PISECURITY_DESCRIPTOR>(descriptor);
    if (!sd || sd->Revision != SECURITY_DESCRIPTOR_REVISION) return false;
    *parts = DescriptorParts{};
    parts->Control = sd->Control;
    // Self-relative offsets count from the descriptor's first byte, 0 meaning absent.
    if (sd->Control & SE_SELF_RELATIVE) {
        auto* rel = static_cast<PISECURITY_DESCRIPTOR_RELATIVE>(descriptor);
        auto* base = static_cast<PUCHAR>(descriptor);
        parts->Owner = rel->Owner ? base + rel->Owner : nullptr;
        parts->Group = rel->Group ? base + rel->Group : nullptr;
        // An ACL needs both its present bit and a nonzero offset; the bit without an offset leaves
        // Dacl null with SE_DACL_PRESENT still in Control, which callers read as a NULL DACL.
        parts->Sacl =
            (rel->Control & SE_SACL_PRESENT) && rel->Sacl ? reinterpret_cast<PACL>(base + rel->Sacl) : nullptr;
        parts->Dacl =
            (rel->Control & SE_DACL_PRESENT) && rel->Dacl ? reinterpret_cast<PACL>(base + rel->Dacl) : nullptr;
    } else {
        // In absolute form the pointers are taken as they stand.
        parts->Owner = sd->Owner;
        parts->Group = sd->Group;
        parts->Sacl = (sd->Control & SE_SACL_PRESENT) ? sd->Sacl : nullptr;
        parts->Dacl = (sd->Control & SE_DACL_PRESENT) ? sd->Dacl : nullptr;
    }
    return true;
}

DescriptorBytes MakeSelfRelative(const DescriptorParts& parts) {
    ULONG saclLength = AclLength(parts.Sacl), daclLength = AclLength(parts.Dacl);
    ULONG ownerLength = parts.Owner ? RtlLengthSid(parts.Owner) : 0;
    ULONG groupLength = parts.Group ? RtlLengthSid(parts.Group) : 0;
    // The vector starts zeroed, so absent parts keep offset 0. Example: a 28-byte DACL and a
    // 12-byte owner give 20 + 28 + 12 = 60 bytes, the DACL at offset 20 and the owner at 48.
    DescriptorBytes out(sizeof(SECURITY_DESCRIPTOR_RELATIVE) + saclLength + daclLength + ownerLength + groupLength);
    auto* rel = reinterpret_cast<PISECURITY_DESCRIPTOR_RELATIVE>(out.data());
    rel->Revision = SECURITY_DESCRIPTOR_REVISION;
    // Control carries over as given, present bits included, so a present bit with a null Dacl
    // stays a NULL DACL; SE_SELF_RELATIVE is added whatever the source form.
    rel->Control = (USHORT)(parts.Control | SE_SELF_RELATIVE);
    ULONG at = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    // Copies one part at the cursor, records its offset and advances; a null part writes nothing.
    // The call order below fixes the layout: SACL, DACL, owner, group.
    auto put = [&](const void* part, ULONG length, ULONG* offset) {
        if (!part) return;
        std::memcpy(out.data() + at, part, length);
        *offset = at;
        at += length;
    };
    put(parts.Sacl, saclLength, &rel->Sacl);
    put(parts.Dacl, daclLength, &rel->Dacl);
    put(parts.Owner, ownerLength, &rel->Owner);
    put(parts.Group, groupLength, &rel->Group);
    return out;
}

} // namespace ntos

using namespace ntos;

extern "C" NTSTATUS RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Revision) {
    if (Revision != SECURITY_DESCRIPTOR_REVISION) return STATUS_UNKNOWN_REVISION;
    // Zeroing leaves no owner, group or ACLs and Control 0; any revision but
    // SECURITY_DESCRIPTOR_REVISION fails before the buffer is touched.
    std::memset(SecurityDescriptor, 0, sizeof(SECURITY_DESCRIPTOR));
    static_cast<PISECURITY_DESCRIPTOR>(SecurityDescriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
    return STATUS_SUCCESS;
}

extern "C" BOOLEAN RtlValidSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor) {
    DescriptorParts parts;
    if (!GetDescriptorParts(SecurityDescriptor, &parts)) return FALSE;
    // Each part present is checked with the Rtl validators; a null descriptor already fails in
    // GetDescriptorParts.
    if ((parts.Owner && !RtlValidSid(parts.Owner)) || (parts.Group && !RtlValidSid(parts.Group))) return FALSE;
    if ((parts.Dacl && !RtlValidAcl(parts.Dacl)) || (parts.Sacl && !RtlValidAcl(parts.Sacl))) return FALSE;
    return TRUE;
}

extern "C" ULONG RtlLengthSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor) {
    DescriptorParts parts;
    if (!GetDescriptorParts(SecurityDescriptor, &parts)) return 0;
    // The header of the form the descriptor is in, plus each part present; an absolute descriptor
    // counts the larger absolute header, and an unreadable one gives 0.
    ULONG length =
        (parts.Control & SE_SELF_RELATIVE) ? sizeof(SECURITY_DESCRIPTOR_RELATIVE) : sizeof(SECURITY_DESCRIPTOR);
    if (parts.Owner) length += RtlLengthSid(parts.Owner);
    if (parts.Group) length += RtlLengthSid(parts.Group);
    length += AclLength(parts.Sacl) + AclLength(parts.Dacl);
    return length;
}

extern "C" NTSTATUS RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, BOOLEAN DaclPresent,
                                                 PACL Dacl, BOOLEAN DaclDefaulted) {
    auto* sd = static_cast<PISECURITY_DESCRIPTOR>(SecurityDescriptor);
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) return STATUS_UNKNOWN_REVISION;
    // Only the absolute form can change, since a self-relative one holds offsets, not pointers.
    // The ACL pointer is stored, not copied, so the ACL must outlive the descriptor's use.
    if (sd->Control & SE_SELF_RELATIVE) return STATUS_INVALID_SECURITY_DESCR;
    // Clearing presence leaves the pointer and SE_DACL_DEFAULTED as they were; GetDescriptorParts
    // ignores the pointer once the bit is off.
    if (!DaclPresent) {
        sd->Control &= ~SE_DACL_PRESENT;
        return STATUS_SUCCESS;
    }
    sd->Control |= SE_DACL_PRESENT;
    // A null Dacl with DaclPresent makes a NULL DACL.
    sd->Dacl = Dacl;
    if (DaclDefaulted)
        sd->Control |= SE_DACL_DEFAULTED;
    else
        sd->Control &= ~SE_DACL_DEFAULTED;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS RtlGetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, PBOOLEAN DaclPresent,
                                                 PACL* Dacl, PBOOLEAN DaclDefaulted) {
    DescriptorParts parts;
    if (!GetDescriptorParts(SecurityDescriptor, &parts)) return STATUS_UNKNOWN_REVISION;
    *DaclPresent = (parts.Control & SE_DACL_PRESENT) ? TRUE : FALSE;
    // When no DACL is present, *Dacl and *DaclDefaulted are left unwritten, so callers must test
    // *DaclPresent first.
    if (*DaclPresent) {
        *Dacl = parts.Dacl;
        *DaclDefaulted = (parts.Control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
    }
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS RtlSetSaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, BOOLEAN SaclPresent,
                                                 PACL Sacl, BOOLEAN SaclDefaulted) {
    auto* sd = static_cast<PISECURITY_DESCRIPTOR>(SecurityDescriptor);
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) return STATUS_UNKNOWN_REVISION;
    if (sd->Control & SE_SELF_RELATIVE) return STATUS_INVALID_SECURITY_DESCR;
    if (!SaclPresent) {
        sd->Control &= ~SE_SACL_PRESENT;
        return STATUS_SUCCESS;
    }
    // Same rules as the DACL setter: the pointer is stored, and a null one with SaclPresent leaves
    // the SACL reported absent by GetDescriptorParts.
    sd->Control |= SE_SACL_PRESENT;
    sd->Sacl = Sacl;
    if (SaclDefaulted)
        sd->Control |= SE_SACL_DEFAULTED;
    else
        sd->Control &= ~SE_SACL_DEFAULTED;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS RtlGetSaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, PBOOLEAN SaclPresent,
                                                 PACL* Sacl, PBOOLEAN SaclDefaulted) {
    DescriptorParts parts;
    if (!GetDescriptorParts(SecurityDescriptor, &parts)) return STATUS_UNKNOWN_REVISION;
    *SaclPresent = (parts.Control & SE_SACL_PRESENT) ? TRUE : FALSE;
    // As for the DACL, *Sacl and *SaclDefaulted are written only when present.
    if (*SaclPresent) {
        *Sacl = parts.Sacl;
        *SaclDefaulted = (parts.Control & SE_SACL_DEFAULTED) ? TRUE : FALSE;
    }
    return STATUS_SUCCESS;
}

namespace {
NTSTATUS SetSid(PSECURITY_DESCRIPTOR SecurityDescriptor, PSID Sid, BOOLEAN Defaulted, bool owner) {
    auto* sd = static_cast<PISECURITY_DESCRIPTOR>(SecurityDescriptor);
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) return STATUS_UNKNOWN_REVISION;
    if (sd->Control & SE_SELF_RELATIVE) return STATUS_INVALID_SECURITY_DESCR;
    USHORT flag = owner ? SE_OWNER_DEFAULTED : SE_GROUP_DEFAULTED;
    (owner ? sd->Owner : sd->Group) = Sid;
    if (Defaulted)
        sd->Control |= flag;
    else
        sd->Control &= ~flag;
    return STATUS_SUCCESS;
}

NTSTATUS GetSid(PSECURITY_DESCRIPTOR SecurityDescriptor, PSID* Sid, PBOOLEAN Defaulted, bool owner) {
    DescriptorParts parts;
    // Works on either form; *Defaulted is always written.
    if (!GetDescriptorParts(SecurityDescriptor, &parts)) return STATUS_UNKNOWN_REVISION;
    *Sid = owner ? parts.Owner : parts.Group;
    *Defaulted = (parts.Control & (owner ? SE_OWNER_DEFAULTED : SE_GROUP_DEFAULTED)) ? TRUE : FALSE;
    return STATUS_SUCCESS;
}
} // namespace

extern "C" NTSTATUS RtlSetOwnerSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, PSID Owner,
                                                  BOOLEAN OwnerDefaulted) {
    return SetSid(SecurityDescriptor, Owner, OwnerDefaulted, true);
}

extern "C" NTSTATUS RtlGetOwnerSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, PSID* Owner,
                                                  PBOOLEAN OwnerDefaulted) {
    return GetSid(SecurityDescriptor, Owner, OwnerDefaulted, true);
}

extern "C" NTSTATUS RtlSetGroupSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, PSID Group,
                                                  BOOLEAN GroupDefaulted) {
    return SetSid(SecurityDescriptor, Group, GroupDefaulted, false);
}

extern "C" NTSTATUS RtlGetGroupSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, PSID* Group,
                                                  PBOOLEAN GroupDefaulted) {
    return GetSid(SecurityDescriptor, Group, GroupDefaulted, false);
}

extern "C" NTSTATUS RtlAbsoluteToSelfRelativeSD(PSECURITY_DESCRIPTOR AbsoluteSecurityDescriptor,
                                                PSECURITY_DESCRIPTOR SelfRelativeSecurityDescriptor,
                                                PULONG BufferLength) {
    DescriptorParts parts;
    if (!BufferLength || !GetDescriptorParts(AbsoluteSecurityDescriptor, &parts)) return STATUS_INVALID_PARAMETER;
    // An already self-relative input is refused rather than copied.
    if (parts.Control & SE_SELF_RELATIVE) return STATUS_BAD_DESCRIPTOR_FORMAT;
    DescriptorBytes bytes = MakeSelfRelative(parts);
    // The copy is built first, so a short buffer gets the needed size back with
    // STATUS_BUFFER_TOO_SMALL; a caller can ask with length 0 and retry.
    if (*BufferLength < bytes.size()) {
        *BufferLength = (ULONG)bytes.size();
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(SelfRelativeSecurityDescriptor, bytes.data(), bytes.size());
    *BufferLength = (ULONG)bytes.size();
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS SeQuerySecurityDescriptorInfo(PSECURITY_INFORMATION SecurityInformation,
                                                  PSECURITY_DESCRIPTOR SecurityDescriptor, PULONG Length,
                                                  PSECURITY_DESCRIPTOR* ObjectsSecurityDescriptor) {
    if (!SecurityInformation || !Length || !ObjectsSecurityDescriptor) return STATUS_INVALID_PARAMETER;
    DescriptorParts source, wanted;
    // A null *ObjectsSecurityDescriptor leaves source empty, so the result is a bare 20-byte
    // header with SE_SELF_RELATIVE set.
    if (*ObjectsSecurityDescriptor && !GetDescriptorParts(*ObjectsSecurityDescriptor, &source)) {
        return STATUS_INVALID_SECURITY_DESCR;
    }
    SECURITY_INFORMATION info = *SecurityInformation;
    // Each requested part brings its pointer and only its own control bits;
    // OWNER_SECURITY_INFORMATION alone yields the owner and SE_OWNER_DEFAULTED, never
    // SE_DACL_PRESENT.
    if (info & OWNER_SECURITY_INFORMATION) {
        wanted.Owner = source.Owner;
        wanted.Control |= source.Control & SE_OWNER_DEFAULTED;
    }
    if (info & GROUP_SECURITY_INFORMATION) {
        wanted.Group = source.Group;
        wanted.Control |= source.Control & SE_GROUP_DEFAULTED;
    }
    if (info & DACL_SECURITY_INFORMATION) {
        wanted.Dacl = source.Dacl;
        wanted.Control |=
            source.Control & (SE_DACL_PRESENT | SE_DACL_DEFAULTED | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED);
    }
    if (info & SACL_SECURITY_INFORMATION) {
        wanted.Sacl = source.Sacl;
        wanted.Control |=
            source.Control & (SE_SACL_PRESENT | SE_SACL_DEFAULTED | SE_SACL_PROTECTED | SE_SACL_AUTO_INHERITED);
    }
    // Always self-relative, whatever form the object's descriptor has; a short *Length gets the
    // needed size back.
    DescriptorBytes bytes = MakeSelfRelative(wanted);
    if (*Length < bytes.size()) {
        *Length = (ULONG)bytes.size();
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(SecurityDescriptor, bytes.data(), bytes.size());
    *Length = (ULONG)bytes.size();
    return STATUS_SUCCESS;
}
