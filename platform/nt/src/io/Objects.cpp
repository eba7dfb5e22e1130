// The I/O manager's objects: the file, device and driver types, driver and device objects, shutdown
// registration, symbolic links to devices and driver object extensions.
#include "Io.h"
#include "Security.h"
#include "VolumeMount.h"

#include <sim/Verifier.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

namespace ntos {
namespace {

// The three I/O object types are created once by InitIoManager and returned by the accessors
// below; they stay null until InitIoManager has run.
POBJECT_TYPE g_FileType, g_DeviceType, g_DriverType;

// Deletion callback of the driver type. It frees each block handed out by
// IoAllocateDriverObjectExtension, then runs the DriverBody destructor by hand, because
// CreateDriverObject built the body with placement new. It does not free the body's storage
// itself.
void DeleteDriver(PVOID body) {
    auto* d = static_cast<DriverBody*>(body);
    for (auto& [id, block] : d->ObjectExtensions) ExFreePoolWithTag(block, 0);
    d->~DriverBody();
}

// Deletion callback of the device type. It frees the VPB that IoCreateDevice gives disk-like
// devices and any security descriptor in the device object extension. It then drops the reference
// IoCreateDevice took on the owning driver, so the driver object stays referenced while any of its
// devices exists.
void DeleteDevice(PVOID body) {
    auto* device = static_cast<PDEVICE_OBJECT>(body);
    if (device->Vpb) ExFreePoolWithTag(device->Vpb, 0);
    if (device->DeviceObjectExtension->SecurityDescriptor)
        ExFreePoolWithTag(device->DeviceObjectExtension->SecurityDescriptor, 0);
    Dereference(device->DriverObject);
}

// The default handler for every major function of a new driver object. It completes the IRP itself
// with STATUS_INVALID_DEVICE_REQUEST and zero information, and also returns that status, so the
// caller sees the failure both in the IRP and in the return value.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

} // namespace

// Hands out the same handler that CreateDriverObject puts in every MajorFunction slot.
PDRIVER_DISPATCH DefaultDispatchRoutine() { return InvalidDeviceRequest; }
POBJECT_TYPE FileType() { return g_FileType; }
POBJECT_TYPE DeviceType() { return g_DeviceType; }
POBJECT_TYPE DriverType() { return g_DriverType; }

// The types are created only on the first call, while g_FileType is still null. Each call
// republishes them through the exported slots.
void InitIoManager(Kernel&) {
    if (!g_FileType) {
        g_FileType = CreateType(u"File", {0x120089, 0x120116, 0x1200A0, 0x1F01FF}, DeleteFile);
        // The file type is the only one given a Close callback besides its delete callback.
        g_FileType->Close = CloseFile;
        g_DeviceType = CreateType(u"Device", {0x120089, 0x120116, 0x1200A0, 0x1F01FF}, DeleteDevice);
        g_DriverType = CreateType(u"Driver", {0x20000, 0x20000, 0x20000, 0x1F01FF}, DeleteDriver);
    }
    *IoFileObjectType = g_FileType;
    *IoDeviceObjectType = g_DeviceType;
    *IoDriverObjectType = g_DriverType;
}

PDRIVER_OBJECT CreateDriverObject(const std::u16string& serviceName) {
    auto* body = static_cast<DriverBody*>(CreateObject(g_DriverType, sizeof(DriverBody)));
    new (body) DriverBody;
    body->ServiceName = serviceName;
    body->RegistryPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + serviceName;
    PDRIVER_OBJECT d = &body->Object;
    d->Type = 4;
    d->Size = sizeof(DRIVER_OBJECT);
    d->DriverExtension = &body->Extension;
    body->Extension.DriverObject = d;
    // ServiceKeyName borrows the body's own ServiceName buffer, so it stays valid only while
    // ServiceName is unchanged. Lengths are in bytes: "disk" gives 8, and MaximumLength equals
    // Length, so no terminator is counted.
    body->Extension.ServiceKeyName.Buffer = body->ServiceName.data();
    body->Extension.ServiceKeyName.Length = (USHORT)(body->ServiceName.size() * sizeof(WCHAR));
    body->Extension.ServiceKeyName.MaximumLength = body->Extension.ServiceKeyName.Length;
    for (auto& f : d->MajorFunction) f = InvalidDeviceRequest;
    std::u16string name = u"\\Driver\\" + serviceName;
    InsertNamedObject(name, body, true);
    return d;
}

} // namespace ntos

using namespace ntos;

namespace {
POBJECT_TYPE g_FileSlot, g_DeviceSlot, g_DriverSlot;
}
extern "C" {
// These C-visible pointers are valid before InitIoManager runs; what they point at is null until
// then.
POBJECT_TYPE* IoFileObjectType = &g_FileSlot;
POBJECT_TYPE* IoDeviceObjectType = &g_DeviceSlot;
POBJECT_TYPE* IoDriverObjectType = &g_DriverSlot;
}

