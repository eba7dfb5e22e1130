// The label of a FAT, exFAT or NTFS volume, read from the disk: FAT's volume-label entry in the root
// directory, exFAT's label entry, NTFS's $VOLUME_NAME in $Volume.
#pragma once

#include "BootSector.h"
#include "DiskAccess.h"

#include <string>

namespace ntos {

// An empty label when the volume has none.
NTSTATUS ReadVolumeLabel(const DiskAccess& disk, const BootSectorFacts& facts, std::u16string* label);

} // namespace ntos
