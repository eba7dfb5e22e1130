// Access tokens: primary tokens of processes, impersonation tokens of threads, token queries.
#pragma once

#include "se.h"
#include "tokentypes.h"

// Opaque: nothing here reads through it, and a token is read only with the Se and Ps calls below.
typedef PVOID PACCESS_TOKEN;

typedef struct _SID_AND_ATTRIBUTES {
    PSID Sid;
    ULONG Attributes;
} SID_AND_ATTRIBUTES, *PSID_AND_ATTRIBUTES;

typedef struct _TOKEN_USER {
    SID_AND_ATTRIBUTES User;
} TOKEN_USER, *PTOKEN_USER;

// Variable length: the record is 8 bytes plus 16 per group, so a GroupCount of 3 takes 56 bytes
// before any SID data placed after it.
typedef struct _TOKEN_GROUPS {
    ULONG GroupCount;
    SID_AND_ATTRIBUTES Groups[1];
} TOKEN_GROUPS, *PTOKEN_GROUPS;

// These pin the 64-bit layout: a PSID of 8, a ULONG of 4 and 4 bytes of padding make 16, and
// TOKEN_GROUPS adds a 4-byte count and 4 bytes of padding to one entry, making 24.
static_assert(sizeof(TOKEN_USER) == 16);
static_assert(sizeof(TOKEN_GROUPS) == 24);

#define SE_GROUP_MANDATORY 0x00000001L
#define SE_GROUP_ENABLED_BY_DEFAULT 0x00000002L
#define SE_GROUP_ENABLED 0x00000004L
#define SE_GROUP_OWNER 0x00000008L
#define SE_GROUP_USE_FOR_DENY_ONLY 0x00000010L
// Two bits are set here, so test with (Attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID; a
// plain nonzero test would also match either bit alone.
#define SE_GROUP_LOGON_ID 0xC0000000L

// The logon session of the machine's own account.
#define SYSTEM_LUID                                                                                                    \
    { 0x3e7, 0x0 }

// The subject of an access: the tokens captured from the requesting thread.
typedef struct _SECURITY_SUBJECT_CONTEXT {
    // NULL when the thread is not impersonating; PrimaryToken then decides the access, and
    // ImpersonationLevel has no meaning without a ClientToken.
    PACCESS_TOKEN ClientToken;
    SECURITY_IMPERSONATION_LEVEL ImpersonationLevel;
    PACCESS_TOKEN PrimaryToken;
    PVOID ProcessAuditId;
} SECURITY_SUBJECT_CONTEXT, *PSECURITY_SUBJECT_CONTEXT;

// The access state of an open, handed to the driver in the create's security context.
typedef struct _ACCESS_STATE {
    LUID OperationID;
    BOOLEAN SecurityEvaluated;
    BOOLEAN GenerateAudit;
    BOOLEAN GenerateOnClose;
    BOOLEAN PrivilegesAllocated;
    ULONG Flags;
    // As access is granted, its bits leave RemainingDesiredAccess and join
    // PreviouslyGrantedAccess, while OriginalDesiredAccess keeps the request as it was made.
    ACCESS_MASK RemainingDesiredAccess;
    ACCESS_MASK PreviouslyGrantedAccess;
    ACCESS_MASK OriginalDesiredAccess;
    SECURITY_SUBJECT_CONTEXT SubjectSecurityContext;
    PSECURITY_DESCRIPTOR SecurityDescriptor;
    PVOID AuxData;
} ACCESS_STATE, *PACCESS_STATE;

// Each PsReference call takes a reference that the caller must drop with the matching
// PsDereference call on every path, including error paths.
NTKERNELAPI PACCESS_TOKEN PsReferencePrimaryToken(PEPROCESS Process);
NTKERNELAPI VOID PsDereferencePrimaryToken(PACCESS_TOKEN PrimaryToken);
// Answers NULL when the thread is not impersonating, so check the result before passing it to a
// query or to PsDereferenceImpersonationToken.
NTKERNELAPI PACCESS_TOKEN PsReferenceImpersonationToken(PETHREAD Thread, PBOOLEAN CopyOnOpen, PBOOLEAN EffectiveOnly,
                                                        PSECURITY_IMPERSONATION_LEVEL ImpersonationLevel);
NTKERNELAPI VOID PsDereferenceImpersonationToken(PACCESS_TOKEN ImpersonationToken);
NTKERNELAPI NTSTATUS PsImpersonateClient(PETHREAD Thread, PACCESS_TOKEN Token, BOOLEAN CopyOnOpen,
                                         BOOLEAN EffectiveOnly, SECURITY_IMPERSONATION_LEVEL ImpersonationLevel);
NTKERNELAPI VOID PsRevertToSelf(VOID);
// The Se queries take a token pointer the caller already holds referenced, for example from
// PsReferencePrimaryToken.
NTKERNELAPI NTSTATUS SeQueryAuthenticationIdToken(PACCESS_TOKEN Token, PLUID AuthenticationId);
NTKERNELAPI NTSTATUS SeQuerySessionIdToken(PACCESS_TOKEN Token, PULONG SessionId);
NTKERNELAPI BOOLEAN SeTokenIsAdmin(PACCESS_TOKEN Token);
NTKERNELAPI TOKEN_TYPE SeTokenType(PACCESS_TOKEN Token);

NTSYSCALLAPI NTSTATUS NtOpenProcessTokenEx(HANDLE ProcessHandle, ACCESS_MASK DesiredAccess, ULONG HandleAttributes,
                                           PHANDLE TokenHandle);
NTSYSCALLAPI NTSTATUS NtOpenThreadTokenEx(HANDLE ThreadHandle, ACCESS_MASK DesiredAccess, BOOLEAN OpenAsSelf,
                                          ULONG HandleAttributes, PHANDLE TokenHandle);
// A call with too small a buffer fails and sets ReturnLength to the size needed, so callers
// commonly ask twice: first to size the buffer, then to fill it.
NTSYSCALLAPI NTSTATUS NtQueryInformationToken(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                              PVOID TokenInformation, ULONG TokenInformationLength,
                                              PULONG ReturnLength);
// Enables or disables privileges the token holds (TOKEN_ADJUST_PRIVILEGES; TOKEN_QUERY as well for the
// previous state). Privileges asked for that the token does not hold are left out: STATUS_NOT_ALL_ASSIGNED.
NTSYSCALLAPI NTSTATUS NtAdjustPrivilegesToken(HANDLE TokenHandle, BOOLEAN DisableAllPrivileges,
                                              PTOKEN_PRIVILEGES NewState, ULONG BufferLength,
                                              PTOKEN_PRIVILEGES PreviousState, PULONG ReturnLength);
// The Zw forms, called from kernel mode, run with kernel as the previous mode, so handles and
// buffers are not checked as a user caller's would be; the Nt forms check them by the caller's
// mode.
NTSYSCALLAPI NTSTATUS ZwOpenProcessTokenEx(HANDLE ProcessHandle, ACCESS_MASK DesiredAccess, ULONG HandleAttributes,
                                           PHANDLE TokenHandle);
NTSYSCALLAPI NTSTATUS ZwOpenThreadTokenEx(HANDLE ThreadHandle, ACCESS_MASK DesiredAccess, BOOLEAN OpenAsSelf,
                                          ULONG HandleAttributes, PHANDLE TokenHandle);
NTSYSCALLAPI NTSTATUS ZwQueryInformationToken(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                              PVOID TokenInformation, ULONG TokenInformationLength,
                                              PULONG ReturnLength);
