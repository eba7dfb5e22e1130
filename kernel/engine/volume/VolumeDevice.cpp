// The volume device: creation, access and removal.
#include "VolumeDevice.h"

#include "BusDisk.h"
#include "DeviceExtensionHeader.h"
#include "VolumeLifecycle.h"
#include "VolumeStore.h"

namespace {

constexpr ULONG TAG_ACE_REQUEST = 0x63615656; // "VVac"

// The device's own record behind the extension header; NULL for a device that is no volume device.
VolumeDeviceRecord* RecordOf(PDEVICE_OBJECT Device) {
    // Devices without an extension yield NULL, so every caller here treats such a device as no
    // volume device and touches nothing behind it.
    if (!Device || !Device->DeviceExtension) return nullptr;
    auto* header = static_cast<DeviceExtensionHeader*>(Device->DeviceExtension);
    // The record is accepted only when its recorded size equals sizeof(VolumeDeviceRecord), a
    // record pointer is present and the header is not flagged as a control device's; any one of
    // these failing gives NULL.
    if (header->KindRecordSize != sizeof(VolumeDeviceRecord) || !header->KindRecord ||
        (header->Flags & HEADER_FLAG_CONTROL))
        return nullptr;
    return static_cast<VolumeDeviceRecord*>(header->KindRecord);
}

// Set in every slot of Users once the volume goes: a request counting itself in sees it in the value its own
// add returns, so requests read nothing but their own slot's line.
constexpr LONG64 DEVICE_CUT_OFF = 1ll << 48;

// The slots are read here as the signed counts they hold.
volatile LONG64* UserSlot(VolumeDeviceRecord* Record, ULONG Slot) {
    // The slot index is reduced modulo SPLIT_COUNTER_SLOTS, so any value a caller passes lands in
    // range; EnterVolumeDevice hands its slot back so that the matching leave decrements the same
    // counter it incremented.
    return reinterpret_cast<volatile LONG64*>(&Record->Users.Slots[Slot % SPLIT_COUNTER_SLOTS].Value);
}

// A destruction waiting for the drain rechecks the slots each time the event is set.
VOID LeaveRecord(VolumeDeviceRecord* Record, ULONG Slot) {
    // The add returns the new value, so a result at or above the cut-off means the bit is set and
    // a destruction may be waiting. Example: a slot at (1 << 48) + 2 drops to (1 << 48) + 1, the
    // event is set and the waiter rechecks. Before the cut-off the value stays below 1 << 48 and
    // the event is never touched.
    if (InterlockedAdd64(UserSlot(Record, Slot), -1) >= DEVICE_CUT_OFF)
        KeSetEvent(&Record->Drained, IO_NO_INCREMENT, FALSE);
}

// A slot counts as drained only when it holds exactly DEVICE_CUT_OFF: the bit set and no users
// left in the low bits. A slot at (1 << 48) + 1 keeps the whole record undrained.
BOOLEAN RecordDrained(VolumeDeviceRecord* Record) {
    for (ULONG slot = 0; slot < SPLIT_COUNTER_SLOTS; slot++) {
        if (ReadAcquire64(UserSlot(Record, slot)) != DEVICE_CUT_OFF) return FALSE;
    }
    return TRUE;
}

// Disk mode: the bus takes its child away; the disk device is no longer the volume's.
NTSTATUS RemoveDiskDevice(VolumeObject* Volume) {
    // With no device left there is nothing to take away, so a repeated call succeeds.
    if (!Volume->Device) return STATUS_SUCCESS;
    NTSTATUS status = RemoveBusDisk(Volume);
    // When the bus refuses, Device stays set and the call can be made again.
    if (!NT_SUCCESS(status)) return status;
    KIRQL irql;
    // Device is swapped to NULL under the spin lock so readers holding the lock see either the old
    // device or none. The reference is dropped only after the lock is released.
    KeAcquireSpinLock(&Volume->SpinLock, &irql);
    PDEVICE_OBJECT disk = Volume->Device;
    Volume->Device = nullptr;
    KeReleaseSpinLock(&Volume->SpinLock, irql);
    if (disk) ObDereferenceObject(disk);
    return STATUS_SUCCESS;
}

} // namespace

