// DOS names and drive-letter paths.
#include "DosNames.h"

#include "DevicePaths.h"
#include "FileAccess.h"
#include "LetterLinks.h"
#include "LongNames.h"
#include "ObjectNames.h"
#include "Paths.h"
#include "TaggedReference.h"

namespace {

// The session whose DOS device directories hold the per-logon letters.
constexpr ULONG kLogonLetterSession = 0;

typedef BOOLEAN (*ALL_APCS_DISABLED_ROUTINE)(VOID);
PVOID g_AllApcsDisabledRoutine; // looked up by name until found

BOOLEAN UpcaseEqual(const WCHAR* A, const WCHAR* B, ULONG Count) {
    for (ULONG i = 0; i < Count; i++) {
        if (RtlUpcaseUnicodeChar(A[i]) != RtlUpcaseUnicodeChar(B[i])) return FALSE;
    }
    return TRUE;
}

// Whether Path begins with Prefix, ignoring case.
BOOLEAN HasPrefix(PCUNICODE_STRING Path, PCUNICODE_STRING Prefix) {
    return Prefix->Length && Path->Length >= Prefix->Length &&
           UpcaseEqual(Path->Buffer, Prefix->Buffer, Prefix->Length / sizeof(WCHAR));
}

// "X:" joined with the rest of Path behind its first SkipBytes bytes.
NTSTATUS LetterAndRest(WCHAR Letter, PCUNICODE_STRING Path, USHORT SkipBytes, OwnedUnicodeString** Result) {
    WCHAR letterText[3] = {Letter, u':', UNICODE_NULL};
    UNICODE_STRING drive{4, 6, letterText};
    UNICODE_STRING rest{(USHORT)(Path->Length - SkipBytes), (USHORT)(Path->Length - SkipBytes),
                        Path->Buffer + SkipBytes / sizeof(WCHAR)};
    return JoinPath(&drive, rest.Length ? &rest : nullptr, Result);
}

// The first per-logon letter of the caller whose target begins Path.
NTSTATUS LogonLetterPath(PCUNICODE_STRING Path, OwnedUnicodeString** Result) {
    for (WCHAR letter = u'A'; letter <= u'Z'; letter++) {
        OwnedUnicodeString* target = nullptr;
        if (!NT_SUCCESS(QueryLogonLetterLinkTarget(kLogonLetterSession, letter, &target))) continue;
        BOOLEAN match = HasPrefix(Path, &target->String);
        USHORT skip = target->String.Length;
        FreeOwnedString(&target);
        if (match) return LetterAndRest(letter, Path, skip, Result);
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

} // namespace

NTSTATUS FindDosLetterOfDevice(PDEVICE_OBJECT Device, OwnedUnicodeString** DosName) {
    if (!Device || !DosName) return STATUS_INVALID_PARAMETER;
    OwnedUnicodeString* name;
    NTSTATUS status = QueryObjectName(Device, &name);
    if (!NT_SUCCESS(status)) return status;
    status = STATUS_OBJECT_NAME_NOT_FOUND;
    for (WCHAR letter = u'A'; letter <= u'Z' && status == STATUS_OBJECT_NAME_NOT_FOUND; letter++) {
        WCHAR linkText[7] = {u'\\', u'?', u'?', u'\\', letter, u':', UNICODE_NULL};
        UNICODE_STRING link{12, 14, linkText};
        OwnedUnicodeString* target = nullptr;
        if (!NT_SUCCESS(QuerySymbolicLink(&link, &target))) continue;
        USHORT nameLength = name->String.Length, targetLength = target->String.Length;
        BOOLEAN match = (targetLength == nameLength && HasPrefix(&target->String, &name->String)) ||
                        (targetLength > nameLength && target->String.Buffer[nameLength / sizeof(WCHAR)] == u'\\' &&
                         HasPrefix(&target->String, &name->String));
        FreeOwnedString(&target);
        if (match) {
            WCHAR letterText[3] = {letter, u':', UNICODE_NULL};
            UNICODE_STRING drive{4, 6, letterText};
            status = DuplicateUnicodeString(DosName, &drive);
        }
    }
    FreeOwnedString(&name);
    return status;
}

NTSTATUS GetVolumeDosName(PDEVICE_OBJECT Device, BOOLEAN DosForm, OwnedUnicodeString** DosName) {
    if (!Device || !DosName) return STATUS_INVALID_PARAMETER;
    if (!DosForm) return QueryObjectName(Device, DosName);
    if (!IsStorageDeviceType(Device->DeviceType)) return STATUS_INVALID_PARAMETER;
    PVOID routine = InterlockedCompareExchangePointer(&g_AllApcsDisabledRoutine, nullptr, nullptr);
    if (!routine) {
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"KeAreAllApcsDisabled");
        routine = MmGetSystemRoutineAddress(&name);
        if (routine) InterlockedExchangePointer(&g_AllApcsDisabledRoutine, routine);
    }
    BOOLEAN scanOnly = !routine || reinterpret_cast<ALL_APCS_DISABLED_ROUTINE>(routine)();
    if (scanOnly) {
        RTL_OSVERSIONINFOEXW version{};
        version.dwOSVersionInfoSize = sizeof(version);
        if (NT_SUCCESS(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&version))) && version.dwMajorVersion >= 6) {
            return FindDosLetterOfDevice(Device, DosName);
        }
    }
    UNICODE_STRING answer{};
    if (!NT_SUCCESS(IoVolumeDeviceToDosName(Device, &answer))) return FindDosLetterOfDevice(Device, DosName);
    if (!answer.Buffer) return STATUS_UNSUCCESSFUL;
    NTSTATUS status = DuplicateUnicodeString(DosName, &answer);
    ExFreePoolWithTag(answer.Buffer, 0);
    return status;
}

