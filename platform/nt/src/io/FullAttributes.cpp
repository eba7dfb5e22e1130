// ZwQueryFullAttributesFile: the attributes of a file by name, through an open for attributes only.
#include "Kernel.h"

#include <nt/fullattributes.h>

extern "C" NTSTATUS ZwQueryFullAttributesFile(POBJECT_ATTRIBUTES ObjectAttributes,
                                              PFILE_NETWORK_OPEN_INFORMATION FileInformation) {
    // A null in either pointer returns STATUS_INVALID_PARAMETER before anything is opened, so the
    // output is never touched on that path.
    if (!ObjectAttributes || !FileInformation) return STATUS_INVALID_PARAMETER;
    HANDLE file = nullptr;
    IO_STATUS_BLOCK iosb;
    // Only attribute reads and SYNCHRONIZE are asked for, and read, write and delete are all
    // shared, so the open does not clash with other openers of the file; synchronous non-alert I/O
    // means each query below has finished when it returns.
    NTSTATUS status = ZwOpenFile(&file, FILE_READ_ATTRIBUTES | SYNCHRONIZE, ObjectAttributes, &iosb,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_SYNCHRONOUS_IO_NONALERT);
    if (!NT_SUCCESS(status)) return status;
    FILE_BASIC_INFORMATION basic{};
    FILE_STANDARD_INFORMATION standard{};
    // The standard query runs only after the basic one succeeds, and the handle is closed before
    // either failure is returned, so no path keeps it open.
    status = ZwQueryInformationFile(file, &iosb, &basic, sizeof(basic), FileBasicInformation);
    if (NT_SUCCESS(status))
        status = ZwQueryInformationFile(file, &iosb, &standard, sizeof(standard), FileStandardInformation);
    ZwClose(file);
    if (!NT_SUCCESS(status)) return status;
    // FileInformation is written only once both queries have succeeded; any failure leaves the
    // caller's structure as it was.
    FileInformation->CreationTime = basic.CreationTime;
    FileInformation->LastAccessTime = basic.LastAccessTime;
    FileInformation->LastWriteTime = basic.LastWriteTime;
    FileInformation->ChangeTime = basic.ChangeTime;
    FileInformation->AllocationSize = standard.AllocationSize;
    FileInformation->EndOfFile = standard.EndOfFile;
    FileInformation->FileAttributes = basic.FileAttributes;
    return STATUS_SUCCESS;
}
