// The unique id a volume answers to the mount manager: it depends only on the volume's letter, so the same
// letter always gives the same id, across volumes and boots.
#pragma once

#include "VolumeObject.h"

// SHA-512 of (SHA-512 of the letter's global link name "\DosDevices\X:" as UTF-16 without terminator,
// followed by ControlNameDigest), in the support library's byte order.
NTSTATUS ComputeLetterUniqueId(WCHAR Letter, UCHAR UniqueId[VOLUME_UNIQUE_ID_LENGTH]);

// Gives the volume the MountName and UniqueId of the letter; the old name is freed. Both are swapped under
// the volume's spin lock, which the answers to the mount manager's queries read them under.
NTSTATUS SetVolumeMountIdentity(VolumeObject* Volume, WCHAR Letter);
