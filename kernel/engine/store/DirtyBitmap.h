// One bit per 512-byte data sector changed since the last save: bit n is bit (n mod 8) of byte n / 8.
#pragma once

#include <wdm.h>

constexpr ULONG DIRTY_BITMAP_OWNS_BITS = 0x2;

struct DirtyBitmap {
    PUCHAR Bits; // paged pool, tag "Xbmd"
    ULONGLONG BitCount;
    ULONG Flags;
    FAST_MUTEX Lock; // one scanner and clearer at a time; marking needs no lock (bits change atomically)
};

// A clear bitmap for a data length (record "Xbmp" in non-paged pool, bits "Xbmd" in paged pool).
NTSTATUS CreateDirtyBitmap(ULONGLONG StoreLength, DirtyBitmap** Bitmap);
// Frees the bits (when owned) and the record, and clears the holder.
VOID FreeDirtyBitmap(DirtyBitmap** Bitmap);

// Sets Count bits from FirstBit, atomically, without the lock.
NTSTATUS MarkDirtyRange(DirtyBitmap* Bitmap, ULONGLONG FirstBit, ULONGLONG Count);
// Clears Count bits from FirstBit; the caller holds the lock.
VOID ClearDirtyRangeLocked(DirtyBitmap* Bitmap, ULONGLONG FirstBit, ULONGLONG Count);
// Clears every bit, under the lock.
VOID ClearDirtyBitmap(DirtyBitmap* Bitmap);

// The next run of set bits at or after FromBit; STATUS_NO_MORE_ENTRIES when none remains. The caller
// holds the lock.
NTSTATUS FindDirtyRun(DirtyBitmap* Bitmap, ULONGLONG FromBit, PULONGLONG RunStart, PULONGLONG RunLength);

// Whether a bit is set (for checks), under the lock.
BOOLEAN IsSectorDirty(DirtyBitmap* Bitmap, ULONGLONG Bit);
