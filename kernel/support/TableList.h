// A spin-locked list of reference-counted elements that is walked with callbacks running without the lock.
//
// Rules: an element is unlinked only when its last reference is dropped; a walker holds a reference on the
// element it visits and on the next one, so a callback may wait, remove elements, insert or walk again;
// removal marks the element and drops the list's reference, and a removed element that is still held stays
// linked but is passed over. No walker ever takes a reference on a removed element, so a count that has
// reached zero never rises again.
//
// The list lock is taken with a raise to DISPATCH_LEVEL and held only for link and flag changes and for
// picking the next element: never while a callback, a release routine or a pool free runs. Callbacks run at
// the caller's IRQL.
#pragma once

#include "LibraryState.h"

struct TableList;
struct TableElement;

// Holder of an element's payload: a block of the 16-byte HolderPool.
struct ElementHolder {
    ULONG PayloadLength; // 16 for a keyed entry, 0 for a queued IRP
    PVOID Data;
};
static_assert(sizeof(ElementHolder) == 16);

// Called at the final release of an element whose RunRelease flag is set, without the list lock.
typedef VOID (*TABLE_RELEASE_ROUTINE)(PVOID Owner, TableList* List, TableElement* Element, ElementHolder* Holder);

// Called for each element a walk visits; TRUE goes on, FALSE ends the walk.
typedef BOOLEAN (*TABLE_CALLBACK)(PVOID Context, TableList* List, TableElement* Element, PVOID Data,
                                  ULONG PayloadLength, PVOID Extra);

struct TableList {
    LIST_ENTRY Links;
    KSPIN_LOCK Lock;       // guards the links and the element flags
    volatile LONG64 Count; // linked elements not marked removed; interlocked
    TABLE_RELEASE_ROUTINE ReleaseRoutine;
    PVOID Owner; // handed to the release routine
};

// Element flags.
constexpr UCHAR TABLE_ELEMENT_HOLDER_FROM_POOL = 0x01; // return the holder to HolderPool at final release
constexpr UCHAR TABLE_ELEMENT_REMOVED = 0x02;
constexpr UCHAR TABLE_ELEMENT_RUN_RELEASE = 0x04; // call the list's release routine at final release

struct TableElement {
    LIST_ENTRY Links;
    volatile LONG64 ReferenceCount; // the list's, each walker's, the inserter's until linked; interlocked
    ElementHolder* Holder;
    TableList* List;
    UCHAR Flags;
};

// An empty list (tag "Xlhd"). STATUS_INVALID_PARAMETER for a NULL out pointer.
NTSTATUS CreateTableList(TableList** List, TABLE_RELEASE_ROUTINE ReleaseRoutine, PVOID Owner);
// Frees an empty list and clears the caller's pointer.
VOID FreeTableList(TableList** List);

// Linking happens in two steps so that a caller can have every block before it commits to anything:
// AllocateTableElement (tag "Xlel", two references: the list's and the inserter's) can fail;
// LinkTableElement cannot: it appends at the tail, counts the element and drops the inserter's reference.
NTSTATUS AllocateTableElement(TableList* List, ElementHolder* Holder, UCHAR Flags, TableElement** Element);
VOID LinkTableElement(TableElement* Element);
// Frees an element that was never linked (its holder stays with the caller) and clears the pointer.
VOID FreeUnlinkedTableElement(TableElement** Element);

// Walks the list in order; see the rules above. Elements appended while the last element's callback runs
// are not visited. STATUS_INVALID_PARAMETER for a NULL list or callback, else STATUS_SUCCESS.
NTSTATUS TableForEach(TableList* List, TABLE_CALLBACK Callback, PVOID Context, PVOID Extra);

// Marks the element removed, sets its RunRelease flag to the argument and drops the list's reference,
// clearing the caller's pointer. STATUS_DELETE_PENDING when it was removed before; a NULL element is success.
NTSTATUS RemoveTableElement(TableElement** Element, BOOLEAN RunRelease);

// A reference for a caller that already holds one (a walker's callback keeping its element).
VOID ReferenceTableElement(TableElement* Element);
// Drops a reference; the last one unlinks the element and releases it.
VOID DereferenceTableElement(TableElement* Element);

// A walk callback that removes every element it visits, with Context a TableDeleteRecord; stops at the first
// failure and stores its status.
struct TableDeleteRecord {
    NTSTATUS Status;
    BOOLEAN RunRelease;
};
BOOLEAN TableDeleteCallback(PVOID Context, TableList* List, TableElement* Element, PVOID Data, ULONG PayloadLength,
                            PVOID Extra);
