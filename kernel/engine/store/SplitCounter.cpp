// Per-processor counters (see SplitCounter.h).
#include "SplitCounter.h"

ULONG CurrentSplitCounterSlot(VOID) { return KeGetCurrentProcessorNumberEx(nullptr) % SPLIT_COUNTER_SLOTS; }

// The interlocked add works on the signed view of the slot; it wraps as two's complement, which is the
// unsigned sum modulo 2^64.
VOID AddSplitCounterSlot(SplitCounter* Counter, ULONG Slot, LONG64 Amount) {
    InterlockedAdd64(reinterpret_cast<volatile LONG64*>(&Counter->Slots[Slot % SPLIT_COUNTER_SLOTS].Value), Amount);
}

VOID AddSplitCounter(SplitCounter* Counter, LONG64 Amount) {
    AddSplitCounterSlot(Counter, CurrentSplitCounterSlot(), Amount);
}

ULONG64 ReadSplitCounter(const SplitCounter* Counter) {
    ULONG64 sum = 0;
    for (const SplitCounterSlot& slot : Counter->Slots)
        sum += static_cast<ULONG64>(ReadAcquire64(reinterpret_cast<const volatile LONG64*>(&slot.Value)));
    return sum;
}
