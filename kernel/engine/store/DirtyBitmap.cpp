// The dirty-sector bitmap of a RAM store.
#include "DirtyBitmap.h"

#include "LibraryState.h"
#include "PoolTags.h"

namespace {

ULONGLONG ByteCount(ULONGLONG bits) { return (bits + 7) / 8; }

// Sets or clears bits [first, first + count) with atomic operations: writes mark sectors without the lock
// while a flush clears the runs it took under it, so neither may rewrite a byte the other changes.
// Whole 64-bit words of the range take one operation each, the bytes around them one each.
//
// A mark that covers a whole byte or word stores all ones with release order instead of ORing them in: the
// value after it is all ones whatever raced it, as after the OR, and a flush's clear (interlocked, so a full
// barrier before it reads the data) that takes it sees the data stored before it. The store waits neither
// for the line nor for the write's copy to reach memory, which an interlocked operation right after a copy
// does; a clear needs its barrier and stays interlocked.
VOID ChangeBits(PUCHAR bits, ULONGLONG first, ULONGLONG count, bool set) {
    ULONGLONG end = first + count;
    while (first < end) {
        ULONGLONG byte = first / 8;
        if ((first % 64) == 0 && end - first >= 64 && ((ULONG_PTR)(bits + byte) % sizeof(LONG64)) == 0) {
            auto* word = reinterpret_cast<volatile LONG64*>(bits + byte);
            if (set)
                WriteRelease64(word, -1);
            else
                InterlockedAnd64(word, 0);
            first += 64;
            continue;
        }
        ULONG from = (ULONG)(first % 8);
        ULONG to = end - first >= 8 - from ? 8 : from + (ULONG)(end - first);
        UCHAR mask = (UCHAR)(((1u << to) - 1) & ~((1u << from) - 1));
        auto* target = reinterpret_cast<volatile CHAR*>(bits + byte);
        if (set && mask == 0xFF)
            WriteRelease8(target, (CHAR)0xFF);
        else if (set)
            InterlockedOr8(target, (CHAR)mask);
        else
            InterlockedAnd8(target, (CHAR)~mask);
        first += to - from;
    }
}

UCHAR ReadBitsByte(const UCHAR* bits, ULONGLONG byte) {
    return (UCHAR)ReadNoFence8(reinterpret_cast<const volatile CHAR*>(bits + byte));
}

BOOLEAN TestBit(const UCHAR* bits, ULONGLONG n) { return (ReadBitsByte(bits, n / 8) >> (n % 8)) & 1; }

} // namespace

NTSTATUS CreateDirtyBitmap(ULONGLONG StoreLength, DirtyBitmap** Bitmap) {
    if (!Bitmap) return STATUS_INVALID_PARAMETER;
    ULONGLONG bitCount = (StoreLength + 511) / 512;
    auto* bitmap =
        static_cast<DirtyBitmap*>(PoolAllocateRoutine(sizeof(DirtyBitmap), TAG_DIRTY_BITMAP, NonPagedPoolNx));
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
    // Without the lock: every write of a RAM store marks its sectors, and a lock taken by each would make
    // writers on several processors queue; the atomic bit operations keep marks and clears apart. A write
    // marks after its data is in place, and a flush clears before it reads the data, so a sector marked
    // after the flush cleared it is written by the next flush.
    ChangeBits(Bitmap->Bits, FirstBit, Count, true);
    return STATUS_SUCCESS;
}

VOID ClearDirtyRangeLocked(DirtyBitmap* Bitmap, ULONGLONG FirstBit, ULONGLONG Count) {
    if (Count) ChangeBits(Bitmap->Bits, FirstBit, Count, false);
}

VOID ClearDirtyBitmap(DirtyBitmap* Bitmap) {
    if (!Bitmap) return;
    ExAcquireFastMutex(&Bitmap->Lock);
    if (Bitmap->Bits) ChangeBits(Bitmap->Bits, 0, Bitmap->BitCount, false);
    ExReleaseFastMutex(&Bitmap->Lock);
}

NTSTATUS FindDirtyRun(DirtyBitmap* Bitmap, ULONGLONG FromBit, PULONGLONG RunStart, PULONGLONG RunLength) {
    if (!Bitmap || !RunStart || !RunLength) return STATUS_INVALID_PARAMETER;
    ULONGLONG n = FromBit;
    const PUCHAR bits = Bitmap->Bits;
    // Skip clear bits, eight zero bytes or one zero byte at a time where possible.
    while (n < Bitmap->BitCount) {
        if ((n % 64) == 0 && n + 64 <= Bitmap->BitCount && ((ULONG_PTR)(bits + n / 8) % sizeof(LONG64)) == 0) {
            if (ReadNoFence64(reinterpret_cast<const volatile LONG64*>(bits + n / 8)) == 0) {
                n += 64;
                continue;
            }
        }
        if ((n % 8) == 0 && ReadBitsByte(bits, n / 8) == 0) {
            n += 8;
            continue;
        }
        if (TestBit(bits, n)) break;
        n++;
    }
    if (n >= Bitmap->BitCount) return STATUS_NO_MORE_ENTRIES;
    ULONGLONG start = n;
    while (n < Bitmap->BitCount) {
        if ((n % 8) == 0 && ReadBitsByte(bits, n / 8) == 0xFF && n + 8 <= Bitmap->BitCount) {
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
