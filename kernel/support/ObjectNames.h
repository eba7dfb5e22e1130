// Names of kernel objects and targets of symbolic links, as owned strings.
#pragma once

#include "OwnedUnicodeString.h"

// The object's full name (ObQueryNameString), copied (tag "Xsu ").
NTSTATUS QueryObjectName(PVOID Object, OwnedUnicodeString** Name);
NTSTATUS QueryObjectNameByHandle(HANDLE Handle, OwnedUnicodeString** Name);

// The target of the symbolic link named LinkName: a block of the link-target tag holding the string with
// room for 1,024 bytes, or, after one retry, for the reported length + 64. The target carries a NUL only
// when the kernel stored one.
NTSTATUS QuerySymbolicLink(PCUNICODE_STRING LinkName, OwnedUnicodeString** Target);

// The same query on an open link handle (shared with the per-logon link reads).
NTSTATUS QueryLinkTargetByHandle(HANDLE Link, OwnedUnicodeString** Target);
