// The master boot record that turns a store into a disk with one partition: from the second sector to
// the end of the store, type 0x07, not active, with a fresh random disk signature.
#pragma once

#include "FormatFrame.h"

#define MBR_PARTITION_TYPE 0x07

// Context covers the store from its first byte; StoreSize is the store's length in bytes. Refused with
// STATUS_INVALID_PARAMETER: a sector size that is not a multiple of 512 or is above 4096, a store too
// small for a partition of one sector, and a partition above 2 TiB or of more sectors than the
// record's 32-bit count holds. The signature is drawn before the checks.
NTSTATUS WriteMasterBootRecord(SectorWriterContext* Context, ULONGLONG StoreSize, ULONG SectorSize);

// The refusals of WriteMasterBootRecord for a store's size and sector size, found without writing.
NTSTATUS CheckMasterBootRecord(ULONGLONG StoreSize, ULONG SectorSize);
