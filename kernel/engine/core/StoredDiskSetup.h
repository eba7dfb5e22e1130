// What the boot mount does to a stored disk's new volume beyond creating it: its file system, letter,
// root compression, initial folders and autosave. Each is the one place the boot mount calls for it.
#pragma once

#include <wdm.h>

struct VolumeObject;

// Writes the file system of the FileSystem word over the whole volume, with the label (and, for NTFS, a
// compressed root when Compress is set), as a format request does: under the volume lock.
NTSTATUS FormatStoredDisk(VolumeObject* Volume, ULONG FileSystem, BOOLEAN Compress, PCSTR Label);

// Gives the volume its drive letter as a global letter, as a client's letter request would; in disk mode
// the additional letters go to the partitions after the first.
NTSTATUS GiveStoredDiskLetter(VolumeObject* Volume, USHORT DriveLetter, const USHORT* AdditionalLetters,
                              UCHAR AdditionalCount);

// Compresses the root folder of the volume's file system; the outcome does not matter.
VOID CompressStoredDiskRoot(VolumeObject* Volume);

// Creates one folder (a path below the root, beginning with a backslash) on the volume's file system; the
// outcome does not matter.
VOID CreateStoredDiskFolder(VolumeObject* Volume, PCUNICODE_STRING Folder);

// Arms (Period seconds, Flags) or disarms the volume's timed saves, under the volume's autosave mutex.
// A period too long for the timer is kept without starting it.
VOID SetStoredDiskAutosave(VolumeObject* Volume, BOOLEAN Arm, ULONG Period, ULONG Flags);
