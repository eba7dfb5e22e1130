// A volume's letters: giving them, taking them away, and dropping the private ones of an ended logon.
#pragma once

#include "VolumeObject.h"

// Gives the volume its letter (upper-cased, A to Z) and, in disk mode, the additional letters (each A to Z
// or a to z; at most VOLUME_MAX_ADDITIONAL_LETTERS): STATUS_OBJECT_NAME_INVALID otherwise, before anything
// changes. A private letter needs LogonId (STATUS_INVALID_PARAMETER). Volume mode publishes the letter
// (PublishVolume); disk mode gives every letter globally to the partitions of the bus disk. Serialised
// with the volume's other letter changes by its LetterMutex.
NTSTATUS AssignVolumeLetters(VolumeObject* Volume, ULONG Partition, WCHAR Letter, const USHORT* AdditionalLetters,
                             UCHAR AdditionalCount, BOOLEAN SessionLocal, ULONG SessionId, PLUID LogonId,
                             KPROCESSOR_MODE RequestorMode);

// Volume mode: deletes the letter's link (a private link directly, a global letter through the mount
// manager) and the MountedDevices values of the volume's id; a link that is already gone counts as
// deleted. Another failure changes nothing else.
NTSTATUS RemoveVolumeLetters(VolumeObject* Volume);

// Takes every letter of the volume away (RemoveVolumeLetters, or in disk mode those of the partition or of
// all partitions); then the letter state is cleared with one MEMV_EVENT_LETTERS_CHANGED (TakeLock: the
// broadcast takes GlobalMutex). A volume without letters succeeds at once. A failure leaves
// VOLUME_FLAG_LINKED set, so the removal can be asked again.
NTSTATUS ReleaseVolumeLetters(VolumeObject* Volume, ULONG Partition, BOOLEAN TakeLock);

// A new disk-mode volume starts without letters: the letters the system gave its partition volumes go, and
// when they all went the letter state is cleared (MEMV_EVENT_LETTERS_CHANGED).
NTSTATUS StripSystemLetters(VolumeObject* Volume);

// Gives the volume its recorded letters again (the bus saw a letter link of its disk change): in disk mode
// to the partitions in order, then recorded once more; otherwise the volume is published with its letter.
// Recorded letters that are not letters: STATUS_OBJECT_NAME_INVALID, nothing changes.
NTSTATUS ReapplyVolumeLetters(VolumeObject* Volume);

// The private letter of the logon goes, if the volume still has one; the volume stays. TRUE when it went.
BOOLEAN ReleaseLogonLetter(VolumeObject* Volume, ULONGLONG LogonId);

// The per-partition steps of disk mode (DISK_VOLUME_OPERATION, through ForEachDiskVolume). Value of
// AssignLetterCallback: a DiskLetterWalk; DeleteLetterCallback takes none.
struct DiskLetterWalk {
    WCHAR MainLetter;
    const USHORT* AdditionalLetters;
    ULONG Remaining; // letters still to give: the main one and the additional ones
    ULONG Position;
};
NTSTATUS AssignLetterCallback(VolumeObject* Volume, ULONG_PTR Value, ULONG DiskNumber, ULONG PartitionNumber,
                              PDEVICE_OBJECT Device, PCUNICODE_STRING NtName, PCUNICODE_STRING MountName,
                              LONGLONG StartingOffset, LONGLONG Length);
NTSTATUS DeleteLetterCallback(VolumeObject* Volume, ULONG_PTR Value, ULONG DiskNumber, ULONG PartitionNumber,
                              PDEVICE_OBJECT Device, PCUNICODE_STRING NtName, PCUNICODE_STRING MountName,
                              LONGLONG StartingOffset, LONGLONG Length);
