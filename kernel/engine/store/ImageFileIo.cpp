// Small file requests the store makes on image files.
#include "ImageFileIo.h"

NTSTATUS QueryFilePosition(HANDLE File, PLONGLONG Position) {
    IO_STATUS_BLOCK iosb;
    FILE_POSITION_INFORMATION info;
    NTSTATUS status = ZwQueryInformationFile(File, &iosb, &info, sizeof(info), FilePositionInformation);
    // The I/O manager keeps a current byte offset only for handles opened for synchronous I/O.
    if (NT_SUCCESS(status)) *Position = info.CurrentByteOffset.QuadPart;
    return status;
}

NTSTATUS SetFilePosition(HANDLE File, LONGLONG Position) {
    IO_STATUS_BLOCK iosb;
    FILE_POSITION_INFORMATION info;
    info.CurrentByteOffset.QuadPart = Position;
    return ZwSetInformationFile(File, &iosb, &info, sizeof(info), FilePositionInformation);
}

NTSTATUS QueryFileSize(HANDLE File, PULONGLONG Size) {
    IO_STATUS_BLOCK iosb;
    FILE_STANDARD_INFORMATION info;
    NTSTATUS status = ZwQueryInformationFile(File, &iosb, &info, sizeof(info), FileStandardInformation);
    if (!NT_SUCCESS(status)) return status;
    // A folder has no size of data (as FsRtlGetFileSize answers for one).
    if (info.Directory) return STATUS_FILE_IS_A_DIRECTORY;
    // EndOfFile is signed, so a negative value is refused before it is turned into an unsigned
    // size.
    if (info.EndOfFile.QuadPart < 0) return STATUS_UNSUCCESSFUL;
    *Size = (ULONGLONG)info.EndOfFile.QuadPart;
    return STATUS_SUCCESS;
}

NTSTATUS SetFileSize(HANDLE File, ULONGLONG Size) {
    IO_STATUS_BLOCK iosb;
    FILE_END_OF_FILE_INFORMATION info;
    info.EndOfFile.QuadPart = (LONGLONG)Size;
    return ZwSetInformationFile(File, &iosb, &info, sizeof(info), FileEndOfFileInformation);
}

NTSTATUS ZeroFileRange(HANDLE File, LONGLONG Offset, ULONG Length) {
    IO_STATUS_BLOCK iosb;
    FILE_ZERO_DATA_INFORMATION range;
    range.FileOffset.QuadPart = Offset;
    // BeyondFinalZero is an exclusive end: an offset of 8192 and a length of 4096 zero the bytes
    // from 8192 up to 12288.
    range.BeyondFinalZero.QuadPart = Offset + Length;
    return ZwFsControlFile(File, nullptr, nullptr, nullptr, &iosb, FSCTL_SET_ZERO_DATA, &range, sizeof(range), nullptr,
                           0);
}

NTSTATUS QueryAllocationUnit(HANDLE File, PULONG Unit) {
    IO_STATUS_BLOCK iosb;
    FILE_FS_SIZE_INFORMATION size;
    NTSTATUS status = ZwQueryVolumeInformationFile(File, &iosb, &size, sizeof(size), FileFsSizeInformation);
    if (!NT_SUCCESS(status)) return status;
    // The product is formed in 64 bits so the two 32-bit fields cannot wrap: for example, 8
    // sectors of 512 bytes give 4096. A result of 0 or one above 32 bits is refused.
    ULONGLONG unit = (ULONGLONG)size.SectorsPerAllocationUnit * size.BytesPerSector;
    if (unit == 0 || unit > 0xFFFFFFFFull) return STATUS_DEVICE_DATA_ERROR;
    *Unit = (ULONG)unit;
    return STATUS_SUCCESS;
}

BOOLEAN IsZeroDataRefusal(NTSTATUS Status) {
    // Only these three statuses count as the file system not offering the request; any other
    // failure is not treated as a refusal.
    return Status == STATUS_INVALID_DEVICE_REQUEST || Status == STATUS_NOT_SUPPORTED ||
           Status == STATUS_NOT_IMPLEMENTED;
}

NTSTATUS ReadFileAt(HANDLE File, PVOID Buffer, ULONG Length, ULONGLONG Offset, PULONG Count) {
    IO_STATUS_BLOCK iosb;
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)Offset;
    *Count = 0;
    NTSTATUS status = ZwReadFile(File, nullptr, nullptr, nullptr, &iosb, Buffer, Length, &at, nullptr);
    if (NT_SUCCESS(status)) *Count = (ULONG)iosb.Information;
    return status;
}

NTSTATUS WriteFileAt(HANDLE File, PVOID Buffer, ULONG Length, ULONGLONG Offset, PULONG Count) {
    IO_STATUS_BLOCK iosb;
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)Offset;
    *Count = 0;
    NTSTATUS status = ZwWriteFile(File, nullptr, nullptr, nullptr, &iosb, Buffer, Length, &at, nullptr);
    if (NT_SUCCESS(status)) *Count = (ULONG)iosb.Information;
    return status;
}
