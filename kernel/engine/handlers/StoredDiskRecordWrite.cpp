// Writing a stored disk's definition into its subkey.
#include "LibraryState.h"
#include "StoredDiskRecords.h"

#include "AbsentStatus.h"
#include "EngineState.h"
#include "HandlerTags.h"
#include "StoreOpen.h"
#include "StoredDiskValues.h"

namespace {

// Checks the whole definition before the mutex is taken. The additional letters are returned
// upper-cased in Letters, which must hold MEMV_MAX_ADDITIONAL_LETTERS entries, so the key stores
// "DE" for 'd', 'e'.
NTSTATUS CheckDefinition(const StoredDiskDefinition* D, USHORT* Letters) {
    if (!IsDriveLetter(D->DriveLetter)) return STATUS_INVALID_PARAMETER;
    if ((D->FileSystem & FILE_SYSTEM_CODE_MASK) > FILE_SYSTEM_MAX_CODE) return STATUS_INVALID_PARAMETER;
    // Only a disk mounted from memory may have no image path.
    if (!(D->MountFlags & MEMV_MOUNT_MEMORY) && !D->ImagePathLength) return STATUS_INVALID_PARAMETER;
    if ((D->FoldersLength & 1) || (D->FoldersLength && !D->Folders)) return STATUS_INVALID_PARAMETER;
    if (D->AdditionalLetterCount > MEMV_MAX_ADDITIONAL_LETTERS) return STATUS_INVALID_PARAMETER;
    if (D->AdditionalLetterCount && !D->AdditionalLetters) return STATUS_INVALID_PARAMETER;
    if (D->HasLabel && D->LabelLength && !D->Label) return STATUS_INVALID_PARAMETER;
    if (D->ImagePathLength && !D->ImagePath) return STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < D->AdditionalLetterCount; i++) {
        if (!IsDriveLetter(D->AdditionalLetters[i])) return STATUS_INVALID_PARAMETER;
        Letters[i] = RtlUpcaseUnicodeChar(D->AdditionalLetters[i]);
    }
    // This check comes last, so an odd path length is reported with its own status only when every
    // other field passed.
    if (D->ImagePathLength & 1) return STATUS_OBJECT_PATH_SYNTAX_BAD;
    return STATUS_SUCCESS;
}

// The image must be one the requester may read and write; a file that is not there yet passes.
NTSTATUS CheckCallerMayOpen(PCUNICODE_STRING Path) {
    // Opening the file for read and write and closing it at once shows access. Access denied or a
    // sharing failure is returned, while a file or folder that does not exist lets the definition
    // through.
    HANDLE file = nullptr;
    NTSTATUS status = OpenImagePath(Path, FILE_OPEN, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, &file);
    if (NT_SUCCESS(status)) ZwClose(file);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND) return STATUS_SUCCESS;
    return status;
}

NTSTATUS SetValue(HANDLE Key, const WCHAR* Name, ULONG Type, const VOID* Data, ULONG Length) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    return ZwSetValueKey(Key, &name, 0, Type, const_cast<PVOID>(Data), Length);
}

// A value that is already gone counts as deleted, so clearing a field that was never written
// succeeds.
NTSTATUS DeleteValue(HANDLE Key, const WCHAR* Name) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    NTSTATUS status = ZwDeleteValueKey(Key, &name);
    return status == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_SUCCESS : status;
}

// A counted UTF-16 string and its NUL in one block of non-paged pool, as the value stores it.
NTSTATUS SetStringValue(HANDLE Key, const WCHAR* Name, const WCHAR* Characters, ULONG Length) {
    // Length bytes plus room for a NUL: three letters, 6 bytes, give an 8-byte block with the NUL
    // at index 3. The written size includes the NUL.
    auto* copy = static_cast<PWCHAR>(PoolAllocateRoutine(Length + sizeof(WCHAR), TAG_STORED_VALUE, NonPagedPoolNx));
    if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(copy, Characters, Length);
    copy[Length / sizeof(WCHAR)] = 0;
    NTSTATUS status = SetValue(Key, Name, REG_SZ, copy, Length + sizeof(WCHAR));
    PVOID block = copy;
    PoolFreeRoutine(&block);
    return status;
}

