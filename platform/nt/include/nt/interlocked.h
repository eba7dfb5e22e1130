// Interlocked operations (full barriers), as the compiler intrinsics of Windows provide them.
#pragma once

#include <ntdef.h>

// Increment and decrement return the new value, so decrementing a counter that held 1 returns 0,
// the result a last-reference test checks.
FORCEINLINE LONG InterlockedIncrement(volatile LONG* Addend) { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG InterlockedDecrement(volatile LONG* Addend) { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG64 InterlockedIncrement64(volatile LONG64* Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedDecrement64(volatile LONG64* Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedExchange(volatile LONG* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedExchange64(volatile LONG64* Target, LONG64 Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// ExchangeAdd returns the value before the addition, while InterlockedAdd64 returns the sum: with
// 5 in Addend and Value 3, ExchangeAdd returns 5 and InterlockedAdd64 returns 8.
FORCEINLINE LONG InterlockedExchangeAdd(volatile LONG* Addend, LONG Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedExchangeAdd64(volatile LONG64* Addend, LONG64 Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedAdd64(volatile LONG64* Addend, LONG64 Value) {
    return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);
}
// Or and And return the value before the operation. If Or with 0x4 returns a value without bit
// 0x4, this caller is the one that set it.
FORCEINLINE LONG InterlockedOr(volatile LONG* Target, LONG Value) {
    return __atomic_fetch_or(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedAnd(volatile LONG* Target, LONG Value) {
    return __atomic_fetch_and(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedOr64(volatile LONG64* Target, LONG64 Value) {
    return __atomic_fetch_or(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedAnd64(volatile LONG64* Target, LONG64 Value) {
    return __atomic_fetch_and(Target, Value, __ATOMIC_SEQ_CST);
}
// Returns the old value of Destination either way: on a mismatch the builtin writes the observed
// value into the local Comparand, and on a match Comparand already equals it. With 5 stored,
// Exchange 7 and Comparand 5 store 7 and return 5; Comparand 4 stores nothing and returns 5.
// Success means the result equals the Comparand passed in, and the strong form (false) never fails
// spuriously.
FORCEINLINE LONG InterlockedCompareExchange(volatile LONG* Destination, LONG Exchange, LONG Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
FORCEINLINE LONG64 InterlockedCompareExchange64(volatile LONG64* Destination, LONG64 Exchange, LONG64 Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
// The pointer forms follow the same return rules as the LONG versions.
FORCEINLINE PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
// The 8-bit forms also return the byte as it was before.
FORCEINLINE CHAR InterlockedOr8(volatile CHAR* Target, CHAR Value) {
    return __atomic_fetch_or(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE CHAR InterlockedAnd8(volatile CHAR* Target, CHAR Value) {
    return __atomic_fetch_and(Target, Value, __ATOMIC_SEQ_CST);
}
// Atomic reads.
FORCEINLINE CHAR ReadNoFence8(const volatile CHAR* Source) { return __atomic_load_n(Source, __ATOMIC_RELAXED); }
// An atomic 64-bit read.
FORCEINLINE LONG64 ReadNoFence64(const volatile LONG64* Source) { return __atomic_load_n(Source, __ATOMIC_RELAXED); }
// These acquire loads pair with the WriteRelease stores below: writes made before a release store
// are visible to a thread whose acquire load sees the stored value.
FORCEINLINE LONG64 ReadAcquire64(const volatile LONG64* Source) { return __atomic_load_n(Source, __ATOMIC_ACQUIRE); }
FORCEINLINE LONG ReadAcquire(const volatile LONG* Source) { return __atomic_load_n(Source, __ATOMIC_ACQUIRE); }
FORCEINLINE VOID WriteRelease8(volatile CHAR* Destination, CHAR Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}
FORCEINLINE VOID WriteRelease(volatile LONG* Destination, LONG Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}
FORCEINLINE VOID WriteRelease64(volatile LONG64* Destination, LONG64 Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}
// A full fence ordering loads and stores on both sides, unlike the one-way acquire and release
// operations.
FORCEINLINE VOID KeMemoryBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
