// FormatMessageW for the system's texts: the Win32 error texts (FORMAT_MESSAGE_FROM_SYSTEM) and the
// NTSTATUS texts of ntdll's message table (FORMAT_MESSAGE_FROM_HMODULE with ntdll's module). Only texts
// without inserts exist, so FORMAT_MESSAGE_IGNORE_INSERTS changes nothing; each text ends with a line
// break, as the system's do. A code without a text is ERROR_MR_MID_NOT_FOUND.
#include "Win32Internal.h"

#include <cstring>

namespace {

struct MessageText {
    DWORD Code;
    const char* Text;
};

const MessageText kWin32Texts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_INVALID_DRIVE, "The system cannot find the drive specified."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_BAD_COMMAND, "The device does not recognize the command."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_ALREADY_ASSIGNED, "The local device name is already in use."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_MR_MID_NOT_FOUND, "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application request."},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error."},
    {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_CANCELLED, "The operation was canceled by the user."},
    {ERROR_NO_SYSTEM_RESOURCES, "Insufficient system resources exist to complete the requested service."},
    {ERROR_OBJECT_NOT_FOUND, "The object identifier does not represent a valid object."},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
    {ERROR_SERVICE_DISABLED,
     "The service cannot be started, either because it is disabled or because it has no enabled "
     "devices associated with it."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    {ERROR_DATABASE_DOES_NOT_EXIST, "The database specified does not exist."},
    {ERROR_SERVICE_DEPENDENCY_FAIL, "The dependency service or group failed to start."},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion."},
    {ERROR_SERVICE_EXISTS, "The specified service already exists."},
    {ERROR_DUPLICATE_SERVICE_NAME, "The name is already in use as either a service name or a service display name."},
    {ERROR_NOT_ALL_ASSIGNED, "Not all privileges or groups referenced are assigned to the caller."},
    {ERROR_INSTALL_SOURCE_ABSENT, "The installation source for this product is not available. Verify that the source "
                                  "exists and that you can access it."},
    {ERROR_INSTALL_PACKAGE_INVALID, "This installation package could not be opened. Contact the application vendor to "
                                    "verify that this is a valid Windows Installer package."},
};

const MessageText kStatusTexts[] = {
    {(DWORD)STATUS_UNSUCCESSFUL, "{Operation Failed}\r\nThe requested operation was unsuccessful."},
    {(DWORD)STATUS_NOT_IMPLEMENTED, "{Not Implemented}\r\nThe requested operation is not implemented."},
    {(DWORD)STATUS_INVALID_HANDLE, "An invalid HANDLE was specified."},
    {(DWORD)STATUS_INVALID_PARAMETER, "An invalid parameter was passed to a service or function."},
    {(DWORD)STATUS_INVALID_DEVICE_REQUEST, "The specified request is not a valid operation for the target device."},
    {(DWORD)STATUS_NO_MEMORY, "{Not Enough Quota}\r\nNot enough virtual memory or paging file quota is available to "
                              "complete the specified operation."},
    {(DWORD)STATUS_ACCESS_DENIED, "{Access Denied}\r\nA process has requested access to an object, but has not been "
                                  "granted those access rights."},
    {(DWORD)STATUS_BUFFER_TOO_SMALL, "{Buffer Too Small}\r\nThe buffer is too small to contain the entry. No "
                                     "information has been written to the buffer."},
    {(DWORD)STATUS_OBJECT_NAME_INVALID, "Object Name invalid."},
    {(DWORD)STATUS_OBJECT_NAME_NOT_FOUND, "Object Name not found."},
    {(DWORD)STATUS_OBJECT_NAME_COLLISION, "Object Name already exists."},
    {(DWORD)STATUS_OBJECT_PATH_NOT_FOUND, "{Path Not Found}\r\nThe path specified does not exist."},
    {(DWORD)STATUS_SHARING_VIOLATION, "A file cannot be opened because the share access flags are incompatible."},
    {(DWORD)STATUS_DISK_FULL, "{Disk Full}\r\nThere is not enough space on the disk."},
    {(DWORD)STATUS_INSUFFICIENT_RESOURCES, "Insufficient system resources exist to complete the API."},
    {(DWORD)STATUS_DEVICE_BUSY, "{Device Busy}\r\nThe device is currently busy."},
    {(DWORD)STATUS_NOT_SUPPORTED, "The request is not supported."},
    {(DWORD)STATUS_INVALID_DEVICE_STATE, "The device is not in a valid state to perform this request."},
    {(DWORD)STATUS_NOT_FOUND, "The object was not found."},
};

// The module handle that stands for ntdll; its address only matters.
int g_NtdllModule;

const char* FindText(const MessageText* table, size_t count, DWORD code) {
    for (size_t i = 0; i < count; i++) {
        if (table[i].Code == code) return table[i].Text;
    }
    return nullptr;
}

bool SameNameIgnoringCase(LPCWSTR name, const char* expected) {
    for (; *name && *expected; name++, expected++) {
        WCHAR c = *name >= u'a' && *name <= u'z' ? (WCHAR)(*name - 32) : *name;
        if (c != (WCHAR)*expected) return false;
    }
    return *name == 0 && *expected == 0;
}

} // namespace

extern "C" HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
    if (lpModuleName &&
        (SameNameIgnoringCase(lpModuleName, "NTDLL.DLL") || SameNameIgnoringCase(lpModuleName, "NTDLL"))) {
        return &g_NtdllModule;
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

extern "C" DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD, LPWSTR lpBuffer,
                                       DWORD nSize, va_list*) {
    const char* text = nullptr;
    if ((dwFlags & FORMAT_MESSAGE_FROM_HMODULE) && lpSource == &g_NtdllModule) {
        text = FindText(kStatusTexts, sizeof(kStatusTexts) / sizeof(kStatusTexts[0]), dwMessageId);
    }
    if (!text && (dwFlags & FORMAT_MESSAGE_FROM_SYSTEM)) {
        text = FindText(kWin32Texts, sizeof(kWin32Texts) / sizeof(kWin32Texts[0]), dwMessageId);
    }
    if (!text) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    std::u16string message;
    for (const char* c = text; *c; c++) message += (char16_t)(unsigned char)*c;
    message += u"\r\n";
    DWORD length = (DWORD)message.size();
    if (!lpBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        auto* block = static_cast<LPWSTR>(HeapAlloc(GetProcessHeap(), 0, (length + 1) * sizeof(WCHAR)));
        if (!block) return 0;
        std::memcpy(block, message.c_str(), (length + 1) * sizeof(WCHAR));
        *reinterpret_cast<LPWSTR*>(lpBuffer) = block;
        return length;
    }
    if (nSize < length + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpBuffer, message.c_str(), (length + 1) * sizeof(WCHAR));
    return length;
}

extern "C" HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    if (hMem) HeapFree(GetProcessHeap(), 0, hMem);
    return nullptr;
}
