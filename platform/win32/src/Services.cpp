// The Service Control Manager calls over the machine's manager device: each handle is an open of
// "\Device\ServiceControl" (NtCreateFile) that one request binds to the manager or a service
// (NtDeviceIoControlFile); the manager's answers carry its Win32 codes.
#include "Win32Internal.h"

#include <cstring>
#include <vector>

namespace {

using win32::Text;

using servicecontrol::RecordReader;
using servicecontrol::RecordWriter;

// The largest configuration the manager answers with: its strings are a service key's values.
constexpr DWORD kConfigBuffer = 64 * 1024;

// Each call makes a new handle with read and write data access. A failure sets the last error
// through FailWith and gives null.
SC_HANDLE OpenDevice() {
    std::u16string path = SERVICE_CONTROL_DEVICE_NAME;
    UNICODE_STRING name = win32::Counted(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE handle = nullptr;
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = NtCreateFile(&handle, FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE, &attributes, &iosb, nullptr,
                                   0, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                                   FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
    if (!NT_SUCCESS(status)) {
        win32::FailWith(status);
        return nullptr;
    }
    return reinterpret_cast<SC_HANDLE>(handle);
}

// Input and output are both optional. *returned is 0 whenever the request fails.
NTSTATUS Ask(SC_HANDLE handle, ULONG code, std::vector<unsigned char>* in, void* out = nullptr, ULONG outLength = 0,
             ULONG* returned = nullptr) {
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = NtDeviceIoControlFile(reinterpret_cast<HANDLE>(handle), nullptr, nullptr, nullptr, &iosb, code,
                                            in ? in->data() : nullptr, in ? (ULONG)in->size() : 0, out, outLength);
    if (returned) *returned = NT_SUCCESS(status) ? (ULONG)iosb.Information : 0;
    return status;
}

// Opens a handle and binds it with the request; null with the last error when either fails.
SC_HANDLE Bind(ULONG code, RecordWriter& record) {
    // The handle means nothing until the binding request succeeds, so a failed bind closes it and
    // sets the last error from that status.
    SC_HANDLE handle = OpenDevice();
    if (!handle) return nullptr;
    NTSTATUS status = Ask(handle, code, &record.Bytes());
    if (!NT_SUCCESS(status)) {
        NtClose(reinterpret_cast<HANDLE>(handle));
        win32::FailWith(status);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

// A multi-string's names, each with its terminator, without the closing empty string.
std::u16string MultiString(LPCWSTR text) {
    std::u16string names;
    // Copying stops at the first empty string, so "a\0b\0\0" gives "a\0b\0". A null pointer gives
    // an empty string.
    for (LPCWSTR p = text; p && *p; p += std::char_traits<char16_t>::length(p) + 1) names += std::u16string(p) + u'\0';
    return names;
}

bool IsEmpty(LPCWSTR text) { return !text || !text[0]; }

} // namespace

extern "C" SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess) {
    // Only the local machine is accepted, given as null or an empty string.
    if (!IsEmpty(lpMachineName)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // A null database name means the active database; any other name is refused.
    if (lpDatabaseName && std::u16string_view(lpDatabaseName) != SERVICES_ACTIVE_DATABASEW) {
        SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
        return nullptr;
    }
    // The first field holds the manager handle as a 64-bit number, as in OpenServiceW and
    // CreateServiceW. It is 0 here because the manager itself is being opened.
    SERVICE_OPEN_RECORD record{0, dwDesiredAccess, 0};
    RecordWriter request(record);
    return Bind(IOCTL_SERVICE_OPEN_MANAGER, request);
}

extern "C" SC_HANDLE WINAPI CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
                                           DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                                           DWORD dwErrorControl, LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup,
                                           LPDWORD lpdwTagId, LPCWSTR lpDependencies, LPCWSTR, LPCWSTR) {
    if (!hSCManager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!lpServiceName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The tag is set to 0 and not taken from the manager's answer.
    if (lpdwTagId) *lpdwTagId = 0;
    SERVICE_CREATE_RECORD record{(ULONG64)(ULONG_PTR)hSCManager, dwDesiredAccess, dwServiceType, dwStartType,
                                 dwErrorControl};
    RecordWriter request(record);
    // The five strings are written in this fixed order, and the manager reads them in that order.
    // The dependencies go as one string with a zero after each name.
    request.String(lpServiceName)
        .String(Text(lpDisplayName))
        .String(Text(lpBinaryPathName))
        .String(Text(lpLoadOrderGroup))
        .String(MultiString(lpDependencies));
    return Bind(IOCTL_SERVICE_CREATE_SERVICE, request);
}

extern "C" SC_HANDLE WINAPI OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) {
    if (!hSCManager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!lpServiceName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SERVICE_OPEN_RECORD record{(ULONG64)(ULONG_PTR)hSCManager, dwDesiredAccess, 0};
    RecordWriter request(record);
    request.String(lpServiceName);
    return Bind(IOCTL_SERVICE_OPEN_SERVICE, request);
}

extern "C" BOOL WINAPI StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR*) {
    if (!hService) return win32::FailWithError(ERROR_INVALID_HANDLE);
    // Service arguments are not passed on, so any non-zero count is refused.
    if (dwNumServiceArgs) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    // The handle is already bound to its service, so the request carries no input.
    NTSTATUS status = Ask(hService, IOCTL_SERVICE_START, nullptr);
    if (!NT_SUCCESS(status)) return win32::FailWith(status);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL WINAPI DeleteService(SC_HANDLE hService) {
    if (!hService) return win32::FailWithError(ERROR_INVALID_HANDLE);
    NTSTATUS status = Ask(hService, IOCTL_SERVICE_DELETE, nullptr);
    return NT_SUCCESS(status) ? TRUE : win32::FailWith(status);
}

extern "C" BOOL WINAPI QueryServiceConfigW(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGW lpServiceConfig, DWORD cbBufSize,
                                           LPDWORD pcbBytesNeeded) {
    if (!hService) return win32::FailWithError(ERROR_INVALID_HANDLE);
    if (!pcbBytesNeeded) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    // The answer is read once into a 64 KiB buffer, and there is no retry with a larger one.
    std::vector<unsigned char> answer(kConfigBuffer);
    ULONG returned = 0;
    NTSTATUS status = Ask(hService, IOCTL_SERVICE_QUERY_CONFIG, nullptr, answer.data(), kConfigBuffer, &returned);
    if (!NT_SUCCESS(status)) return win32::FailWith(status);
    // Only the returned bytes are parsed: the fixed record, then five strings in the order of
    // places below.
    RecordReader reader(answer.data(), returned);
    SERVICE_CONFIG_RECORD fixed{};
    reader.Fixed(&fixed);
    // The strings in the caller's buffer behind the record, each with its terminator; the dependencies
    // with the closing empty string of a multi-string.
    std::u16string strings[5];
    for (std::u16string& text : strings) text = reader.String();
    // Bytes left over after the five strings count as a malformed answer.
    if (!reader.AtEnd()) return win32::FailWithError(ERROR_INTERNAL_ERROR);
    // Index 2 holds the dependencies. This extra zero, plus the one added when copying, closes the
    // multi-string.
    strings[2] += u'\0';
    DWORD needed = sizeof(QUERY_SERVICE_CONFIGW);
    // Each string counts with its own zero. For example, "a.sys" (5), "" (0), dependencies "" with
    // its extra zero (1), "" (0) and "X" (1) need 6+1+2+1+2 = 12 units, which is 24 bytes after
    // the record.
    for (const std::u16string& text : strings) needed += (DWORD)((text.size() + 1) * sizeof(WCHAR));
    *pcbBytesNeeded = needed;
    // *pcbBytesNeeded is set before the size test, so a caller can call again with a buffer that
    // large.
    if (!lpServiceConfig || cbBufSize < needed) return win32::FailWithError(ERROR_INSUFFICIENT_BUFFER);
    // The strings go in the buffer behind the record: addressed from the buffer's own start.
    uintptr_t at = (uintptr_t)lpServiceConfig + sizeof(QUERY_SERVICE_CONFIGW);
    LPWSTR* places[5] = {&lpServiceConfig->lpBinaryPathName, &lpServiceConfig->lpLoadOrderGroup,
                         &lpServiceConfig->lpDependencies, &lpServiceConfig->lpServiceStartName,
                         &lpServiceConfig->lpDisplayName};
    for (size_t i = 0; i < 5; i++) {
        std::u16string text = strings[i] + u'\0';
        std::memcpy((void*)at, text.data(), text.size() * sizeof(WCHAR));
        *places[i] = (LPWSTR)at;
        at += text.size() * sizeof(WCHAR);
    }
    // The fixed fields are filled in only after the strings have fit. Success leaves the last
    // error unchanged.
    lpServiceConfig->dwServiceType = fixed.ServiceType;
    lpServiceConfig->dwStartType = fixed.StartType;
    lpServiceConfig->dwErrorControl = fixed.ErrorControl;
    lpServiceConfig->dwTagId = fixed.TagId;
    return TRUE;
}

extern "C" BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
    if (!hService) return win32::FailWithError(ERROR_INVALID_HANDLE);
    if (!lpServiceStatus) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    SERVICE_STATUS_RECORD record{};
    ULONG returned = 0;
    NTSTATUS status = Ask(hService, IOCTL_SERVICE_QUERY_STATUS, nullptr, &record, sizeof(record), &returned);
    if (!NT_SUCCESS(status)) return win32::FailWith(status);
    // Only the sizes are checked, so the record's fields must stay in SERVICE_STATUS order for the
    // byte copy to map them correctly.
    static_assert(sizeof(SERVICE_STATUS) == sizeof(SERVICE_STATUS_RECORD));
    std::memcpy(lpServiceStatus, &record, sizeof(record));
    return TRUE;
}

extern "C" BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject) {
    if (!hSCObject) return win32::FailWithError(ERROR_INVALID_HANDLE);
    // Manager and service handles are both file handles from OpenDevice, so one NtClose serves
    // both.
    NTSTATUS status = NtClose(reinterpret_cast<HANDLE>(hSCObject));
    return NT_SUCCESS(status) ? TRUE : win32::FailWith(status);
}
