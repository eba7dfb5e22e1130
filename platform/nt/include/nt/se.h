// Security: SIDs, ACLs and ACEs, security descriptors, object security.
#pragma once

#include "ob.h"

// SIDs.
typedef struct _SID_IDENTIFIER_AUTHORITY {
    // The authority is read most significant byte first; the macros below hold their value in the
    // last byte, Value[5].
    UCHAR Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

// The SID has a variable length. SubAuthorityCount ULONGs follow the authority, but
// SubAuthority[1] declares only the first, so a SID takes 8 + 4 × count bytes: S-1-5-32-544 has
// two sub-authorities and takes 16.
typedef struct _SID {
    UCHAR Revision;
    UCHAR SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    ULONG SubAuthority[1];
} SID, *PISID;
// PSID is untyped; code casts it to PISID to reach the fields.
typedef PVOID PSID;

#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15
// Works out to 12 − 4 + 15 × 4 = 68 bytes, enough for any SID with the maximum number of
// sub-authorities.
#define SECURITY_MAX_SID_SIZE (sizeof(SID) - sizeof(ULONG) + (SID_MAX_SUB_AUTHORITIES * sizeof(ULONG)))

// These are brace initializers and can be used only to initialize a SID_IDENTIFIER_AUTHORITY, e.g.
// SID_IDENTIFIER_AUTHORITY a = SECURITY_NT_AUTHORITY.
#define SECURITY_NULL_SID_AUTHORITY                                                                                    \
    { 0, 0, 0, 0, 0, 0 }
#define SECURITY_WORLD_SID_AUTHORITY                                                                                   \
    { 0, 0, 0, 0, 0, 1 }
#define SECURITY_LOCAL_SID_AUTHORITY                                                                                   \
    { 0, 0, 0, 0, 0, 2 }
#define SECURITY_CREATOR_SID_AUTHORITY                                                                                 \
    { 0, 0, 0, 0, 0, 3 }
#define SECURITY_NT_AUTHORITY                                                                                          \
    { 0, 0, 0, 0, 0, 5 }

// These values become sub-authorities: the world RID under the world authority gives S-1-1-0, and
// the local-system RID 0x12 under the NT authority gives S-1-5-18.
#define SECURITY_WORLD_RID 0x00000000L
#define SECURITY_INTERACTIVE_RID 0x00000004L
#define SECURITY_ANONYMOUS_LOGON_RID 0x00000007L
#define SECURITY_AUTHENTICATED_USER_RID 0x0000000BL
#define SECURITY_LOCAL_SYSTEM_RID 0x00000012L
#define SECURITY_LOCAL_SERVICE_RID 0x00000013L
#define SECURITY_NETWORK_SERVICE_RID 0x00000014L
#define SECURITY_NT_NON_UNIQUE 0x00000015L
// The builtin domain RID (32) is followed by an alias RID as a second sub-authority: S-1-5-32-544
// for administrators and S-1-5-32-545 for users.
#define SECURITY_BUILTIN_DOMAIN_RID 0x00000020L
#define DOMAIN_ALIAS_RID_ADMINS 0x00000220L
#define DOMAIN_ALIAS_RID_USERS 0x00000221L

// ACLs and ACEs.
typedef struct _ACL {
    // AclSize is the byte length of the whole ACL: this 8-byte header plus the space for ACEs that
    // follows it. AceCount is the number of ACEs stored there.
    UCHAR AclRevision;
    UCHAR Sbz1;
    USHORT AclSize;
    USHORT AceCount;
    USHORT Sbz2;
} ACL, *PACL;

// ACL_REVISION and ACL_REVISION2 are both 2, and ACL_REVISION_DS equals ACL_REVISION4, so the
// valid range from MIN to MAX is 2 to 4.
#define ACL_REVISION 2
#define ACL_REVISION2 2
#define ACL_REVISION3 3
#define ACL_REVISION4 4
#define ACL_REVISION_DS 4
#define MIN_ACL_REVISION ACL_REVISION2
#define MAX_ACL_REVISION ACL_REVISION4

// Every ACE starts with this header. AceSize is the whole ACE's length, so the next ACE begins at
// (PUCHAR)ace + AceSize.
typedef struct _ACE_HEADER {
    UCHAR AceType;
    UCHAR AceFlags;
    USHORT AceSize;
} ACE_HEADER, *PACE_HEADER;

#define ACCESS_ALLOWED_ACE_TYPE 0x0
#define ACCESS_DENIED_ACE_TYPE 0x1
#define SYSTEM_AUDIT_ACE_TYPE 0x2
#define SYSTEM_ALARM_ACE_TYPE 0x3
#define ACCESS_ALLOWED_COMPOUND_ACE_TYPE 0x4
#define ACCESS_ALLOWED_OBJECT_ACE_TYPE 0x5
#define ACCESS_DENIED_OBJECT_ACE_TYPE 0x6
#define ACCESS_ALLOWED_CALLBACK_ACE_TYPE 0x9
#define ACCESS_DENIED_CALLBACK_ACE_TYPE 0xA
// This is the type RtlAddMandatoryAce is given for a label ACE; its mask holds the policy bits
// below.
#define SYSTEM_MANDATORY_LABEL_ACE_TYPE 0x11

// Policy bits of a mandatory label ACE (its mask).
#define SYSTEM_MANDATORY_LABEL_NO_WRITE_UP 0x1
// The policy bits combine: NO_WRITE_UP | NO_READ_UP is 0x3.
#define SYSTEM_MANDATORY_LABEL_NO_READ_UP 0x2
#define SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP 0x4

// Integrity levels: S-1-16-<rid>.
#define SECURITY_MANDATORY_LABEL_AUTHORITY                                                                             \
    { 0, 0, 0, 0, 0, 16 }
// A label SID has one sub-authority holding one of these RIDs; the medium level is S-1-16-8192.
#define SECURITY_MANDATORY_UNTRUSTED_RID 0x0000
#define SECURITY_MANDATORY_LOW_RID 0x1000
#define SECURITY_MANDATORY_MEDIUM_RID 0x2000
#define SECURITY_MANDATORY_HIGH_RID 0x3000
#define SECURITY_MANDATORY_SYSTEM_RID 0x4000

// These go in AceFlags. VALID_INHERIT_FLAGS is the OR of the five inheritance flags (1|2|4|8|0x10
// = 0x1F); the two audit flags lie outside it.
#define OBJECT_INHERIT_ACE 0x01
#define CONTAINER_INHERIT_ACE 0x02
#define NO_PROPAGATE_INHERIT_ACE 0x04
#define INHERIT_ONLY_ACE 0x08
#define INHERITED_ACE 0x10
#define VALID_INHERIT_FLAGS 0x1F
#define SUCCESSFUL_ACCESS_ACE_FLAG 0x40
#define FAILED_ACCESS_ACE_FLAG 0x80

// SidStart holds the first ULONG of the SID, which runs on past the struct. AceSize is therefore 8
// + the SID's length: an ACE for S-1-5-18 (12-byte SID) is 20 bytes, although sizeof gives 12.
typedef struct _ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    ULONG SidStart;
} ACCESS_ALLOWED_ACE, *PACCESS_ALLOWED_ACE;

