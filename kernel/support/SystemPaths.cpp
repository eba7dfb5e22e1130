// The system paths.
#include "SystemPaths.h"

#include "DevicePaths.h"
#include "DosNames.h"
#include "ObjectNames.h"
#include "OwnedUnicodeString.h"
#include "Paths.h"

NTSTATUS InitSystemRootPath() {
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\SystemRoot");
    OwnedUnicodeString* target;
    NTSTATUS status = QuerySymbolicLink(&link, &target);
    // No link is a missing target; a link that could not be read (memory, the kernel) keeps its status.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status)) return status;
    if (!target->String.Length || (target->String.Length & 1)) {
        FreeOwnedString(&target);
        return STATUS_INVALID_PARAMETER;
    }
    USHORT end = target->String.Length / sizeof(WCHAR);
    while (end > 0 && target->String.Buffer[end - 1] == u'\\') end--;
    USHORT start = end;
    while (start > 0 && target->String.Buffer[start - 1] != u'\\') start--;
    UNICODE_STRING component{(USHORT)((end - start) * sizeof(WCHAR)), (USHORT)((end - start) * sizeof(WCHAR)),
                             target->String.Buffer + start};
    status = JoinPath(SystemVolumeName ? &SystemVolumeName->String : nullptr, &component, &SystemRootPath);
    FreeOwnedString(&target);
    return status;
}

NTSTATUS InitSystemPaths() {
    FreeSystemPaths();
    PDEVICE_OBJECT volume = GetSystemVolumeDevice();
    if (!volume || !NT_SUCCESS(QueryObjectName(volume, &SystemVolumeName)) ||
        !NT_SUCCESS(GetVolumeDosName(volume, TRUE, &SystemVolumeDosName))) {
        FreeSystemPaths();
        return STATUS_REINITIALIZATION_NEEDED;
    }
    NTSTATUS status = InitSystemRootPath();
    if (NT_SUCCESS(status)) {
        UNICODE_STRING system32 = RTL_CONSTANT_STRING(u"System32");
        UNICODE_STRING drivers = RTL_CONSTANT_STRING(u"Drivers");
        status = JoinPath(&SystemRootPath->String, &system32, &System32Path);
        if (NT_SUCCESS(status)) status = JoinPath(&System32Path->String, &drivers, &DriversPath);
    }
    if (!NT_SUCCESS(status)) FreeSystemPaths();
    return status;
}

VOID FreeSystemPaths() {
    FreeOwnedString(&SystemRootPath);
    FreeOwnedString(&System32Path);
    FreeOwnedString(&DriversPath);
    FreeOwnedString(&SystemVolumeName);
    FreeOwnedString(&SystemVolumeDosName);
}
