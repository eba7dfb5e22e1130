// Sector reads and writes of a store, with their statistics.
#pragma once

#include "VolumeStore.h"

// WriteStore options.
constexpr ULONG STORE_WRITE_INTERNAL = 0x1; // skips the gate (the store's own whole-store work, formatters)
constexpr ULONG STORE_WRITE_IN_PLACE = 0x2; // RAM stores: the bytes are already in the pages (a window over
                                            // them); account for the write without copying

// Reads Length data bytes at Offset; counts the read. RAM stores answer STATUS_FILE_LOCK_CONFLICT while busy.
// Every kind answers a read from the end on with STATUS_END_OF_FILE and one across it with the bytes before it.
NTSTATUS ReadStore(VolumeStore* Store, PVOID Buffer, ULONGLONG Offset, ULONG Length, PIO_STATUS_BLOCK IoStatus);
// Reads by the store's kind without the gate or counting (whole-store operations, read-modify-write).
NTSTATUS ReadStoreData(VolumeStore* Store, PVOID Buffer, ULONGLONG Offset, ULONG Length, PIO_STATUS_BLOCK IoStatus);
NTSTATUS ReadStoreMemory(VolumeStore* Store, PVOID Buffer, ULONGLONG Offset, ULONG Length, PIO_STATUS_BLOCK IoStatus);
NTSTATUS ReadStoreFile(VolumeStore* Store, PVOID Buffer, ULONGLONG Offset, ULONG Length, PIO_STATUS_BLOCK IoStatus);

// Writes Length data bytes at Offset; counts the write.
NTSTATUS WriteStore(VolumeStore* Store, ULONG Options, PVOID Buffer, ULONGLONG Offset, ULONG Length,
                    PIO_STATUS_BLOCK IoStatus);
NTSTATUS WriteStoreMemory(VolumeStore* Store, ULONG Options, PVOID Buffer, ULONGLONG Offset, ULONG Length,
                          PIO_STATUS_BLOCK IoStatus);
NTSTATUS WriteStoreUnaligned(VolumeStore* Store, PVOID Buffer, ULONGLONG Offset, ULONG Length,
                             PIO_STATUS_BLOCK IoStatus);
