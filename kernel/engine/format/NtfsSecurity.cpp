/*
 * Builds self-relative security descriptors in caller buffers for the volume, the root folder and
 * each $Secure entry, and also builds the $SDS block that holds those entries. Every descriptor
 * has a 20-byte header, then its DACL, then the owner and group SIDs, with offsets counted from
 * the descriptor's start. DescribeNtfsSecureEntry computes each entry's hash, security id, offset
 * and length from the same bytes that BuildNtfsSdsBlock writes, so the $SDS headers match the
 * descriptors that follow them.
 */
#include "NtfsSecurity.h"

#include "FormatBytes.h"
#include "NtfsLayout.h"

namespace {

constexpr ULONG DescriptorHeaderBytes = 20;
constexpr ULONG AclHeaderBytes = 8;
constexpr UCHAR AclRevision = 2;
// The control bits mark the descriptor as self-relative with a DACL present.
constexpr USHORT SelfRelativeWithDacl = 0x8004;
constexpr UCHAR InheritOnlyToAll = 0x0B; // object inherit, container inherit, inherit only

// A security identifier S-1-5-x or S-1-5-x-y.
struct NtfsSid {
    UCHAR SubAuthorityCount;
    ULONG SubAuthorities[2];
};

const NtfsSid LocalSystem = {1, {18, 0}};
const NtfsSid Administrators = {2, {32, 544}};
const NtfsSid AuthenticatedUsers = {1, {11, 0}};
const NtfsSid Users = {2, {32, 545}};

ULONG SidBytes(const NtfsSid* Sid) { return 8 + 4u * Sid->SubAuthorityCount; }

ULONG StoreSid(PUCHAR Field, const NtfsSid* Sid) {
    Field[0] = 1; // revision
    Field[1] = Sid->SubAuthorityCount;
    // The six identifier-authority bytes are big-endian, so NT authority 5 goes in the last of
    // them.
    RtlZeroMemory(Field + 2, 5);
    Field[7] = 5; // NT authority
    for (ULONG Index = 0; Index < Sid->SubAuthorityCount; Index++) {
        StoreUlong(Field + 8 + 4 * Index, Sid->SubAuthorities[Index]);
    }
    return SidBytes(Sid);
}

// An access-allowed ACE; returns its size.
ULONG StoreAce(PUCHAR Field, UCHAR Flags, ULONG Mask, const NtfsSid* Sid) {
    // The ACE size is 8 bytes of header and mask plus the SID: 20 for LocalSystem and 24 for
    // Administrators.
    ULONG Size = 8 + SidBytes(Sid);
    Field[0] = 0; // ACCESS_ALLOWED_ACE_TYPE
    Field[1] = Flags;
    StoreUshort(Field + 2, (USHORT)Size);
    StoreUlong(Field + 4, Mask);
    StoreSid(Field + 8, Sid);
    return Size;
}

VOID StoreAclHeader(PUCHAR Acl, USHORT Size, USHORT AceCount) {
    Acl[0] = AclRevision;
    Acl[1] = 0;
    StoreUshort(Acl + 2, Size);
    StoreUshort(Acl + 4, AceCount);
    StoreUshort(Acl + 6, 0);
}

VOID StoreDescriptorHeader(PUCHAR Descriptor, ULONG Owner, ULONG Group) {
    Descriptor[0] = 1; // revision
    Descriptor[1] = 0;
    StoreUshort(Descriptor + 2, SelfRelativeWithDacl);
    StoreUlong(Descriptor + 4, Owner);
    StoreUlong(Descriptor + 8, Group);
    StoreUlong(Descriptor + 12, 0); // no SACL
    StoreUlong(Descriptor + 16, DescriptorHeaderBytes);
}

// A descriptor with a DACL of two ACEs (local system, then administrators) of one mask, then the
// owner and group; returns its size.
ULONG StoreTwoAceDescriptor(PUCHAR Descriptor, ULONG Mask, const NtfsSid* Owner, const NtfsSid* Group) {
    PUCHAR Acl = Descriptor + DescriptorHeaderBytes;
    ULONG AclSize = AclHeaderBytes;
    AclSize += StoreAce(Acl + AclSize, 0, Mask, &LocalSystem);
    AclSize += StoreAce(Acl + AclSize, 0, Mask, &Administrators);
    StoreAclHeader(Acl, (USHORT)AclSize, 2);
    // With two ACEs the ACL is 8 + 20 + 24 = 52 bytes, so the owner starts at 72; with
    // Administrators as owner and group, the descriptor ends at 72 + 16 + 16 = 104.
    ULONG OwnerOffset = DescriptorHeaderBytes + AclSize;
    ULONG GroupOffset = OwnerOffset + StoreSid(Descriptor + OwnerOffset, Owner);
    StoreDescriptorHeader(Descriptor, OwnerOffset, GroupOffset);
    return GroupOffset + StoreSid(Descriptor + GroupOffset, Group);
}

// These are the DACL masks for the $Secure entries, indexed by entry number, so Entry must be
// below NTFS_SECURE_ENTRY_COUNT.
const ULONG SecureMasks[NTFS_SECURE_ENTRY_COUNT] = {0x00120089, 0x0012019F};

} // namespace

