// Keyed tables: key/value entries in a TableList, each operation one walk with one of the callbacks below.
#include "KeyedTable.h"

#include "LookasidePool.h"
#include "PoolTags.h"

namespace {

// With KeyLength 0 the keys compare as 64-bit numbers; otherwise both keys are addresses and
// KeyLength bytes are compared at each. For example, KeyLength 8 compares the 8 bytes at
// Entry->Key with the 8 bytes at Key. TableInsert, TableLookup and TableRemove refuse key 0 for
// address keys before any walk reaches here.
BOOLEAN KeyMatches(const KeyedTableEntry* Entry, ULONGLONG Key, ULONGLONG KeyLength) {
    if (KeyLength == 0) return Entry->Key == Key;
    return RtlEqualMemory(reinterpret_cast<const void*>(Entry->Key), reinterpret_cast<const void*>(Key),
                          (SIZE_T)KeyLength);
}

} // namespace

// Each table starts with KeyLength 0 and a NULL destructor context. The list gets
// KeyedTableReleaseRoutine with the table as its owner, so every element the list releases comes
// back through this table's destructor.
NTSTATUS CreateTable(KeyedTable** Table, UCHAR UniqueKeys, TABLE_DESTRUCTOR Destructor) {
    if (!Table) return STATUS_INVALID_PARAMETER;
    *Table = nullptr;
    auto* table = static_cast<KeyedTable*>(PoolAllocateRoutine(sizeof(KeyedTable), TAG_KEYED_TABLE, NonPagedPoolNx));
    if (!table) return STATUS_INSUFFICIENT_RESOURCES;
    table->UniqueKeys = UniqueKeys;
    table->KeyLength = 0;
    table->Destructor = Destructor;
    table->DestructorContext = nullptr;
    // Any failure of CreateTableList is reported as STATUS_INSUFFICIENT_RESOURCES, and the
    // half-built table is freed while *Table stays NULL.
    if (!NT_SUCCESS(CreateTableList(&table->List, KeyedTableReleaseRoutine, table))) {
        PoolFreeRoutine(reinterpret_cast<PVOID*>(&table));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Table = table;
    return STATUS_SUCCESS;
}

// With unique keys, one walk looks for the key and keeps a reference on a match. The value is then
// swapped in place, and nothing new is allocated. Otherwise, or when no match is found, a holder
// and an entry are built and linked as a new element.
NTSTATUS TableInsert(KeyedTable* Table, ULONGLONG Key, ULONGLONG Value) {
    if (!Table) return STATUS_INVALID_PARAMETER;
    // Address keys are read through by KeyMatches, so key 0 must not reach a walk.
    if (Table->KeyLength && !Key) return STATUS_INVALID_PARAMETER_MIX;
    if (!Table->List) return STATUS_INVALID_PARAMETER;

    if (Table->UniqueKeys) {
        // The found element stays referenced, so a concurrent removal cannot free the entry under the exchange.
        TableSearchRecord search{nullptr, Key, Table->KeyLength, nullptr, TRUE};
        BOOLEAN found = FALSE;
        TableForEach(Table->List, FindTableKeyCallback, &search, &found);
        if (found) {
            if (Table->Destructor) {
                // The destructor runs before the exchange, so it still sees the old value in the
                // entry.
                Table->Destructor(Table->DestructorContext, TABLE_VALUE_REPLACED, Table, search.Element, search.Entry);
            }
            InterlockedExchange64(&search.Entry->Value, (LONG64)Value);
            // This drops the reference that FindTableKeyCallback took for this call.
            DereferenceTableElement(search.Element);
            return STATUS_SUCCESS;
        }
    }

    // The holder comes from the 16-byte HolderPool. Its PayloadLength tells the list that its data
    // is one 16-byte entry.
    auto* holder = static_cast<ElementHolder*>(LookasideAllocate(HolderPool));
    if (!holder) return STATUS_INSUFFICIENT_RESOURCES;
    auto* entry =
        static_cast<KeyedTableEntry*>(PoolAllocateRoutine(sizeof(KeyedTableEntry), TAG_KEYED_ENTRY, NonPagedPoolNx));
    if (!entry) {
        LookasideFree(HolderPool, reinterpret_cast<PVOID*>(&holder));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    entry->Key = Key;
    entry->Value = (LONG64)Value;
    holder->PayloadLength = sizeof(KeyedTableEntry);
    holder->Data = entry;
    TableElement* element;
    // The entry is filled before the element exists, so a walk never meets a half-set key or
    // value.
    NTSTATUS status = AllocateTableElement(Table->List, holder, 0, &element);
    // The list did not take the holder, so the entry and holder are freed here in reverse order of
    // allocation.
    if (!NT_SUCCESS(status)) {
        PoolFreeRoutine(reinterpret_cast<PVOID*>(&entry));
        LookasideFree(HolderPool, reinterpret_cast<PVOID*>(&holder));
        return status;
    }
    LinkTableElement(element);
    return STATUS_SUCCESS;
}

// Key 0 with address keys is refused before the walk, and the list pointer is not checked here.
// The outputs are cleared first, so any early return leaves Found FALSE and both pointers NULL.
NTSTATUS TableLookup(KeyedTable* Table, ULONGLONG Key, BOOLEAN* Found, TableElement** Element,
                     KeyedTableEntry** Entry) {
    if (!Table || !Found) return STATUS_INVALID_PARAMETER;
    *Found = FALSE;
    if (Element) *Element = nullptr;
    if (Entry) *Entry = nullptr;
    if (Table->KeyLength && !Key) return STATUS_INVALID_PARAMETER_MIX;
    TableSearchRecord search{nullptr, Key, Table->KeyLength, nullptr, FALSE};
    // Found is set through the walk's Extra only when FindTableKeyCallback matches.
    NTSTATUS status = TableForEach(Table->List, FindTableKeyCallback, &search, Found);
    if (!NT_SUCCESS(status)) return status;
    if (Element) *Element = search.Element;
    if (Entry) *Entry = search.Entry;
    return STATUS_SUCCESS;
}

NTSTATUS TableRemove(KeyedTable* Table, ULONGLONG Key, BOOLEAN* Found) {
    if (Found) *Found = FALSE;
    if (!Table || (Table->KeyLength && !Key)) return STATUS_SUCCESS; // refused without a word
    // StopAfterFirst follows UniqueKeys. Status stays STATUS_UNSUCCESSFUL unless a removal fails
    // and stores its own status.
    TableRemoveRecord remove{Key, Table->UniqueKeys, Table->KeyLength, FALSE, STATUS_UNSUCCESSFUL};
    BOOLEAN failed = FALSE;
    NTSTATUS status = TableForEach(Table->List, TableRemoveCallback, &remove, &failed);
    // Found is written even when the walk fails, so removals made before a failure are still
    // reported.
    if (Found) *Found = remove.Found;
    if (!NT_SUCCESS(status)) return status;
    // A failing walk outranks a failed removal. Otherwise the removal's status is returned only
    // when the callback raised the failed flag.
    return failed ? remove.Status : STATUS_SUCCESS;
}

NTSTATUS TableEnumerate(KeyedTable* Table, TABLE_ENUMERATION_CALLBACK Callback, PVOID Context) {
    if (!Table || !Callback) return STATUS_INVALID_PARAMETER;
    // The record carries the table, so the caller's callback receives the KeyedTable and not the
    // underlying list.
    TableEnumerationRecord record{Table, Callback, Context};
    return TableForEach(Table->List, InvokeEnumerationCallback, &record, nullptr);
}

// For example, Capacity 3 over five entries copies three items, stops the walk at the third, and
// stores Count 3.
NTSTATUS TableCollect(KeyedTable* Table, BOOLEAN WantKeys, ULONGLONG* Array, ULONGLONG Capacity, ULONGLONG* Count) {
    if (!Table || !Count || (Capacity && !Array)) return STATUS_INVALID_PARAMETER;
    *Count = 0;
    if (Capacity == 0) return STATUS_SUCCESS; // nothing fits: no walk, no write
    TableCollectRecord record{WantKeys, Array, 0, Capacity};
    NTSTATUS status = TableForEach(Table->List, CollectTableValuesCallback, &record, nullptr);
    *Count = record.Count;
    return status;
}

NTSTATUS DestroyTable(KeyedTable** Table) {
    // The caller's pointer itself is passed to PoolFreeRoutine at the end, so the caller's own
    // variable is the one handed to the free routine.
    if (!Table || !*Table) return STATUS_INVALID_PARAMETER;
    KeyedTable* table = *Table;
    if (table->List) {
        TableDeleteRecord record{STATUS_SUCCESS, TRUE};
        NTSTATUS status = TableForEach(table->List, TableDeleteCallback, &record, nullptr);
        // Any failure returns before FreeTableList, leaving the list, the table and *Table as they
        // were.
        if (!NT_SUCCESS(status)) return status;
        if (!NT_SUCCESS(record.Status)) return record.Status;
        FreeTableList(&table->List);
    }
    PoolFreeRoutine(reinterpret_cast<PVOID*>(Table));
    return STATUS_SUCCESS;
}

// The destructor sees the entry before it is freed. Holder->Data is read first because the holder
// goes back to HolderPool last.
VOID KeyedTableReleaseRoutine(PVOID Owner, TableList* List, TableElement* Element, ElementHolder* Holder) {
    UNREFERENCED_PARAMETER(List);
    auto* table = static_cast<KeyedTable*>(Owner);
    auto* entry = static_cast<KeyedTableEntry*>(Holder->Data);
    if (table->Destructor) table->Destructor(table->DestructorContext, TABLE_VALUE_REMOVED, table, Element, entry);
    PoolFreeRoutine(reinterpret_cast<PVOID*>(&entry));
    LookasideFree(HolderPool, reinterpret_cast<PVOID*>(&Holder));
}

// Returning TRUE continues the walk; FALSE stops it at the first matching element.
BOOLEAN FindTableKeyCallback(PVOID Context, TableList* List, TableElement* Element, PVOID Data, ULONG PayloadLength,
                             PVOID Extra) {
    UNREFERENCED_PARAMETER(List);
    UNREFERENCED_PARAMETER(PayloadLength);
    auto* search = static_cast<TableSearchRecord*>(Context);
    auto* entry = static_cast<KeyedTableEntry*>(Data);
    if (!KeyMatches(entry, search->Key, search->KeyLength)) return TRUE;
    if (search->KeepReference) ReferenceTableElement(Element); // the walker holds one, so it cannot be zero
    search->Element = Element;
    search->Entry = entry;
    *static_cast<BOOLEAN*>(Extra) = TRUE;
    return FALSE;
}

// A local copy of Element goes to RemoveTableElement, so the walker's own pointer is not changed.
// A failed removal stores its status, raises the flag through Extra and stops the walk.
BOOLEAN TableRemoveCallback(PVOID Context, TableList* List, TableElement* Element, PVOID Data, ULONG PayloadLength,
                            PVOID Extra) {
    UNREFERENCED_PARAMETER(List);
    UNREFERENCED_PARAMETER(PayloadLength);
    auto* remove = static_cast<TableRemoveRecord*>(Context);
    if (!KeyMatches(static_cast<KeyedTableEntry*>(Data), remove->Key, remove->KeyLength)) return TRUE;
    TableElement* element = Element;
    NTSTATUS status = RemoveTableElement(&element, TRUE);
    if (!NT_SUCCESS(status)) {
        remove->Status = status;
        *static_cast<BOOLEAN*>(Extra) = TRUE;
        return FALSE;
    }
    remove->Found = TRUE;
    // With unique keys the walk stops after the first successful removal; otherwise it goes on and
    // removes every match.
    return !remove->StopAfterFirst;
}

BOOLEAN InvokeEnumerationCallback(PVOID Context, TableList* List, TableElement* Element, PVOID Data,
                                  ULONG PayloadLength, PVOID Extra) {
    UNREFERENCED_PARAMETER(List);
    auto* record = static_cast<TableEnumerationRecord*>(Context);
    // The caller's BOOLEAN is returned unchanged, so FALSE from the callback ends the enumeration.
    return record->Callback(record->Context, record->Table, Element, static_cast<KeyedTableEntry*>(Data), PayloadLength,
                            Extra);
}

BOOLEAN CollectTableValuesCallback(PVOID Context, TableList* List, TableElement* Element, PVOID Data,
                                   ULONG PayloadLength, PVOID Extra) {
    UNREFERENCED_PARAMETER(List);
    UNREFERENCED_PARAMETER(Element);
    UNREFERENCED_PARAMETER(PayloadLength);
    UNREFERENCED_PARAMETER(Extra);
    auto* record = static_cast<TableCollectRecord*>(Context);
    if (record->Count >= record->Capacity) return FALSE; // full before the append, never past the end
    auto* entry = static_cast<KeyedTableEntry*>(Data);
    // ReadAcquire64 pairs with the InterlockedExchange64 in TableInsert, so a value being replaced
    // is read whole.
    record->Array[record->Count++] = record->WantKeys ? entry->Key : (ULONGLONG)ReadAcquire64(&entry->Value);
    // The walk stops as soon as the array is full. With Capacity 2, the second append makes Count
    // 2 and returns FALSE.
    return record->Count < record->Capacity;
}
