#include "FormatFrame.h"

NTSTATUS TransferFormatRange(PSECTOR_WRITER_ROUTINE Routine, SectorWriterContext* Context, PVOID Buffer,
                             ULONG Length, ULONGLONG Offset, UCHAR ReadFlag) {
    if (Routine == NULL || Context == NULL || Buffer == NULL) return STATUS_INVALID_PARAMETER;
    if (Offset > Context->RangeLength || Length > Context->RangeLength - Offset)
        return STATUS_INVALID_PARAMETER;
    return Routine(Context, Buffer, Length, Offset, ReadFlag);
}

NTSTATUS WriteFormatRange(SectorWriterContext* Context, PVOID Buffer, ULONG Length, ULONGLONG Offset) {
    if (Context == NULL) return STATUS_INVALID_PARAMETER;
    return TransferFormatRange(Context->WriterRoutine, Context, Buffer, Length, Offset, SECTOR_WRITER_WRITE);
}
