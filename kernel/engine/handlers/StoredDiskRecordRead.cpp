// Reading the stored disks back as AutoVolumeRecords.
#include "StoredDiskRecords.h"

#include "EngineState.h"
#include "HandlerTags.h"
#include "RegistryHelpers.h"
#include "StoredDiskValues.h"

namespace {

// A value's type and data in a paged block of its own (NULL for no data).
struct ValueData {
    // Present tells a value that was found from an absent one. Data stays NULL for an absent value
    // or one with no data, and the destructor frees whatever was copied, so every early return of
    // LoadValues releases its blocks.
    ULONG Type = REG_NONE;
    PVOID Data = nullptr;
    ULONG Length = 0;
    BOOLEAN Present = FALSE;
    ~ValueData() { PoolFreeRoutine(&Data); }
};

// Queries the size first, then the value into a temporary block, and copies the data into a block
// of its own. A missing value succeeds with Present left FALSE. A first query that succeeds with
// no buffer, or fails in any other way, is returned, with success turned into STATUS_UNSUCCESSFUL.
NTSTATUS QueryValue(HANDLE Key, const WCHAR* Name, ValueData* Value) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    ULONG needed = 0;
    NTSTATUS status = ZwQueryValueKey(Key, &name, KeyValuePartialInformation, nullptr, 0, &needed);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_SUCCESS;
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) {
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(PoolAllocateRoutine(needed, TAG_STORED_VALUE, PagedPool));
    if (!info) return STATUS_INSUFFICIENT_RESOURCES;
    status = ZwQueryValueKey(Key, &name, KeyValuePartialInformation, info, needed, &needed);
    // Data of length 0 allocates nothing and leaves Data NULL, yet the value still counts as
    // present.
    if (NT_SUCCESS(status) && info->DataLength) {
        Value->Data = PoolAllocateRoutine(info->DataLength, TAG_STORED_VALUE, PagedPool);
        if (Value->Data)
            RtlCopyMemory(Value->Data, info->Data, info->DataLength);
        else
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    // Type, Length and Present are set only on success, so a failed read leaves the value absent.
    if (NT_SUCCESS(status)) {
        Value->Type = info->Type;
        Value->Length = info->DataLength;
        Value->Present = TRUE;
    }
    PVOID block = info;
    PoolFreeRoutine(&block);
    return status;
}

// The characters of string data up to its first NUL.
ULONG StringCharacters(const ValueData& Value) {
    const auto* text = static_cast<const WCHAR*>(Value.Data);
    ULONG count = 0;
    while (count < Value.Length / sizeof(WCHAR) && text[count]) count++;
    return count;
}

BOOLEAN IsStringType(ULONG Type) { return Type == REG_SZ || Type == REG_EXPAND_SZ; }

// One stored disk's values, loaded and checked.
struct StoredValues {
    AutoVolumeRecord Fixed{};
    ValueData Label, Path, Folders, Letters;
    ULONG LabelLength = 0, PathLength = 0;
};

NTSTATUS QueryFixed(HANDLE Key, const WCHAR* Name, ULONG Type, PVOID Buffer, ULONG Size) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    return QueryRegistryFixedValue(Key, &name, Type, Buffer, Size);
}

