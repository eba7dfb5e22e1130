/*
 * Bounds every formatter transfer to the context's range and passes it to the context's routine
 * with offsets relative to the range.
 */
#include "FormatFrame.h"

NTSTATUS TransferFormatRange(PSECTOR_WRITER_ROUTINE Routine, SectorWriterContext* Context, PVOID Buffer, ULONG Length,
                             ULONGLONG Offset, UCHAR ReadFlag) {
    if (Routine == nullptr || Context == nullptr || Buffer == nullptr) return STATUS_INVALID_PARAMETER;
    // Offset is checked first, so RangeLength - Offset cannot wrap. For example, with RangeLength
    // 4096 and Offset 4000, only 96 bytes fit, so a Length of 512 is refused.
    if (Offset > Context->RangeLength || Length > Context->RangeLength - Offset) return STATUS_INVALID_PARAMETER;
    return Routine(Context, Buffer, Length, Offset, ReadFlag);
}

// Writes through the context's own WriterRoutine, with the write flag.
NTSTATUS WriteFormatRange(SectorWriterContext* Context, PVOID Buffer, ULONG Length, ULONGLONG Offset) {
    if (Context == nullptr) return STATUS_INVALID_PARAMETER;
    return TransferFormatRange(Context->WriterRoutine, Context, Buffer, Length, Offset, SECTOR_WRITER_WRITE);
}
