// Mounting file systems on disks: the I/O manager's side (the VPB lock, registered file systems, the mount
// on first open) and the disk file systems' stand-in that answers it.
#pragma once

#include "Io.h"

namespace ntos {

// Rights an open of a device may ask without mounting anything: such an open goes to the device itself.
constexpr ACCESS_MASK kDirectOpenAccess =
    SYNCHRONIZE | FILE_READ_ATTRIBUTES | READ_CONTROL | ACCESS_SYSTEM_SECURITY | WRITE_OWNER | WRITE_DAC;

// TRUE for a device on which file systems mount (a disk with a VPB).
bool IsMountableDevice(PDEVICE_OBJECT device);
// The file-system volume device mounted on the device's VPB, or null. It comes referenced and counted in its
// ReferenceCount as an open on its way (both taken under the VPB lock, where a dismount clears the VPB): the
// opener drops both once its create is answered.
PDEVICE_OBJECT TakeMountedVolume(PDEVICE_OBJECT device);
// Mounts a file system on the device's VPB when none is mounted, asking the registered file systems in turn,
// and takes the mounted volume as TakeMountedVolume does (in the same hold of the VPB lock that marks a new
// mount, so no dismount falls between); STATUS_UNRECOGNIZED_VOLUME when none takes it. Mounts of one device
// are serialised on its DeviceLock.
NTSTATUS MountVolume(PDEVICE_OBJECT device, PDEVICE_OBJECT* volume);
// TRUE when the file-system volume device belongs to a registered file system: it then serves opens of the
// volume itself. The caller holds a reference on the device.
bool IsRegisteredFileSystemVolume(PDEVICE_OBJECT volume);

// Boot and power-off of the disk file systems (FAT, exFAT, NTFS and RAW).
void InitDiskFileSystems(Kernel& k);
void StopDiskFileSystems(Kernel& k);
// A disk device is being deleted: a file system mounted on it is dismounted.
void DiskDeviceDeleted(PDEVICE_OBJECT device);

} // namespace ntos
