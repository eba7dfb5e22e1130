/*
 * Holds an open handle on the engine's device and sends typed requests over it. The constructor
 * keeps the open status instead of failing, and the destructor closes only a handle that was
 * opened. A caller therefore checks OpenStatus before using the client. Every request funnels into
 * the raw Send, either from a fixed record or from a byte vector built by the request helpers.
 * Volumes and String use a two-step exchange: they first ask for the size with no buffer, then
 * fetch into a buffer of that size.
 */
#include "EngineClient.h"

#include "DeviceCalls.h"
#include "EngineRequests.h"

#include <cstring>

namespace engineclient {

EngineClient::EngineClient(const std::u16string& name) {
    OpenStatus = OpenDevice(name, GENERIC_READ | GENERIC_WRITE, &Handle, &OpenInformation);
}

EngineClient::~EngineClient() {
    // The handle is closed only after a successful open, since a failed open leaves nothing to
    // close.
    if (NT_SUCCESS(OpenStatus)) NtClose(Handle);
}

NTSTATUS EngineClient::Send(ULONG code, const void* input, ULONG inputLength, void* output, ULONG outputLength,
                            ULONG_PTR* returned) {
    return DeviceControl(Handle, code, input, inputLength, output, outputLength, returned);
}

NTSTATUS EngineClient::Send(ULONG code, const std::vector<uint8_t>& input, void* output, ULONG outputLength,
                            ULONG_PTR* returned) {
    // An empty vector is sent as a null input of length zero, not as the data pointer of an empty
    // vector.
    return Send(code, input.empty() ? nullptr : input.data(), (ULONG)input.size(), output, outputLength, returned);
}

NTSTATUS EngineClient::Mount(ULONG code, const std::vector<uint8_t>& input, MountResult* result, ULONG_PTR* returned) {
    // The output buffer is always one whole MountResult.
    return Send(code, input, result, sizeof(*result), returned);
}

NTSTATUS EngineClient::CreateVolume(const std::vector<uint8_t>& input, MountResult* result, ULONG_PTR* returned) {
    return Mount(IOCTL_MEMV_CREATE_MEMORY_VOLUME, input, result, returned);
}

NTSTATUS EngineClient::Unmount(uint64_t volume, bool force, bool wipe) {
    // Force and wipe go to the engine as single bytes, 0 or 1.
    UnmountRequest request{volume, (uint8_t)force, (uint8_t)wipe};
    return Send(IOCTL_MEMV_UNMOUNT, &request, sizeof(request), nullptr, 0);
}

NTSTATUS EngineClient::SaveImage(uint64_t volume, uint32_t saveFlags, const std::u16string& path) {
    return Send(IOCTL_MEMV_SAVE_IMAGE, SaveImageInput(volume, saveFlags, path));
}

NTSTATUS EngineClient::SetFlushState(uint64_t volume, uint32_t period, uint32_t flags) {
    AutoflushRequest request{volume, period, flags};
    return Send(IOCTL_MEMV_SET_FLUSH_STATE, &request, sizeof(request), nullptr, 0);
}

NTSTATUS EngineClient::Format(uint64_t volume, uint32_t fileSystem, uint32_t formatOptions, const std::string& label) {
    return Send(IOCTL_MEMV_FORMAT_VOLUME, FormatVolumeInput(volume, fileSystem, formatOptions, label));
}

NTSTATUS EngineClient::Query(uint64_t volume, VolumeInfoReply* reply) {
    return Send(IOCTL_MEMV_QUERY_VOLUME, &volume, sizeof(volume), reply, sizeof(*reply));
}

NTSTATUS EngineClient::Volumes(std::vector<uint64_t>* volumes) {
    for (;;) {
        ULONG_PTR needed = 0;
        // The first call has no buffer and only learns the size. The vector is sized from that
        // answer even on failure, and a size of zero ends with an empty list.
        NTSTATUS status = Send(IOCTL_MEMV_GET_VOLUMES, nullptr, 0, nullptr, 0, &needed);
        volumes->assign(needed / sizeof(uint64_t), 0);
        if (!NT_SUCCESS(status) || !needed) return status;
        ULONG_PTR returned = 0;
        status = Send(IOCTL_MEMV_GET_VOLUMES, nullptr, 0, volumes->data(), (ULONG)needed, &returned);
        // If the fetch reports STATUS_BUFFER_TOO_SMALL, the size query is repeated.
        if (status == STATUS_BUFFER_TOO_SMALL) continue;
        // Only whole handles are kept: for example 20 bytes returned gives 2 handles. Any failure
        // leaves the list empty.
        volumes->resize(NT_SUCCESS(status) ? returned / sizeof(uint64_t) : 0);
        return status;
    }
}

NTSTATUS EngineClient::String(ULONG code, uint64_t volume, std::u16string* text) {
    text->clear();
    ULONG_PTR needed = 0;
    // The reply is a 16-bit byte length followed by that many bytes of UTF-16 text. A size of zero
    // returns the status with an empty text.
    NTSTATUS status = Send(code, &volume, sizeof(volume), nullptr, 0, &needed);
    if (!NT_SUCCESS(status) || needed == 0) return status;
    std::vector<uint8_t> reply(needed);
    ULONG_PTR returned = 0;
    status = Send(code, &volume, sizeof(volume), reply.data(), (ULONG)needed, &returned);
    if (!NT_SUCCESS(status)) return status;
    uint16_t length = 0;
    // The fetch must return exactly the announced size, and at least the length field.
    if (returned != needed || needed < sizeof(length)) return STATUS_INVALID_DEVICE_STATE;
    std::memcpy(&length, reply.data(), sizeof(length));
    // For example a 10-byte reply must carry a length of 8 and four characters. An odd length, or
    // one that does not fill the reply, gives STATUS_INVALID_DEVICE_STATE.
    if (sizeof(length) + length != needed || length % 2) return STATUS_INVALID_DEVICE_STATE;
    text->resize(length / 2);
    std::memcpy(text->data(), reply.data() + sizeof(length), length);
    return STATUS_SUCCESS;
}

NTSTATUS EngineClient::DeviceName(uint64_t volume, std::u16string* name) {
    return String(IOCTL_MEMV_GET_DEVICE_NAME, volume, name);
}

} // namespace engineclient