// Same layout as the allowed ACE; only AceType tells them apart.
typedef struct _ACCESS_DENIED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    ULONG SidStart;
} ACCESS_DENIED_ACE, *PACCESS_DENIED_ACE;

// Security descriptors.
typedef USHORT SECURITY_DESCRIPTOR_CONTROL, *PSECURITY_DESCRIPTOR_CONTROL;
#define SE_OWNER_DEFAULTED 0x0001
#define SE_GROUP_DEFAULTED 0x0002
#define SE_DACL_PRESENT 0x0004
#define SE_DACL_DEFAULTED 0x0008
#define SE_SACL_PRESENT 0x0010
#define SE_SACL_DEFAULTED 0x0020
#define SE_DACL_AUTO_INHERIT_REQ 0x0100
#define SE_SACL_AUTO_INHERIT_REQ 0x0200
#define SE_DACL_AUTO_INHERITED 0x0400
#define SE_SACL_AUTO_INHERITED 0x0800
#define SE_DACL_PROTECTED 0x1000
#define SE_SACL_PROTECTED 0x2000
// This bit selects the layout. When it is set, Owner, Group, Sacl and Dacl are byte offsets from
// the descriptor's start (SECURITY_DESCRIPTOR_RELATIVE); when it is clear, they are pointers
// (SECURITY_DESCRIPTOR).
#define SE_SELF_RELATIVE 0x8000

