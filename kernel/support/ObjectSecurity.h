// Object security: an object's DACL, SID copies, and granting access by adding an ACE to an object.
#pragma once

#include "LibraryState.h"

#include <ntddk.h>

constexpr ULONG TAG_SECURITY_DESCRIPTOR = 0x20647358; // "Xsd "
constexpr ULONG TAG_SID = 0x64697358;                 // "Xsid"

// Flags of an AceRequest.
constexpr ULONG ACE_REQUEST_OBJECT_INHERIT = 0x1;
constexpr ULONG ACE_REQUEST_CONTAINER_INHERIT = 0x2;
constexpr ULONG ACE_REQUEST_DENY = 0x4;  // a denied ACE for the SID, placed before the copied ACEs
constexpr ULONG ACE_REQUEST_ALLOW = 0x8; // an allowed ACE for the SID, placed after them

// Built by the caller: flags, the access mask, then the SID (its sub-authorities run past the record).
struct AceRequest {
    ULONG Flags;
    ACCESS_MASK AccessMask;
    SID Sid;
};

// The status of a request that asks for no ACE: nothing changes.
constexpr NTSTATUS STATUS_ACE_NOT_REQUESTED = (NTSTATUS)0x8000002F;

// A self-relative descriptor (paged, "Xsd ") holding the object's DACL.
NTSTATUS QueryObjectSecurityDescriptor(PVOID Object, PVOID Reserved, PSECURITY_DESCRIPTOR* Descriptor);
// A paged copy ("Xsid") of a valid SID; STATUS_INVALID_SID otherwise.
NTSTATUS DuplicateSid(PSID Sid, PSID* Copy);
// Rebuilds the object's DACL: its allowed and denied ACEs in order with their flags, plus the requested ACE.
// An object whose DACL is NULL (everyone has every right) is left as it is.
NTSTATUS AddObjectAce(PVOID Object, const AceRequest* Request);