VOID BuildNtfsVolumeSecurity(PUCHAR Descriptor) {
    // The 12-byte LocalSystem owner puts the group at 84 and the end at 100; the returned size is
    // not needed here.
    StoreTwoAceDescriptor(Descriptor, 0x0012019F, &LocalSystem, &Administrators);
}

VOID BuildNtfsRootSecurity(PUCHAR Descriptor) {
    struct RootAce {
        UCHAR Flags;
        ULONG Mask;
        const NtfsSid* Trustee;
    };
    const RootAce Aces[] = {
        {0, 0x001F01FF, &Administrators},
        {InheritOnlyToAll, 0x10000000, &Administrators},
        {0, 0x001F01FF, &LocalSystem},
        {InheritOnlyToAll, 0x10000000, &LocalSystem},
        {0, 0x001301BF, &AuthenticatedUsers},
        {InheritOnlyToAll, 0xE0010000, &AuthenticatedUsers},
        {0, 0x001200A9, &Users},
        {InheritOnlyToAll, 0xA0000000, &Users},
    };
    // The ACL size field records 4096 bytes, while the eight ACEs fill only 184; the cleared
    // buffer provides zeros for the rest, and the owner is placed after the full 4096.
    constexpr ULONG AclSizeField = 4096;
    RtlZeroMemory(Descriptor, NTFS_ROOT_SECURITY_BYTES);
    PUCHAR Acl = Descriptor + DescriptorHeaderBytes;
    ULONG Offset = AclHeaderBytes;
    for (const RootAce& Ace : Aces) Offset += StoreAce(Acl + Offset, Ace.Flags, Ace.Mask, Ace.Trustee);
    StoreAclHeader(Acl, AclSizeField, ARRAYSIZE(Aces));
    // The owner is at 20 + 4096 = 4116 and the group at 4128, and the two 12-byte SIDs end at
    // 4140, which equals NTFS_ROOT_SECURITY_BYTES.
    ULONG OwnerOffset = DescriptorHeaderBytes + AclSizeField;
    ULONG GroupOffset = OwnerOffset + StoreSid(Descriptor + OwnerOffset, &LocalSystem);
    StoreSid(Descriptor + GroupOffset, &LocalSystem);
    StoreDescriptorHeader(Descriptor, OwnerOffset, GroupOffset);
}

VOID BuildNtfsSecureDescriptor(ULONG Entry, PUCHAR Descriptor) {
    StoreTwoAceDescriptor(Descriptor, SecureMasks[Entry], &Administrators, &Administrators);
}

ULONG ComputeNtfsSecurityHash(const UCHAR* Descriptor, ULONG Length) {
    ULONG Hash = 0;
    // Words are read little-endian, and a tail of fewer than 4 bytes is left out of the hash.
    for (ULONG Offset = 0; Offset + 4 <= Length; Offset += 4) {
        ULONG Word = (ULONG)Descriptor[Offset] | (ULONG)Descriptor[Offset + 1] << 8 |
                     (ULONG)Descriptor[Offset + 2] << 16 | (ULONG)Descriptor[Offset + 3] << 24;
        // The hash is rotated left by 3 and then the word is added: words 1 then 2 give 1, then 8
        // + 2 = 10.
        Hash = ((Hash << 3) | (Hash >> 29)) + Word;
    }
    return Hash;
}

VOID DescribeNtfsSecureEntry(ULONG Entry, NtfsSecureEntry* Description) {
    // The hash covers the whole zero-filled buffer of NTFS_SECURE_DESCRIPTOR_BYTES, which is the
    // same span that BuildNtfsSdsBlock places after each header.
    UCHAR Descriptor[NTFS_SECURE_DESCRIPTOR_BYTES] = {};
    BuildNtfsSecureDescriptor(Entry, Descriptor);
    Description->Hash = ComputeNtfsSecurityHash(Descriptor, sizeof(Descriptor));
    Description->SecurityId = NTFS_SECURITY_ID_SYSTEM_FILES + Entry;
    Description->Offset = 128ull * Entry; // entries start at multiples of 16; the first takes 124 bytes
    Description->Length = NTFS_SECURE_HEADER_BYTES + NTFS_SECURE_DESCRIPTOR_BYTES;
}

VOID BuildNtfsSdsBlock(PUCHAR Block) {
    RtlZeroMemory(Block, NTFS_SDS_BLOCK_BYTES);
    for (ULONG Entry = 0; Entry < NTFS_SECURE_ENTRY_COUNT; Entry++) {
        NtfsSecureEntry Description;
        DescribeNtfsSecureEntry(Entry, &Description);
        // Each header repeats the entry's own offset in the block, and its descriptor follows at
        // NTFS_SECURE_HEADER_BYTES; the space between entries stays zero from the clearing above.
        PUCHAR Header = Block + Description.Offset;
        StoreUlong(Header, Description.Hash);
        StoreUlong(Header + 4, Description.SecurityId);
        StoreUlonglong(Header + 8, Description.Offset);
        StoreUlong(Header + 16, Description.Length);
        BuildNtfsSecureDescriptor(Entry, Header + NTFS_SECURE_HEADER_BYTES);
    }
}
