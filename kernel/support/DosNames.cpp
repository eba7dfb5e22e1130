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

// The bytes of Path that Prefix covers when Path begins with it up to a separator or Path's end, else 0:
// "\Device\V\Image" begins "\Device\V\Image\a.img" but not "\Device\V\Images2\a.img".
USHORT PathPrefixLength(PCUNICODE_STRING Path, PCUNICODE_STRING Prefix) {
    if (!HasPrefix(Path, Prefix)) return 0;
    USHORT at = Prefix->Length / sizeof(WCHAR);
    BOOLEAN boundary = Path->Length == Prefix->Length || Prefix->Buffer[at - 1] == u'\\' || Path->Buffer[at] == u'\\';
    return boundary ? Prefix->Length : 0;
}

// Whether a letter's target names the device itself: its name, or its name and one backslash.
BOOLEAN TargetsDevice(PCUNICODE_STRING Target, PCUNICODE_STRING Name) {
    USHORT skip = PathPrefixLength(Target, Name);
    return skip && (Target->Length == skip ||
                    (Target->Length == skip + sizeof(WCHAR) && Target->Buffer[skip / sizeof(WCHAR)] == u'\\'));
}

// Whether a failed link read means only that the letter has no link.
BOOLEAN IsNoLink(NTSTATUS Status) {
    return Status == STATUS_OBJECT_NAME_NOT_FOUND || Status == STATUS_OBJECT_PATH_NOT_FOUND;
}

// "X:" joined with the rest of Path behind its first SkipBytes bytes. A path the letter names whole (a file
// the letter is linked to, say) is "X:" alone: "X:\" would name the root of a folder it need not be.
NTSTATUS LetterAndRest(WCHAR Letter, PCUNICODE_STRING Path, USHORT SkipBytes, OwnedUnicodeString** Result) {
    WCHAR letterText[3] = {Letter, u':', UNICODE_NULL};
    UNICODE_STRING drive{4, 6, letterText};
    UNICODE_STRING rest{(USHORT)(Path->Length - SkipBytes), (USHORT)(Path->Length - SkipBytes),
                        Path->Buffer + SkipBytes / sizeof(WCHAR)};
    if (rest.Length == 0) return DuplicateUnicodeString(Result, &drive);
    return JoinPath(&drive, &rest, Result);
}

typedef NTSTATUS (*LETTER_TARGET_ROUTINE)(WCHAR Letter, OwnedUnicodeString** Target);

// The target of the letter's link in the caller's "\??" (its logon's letters, then the global ones).
NTSTATUS QueryDosLetterTarget(WCHAR Letter, OwnedUnicodeString** Target) {
    WCHAR linkText[7] = {u'\\', u'?', u'?', u'\\', Letter, u':', UNICODE_NULL};
    UNICODE_STRING link{12, 14, linkText};
    return QuerySymbolicLink(&link, Target);
}

NTSTATUS QueryCallerLogonLetterTarget(WCHAR Letter, OwnedUnicodeString** Target) {
    return QueryLogonLetterLinkTarget(kLogonLetterSession, Letter, Target);
}

// The first letter whose target begins Path up to a separator: the letter joined with the rest of Path. A
// letter without a link is passed over; any other failure to read one ends the scan with its status, so
// that a letter further on is never answered for one that could not be read.
NTSTATUS LetterPathOf(LETTER_TARGET_ROUTINE QueryTarget, PCUNICODE_STRING Path, OwnedUnicodeString** Result) {
    for (WCHAR letter = u'A'; letter <= u'Z'; letter++) {
        OwnedUnicodeString* target = nullptr;
        NTSTATUS status = QueryTarget(letter, &target);
        if (IsNoLink(status)) continue;
        if (!NT_SUCCESS(status)) return status;
        USHORT skip = PathPrefixLength(Path, &target->String);
        FreeOwnedString(&target);
        if (skip) return LetterAndRest(letter, Path, skip, Result);
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

// A file of a volume that no letter names whole, through a letter linked to a folder that holds it.
NTSTATUS FolderLetterPath(PFILE_OBJECT FileObject, OwnedUnicodeString** Result) {
    OwnedUnicodeString* devicePath;
    NTSTATUS status = BuildFileDevicePath(FileObject, nullptr, 2, &devicePath);
    if (!NT_SUCCESS(status)) return status;
    status = LetterPathOf(QueryDosLetterTarget, &devicePath->String, Result);
    FreeOwnedString(&devicePath);
    return status;
}

} // namespace

NTSTATUS FindDosLetterOfDevice(PDEVICE_OBJECT Device, OwnedUnicodeString** DosName) {
    if (!Device || !DosName) return STATUS_INVALID_PARAMETER;
    OwnedUnicodeString* name;
    NTSTATUS status = QueryObjectName(Device, &name);
    if (!NT_SUCCESS(status)) return status;
    status = STATUS_OBJECT_NAME_NOT_FOUND;
    for (WCHAR letter = u'A'; letter <= u'Z'; letter++) {
        OwnedUnicodeString* target = nullptr;
        NTSTATUS read = QueryDosLetterTarget(letter, &target);
        if (IsNoLink(read)) continue;
        if (!NT_SUCCESS(read)) {
            status = read;
            break;
        }
        BOOLEAN match = TargetsDevice(&target->String, &name->String);
        FreeOwnedString(&target);
        if (match) {
            WCHAR letterText[3] = {letter, u':', UNICODE_NULL};
            UNICODE_STRING drive{4, 6, letterText};
            status = DuplicateUnicodeString(DosName, &drive);
            break;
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
    return LetterPathOf(QueryCallerLogonLetterTarget, Path, Result);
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
    status = LetterPathOf(QueryCallerLogonLetterTarget, &full->String, Result);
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
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return FolderLetterPath(FileObject, Result);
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
