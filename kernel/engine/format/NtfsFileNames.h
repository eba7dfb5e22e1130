// The names of the NTFS system files: their file references, the sizes and attributes their
// $FILE_NAME values carry, and the values themselves.
#pragma once

#include "NtfsLayout.h"
#include "NtfsRecords.h"

#define NTFS_RECORD_MFT 0u
#define NTFS_RECORD_MFT_MIRROR 1u
#define NTFS_RECORD_LOG_FILE 2u
#define NTFS_RECORD_VOLUME 3u
#define NTFS_RECORD_ATTRDEF 4u
#define NTFS_RECORD_ROOT 5u
#define NTFS_RECORD_BITMAP 6u
#define NTFS_RECORD_BOOT 7u
#define NTFS_RECORD_BAD_CLUSTERS 8u
#define NTFS_RECORD_SECURE 9u
#define NTFS_RECORD_UPCASE 10u
#define NTFS_RECORD_EXTEND 11u
#define NTFS_RECORD_QUOTA 24u
#define NTFS_RECORD_OBJECT_ID 25u
#define NTFS_RECORD_REPARSE 26u

#define NTFS_FILE_NAME_FIXED_BYTES 66u

// A $FILE_NAME value before it is stored.
struct NtfsFileName {
    NtfsName Name;
    ULONGLONG Parent; // file reference of the folder that holds it
    ULONGLONG Allocated;
    ULONGLONG DataSize;
    ULONG Attributes;
};

// File reference of a system record: the record number and its sequence number (the record number
// for records 1 to 11, else 1).
ULONGLONG NtfsSystemFileReference(ULONG Record);

// The $FILE_NAME of system record 0 to 11 or 24 to 26 as its own record carries it. FALSE for a
// record without a name.
BOOLEAN DescribeNtfsSystemFileName(const NtfsLayout* Layout, ULONG Record, NtfsFileName* FileName);

// Stores the value (66 + 2 x name length bytes, every time field = Timestamp) and returns its length.
ULONG BuildNtfsFileNameValue(const NtfsFileName* FileName, ULONGLONG Timestamp, PUCHAR Value);
