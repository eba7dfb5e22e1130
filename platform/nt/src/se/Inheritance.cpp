// Inheritance: the descriptor a new object gets from its parent's.
#include "Security.h"

#include <cstring>

namespace ntos {
namespace {

// An ACE collected for the new DACL before the ACL is sized and written; Flags go straight into
// the ACE header, and Sid is held by value so nothing points into the parent's descriptor.
struct InheritedAce {
    UCHAR Type;
    UCHAR Flags;
    ACCESS_MASK Mask;
    SidBytes Sid;
};

// A parent ACE holding any of these bits reads differently on the new object once
// RtlMapGenericMask has replaced them, so one ACE cannot serve both as the effective ACE and as
// the one passed on.
constexpr ACCESS_MASK kGenericRights = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;

} // namespace

DescriptorBytes InheritedDescriptor(const DescriptorBytes& parent, bool container, const SidBytes& owner,
                                    const SidBytes& group, const GENERIC_MAPPING& mapping) {
    const SidBytes creatorOwner = CreatorOwnerSid(), creatorGroup = CreatorGroupSid();
    std::vector<InheritedAce> aces;
    // The ACE as it takes effect on the new object: the creator's SIDs, specific rights.
    auto effective = [&](UCHAR type, ACCESS_MASK mask, const SidBytes& sid) {
        ACCESS_MASK mapped = mask;
        RtlMapGenericMask(&mapped, &mapping);
        // Only a byte-for-byte match swaps the SID: an ACE naming S-1-3-0 ends up naming the
        // creator's owner.
        const SidBytes& who = sid == creatorOwner ? owner : sid == creatorGroup ? group : sid;
        aces.push_back({type, INHERITED_ACE, mapped, who});
    };
    DescriptorParts parts;
    // A parent that is empty, of another revision, or has no DACL or a NULL one gives nothing to
    // inherit, and the default DACL below applies.
    if (!parent.empty() && GetDescriptorParts((PVOID)parent.data(), &parts) && parts.Dacl) {
        for (ULONG i = 0; i < parts.Dacl->AceCount; i++) {
            PVOID entry;
            if (!NT_SUCCESS(RtlGetAce(parts.Dacl, i, &entry))) break;
            auto* ace = static_cast<PACCESS_ALLOWED_ACE>(entry);
            UCHAR type = ace->Header.AceType, flags = ace->Header.AceFlags;
            if (type != ACCESS_ALLOWED_ACE_TYPE && type != ACCESS_DENIED_ACE_TYPE) continue;
            SidBytes sid = SidOf(&ace->SidStart);
            const bool stops = flags & NO_PROPAGATE_INHERIT_ACE;
            const UCHAR passes = flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
            // An object takes only OI ACEs, in effective form with INHERITED_ACE as the sole flag,
            // so nothing passes on from it.
            if (!container) {
                if (flags & OBJECT_INHERIT_ACE) effective(type, ace->Mask, sid);
            } else if (flags & CONTAINER_INHERIT_ACE) {
                // E.g. (A;CI;GA;;;CO) reaching a folder gives one ACE granting the mapped
                // GenericAll to the owner, plus a CI|IO|ID copy still naming CREATOR OWNER with GA
                // for the folder's own children; an ACE with neither a creator SID nor generic
                // bits is copied once, keeping its OI/CI bits, and serves both roles.
                const bool changes = sid == creatorOwner || sid == creatorGroup || (ace->Mask & kGenericRights);
                if (stops || changes) effective(type, ace->Mask, sid);
                if (!stops && changes)
                    aces.push_back({type, (UCHAR)(passes | INHERIT_ONLY_ACE | INHERITED_ACE), ace->Mask, sid});
                if (!stops && !changes) aces.push_back({type, (UCHAR)(passes | INHERITED_ACE), ace->Mask, sid});
            } else if ((flags & OBJECT_INHERIT_ACE) && !stops) {
                // For the files the new folder will hold.
                aces.push_back({type, (UCHAR)(OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE | INHERITED_ACE), ace->Mask, sid});
            }
        }
    }
    // Also reached when the parent's DACL is present but none of its ACEs pass, for instance an
    // empty one.
    if (aces.empty()) {
        aces.push_back({ACCESS_ALLOWED_ACE_TYPE, 0, mapping.GenericAll, SystemSid()});
        if (owner != SystemSid()) aces.push_back({ACCESS_ALLOWED_ACE_TYPE, 0, mapping.GenericAll, owner});
    }
    ULONG size = sizeof(ACL);
    // Exact size: the ACL header plus, per ACE, the offset of SidStart and the SID; one ACE for
    // S-1-5-18 (12 bytes) gives 8 + 8 + 12 = 28.
    for (const auto& ace : aces) size += FIELD_OFFSET(ACCESS_ALLOWED_ACE, SidStart) + (ULONG)ace.Sid.size();
    std::vector<uint8_t> acl(size);
    auto* list = reinterpret_cast<PACL>(acl.data());
    RtlCreateAcl(list, size, ACL_REVISION);
    for (auto& ace : aces) {
        PSID sid = ace.Sid.data();
        if (ace.Type == ACCESS_ALLOWED_ACE_TYPE)
            RtlAddAccessAllowedAceEx(list, ACL_REVISION, ace.Flags, ace.Mask, sid);
        else
            RtlAddAccessDeniedAceEx(list, ACL_REVISION, ace.Flags, ace.Mask, sid);
    }
    DescriptorParts out;
    out.Control = SE_DACL_PRESENT | SE_DACL_AUTO_INHERITED;
    out.Dacl = list;
    // out's pointers are non-const, hence the copies; acl, ownerCopy and groupCopy must live until
    // MakeSelfRelative has copied their bytes into the result.
    SidBytes ownerCopy = owner, groupCopy = group;
    out.Owner = ownerCopy.data();
    out.Group = groupCopy.data();
    return MakeSelfRelative(out);
}

} // namespace ntos
