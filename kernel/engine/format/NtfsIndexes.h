// The indexes of a new NTFS volume: the $INDEX_ROOT values of the root folder, $Secure, $Extend,
// $Quota, $ObjId and $Reparse, and the root folder's first index block.
#pragma once

#include "NtfsLayout.h"

#define NTFS_LARGEST_INDEX_ROOT 344u // $Extend's, the largest of them
#define NTFS_ROOT_INDEX_ENTRY_BYTES 1232u
#define NTFS_INDEX_BLOCK_USA_COUNT (NTFS_INDEX_BLOCK_SIZE / NTFS_UPDATE_SEQUENCE_STRIDE + 1)

enum NTFS_INDEX_ROOT {
    NtfsRootFolderIndex, // root "$I30": only the closing entry, pointing to index block 0
    NtfsSdhIndex,        // $Secure "$SDH", by descriptor hash
    NtfsSiiIndex,        // $Secure "$SII", by security id
    NtfsExtendIndex,     // $Extend "$I30": $ObjId, $Quota, $Reparse
    NtfsQuotaOwnerIndex, // $Quota "$O", owner ids by SID
    NtfsQuotaIndex,      // $Quota "$Q", quota records by owner id
    NtfsObjectIdIndex,   // $ObjId "$O": the volume's object identifier
    NtfsReparseIndex,    // $Reparse "$R": empty
};

// Stores the value of one index root (at most NTFS_LARGEST_INDEX_ROOT bytes) and returns its length.
ULONG BuildNtfsIndexRoot(const NtfsLayout* Layout, NTFS_INDEX_ROOT Index, PUCHAR Value);

// Stores the root folder's index block 0 (NTFS_INDEX_BLOCK_SIZE bytes): one entry per system file of
// the root and "." in name order, then the closing entry; fixups applied.
VOID BuildNtfsRootIndexBlock(const NtfsLayout* Layout, PUCHAR Block);
