// Stored "At Startup" disks: one subkey of Options\Auto per disk, named by its upper-case drive letter and
// a colon ("R:"), with one registry value per setting. Read back as packed AutoVolumeRecords.
#pragma once

#include <wdm.h>

#include "EngineProtocol.h"

// A definition as it is written. Labels are 8-bit bytes, the path UTF-16; a pointer may be NULL when its
// length is 0.
struct StoredDiskDefinition {
    USHORT DriveLetter;
    const USHORT* AdditionalLetters;
    UCHAR AdditionalLetterCount;
    ULONG MountFlags;
    ULONG NumaNodeIndex;
    ULONG Properties;
    ULONGLONG VolumeSize;
    ULONG FileSystem;
    BOOLEAN HasLabel; // FALSE: no VolumeLabel value; TRUE with LabelLength 0: an empty one
    const UCHAR* Label;
    USHORT LabelLength;
    const WCHAR* ImagePath; // NULL: no image
    USHORT ImagePathLength; // bytes
    const UCHAR* Folders;   // u16 byte length, then UTF-16 characters, repeated
    ULONG FoldersLength;
    ULONG AutoflushFlags;
    ULONG AutoflushPeriod;
};

// Replaces the subkey of the definition's letter with a new one holding the definition.
// STATUS_INVALID_PARAMETER for a letter that is not A-Z or a-z, a file-system code above 4, neither
// MEMV_MOUNT_MEMORY nor a path, folders of odd length or a length without folders, more than 26 additional
// letters or a count without letters, an additional letter that is not a letter;
// STATUS_OBJECT_PATH_SYNTAX_BAD for a path of odd length. With CheckCallerAccess the image must be one the
// calling thread may open for reading and writing (a file that does not exist yet passes). A failed write
// leaves no subkey for the letter.
NTSTATUS WriteAutoVolumeRecord(const StoredDiskDefinition* Definition, BOOLEAN CheckCallerAccess);

// Every stored disk as AutoVolumeRecords back to back in one paged-pool block (tag "Vatr", freed with
// PoolFreeRoutine), in the order of the subkeys; NULL, 0 and 0 when there is none. Subkeys whose name is not
// a letter and a colon are passed over; a subkey without one of its required values fails the read.
NTSTATUS ReadAutoVolumeRecords(PVOID* Records, PULONG Length, PULONG Count);

// Deletes the stored disk of the letter; a letter without one succeeds.
NTSTATUS DeleteAutoVolumeRecord(USHORT DriveLetter);
// Deletes every subkey of Options\Auto whose name is two characters beginning with a letter.
NTSTATUS DeleteAllAutoVolumes();

// The size of the stored-disk record at Record, which lies within Available bytes; 0 when it does not fit.
ULONG AutoVolumeRecordSize(const AutoVolumeRecord* Record, ULONG Available);

// TRUE for A-Z and a-z.
inline BOOLEAN IsDriveLetter(WCHAR Letter) {
    return (Letter >= u'A' && Letter <= u'Z') || (Letter >= u'a' && Letter <= u'z');
}
