// Device stacks: attaching and detaching devices, the top, the next lower and the base of a stack.
#include "Io.h"
#include "Security.h"
#include "VolumeMount.h"

#include <sim/Verifier.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

using namespace ntos;

// Device stacks.
extern "C" PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
    while (DeviceObject->AttachedDevice) DeviceObject = DeviceObject->AttachedDevice;
    return DeviceObject;
}

extern "C" PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT top = IoGetAttachedDevice(DeviceObject);
    Reference(top);
    return top;
}

extern "C" PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT lower = DeviceObject->DeviceObjectExtension->AttachedTo;
    if (lower) Reference(lower);
    return lower;
}

extern "C" PDEVICE_OBJECT IoGetDeviceAttachmentBaseRef(PDEVICE_OBJECT DeviceObject) {
    while (DeviceObject->DeviceObjectExtension->AttachedTo)
        DeviceObject = DeviceObject->DeviceObjectExtension->AttachedTo;
    Reference(DeviceObject);
    return DeviceObject;
}

extern "C" PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
    PDEVICE_OBJECT top = IoGetAttachedDevice(TargetDevice);
    if (IsDeletePending(top)) return nullptr;
    top->AttachedDevice = SourceDevice;
    SourceDevice->DeviceObjectExtension->AttachedTo = top;
    SourceDevice->StackSize = (CHAR)(top->StackSize + 1);
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    SourceDevice->SectorSize = top->SectorSize;
    Reference(top);
    return top;
}

extern "C" VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    PDEVICE_OBJECT upper = TargetDevice->AttachedDevice;
    if (!upper) return;
    upper->DeviceObjectExtension->AttachedTo = nullptr;
    TargetDevice->AttachedDevice = nullptr;
    Dereference(TargetDevice);
}

extern "C" PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT FileObject) {
    PDEVICE_OBJECT device = FileObject->DeviceObject;
    if (FileObject->Vpb && FileObject->Vpb->DeviceObject)
        device = FileObject->Vpb->DeviceObject;
    else if (!(FileObject->Flags & FO_DIRECT_DEVICE_OPEN) && device->Vpb && device->Vpb->DeviceObject)
        device = device->Vpb->DeviceObject;
    return IoGetAttachedDevice(device);
}

extern "C" NTSTATUS IoAttachDeviceToDeviceStackSafe(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice,
                                                    PDEVICE_OBJECT* AttachedToDeviceObject) {
    // The device below is known before the attach becomes visible: a request sent down from the new top
    // on another thread already finds it.
    PDEVICE_OBJECT below = IoAttachDeviceToDeviceStack(SourceDevice, TargetDevice);
    *AttachedToDeviceObject = below;
    return below ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}