// The pointer is read atomically by a compare-exchange of NULL for NULL. No user count is taken,
// unlike EnterVolumeDevice, so the volume may be detached as soon as this returns.
VolumeObject* VolumeOfDevice(PDEVICE_OBJECT Device) {
    VolumeDeviceRecord* record = RecordOf(Device);
    return record ? static_cast<VolumeObject*>(InterlockedCompareExchangePointer(&record->Volume, nullptr, nullptr))
                  : nullptr;
}

NTSTATUS EnterVolumeDevice(PDEVICE_OBJECT Device, VolumeObject** Volume, PULONG Slot) {
    *Volume = nullptr;
    *Slot = 0;
    VolumeDeviceRecord* record = RecordOf(Device);
    if (!record) return STATUS_INVALID_PARAMETER;
    *Slot = CurrentSplitCounterSlot();
    // Increment and check are one atomic step. If DetachVolumeDevice has set the bit first, the
    // result is at least 1 << 48 and the request backs out at once through LeaveRecord, which also
    // wakes the waiter. Otherwise its count is visible to RecordDrained.
    if (InterlockedAdd64(UserSlot(record, *Slot), 1) >= DEVICE_CUT_OFF) {
        LeaveRecord(record, *Slot);
        return STATUS_DEVICE_DOES_NOT_EXIST;
    }
    // Counted in before the destruction cut the device off: it waits for this request, and Volume stays set
    // until then.
    *Volume = static_cast<VolumeObject*>(record->Volume);
    // Every success must be paired with one LeaveVolumeDevice call, or DetachVolumeDevice never
    // sees its slot drained.
    return STATUS_SUCCESS;
}

VOID LeaveVolumeDevice(PDEVICE_OBJECT Device, ULONG Slot) {
    // A device that is no volume device is ignored, just as EnterVolumeDevice refuses it.
    if (VolumeDeviceRecord* record = RecordOf(Device)) LeaveRecord(record, Slot);
}

VOID DetachVolumeDevice(VolumeObject* Volume) {
    // HeldDevice is cleared before the wait, so a second call returns at once instead of cutting
    // off and waiting again.
    PDEVICE_OBJECT device = Volume ? Volume->HeldDevice : nullptr;
    if (!device) return;
    Volume->HeldDevice = nullptr;
    VolumeDeviceRecord* record = RecordOf(device);
    // Bit 48 is ORed in, not stored, so the users already counted stay in the low bits. Every
    // request entering afterwards sees the bit in its own add and leaves.
    for (ULONG slot = 0; slot < SPLIT_COUNTER_SLOTS; slot++) InterlockedOr64(UserSlot(record, slot), DEVICE_CUT_OFF);
    while (!RecordDrained(record)) KeWaitForSingleObject(&record->Drained, Executive, KernelMode, FALSE, nullptr);
    // Volume is cleared only after every counted request has left, so a request between enter and
    // leave always sees the volume it was given.
    InterlockedExchangePointer(&record->Volume, nullptr);
    // Drops the reference CreateVolumeDevice took for HeldDevice.
    ObDereferenceObject(device);
}

