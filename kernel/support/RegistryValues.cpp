// Registry value reads, string copies, single-entry enumeration and value records.
#include "RegistryHelpers.h"

namespace {

// The data of a value in a paged block of its own (NULL for no data): one query into a small buffer on the
// stack, once more into a block of the reported length when the data does not fit.
NTSTATUS QueryValueData(HANDLE Key, PCUNICODE_STRING ValueName, PULONG Type, PVOID* Data, PULONG DataLength) {
    PAGED_CODE();
    *Data = nullptr;
    alignas(8) UCHAR small[16];
    PVOID large = nullptr;
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(small);
    ULONG result = 0;
    NTSTATUS status = ZwQueryValueKey(Key, const_cast<PUNICODE_STRING>(ValueName), KeyValuePartialInformation, small,
                                      sizeof(small), &result);
    if (status == STATUS_BUFFER_OVERFLOW) {
        large = PoolAllocateRoutine(result, TAG_REGISTRY_BUFFER, PagedPool);
        if (!large) return STATUS_INSUFFICIENT_RESOURCES;
        info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(large);
        status = ZwQueryValueKey(Key, const_cast<PUNICODE_STRING>(ValueName), KeyValuePartialInformation, large, result,
                                 &result);
    }
    if (NT_SUCCESS(status) && info->DataLength) {
        *Data = PoolAllocateRoutine(info->DataLength, TAG_REGISTRY_BUFFER, PagedPool);
        if (*Data)
            RtlCopyMemory(*Data, info->Data, info->DataLength);
        else
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        *Type = info->Type;
        *DataLength = info->DataLength;
    }
    PoolFreeRoutine(&large);
    return status;
}

} // namespace

NTSTATUS QueryRegistryFixedValue(HANDLE Key, PCUNICODE_STRING ValueName, ULONG ExpectedType, PVOID Buffer,
                                 ULONG ExactSize) {
    if (!Key || !ValueName || !Buffer) return STATUS_INVALID_PARAMETER;
    ULONG type = 0, length = 0;
    PVOID data;
    NTSTATUS status = QueryValueData(Key, ValueName, &type, &data, &length);
    if (!NT_SUCCESS(status)) return status;
    if (type != ExpectedType)
        status = STATUS_OBJECT_TYPE_MISMATCH;
    else if (length != ExactSize)
        status = STATUS_INVALID_BUFFER_SIZE;
    else if (length)
        RtlCopyMemory(Buffer, data, length);
    PoolFreeRoutine(&data);
    return status;
}

NTSTATUS CopyWideStringToUnicodeString(PUNICODE_STRING Destination, PCWSTR Source, ULONG SourceLimit) {
    if (!Destination || (Destination->Length & 1) || (Destination->MaximumLength & 1) ||
        Destination->MaximumLength < Destination->Length || Destination->MaximumLength == 0xFFFF ||
        ((Destination->Length || Destination->MaximumLength) && !Destination->Buffer)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (SourceLimit >= 0xFFFE) {
        Destination->Length = 0;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG room = Destination->MaximumLength / sizeof(WCHAR);
    ULONG limit = Source ? SourceLimit / sizeof(WCHAR) : 0;
    ULONG n = 0;
    while (n < room && n < limit && Source[n] != UNICODE_NULL) {
        Destination->Buffer[n] = Source[n];
        n++;
    }
    Destination->Length = (USHORT)(n * sizeof(WCHAR));
    bool sourceLeft = n < limit && Source[n] != UNICODE_NULL;
    if (sourceLeft) return STATUS_BUFFER_OVERFLOW;
    for (ULONG i = n; i < room; i++) Destination->Buffer[i] = UNICODE_NULL;
    return STATUS_SUCCESS;
}

NTSTATUS QueryRegistryStringValue(HANDLE Key, PCUNICODE_STRING ValueName, OwnedUnicodeString** String) {
    if (!String || !Key || !ValueName) return STATUS_INVALID_PARAMETER;
    ULONG type = 0, length = 0;
    PVOID data;
    NTSTATUS status = QueryValueData(Key, ValueName, &type, &data, &length);
    if (!NT_SUCCESS(status)) return status;
    OwnedUnicodeString* result = nullptr;
    // Whole characters only, and room for a terminator within a counted string's limits.
    ULONG characterBytes = length & ~1u;
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        status = STATUS_OBJECT_TYPE_MISMATCH;
    } else if (characterBytes + sizeof(WCHAR) > 0xFFFE) {
        status = STATUS_NAME_TOO_LONG;
    } else {
        status = AllocateOwnedString((USHORT)(characterBytes + sizeof(WCHAR)), &result);
        if (NT_SUCCESS(status))
            status = CopyWideStringToUnicodeString(&result->String, static_cast<PCWSTR>(data), characterBytes);
        if (!NT_SUCCESS(status)) FreeOwnedString(&result);
    }
    PoolFreeRoutine(&data);
    if (NT_SUCCESS(status)) *String = result;
    return status;
}

NTSTATUS QueryRegistryStringByPath(PCUNICODE_STRING KeyPath, PCUNICODE_STRING ValueName, OwnedUnicodeString** String) {
    PAGED_CODE();
    if (!KeyPath || !ValueName || !String) return STATUS_INVALID_PARAMETER;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(KeyPath),
                               OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key;
    NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
    if (!NT_SUCCESS(status)) return status;
    status = QueryRegistryStringValue(key, ValueName, String);
    ZwClose(key);
    return status;
}

NTSTATUS EnumerateRegistryValue(HANDLE Key, PVOID Reserved, ULONG Index, PKEY_VALUE_FULL_INFORMATION* Entry) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Reserved);
    if (!Entry) return STATUS_INVALID_PARAMETER;
    *Entry = nullptr;
    alignas(8) UCHAR small[sizeof(KEY_VALUE_FULL_INFORMATION)];
    ULONG result = 0;
    NTSTATUS status = ZwEnumerateValueKey(Key, Index, KeyValueFullInformation, small, sizeof(small), &result);
    if (NT_SUCCESS(status)) {
        PVOID block = PoolAllocateRoutine(sizeof(small), TAG_REGISTRY_BUFFER, PagedPool);
        if (!block) return STATUS_INSUFFICIENT_RESOURCES;
        RtlCopyMemory(block, small, sizeof(small));
        *Entry = static_cast<PKEY_VALUE_FULL_INFORMATION>(block);
        return status;
    }
    if (status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL) return status;
    PVOID block = PoolAllocateRoutine(result, TAG_REGISTRY_BUFFER, PagedPool);
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    status = ZwEnumerateValueKey(Key, Index, KeyValueFullInformation, block, result, &result);
    if (!NT_SUCCESS(status)) {
        PoolFreeRoutine(&block);
        return status;
    }
    *Entry = static_cast<PKEY_VALUE_FULL_INFORMATION>(block);
    return status;
}

