// Looking up a device by its NT name.
#include "DeviceExtensionHeader.h"
#include "TaggedReference.h"

#include <nt/dosname.h>

namespace {
bool IsFileSystemType(DEVICE_TYPE type) {
    return type == 0x03 || type == FILE_DEVICE_DISK_FILE_SYSTEM || type == FILE_DEVICE_FILE_SYSTEM || type == 0x20 ||
           type == 0x35;
}
} // namespace

// Returns the bottom device of the named stack, or the disk behind it when the bottom is a file
// system. The caller releases the reference on the returned device.
NTSTATUS GetDeviceObjectByName(PCUNICODE_STRING Name, PDEVICE_OBJECT* Device) {
    PAGED_CODE();
    if (!Name || !Device) return STATUS_INVALID_PARAMETER;
    PFILE_OBJECT file;
    PDEVICE_OBJECT top;
    NTSTATUS status = IoGetDeviceObjectPointer(const_cast<PUNICODE_STRING>(Name), FILE_READ_ATTRIBUTES, &file, &top);
    if (!NT_SUCCESS(status)) return status;
    PDEVICE_OBJECT bottom = top;
    // The extra reference lets the loop drop each level the same way, because
    // IoGetLowerDeviceObject returns a referenced object.
    ObReferenceObject(bottom);
    for (PDEVICE_OBJECT next = IoGetLowerDeviceObject(bottom); next; next = IoGetLowerDeviceObject(bottom)) {
        ObDereferenceObject(bottom);
        bottom = next;
    }
    status = STATUS_SUCCESS;
    // When no disk is found, the status becomes an error and *Device is not written.
    if (IsFileSystemType(bottom->DeviceType)) {
        PDEVICE_OBJECT disk = nullptr;
        if (!NT_SUCCESS(IoGetDiskDeviceObject(bottom, &disk)) || !disk) status = STATUS_INVALID_DEVICE_STATE;
        ObDereferenceObject(bottom);
        bottom = disk;
    }
    // Only the file object's reference is dropped; the returned device keeps its own.
    DereferenceObjectTagged(file);
    if (NT_SUCCESS(status)) *Device = bottom;
    return status;
}