NTSTATUS DevicePathToDosPath(PCUNICODE_STRING Path, OwnedUnicodeString** Result) {
    if (!Path || !Result || (Path->Length && !Path->Buffer)) return STATUS_INVALID_PARAMETER;
    UNICODE_STRING shortPrefix = RTL_CONSTANT_STRING(u"\\??\\");
    UNICODE_STRING longPrefix = RTL_CONSTANT_STRING(u"\\DosDevices\\");
    const PCUNICODE_STRING prefixes[] = {&shortPrefix, &longPrefix};
    for (PCUNICODE_STRING prefix : prefixes) {
        if (HasPrefix(Path, prefix)) {
            UNICODE_STRING rest{(USHORT)(Path->Length - prefix->Length), (USHORT)(Path->Length - prefix->Length),
                                Path->Buffer + prefix->Length / sizeof(WCHAR)};
            return DuplicateUnicodeString(Result, &rest);
        }
    }
    return LogonLetterPath(Path, Result);
}

NTSTATUS FileObjectToLogonDosPath(PFILE_OBJECT FileObject, OwnedUnicodeString** Result) {
    if (!FileObject || !Result || FileObject->FileName.Length < 2 || !FileObject->DeviceObject ||
        FileObject->DeviceObject->DeviceType != FILE_DEVICE_NETWORK_FILE_SYSTEM) {
        return STATUS_INVALID_PARAMETER;
    }
    OwnedUnicodeString* device;
    NTSTATUS status = QueryObjectName(FileObject->DeviceObject, &device);
    if (!NT_SUCCESS(status)) return status;
    OwnedUnicodeString* full;
    status = JoinPath(&device->String, &FileObject->FileName, &full);
    FreeOwnedString(&device);
    if (!NT_SUCCESS(status)) return status;
    status = LogonLetterPath(&full->String, Result);
    FreeOwnedString(&full);
    return status;
}

