// The reference-counted list under keyed tables and IRP queues.
#include "TableList.h"

#include "LookasidePool.h"
#include "PoolTags.h"

namespace {

// The first element after From that is not marked removed, or NULL at the end; called with the list lock
// held. Passing over removed elements is what keeps a walker from reviving one whose last reference is
// being dropped on another thread.
TableElement* NextLiveElement(TableList* List, PLIST_ENTRY From) {
    for (PLIST_ENTRY link = From->Flink; link != &List->Links; link = link->Flink) {
        TableElement* element = CONTAINING_RECORD(link, TableElement, Links);
        if (!(element->Flags & TABLE_ELEMENT_REMOVED)) return element;
    }
    return nullptr;
}

// The part of the final release that runs without the list lock, after the element has been unlinked.
VOID FinishRelease(TableElement* Element) {
    TableList* list = Element->List;
    ElementHolder* holder = Element->Holder;
    if ((Element->Flags & TABLE_ELEMENT_RUN_RELEASE) && list->ReleaseRoutine) {
        list->ReleaseRoutine(list->Owner, list, Element, holder);
    }
    if (Element->Flags & TABLE_ELEMENT_HOLDER_FROM_POOL) LookasideFree(HolderPool, reinterpret_cast<PVOID*>(&holder));
    PoolFreeRoutine(reinterpret_cast<PVOID*>(&Element));
}

} // namespace

NTSTATUS CreateTableList(TableList** List, TABLE_RELEASE_ROUTINE ReleaseRoutine, PVOID Owner) {
    if (!List) return STATUS_INVALID_PARAMETER;
    *List = nullptr;
    auto* list = static_cast<TableList*>(PoolAllocateRoutine(sizeof(TableList), TAG_TABLE_LIST, NonPagedPoolNx));
    if (!list) return STATUS_INSUFFICIENT_RESOURCES;
    InitializeListHead(&list->Links);
    KeInitializeSpinLock(&list->Lock);
    list->Count = 0;
    list->ReleaseRoutine = ReleaseRoutine;
    list->Owner = Owner;
    *List = list;
    return STATUS_SUCCESS;
}

VOID FreeTableList(TableList** List) { PoolFreeRoutine(reinterpret_cast<PVOID*>(List)); }

NTSTATUS AllocateTableElement(TableList* List, ElementHolder* Holder, UCHAR Flags, TableElement** Element) {
    if (!List || !Holder || !Element) return STATUS_INVALID_PARAMETER;
    *Element = nullptr;
    auto* element =
        static_cast<TableElement*>(PoolAllocateRoutine(sizeof(TableElement), TAG_TABLE_ELEMENT, NonPagedPoolNx));
    if (!element) return STATUS_INSUFFICIENT_RESOURCES;
    element->Links.Flink = element->Links.Blink = nullptr;
    element->ReferenceCount = 2;
    element->Holder = Holder;
    element->List = List;
    element->Flags = Flags;
    *Element = element;
    return STATUS_SUCCESS;
}

VOID LinkTableElement(TableElement* Element) {
    TableList* list = Element->List;
    KIRQL irql;
    KeAcquireSpinLock(&list->Lock, &irql);
    InsertTailList(&list->Links, &Element->Links); // fails fast when the tail does not point back at the head
    InterlockedIncrement64(&list->Count);
    KeReleaseSpinLock(&list->Lock, irql);
    DereferenceTableElement(Element);
}

VOID FreeUnlinkedTableElement(TableElement** Element) { PoolFreeRoutine(reinterpret_cast<PVOID*>(Element)); }

VOID ReferenceTableElement(TableElement* Element) { InterlockedIncrement64(&Element->ReferenceCount); }

VOID DereferenceTableElement(TableElement* Element) {
    if (InterlockedDecrement64(&Element->ReferenceCount) != 0) return;
    TableList* list = Element->List;
    KIRQL irql;
    KeAcquireSpinLock(&list->Lock, &irql);
    RemoveEntryList(&Element->Links); // fails fast when a neighbour does not point back
    KeReleaseSpinLock(&list->Lock, irql);
    FinishRelease(Element);
}

NTSTATUS TableForEach(TableList* List, TABLE_CALLBACK Callback, PVOID Context, PVOID Extra) {
    if (!List || !Callback) return STATUS_INVALID_PARAMETER;
    KIRQL irql;
    KeAcquireSpinLock(&List->Lock, &irql);
    TableElement* current = NextLiveElement(List, &List->Links);
    if (current) ReferenceTableElement(current);
    KeReleaseSpinLock(&List->Lock, irql);

    while (current) {
        // The end is decided before the call: what is appended behind the last element now is not visited.
        KeAcquireSpinLock(&List->Lock, &irql);
        TableElement* next = NextLiveElement(List, &current->Links);
        if (next) ReferenceTableElement(next);
        BOOLEAN removed = (current->Flags & TABLE_ELEMENT_REMOVED) != 0;
        KeReleaseSpinLock(&List->Lock, irql);

        BOOLEAN goOn = TRUE;
        if (!removed) {
            goOn = Callback(Context, List, current, current->Holder->Data, current->Holder->PayloadLength, Extra);
        }
        DereferenceTableElement(current);
        current = next;
        if (!goOn) break;
    }
    if (current) DereferenceTableElement(current); // the next element of a walk that was stopped
    return STATUS_SUCCESS;
}

NTSTATUS RemoveTableElement(TableElement** Element, BOOLEAN RunRelease) {
    if (!Element) return STATUS_INVALID_PARAMETER;
    TableElement* element = *Element;
    if (!element) return STATUS_SUCCESS;
    TableList* list = element->List;
    KIRQL irql;
    KeAcquireSpinLock(&list->Lock, &irql);
    if (element->Flags & TABLE_ELEMENT_REMOVED) {
        KeReleaseSpinLock(&list->Lock, irql);
        return STATUS_DELETE_PENDING;
    }
    element->Flags = (UCHAR)((element->Flags & ~TABLE_ELEMENT_RUN_RELEASE) | TABLE_ELEMENT_REMOVED |
                             (RunRelease ? TABLE_ELEMENT_RUN_RELEASE : 0));
    InterlockedDecrement64(&list->Count);
    if (InterlockedDecrement64(&element->ReferenceCount) == 0) {
        RemoveEntryList(&element->Links);
        KeReleaseSpinLock(&list->Lock, irql);
        FinishRelease(element);
    } else {
        KeReleaseSpinLock(&list->Lock, irql);
    }
    *Element = nullptr;
    return STATUS_SUCCESS;
}

BOOLEAN TableDeleteCallback(PVOID Context, TableList* List, TableElement* Element, PVOID Data, ULONG PayloadLength,
                            PVOID Extra) {
    UNREFERENCED_PARAMETER(List);
    UNREFERENCED_PARAMETER(Data);
    UNREFERENCED_PARAMETER(PayloadLength);
    UNREFERENCED_PARAMETER(Extra);
    auto* record = static_cast<TableDeleteRecord*>(Context);
    TableElement* element = Element;
    NTSTATUS status = RemoveTableElement(&element, record->RunRelease);
    if (!NT_SUCCESS(status)) {
        record->Status = status;
        return FALSE;
    }
    return TRUE;
}
