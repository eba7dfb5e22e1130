// Native image files.
#include "ImageFile.h"

#include "ImageFileIo.h"
#include "ImageSection.h"
#include "LibraryState.h"
#include "OwnedUnicodeString.h"
#include "PoolTags.h"
#include "StoreMapping.h"
#include "StoreOpen.h"

namespace {

// Only the signature and version are compared here; ValidateImageHeader is what also checks the
// data offset, the data size and the file length.
BOOLEAN IsGoodHeader(const ImageHeader* Header) {
    return Header->Signature == IMAGE_SIGNATURE && Header->Version == IMAGE_VERSION;
}

// The signature is checked first, so a header with both fields wrong is reported as a bad
// signature; when both match, *ImageStatus is left as it was.
VOID NoteBadHeader(const ImageHeader* Header, PULONG ImageStatus) {
    if (Header->Signature != IMAGE_SIGNATURE)
        *ImageStatus = IMAGE_STATUS_BAD_SIGNATURE;
    else if (Header->Version != IMAGE_VERSION)
        *ImageStatus = IMAGE_STATUS_BAD_VERSION;
}

// The read-only open lets other handles read and write the file meanwhile, and
// FILE_NON_DIRECTORY_FILE makes a folder path fail at the open itself.
NTSTATUS OpenForReading(PCUNICODE_STRING Path, PHANDLE File) {
    return OpenImagePath(Path, FILE_OPEN, FILE_GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, File);
}

// Reads 128 header bytes at Offset (STATUS_DATA_ERROR when fewer come back).
NTSTATUS ReadHeaderAt(HANDLE File, ULONGLONG Offset, ImageHeader* Header) {
    ULONG count = 0;
    NTSTATUS status = ReadFileAt(File, Header, sizeof(ImageHeader), Offset, &count);
    // A header that starts at or beyond the end of the file and one cut short both come back as
    // STATUS_DATA_ERROR, so callers see one status for a missing header.
    if (status == STATUS_END_OF_FILE) return STATUS_DATA_ERROR;
    if (!NT_SUCCESS(status)) return status;
    return count < sizeof(ImageHeader) ? STATUS_DATA_ERROR : STATUS_SUCCESS;
}

VOID FlushFile(HANDLE File) {
    IO_STATUS_BLOCK iosb;
    // The flush's status is not returned, so a failed flush does not fail the caller.
    ZwFlushBuffersFile(File, &iosb);
}

} // namespace

NTSTATUS WriteImageHeaderBlock(ULONG Which, HANDLE File, const ImageHeader* Header) {
    PAGED_CODE();
    if (!File || !Header) return STATUS_INVALID_PARAMETER;
    ULONGLONG size;
    NTSTATUS status = QueryFileSize(File, &size);
    if (!NT_SUCCESS(status)) return status;
    // A file must hold at least a leading and a trailing block: with exactly 8192 bytes the
    // trailer is written at 4096, and with 1 MiB + 8192 bytes it is written at 1 MiB + 4096.
    if (size < 2 * IMAGE_BLOCK_SIZE) return STATUS_FILE_INVALID;
    ULONGLONG offset;
    if (Which == HEADER_BLOCK_LEADING)
        offset = 0;
    else if (Which == HEADER_BLOCK_TRAILING)
        offset = size - IMAGE_BLOCK_SIZE;
    else
        return STATUS_INVALID_PARAMETER;
    PVOID block = PoolAllocateRoutine(IMAGE_BLOCK_SIZE, TAG_GENERAL, PagedPool);
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    // The block is zeroed before the 128-byte header is copied in, so the 3968 bytes after the
    // header are written as zeros.
    RtlZeroMemory(block, IMAGE_BLOCK_SIZE);
    RtlCopyMemory(block, Header, sizeof(ImageHeader));
    ULONG written = 0;
    status = WriteFileAt(File, block, IMAGE_BLOCK_SIZE, offset, &written);
    PoolFreeRoutine(&block);
    if (!NT_SUCCESS(status)) return status;
    // A write that returns success but writes fewer than 4096 bytes still fails, with
    // STATUS_IO_DEVICE_ERROR.
    return written < IMAGE_BLOCK_SIZE ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
}

NTSTATUS ReadTrailingImageHeader(PCUNICODE_STRING Path, ImageHeader* Header) {
    PAGED_CODE();
    if (!Path || !Header) return STATUS_INVALID_PARAMETER;
    HANDLE file = nullptr;
    // This opens its own handle from the path, so it can be called after the caller has closed its
    // handle.
    NTSTATUS status = OpenForReading(Path, &file);
    if (!NT_SUCCESS(status)) return status;
    ULONGLONG size = 0;
    status = QueryFileSize(file, &size);
    if (NT_SUCCESS(status)) {
        status =
            size <= IMAGE_BLOCK_SIZE ? STATUS_INVALID_PARAMETER : ReadHeaderAt(file, size - IMAGE_BLOCK_SIZE, Header);
    }
    ZwClose(file);
    return status;
}

