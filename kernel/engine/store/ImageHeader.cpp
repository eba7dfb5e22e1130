// Building and checking image headers.
#include "ImageHeader.h"

#include "PoolTags.h"
#include "LibraryState.h"

VOID FillImageHeader(ImageHeader* Header, ULONGLONG Length) {
    // Zeroing first leaves both reserved areas at zero.
    RtlZeroMemory(Header, sizeof(*Header));
    Header->Signature = IMAGE_SIGNATURE;
    Header->Version = IMAGE_VERSION;
    Header->DataOffset = IMAGE_DATA_OFFSET;
    // The caller must keep Length at or below the largest 64-bit value minus 4095
    // (CreateImageHeader checks this): for example, 5000 becomes 8192.
    Header->DataSize = (Length + (IMAGE_BLOCK_SIZE - 1)) & ~(ULONGLONG)(IMAGE_BLOCK_SIZE - 1);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    Header->CreationTime = (ULONGLONG)now.QuadPart;
}

NTSTATUS CreateImageHeader(ULONGLONG Length, ImageHeader** Header) {
    if (!Header) return STATUS_INVALID_PARAMETER;
    // Rounding up must not wrap.
    if (Length > ~(ULONGLONG)0 - (IMAGE_BLOCK_SIZE - 1)) return STATUS_INVALID_PARAMETER;
    auto* header =
        static_cast<ImageHeader*>(PoolAllocateRoutine(sizeof(ImageHeader), TAG_IMAGE_HEADER, NonPagedPoolNx));
    if (!header) return STATUS_INSUFFICIENT_RESOURCES;
    FillImageHeader(header, Length);
    *Header = header;
    return STATUS_SUCCESS;
}

// The checks run in order, and the first failure decides *ImageStatus; on success *ImageStatus is
// not written.
NTSTATUS ValidateImageHeader(const ImageHeader* Header, ULONGLONG FileSize, PULONG ImageStatus) {
    if (Header->Signature != IMAGE_SIGNATURE) {
        *ImageStatus = IMAGE_STATUS_BAD_SIGNATURE;
        return STATUS_FILE_CORRUPT_ERROR;
    }
    if (Header->Version != IMAGE_VERSION) {
        *ImageStatus = IMAGE_STATUS_BAD_VERSION;
        return STATUS_FILE_CORRUPT_ERROR;
    }
    ULONGLONG size = Header->DataSize;
    // The bound keeps size + 8192 from wrapping. With no trailer the file is data + 4096 bytes,
    // and with one it is data + 8192: 1 MiB of data allows 1,052,672 or 1,056,768 bytes.
    bool good = Header->DataOffset == IMAGE_DATA_OFFSET && (size % 512) == 0 &&
                size <= ~(ULONGLONG)0 - 2 * (ULONGLONG)IMAGE_DATA_OFFSET &&
                (FileSize == size + IMAGE_DATA_OFFSET || FileSize == size + 2 * (ULONGLONG)IMAGE_DATA_OFFSET);
    if (!good) {
        *ImageStatus = IMAGE_STATUS_BAD_HEADER;
        return STATUS_FILE_INVALID;
    }
    return STATUS_SUCCESS;
}