// Devices.
extern "C" NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                                   DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                   PDEVICE_OBJECT* DeviceObject) {
    // One allocation holds DEVICE_OBJECT, then the driver's extension at the next 16-byte
    // boundary, then DEVOBJ_EXTENSION at the 16-byte boundary after the extension. For example,
    // with a 0x150-byte device object and a 20-byte extension, the extension starts at 0x150 and
    // the DEVOBJ_EXTENSION at (0x150+20+15)&~15 = 0x170.
    size_t extensionOffset = (sizeof(DEVICE_OBJECT) + 15) & ~(size_t)15;
    size_t devobjOffset = (extensionOffset + DeviceExtensionSize + 15) & ~(size_t)15;
    auto* device = static_cast<PDEVICE_OBJECT>(CreateObject(g_DeviceType, devobjOffset + sizeof(DEVOBJ_EXTENSION)));
    device->Type = 3;
    // Size counts the device object and the driver's extension, but neither the alignment padding
    // nor the DEVOBJ_EXTENSION.
    device->Size = (USHORT)(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    // DeleteDevice drops this reference.
    Reference(DriverObject);
    // A zero extension size gives a null DeviceExtension rather than a pointer into the padding.
    device->DeviceExtension = DeviceExtensionSize ? (char*)device + extensionOffset : nullptr;
    device->DeviceObjectExtension = reinterpret_cast<PDEVOBJ_EXTENSION>((char*)device + devobjOffset);
    device->DeviceObjectExtension->DeviceObject = device;
    device->DeviceType = DeviceType;
    device->Characteristics = DeviceCharacteristics;
    // BuildControlRequest and BuildFsdRequest allocate IRPs with this many stack locations.
    device->StackSize = 1;
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    // Only disks and CD-ROMs default to 512-byte sectors; virtual disks get a VPB below but a
    // sector size of 0.
    device->SectorSize = (DeviceType == FILE_DEVICE_DISK || DeviceType == FILE_DEVICE_CD_ROM) ? 512 : 0;
    // A synchronization event that starts signaled serves as a mutex: MountVolume and
    // IoDeleteDevice wait on it to enter and set it to leave.
    KeInitializeEvent(&device->DeviceLock, SynchronizationEvent, TRUE);
    // These three types get a zeroed VPB whose RealDevice points back at the device; DeleteDevice
    // frees it.
    if (DeviceType == FILE_DEVICE_DISK || DeviceType == FILE_DEVICE_CD_ROM || DeviceType == FILE_DEVICE_VIRTUAL_DISK) {
        device->Vpb = static_cast<PVPB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(VPB), 0x20627056 /* "Vpb " */));
        std::memset(device->Vpb, 0, sizeof(VPB));
        device->Vpb->Type = 10;
        device->Vpb->Size = sizeof(VPB);
        device->Vpb->RealDevice = device;
    }
    std::u16string name = ToU16(DeviceName);
    if (name.empty() && (DeviceCharacteristics & FILE_AUTOGENERATED_DEVICE_NAME)) {
        char text[24];
        std::snprintf(text, sizeof(text), "\\Device\\%08x", (unsigned)K().NextDeviceNumber.fetch_add(1));
        name.assign(text, text + std::strlen(text));
    }
    if (!name.empty()) {
        NTSTATUS status = InsertNamedObject(name, device, true);
        // On failure the creator's reference is dropped before the device is linked into the
        // driver's list, so the driver never lists a device that was not created.
        if (!NT_SUCCESS(status)) {
            Dereference(device);
            return status;
        }
        device->Flags |= DO_DEVICE_HAS_NAME;
    }
    // DriverBody embeds the DRIVER_OBJECT as its member Object; CONTAINING_RECORD steps back to
    // the body to reach its lock.
    auto* driver = CONTAINING_RECORD(DriverObject, DriverBody, Object);
    {
        std::lock_guard<std::mutex> guard(driver->Lock);
        // New devices are pushed on the head of the driver's singly linked list, so the newest
        // comes first.
        device->NextDevice = DriverObject->DeviceObject;
        DriverObject->DeviceObject = device;
    }
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

