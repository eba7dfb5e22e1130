// The 128-byte header of a native image file, at the start of its header block and of its trailer block.
#pragma once

#include <wdm.h>

#include "EngineProtocol.h"

constexpr ULONG IMAGE_SIGNATURE = 0x1D475F3E;
constexpr ULONG IMAGE_VERSION = 1;
constexpr ULONG IMAGE_DATA_OFFSET = 4096; // header block length and offset of the data
constexpr ULONG IMAGE_BLOCK_SIZE = 4096;  // header and trailer block length

struct ImageHeader {
    ULONG Signature;
    ULONG Version;
    UCHAR Reserved1[76];
    ULONG DataOffset;
    ULONGLONG DataSize;
    ULONGLONG CreationTime; // 100 ns units since 1601-01-01 UTC
    UCHAR Reserved2[24];
};
static_assert(sizeof(ImageHeader) == 128);
static_assert(offsetof(ImageHeader, DataOffset) == 84);
static_assert(offsetof(ImageHeader, DataSize) == 88);
static_assert(offsetof(ImageHeader, CreationTime) == 96);

// Fills a header in place: zeroed, signature, version 1, data offset 4096, DataSize = Length rounded up to
// a multiple of 4096, CreationTime = now.
VOID FillImageHeader(ImageHeader* Header, ULONGLONG Length);

// A new header in non-paged pool (tag "Vhdr") for a data length.
NTSTATUS CreateImageHeader(ULONGLONG Length, ImageHeader** Header);

// Checks a header read from a file of FileSize bytes before any of its fields is used: signature
// (IMAGE_STATUS_BAD_SIGNATURE, STATUS_FILE_CORRUPT_ERROR), version (IMAGE_STATUS_BAD_VERSION,
// STATUS_FILE_CORRUPT_ERROR), then a data offset of exactly 4096, a data size that is a multiple of 512 and
// a file length of DataSize + 4096 or DataSize + 8192, all computed without overflow (IMAGE_STATUS_BAD_HEADER,
// STATUS_FILE_INVALID).
NTSTATUS ValidateImageHeader(const ImageHeader* Header, ULONGLONG FileSize, PULONG ImageStatus);
