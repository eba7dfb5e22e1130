// Formatting a volume in service: the file system on it is locked out, the store formatted, the old file
// system dismounted so that the new one mounts at the next open.
#pragma once

#include "VolumeObject.h"

// Attempts at the volume lock, and the wait after each failed one: about five seconds in all.
constexpr ULONG FORMAT_LOCK_ATTEMPTS = 10;
constexpr LONGLONG FORMAT_LOCK_RETRY_DELAY = -500 * 10000LL; // 500 ms, relative

// Formats the volume with the FileSystem word and Label (FORMAT_OPTION_* in Options). A FileSystem word no
// formatter takes: STATUS_INVALID_PARAMETER before anything is touched; so is a label, size or layout the
// formatter refuses, with its status (see FormatVolume). A disk-mode volume formats the partition volume of
// Partition (0 as MEMV_ALL_PARTITIONS: the first found), or with MEMV_ALL_PARTITIONS every one in walk
// order, with FORMAT_OPTION_NUMBER_LABELS as "<label> 1", "<label> 2", ... ("Volume" without a label). A
// read-only volume: STATUS_MEDIA_WRITE_PROTECTED. Runs at PASSIVE_LEVEL in the requesting thread, never on the volume's
// worker, which serves the requests it sends.
NTSTATUS FormatVolumeByHandle(VolumeObject* Volume, ULONG Partition, ULONG Options, ULONG FileSystem, PCSTR Label);

// "<Label> <Number>", or "Volume <Number>" without a label (NULL or empty), cut to fit NUMBERED_LABEL_LENGTH with its NUL.
constexpr ULONG NUMBERED_LABEL_LENGTH = 64;
VOID BuildNumberedLabel(PCSTR Label, ULONG Number, PCHAR Out);

// Formats [Offset, Offset + Length) of the volume's store (Length 0: to the end) behind Device, a
// partition volume, or the volume's own device when Device is NULL. What the formatter would refuse
// (CheckStoreFormat) is refused first, with nothing locked, written or dismounted. The volume lock is
// taken next, through an open of the device by name, at most FORMAT_LOCK_ATTEMPTS times
// FORMAT_LOCK_RETRY_DELAY apart; while other opens keep it away the request ends with
// STATUS_INVALID_DEVICE_STATE, and nothing has been written. Under the lock: the range is zero-filled and
// formatted, and the file system mounted on the device is dismounted (also when the formatter failed);
// then the handle closes with the lock. NTFS whose clusters allow it gets a compressed root with
// FORMAT_OPTION_COMPRESS, whose outcome is not reported.
NTSTATUS FormatVolume(VolumeObject* Volume, PDEVICE_OBJECT Device, ULONG Options, ULONG FileSystem, PCSTR Label,
                      ULONGLONG Offset, ULONGLONG Length);
