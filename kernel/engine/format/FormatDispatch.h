// Choosing and running the formatter that a FileSystem word names.
//
// FormatStore (store, zero-fill word, FileSystem word, label, offset, length) lives with the volume
// store (store/FormatStore.h), so that this library needs nothing of the store: it checks the store, the
// range and, with CheckStoreRangeFormat, every parameter of the formatter, sets STORE_FLAG_FORMATTING,
// zero-fills the range when bit 0 of the zero-fill word asks for it, builds a SectorWriterContext
// {store, offset, length, WriteStoreSectorsCallback}, calls FormatStoreRange and clears the flag on
// every exit. Everything after the zero-fill is FormatStoreRange, so that part runs the same over any
// writer.
#pragma once

#include "EngineProtocol.h"
#include "FormatFrame.h"

// A FileSystem word (FILE_SYSTEM_* of the protocol): the file-system code and log2 of the cluster size.
#define MAKE_FILE_SYSTEM_WORD(Code, ClusterShift) ((ULONG)(Code) | ((ULONG)(ClusterShift) << FILE_SYSTEM_CLUSTER_SHIFT))

// Whether a FileSystem word names a formatter (code 0 to 4) and a cluster exponent up to 31; a word
// that fails this is refused before anything is written.
BOOLEAN IsFileSystemWordValid(ULONG FileSystem);

// Formats the context's whole range with sectors of SectorSize bytes. Code 0 zeroes the range's first
// sector (nothing for an empty range). A range that FAT32 refuses (its size, cluster size or label) gets
// FAT12/16 instead, whose status is the result; a FAT32 format that fails once writing has begun returns
// its failure. A code above 4 or a cluster exponent above 31 is STATUS_INVALID_PARAMETER. Nothing is
// written when the word is refused.
NTSTATUS FormatStoreRange(SectorWriterContext* Context, ULONG SectorSize, ULONG FileSystem, PCSTR Label);

// What FormatStoreRange would refuse over a range of Length bytes before writing anything (the
// FileSystem word, the label, the sizes, the layout), found without writing: its status, or
// STATUS_SUCCESS when the formatter would start writing. Run before a range is cleared, so that a
// refused format leaves it as it was.
NTSTATUS CheckStoreRangeFormat(ULONG SectorSize, ULONG FileSystem, ULONGLONG Length, PCSTR Label);