// Loads the fixed values first, then label, path, folders and letters, and fails on the first
// required value that is missing or of the wrong type. A missing optional autoflush value keeps
// the 0 that Fixed{} gave it.
NTSTATUS LoadValues(HANDLE Key, WCHAR Letter, StoredValues* V) {
    AutoVolumeRecord& r = V->Fixed;
    r.DriveLetter = Letter;
    const struct {
        const WCHAR* Name;
        ULONG Type;
        PVOID Field;
        ULONG Size;
        BOOLEAN Required;
    } fixed[] = {
        {STORED_MOUNT_FLAGS, REG_DWORD, &r.MountFlags, 4, TRUE},
        {STORED_NUMA_NODE, REG_DWORD, &r.NumaNodeIndex, 4, TRUE},
        {STORED_PROPERTIES, REG_DWORD, &r.Properties, 4, TRUE},
        {STORED_VOLUME_SIZE, REG_QWORD, &r.VolumeSize, 8, TRUE},
        {STORED_FILE_SYSTEM, REG_DWORD, &r.FileSystem, 4, TRUE},
        {STORED_AUTOFLUSH_FLAGS, REG_DWORD, &r.AutoflushFlags, 4, FALSE},
        {STORED_AUTOFLUSH_PERIOD, REG_DWORD, &r.AutoflushPeriod, 4, FALSE},
    };
    for (const auto& value : fixed) {
        // The record is packed: read into an aligned word first.
        ULONGLONG word = 0;
        NTSTATUS status = QueryFixed(Key, value.Name, value.Type, &word, value.Size);
        if (status == STATUS_OBJECT_NAME_NOT_FOUND && !value.Required) continue;
        if (!NT_SUCCESS(status)) return status;
        RtlCopyMemory(value.Field, &word, value.Size);
    }

    // An unreadable label counts as empty.
    if (!NT_SUCCESS(QueryValue(Key, STORED_VOLUME_LABEL, &V->Label))) V->Label.Present = FALSE;
    // A binary label is measured in bytes, a string label in characters up to its NUL; FillRecord
    // turns each character into one byte, so both give the byte count of the record. A label of
    // any other type keeps length 0.
    if (V->Label.Present) {
        if (V->Label.Type == REG_BINARY)
            V->LabelLength = V->Label.Length;
        else if (IsStringType(V->Label.Type))
            V->LabelLength = StringCharacters(V->Label);
    }
    NTSTATUS status = QueryValue(Key, STORED_IMAGE_PATH, &V->Path);
    if (NT_SUCCESS(status) && V->Path.Present) {
        // The path must be REG_SZ or REG_EXPAND_SZ; its length is kept in bytes without the NUL,
        // so "C:\a" gives 8.
        if (!IsStringType(V->Path.Type)) return STATUS_OBJECT_TYPE_MISMATCH;
        V->PathLength = StringCharacters(V->Path) * sizeof(WCHAR);
    }
    if (NT_SUCCESS(status)) status = QueryValue(Key, STORED_INITIAL_FOLDERS, &V->Folders);
    if (NT_SUCCESS(status) && V->Folders.Present && V->Folders.Type != REG_BINARY) status = STATUS_OBJECT_TYPE_MISMATCH;
    if (NT_SUCCESS(status)) status = QueryValue(Key, STORED_ADDITIONAL_LETTERS, &V->Letters);
    if (!NT_SUCCESS(status)) return status;
    // Letters of any other type are ignored. The count is capped at MEMV_MAX_ADDITIONAL_LETTERS,
    // and only whole characters before the first NUL are copied.
    if (V->Letters.Present && IsStringType(V->Letters.Type)) {
        ULONG count = StringCharacters(V->Letters);
        if (count > MEMV_MAX_ADDITIONAL_LETTERS) count = MEMV_MAX_ADDITIONAL_LETTERS;
        r.AdditionalLetterCount = static_cast<UCHAR>(count);
        RtlCopyMemory(r.AdditionalLetters, V->Letters.Data, count * sizeof(WCHAR));
    }
    // Lengths the record's fields cannot carry are not a stored disk this engine wrote.
    if (V->LabelLength > 0xFFFF || V->PathLength > 0xFFFF) return STATUS_INVALID_PARAMETER;
    r.LabelLength = static_cast<USHORT>(V->LabelLength);
    r.PathLength = static_cast<USHORT>(V->PathLength);
    // FoldersLength is the raw byte length of the binary value; the reader does not check its
    // inner layout.
    r.FoldersLength = V->Folders.Present ? V->Folders.Length : 0;
    return STATUS_SUCCESS;
}

// Writes the packed record, then the label bytes, the path and the folders back to back. Out must
// hold the size VisitStoredDisk computed from the same lengths.
VOID FillRecord(const StoredValues& V, UCHAR* Out) {
    RtlCopyMemory(Out, &V.Fixed, sizeof(AutoVolumeRecord));
    UCHAR* label = Out + sizeof(AutoVolumeRecord);
    // Absent values have no data: nothing is copied for them.
    if (V.Label.Type == REG_BINARY) {
        if (V.LabelLength) RtlCopyMemory(label, V.Label.Data, V.LabelLength);
    } else {
        // Label text stored as a string: each character as one byte.
        const auto* text = static_cast<const WCHAR*>(V.Label.Data);
        // Characters above 0xFF become '?': U+00E9 stays one byte, U+0416 turns into '?'. An
        // absent label has length 0, so nothing is read from its NULL data.
        for (ULONG i = 0; i < V.LabelLength; i++) label[i] = text[i] < 0x100 ? static_cast<UCHAR>(text[i]) : '?';
    }
    if (V.PathLength) RtlCopyMemory(label + V.LabelLength, V.Path.Data, V.PathLength);
    if (V.Fixed.FoldersLength)
        RtlCopyMemory(label + V.LabelLength + V.PathLength, V.Folders.Data, V.Fixed.FoldersLength);
}

// One walk sizes the block with Block NULL, and a second walk fills it. The second walk takes the
// first one's Length as Capacity and its Count as MaxCount.
struct RecordWalk {
    UCHAR* Block;   // NULL while sizing
    ULONG Capacity; // bytes of Block
    ULONG Length;   // bytes counted or filled
    ULONG Count;    // records counted or filled
    ULONG MaxCount; // records counted while sizing
};

