// The bus callbacks. Disk mode is not built yet: no volume asks the bus for a disk, so no child disk of
// this engine exists and every call is refused.
#include "BusCallbacks.h"

NTSTATUS BusNotifyCallback(ULONG, DISKBUS_NOTIFY_RECORD*) { return STATUS_NOT_SUPPORTED; }

NTSTATUS BusReadCallback(ULONGLONG, ULONGLONG, ULONG, PVOID, PIO_STATUS_BLOCK IoStatus) {
    if (IoStatus) {
        IoStatus->Status = STATUS_NOT_SUPPORTED;
        IoStatus->Information = 0;
    }
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS BusWriteCallback(ULONGLONG EngineContext, ULONGLONG ByteOffset, ULONG Length, PVOID Buffer,
                          PIO_STATUS_BLOCK IoStatus) {
    return BusReadCallback(EngineContext, ByteOffset, Length, Buffer, IoStatus);
}

NTSTATUS BusQueryCallback(ULONGLONG, ULONG, PVOID) { return STATUS_NOT_SUPPORTED; }
