// Counters that threads on many processors change at once (bytes and requests of the read and write paths,
// requests in flight): one slot per processor, each alone on its cache line, so that concurrent adds do not
// fight over one line. The counter's value is the sum of its slots.
#pragma once

#include <wdm.h>

constexpr ULONG SPLIT_COUNTER_SLOTS = 16;
constexpr ULONG SPLIT_COUNTER_LINE = 64;

struct SplitCounterSlot {
    volatile LONG64 Value;
    UCHAR Padding[SPLIT_COUNTER_LINE - sizeof(LONG64)];
};

// The leading bytes keep the first slot's line free of whatever comes before the counter, at any 8-byte
// alignment of the record that holds it.
struct SplitCounter {
    UCHAR Leading[SPLIT_COUNTER_LINE - sizeof(LONG64)];
    SplitCounterSlot Slots[SPLIT_COUNTER_SLOTS];
};

// The slot of the current processor.
ULONG CurrentSplitCounterSlot(VOID);

// Adds atomically to the slot of the current processor (a thread moved meanwhile still adds atomically).
VOID AddSplitCounter(SplitCounter* Counter, LONG64 Amount);

// Adds atomically to a given slot: a count of things under way adds 1 and later -1 to the same slot, so no
// slot is below 0 and the sum is not 0 while one is under way.
VOID AddSplitCounterSlot(SplitCounter* Counter, ULONG Slot, LONG64 Amount);

// The sum of the slots, read one by one.
LONG64 ReadSplitCounter(const SplitCounter* Counter);