NTSTATUS FileObjectToDosPath(PFILE_OBJECT FileObject, PVOID Reserved, PVOID Reserved2, OwnedUnicodeString** Result) {
    UNREFERENCED_PARAMETER(Reserved);
    UNREFERENCED_PARAMETER(Reserved2);
    if (!FileObject || !Result) return STATUS_INVALID_PARAMETER;
    if (FileObject->DeviceObject && FileObject->DeviceObject->DeviceType == FILE_DEVICE_NETWORK_FILE_SYSTEM) {
        if (NT_SUCCESS(FileObjectToLogonDosPath(FileObject, Result))) return STATUS_SUCCESS;
    } else {
        POBJECT_NAME_INFORMATION info = nullptr;
        if (NT_SUCCESS(IoQueryFileDosDeviceName(FileObject, &info))) {
            // The answer is laid out as an owned string: the counted string, then its characters.
            *Result = reinterpret_cast<OwnedUnicodeString*>(info);
            return STATUS_SUCCESS;
        }
    }
    PDEVICE_OBJECT storage = GetFileStorageDevice(FileObject);
    if (!storage) storage = GetFileNetworkDevice(FileObject);
    if (!storage || !IoGetRelatedDeviceObject(FileObject)) {
        if (storage) DereferenceObjectTagged(storage);
        return STATUS_INVALID_PARAMETER;
    }
    OwnedUnicodeString* dosName;
    NTSTATUS status = GetVolumeDosName(storage, TRUE, &dosName);
    DereferenceObjectTagged(storage);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING prefix = RTL_CONSTANT_STRING(u"\\??\\");
    OwnedUnicodeString* withDrive;
    status = JoinPath(&prefix, &dosName->String, &withDrive);
    FreeOwnedString(&dosName);
    if (!NT_SUCCESS(status)) return status;
    // "\??\" + the drive + the file's name, rebuilt with long names.
    OwnedUnicodeString* rebuilt;
    status = BuildFileDevicePath(FileObject, &withDrive->String, 28, &rebuilt);
    FreeOwnedString(&withDrive);
    if (!NT_SUCCESS(status)) return status;
    if (rebuilt->String.Length < 8 + 8) {
        FreeOwnedString(&rebuilt);
        return STATUS_UNSUCCESSFUL;
    }
    UNICODE_STRING dosPath{(USHORT)(rebuilt->String.Length - 8), (USHORT)(rebuilt->String.Length - 8),
                           rebuilt->String.Buffer + 4};
    status = DuplicateUnicodeString(Result, &dosPath);
    FreeOwnedString(&rebuilt);
    return status;
}

NTSTATUS PathToDosPath(PCUNICODE_STRING Path, OwnedUnicodeString** Result) {
    if (!Path || !Result) return STATUS_INVALID_PARAMETER;
    if (Path->Length < 2 || !Path->Buffer || Path->Buffer[0] != u'\\') return DuplicateUnicodeString(Result, Path);
    if (NT_SUCCESS(DevicePathToDosPath(Path, Result))) return STATUS_SUCCESS;
    HANDLE handle;
    NTSTATUS status = OpenFileInSystem(Path, nullptr, FILE_OPEN, nullptr, nullptr, 0x100089,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_NON_DIRECTORY_FILE,
                                       0, 0, &handle, nullptr);
    if (status == STATUS_FILE_IS_A_DIRECTORY) {
        status = OpenFileInSystem(Path, nullptr, FILE_OPEN, nullptr, nullptr, 0x1000A9,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_DIRECTORY_FILE, 0, 0,
                                  &handle, nullptr);
    }
    if (!NT_SUCCESS(status)) return status;
    PVOID file = nullptr;
    status = ReferenceObjectByHandleTagged(handle, 0, *IoFileObjectType, KernelMode, &file, nullptr);
    if (NT_SUCCESS(status)) {
        status = FileObjectToDosPath(static_cast<PFILE_OBJECT>(file), nullptr, nullptr, Result);
        DereferenceObjectTagged(file);
    }
    ZwClose(handle);
    return status;
}