NTSTATUS EnumerateSubkeyName(HANDLE Key, ULONG Index, OwnedUnicodeString** Name) {
    PAGED_CODE();
    if (!Name) return STATUS_INVALID_PARAMETER;
    ULONG size = 280, result = 0;
    PVOID buffer = PoolAllocateRoutine(size, TAG_REGISTRY_BUFFER, PagedPool);
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = ZwEnumerateKey(Key, Index, KeyBasicInformation, buffer, size, &result);
    if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
        PoolFreeRoutine(&buffer);
        size = result;
        buffer = PoolAllocateRoutine(size, TAG_REGISTRY_BUFFER, PagedPool);
        if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
        status = ZwEnumerateKey(Key, Index, KeyBasicInformation, buffer, size, &result);
        if (status == STATUS_BUFFER_OVERFLOW) status = STATUS_BUFFER_TOO_SMALL;
    }
    if (NT_SUCCESS(status)) {
        auto* info = static_cast<PKEY_BASIC_INFORMATION>(buffer);
        if (info->NameLength > 0xFFFC) {
            status = STATUS_NAME_TOO_LONG;
        } else {
            UNICODE_STRING name{(USHORT)info->NameLength, (USHORT)info->NameLength, info->Name};
            status = DuplicateUnicodeString(Name, &name);
        }
    }
    PoolFreeRoutine(&buffer);
    return status;
}

VOID FreeRegistryValueRecord(RegistryValueRecord** Record) {
    if (!Record || !*Record) return;
    PoolFreeRoutine(&(*Record)->Data);
    FreeOwnedString(&(*Record)->Name);
    PoolFreeRoutine(reinterpret_cast<PVOID*>(Record));
}

NTSTATUS BuildRegistryValueRecord(PKEY_VALUE_FULL_INFORMATION Entry, RegistryValueRecord** Record) {
    if (!Entry || !Record) return STATUS_INVALID_PARAMETER;
    auto* record = static_cast<RegistryValueRecord*>(
        PoolAllocateRoutine(sizeof(RegistryValueRecord), TAG_REGISTRY_BUFFER, PagedPool));
    if (!record) return STATUS_INSUFFICIENT_RESOURCES;
    record->Type = Entry->Type;
    record->DataLength = Entry->DataLength;
    record->Data = nullptr;
    record->Name = nullptr;
    UNICODE_STRING name{(USHORT)Entry->NameLength, (USHORT)Entry->NameLength, Entry->Name};
    NTSTATUS status = Entry->NameLength > 0xFFFC ? STATUS_NAME_TOO_LONG : DuplicateUnicodeString(&record->Name, &name);
    if (NT_SUCCESS(status) && Entry->DataLength) {
        record->Data = PoolAllocateRoutine(Entry->DataLength, TAG_REGISTRY_BUFFER, PagedPool);
        if (record->Data)
            RtlCopyMemory(record->Data, reinterpret_cast<PUCHAR>(Entry) + Entry->DataOffset, Entry->DataLength);
        else
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!NT_SUCCESS(status)) {
        FreeRegistryValueRecord(&record);
        return status == STATUS_NAME_TOO_LONG ? status : STATUS_INSUFFICIENT_RESOURCES;
    }
    *Record = record;
    return STATUS_SUCCESS;
}
