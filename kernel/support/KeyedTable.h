// A reference-counted key/value table over a TableList, optionally with unique keys and a destructor that is
// told why a value goes away.
//
// Unique keys hold only under a lock of the caller's: the lookup and the insertion of a new key are two
// steps, so two threads inserting the same new key at once both link it. Callers that need uniqueness, or a
// lookup followed by use of the entry, hold their own lock around the operations (the engine its global
// mutex, the bus its bus mutex).
//
// All routines may be called up to DISPATCH_LEVEL; callbacks and destructors run at the caller's IRQL and
// without the list lock.
#pragma once

#include "TableList.h"

struct KeyedTable;

struct KeyedTableEntry {
    ULONGLONG Key;         // never changes
    volatile LONG64 Value; // replaced by an atomic exchange, read atomically
};
static_assert(sizeof(KeyedTableEntry) == 16);

// Reasons given to the destructor.
constexpr ULONG TABLE_VALUE_REPLACED = 1; // the entry still holds the old value during the call
constexpr ULONG TABLE_VALUE_REMOVED = 2;

typedef VOID (*TABLE_DESTRUCTOR)(PVOID Context, ULONG Reason, KeyedTable* Table, TableElement* Element,
                                 KeyedTableEntry* Entry);
typedef BOOLEAN (*TABLE_ENUMERATION_CALLBACK)(PVOID Context, KeyedTable* Table, TableElement* Element,
                                              KeyedTableEntry* Entry, ULONG PayloadLength, PVOID Extra);

struct KeyedTable {
    UCHAR UniqueKeys;    // insertion of an existing key replaces its value; removal stops at the first match
    ULONGLONG KeyLength; // 0: keys are 64-bit values; else addresses of KeyLength bytes compared bytewise
    TableList* List;
    TABLE_DESTRUCTOR Destructor;
    PVOID DestructorContext;
};

// A table (tag "Xqlh") and its list (tag "Xlhd") with KeyLength 0 and no destructor context. On failure
// nothing is left and the out pointer is NULL.
NTSTATUS CreateTable(KeyedTable** Table, UCHAR UniqueKeys, TABLE_DESTRUCTOR Destructor);

// Adds the pair, or with unique keys replaces the value of an existing key (destructor reason 1 first).
// STATUS_INVALID_PARAMETER_MIX for key 0 where keys are addresses.
NTSTATUS TableInsert(KeyedTable* Table, ULONGLONG Key, ULONGLONG Value);

// The first element with the key that is not removed. No reference is held afterwards: the caller uses the
// entry under its own lock. Element and Entry may be NULL.
NTSTATUS TableLookup(KeyedTable* Table, ULONGLONG Key, BOOLEAN* Found, TableElement** Element, KeyedTableEntry** Entry);

// Removes every element with the key (only the first with unique keys); each destructor runs with reason 2.
// Returns the status of a removal that failed (the walk stops there), else STATUS_SUCCESS. A NULL table or
// key 0 where keys are addresses removes nothing and reports not found. Found may be NULL.
NTSTATUS TableRemove(KeyedTable* Table, ULONGLONG Key, BOOLEAN* Found);

// Calls Callback for each pair until it returns FALSE.
NTSTATUS TableEnumerate(KeyedTable* Table, TABLE_ENUMERATION_CALLBACK Callback, PVOID Context);

// Copies up to Capacity keys (WantKeys) or values into Array and stores how many in Count. Callers size the
// array from the list's Count; a capacity of 0 collects nothing.
NTSTATUS TableCollect(KeyedTable* Table, BOOLEAN WantKeys, ULONGLONG* Array, ULONGLONG Capacity, ULONGLONG* Count);

// Removes every pair (destructor reason 2), then frees the list and the table and clears the caller's
// pointer. When a removal fails its status is returned and both blocks stay. No other thread may use the
// table meanwhile.
NTSTATUS DestroyTable(KeyedTable** Table);

// The release routine of every keyed table's list: destructor reason 2, then the entry and holder are freed.
VOID KeyedTableReleaseRoutine(PVOID Owner, TableList* List, TableElement* Element, ElementHolder* Holder);

// Walk records and callbacks behind the operations above.
struct TableSearchRecord {
    TableElement* Element; // found
    ULONGLONG Key;
    ULONGLONG KeyLength;
    KeyedTableEntry* Entry; // found
    BOOLEAN KeepReference;  // the found element keeps a reference for the caller
};
struct TableRemoveRecord {
    ULONGLONG Key;
    BOOLEAN StopAfterFirst;
    ULONGLONG KeyLength;
    BOOLEAN Found;
    NTSTATUS Status;
};
struct TableEnumerationRecord {
    KeyedTable* Table;
    TABLE_ENUMERATION_CALLBACK Callback;
    PVOID Context;
};
struct TableCollectRecord {
    BOOLEAN WantKeys;
    ULONGLONG* Array;
    ULONGLONG Count;
    ULONGLONG Capacity;
};
// Extra: a BOOLEAN set when the key is found.
BOOLEAN FindTableKeyCallback(PVOID Context, TableList* List, TableElement* Element, PVOID Data, ULONG PayloadLength,
                             PVOID Extra);
// Extra: a BOOLEAN set when a removal failed.
BOOLEAN TableRemoveCallback(PVOID Context, TableList* List, TableElement* Element, PVOID Data, ULONG PayloadLength,
                            PVOID Extra);
BOOLEAN InvokeEnumerationCallback(PVOID Context, TableList* List, TableElement* Element, PVOID Data,
                                  ULONG PayloadLength, PVOID Extra);
BOOLEAN CollectTableValuesCallback(PVOID Context, TableList* List, TableElement* Element, PVOID Data,
                                   ULONG PayloadLength, PVOID Extra);
