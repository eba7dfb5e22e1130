// Object security: reading an object's DACL and adding an ACE to it.
#include "ObjectSecurity.h"

NTSTATUS QueryObjectSecurityDescriptor(PVOID Object, PVOID Reserved, PSECURITY_DESCRIPTOR* Descriptor) {
    UNREFERENCED_PARAMETER(Reserved);
    if (!Object || !Descriptor) return STATUS_INVALID_PARAMETER;
    *Descriptor = nullptr;
    PSECURITY_DESCRIPTOR objectDescriptor = nullptr;
    BOOLEAN allocated = FALSE;
    // Every path after this success passes the allocated flag back to ObReleaseObjectSecurity at
    // the end.
    NTSTATUS status = ObGetObjectSecurity(Object, &objectDescriptor, &allocated);
    if (!NT_SUCCESS(status)) return status;
    SECURITY_INFORMATION information = DACL_SECURITY_INFORMATION;
    ULONG length = 0;
    // The sizing call passes no buffer, so that the needed length comes back in length.
    status = SeQuerySecurityDescriptorInfo(&information, nullptr, &length, &objectDescriptor);
    if (status == STATUS_BUFFER_TOO_SMALL) {
        // 40 bytes of slack over the reported length; room is updated by the second call.
        ULONG room = length + 40;
        PVOID block = PoolAllocateRoutine(room, TAG_SECURITY_DESCRIPTOR, PagedPool);
        if (!block) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            status = SeQuerySecurityDescriptorInfo(&information, block, &room, &objectDescriptor);
            if (NT_SUCCESS(status))
                *Descriptor = block;
            else
                PoolFreeRoutine(&block);
        }
    } else if (NT_SUCCESS(status)) {
        // A sizing call that succeeds would mean an empty descriptor, which counts as a failure
        // here.
        status = STATUS_UNSUCCESSFUL; // an empty buffer cannot hold a descriptor
    }
    ObReleaseObjectSecurity(objectDescriptor, allocated);
    return status;
}

NTSTATUS DuplicateSid(PSID Sid, PSID* Copy) {
    if (!Sid || !Copy) return STATUS_INVALID_PARAMETER;
    if (!RtlValidSid(Sid)) return STATUS_INVALID_SID;
    ULONG length = RtlLengthSid(Sid);
    PVOID block = PoolAllocateRoutine(length, TAG_SID, PagedPool);
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = RtlCopySid(length, block, Sid);
    if (!NT_SUCCESS(status)) {
        PoolFreeRoutine(&block);
        return status;
    }
    *Copy = block;
    return STATUS_SUCCESS;
}

