// Per-processor counters (see SplitCounter.h).
#include "SplitCounter.h"

ULONG CurrentSplitCounterSlot(VOID) { return KeGetCurrentProcessorNumberEx(nullptr) % SPLIT_COUNTER_SLOTS; }

VOID AddSplitCounterSlot(SplitCounter* Counter, ULONG Slot, LONG64 Amount) {
    InterlockedAdd64(&Counter->Slots[Slot % SPLIT_COUNTER_SLOTS].Value, Amount);
}

VOID AddSplitCounter(SplitCounter* Counter, LONG64 Amount) {
    AddSplitCounterSlot(Counter, CurrentSplitCounterSlot(), Amount);
}

LONG64 ReadSplitCounter(const SplitCounter* Counter) {
    LONG64 sum = 0;
    for (const SplitCounterSlot& slot : Counter->Slots) sum += ReadAcquire64(&slot.Value);
    return sum;
}
