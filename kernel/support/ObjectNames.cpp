// Object names and symbolic-link targets.
#include "ObjectNames.h"

#include "PoolTags.h"
#include "TaggedReference.h"

namespace {

// The first target buffer holds 1,024 bytes; a larger one is tried only once.
constexpr USHORT kFirstLinkRoom = 1024;

// A block shaped like an owned string (header, then room for Room bytes) for a kernel service to fill.
OwnedUnicodeString* AllocateTargetBlock(ULONG Room) {
    // The room is clamped to 0xFFFE so it fits the USHORT MaximumLength and stays even.
    if (Room > 0xFFFE) Room = 0xFFFE;
    auto* block = static_cast<OwnedUnicodeString*>(
        PoolAllocateRoutine(sizeof(OwnedUnicodeString) + Room, TAG_OBJECT_NAME, NonPagedPoolNx));
    if (!block) return nullptr;
    block->String.Length = 0;
    block->String.MaximumLength = (USHORT)Room;
    block->String.Buffer = OwnedCharacters(block);
    return block;
}

} // namespace

NTSTATUS QueryObjectName(PVOID Object, OwnedUnicodeString** Name) {
    if (!Object || !Name) return STATUS_INVALID_PARAMETER;
    ULONG needed = 0;
    NTSTATUS status = ObQueryNameString(Object, nullptr, 0, &needed);
    // The zero-length probe must fail with STATUS_INFO_LENGTH_MISMATCH; a success without a buffer
    // becomes STATUS_UNSUCCESSFUL.
    if (status != STATUS_INFO_LENGTH_MISMATCH) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    // Twice the reported size gives headroom if the name grows between the two calls.
    ULONG size = needed * 2;
    auto* info = static_cast<POBJECT_NAME_INFORMATION>(PoolAllocateRoutine(size, TAG_OBJECT_NAME, NonPagedPoolNx));
    if (!info) return STATUS_INSUFFICIENT_RESOURCES;
    status = ObQueryNameString(Object, info, size, &needed);
    if (NT_SUCCESS(status) && info->Name.Length && !info->Name.Buffer) status = STATUS_INVALID_PARAMETER;
    // The name is copied into an owned string so that the query buffer can be freed.
    if (NT_SUCCESS(status)) status = DuplicateUnicodeString(Name, &info->Name);
    PVOID block = info;
    PoolFreeRoutine(&block);
    return status;
}

NTSTATUS QueryObjectNameByHandle(HANDLE Handle, OwnedUnicodeString** Name) {
    if (!Handle || !Name) return STATUS_INVALID_PARAMETER;
    PVOID object = nullptr;
    NTSTATUS status = ReferenceObjectByHandleTagged(Handle, 0, nullptr, KernelMode, &object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    status = QueryObjectName(object, Name);
    DereferenceObjectTagged(object);
    return status;
}

NTSTATUS QueryLinkTargetByHandle(HANDLE Link, OwnedUnicodeString** Target) {
    PAGED_CODE();
    OwnedUnicodeString* block = AllocateTargetBlock(kFirstLinkRoom);
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG returned = 0;
    NTSTATUS status = ZwQuerySymbolicLinkObject(Link, &block->String, &returned);
    // On an overflow, the retry allocates the reported length plus 64 bytes.
    if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
        FreeOwnedString(&block);
        block = AllocateTargetBlock(returned + 64);
        if (!block) return STATUS_INSUFFICIENT_RESOURCES;
        status = ZwQuerySymbolicLinkObject(Link, &block->String, &returned);
    }
    if (!NT_SUCCESS(status)) {
        FreeOwnedString(&block);
        return status;
    }
    *Target = block;
    return STATUS_SUCCESS;
}

NTSTATUS QuerySymbolicLink(PCUNICODE_STRING LinkName, OwnedUnicodeString** Target) {
    PAGED_CODE();
    if (!LinkName || !Target) return STATUS_INVALID_PARAMETER;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(LinkName), OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE link;
    NTSTATUS status = ZwOpenSymbolicLinkObject(&link, SYMBOLIC_LINK_QUERY, &attributes);
    if (!NT_SUCCESS(status)) return status;
    status = QueryLinkTargetByHandle(link, Target);
    ZwClose(link);
    return status;
}
