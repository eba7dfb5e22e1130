// The dirty-sector bitmap of a RAM store.
#include "DirtyBitmap.h"

#include "LibraryState.h"
#include "PoolTags.h"

namespace {

ULONGLONG ByteCount(ULONGLONG bits) { return (bits + 7) / 8; }

// Sets or clears bits [first, first + count).
VOID SetBits(PUCHAR bits, ULONGLONG first, ULONGLONG count, bool set) {
    ULONGLONG end = first + count;
    while (first < end && (first % 8)) {
        if (set) bits[first / 8] |= (UCHAR)(1u << (first % 8));
        else bits[first / 8] &= (UCHAR)~(1u << (first % 8));
        first++;
    }
    if (first >= end) return;
    UCHAR fill = set ? 0xFF : 0x00;
    PUCHAR byte = bits + first / 8;
    ULONGLONG whole = (end - first) / 8;
    // Whole bytes in runs of 4, 2 or 1.
    while (whole >= 4) {
        ULONG word = set ? 0xFFFFFFFFu : 0;
        RtlCopyMemory(byte, &word, 4);
        byte += 4;
        whole -= 4;
    }
    if (whole >= 2) {
        byte[0] = byte[1] = fill;
        byte += 2;
        whole -= 2;
    }
    if (whole) *byte++ = fill;
    first = (ULONGLONG)(byte - bits) * 8; // the first bit after the whole bytes
    while (first < end) {
        if (set) bits[first / 8] |= (UCHAR)(1u << (first % 8));
        else bits[first / 8] &= (UCHAR)~(1u << (first % 8));
        first++;
    }
}

BOOLEAN TestBit(const UCHAR* bits, ULONGLONG n) { return (bits[n / 8] >> (n % 8)) & 1; }

} // namespace

NTSTATUS CreateDirtyBitmap(ULONGLONG StoreLength, DirtyBitmap** Bitmap) {
    if (!Bitmap) return STATUS_INVALID_PARAMETER;
    ULONGLONG bitCount = (StoreLength + 511) / 512;
    auto* bitmap = static_cast<DirtyBitmap*>(PoolAllocateRoutine(sizeof(DirtyBitmap), TAG_DIRTY_BITMAP, NonPagedPoolNx));
    if (!bitmap) return STATUS_INSUFFICIENT_RESOURCES;
    bitmap->BitCount = bitCount;
    bitmap->Flags = DIRTY_BITMAP_OWNS_BITS;
    bitmap->Bits = nullptr;
    ExInitializeFastMutex(&bitmap->Lock);
    if (bitCount) {
        bitmap->Bits = static_cast<PUCHAR>(PoolAllocateRoutine(ByteCount(bitCount), TAG_DIRTY_BITS, PagedPool));
        if (!bitmap->Bits) {
            PoolFreeRoutine(reinterpret_cast<PVOID*>(&bitmap));
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(bitmap->Bits, ByteCount(bitCount));
    }
    *Bitmap = bitmap;
    return STATUS_SUCCESS;
}

VOID FreeDirtyBitmap(DirtyBitmap** Bitmap) {
    if (!Bitmap || !*Bitmap) return;
    if ((*Bitmap)->Flags & DIRTY_BITMAP_OWNS_BITS) PoolFreeRoutine(reinterpret_cast<PVOID*>(&(*Bitmap)->Bits));
    PoolFreeRoutine(reinterpret_cast<PVOID*>(Bitmap));
}

NTSTATUS MarkDirtyRange(DirtyBitmap* Bitmap, ULONGLONG FirstBit, ULONGLONG Count) {
    if (!Bitmap || FirstBit >= Bitmap->BitCount || Count == 0 || Count > Bitmap->BitCount - FirstBit) {
        return STATUS_INVALID_PARAMETER;
    }
    ExAcquireFastMutex(&Bitmap->Lock);
    SetBits(Bitmap->Bits, FirstBit, Count, true);
    ExReleaseFastMutex(&Bitmap->Lock);
    return STATUS_SUCCESS;
}

VOID ClearDirtyRangeLocked(DirtyBitmap* Bitmap, ULONGLONG FirstBit, ULONGLONG Count) {
    if (Count) SetBits(Bitmap->Bits, FirstBit, Count, false);
}

VOID ClearDirtyBitmap(DirtyBitmap* Bitmap) {
    if (!Bitmap) return;
    ExAcquireFastMutex(&Bitmap->Lock);
    if (Bitmap->Bits) RtlZeroMemory(Bitmap->Bits, ByteCount(Bitmap->BitCount));
    ExReleaseFastMutex(&Bitmap->Lock);
}

NTSTATUS FindDirtyRun(DirtyBitmap* Bitmap, ULONGLONG FromBit, PULONGLONG RunStart, PULONGLONG RunLength) {
    if (!Bitmap || !RunStart || !RunLength) return STATUS_INVALID_PARAMETER;
    ULONGLONG n = FromBit;
    const PUCHAR bits = Bitmap->Bits;
    // Skip clear bits, eight zero bytes or one zero byte at a time where possible.
    while (n < Bitmap->BitCount) {
        if ((n % 64) == 0 && n + 64 <= Bitmap->BitCount) {
            ULONGLONG word;
            RtlCopyMemory(&word, bits + n / 8, sizeof(word));
            if (word == 0) {
                n += 64;
                continue;
            }
        }
        if ((n % 8) == 0 && bits[n / 8] == 0) {
            n += 8;
            continue;
        }
        if (TestBit(bits, n)) break;
        n++;
    }
    if (n >= Bitmap->BitCount) return STATUS_NO_MORE_ENTRIES;
    ULONGLONG start = n;
    while (n < Bitmap->BitCount) {
        if ((n % 8) == 0 && bits[n / 8] == 0xFF && n + 8 <= Bitmap->BitCount) {
            n += 8;
            continue;
        }
        if (!TestBit(bits, n)) break;
        n++;
    }
    *RunStart = start;
    *RunLength = n - start;
    return STATUS_SUCCESS;
}

BOOLEAN IsSectorDirty(DirtyBitmap* Bitmap, ULONGLONG Bit) {
    if (!Bitmap || Bit >= Bitmap->BitCount) return FALSE;
    ExAcquireFastMutex(&Bitmap->Lock);
    BOOLEAN set = TestBit(Bitmap->Bits, Bit);
    ExReleaseFastMutex(&Bitmap->Lock);
    return set;
}
