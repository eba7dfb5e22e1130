// A volume device for tests of the mount manager: a FILE_DEVICE_DISK device of an already loaded driver that
// answers the mount manager's IOCTL_MOUNTDEV_ queries with the unique id, name and suggested link the test
// gives it, and keeps the links it is told about.
#pragma once

#include <mountdev.h>
#include <wdm.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// Dispatch is static and finds its FakeVolume through the pointer stored in the device extension,
// so the object must outlive its device; the destructor ensures this by deleting the device. The
// lists of links are guarded by m_Lock because the test reads them while requests may arrive.
class FakeVolume {
public:
    std::vector<uint8_t> UniqueId;
    std::u16string SuggestedLink; // empty: the device suggests none (STATUS_OBJECT_NAME_NOT_FOUND)
    // Sent as the first byte of the suggested-link answer.
    bool UseOnlyIfThereAreNoOtherLinks = false;
    // Counts IRP_MJ_CREATE requests.
    std::atomic<int> Opens{0};

    // Creates the named device; the driver's create, close and device-control entries become the fake
    // volumes'.
    NTSTATUS Create(PDRIVER_OBJECT driver, const std::u16string& name, std::vector<uint8_t> uniqueId,
                    std::u16string suggestedLink = {}) {
        // Every device of the driver shares these entry points; Dispatch tells the volumes apart
        // by their device extensions.
        for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL})
            driver->MajorFunction[major] = Dispatch;
        m_Name = name;
        UniqueId = std::move(uniqueId);
        SuggestedLink = std::move(suggestedLink);
        // The lengths are in bytes, two per char16_t. The buffer points into m_Name, so m_Name
        // must not change while the device exists.
        UNICODE_STRING text{(USHORT)(m_Name.size() * 2), (USHORT)(m_Name.size() * 2), m_Name.data()};
        // The extension is sized to hold one pointer back to this object.
        NTSTATUS status = IoCreateDevice(driver, sizeof(FakeVolume*), &text, FILE_DEVICE_DISK, 0, FALSE, &m_Device);
        if (!NT_SUCCESS(status)) return status;
        *static_cast<FakeVolume**>(m_Device->DeviceExtension) = this;
        m_Device->Flags &= ~DO_DEVICE_INITIALIZING;
        return STATUS_SUCCESS;
    }
    // Can be called more than once; a second call finds m_Device null and does nothing.
    void Delete() {
        if (m_Device) IoDeleteDevice(m_Device);
        m_Device = nullptr;
    }
    ~FakeVolume() { Delete(); }
    const std::u16string& Name() const { return m_Name; }

    // The links of IOCTL_MOUNTDEV_LINK_CREATED (and _DELETED) received, in order.
    std::vector<std::u16string> Created() {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Created;
    }
    std::vector<std::u16string> Deleted() {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Deleted;
    }

private:
    // Sets the status and byte count, completes the IRP, and returns the status so dispatch can
    // return it in the same statement.
    static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }

    // A header holding a USHORT length at lengthOffset, then the data: with room for the header only, the
    // header and STATUS_BUFFER_OVERFLOW, as a volume answers.
    static NTSTATUS Sized(PIRP irp, ULONG out, ULONG header, ULONG lengthOffset, const void* data, USHORT length,
                          UCHAR firstByte = 0) {
        auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        if (out < header) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        std::memset(buffer, 0, header);
        // For the suggested link this byte is the leading flag of MOUNTDEV_SUGGESTED_LINK_NAME.
        // The other queries pass 0, and their length field at offset 0 then overwrites this byte.
        buffer[0] = firstByte;
        std::memcpy(buffer + lengthOffset, &length, sizeof(length));
        if (out < header + length) return Complete(irp, STATUS_BUFFER_OVERFLOW, header);
        std::memcpy(buffer + header, data, length);
        return Complete(irp, STATUS_SUCCESS, header + length);
    }

    // Counts opens, then completes create, cleanup and close with success. Device controls are
    // answered from the fields the test set, or recorded when they report a created or deleted
    // link.
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
        FakeVolume* self = *static_cast<FakeVolume**>(device->DeviceExtension);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        if (stack->MajorFunction == IRP_MJ_CREATE) self->Opens++;
        if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) return Complete(irp, STATUS_SUCCESS, 0);
        ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
        ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
        auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_MOUNTDEV_QUERY_UNIQUE_ID:
            // The length field is the first member, so its offset is 0.
            return Sized(irp, out, FIELD_OFFSET(MOUNTDEV_UNIQUE_ID, UniqueId), 0, self->UniqueId.data(),
                         (USHORT)self->UniqueId.size());
        case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME:
            return Sized(irp, out, FIELD_OFFSET(MOUNTDEV_NAME, Name), 0, self->m_Name.data(),
                         (USHORT)(self->m_Name.size() * 2));
        case IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME:
            if (self->SuggestedLink.empty()) return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND, 0);
            return Sized(irp, out, FIELD_OFFSET(MOUNTDEV_SUGGESTED_LINK_NAME, Name),
                         FIELD_OFFSET(MOUNTDEV_SUGGESTED_LINK_NAME, NameLength), self->SuggestedLink.data(),
                         (USHORT)(self->SuggestedLink.size() * 2), self->UseOnlyIfThereAreNoOtherLinks);
        case IOCTL_MOUNTDEV_LINK_CREATED:
        case IOCTL_MOUNTDEV_LINK_DELETED: {
            USHORT length = 0;
            // Checks twice: first that the length field can be read, then that the whole name it
            // announces fits in the input, before anything is copied.
            if (in < FIELD_OFFSET(MOUNTDEV_NAME, Name)) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
            std::memcpy(&length, buffer, sizeof(length));
            if (in < FIELD_OFFSET(MOUNTDEV_NAME, Name) + (ULONG)length)
                return Complete(irp, STATUS_INVALID_PARAMETER, 0);
            // The length is in bytes; an odd length drops the last byte.
            std::u16string link(length / 2, u'\0');
            std::memcpy(link.data(), buffer + FIELD_OFFSET(MOUNTDEV_NAME, Name), link.size() * 2);
            std::lock_guard<std::mutex> guard(self->m_Lock);
            bool created = stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_MOUNTDEV_LINK_CREATED;
            (created ? self->m_Created : self->m_Deleted).push_back(link);
            return Complete(irp, STATUS_SUCCESS, 0);
        }
        default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        }
    }

    std::u16string m_Name;
    PDEVICE_OBJECT m_Device = nullptr;
    std::mutex m_Lock;
    std::vector<std::u16string> m_Created, m_Deleted;
};
