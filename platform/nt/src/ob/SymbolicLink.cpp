// Symbolic-link objects through handles: create, open, query, make temporary.
#include "Kernel.h"

#include <cstring>
#include <new>

using namespace ntos;

extern "C" NTSTATUS ZwCreateSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess,
                                               POBJECT_ATTRIBUTES ObjectAttributes, PUNICODE_STRING LinkTarget) {
    if (!LinkHandle || !ObjectAttributes || !ObjectAttributes->ObjectName || !LinkTarget)
        return STATUS_INVALID_PARAMETER;
    PVOID link = CreateObject(*ObSymbolicLinkObjectType, sizeof(SymbolicLinkBody));
    new (link) SymbolicLinkBody{ToU16(LinkTarget), {}};
    KeQuerySystemTime(&static_cast<SymbolicLinkBody*>(link)->CreationTime);
    bool permanent = (ObjectAttributes->Attributes & OBJ_PERMANENT) != 0;
    NTSTATUS status = InsertNamedObject(ToU16(ObjectAttributes->ObjectName), link, permanent);
    if (NT_SUCCESS(status))
        status = CreateHandle(link, DesiredAccess, ObjectAttributes->Attributes, KernelMode, LinkHandle);
    Dereference(link);
    return status;
}

extern "C" NTSTATUS ZwOpenSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess,
                                             POBJECT_ATTRIBUTES ObjectAttributes) {
    if (!LinkHandle || !ObjectAttributes || !ObjectAttributes->ObjectName) return STATUS_INVALID_PARAMETER;
    LookupResult found;
    NTSTATUS status = LookupPath(ToU16(ObjectAttributes->ObjectName), true, found);
    if (!NT_SUCCESS(status)) return status;
    if (HeaderOf(found.Object)->Type != *ObSymbolicLinkObjectType || !found.Remaining.empty()) {
        Dereference(found.Object);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    status = CreateHandle(found.Object, DesiredAccess, ObjectAttributes->Attributes, KernelMode, LinkHandle);
    Dereference(found.Object);
    return status;
}

extern "C" NTSTATUS ZwQuerySymbolicLinkObject(HANDLE LinkHandle, PUNICODE_STRING LinkTarget, PULONG ReturnedLength) {
    PVOID object;
    NTSTATUS status =
        ReferenceByHandle(LinkHandle, SYMBOLIC_LINK_QUERY, *ObSymbolicLinkObjectType, KernelMode, &object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    const std::u16string& target = static_cast<SymbolicLinkBody*>(object)->Target;
    ULONG length = (ULONG)(target.size() * sizeof(WCHAR));
    // The stored string carries a terminator: that is the length a caller needs for a full copy.
    if (ReturnedLength) *ReturnedLength = length + sizeof(WCHAR);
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

extern "C" NTSTATUS ZwMakeTemporaryObject(HANDLE Handle) {
    PVOID object;
    NTSTATUS status = ReferenceByHandle(Handle, DELETE, nullptr, KernelMode, &object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    ObMakeTemporaryObject(object);
    Dereference(object);
    return STATUS_SUCCESS;
}
