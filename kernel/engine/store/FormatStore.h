// Formatting a store: the formatters of engine_format written through the store's own reads and writes.
#pragma once

#include "VolumeStore.h"

#include "FormatFrame.h"

// Formats [Offset, Offset + Length) of the store (Length 0: to the end) with the formatter that the
// FileSystem word names. STORE_FLAG_FORMATTING is set for the whole call, so ordinary writes get
// STATUS_MEDIA_WRITE_PROTECTED meanwhile; with bit 0 of ZeroFill the range is first zeroed as one
// whole-store operation (ordinary I/O in flight drained, other whole-store operations excluded). What
// CheckStoreFormat refuses is refused before anything is written, the zero-fill included.
NTSTATUS FormatStore(VolumeStore* Store, ULONG ZeroFill, ULONG FileSystem, PCSTR Label, ULONGLONG Offset,
                     ULONGLONG Length);

// The refusals of FormatStore, found without touching the store: a refused word or range is
// STATUS_INVALID_PARAMETER; a label, size or layout the formatter refuses, the formatter's status.
NTSTATUS CheckStoreFormat(VolumeStore* Store, ULONG FileSystem, PCSTR Label, ULONGLONG Offset, ULONGLONG Length);

// The writer every formatter uses over a store: Context->Store is the VolumeStore, positions are
// Context->BaseOffset + Offset. Writes are internal writes (they pass the formatting and busy gates) and
// need no alignment; aligned reads read as ReadStore does; an unaligned read must lie inside one sector.
NTSTATUS WriteStoreSectorsCallback(SectorWriterContext* Context, PVOID Buffer, ULONG Length, ULONGLONG Offset,
                                   UCHAR ReadFlag);

// Makes the store a disk with one partition from its second sector to its end (a master boot record with a
// fresh disk signature in sector 0).
NTSTATUS WriteMasterBootRecord(VolumeStore* Store);