// The absolute form holds pointers to parts stored elsewhere, so those parts must outlive the
// descriptor. On 64-bit it takes 4 bytes of header, 4 of padding and four 8-byte pointers, 40 in
// all.
typedef struct _SECURITY_DESCRIPTOR {
    UCHAR Revision;
    UCHAR Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
} SECURITY_DESCRIPTOR, *PISECURITY_DESCRIPTOR;

// The self-relative form holds 32-bit offsets (4 + 4 × 4 = 20 bytes of header) and can be copied
// as one block; an offset of 0 marks a part that is absent.
typedef struct _SECURITY_DESCRIPTOR_RELATIVE {
    UCHAR Revision;
    UCHAR Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    ULONG Owner;
    ULONG Group;
    ULONG Sacl;
    ULONG Dacl;
} SECURITY_DESCRIPTOR_RELATIVE, *PISECURITY_DESCRIPTOR_RELATIVE;

typedef PVOID PSECURITY_DESCRIPTOR;
#define SECURITY_DESCRIPTOR_REVISION 1
#define SECURITY_DESCRIPTOR_REVISION1 1
// Equals the absolute form's size, 40 bytes here, the least space to give
// RtlCreateSecurityDescriptor.
#define SECURITY_DESCRIPTOR_MIN_LENGTH (sizeof(SECURITY_DESCRIPTOR))

// These bits select which parts of a descriptor a query or set touches, and they combine: owner
// plus DACL is 0x5.
typedef ULONG SECURITY_INFORMATION, *PSECURITY_INFORMATION;
#define OWNER_SECURITY_INFORMATION 0x00000001L
#define GROUP_SECURITY_INFORMATION 0x00000002L
#define DACL_SECURITY_INFORMATION 0x00000004L
#define SACL_SECURITY_INFORMATION 0x00000008L
#define LABEL_SECURITY_INFORMATION 0x00000010L

// These sizes hold only where pointers are 8 bytes; a 32-bit build would fail the
// SECURITY_DESCRIPTOR check.
static_assert(sizeof(SID) == 12);
static_assert(sizeof(ACL) == 8);
static_assert(sizeof(ACCESS_ALLOWED_ACE) == 12);
static_assert(sizeof(SECURITY_DESCRIPTOR) == 40);
static_assert(sizeof(SECURITY_DESCRIPTOR_RELATIVE) == 20);

// Replaces the generic rights of a mask with the specific rights the mapping gives them.
NTSYSAPI VOID RtlMapGenericMask(PACCESS_MASK AccessMask, const GENERIC_MAPPING* GenericMapping);

// SIDs.
NTSYSAPI BOOLEAN RtlValidSid(PSID Sid);
NTSYSAPI ULONG RtlLengthSid(PSID Sid);
// The size needed for a given count follows the SID layout above: 8 + 4 × count, e.g. 12 bytes for
// one sub-authority.
NTSYSAPI ULONG RtlLengthRequiredSid(ULONG SubAuthorityCount);
// DestinationSidLength must cover the source's length.
NTSYSAPI NTSTATUS RtlCopySid(ULONG DestinationSidLength, PSID DestinationSid, PSID SourceSid);
NTSYSAPI BOOLEAN RtlEqualSid(PSID Sid1, PSID Sid2);
NTSYSAPI NTSTATUS RtlInitializeSid(PSID Sid, PSID_IDENTIFIER_AUTHORITY IdentifierAuthority, UCHAR SubAuthorityCount);
// Returns an address inside the SID. After RtlInitializeSid sets the authority and count, callers
// fill each sub-authority through it.
NTSYSAPI PULONG RtlSubAuthoritySid(PSID Sid, ULONG SubAuthority);
NTSYSAPI PUCHAR RtlSubAuthorityCountSid(PSID Sid);
NTSYSAPI PSID_IDENTIFIER_AUTHORITY RtlIdentifierAuthoritySid(PSID Sid);

// ACLs.
NTSYSAPI NTSTATUS RtlCreateAcl(PACL Acl, ULONG AclLength, ULONG AclRevision);
NTSYSAPI BOOLEAN RtlValidAcl(PACL Acl);
// Appends after the existing ACEs and needs free space left within AclSize. The Ex forms also take
// AceFlags such as the inheritance flags above.
NTSYSAPI NTSTATUS RtlAddAccessAllowedAce(PACL Acl, ULONG AceRevision, ACCESS_MASK AccessMask, PSID Sid);
NTSYSAPI NTSTATUS RtlAddAccessAllowedAceEx(PACL Acl, ULONG AceRevision, ULONG AceFlags, ACCESS_MASK AccessMask,
                                           PSID Sid);
