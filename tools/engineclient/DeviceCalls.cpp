/*
 * Thin wrappers over the native file calls the engine client makes. Each one makes a single call
 * with a zeroed IO_STATUS_BLOCK, returns the call's status and passes the block's Information out
 * through an optional pointer. OpenDevice opens for synchronous I/O, so the reads, writes and
 * controls made later on its handle complete before they return and need no event. ReadFully and
 * WriteFully rest on ReadAt and WriteAt and treat a short transfer as an error.
 */
#include "DeviceCalls.h"

namespace engineclient {

NTSTATUS OpenDevice(const std::u16string& name, ACCESS_MASK access, HANDLE* handle, ULONG_PTR* information) {
    // The Win32 layer's device namespace "\\.\" is the object manager's "\??\".
    std::u16string path = name.rfind(u"\\\\.\\", 0) == 0 ? u"\\??\\" + name.substr(4) : name;
    // The lengths are in bytes, two per UTF-16 unit, with no terminator counted. The string points
    // into path, which lives until the call returns.
    UNICODE_STRING text{(USHORT)(path.size() * 2), (USHORT)(path.size() * 2), path.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    // SYNCHRONIZE is added because FILE_SYNCHRONOUS_IO_NONALERT needs it. FILE_OPEN fails on a
    // missing name instead of creating one.
    NTSTATUS status =
        NtCreateFile(handle, access | SYNCHRONIZE, &attributes, &iosb, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    // Written even when the open fails, in which case it holds whatever the block held, zero if
    // the call never set it.
    if (information) *information = iosb.Information;
    return status;
}

NTSTATUS DeviceControl(HANDLE device, ULONG code, const void* input, ULONG inputLength, void* output,
                       ULONG outputLength, ULONG_PTR* returned) {
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = NtDeviceIoControlFile(device, nullptr, nullptr, nullptr, &iosb, code, const_cast<void*>(input),
                                            inputLength, output, outputLength);
    if (returned) *returned = iosb.Information;
    return status;
}

NTSTATUS ReadAt(HANDLE handle, void* buffer, ULONG length, LONGLONG offset, ULONG_PTR* count) {
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at;
    at.QuadPart = offset;
    NTSTATUS status = NtReadFile(handle, nullptr, nullptr, nullptr, &iosb, buffer, length, &at, nullptr);
    if (count) *count = iosb.Information;
    return status;
}

NTSTATUS WriteAt(HANDLE handle, const void* buffer, ULONG length, LONGLONG offset, ULONG_PTR* count) {
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at;
    at.QuadPart = offset;
    NTSTATUS status =
        NtWriteFile(handle, nullptr, nullptr, nullptr, &iosb, const_cast<void*>(buffer), length, &at, nullptr);
    if (count) *count = iosb.Information;
    return status;
}

NTSTATUS ReadFully(HANDLE handle, void* buffer, ULONG length, LONGLONG offset) {
    ULONG_PTR count = 0;
    NTSTATUS status = ReadAt(handle, buffer, length, offset, &count);
    // For example a request for 512 bytes that succeeds with 200 gives STATUS_END_OF_FILE. A
    // failing status passes through unchanged.
    return NT_SUCCESS(status) && count != length ? STATUS_END_OF_FILE : status;
}

NTSTATUS WriteFully(HANDLE handle, const void* buffer, ULONG length, LONGLONG offset) {
    ULONG_PTR count = 0;
    NTSTATUS status = WriteAt(handle, buffer, length, offset, &count);
    return NT_SUCCESS(status) && count != length ? STATUS_END_OF_FILE : status;
}

std::string Narrow(const std::u16string& text) {
    std::string narrow;
    // Each UTF-16 unit becomes one char, so a surrogate pair gives two '?'.
    for (char16_t c : text) narrow += c < 0x80 ? (char)c : '?';
    return narrow;
}

} // namespace engineclient
