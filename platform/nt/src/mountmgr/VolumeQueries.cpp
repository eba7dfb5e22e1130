// The mount manager's requests to volumes: opened by name, as a direct device open that mounts no file
// system, and asked with synchronous buffered device controls.
#include "VolumeQueries.h"

#include "Io.h"

#include <mountdev.h>

#include <cstring>

namespace ntos::mountmgr {
namespace {

// An open of the device; closed (the file object dereferenced) with it.
class OpenVolume {
public:
    // IoGetDeviceObjectPointer returns a referenced file object and the device. The status is
    // kept, and callers check Status() before sending anything.
    explicit OpenVolume(std::u16string_view name) {
        std::u16string text(name);
        UNICODE_STRING counted{(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), text.data()};
        m_Status = IoGetDeviceObjectPointer(&counted, FILE_READ_ATTRIBUTES, &m_File, &m_Device);
    }
    ~OpenVolume() {
        // Only a successful open holds a file reference to drop.
        if (NT_SUCCESS(m_Status)) ObDereferenceObject(m_File);
    }
    // A copy would dereference the same file object a second time.
    OpenVolume(const OpenVolume&) = delete;
    OpenVolume& operator=(const OpenVolume&) = delete;
    NTSTATUS Status() const { return m_Status; }

    // Builds a synchronous buffered IRP that signals the local event on completion. It waits only
    // when the driver returns STATUS_PENDING, and then takes the final status from the I/O status
    // block. information receives the byte count the driver set, even on failure.
    NTSTATUS Control(ULONG code, const void* input, ULONG inputLength, std::vector<uint8_t>* output,
                     ULONG_PTR* information) {
        KEVENT event;
        IO_STATUS_BLOCK iosb{};
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(code, m_Device, const_cast<void*>(input), inputLength,
                                                 output ? output->data() : nullptr, output ? (ULONG)output->size() : 0,
                                                 FALSE, &event, &iosb);
        if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
        // The next stack location is the one the called driver reads. Setting FileObject there
        // lets the volume see this open.
        IoGetNextIrpStackLocation(irp)->FileObject = m_File;
        NTSTATUS status = IoCallDriver(m_Device, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        if (information) *information = iosb.Information;
        return status;
    }

    // A variable answer whose USHORT length is at lengthOffset and whose data follows a header of
    // headerSize bytes: asked with room for a usual answer, then once more with the room it reports.
    NTSTATUS Variable(ULONG code, ULONG headerSize, ULONG lengthOffset, std::vector<uint8_t>* answer) {
        // The first request allows 512 bytes after the header.
        answer->assign(headerSize + 512, 0);
        ULONG_PTR information = 0;
        NTSTATUS status = Control(code, nullptr, 0, answer, &information);
        // A retry happens only if the driver filled in at least the length field, so the reported
        // length can be read. For example, a header of 4 with the length at 0 and a reported 600
        // gives a 604-byte buffer for the second request.
        if (status == STATUS_BUFFER_OVERFLOW && information >= lengthOffset + sizeof(USHORT)) {
            answer->assign(headerSize + LengthIn(*answer, lengthOffset), 0);
            status = Control(code, nullptr, 0, answer, &information);
        }
        if (!NT_SUCCESS(status)) return status;
        // Rejects an answer shorter than its header, or one whose stated length runs past the
        // bytes returned. Callers can then copy the header plus that length.
        if (information < headerSize || headerSize + LengthIn(*answer, lengthOffset) > information)
            return STATUS_INVALID_DEVICE_STATE;
        return status;
    }

    static USHORT LengthIn(const std::vector<uint8_t>& answer, ULONG offset) {
        USHORT length;
        std::memcpy(&length, answer.data() + offset, sizeof(length));
        return length;
    }

private:
    NTSTATUS m_Status;
    PFILE_OBJECT m_File = nullptr;
    PDEVICE_OBJECT m_Device = nullptr;
};

std::u16string NameIn(const std::vector<uint8_t>& answer, ULONG headerSize, USHORT length) {
    // length is in bytes. An odd trailing byte is dropped.
    std::u16string name(length / 2, u'\0');
    std::memcpy(name.data(), answer.data() + headerSize, name.size() * 2);
    return name;
}

} // namespace

NTSTATUS QueryVolumeIdentity(std::u16string_view name, bool withSuggestion, VolumeIdentity* identity) {
    // One open serves every request. The unique id and the device name both carry their USHORT
    // length at offset 0.
    OpenVolume volume(name);
    if (!NT_SUCCESS(volume.Status())) return volume.Status();
    std::vector<uint8_t> answer;
    constexpr ULONG idHeader = FIELD_OFFSET(MOUNTDEV_UNIQUE_ID, UniqueId);
    NTSTATUS status = volume.Variable(IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, idHeader, 0, &answer);
    if (!NT_SUCCESS(status)) return status;
    USHORT idLength = OpenVolume::LengthIn(answer, 0);
    // The id is copied straight from the answer. Variable has checked that header plus length fits
    // in what was returned.
    identity->UniqueId.assign(answer.begin() + idHeader, answer.begin() + idHeader + idLength);

    constexpr ULONG nameHeader = FIELD_OFFSET(MOUNTDEV_NAME, Name);
    // The answer buffer is reused, and Variable resizes it for the new request.
    status = volume.Variable(IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, nameHeader, 0, &answer);
    if (!NT_SUCCESS(status)) return status;
    identity->DeviceName = NameIn(answer, nameHeader, OpenVolume::LengthIn(answer, 0));
    if (identity->UniqueId.empty() || identity->DeviceName.empty()) return STATUS_INVALID_DEVICE_STATE;

    identity->HasSuggestion = false;
    if (!withSuggestion) return STATUS_SUCCESS;
    constexpr ULONG linkHeader = FIELD_OFFSET(MOUNTDEV_SUGGESTED_LINK_NAME, Name);
    constexpr ULONG linkLength = FIELD_OFFSET(MOUNTDEV_SUGGESTED_LINK_NAME, NameLength);
    // A failed suggestion leaves HasSuggestion false, and the call still returns success.
    if (NT_SUCCESS(volume.Variable(IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, linkHeader, linkLength, &answer))) {
        identity->SuggestedLink = NameIn(answer, linkHeader, OpenVolume::LengthIn(answer, linkLength));
        // The first byte of MOUNTDEV_SUGGESTED_LINK_NAME is its UseOnlyIfThereAreNoOtherLinks
        // BOOLEAN.
        identity->UseOnlyIfThereAreNoOtherLinks = answer[0] != 0;
        identity->HasSuggestion = !identity->SuggestedLink.empty();
    }
    return STATUS_SUCCESS;
}

void TellVolumeAboutLink(std::u16string_view deviceName, ULONG code, std::u16string_view link) {
    OpenVolume volume(deviceName);
    if (!NT_SUCCESS(volume.Status())) return;
    constexpr ULONG header = FIELD_OFFSET(MOUNTDEV_NAME, Name);
    // Lays out a MOUNTDEV_NAME: the USHORT byte length at the front, the name after the header.
    // For example, a 14-character link gives length 28.
    std::vector<uint8_t> input(header + link.size() * 2);
    USHORT length = (USHORT)(link.size() * 2);
    std::memcpy(input.data(), &length, sizeof(length));
    std::memcpy(input.data() + header, link.data(), length);
    // The result of the control is ignored.
    volume.Control(code, input.data(), (ULONG)input.size(), nullptr, nullptr);
}

} // namespace ntos::mountmgr