NTSYSAPI NTSTATUS RtlAddAccessDeniedAce(PACL Acl, ULONG AceRevision, ACCESS_MASK AccessMask, PSID Sid);
NTSYSAPI NTSTATUS RtlAddAccessDeniedAceEx(PACL Acl, ULONG AceRevision, ULONG AceFlags, ACCESS_MASK AccessMask,
                                          PSID Sid);
// AceIndex counts from 0 and must be below AceCount; the pointer returned points inside the ACL
// itself.
NTSYSAPI NTSTATUS RtlGetAce(PACL Acl, ULONG AceIndex, PVOID* Ace);

// Security descriptors.
NTSYSAPI NTSTATUS RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Revision);
NTSYSAPI BOOLEAN RtlValidSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor);
NTSYSAPI ULONG RtlLengthSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor);
// An absolute descriptor stores the Dacl pointer, so the ACL must stay valid as long as the
// descriptor is used.
NTSYSAPI NTSTATUS RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, BOOLEAN DaclPresent, PACL Dacl,
                                               BOOLEAN DaclDefaulted);
NTSYSAPI NTSTATUS RtlGetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, PBOOLEAN DaclPresent,
                                               PACL* Dacl, PBOOLEAN DaclDefaulted);
NTSYSAPI NTSTATUS RtlSetSaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, BOOLEAN SaclPresent, PACL Sacl,
                                               BOOLEAN SaclDefaulted);
NTSYSAPI NTSTATUS RtlGetSaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, PBOOLEAN SaclPresent,
                                               PACL* Sacl, PBOOLEAN SaclDefaulted);
// Appends a mandatory label ACE (AceType SYSTEM_MANDATORY_LABEL_ACE_TYPE, the policy as its mask).
NTSYSAPI NTSTATUS RtlAddMandatoryAce(PACL Acl, ULONG AceRevision, ULONG AceFlags, ULONG MandatoryPolicy, UCHAR AceType,
                                     PSID LabelSid);
NTSYSAPI NTSTATUS RtlSetOwnerSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, PSID Owner,
                                                BOOLEAN OwnerDefaulted);
NTSYSAPI NTSTATUS RtlGetOwnerSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, PSID* Owner,
                                                PBOOLEAN OwnerDefaulted);
NTSYSAPI NTSTATUS RtlSetGroupSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, PSID Group,
                                                BOOLEAN GroupDefaulted);
NTSYSAPI NTSTATUS RtlGetGroupSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, PSID* Group,
                                                PBOOLEAN GroupDefaulted);
// BufferLength is read and written: when the buffer is too small, the length needed comes back in
// it.
NTSYSAPI NTSTATUS RtlAbsoluteToSelfRelativeSD(PSECURITY_DESCRIPTOR AbsoluteSecurityDescriptor,
                                              PSECURITY_DESCRIPTOR SelfRelativeSecurityDescriptor, PULONG BufferLength);

// Object security.
NTKERNELAPI NTSTATUS SeQuerySecurityDescriptorInfo(PSECURITY_INFORMATION SecurityInformation,
                                                   PSECURITY_DESCRIPTOR SecurityDescriptor, PULONG Length,
                                                   PSECURITY_DESCRIPTOR* ObjectsSecurityDescriptor);
// The MemoryAllocated value returned here must be passed unchanged to ObReleaseObjectSecurity.
NTKERNELAPI NTSTATUS ObGetObjectSecurity(PVOID Object, PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                         PBOOLEAN MemoryAllocated);
NTKERNELAPI VOID ObReleaseObjectSecurity(PSECURITY_DESCRIPTOR SecurityDescriptor, BOOLEAN MemoryAllocated);
// SecurityInformation chooses which parts of SecurityDescriptor are applied to the object.
NTKERNELAPI NTSTATUS ObSetSecurityObjectByPointer(PVOID Object, SECURITY_INFORMATION SecurityInformation,
                                                  PSECURITY_DESCRIPTOR SecurityDescriptor);
