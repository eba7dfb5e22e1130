// Little-endian fields of on-disk records, stored into a byte buffer.
#pragma once

#include <wdm.h>

inline VOID StoreUshort(PUCHAR Field, USHORT Value) {
    Field[0] = (UCHAR)Value;
    Field[1] = (UCHAR)(Value >> 8);
}

inline VOID StoreUlong(PUCHAR Field, ULONG Value) {
    StoreUshort(Field, (USHORT)Value);
    StoreUshort(Field + 2, (USHORT)(Value >> 16));
}

inline VOID StoreUlonglong(PUCHAR Field, ULONGLONG Value) {
    StoreUlong(Field, (ULONG)Value);
    StoreUlong(Field + 4, (ULONG)(Value >> 32));
}

inline VOID StoreText(PUCHAR Field, const CHAR* Text, ULONG Length) { RtlCopyMemory(Field, Text, Length); }

// Base-2 logarithm of a power of two.
inline UCHAR Log2OfPowerOfTwo(ULONGLONG Value) {
    UCHAR Shift = 0;
    while (Value > 1) {
        Value >>= 1;
        Shift++;
    }
    return Shift;
}

// The value rounded up to a multiple of 8 (NTFS aligns its attributes and index entries so).
inline ULONG RoundUp8(ULONG Value) { return (Value + 7) & ~7u; }

inline BOOLEAN IsPowerOfTwo(ULONGLONG Value) { return Value != 0 && (Value & (Value - 1)) == 0; }
