// The frame every formatter writes through: one byte range of a store and the routine that reaches it.
#pragma once

#include <wdm.h>

struct SectorWriterContext;

// Writes (ReadFlag 0) or reads (ReadFlag 1) Length bytes at Offset, counted from the start of the
// context's range. Over a volume store this is WriteStoreSectorsCallback.
typedef NTSTATUS SECTOR_WRITER_ROUTINE(SectorWriterContext* Context, PVOID Buffer, ULONG Length, ULONGLONG Offset,
                                       UCHAR ReadFlag);
typedef SECTOR_WRITER_ROUTINE* PSECTOR_WRITER_ROUTINE;

#define SECTOR_WRITER_WRITE ((UCHAR)0)
#define SECTOR_WRITER_READ ((UCHAR)1)

struct SectorWriterContext {
    PVOID Store;                          // the store written into; only the writer routine looks inside
    ULONGLONG BaseOffset;                 // byte offset of the range inside the store
    ULONGLONG RangeLength;                // byte length of the range; nothing outside it is touched
    PSECTOR_WRITER_ROUTINE WriterRoutine; // the routine the formatters call
};

// Hands one transfer to Routine when it lies wholly inside the context's range; a transfer that would
// reach past the range is refused with STATUS_INVALID_PARAMETER and never reaches the store.
NTSTATUS TransferFormatRange(PSECTOR_WRITER_ROUTINE Routine, SectorWriterContext* Context, PVOID Buffer, ULONG Length,
                             ULONGLONG Offset, UCHAR ReadFlag);

// The same through the context's own routine.
NTSTATUS WriteFormatRange(SectorWriterContext* Context, PVOID Buffer, ULONG Length, ULONGLONG Offset);