NTSTATUS AllowAllUsers(PDEVICE_OBJECT Device) {
    SECURITY_DESCRIPTOR descriptor;
    NTSTATUS status = RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    // A present but NULL DACL grants every access to everyone. It is set first, so a failure here
    // returns before any label is applied.
    if (NT_SUCCESS(status)) status = RtlSetDaclSecurityDescriptor(&descriptor, TRUE, nullptr, FALSE);
    if (NT_SUCCESS(status)) status = ObSetSecurityObjectByPointer(Device, DACL_SECURITY_INFORMATION, &descriptor);
    if (!NT_SUCCESS(status)) return status;

    // Systems with integrity levels: a low label, so that low-integrity processes may read and write too.
    RTL_OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    // Systems with major version 5 or lower have no mandatory labels, so only the DACL is set; a
    // failed version query is treated the same way.
    if (!NT_SUCCESS(RtlGetVersion(&version)) || version.dwMajorVersion <= 5) return STATUS_SUCCESS;
    SID_IDENTIFIER_AUTHORITY authority = SECURITY_MANDATORY_LABEL_AUTHORITY;
    ULONG sidBuffer[4];
    auto* lowSid = reinterpret_cast<PSID>(sidBuffer);
    ULONG aclBuffer[8];
    auto* sacl = reinterpret_cast<PACL>(aclBuffer);
    status = RtlInitializeSid(lowSid, &authority, 1);
    if (NT_SUCCESS(status)) {
        *RtlSubAuthoritySid(lowSid, 0) = SECURITY_MANDATORY_LOW_RID;
        status = RtlCreateAcl(sacl, sizeof(aclBuffer), ACL_REVISION);
    }
    if (NT_SUCCESS(status))
        status = RtlAddMandatoryAce(sacl, ACL_REVISION, 0, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP,
                                    SYSTEM_MANDATORY_LABEL_ACE_TYPE, lowSid);
    // The descriptor is initialized again, so the one passed with LABEL_SECURITY_INFORMATION
    // carries only the label SACL.
    if (NT_SUCCESS(status)) status = RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    if (NT_SUCCESS(status)) status = RtlSetSaclSecurityDescriptor(&descriptor, TRUE, sacl, FALSE);
    if (NT_SUCCESS(status)) status = ObSetSecurityObjectByPointer(Device, LABEL_SECURITY_INFORMATION, &descriptor);
    return status;
}

NTSTATUS RestrictToCreator(PDEVICE_OBJECT Device, PSID Creator) {
    if (!Device || !Creator || !RtlValidSid(Creator)) return STATUS_INVALID_PARAMETER;
    // SYSTEM (S-1-5-18) and Administrators (S-1-5-32-544).
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    ULONG systemBuffer[3], adminsBuffer[4];
    auto* system = reinterpret_cast<PSID>(systemBuffer);
    auto* admins = reinterpret_cast<PSID>(adminsBuffer);
    NTSTATUS status = RtlInitializeSid(system, &nt, 1);
    if (NT_SUCCESS(status)) status = RtlInitializeSid(admins, &nt, 2);
    if (!NT_SUCCESS(status)) return status;
    *RtlSubAuthoritySid(system, 0) = SECURITY_LOCAL_SYSTEM_RID;
    *RtlSubAuthoritySid(admins, 0) = SECURITY_BUILTIN_DOMAIN_RID;
    *RtlSubAuthoritySid(admins, 1) = DOMAIN_ALIAS_RID_ADMINS;

    // Exactly three allow entries are added in this order, each with FILE_ALL_ACCESS. A caller
    // matching none of them finds no entry in the DACL and is refused.
    PSID holders[] = {system, admins, Creator};
    ULONG length = sizeof(ACL);
    // The ACL is sized exactly: the header plus, per entry, the ACE up to SidStart and the SID.
    // Example: SYSTEM's SID with one sub-authority is 12 bytes, so its entry is 8 + 12 = 20 bytes.
    for (PSID sid : holders) length += FIELD_OFFSET(ACCESS_ALLOWED_ACE, SidStart) + RtlLengthSid(sid);
    auto* dacl = static_cast<PACL>(PoolAllocateRoutine(length, TAG_ACE_REQUEST, PagedPool));
    if (!dacl) return STATUS_INSUFFICIENT_RESOURCES;
    status = RtlCreateAcl(dacl, length, ACL_REVISION);
    for (PSID sid : holders) {
        // Once a step fails, the later ones are skipped and the first failing status is kept.
        if (NT_SUCCESS(status)) status = RtlAddAccessAllowedAce(dacl, ACL_REVISION, FILE_ALL_ACCESS, sid);
    }
    SECURITY_DESCRIPTOR descriptor;
    if (NT_SUCCESS(status)) status = RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    if (NT_SUCCESS(status)) status = RtlSetDaclSecurityDescriptor(&descriptor, TRUE, dacl, FALSE);
    if (NT_SUCCESS(status)) status = ObSetSecurityObjectByPointer(Device, DACL_SECURITY_INFORMATION, &descriptor);
    // The DACL is freed on every path after the set, success or not.
    PoolFreeRoutine(reinterpret_cast<PVOID*>(&dacl));
    return status;
}

