// FormatMessageW for the system's texts: the Win32 error texts (FORMAT_MESSAGE_FROM_SYSTEM) and the
// NTSTATUS texts of ntdll's message table (FORMAT_MESSAGE_FROM_HMODULE with ntdll's module), for the codes
// the machine's calls and the product's drivers answer with. Some texts hold inserts ("%1", "%hs") as the
// system's do; they come as they stand (callers pass FORMAT_MESSAGE_IGNORE_INSERTS, the only form the
// machine has). Each text ends with a line break, as the system's do. A code without a text is
// ERROR_MR_MID_NOT_FOUND.
#include "StatusErrors.h"
#include "Win32Internal.h"

#include <cstring>

namespace {

// One lookup entry: a message code and its text as narrow ASCII without the closing line break,
// which FormatMessageW widens and then ends with "\r\n". Code holds a Win32 error code or an
// NTSTATUS cast to DWORD, depending on the table.
struct MessageText {
    DWORD Code;
    const char* Text;
};

// Searched when the caller sets FORMAT_MESSAGE_FROM_SYSTEM and the ntdll table gave nothing. The
// search stops at the first equal code, so a second entry with the same code would never be
// returned. Besides Win32 codes, the last two entries are keyed by NTSTATUS values, so a
// FROM_SYSTEM request for those two statuses also finds text. Texts holding "\r\n" or inserts such
// as "%1" come back exactly as written, with the added line break after them.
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
    {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_CRC, "Data error (cyclic redundancy check)."},
    {ERROR_BAD_LENGTH, "The program issued a command but the command length is incorrect."},
    {ERROR_SECTOR_NOT_FOUND, "The drive cannot find the sector requested."},
    {ERROR_LOCK_VIOLATION,
     "The process cannot access the file because another process has locked a portion of the file."},
    {ERROR_WRONG_DISK, "The wrong diskette is in the drive.\r\nInsert %2 (Volume Serial Number: %3) into drive %1."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_BAD_NETPATH, "The network path was not found."},
    {ERROR_DEV_NOT_EXIST, "The specified network resource or device is no longer available."},
    {ERROR_BAD_DEV_TYPE, "The network resource type is not correct."},
    {ERROR_BAD_NET_NAME, "The network name cannot be found."},
    {ERROR_SEM_TIMEOUT, "The semaphore timeout period has expired."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_NOT_LOCKED, "The segment is already unlocked."},
    {ERROR_BAD_PATHNAME, "The specified path is invalid."},
    {ERROR_BAD_EXE_FORMAT, "%1 is not a valid Win32 application."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_INVALID_ADDRESS, "Attempt to access invalid address."},
    {ERROR_NOT_CAPABLE, "The requested operation cannot be performed because the object is not capable of it."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_NOACCESS, "Invalid access to memory location."},
    {ERROR_UNRECOGNIZED_VOLUME, "The volume does not contain a recognized file system.\r\nPlease make sure that all "
                                "required file system drivers are loaded and that the volume is not corrupted."},
    {ERROR_FILE_INVALID,
     "The volume for a file has been externally altered so that the opened file is no longer valid."},
    {ERROR_NO_TOKEN, "An attempt was made to reference a token that does not exist."},
    {ERROR_CHILD_MUST_BE_VOLATILE, "Cannot create a stable subkey under a volatile parent key."},
    {ERROR_MEDIA_CHANGED, "The media in the drive may have changed."},
    {ERROR_TOO_MANY_LINKS, "An attempt was made to create more links on a file than the file system supports."},
    {ERROR_NO_MATCH, "There was no match for the specified key in the index."},
    {ERROR_UNKNOWN_REVISION, "The revision level is unknown."},
    {ERROR_REVISION_MISMATCH, "Indicates two revision levels are incompatible."},
    {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client."},
    {ERROR_INVALID_SID, "The security ID structure is invalid."},
    {ERROR_ALLOTTED_SPACE_EXCEEDED, "No more memory is available for security information updates."},
    {ERROR_BAD_DESCRIPTOR_FORMAT,
     "Indicates a security descriptor is not in the necessary format (absolute or self-relative)."},
    {ERROR_FILE_CORRUPT, "The file or directory is corrupted and unreadable."},
    {ERROR_DISK_CORRUPT, "The disk structure is corrupted and unreadable."},
    {ERROR_INVALID_USER_BUFFER, "The supplied user buffer is not valid for the requested operation."},
    {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system."},
    {ERROR_BAD_DRIVER, "The specified driver is invalid."},
    {(DWORD)STATUS_VIRTDISK_UNSUPPORTED_DISK_SECTOR_SIZE,
     "The requested operation cannot be performed on a virtual disk with this sector size."},
    {(DWORD)STATUS_VOLMGR_DISK_SECTOR_SIZE_INVALID, "The sector size of the disk is invalid."},
};

// Searched only when FORMAT_MESSAGE_FROM_HMODULE is set and lpSource is the handle
// GetModuleHandleW gives for ntdll. Each key is an NTSTATUS cast to DWORD, so callers pass the
// status bits unchanged as dwMessageId. The two sector-size statuses also sit in kWin32Texts with
// the same words, so they read the same whichever table answers. The "%hs" inserts stay in the
// text.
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
    {(DWORD)STATUS_BUFFER_OVERFLOW, "{Buffer Overflow}\r\nThe data was too large to fit into the specified buffer."},
    {(DWORD)STATUS_NO_MORE_ENTRIES,
     "{No More Entries}\r\nNo more entries are available from an enumeration operation."},
    {(DWORD)STATUS_INFO_LENGTH_MISMATCH, "The specified information record length does not match the length required "
                                         "for the specified information class."},
    {(DWORD)STATUS_INVALID_INFO_CLASS, "{Invalid Parameter}\r\nThe specified information class is not a valid "
                                       "information class for the specified object."},
    {(DWORD)STATUS_NO_SUCH_DEVICE, "A device that does not exist was specified."},
    {(DWORD)STATUS_END_OF_FILE, "{End of File}\r\nThe end-of-file marker has been reached. There is no valid data in "
                                "the file beyond this marker."},
    {(DWORD)STATUS_WRONG_VOLUME,
     "{Wrong Volume}\r\nThe wrong volume is in the drive. Please insert volume %hs into drive %hs."},
    {(DWORD)STATUS_NO_MEDIA_IN_DEVICE,
     "{No Disk}\r\nThere is no disk in the drive. Please insert a disk into drive %hs."},
    {(DWORD)STATUS_OBJECT_TYPE_MISMATCH, "{Wrong Type}\r\nThere is a mismatch between the type of object that is "
                                         "required by the requested operation and the type of object that is "
                                         "specified in the request."},
    {(DWORD)STATUS_INVALID_VIEW_SIZE,
     "{Invalid Mapping}\r\nAn attempt was made to create a view for a section that is bigger than the section."},
    {(DWORD)STATUS_INVALID_PARAMETER_MIX, "An invalid combination of parameters was specified."},
    {(DWORD)STATUS_OBJECT_PATH_INVALID, "Object Path Component was not a directory object."},
    {(DWORD)STATUS_OBJECT_PATH_SYNTAX_BAD, "{Invalid Object Path}\r\nThe object path syntax is invalid."},
    {(DWORD)STATUS_DATA_ERROR, "{Data Error}\r\nAn error in reading or writing data occurred."},
    {(DWORD)STATUS_FILE_LOCK_CONFLICT, "A requested read/write cannot be granted due to a conflicting file lock."},
    {(DWORD)STATUS_DELETE_PENDING, "A non close operation has been requested of a file object with a delete pending."},
    {(DWORD)STATUS_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client."},
    {(DWORD)STATUS_NO_TOKEN, "An attempt was made to reference a token that does not exist. This is typically done "
                             "by referencing the token that is associated with a thread when the thread is not "
                             "impersonating a client."},
    {(DWORD)STATUS_INVALID_SID, "Indicates the SID structure is not valid."},
    {(DWORD)STATUS_FILE_INVALID,
     "The volume for a file has been externally altered such that the opened file is no longer valid."},
    {(DWORD)STATUS_MEDIA_WRITE_PROTECTED, "{Write Protect Error}\r\nThe disk cannot be written to because it is "
                                          "write-protected. Please remove the write-protection from the volume %hs "
                                          "in drive %hs."},
    {(DWORD)STATUS_DEVICE_NOT_READY, "{Drive Not Ready}\r\nThe drive is not ready for use; its door may be open. "
                                     "Please check drive %hs and make sure that a disk is inserted and that the "
                                     "drive door is closed."},
    {(DWORD)STATUS_DEVICE_DATA_ERROR, "{Device Data Error}\r\nThe device reported a data error."},
    {(DWORD)STATUS_BAD_NETWORK_PATH, "The network path cannot be located."},
    {(DWORD)STATUS_BAD_DEVICE_TYPE, "{Incorrect Network Resource Type}\r\nThe specified device type (LPT, for "
                                    "example) conflicts with the actual device type on the remote resource."},
    {(DWORD)STATUS_FILE_IS_A_DIRECTORY, "The file that was specified as a target is a directory, and the caller "
                                        "specified that it could be anything but a directory."},
    {(DWORD)STATUS_DEVICE_DOES_NOT_EXIST, "This device does not exist."},
    {(DWORD)STATUS_CANCELLED, "The I/O request was canceled."},
    {(DWORD)STATUS_CANNOT_DELETE, "An attempt has been made to remove a file or directory that cannot be deleted."},
    {(DWORD)STATUS_FILE_DELETED, "The specified file has been deleted."},
    {(DWORD)STATUS_DIRECTORY_NOT_EMPTY, "Indicates that the directory trying to be deleted is not empty."},
    {(DWORD)STATUS_NOT_A_DIRECTORY, "A requested opened file is not a directory."},
    {(DWORD)STATUS_NAME_TOO_LONG, "The specified name string is too long for its intended use."},
    {(DWORD)STATUS_FILE_CORRUPT_ERROR, "{Corrupt File}\r\nThe file or directory %hs is corrupt and unreadable. Please "
                                       "run the Chkdsk utility."},
    {(DWORD)STATUS_CHILD_MUST_BE_VOLATILE,
     "An attempt was made to create a stable subkey under a volatile parent key."},
    {(DWORD)STATUS_IO_DEVICE_ERROR, "The I/O device reported an I/O error."},
    {(DWORD)STATUS_INVALID_BUFFER_SIZE, "The size of the buffer is invalid for the specified operation."},
    {(DWORD)STATUS_INVALID_USER_BUFFER, "The user buffer specified for the operation is not valid."},
    {(DWORD)STATUS_TOO_MANY_LINKS, "An attempt was made to create more links on a file than the file system supports."},
    {(DWORD)STATUS_VOLUME_DISMOUNTED, "An operation was attempted to a volume after it was dismounted."},
    {(DWORD)STATUS_NO_MATCH, "There was no match for the specified key in the index."},
    {(DWORD)STATUS_UNRECOGNIZED_VOLUME, "The volume does not contain a recognized file system. Please make sure that "
                                        "all required file system drivers are loaded and that the volume is not "
                                        "corrupt."},
    {(DWORD)STATUS_REPARSE_POINT_NOT_RESOLVED,
     "The symbolic link could not be resolved even though the initial file name is valid."},
    {(DWORD)STATUS_DATATYPE_MISALIGNMENT_ERROR, "{EXCEPTION}\r\nAlignment Error\r\nA datatype misalignment error "
                                                "was detected in a load or store instruction."},
    {(DWORD)STATUS_NOT_CAPABLE,
     "The requested operation could not be completed because the device is not capable of it."},
    {(DWORD)STATUS_VOLMGR_DISK_SECTOR_SIZE_INVALID, "The sector size of the disk is invalid."},
    {(DWORD)STATUS_VIRTDISK_UNSUPPORTED_DISK_SECTOR_SIZE,
     "The requested operation cannot be performed on a virtual disk with this sector size."},
};

// The module handle that stands for ntdll; its address only matters.
int g_NtdllModule;

// Scans the table's count entries in order and returns the text of the first one whose code equals
// code, or nullptr when none does. Callers pass the count as the array's size over one entry's
// size, so adding entries needs no other change.
const char* FindText(const MessageText* table, size_t count, DWORD code) {
    for (size_t i = 0; i < count; i++) {
        if (table[i].Code == code) return table[i].Text;
    }
    return nullptr;
}

// True only when name, folded to ASCII upper case, equals expected character for character and
// both end at the same point; expected must already be upper case, since only name is folded. A
// prefix does not match: "ntdll" against "NTDLL.DLL" runs out first and fails at the final check,
// which is why GetModuleHandleW tries both spellings. A name with a directory in front does not
// match either.
bool SameNameIgnoringCase(LPCWSTR name, const char* expected) {
    for (; *name && *expected; name++, expected++) {
        // Subtracting 32 turns 'a'..'z' into 'A'..'Z'; other units, non-ASCII ones included, are
        // compared unchanged.
        WCHAR c = *name >= u'a' && *name <= u'z' ? (WCHAR)(*name - 32) : *name;
        if (c != (WCHAR)*expected) return false;
    }
    // Both must be at their terminators; otherwise one string is a prefix of the other.
    return *name == 0 && *expected == 0;
}

} // namespace

// Knows one module: "ntdll.dll" or "ntdll" in any ASCII case gives the address of g_NtdllModule,
// the same on each call, which FormatMessageW compares with lpSource to choose the NTSTATUS table.
// Every other name, and a null name, sets ERROR_MOD_NOT_FOUND and returns null.
extern "C" HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
    if (lpModuleName &&
        (SameNameIgnoringCase(lpModuleName, "NTDLL.DLL") || SameNameIgnoringCase(lpModuleName, "NTDLL"))) {
        return &g_NtdllModule;
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

// Looks the code up in at most two tables, ntdll's first and then the system's, so with both flags
// set a code present in both gets the ntdll text. The language and argument parameters are unnamed
// and never read, so inserts stay unexpanded whatever the flags. On success the return counts the
// WCHARs of the text and its line break, without the terminator; on failure it is 0.
extern "C" DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD, LPWSTR lpBuffer,
                                       DWORD nSize, va_list*) {
    const char* text = nullptr;
    // The handle must be the exact address GetModuleHandleW returned; any other module handle
    // skips this table.
    if ((dwFlags & FORMAT_MESSAGE_FROM_HMODULE) && lpSource == &g_NtdllModule) {
        text = FindText(kStatusTexts, sizeof(kStatusTexts) / sizeof(kStatusTexts[0]), dwMessageId);
    }
    // Also reached when the ntdll table had no entry, so a FROM_HMODULE plus FROM_SYSTEM request
    // for a Win32 code still finds its text.
    if (!text && (dwFlags & FORMAT_MESSAGE_FROM_SYSTEM)) {
        text = FindText(kWin32Texts, sizeof(kWin32Texts) / sizeof(kWin32Texts[0]), dwMessageId);
    }
    // A code absent from every table searched, or a call with neither source flag, ends here
    // before lpBuffer is looked at, so the error is ERROR_MR_MID_NOT_FOUND even when lpBuffer is
    // null.
    if (!text) {
        // ERROR_MR_MID_NOT_FOUND has an entry in kWin32Texts, so a caller can format this failure
        // in turn.
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    std::u16string message;
    // Widens each byte to one UTF-16 unit; the unsigned char cast keeps a byte above 0x7F from
    // sign-extending, and for the ASCII texts here each unit equals its character.
    for (const char* c = text; *c; c++) message += (char16_t)(unsigned char)*c;
    // The line break is part of the returned count: "Access is denied." has 17 characters, so
    // length is 19 and the caller's buffer needs 20 WCHARs with the terminator.
    message += u"\r\n";
    DWORD length = (DWORD)message.size();
    // A null lpBuffer fails in both modes, since with FORMAT_MESSAGE_ALLOCATE_BUFFER it is where
    // the block's address is stored.
    if (!lpBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // In this mode lpBuffer is taken as an LPWSTR* and nSize is not read. The block comes from the
    // process heap and holds the text and its terminator; the caller frees it with LocalFree,
    // which hands it back to that same heap. If HeapAlloc returns null the call returns 0 without
    // setting a last error here.
    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // Holds (length + 1) WCHARs: 40 bytes for the 19-unit example above.
        auto* block = static_cast<LPWSTR>(HeapAlloc(GetProcessHeap(), 0, (length + 1) * sizeof(WCHAR)));
        if (!block) return 0;
        // length + 1 also copies the terminator that c_str supplies.
        std::memcpy(block, message.c_str(), (length + 1) * sizeof(WCHAR));
        *reinterpret_cast<LPWSTR*>(lpBuffer) = block;
        return length;
    }
    // nSize counts WCHARs including the terminator, so a buffer of exactly length units fails: the
    // 19-unit text above needs nSize of at least 20. Nothing is written on this failure.
    if (nSize < length + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpBuffer, message.c_str(), (length + 1) * sizeof(WCHAR));
    // The return leaves out the terminator, as the allocating path does.
    return length;
}

// Releases a block through HeapFree on the process heap, which fits the blocks FormatMessageW
// allocates. A null handle is skipped, and the return is null whatever HeapFree reports.
extern "C" HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    if (hMem) HeapFree(GetProcessHeap(), 0, hMem);
    return nullptr;
}
