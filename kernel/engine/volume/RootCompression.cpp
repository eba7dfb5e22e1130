// Compression of a volume's root folder.
#include "RootCompression.h"

#include "VolumeLifecycle.h"

#include "EngineProtocol.h"
#include "FileAccess.h"
#include "Paths.h"

namespace {

// A cluster shift is a power of two: 12 means 4,096-byte clusters.
constexpr ULONG kLargestCompressibleClusterShift = 12; // 4 KiB

} // namespace

BOOLEAN RootCompressionApplies(ULONG FileSystem) {
    // The cluster exponent sits above FILE_SYSTEM_CLUSTER_SHIFT and the file system code below the
    // mask: NTFS with exponent 12 applies, while exponent 13 (8 KiB clusters) does not.
    ULONG shift = FileSystem >> FILE_SYSTEM_CLUSTER_SHIFT;
    return (FileSystem & FILE_SYSTEM_CODE_MASK) == FILE_SYSTEM_NTFS && shift <= kLargestCompressibleClusterShift;
}

NTSTATUS CompressVolumeRoot(PCUNICODE_STRING DeviceName) {
    PAGED_CODE();
    if (!DeviceName || !DeviceName->Length) return STATUS_INVALID_PARAMETER;
    OwnedUnicodeString* root = nullptr;
    NTSTATUS status = JoinPath(DeviceName, nullptr, &root); // the name and one backslash
    if (!NT_SUCCESS(status)) return status;
    HANDLE handle = nullptr;
    status =
        OpenFileInSystem(&root->String, nullptr, FILE_OPEN, nullptr, nullptr,
                         FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_DIRECTORY_FILE, 0, 0, &handle, nullptr);
    // The joined name is freed before the status is checked, so both paths release it.
    FreeOwnedString(&root);
    if (!NT_SUCCESS(status)) return status;
    USHORT format = COMPRESSION_FORMAT_DEFAULT;
    IO_STATUS_BLOCK iosb;
    // The control's own status is returned without consulting the I/O status block, and the handle
    // is closed either way.
    status = ZwFsControlFile(handle, nullptr, nullptr, nullptr, &iosb, FSCTL_SET_COMPRESSION, &format, sizeof(format),
                             nullptr, 0);
    ZwClose(handle);
    return status;
}

namespace {

// A partition whose file system cannot compress (FAT, exFAT) keeps the walk going to the next one.
NTSTATUS CompressVolumeRootCallback(VolumeObject*, ULONG_PTR, ULONG, ULONG, PDEVICE_OBJECT, PCUNICODE_STRING NtName,
                                    PCUNICODE_STRING, LONGLONG, LONGLONG) {
    // The status is dropped so that every partition is attempted.
    CompressVolumeRoot(NtName);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS CompressPartitionRoots(VolumeObject* Volume) {
    PAGED_CODE();
    return ForEachDiskVolume(Volume, CompressVolumeRootCallback, 0);
}