// Writes the six DWORDs, the QWORD size and then the optional values, returning at the first
// failure. ReplaceRecord then removes the partly written key.
NTSTATUS WriteValues(HANDLE Key, const StoredDiskDefinition* D, const USHORT* Letters) {
    const struct {
        const WCHAR* Name;
        ULONG Value;
    } words[] = {
        {STORED_MOUNT_FLAGS, D->MountFlags},         {STORED_NUMA_NODE, D->NumaNodeIndex},
        {STORED_PROPERTIES, D->Properties},          {STORED_FILE_SYSTEM, D->FileSystem},
        {STORED_AUTOFLUSH_FLAGS, D->AutoflushFlags}, {STORED_AUTOFLUSH_PERIOD, D->AutoflushPeriod},
    };
    NTSTATUS status = STATUS_SUCCESS;
    for (const auto& word : words) {
        status = SetValue(Key, word.Name, REG_DWORD, &word.Value, sizeof(word.Value));
        if (!NT_SUCCESS(status)) return status;
    }
    status = SetValue(Key, STORED_VOLUME_SIZE, REG_QWORD, &D->VolumeSize, sizeof(D->VolumeSize));
    if (!NT_SUCCESS(status)) return status;
    status = D->ImagePathLength ? SetStringValue(Key, STORED_IMAGE_PATH, D->ImagePath, D->ImagePathLength)
                                : DeleteValue(Key, STORED_IMAGE_PATH);
    if (!NT_SUCCESS(status)) return status;
    status = D->FoldersLength ? SetValue(Key, STORED_INITIAL_FOLDERS, REG_BINARY, D->Folders, D->FoldersLength)
                              : DeleteValue(Key, STORED_INITIAL_FOLDERS);
    if (!NT_SUCCESS(status)) return status;
    // HasLabel with LabelLength 0 writes an empty binary value, which the reader sees as a present
    // label of length 0, unlike no value at all.
    status = D->HasLabel ? SetValue(Key, STORED_VOLUME_LABEL, REG_BINARY, D->Label, D->LabelLength)
                         : DeleteValue(Key, STORED_VOLUME_LABEL);
    if (!NT_SUCCESS(status)) return status;
    // Removed when there are none, so that no letters of an earlier definition can survive in the key.
    return D->AdditionalLetterCount
               ? SetStringValue(Key, STORED_ADDITIONAL_LETTERS, reinterpret_cast<const WCHAR*>(Letters),
                                D->AdditionalLetterCount * sizeof(WCHAR))
               : DeleteValue(Key, STORED_ADDITIONAL_LETTERS);
}

// Deletes the letter's subkey and writes the definition into a new one; called under StoredDiskMutex.
NTSTATUS ReplaceRecord(const StoredDiskDefinition* Definition, const USHORT* Letters) {
    StoredDiskKeyName name;
    InitStoredDiskKeyName(&name, Definition->DriveLetter);
    HANDLE key = nullptr;
    // A subkey that is absent is not an error; any other failure to open it stops before anything
    // is written.
    NTSTATUS status = OpenStoredDiskKey(&name.Name, DELETE, &key);
    if (NT_SUCCESS(status)) {
        status = ZwDeleteKey(key);
        ZwClose(key);
        // A definition that cannot be removed is not written over: values of both would mix.
        if (!NT_SUCCESS(status)) return status;
    } else if (!IsAbsentStatus(status)) {
        return status;
    }

    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name.Name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, AutoKey, nullptr);
    ULONG disposition = 0;
    // The subkey was just deleted under the mutex, so this call creates a fresh, empty key for the
    // letter.
    status = ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition);
    if (!NT_SUCCESS(status)) return status;
    status = WriteValues(key, Definition, Letters);
    // Half a definition is never left behind: the key goes once it is closed, before the lock is released.
    if (!NT_SUCCESS(status)) ZwMakeTemporaryObject(key);
    ZwClose(key);
    return status;
}

} // namespace

NTSTATUS OpenStoredDiskKey(PCUNICODE_STRING Name, ACCESS_MASK Access, HANDLE* Key) {
    PAGED_CODE();
    if (!AutoKey) return STATUS_INVALID_PARAMETER;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(Name), OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE,
                               AutoKey, nullptr);
    return ZwOpenKey(Key, Access, &attributes);
}

// Validation and the open of the image run before the mutex is taken. Only deleting and rewriting
// the subkey is serialized against readers and deleters.
NTSTATUS WriteAutoVolumeRecord(const StoredDiskDefinition* Definition, BOOLEAN CheckCallerAccess) {
    PAGED_CODE();
    if (!Definition) return STATUS_INVALID_PARAMETER;
    if (!AutoKey) return STATUS_INVALID_PARAMETER;
    // Filled by CheckDefinition with the upper-cased letters; any entries past
    // AdditionalLetterCount stay zero and are never written.
    USHORT letters[MEMV_MAX_ADDITIONAL_LETTERS] = {};
    NTSTATUS status = CheckDefinition(Definition, letters);
    if (!NT_SUCCESS(status)) return status;
    // Only a definition with a path has a file to check; a disk mounted from memory without an
    // image skips this.
    if (CheckCallerAccess && Definition->ImagePathLength) {
        UNICODE_STRING path{Definition->ImagePathLength, Definition->ImagePathLength,
                            const_cast<PWCHAR>(Definition->ImagePath)};
        status = CheckCallerMayOpen(&path);
        if (!NT_SUCCESS(status)) return status;
    }

    AcquireStoredDiskMutex();
    status = ReplaceRecord(Definition, letters);
    ReleaseStoredDiskMutex();
    return status;
}
