// MFT records ("FILE", 1024 bytes) assembled in memory: the header, resident and non-resident
// attributes with their run lists, the end marker and the update sequence fixups.
#pragma once

#include <wdm.h>

#define NTFS_ATTRIBUTE_STANDARD_INFORMATION 0x10u
#define NTFS_ATTRIBUTE_FILE_NAME 0x30u
#define NTFS_ATTRIBUTE_OBJECT_ID 0x40u
#define NTFS_ATTRIBUTE_SECURITY_DESCRIPTOR 0x50u
#define NTFS_ATTRIBUTE_VOLUME_NAME 0x60u
#define NTFS_ATTRIBUTE_VOLUME_INFORMATION 0x70u
#define NTFS_ATTRIBUTE_DATA 0x80u
#define NTFS_ATTRIBUTE_INDEX_ROOT 0x90u
#define NTFS_ATTRIBUTE_INDEX_ALLOCATION 0xA0u
#define NTFS_ATTRIBUTE_BITMAP 0xB0u

#define NTFS_RECORD_IN_USE 0x01u
#define NTFS_RECORD_FOLDER 0x02u
#define NTFS_RECORD_EXTENSION 0x04u
#define NTFS_RECORD_VIEW_INDEX 0x08u

#define NTFS_RECORD_USA_OFFSET 48u
#define NTFS_RECORD_FIRST_ATTRIBUTE 56u
#define NTFS_INDEX_BLOCK_USA_OFFSET 40u
#define NTFS_UPDATE_SEQUENCE_NUMBER 1u
// A run list of one run: header byte, up to 9 length bytes and 9 offset bytes, the terminating 0.
#define NTFS_LARGEST_RUN_LIST 20u

// An attribute name: UTF-16 characters without a terminator.
struct NtfsName {
    const WCHAR* Characters;
    UCHAR Length;
};

// One record being built: its 1024 bytes and the offset at which the next attribute goes.
struct NtfsRecordBuilder {
    PUCHAR Record;
    ULONG Offset;
    ULONG ClusterSize;
};

// Clears the record and writes its header: "FILE", the update sequence place and count, the sequence
// number, link count, flags and record number; the first attribute goes at offset 56.
VOID WriteFileRecordHeader(NtfsRecordBuilder* Builder, USHORT SequenceNumber, USHORT Flags, ULONG RecordNumber,
                           USHORT LinkCount);

// Appends a resident attribute (the name may be empty). STATUS_BUFFER_OVERFLOW when the record is full.
NTSTATUS WriteResidentAttribute(NtfsRecordBuilder* Builder, ULONG Type, NtfsName Name, USHORT AttributeId,
                                const VOID* Value, ULONG ValueLength);

// Appends a non-resident attribute over one run of ClusterCount clusters from FirstCluster (first
// cluster 0: a sparse run, except the two clusters of $Boot); allocated size = the run's bytes. The
// run-list slot is 8 bytes, or 16 when the run and its terminator do not fit in 8.
NTSTATUS WriteNonResidentAttribute(NtfsRecordBuilder* Builder, ULONG Type, NtfsName Name, USHORT AttributeId,
                                   ULONGLONG FirstCluster, ULONGLONG ClusterCount, ULONGLONG DataSize,
                                   ULONGLONG InitializedSize);

// Encodes one run into Runs (at least NTFS_LARGEST_RUN_LIST bytes) and gives its length without the
// terminator: the header byte (offset bytes x 16 + length bytes), then each value in the fewest
// little-endian bytes that keep its sign bit clear.
VOID WriteRunList(ULONGLONG FirstCluster, ULONGLONG ClusterCount, PUCHAR Runs, PULONG RunBytes);

// Ends the record: the end marker, the next attribute id, bytes in use (a multiple of 8), then the
// update sequence fixups.
VOID FinishFileRecord(NtfsRecordBuilder* Builder, USHORT NextAttributeId);

// The update sequence of a multi-sector record of Size bytes whose array is at ArrayOffset: the
// update sequence number 1 goes to the array's first slot and to the last two bytes of every 512-byte
// stride, whose old contents move to the following slots of the array.
VOID ApplyNtfsUpdateSequences(PUCHAR Block, ULONG Size, ULONG ArrayOffset);
