// Small file requests the store makes on image files.
#pragma once

#include <wdm.h>
#include <nt/fileinfo.h>
#include <nt/zerodata.h>

NTSTATUS QueryFilePosition(HANDLE File, PLONGLONG Position);
NTSTATUS SetFilePosition(HANDLE File, LONGLONG Position);
// The file's end-of-file; a negative size is STATUS_UNSUCCESSFUL.
NTSTATUS QueryFileSize(HANDLE File, PULONGLONG Size);
NTSTATUS SetFileSize(HANDLE File, ULONGLONG Size);
// Makes [Offset, Offset + Length) zero data (a hole in a sparse file) with FSCTL_SET_ZERO_DATA.
NTSTATUS ZeroFileRange(HANDLE File, LONGLONG Offset, ULONG Length);
// The allocation unit (cluster) of the file system that holds the file, in bytes.
NTSTATUS QueryAllocationUnit(HANDLE File, PULONG Unit);
// Whether a failed zero-data request means the file system does not offer it.
BOOLEAN IsZeroDataRefusal(NTSTATUS Status);
// Reads or writes exactly at Offset; the byte count goes to *Count.
NTSTATUS ReadFileAt(HANDLE File, PVOID Buffer, ULONG Length, ULONGLONG Offset, PULONG Count);
NTSTATUS WriteFileAt(HANDLE File, PVOID Buffer, ULONG Length, ULONGLONG Offset, PULONG Count);
