// NTFS compression of a new volume's root folder, which the files and folders made in it then inherit.
#pragma once

#include <wdm.h>

// Whether a volume formatted with the FileSystem word can have its root compressed: NTFS with clusters of at
// most 4 KiB (the formatter's default, or an exponent up to 12), as NTFS compresses nothing on larger ones.
BOOLEAN RootCompressionApplies(ULONG FileSystem);

// Opens the root folder of the file system on the device named DeviceName and sends it
// FSCTL_SET_COMPRESSION with COMPRESSION_FORMAT_DEFAULT; the control's status (the open's when that fails).
NTSTATUS CompressVolumeRoot(PCUNICODE_STRING DeviceName);

struct VolumeObject;
// The same for the root of every partition volume of a disk-mode volume: a partition that refuses it is
// passed over (only the walk's own failure is returned).
NTSTATUS CompressPartitionRoots(VolumeObject* Volume);
