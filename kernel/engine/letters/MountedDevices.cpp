// Values of the mount manager's database written and deleted by the engine.
#include "MountedDevices.h"

#include "RegistryHelpers.h"
#include "VolumeObject.h"

namespace {

const UNICODE_STRING kMountedDevicesKey = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\MountedDevices");

// Both opens use a kernel handle with KEY_SET_VALUE only. Only Create makes a missing key
// (non-volatile); without it a missing key fails the open.
NTSTATUS OpenMountedDevices(BOOLEAN Create, PHANDLE Key) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(&kMountedDevicesKey),
                               OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    if (!Create) return ZwOpenKey(Key, KEY_SET_VALUE, &attributes);
    ULONG disposition = 0;
    return ZwCreateKey(Key, KEY_SET_VALUE, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition);
}

// These three statuses all mean the key or value is not there. Deletions report them as success.
BOOLEAN IsMissing(NTSTATUS Status) {
    return Status == STATUS_OBJECT_NAME_NOT_FOUND || Status == STATUS_OBJECT_PATH_SYNTAX_BAD ||
           Status == STATUS_OBJECT_PATH_NOT_FOUND;
}

} // namespace

NTSTATUS WriteMountedDevicesValue(PCUNICODE_STRING ValueName, const UCHAR* UniqueId) {
    PAGED_CODE();
    if (!ValueName || !UniqueId) return STATUS_INVALID_PARAMETER;
    HANDLE key = nullptr;
    NTSTATUS status = OpenMountedDevices(TRUE, &key);
    if (!NT_SUCCESS(status)) return status;
    // Exactly VOLUME_UNIQUE_ID_LENGTH bytes are written, so UniqueId must hold at least that many.
    status = ZwSetValueKey(key, const_cast<PUNICODE_STRING>(ValueName), 0, REG_BINARY, const_cast<UCHAR*>(UniqueId),
                           VOLUME_UNIQUE_ID_LENGTH);
    ZwClose(key);
    return status;
}

NTSTATUS DeleteMountedDevicesValue(PCUNICODE_STRING ValueName) {
    PAGED_CODE();
    if (!ValueName) return STATUS_INVALID_PARAMETER;
    HANDLE key = nullptr;
    NTSTATUS status = OpenMountedDevices(FALSE, &key);
    if (NT_SUCCESS(status)) {
        status = ZwDeleteValueKey(key, const_cast<PUNICODE_STRING>(ValueName));
        ZwClose(key);
    }
    // This covers both a failed open of a missing key and a value that is not under an existing
    // key.
    return IsMissing(status) ? STATUS_SUCCESS : status;
}

NTSTATUS DeleteMountedDevicesValuesOf(const UCHAR* UniqueId, USHORT Length) {
    PAGED_CODE();
    BinaryMatchRecord match{UniqueId, Length};
    // Values are selected by their binary data matching the id and its length, not by their names.
    NTSTATUS status = DeleteRegistryValues(&kMountedDevicesKey, nullptr, nullptr, &match);
    return IsMissing(status) ? STATUS_SUCCESS : status;
}