NTSTATUS CreateVolumeDevice(VolumeObject* Volume, ULONG MountFlags) {
    if (!Volume || !Volume->Store) return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = CreateDeviceObject(FILE_DEVICE_DISK, DO_DIRECT_IO, FILE_AUTOGENERATED_DEVICE_NAME, &device);
    if (!NT_SUCCESS(status)) return status;
    // On failure this falls through to the IoDeleteDevice below, with the volume's fields
    // untouched.
    status = InitDeviceExtensionHeader(device, nullptr, sizeof(VolumeDeviceRecord), 0);
    if (NT_SUCCESS(status)) {
        VolumeDeviceRecord* record = RecordOf(device);
        record->Volume = Volume;
        // All slots start at zero, with no users and no cut-off bit, so EnterVolumeDevice succeeds
        // until DetachVolumeDevice runs.
        RtlZeroMemory(&record->Users, sizeof(record->Users));
        KeInitializeEvent(&record->Drained, SynchronizationEvent, FALSE);
        LONG flags = ReadVolumeFlags(Volume);
        if (flags & VOLUME_FLAG_READ_ONLY) device->Characteristics |= FILE_READ_ONLY_DEVICE;
        if (flags & VOLUME_FLAG_REMOVABLE) device->Characteristics |= FILE_REMOVABLE_MEDIA;
        device->SectorSize = Volume->Store->StoreSectorSize;
        PDEVICE_OBJECT imageDevice =
            Volume->Store->ImageFileObject ? Volume->Store->ImageFileObject->DeviceObject : nullptr;
        // The alignment is copied from the image file's device; it is 1 when the store has no
        // image file object.
        device->AlignmentRequirement = imageDevice ? imageDevice->AlignmentRequirement : 1;
        status =
            (MountFlags & MEMV_MOUNT_ALL_USERS) ? AllowAllUsers(device) : RestrictToCreator(device, Volume->CreatorSid);
    }
    // The shutdown notification is registered only when the device does not already carry
    // DO_SHUTDOWN_REGISTERED.
    if (NT_SUCCESS(status) && !(device->Flags & DO_SHUTDOWN_REGISTERED))
        status = IoRegisterShutdownNotification(device);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    // The extra reference belongs to HeldDevice and is dropped by DetachVolumeDevice. Device
    // points to the same object.
    ObReferenceObject(device);
    Volume->HeldDevice = device;
    Volume->Device = device;
    return STATUS_SUCCESS;
}

NTSTATUS RemoveVolumeDevice(VolumeObject* Volume) {
    if (!Volume) return STATUS_INVALID_PARAMETER;
    // In disk mode the bus owns the device, so removal goes through RemoveDiskDevice instead of
    // detaching and deleting here.
    if (VolumeHasFlags(Volume, VOLUME_FLAG_DISK_MODE)) return RemoveDiskDevice(Volume);
    // Device is cleared under the spin lock first: lookups by device read it under the same lock.
    KIRQL irql;
    KeAcquireSpinLock(&Volume->SpinLock, &irql);
    PDEVICE_OBJECT device = Volume->Device;
    Volume->Device = nullptr;
    KeReleaseSpinLock(&Volume->SpinLock, irql);
    // An already removed device counts as success, so repeated calls succeed.
    if (!device) return STATUS_SUCCESS;
    // The lower device returned here carries a reference, which is released once it is detached.
    PDEVICE_OBJECT lower = IoGetLowerDeviceObject(device);
    if (lower) {
        IoDetachDevice(lower);
        ObDereferenceObject(lower);
    }
    // Deleting does not free the object while HeldDevice's reference remains; DetachVolumeDevice
    // drops that reference later.
    IoDeleteDevice(device);
    return STATUS_SUCCESS;
}
