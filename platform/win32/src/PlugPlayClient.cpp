// Requests to "\Device\PlugPlayControl" over NtCreateFile and NtDeviceIoControlFile.
#include "PlugPlayClient.h"

#include <cstring>

namespace win32 {
namespace plugplay {
namespace {

// Bits 14–15 of an IOCTL code are its required access. Write access is asked for only when the
// code needs FILE_WRITE_ACCESS.
bool Changes(ULONG code) { return ((code >> 14) & FILE_WRITE_ACCESS) != 0; }

NTSTATUS Open(bool write, HANDLE* handle) {
    std::u16string name = PLUGPLAY_CONTROL_DEVICE_NAME;
    UNICODE_STRING counted = Counted(name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &counted, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    ACCESS_MASK access = GENERIC_READ | SYNCHRONIZE | (write ? GENERIC_WRITE : 0);
    // Synchronous, non-alertable I/O makes NtDeviceIoControlFile complete before it returns, so
    // iosb is filled when Send reads it.
    return NtCreateFile(handle, access, &attributes, &iosb, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                        FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
}

} // namespace

NTSTATUS Send(ULONG code, const void* input, size_t inputLength, std::vector<UCHAR>* reply, size_t replyLength) {
    HANDLE device = nullptr;
    NTSTATUS status = Open(Changes(code), &device);
    if (!NT_SUCCESS(status)) return status;
    std::vector<UCHAR> in(static_cast<const UCHAR*>(input), static_cast<const UCHAR*>(input) + inputLength);
    for (;;) {
        // The reply is reset on each attempt and grows by four each time: 4096, 16 KiB, 64 KiB and
        // so on, up to 16 MiB. At 16 MiB the test fails, and the overflow status is returned as it
        // is.
        reply->assign(replyLength, 0);
        IO_STATUS_BLOCK iosb{};
        status = NtDeviceIoControlFile(device, nullptr, nullptr, nullptr, &iosb, code, in.data(), (ULONG)in.size(),
                                       reply->data(), (ULONG)reply->size());
        if (status == STATUS_BUFFER_OVERFLOW && replyLength < (16u << 20)) {
            replyLength *= 4;
            continue;
        }
        // A warning such as the final STATUS_BUFFER_OVERFLOW keeps the bytes the device reported,
        // capped at the buffer size; an error keeps none.
        reply->resize(NT_ERROR(status) ? 0 : std::min<size_t>(iosb.Information, reply->size()));
        break;
    }
    // Every request opens and closes its own handle, including when the request fails.
    NtClose(device);
    return status;
}

NTSTATUS DeviceList(const GUID* classGuid, bool presentOnly, std::vector<std::u16string>* paths) {
    // With Flags zero, the query covers all classes and includes devices that are not present.
    PLUGPLAY_DEVICE_LIST_QUERY query{};
    if (classGuid) {
        query.Flags = PLUGPLAY_LIST_CLASS;
        query.ClassGuid = *classGuid;
    }
    if (presentOnly) query.Flags |= PLUGPLAY_LIST_PRESENT;
    std::vector<UCHAR> reply;
    NTSTATUS status = Send(IOCTL_PLUGPLAY_GET_DEVICE_LIST, query, &reply);
    if (!NT_SUCCESS(status)) return status;
    // The reply is a ULONG, which is skipped and not used, followed by UTF-16 text; an odd
    // trailing byte is lost by the division by 2.
    if (reply.size() < sizeof(ULONG)) return STATUS_INTERNAL_ERROR;
    std::u16string list((reply.size() - sizeof(ULONG)) / 2, u'\0');
    std::memcpy(list.data(), reply.data() + sizeof(ULONG), list.size() * 2);
    paths->clear();
    for (size_t at = 0; at < list.size();) {
        size_t end = list.find(u'\0', at);
        // The list ends at the first empty string or at text that has no zero; an unterminated
        // last name is dropped. For example, "A\0B\0\0" gives A and B.
        if (end == std::u16string::npos || end == at) break;
        paths->push_back(list.substr(at, end - at));
        at = end + 1;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Property(const std::u16string& instancePath, ULONG property, ULONG* type, std::vector<UCHAR>* data) {
    PLUGPLAY_PROPERTY_QUERY query{};
    // A path that is too long, or that contains a zero, fails without opening the device.
    if (!CopyText(query.InstancePath, instancePath)) return STATUS_NO_SUCH_DEVICE;
    query.Property = property;
    std::vector<UCHAR> reply;
    NTSTATUS status = Send(IOCTL_PLUGPLAY_GET_PROPERTY, query, &reply);
    if (!NT_SUCCESS(status)) return status;
    size_t header = FIELD_OFFSET(PLUGPLAY_PROPERTY_DATA, Data);
    if (reply.size() < header) return STATUS_INTERNAL_ERROR;
    PLUGPLAY_PROPERTY_DATA head;
    std::memcpy(&head, reply.data(), header);
    *type = head.Type;
    // Length is capped at the bytes actually received: a Length of 100 with 40 bytes after the
    // header yields 40 bytes.
    data->assign(reply.begin() + header, reply.begin() + header + std::min<size_t>(head.Length, reply.size() - header));
    return STATUS_SUCCESS;
}

std::vector<std::u16string> StringsProperty(const std::u16string& instancePath, ULONG property) {
    ULONG type = 0;
    std::vector<UCHAR> data;
    std::vector<std::u16string> strings;
    // Any failure gives an empty list, just like an unset property. The property type is not
    // checked.
    if (!NT_SUCCESS(Property(instancePath, property, &type, &data))) return strings;
    std::u16string text(data.size() / 2, u'\0');
    std::memcpy(text.data(), data.data(), text.size() * 2);
    for (size_t at = 0; at < text.size();) {
        // Unlike in DeviceList, a last string without a zero is still taken: "A\0B" gives A and B.
        size_t end = std::min(text.find(u'\0', at), text.size());
        if (end == at) break;
        strings.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return strings;
}

bool CopyText(WCHAR* field, size_t units, const std::u16string& text) {
    // The text must be shorter than units to leave room for its zero. With units 4, "abc" fits and
    // "abcd" does not.
    if (text.size() >= units || text.find(u'\0') != std::u16string::npos) return false;
    std::memcpy(field, text.data(), text.size() * 2);
    field[text.size()] = 0;
    return true;
}

} // namespace plugplay
} // namespace win32
