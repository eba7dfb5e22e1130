// Deleting stored disks.
#include "StoredDiskRecords.h"

#include "AbsentStatus.h"
#include "EngineState.h"
#include "RegistryHelpers.h"
#include "StoredDiskValues.h"

namespace {

// Two characters beginning with a letter: what delete-all removes (also names the reader passes over).
ULONG StoredDiskNameFilter(PVOID, HANDLE, PVOID, SubkeyInformation* Subkey) {
    PCUNICODE_STRING name = &Subkey->Name->String;
    BOOLEAN match = name->Length == 2 * sizeof(WCHAR) && IsDriveLetter(name->Buffer[0]);
    return match ? REGISTRY_WALK_DELETE : REGISTRY_WALK_KEEP;
}

} // namespace

NTSTATUS DeleteAutoVolumeRecord(USHORT DriveLetter) {
    PAGED_CODE();
    StoredDiskKeyName name;
    InitStoredDiskKeyName(&name, DriveLetter);
    HANDLE key = nullptr;
    AcquireStoredDiskMutex();
    NTSTATUS status = OpenStoredDiskKey(&name.Name, DELETE, &key);
    if (NT_SUCCESS(status)) {
        status = ZwDeleteKey(key);
        ZwClose(key);
    }
    ReleaseStoredDiskMutex();
    // A letter without definition has nothing to delete.
    return IsAbsentStatus(status) ? STATUS_SUCCESS : status;
}

NTSTATUS DeleteAllAutoVolumes() {
    PAGED_CODE();
    if (!AutoKey) return STATUS_INVALID_PARAMETER;
    SubkeyDeleteContext context{StoredDiskNameFilter, nullptr};
    AcquireStoredDiskMutex();
    NTSTATUS status = EnumerateSubkeys(AutoKey, nullptr, nullptr, DeleteSubkeyCallback, &context);
    ReleaseStoredDiskMutex();
    return status == STATUS_NO_MORE_ENTRIES ? STATUS_SUCCESS : status;
}
