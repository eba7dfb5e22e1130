// The routines the bus calls for its child disks (disk mode). Transfers and queries find their volume among
// the listed bus disks (a context that names none is STATUS_NO_SUCH_DEVICE); notifications reference it.
// The bus calls them below DISPATCH_LEVEL
// (IRQL <= APC_LEVEL).
#pragma once

#include "DiskBusInterface.h"

NTSTATUS BusNotifyCallback(ULONG NotifyCode, DISKBUS_NOTIFY_RECORD* Record);
NTSTATUS BusReadCallback(ULONGLONG EngineContext, ULONGLONG ByteOffset, ULONG Length, PVOID Buffer,
                         PIO_STATUS_BLOCK IoStatus);
NTSTATUS BusWriteCallback(ULONGLONG EngineContext, ULONGLONG ByteOffset, ULONG Length, PVOID Buffer,
                          PIO_STATUS_BLOCK IoStatus);
NTSTATUS BusQueryCallback(ULONGLONG EngineContext, ULONG QueryCode, PVOID Reply);