NTSTATUS CheckImageFile(ULONG Kind, PCUNICODE_STRING Path, ImageHeader* Header, PULONG ImageStatus) {
    PAGED_CODE();
    if (!Path || !Header) return STATUS_INVALID_PARAMETER;
    // Kinds 0, 1 and 2 are accepted, and only the repair kind needs ImageStatus because only that
    // kind reports through it.
    if (Kind > IMAGE_CHECK_TRAILING) return STATUS_INVALID_PARAMETER;
    if (Kind == IMAGE_CHECK_REPAIR && !ImageStatus) return STATUS_INVALID_PARAMETER;
    HANDLE file = nullptr;
    NTSTATUS status = OpenForReading(Path, &file);
    ULONGLONG size = 0;
    if (NT_SUCCESS(status)) {
        status = QueryFileSize(file, &size);
        if (!NT_SUCCESS(status)) ZwClose(file);
    }
    if (!NT_SUCCESS(status)) {
        if (ImageStatus) *ImageStatus = IMAGE_STATUS_OPEN_FAILED;
        return status;
    }
    // The file must hold at least one block and be a whole number of 512-byte sectors; the
    // trailing kind also needs room for two blocks. A 4096-byte file passes for kinds 0 and 1 but
    // not for kind 2.
    if (size < IMAGE_BLOCK_SIZE || (size % 512) || (Kind == IMAGE_CHECK_TRAILING && size < 2 * IMAGE_BLOCK_SIZE)) {
        ZwClose(file);
        return STATUS_FILE_CORRUPT_ERROR;
    }
    if (Kind == IMAGE_CHECK_LEADING) {
        status = ReadHeaderAt(file, 0, Header);
        ZwClose(file);
        return status;
    }
    if (Kind == IMAGE_CHECK_TRAILING) {
        ZwClose(file);
        // The handle is closed first and the trailer is read again by path through
        // ReadTrailingImageHeader.
        return ReadTrailingImageHeader(Path, Header);
    }

    // Check and repair.
    NTSTATUS leading = ReadHeaderAt(file, 0, Header);
    ZwClose(file);
    // A leading header that reads in full and matches the signature and version ends the check at
    // once; the trailer is never read.
    if (NT_SUCCESS(leading) && IsGoodHeader(Header)) {
        *ImageStatus = IMAGE_STATUS_SUCCESS;
        return STATUS_SUCCESS;
    }
    // When the leading read itself failed, *ImageStatus is not set here.
    if (NT_SUCCESS(leading)) NoteBadHeader(Header, ImageStatus);
    // The trailer's header overwrites Header, so on every later path the caller gets the trailer's
    // fields.
    status = ReadTrailingImageHeader(Path, Header);
    if (!NT_SUCCESS(status)) return status;
    // The trailer is checked whole, its data size against the file's length too, before it is copied
    // anywhere: a file the open would refuse afterwards is left as it was.
    status = ValidateImageHeader(Header, size, ImageStatus);
    // ValidateImageHeader has already set *ImageStatus when it refuses the trailer.
    if (!NT_SUCCESS(status)) return status;
    if (!NT_SUCCESS(leading)) { // nothing could be read there: nothing is written
        *ImageStatus = IMAGE_STATUS_SUCCESS;
        return STATUS_SUCCESS;
    }
    // The image is good only once its leading block is: a repair that cannot be made is no success.
    HANDLE writer = nullptr;
    // The writer shares only reading, so the open fails with a sharing violation while another
    // handle holds the file open for writing.
    status = OpenImagePath(Path, FILE_OPEN, FILE_GENERIC_READ | FILE_GENERIC_WRITE, FILE_SHARE_READ,
                           FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, &writer);
    if (!NT_SUCCESS(status)) {
        *ImageStatus = IMAGE_STATUS_OPEN_FAILED;
        return status;
    }
    // The trailer's header is written into block 0, and the rest of that block is zeroed.
    status = WriteImageHeaderBlock(HEADER_BLOCK_LEADING, writer, Header);
    ZwClose(writer);
    *ImageStatus = NT_SUCCESS(status) ? IMAGE_STATUS_SUCCESS : IMAGE_STATUS_UNKNOWN;
    return status;
}

NTSTATUS ImageDataLength(ULONGLONG Length, PULONGLONG DataLength) {
    // The bound leaves room within 64 bits for the rounding and the two 4096-byte blocks that
    // CreateImageFile adds.
    if (Length > ~(ULONGLONG)0 - 3 * IMAGE_BLOCK_SIZE) return STATUS_INVALID_PARAMETER;
    *DataLength = (Length + IMAGE_BLOCK_SIZE - 1) & ~(ULONGLONG)(IMAGE_BLOCK_SIZE - 1);
    return STATUS_SUCCESS;
}