BOOLEAN IsStoredDiskName(PCUNICODE_STRING Name) {
    return Name->Length == 2 * sizeof(WCHAR) && IsDriveLetter(Name->Buffer[0]) && Name->Buffer[1] == u':';
}

NTSTATUS VisitStoredDisk(PCUNICODE_STRING Name, RecordWalk* Walk) {
    HANDLE key = nullptr;
    NTSTATUS status = OpenStoredDiskKey(Name, KEY_READ, &key);
    if (!NT_SUCCESS(status)) return status;
    StoredValues values;
    status = LoadValues(key, Name->Buffer[0], &values);
    ZwClose(key);
    if (!NT_SUCCESS(status)) return status;
    ULONG size = sizeof(AutoVolumeRecord) + values.LabelLength + values.PathLength + values.Fixed.FoldersLength;
    // Label and path are at most 0xFFFF each, so only a huge FoldersLength can wrap size. Both
    // sums are checked for wrap-around before they are used.
    if (size < values.Fixed.FoldersLength || Walk->Length + size < Walk->Length) return STATUS_INVALID_PARAMETER;
    if (Walk->Block) {
        // A definition added or grown since the sizing pass.
        if (Walk->Count >= Walk->MaxCount || size > Walk->Capacity - Walk->Length) return STATUS_BUFFER_OVERFLOW;
        FillRecord(values, Walk->Block + Walk->Length);
    }
    Walk->Length += size;
    Walk->Count++;
    return STATUS_SUCCESS;
}

// Walks the subkeys of AutoKey by index until STATUS_NO_MORE_ENTRIES. Names other than a letter
// and a colon are skipped, and the first failure of a visited key ends the walk.
NTSTATUS WalkStoredDisks(RecordWalk* Walk) {
    for (ULONG index = 0;; index++) {
        OwnedUnicodeString* name = nullptr;
        NTSTATUS status = EnumerateSubkeyName(AutoKey, index, &name);
        if (status == STATUS_NO_MORE_ENTRIES) return STATUS_SUCCESS;
        if (!NT_SUCCESS(status)) return status;
        if (IsStoredDiskName(&name->String)) status = VisitStoredDisk(&name->String, Walk);
        FreeOwnedString(&name);
        if (!NT_SUCCESS(status)) return status;
    }
}

} // namespace

NTSTATUS ReadAutoVolumeRecords(PVOID* Records, PULONG Length, PULONG Count) {
    PAGED_CODE();
    if (!Records || !Length || !Count) return STATUS_INVALID_PARAMETER;
    *Records = nullptr;
    *Length = 0;
    *Count = 0;
    if (!AutoKey) return STATUS_INVALID_PARAMETER;
    // Both passes in one hold of the lock: no record comes, goes or changes between them.
    AcquireStoredDiskMutex();
    RecordWalk sizing{};
    NTSTATUS status = WalkStoredDisks(&sizing);
    RecordWalk filling{};
    // No stored disk means no allocation, and the call succeeds with NULL, 0 and 0.
    if (NT_SUCCESS(status) && sizing.Count) {
        filling = {static_cast<UCHAR*>(PoolAllocateRoutine(sizing.Length, TAG_STORED_RECORDS, PagedPool)),
                   sizing.Length, 0, 0, sizing.Count};
        status = filling.Block ? WalkStoredDisks(&filling) : STATUS_INSUFFICIENT_RESOURCES;
    }
    ReleaseStoredDiskMutex();
    // On failure the block of the fill pass is freed and the outputs stay NULL, 0 and 0.
    if (!NT_SUCCESS(status) || filling.Count == 0) {
        PVOID block = filling.Block;
        PoolFreeRoutine(&block);
        return status;
    }
    *Records = filling.Block;
    *Length = filling.Length;
    *Count = filling.Count;
    return STATUS_SUCCESS;
}

// The header is copied out because the record may lie at any byte offset. The sum is taken in 64
// bits so it cannot wrap: label 4, path 20 and folders 0 give sizeof(AutoVolumeRecord) + 24.
ULONG AutoVolumeRecordSize(const AutoVolumeRecord* Record, ULONG Available) {
    if (Available < sizeof(AutoVolumeRecord)) return 0;
    AutoVolumeRecord fixed;
    RtlCopyMemory(&fixed, Record, sizeof(fixed));
    ULONGLONG size = static_cast<ULONGLONG>(sizeof(fixed)) + fixed.LabelLength + fixed.PathLength + fixed.FoldersLength;
    return size <= Available ? static_cast<ULONG>(size) : 0;
}