extern "C" VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    // The delete-pending mark set below is what exposes a second deletion of the same device.
    if (IsDeletePending(DeviceObject)) {
        sim::Stop(DRIVER_VERIFIER_DETECTED_VIOLATION, (ULONG_PTR)DeviceObject, "device deleted twice");
    }
    // A disk's deletion and its mounts are serialised on its DeviceLock: a mount under way ends first and is
    // dismounted below, and a mount that comes later finds the deletion pending and refuses.
    bool mountable = IsMountableDevice(DeviceObject);
    if (mountable) KeWaitForSingleObject(&DeviceObject->DeviceLock, Executive, KernelMode, FALSE, nullptr);
    MarkDeletePending(DeviceObject);
    if (mountable) KeSetEvent(&DeviceObject->DeviceLock, IO_NO_INCREMENT, FALSE);
    auto* driver = CONTAINING_RECORD(DeviceObject->DriverObject, DriverBody, Object);
    {
        std::lock_guard<std::mutex> guard(driver->Lock);
        // The walk goes by pointer to link, so unlinking the head and unlinking a later entry are
        // the same step. A device that is not found leaves the list unchanged.
        PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject;
        while (*link && *link != DeviceObject) link = &(*link)->NextDevice;
        if (*link) *link = DeviceObject->NextDevice;
    }
    {
        // A device still registered for shutdown is taken off here, and the reference
        // IoRegisterShutdownNotification took is dropped with it.
        std::lock_guard<std::mutex> guard(K().DriverLock);
        auto& list = K().ShutdownDevices;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it == DeviceObject) {
                list.erase(it);
                Dereference(DeviceObject);
                break;
            }
        }
    }
    DeviceInterfacesRemoved(DeviceObject);
    DiskDeviceDeleted(DeviceObject);
    // A device is unlinked from the namespace only when it has a parent there.
    if (HeaderOf(DeviceObject)->Parent) RemoveName(DeviceObject);
    Dereference(DeviceObject); // the creator's reference
}

// Each call lists the device once more and takes one more reference, so two registrations give two
// entries.
extern "C" NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard<std::mutex> guard(K().DriverLock);
    Reference(DeviceObject);
    K().ShutdownDevices.push_back(DeviceObject);
    DeviceObject->Flags |= DO_SHUTDOWN_REGISTERED;
    return STATUS_SUCCESS;
}

// Removes only the first matching entry and its reference; the flag is cleared even if the device
// was not listed.
extern "C" VOID IoUnregisterShutdownNotification(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard<std::mutex> guard(K().DriverLock);
    auto& list = K().ShutdownDevices;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == DeviceObject) {
            list.erase(it);
            Dereference(DeviceObject);
            break;
        }
    }
    DeviceObject->Flags &= ~DO_SHUTDOWN_REGISTERED;
}

// The link stores the target path as text, together with its creation time. The creator's
// reference is dropped whether or not the insertion succeeded.
extern "C" NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    PVOID link = CreateObject(*ObSymbolicLinkObjectType, sizeof(SymbolicLinkBody));
    new (link) SymbolicLinkBody{ToU16(DeviceName), {}};
    KeQuerySystemTime(&static_cast<SymbolicLinkBody*>(link)->CreationTime);
    NTSTATUS status = InsertNamedObject(ToU16(SymbolicLinkName), link, true);
    Dereference(link);
    return status;
}

extern "C" NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    LookupResult found;
    NTSTATUS status = LookupPath(ToU16(SymbolicLinkName), true, found);
    if (!NT_SUCCESS(status)) return status;
    // The call fails when the name resolves to something other than a link, or only a prefix of
    // the name matched.
    if (HeaderOf(found.Object)->Type != *ObSymbolicLinkObjectType || !found.Remaining.empty()) {
        Dereference(found.Object);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // Permanent is cleared before the name is removed; the lookup's reference is dropped last.
    HeaderOf(found.Object)->Permanent = false;
    RemoveName(found.Object);
    Dereference(found.Object);
    return STATUS_SUCCESS;
}

// One zeroed block is allocated per client identification address, and DeleteDriver frees it. A
// repeated address fails with STATUS_OBJECT_NAME_COLLISION and leaves the output null. Checking
// and adding happen under one hold of the driver's lock, so concurrent callers cannot both add the
// same address.
extern "C" NTSTATUS IoAllocateDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress,
                                                    ULONG DriverObjectExtensionSize, PVOID* DriverObjectExtension) {
    auto* driver = CONTAINING_RECORD(DriverObject, DriverBody, Object);
    std::lock_guard<std::mutex> guard(driver->Lock);
    *DriverObjectExtension = nullptr;
    for (auto& [id, block] : driver->ObjectExtensions) {
        if (id == ClientIdentificationAddress) return STATUS_OBJECT_NAME_COLLISION;
    }
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, DriverObjectExtensionSize, 0x78457244 /* "DrEx" */);
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(block, 0, DriverObjectExtensionSize);
    driver->ObjectExtensions.emplace_back(ClientIdentificationAddress, block);
    *DriverObjectExtension = block;
    return STATUS_SUCCESS;
}

// Searches the list under the same lock; returns null for an address that was never allocated.
extern "C" PVOID IoGetDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress) {
    auto* driver = CONTAINING_RECORD(DriverObject, DriverBody, Object);
    std::lock_guard<std::mutex> guard(driver->Lock);
    for (auto& [id, block] : driver->ObjectExtensions) {
        if (id == ClientIdentificationAddress) return block;
    }
    return nullptr;
}
