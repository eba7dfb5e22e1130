// The mounted test of a device's VPB.
#include "DeviceExtensionHeader.h"
#include "TaggedReference.h"
#include "VolumeControl.h"

BOOLEAN IsFileSystemMounted(PDEVICE_OBJECT Device) {
    if (!Device) return FALSE;
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    PVPB vpb = Device->Vpb;
    PDEVICE_OBJECT fileSystem = (vpb && (vpb->Flags & VPB_MOUNTED)) ? vpb->DeviceObject : nullptr;
    if (fileSystem) ReferenceObjectTagged(fileSystem);
    IoReleaseVpbSpinLock(irql);
    if (!fileSystem) return FALSE;
    // The driver's name is queried without the lock; the second read of the VPB decides.
    BOOLEAN raw = IsRawFileSystemDevice(fileSystem);
    DereferenceObjectTagged(fileSystem);
    BOOLEAN mounted = FALSE;
    IoAcquireVpbSpinLock(&irql);
    vpb = Device->Vpb;
    if (vpb && !(vpb->Flags & VPB_RAW_MOUNT)) {
        mounted = (vpb->Flags & VPB_MOUNTED) ? TRUE : FALSE;
        if (raw && !(vpb->Flags & VPB_REMOVE_PENDING)) mounted = FALSE;
    }
    IoReleaseVpbSpinLock(irql);
    return mounted;
}
