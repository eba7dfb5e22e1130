// Object references taken with the library's tag when the kernel has the tagged routines, else untagged.
#pragma once

#include "LibraryState.h"

// Looks up the three tagged routines by name and stores their addresses (NULL when not exported).
VOID LookUpTaggedReferenceRoutines();

// STATUS_INVALID_PARAMETER for a NULL object.
NTSTATUS ReferenceObjectTagged(PVOID Object);
NTSTATUS DereferenceObjectTagged(PVOID Object);

// ObReferenceObjectByHandle with the library's tag.
NTSTATUS ReferenceObjectByHandleTagged(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                       KPROCESSOR_MODE AccessMode, PVOID* Object,
                                       POBJECT_HANDLE_INFORMATION HandleInformation);
