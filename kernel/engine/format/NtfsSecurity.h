// The fixed security descriptors of a new NTFS volume (self-relative, DACL only, access-allowed ACEs)
// and the entries of the $Secure stream that holds the two shared ones.
#pragma once

#include <wdm.h>

#define NTFS_VOLUME_SECURITY_BYTES 100u
#define NTFS_SECURE_DESCRIPTOR_BYTES 104u
#define NTFS_SECURE_ENTRY_COUNT 2u
#define NTFS_SECURE_HEADER_BYTES 20u // hash, id, offset, length
#define NTFS_SDS_BLOCK_BYTES 512u    // both entries as they stand at 0 and at the mirror offset
#define NTFS_SECURITY_ID_SYSTEM_FILES 0x100u
#define NTFS_SECURITY_ID_FOLDERS 0x101u

// One entry of $Secure:$SDS, as its indexes $SDH and $SII repeat it.
struct NtfsSecureEntry {
    ULONG Hash;
    ULONG SecurityId;
    ULONGLONG Offset; // of the entry in $SDS
    ULONG Length;     // header and descriptor
};

// $Volume's descriptor (100 bytes): owner local system, group administrators, both with 0x12019F.
VOID BuildNtfsVolumeSecurity(PUCHAR Descriptor);

// The root folder's descriptor (4140 bytes, all written): a 4096-byte DACL of eight ACEs for
// administrators, local system, authenticated users and users, owner and group local system.
VOID BuildNtfsRootSecurity(PUCHAR Descriptor);

// The shared descriptor of entry 0 (id 0x100) or 1 (id 0x101), 104 bytes.
VOID BuildNtfsSecureDescriptor(ULONG Entry, PUCHAR Descriptor);

// The descriptor hash: over each little-endian 32-bit word, rotate left by 3 and add the word.
ULONG ComputeNtfsSecurityHash(const UCHAR* Descriptor, ULONG Length);

// Entry 0 or 1 of $SDS with its hash.
VOID DescribeNtfsSecureEntry(ULONG Entry, NtfsSecureEntry* Description);

// The first 512 bytes of $SDS (and of its mirror at 0x40000): both entries, headers and descriptors.
VOID BuildNtfsSdsBlock(PUCHAR Block);
