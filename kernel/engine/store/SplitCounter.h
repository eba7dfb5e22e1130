// Counters that threads on many processors change at once (bytes and requests of the read and write paths,
// requests in flight): one slot per processor, each alone on its cache line, so that concurrent adds do not
// fight over one line. The counter's value is the sum of its slots, an unsigned 64-bit total that wraps
// modulo 2^64 like any unsigned sum.
#pragma once

#include <wdm.h>

constexpr ULONG SPLIT_COUNTER_SLOTS = 16;
constexpr ULONG SPLIT_COUNTER_LINE = 64;

struct SplitCounterSlot {
    volatile ULONG64 Value;
    UCHAR Padding[SPLIT_COUNTER_LINE - sizeof(ULONG64)];
};

// The leading bytes keep the first slot's line free of whatever comes before the counter, at any 8-byte
// alignment of the record that holds it.
struct SplitCounter {
    UCHAR Leading[SPLIT_COUNTER_LINE - sizeof(ULONG64)];
    SplitCounterSlot Slots[SPLIT_COUNTER_SLOTS];
};

// The slot of the current processor.
ULONG CurrentSplitCounterSlot(VOID);

// Adds atomically to the slot of the current processor (a thread moved meanwhile still adds atomically).
// A negative amount subtracts.
VOID AddSplitCounter(SplitCounter* Counter, LONG64 Amount);

// Adds atomically to a given slot: a count of things under way adds 1 and later -1 to the same slot, so the
// sum is not 0 while one is under way.
VOID AddSplitCounterSlot(SplitCounter* Counter, ULONG Slot, LONG64 Amount);

// The sum of the slots modulo 2^64, read one by one.
ULONG64 ReadSplitCounter(const SplitCounter* Counter);

// Counters of one record that the same requests change together: each processor's values of all of them
// share one cache line of their own (the slots start at the first line boundary inside Raw), so that a
// request touches one line for all of its counts. Values is a record of volatile LONG64 fields.
template <typename Values>
struct SplitCounterGroup {
    static_assert(sizeof(Values) <= SPLIT_COUNTER_LINE, "one processor's values fill at most one line");
    UCHAR Raw[(SPLIT_COUNTER_SLOTS + 1) * SPLIT_COUNTER_LINE];

    Values* Slot(ULONG Index) const {
        ULONG_PTR first = (reinterpret_cast<ULONG_PTR>(Raw) + SPLIT_COUNTER_LINE - 1) &
                          ~static_cast<ULONG_PTR>(SPLIT_COUNTER_LINE - 1);
        return reinterpret_cast<Values*>(first + (Index % SPLIT_COUNTER_SLOTS) * SPLIT_COUNTER_LINE);
    }
};

// Adds atomically to one counter of the group in a given slot (see AddSplitCounterSlot).
template <typename Values>
inline VOID AddSplitCounterGroup(SplitCounterGroup<Values>* Group, ULONG Slot, volatile LONG64 Values::*Counter,
                                 LONG64 Amount) {
    InterlockedAdd64(&(Group->Slot(Slot)->*Counter), Amount);
}

// The sum of one counter of the group over the slots, read one by one.
template <typename Values>
inline LONG64 ReadSplitCounterGroup(const SplitCounterGroup<Values>* Group, volatile LONG64 Values::*Counter) {
    LONG64 sum = 0;
    for (ULONG slot = 0; slot < SPLIT_COUNTER_SLOTS; slot++) sum += ReadAcquire64(&(Group->Slot(slot)->*Counter));
    return sum;
}
