// Run-time library: memory, lists, strings.
#pragma once

#include <ntdef.h>
#include <ntstatus.h>

// Declared no-return, so the compiler treats every failing branch of the list checks below as
// ending there, and no code after it runs.
NTKERNELAPI DECLSPEC_NORETURN VOID __fastfail(ULONG Code);

// RtlCopyMemory maps to memcpy, so overlapping buffers are undefined behaviour; use RtlMoveMemory
// when source and destination may overlap.
#define RtlCopyMemory(d, s, n) __builtin_memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) __builtin_memmove((d), (s), (n))
// The arguments come in a different order than memset takes them, and the macro reorders them:
// RtlFillMemory(p, 4, 0xFF) becomes memset(p, 0xFF, 4).
#define RtlFillMemory(d, n, v) __builtin_memset((d), (v), (n))
#define RtlZeroMemory(d, n) __builtin_memset((d), 0, (n))
// Yields a boolean from memcmp's zero result; a length of 0 compares equal.
#define RtlEqualMemory(a, b, n) (__builtin_memcmp((a), (b), (n)) == 0)
// Copies non-overlapping buffers without filling the caches with the destination's lines, where the
// processor can; its stores are seen before any store after the call.
NTSYSAPI VOID RtlCopyMemoryNonTemporal(VOID* Destination, const VOID* Source, SIZE_T Length);
NTSYSAPI SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);

// Doubly linked lists; a link that does not point back fails fast, as the checked list macros do.
FORCEINLINE VOID InitializeListHead(PLIST_ENTRY ListHead) { ListHead->Flink = ListHead->Blink = ListHead; }
// A list is empty when the head's forward link points at the head itself, the state
// InitializeListHead sets up; a head that was never initialized gives a meaningless answer.
FORCEINLINE BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) { return ListHead->Flink == ListHead; }
FORCEINLINE VOID RtlpCheckListEntry(PLIST_ENTRY Entry) {
    if (Entry->Flink->Blink != Entry || Entry->Blink->Flink != Entry) __fastfail(FAST_FAIL_CORRUPT_LIST_ENTRY);
}
// Both neighbours are checked before anything is written, so a corrupted list fails fast instead
// of writing through a stale pointer. The result is TRUE when the neighbours are the same node,
// which means the list is now empty: with head H holding only E, E.Flink and E.Blink are both H.
// The removed entry's own links are left as they were.
FORCEINLINE BOOLEAN RemoveEntryList(PLIST_ENTRY Entry) {
    PLIST_ENTRY Flink = Entry->Flink;
    PLIST_ENTRY Blink = Entry->Blink;
    if (Flink->Blink != Entry || Blink->Flink != Entry) __fastfail(FAST_FAIL_CORRUPT_LIST_ENTRY);
    Blink->Flink = Flink;
    Flink->Blink = Blink;
    return Flink == Blink;
}
// The caller must check IsListEmpty first: on an empty list Entry is the head itself, both checks
// pass (H.Blink is H), and the head is returned as if it were an entry.
FORCEINLINE PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY Entry = ListHead->Flink;
    PLIST_ENTRY Flink = Entry->Flink;
    if (Entry->Blink != ListHead || Flink->Blink != Entry) __fastfail(FAST_FAIL_CORRUPT_LIST_ENTRY);
    ListHead->Flink = Flink;
    Flink->Blink = ListHead;
    return Entry;
}
// This mirrors RemoveHeadList from the tail end and has the same precondition: on an empty list it
// returns the head.
FORCEINLINE PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY Entry = ListHead->Blink;
    PLIST_ENTRY Blink = Entry->Blink;
    if (Entry->Flink != ListHead || Blink->Flink != Entry) __fastfail(FAST_FAIL_CORRUPT_LIST_ENTRY);
    ListHead->Blink = Blink;
    Blink->Flink = ListHead;
    return Entry;
}
// Only the current last node is checked. Entry's old links are overwritten, so inserting an entry
// that is still on another list corrupts that list. Entry is linked to its neighbours before they
// point at it.
FORCEINLINE VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY Blink = ListHead->Blink;
    if (Blink->Flink != ListHead) __fastfail(FAST_FAIL_CORRUPT_LIST_ENTRY);
    Entry->Flink = ListHead;
    Entry->Blink = Blink;
    Blink->Flink = Entry;
    ListHead->Blink = Entry;
}
// This mirrors InsertTailList at the front and checks only the current first node.
FORCEINLINE VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY Flink = ListHead->Flink;
    if (Flink->Blink != ListHead) __fastfail(FAST_FAIL_CORRUPT_LIST_ENTRY);
    Entry->Flink = Flink;
    Entry->Blink = ListHead;
    Flink->Blink = Entry;
    ListHead->Flink = Entry;
}
// This is a singly linked stack with no checks: the newest push is the first pop.
FORCEINLINE VOID PushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY Entry) {
    Entry->Next = ListHead->Next;
    ListHead->Next = Entry;
}
// Returns NULL and leaves the head untouched when the list is empty (Next is NULL).
FORCEINLINE PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY ListHead) {
    PSINGLE_LIST_ENTRY First = ListHead->Next;
    if (First) ListHead->Next = First->Next;
    return First;
}

// Counted strings.
NTSYSAPI VOID RtlInitUnicodeString(PUNICODE_STRING Destination, PCWSTR Source);
NTSYSAPI NTSTATUS RtlInitUnicodeStringEx(PUNICODE_STRING Destination, PCWSTR Source);
NTSYSAPI VOID RtlInitAnsiString(PANSI_STRING Destination, PCSTR Source);
NTSYSAPI VOID RtlInitString(PSTRING Destination, PCSTR Source);
NTSYSAPI VOID RtlCopyUnicodeString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
NTSYSAPI NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
NTSYSAPI NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSYSAPI LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
NTSYSAPI BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
NTSYSAPI BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
NTSYSAPI WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
NTSYSAPI WCHAR RtlDowncaseUnicodeChar(WCHAR SourceCharacter);
NTSYSAPI NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING Destination, PCUNICODE_STRING Source,
                                         BOOLEAN AllocateDestinationString);
NTSYSAPI VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
NTSYSAPI VOID RtlFreeAnsiString(PANSI_STRING AnsiString);
// With AllocateDestinationString TRUE the buffer is allocated for the caller, who releases it with
// the matching RtlFree*String call.
NTSYSAPI NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING Destination, PCANSI_STRING Source,
                                               BOOLEAN AllocateDestinationString);
NTSYSAPI NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING Destination, PCUNICODE_STRING Source,
                                               BOOLEAN AllocateDestinationString);
NTSYSAPI NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
NTSYSAPI NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);

// Random numbers: the multiplicative generators of the run-time library (not cryptographic).
NTSYSAPI ULONG RtlRandomEx(PULONG Seed);
// The seed is passed by pointer and holds the generator's state between calls, so the same
// starting seed gives the same sequence.
NTSYSAPI ULONG RtlRandom(PULONG Seed);
