// The disk geometry of a volume.
#include "VolumeGeometry.h"

// Sectors are divided by 16065 per cylinder, truncated: 1 GiB at 512-byte sectors is 2097152
// sectors, giving 130 cylinders; sector size 0 yields 0.
DISK_GEOMETRY VolumeGeometry(ULONGLONG Length, USHORT SectorSize, BOOLEAN Removable) {
    DISK_GEOMETRY geometry{};
    geometry.Cylinders.QuadPart = SectorSize ? static_cast<LONGLONG>(Length / SectorSize / (255 * 63)) : 0;
    geometry.MediaType = Removable ? RemovableMedia : FixedMedia;
    geometry.TracksPerCylinder = 255;
    geometry.SectorsPerTrack = 63;
    geometry.BytesPerSector = SectorSize;
    return geometry;
}
