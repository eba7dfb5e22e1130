// Native image files: creation, header blocks, and the check with its repair from the trailer.
#pragma once

#include "EngineProtocol.h"
#include "VolumeStore.h"

constexpr ULONG HEADER_BLOCK_LEADING = 1;
constexpr ULONG HEADER_BLOCK_TRAILING = 2;

constexpr ULONG IMAGE_CHECK_REPAIR = 0;
constexpr ULONG IMAGE_CHECK_LEADING = 1;
constexpr ULONG IMAGE_CHECK_TRAILING = 2;

// The length of the data area CreateImageFile makes for Length: rounded up to 4096 bytes;
// STATUS_INVALID_PARAMETER for a length whose file would not fit 64 bits.
NTSTATUS ImageDataLength(ULONGLONG Length, PULONGLONG DataLength);

// Creates or overwrites a sparse image file with an empty data area of Length rounded up to 4096 bytes, and
// returns an image-backed store over it. A file that did not exist before is deleted again on failure.
NTSTATUS CreateImageFile(PCUNICODE_STRING Path, UCHAR ImageKind, ULONGLONG Length, BOOLEAN Overwrite,
                         VolumeStore** Store);

// Writes a 4096-byte block (the header, then zeros) at offset 0 (leading) or at file size - 4096 (trailing).
NTSTATUS WriteImageHeaderBlock(ULONG Which, HANDLE File, const ImageHeader* Header);

// Reads the 128-byte header of the trailer block.
NTSTATUS ReadTrailingImageHeader(PCUNICODE_STRING Path, ImageHeader* Header);

// Kind 0 checks and repairs a damaged leading header from a good trailer; kind 1 reads the leading header,
// kind 2 the trailing one. A repair the caller may not write (the file's open for writing fails) answers
// IMAGE_STATUS_OPEN_FAILED with the open's status, one whose write fails IMAGE_STATUS_UNKNOWN.
NTSTATUS CheckImageFile(ULONG Kind, PCUNICODE_STRING Path, ImageHeader* Header, PULONG ImageStatus);
