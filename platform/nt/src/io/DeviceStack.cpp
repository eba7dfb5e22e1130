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

namespace {

// The links are read without the stack lock by requests that only look (an unreferenced top), so they are
// read and written whole.
PDEVICE_OBJECT Above(PDEVICE_OBJECT device) { return __atomic_load_n(&device->AttachedDevice, __ATOMIC_ACQUIRE); }

PDEVICE_OBJECT TopOf(PDEVICE_OBJECT device) {
    for (PDEVICE_OBJECT above = Above(device); above; above = Above(device)) device = above;
    return device;
}

} // namespace

// Device stacks.
extern "C" PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) { return TopOf(DeviceObject); }

// Looked up and referenced in one hold of the stack lock: a detach and deletion of the top on another thread
// cannot free it in between.
extern "C" PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard<std::mutex> guard(K().DeviceStackLock);
    PDEVICE_OBJECT top = TopOf(DeviceObject);
    Reference(top);
    return top;
}

extern "C" PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard<std::mutex> guard(K().DeviceStackLock);
    PDEVICE_OBJECT lower = DeviceObject->DeviceObjectExtension->AttachedTo;
    if (lower) Reference(lower);
    return lower;
}

extern "C" PDEVICE_OBJECT IoGetDeviceAttachmentBaseRef(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard<std::mutex> guard(K().DeviceStackLock);
    while (DeviceObject->DeviceObjectExtension->AttachedTo)
        DeviceObject = DeviceObject->DeviceObjectExtension->AttachedTo;
    Reference(DeviceObject);
    return DeviceObject;
}

extern "C" PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
    std::lock_guard<std::mutex> guard(K().DeviceStackLock);
    PDEVICE_OBJECT top = TopOf(TargetDevice);
    if (IsDeletePending(top)) return nullptr;
    SourceDevice->DeviceObjectExtension->AttachedTo = top;
    SourceDevice->StackSize = (CHAR)(top->StackSize + 1);
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    SourceDevice->SectorSize = top->SectorSize;
    Reference(top);
    __atomic_store_n(&top->AttachedDevice, SourceDevice, __ATOMIC_RELEASE);
    return top;
}

extern "C" VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    std::unique_lock<std::mutex> guard(K().DeviceStackLock);
    PDEVICE_OBJECT upper = Above(TargetDevice);
    if (!upper) return;
    upper->DeviceObjectExtension->AttachedTo = nullptr;
    __atomic_store_n(&TargetDevice->AttachedDevice, nullptr, __ATOMIC_RELEASE);
    guard.unlock();
    Dereference(TargetDevice);
}

namespace {

PDEVICE_OBJECT RelatedBase(PFILE_OBJECT FileObject) {
    PDEVICE_OBJECT device = FileObject->DeviceObject;
    if (FileObject->Vpb && FileObject->Vpb->DeviceObject)
        device = FileObject->Vpb->DeviceObject;
    else if (!(FileObjectFlags(FileObject) & FO_DIRECT_DEVICE_OPEN) && device->Vpb && device->Vpb->DeviceObject)
        device = device->Vpb->DeviceObject;
    return device;
}

} // namespace

extern "C" PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT FileObject) { return TopOf(RelatedBase(FileObject)); }

namespace ntos {

PDEVICE_OBJECT ReferenceRelatedDevice(PFILE_OBJECT FileObject) {
    return IoGetAttachedDeviceReference(RelatedBase(FileObject));
}

} // namespace ntos

extern "C" NTSTATUS IoAttachDeviceToDeviceStackSafe(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice,
                                                    PDEVICE_OBJECT* AttachedToDeviceObject) {
    // The device below is known before the attach becomes visible: a request sent down from the new top
    // on another thread already finds it.
    PDEVICE_OBJECT below = IoAttachDeviceToDeviceStack(SourceDevice, TargetDevice);
    *AttachedToDeviceObject = below;
    return below ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}