NTSTATUS AddObjectAce(PVOID Object, const AceRequest* Request) {
    if (!Object) return STATUS_INVALID_PARAMETER;
    if (!Request) return STATUS_INVALID_PARAMETER_MIX;
    // The SID lives inside the request itself.
    PSID sid = const_cast<SID*>(&Request->Sid);
    bool allow = (Request->Flags & ACE_REQUEST_ALLOW) != 0, deny = (Request->Flags & ACE_REQUEST_DENY) != 0;
    // The SID is validated only when an ACE is requested; a request for neither kind fails later
    // with STATUS_ACE_NOT_REQUESTED.
    if ((allow || deny) && !RtlValidSid(sid)) return STATUS_INVALID_SID;

    PSECURITY_DESCRIPTOR old = nullptr;
    NTSTATUS status = QueryObjectSecurityDescriptor(Object, nullptr, &old);
    if (!NT_SUCCESS(status)) return status;
    BOOLEAN present = FALSE, defaulted = FALSE;
    PACL oldDacl = nullptr;
    if (old) RtlGetDaclSecurityDescriptor(old, &present, &oldDacl, &defaulted);
    // A present but NULL DACL is reported as a success with nothing changed.
    if (present && !oldDacl) {
        // A NULL DACL grants everyone everything; a DACL of the new ACE alone would take that away.
        PoolFreeRoutine(&old);
        return STATUS_SUCCESS;
    }

    // Room: the old descriptor without its header, plus the new ACEs.
    ULONG size =
        old ? RtlLengthSecurityDescriptor(old) - ((static_cast<PISECURITY_DESCRIPTOR>(old)->Control & SE_SELF_RELATIVE)
                                                      ? sizeof(SECURITY_DESCRIPTOR_RELATIVE)
                                                      : sizeof(SECURITY_DESCRIPTOR))
            : 48;
    // The old descriptor minus its header (or 48 bytes when there is none), plus the SID length
    // and 16 for each requested ACE. For example, a SID with two sub-authorities is 8 + 2 * 4 = 16
    // bytes, so each requested ACE adds 32.
    size += (allow || deny) ? RtlLengthSid(sid) + 16 : 8;
    if (allow && deny) size += RtlLengthSid(sid) + 16;
    // The ACL size is rounded up to a multiple of 4.
    size = (size + 3) & ~3u;
    // The block holds an absolute descriptor header and then the ACL at offset
    // sizeof(SECURITY_DESCRIPTOR); the extra 80 bytes cover that header.
    PVOID block = PoolAllocateRoutine(size + 80, TAG_SECURITY_DESCRIPTOR, PagedPool);
    if (!block) {
        PoolFreeRoutine(&old);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* descriptor = static_cast<PSECURITY_DESCRIPTOR>(block);
    auto* acl = reinterpret_cast<PACL>(static_cast<PUCHAR>(block) + sizeof(SECURITY_DESCRIPTOR));
    status = RtlCreateSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION);
    if (NT_SUCCESS(status)) status = RtlCreateAcl(acl, size, ACL_REVISION2);
    // These checks run after the descriptor is built, so a failure falls through to the shared
    // frees at the end.
    if (NT_SUCCESS(status) && Request->AccessMask == 0) status = STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status) && !allow && !deny) status = STATUS_ACE_NOT_REQUESTED;
    ULONG inherit = Request->Flags & (ACE_REQUEST_OBJECT_INHERIT | ACE_REQUEST_CONTAINER_INHERIT);
    // The denied ACE goes first, ahead of every copied ACE.
    if (NT_SUCCESS(status) && deny)
        status = RtlAddAccessDeniedAceEx(acl, ACL_REVISION2, inherit, Request->AccessMask, sid);
    // The old ACEs in order, each with its own flags (an inherit-only ACE stays inherit-only).
    for (ULONG i = 0; NT_SUCCESS(status) && oldDacl && i < oldDacl->AceCount; i++) {
        PVOID entry;
        status = RtlGetAce(oldDacl, i, &entry);
        if (!NT_SUCCESS(status)) break;
        auto* ace = static_cast<PACCESS_ALLOWED_ACE>(entry);
        // Only allowed and denied ACEs are copied; an ACE of any other type is dropped from the
        // new DACL.
        if (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE) {
            status = RtlAddAccessAllowedAceEx(acl, ACL_REVISION2, ace->Header.AceFlags & VALID_INHERIT_FLAGS, ace->Mask,
                                              &ace->SidStart);
        } else if (ace->Header.AceType == ACCESS_DENIED_ACE_TYPE) {
            status = RtlAddAccessDeniedAceEx(acl, ACL_REVISION2, ace->Header.AceFlags & VALID_INHERIT_FLAGS, ace->Mask,
                                             &ace->SidStart);
        }
    }
    // The allowed ACE goes last, after the copied ones.
    if (NT_SUCCESS(status) && allow)
        status = RtlAddAccessAllowedAceEx(acl, ACL_REVISION2, inherit, Request->AccessMask, sid);
    if (NT_SUCCESS(status)) status = RtlSetDaclSecurityDescriptor(descriptor, TRUE, acl, FALSE);
    // The new absolute descriptor is applied, then both the new block and the old copy are freed
    // whatever the outcome.
    if (NT_SUCCESS(status)) status = ObSetSecurityObjectByPointer(Object, DACL_SECURITY_INFORMATION, descriptor);
    PoolFreeRoutine(&block);
    PoolFreeRoutine(&old);
    return status;
}
