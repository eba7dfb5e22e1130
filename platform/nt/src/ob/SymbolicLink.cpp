// Symbolic-link objects through handles: create, open, query, make temporary; open and query for programs.
#include "Kernel.h"

#include <cstring>
#include <new>

using namespace ntos;

// Builds the link body inside the zeroed object, names it, then opens a kernel-mode handle. The
// creation reference is dropped at the end on every path, so a failed insert leaves nothing
// behind.
extern "C" NTSTATUS ZwCreateSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess,
                                               POBJECT_ATTRIBUTES ObjectAttributes, PUNICODE_STRING LinkTarget) {
    if (!LinkHandle || !ObjectAttributes || !ObjectAttributes->ObjectName || !LinkTarget)
        return STATUS_INVALID_PARAMETER;
    PVOID link = CreateObject(*ObSymbolicLinkObjectType, sizeof(SymbolicLinkBody));
    // Placement new is needed because CreateObject returns raw zeroed memory, and the
    // std::u16string inside the body must be constructed.
    new (link) SymbolicLinkBody{ToU16(LinkTarget), {}};
    KeQuerySystemTime(&static_cast<SymbolicLinkBody*>(link)->CreationTime);
    bool permanent = (ObjectAttributes->Attributes & OBJ_PERMANENT) != 0;
    NTSTATUS status = InsertNamedObject(ToU16(ObjectAttributes->ObjectName), link, permanent);
    if (NT_SUCCESS(status))
        status = CreateHandle(link, DesiredAccess, ObjectAttributes->Attributes, KernelMode, LinkHandle);
    Dereference(link);
    return status;
}

namespace {

// Looks up with openLink true, so a link at the end of the path is itself returned instead of
// being followed. Kernel callers skip the access and string checks below.
NTSTATUS OpenSymbolicLink(KPROCESSOR_MODE mode, PHANDLE LinkHandle, ACCESS_MASK DesiredAccess,
                          POBJECT_ATTRIBUTES ObjectAttributes) {
    if (!LinkHandle || !ObjectAttributes || !ObjectAttributes->ObjectName) return STATUS_INVALID_PARAMETER;
    if (mode != KernelMode) {
        // Links belong to the system: programs may read them and nothing else.
        if (DesiredAccess & ~(SYMBOLIC_LINK_QUERY | READ_CONTROL | SYNCHRONIZE)) return STATUS_ACCESS_DENIED;
        if (ObjectAttributes->RootDirectory) return STATUS_NOT_IMPLEMENTED;
        PCUNICODE_STRING name = ObjectAttributes->ObjectName;
        // Rejects an odd byte length, a length beyond MaximumLength, and a non-zero length with a
        // null buffer.
        if ((name->Length & 1) || name->Length > name->MaximumLength || (name->Length && !name->Buffer))
            return STATUS_INVALID_PARAMETER;
    }
    LookupResult found;
    NTSTATUS status = LookupPath(ToU16(ObjectAttributes->ObjectName), true, found);
    if (!NT_SUCCESS(status)) return status;
    // A non-empty Remaining means the lookup stopped at an object that parses the rest of the
    // path, not at a link.
    if (HeaderOf(found.Object)->Type != *ObSymbolicLinkObjectType || !found.Remaining.empty()) {
        Dereference(found.Object);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    status = CreateHandle(found.Object, DesiredAccess, ObjectAttributes->Attributes, mode, LinkHandle);
    Dereference(found.Object);
    return status;
}

// Copies the target into the caller's counted string and releases the handle's reference on every
// path after ReferenceByHandle succeeds.
NTSTATUS QuerySymbolicLink(KPROCESSOR_MODE mode, HANDLE LinkHandle, PUNICODE_STRING LinkTarget, PULONG ReturnedLength) {
    if (!LinkTarget) return STATUS_ACCESS_VIOLATION;
    if (LinkTarget->MaximumLength && !LinkTarget->Buffer) return STATUS_ACCESS_VIOLATION;
    PVOID object;
    NTSTATUS status =
        ReferenceByHandle(LinkHandle, SYMBOLIC_LINK_QUERY, *ObSymbolicLinkObjectType, mode, &object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    const std::u16string& target = static_cast<SymbolicLinkBody*>(object)->Target;
    // The length is in bytes without a terminator. For example, a 9-character target gives 18 here
    // and a ReturnedLength of 20.
    ULONG length = (ULONG)(target.size() * sizeof(WCHAR));
    // The stored string carries a terminator: that is the length a caller needs for a full copy.
    if (ReturnedLength) *ReturnedLength = length + sizeof(WCHAR);
    // With the 9-character target, a MaximumLength of 18 succeeds but gets no terminator; the
    // terminator is written only at 20 or more.
    if (LinkTarget->MaximumLength < length) {
        Dereference(object);
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(LinkTarget->Buffer, target.data(), length);
    LinkTarget->Length = (USHORT)length;
    if (LinkTarget->MaximumLength >= length + sizeof(WCHAR)) LinkTarget->Buffer[target.size()] = 0;
    Dereference(object);
    return STATUS_SUCCESS;
}

} // namespace

extern "C" NTSTATUS ZwOpenSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess,
                                             POBJECT_ATTRIBUTES ObjectAttributes) {
    return OpenSymbolicLink(KernelMode, LinkHandle, DesiredAccess, ObjectAttributes);
}

extern "C" NTSTATUS NtOpenSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess,
                                             POBJECT_ATTRIBUTES ObjectAttributes) {
    return OpenSymbolicLink(ExGetPreviousMode(), LinkHandle, DesiredAccess, ObjectAttributes);
}

extern "C" NTSTATUS ZwQuerySymbolicLinkObject(HANDLE LinkHandle, PUNICODE_STRING LinkTarget, PULONG ReturnedLength) {
    return QuerySymbolicLink(KernelMode, LinkHandle, LinkTarget, ReturnedLength);
}

extern "C" NTSTATUS NtQuerySymbolicLinkObject(HANDLE LinkHandle, PUNICODE_STRING LinkTarget, PULONG ReturnedLength) {
    return QuerySymbolicLink(ExGetPreviousMode(), LinkHandle, LinkTarget, ReturnedLength);
}

extern "C" NTSTATUS ZwMakeTemporaryObject(HANDLE Handle) {
    PVOID object;
    // A null type accepts an object of any type, but the handle must grant DELETE. The reference
    // keeps the object alive through ObMakeTemporaryObject.
    NTSTATUS status = ReferenceByHandle(Handle, DELETE, nullptr, KernelMode, &object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    ObMakeTemporaryObject(object);
    Dereference(object);
    return STATUS_SUCCESS;
}
