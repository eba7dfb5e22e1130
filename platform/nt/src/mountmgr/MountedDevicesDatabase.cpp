// Values of "\Registry\Machine\System\MountedDevices", read and written through the registry's routines.
#include "MountedDevicesDatabase.h"

#include "RegistryAccess.h"

#include <mountmgr.h>

#include <cstring>

namespace ntos::mountmgr {
namespace {

// Writers open with KEY_ALL_ACCESS and create a missing key. Readers open read-only and never
// create it.
NTSTATUS OpenDatabase(HANDLE* key, bool create) {
    return OpenRegistryKey(nullptr, MOUNTMGR_DATABASE_KEY, create ? KEY_ALL_ACCESS : KEY_READ, key, create);
}

} // namespace

NTSTATUS EnsureDatabase() {
    HANDLE key;
    NTSTATUS status = OpenDatabase(&key, true);
    if (NT_SUCCESS(status)) ZwClose(key);
    return status;
}

std::vector<DatabaseValue> ReadDatabase() {
    std::vector<DatabaseValue> values;
    HANDLE key;
    if (!NT_SUCCESS(OpenDatabase(&key, false))) return values;
    // The buffer is held as uint64_t so the KEY_VALUE_FULL_INFORMATION record starts 8-byte
    // aligned. The first try has 64 elements, which is 512 bytes.
    std::vector<uint64_t> buffer(64); // 8-byte aligned
    for (ULONG index = 0;; index++) {
        ULONG needed = 0;
        NTSTATUS status = ZwEnumerateValueKey(key, index, KeyValueFullInformation, buffer.data(),
                                              (ULONG)(buffer.size() * 8), &needed);
        // A buffer that is too small grows to the needed bytes in whole 8-byte units, and the same
        // index is asked again. For example, needed 1000 gives 126 elements, which is 1008 bytes.
        if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
            buffer.assign(needed / 8 + 1, 0);
            status = ZwEnumerateValueKey(key, index, KeyValueFullInformation, buffer.data(), (ULONG)(buffer.size() * 8),
                                         &needed);
        }
        // Any other failure also ends the walk. The values read so far are kept.
        if (!NT_SUCCESS(status)) break; // STATUS_NO_MORE_ENTRIES at the end
        auto* info = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer.data());
        // Values that are not binary, or are empty, are skipped without ending the walk.
        if (info->Type != REG_BINARY || !info->DataLength) continue;
        DatabaseValue value;
        // NameLength is in bytes, so it is halved to get UTF-16 units. The data lies DataOffset
        // bytes from the start of the record.
        value.Name.assign(info->Name, info->NameLength / 2);
        const UCHAR* data = reinterpret_cast<const UCHAR*>(info) + info->DataOffset;
        value.UniqueId.assign(data, data + info->DataLength);
        values.push_back(std::move(value));
    }
    ZwClose(key);
    return values;
}

NTSTATUS WriteDatabaseValue(std::u16string_view name, const std::vector<uint8_t>& uniqueId) {
    HANDLE key;
    NTSTATUS status = OpenDatabase(&key, true);
    if (!NT_SUCCESS(status)) return status;
    // The name is copied into a std::u16string because Counted takes one. The UNICODE_STRING
    // points into that copy for the call.
    std::u16string text(name);
    UNICODE_STRING valueName = Counted(text);
    status =
        ZwSetValueKey(key, &valueName, 0, REG_BINARY, const_cast<uint8_t*>(uniqueId.data()), (ULONG)uniqueId.size());
    ZwClose(key);
    return status;
}

NTSTATUS DeleteDatabaseValue(std::u16string_view name) {
    HANDLE key;
    NTSTATUS status = OpenDatabase(&key, true);
    if (!NT_SUCCESS(status)) return status;
    std::u16string text(name);
    UNICODE_STRING valueName = Counted(text);
    status = ZwDeleteValueKey(key, &valueName);
    ZwClose(key);
    // A value that is already missing counts as deleted.
    return status == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_SUCCESS : status;
}

} // namespace ntos::mountmgr
