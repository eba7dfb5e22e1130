// Tagged object references: the tag 0x58202020 (the bytes "   X") marks the library's references.
#include "TaggedReference.h"

#include "PoolTags.h"

VOID LookUpTaggedReferenceRoutines() {
    UNICODE_STRING reference = RTL_CONSTANT_STRING(u"ObfReferenceObjectWithTag");
    UNICODE_STRING dereference = RTL_CONSTANT_STRING(u"ObfDereferenceObjectWithTag");
    UNICODE_STRING byHandle = RTL_CONSTANT_STRING(u"ObReferenceObjectByHandleWithTag");
    ReferenceWithTagRoutine = reinterpret_cast<OB_REFERENCE_WITH_TAG>(MmGetSystemRoutineAddress(&reference));
    DereferenceWithTagRoutine = reinterpret_cast<OB_REFERENCE_WITH_TAG>(MmGetSystemRoutineAddress(&dereference));
    ReferenceByHandleWithTagRoutine =
        reinterpret_cast<OB_REFERENCE_BY_HANDLE_WITH_TAG>(MmGetSystemRoutineAddress(&byHandle));
}

NTSTATUS ReferenceObjectTagged(PVOID Object) {
    if (!Object) return STATUS_INVALID_PARAMETER;
    if (ReferenceWithTagRoutine) {
        ReferenceWithTagRoutine(Object, TAG_OBJECT_REFERENCE);
    } else {
        ObfReferenceObject(Object);
    }
    return STATUS_SUCCESS;
}

NTSTATUS DereferenceObjectTagged(PVOID Object) {
    if (!Object) return STATUS_INVALID_PARAMETER;
    if (DereferenceWithTagRoutine) {
        DereferenceWithTagRoutine(Object, TAG_OBJECT_REFERENCE);
    } else {
        ObfDereferenceObject(Object);
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReferenceObjectByHandleTagged(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                       KPROCESSOR_MODE AccessMode, PVOID* Object,
                                       POBJECT_HANDLE_INFORMATION HandleInformation) {
    if (!Object) return STATUS_INVALID_PARAMETER;
    if (ReferenceByHandleWithTagRoutine) {
        return ReferenceByHandleWithTagRoutine(Handle, DesiredAccess, ObjectType, AccessMode, TAG_OBJECT_REFERENCE,
                                               Object, HandleInformation);
    }
    return ObReferenceObjectByHandle(Handle, DesiredAccess, ObjectType, AccessMode, Object, HandleInformation);
}
