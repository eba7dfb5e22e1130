// Object manager: object references, handles, names.
#pragma once

#include "ke.h"

typedef struct _OBJECT_TYPE* POBJECT_TYPE;

// Each type variable points to a POBJECT_TYPE, so callers pass the dereferenced value
// (*IoFileObjectType) where the routines below take a POBJECT_TYPE.
NTKERNELAPI POBJECT_TYPE* IoFileObjectType;
NTKERNELAPI POBJECT_TYPE* IoDeviceObjectType;
NTKERNELAPI POBJECT_TYPE* IoDriverObjectType;
NTKERNELAPI POBJECT_TYPE* PsProcessType;
NTKERNELAPI POBJECT_TYPE* PsThreadType;
NTKERNELAPI POBJECT_TYPE* ExEventObjectType;
NTKERNELAPI POBJECT_TYPE* SeTokenObjectType;
NTKERNELAPI POBJECT_TYPE* ObDirectoryObjectType;
NTKERNELAPI POBJECT_TYPE* ObSymbolicLinkObjectType;
NTKERNELAPI POBJECT_TYPE* CmKeyObjectType;
NTKERNELAPI POBJECT_TYPE* MmSectionObjectType;

typedef struct _OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

typedef struct _OBJECT_NAME_INFORMATION {
    UNICODE_STRING Name;
} OBJECT_NAME_INFORMATION, *POBJECT_NAME_INFORMATION;

NTKERNELAPI LONG_PTR ObfReferenceObject(PVOID Object);
NTKERNELAPI LONG_PTR ObfDereferenceObject(PVOID Object);
NTKERNELAPI LONG_PTR ObfReferenceObjectWithTag(PVOID Object, ULONG Tag);
NTKERNELAPI LONG_PTR ObfDereferenceObjectWithTag(PVOID Object, ULONG Tag);
// The Ob names are macros over the Obf routines, so both spellings reach the same code; a tagged
// reference is released with the same tag.
#define ObReferenceObject(Object) ObfReferenceObject(Object)
#define ObDereferenceObject(Object) ObfDereferenceObject(Object)
#define ObReferenceObjectWithTag(Object, Tag) ObfReferenceObjectWithTag(Object, Tag)
#define ObDereferenceObjectWithTag(Object, Tag) ObfDereferenceObjectWithTag(Object, Tag)

// On success Object holds a referenced pointer, which the caller releases with
// ObDereferenceObject; a NULL ObjectType skips the type check.
NTKERNELAPI NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                               KPROCESSOR_MODE AccessMode, PVOID* Object,
                                               POBJECT_HANDLE_INFORMATION HandleInformation);
NTKERNELAPI NTSTATUS ObReferenceObjectByHandleWithTag(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                                      KPROCESSOR_MODE AccessMode, ULONG Tag, PVOID* Object,
                                                      POBJECT_HANDLE_INFORMATION HandleInformation);
// Adds a reference to an object the caller already holds by pointer, after checking its type; it
// is released like any other reference.
NTKERNELAPI NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                                KPROCESSOR_MODE AccessMode);
NTKERNELAPI NTSTATUS ObOpenObjectByPointer(PVOID Object, ULONG HandleAttributes, PVOID PassedAccessState,
                                           ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                           KPROCESSOR_MODE AccessMode, PHANDLE Handle);
// Length counts the whole buffer, including the UNICODE_STRING header whose Buffer points into it;
// ReturnLength reports the size needed when it is too small.
NTKERNELAPI NTSTATUS ObQueryNameString(PVOID Object, POBJECT_NAME_INFORMATION ObjectNameInfo, ULONG Length,
                                       PULONG ReturnLength);
// Clears the object's permanent status, so its name goes once its last handle is closed.
NTKERNELAPI VOID ObMakeTemporaryObject(PVOID Object);
NTKERNELAPI LONG_PTR ObGetObjectPointerCount(PVOID Object);