NTSTATUS CreateImageFile(PCUNICODE_STRING Path, UCHAR ImageKind, ULONGLONG Length, BOOLEAN Overwrite,
                         VolumeStore** Store) {
    PAGED_CODE();
    if (!Path || !Store || (ImageKind != IMAGE_KIND_VOLUME && ImageKind != IMAGE_KIND_DISK))
        return STATUS_INVALID_PARAMETER;
    ULONGLONG rounded = 0;
    NTSTATUS status = ImageDataLength(Length, &rounded);
    if (!NT_SUCCESS(status)) return status;
    // The open itself decides whether a file is there: without Overwrite an existing file is refused
    // (STATUS_OBJECT_NAME_COLLISION) by the same step that would create it, so none made meanwhile is
    // replaced; with it, the open says whether it created or replaced one.
    HANDLE file = nullptr;
    ULONG_PTR opened = 0;
    // The open's Information output lands in opened, which is compared with FILE_CREATED below.
    status = OpenImagePath(Path, Overwrite ? FILE_OVERWRITE_IF : FILE_CREATE, FILE_ALL_ACCESS, FILE_SHARE_READ,
                           FILE_SYNCHRONOUS_IO_NONALERT | FILE_RANDOM_ACCESS, &file, &opened);
    if (!NT_SUCCESS(status)) return status;
    // A file that was overwritten or superseded counts as existing, so it is never deleted on
    // failure.
    BOOLEAN existed = opened != FILE_CREATED;

    IO_STATUS_BLOCK iosb;
    FILE_SET_SPARSE_BUFFER sparse = {TRUE};
    // The sparse request's status is not checked: on a file system that refuses it, the file is
    // still sized, but it is not sparse.
    ZwFsControlFile(file, nullptr, nullptr, nullptr, &iosb, FSCTL_SET_SPARSE, &sparse, sizeof(sparse), nullptr, 0);
    VolumeStore* store = nullptr;
    // The file length is the data plus the leading and trailing blocks: for example, 1 MiB of data
    // gives 1,056,768 bytes.
    status = SetFileSize(file, rounded + 2 * IMAGE_BLOCK_SIZE);
    if (NT_SUCCESS(status)) status = AllocateStoreRecord(&store);
    if (NT_SUCCESS(status)) {
        // From here on the failure path releases the file through DestroyStore instead of ZwClose.
        store->ImageHandle = file;
        status = ReferenceStoreFile(store);
        if (NT_SUCCESS(status)) status = DuplicateUnicodeString(&store->ImagePath, Path);
        if (NT_SUCCESS(status)) status = CreateImageSection(file, rounded + 2 * IMAGE_BLOCK_SIZE, &store->Section);
        // Only the first 128 bytes are mapped, at offset 0, so ViewAddress points at the leading
        // header.
        if (NT_SUCCESS(status)) status = MapImageSectionView(store->Section, 0, sizeof(ImageHeader));
    }
    ULONGLONG size = 0;
    if (NT_SUCCESS(status)) {
        store->Header = static_cast<ImageHeader*>(store->Section->ViewAddress);
        SystemProcessAttach attach;
        // The view is mapped in the System process, so the header is filled through it only while
        // attached there.
        AttachSystemProcess(&attach);
        FillImageHeader(store->Header, rounded);
        DetachSystemProcess(&attach);
        status = QueryFileSize(file, &size);
        if (NT_SUCCESS(status) && size < 2 * IMAGE_BLOCK_SIZE) status = STATUS_FILE_INVALID;
    }
    if (NT_SUCCESS(status)) {
        // The header is copied out of the view while attached, because WriteImageHeaderBlock hands
        // its pointer to a file write made after the detach.
        ImageHeader copy;
        SystemProcessAttach attach;
        AttachSystemProcess(&attach);
        RtlCopyMemory(&copy, store->Header, sizeof(copy));
        DetachSystemProcess(&attach);
        status = WriteImageHeaderBlock(HEADER_BLOCK_TRAILING, file, &copy);
    }
    if (NT_SUCCESS(status)) {
        store->StoreLength = rounded;
        // The store's length is the rounded data length, and its data starts after the 4096-byte
        // leading block.
        store->StoreDataOffset = IMAGE_DATA_OFFSET;
        FlushFile(file);
        *Store = store;
        return STATUS_SUCCESS;
    }
    if (!existed) {
        // Delete-on-close is set only for a file this call created; the file goes away when its
        // last handle is closed.
        FILE_DISPOSITION_INFORMATION disposition = {TRUE};
        ZwSetInformationFile(file, &iosb, &disposition, sizeof(disposition), FileDispositionInformation);
    }
    if (store) {
        DestroyStore(&store, FALSE);
    } else {
        ZwClose(file);
    }
    return status;
}
