// The disk geometry a volume reports.
#pragma once

#include <ntdddisk.h>

// 255 tracks per cylinder, 63 sectors per track; cylinders from the length (integer division).
DISK_GEOMETRY VolumeGeometry(ULONGLONG Length, USHORT SectorSize, BOOLEAN Removable);
