// Device-form paths.
#include "DevicePaths.h"

#include "FileAccess.h"
#include "LongNames.h"
#include "ObjectNames.h"
#include "Paths.h"
#include "PoolTags.h"
#include "RegistryHelpers.h"
#include "TaggedReference.h"

namespace {

constexpr ACCESS_MASK kReadAccess = SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_READ_EA | FILE_READ_DATA;

BOOLEAN IsAsciiLetter(WCHAR C) { return (C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z'); }

// Prefers the device the file's I/O goes to, then the file object's own device, without testing
// the same device twice. A match is returned referenced, and the caller releases it.
PDEVICE_OBJECT DeviceOfType(PFILE_OBJECT FileObject, BOOLEAN (*Test)(DEVICE_TYPE)) {
    if (!FileObject) return nullptr;
    PDEVICE_OBJECT related = IoGetRelatedDeviceObject(FileObject);
    PDEVICE_OBJECT device = nullptr;
    if (related && Test(related->DeviceType))
        device = related;
    else if (FileObject->DeviceObject && FileObject->DeviceObject != related &&
             Test(FileObject->DeviceObject->DeviceType)) {
        device = FileObject->DeviceObject;
    }
    if (device) ReferenceObjectTagged(device);
    return device;
}

BOOLEAN IsNetworkType(DEVICE_TYPE Type) { return Type == FILE_DEVICE_NETWORK_FILE_SYSTEM; }

// Opens a path for reading, again as a directory when it is one, and references its file object.
NTSTATUS OpenForReading(PCUNICODE_STRING Path, PFILE_OBJECT* File) {
    PAGED_CODE();
    HANDLE handle;
    NTSTATUS status = OpenFileInSystem(Path, nullptr, FILE_OPEN, nullptr, nullptr, kReadAccess,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_NON_DIRECTORY_FILE,
                                       0, 0, &handle, nullptr);
    // A directory fails the non-directory open with STATUS_FILE_IS_A_DIRECTORY. It is then opened
    // again with list access and FILE_DIRECTORY_FILE; any other failure is returned as is.
    if (status == STATUS_FILE_IS_A_DIRECTORY) {
        status = OpenFileInSystem(Path, nullptr, FILE_OPEN, nullptr, nullptr, FILE_LIST_ACCESS,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_DIRECTORY_FILE, 0, 0,
                                  &handle, nullptr);
    }
    if (!NT_SUCCESS(status)) return status;
    PVOID object = nullptr;
    // The file object's own reference keeps it alive after the handle is closed on the next line.
    status = ReferenceObjectByHandleTagged(handle, 0, *IoFileObjectType, KernelMode, &object, nullptr);
    ZwClose(handle);
    if (!NT_SUCCESS(status)) return status;
    *File = static_cast<PFILE_OBJECT>(object);
    return STATUS_SUCCESS;
}

} // namespace

BOOLEAN IsStorageDeviceType(DEVICE_TYPE Type) {
    return Type == FILE_DEVICE_CD_ROM || Type == FILE_DEVICE_DISK || Type == 0x1F /* FILE_DEVICE_TAPE */ ||
           Type == FILE_DEVICE_VIRTUAL_DISK;
}

PDEVICE_OBJECT GetFileStorageDevice(PFILE_OBJECT FileObject) { return DeviceOfType(FileObject, IsStorageDeviceType); }
PDEVICE_OBJECT GetFileNetworkDevice(PFILE_OBJECT FileObject) { return DeviceOfType(FileObject, IsNetworkType); }

// The storage device is used, or else the network device. A non-null Prefix replaces that device's
// NT name at the front of the path.
NTSTATUS BuildFileDevicePath(PFILE_OBJECT FileObject, PCUNICODE_STRING Prefix, USHORT ExtraBytes,
                             OwnedUnicodeString** Result) {
    PDEVICE_OBJECT storage = GetFileStorageDevice(FileObject);
    if (!storage) storage = GetFileNetworkDevice(FileObject);
    if (!storage) return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT related = IoGetRelatedDeviceObject(FileObject);
    OwnedUnicodeString* deviceName = nullptr;
    NTSTATUS status = Prefix ? DuplicateUnicodeString(&deviceName, Prefix) : QueryObjectName(storage, &deviceName);
    OwnedUnicodeString* path = nullptr;
    if (NT_SUCCESS(status)) {
        // The sum is taken in ULONG so an oversize total is caught before the USHORT casts. For
        // example, 65000 + 600 + 2 = 65602, which exceeds 0xFFFE and gives STATUS_NAME_TOO_LONG.
        ULONG bytes = (ULONG)deviceName->String.Length + FileObject->FileName.Length + ExtraBytes;
        if (bytes > 0xFFFE)
            status = STATUS_NAME_TOO_LONG;
        else {
            // The header and the character bytes come from one non-paged block.
            path = static_cast<OwnedUnicodeString*>(
                PoolAllocateRoutine(sizeof(OwnedUnicodeString) + bytes, TAG_PATH_BUFFER, NonPagedPoolNx));
            if (!path) status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (NT_SUCCESS(status)) {
        path->String.Buffer = OwnedCharacters(path);
        // MaximumLength counts ExtraBytes while Length on 207 does not. With the 2 that
        // ResolveDevicePath passes, that is room for exactly the null written on 208.
        path->String.MaximumLength = (USHORT)(deviceName->String.Length + FileObject->FileName.Length + ExtraBytes);
        RtlCopyMemory(path->String.Buffer, deviceName->String.Buffer, deviceName->String.Length);
        if (FileObject->FileName.Length) {
            RtlCopyMemory(reinterpret_cast<PUCHAR>(path->String.Buffer) + deviceName->String.Length,
                          FileObject->FileName.Buffer, FileObject->FileName.Length);
        }
        path->String.Length = (USHORT)(deviceName->String.Length + FileObject->FileName.Length);
        path->String.Buffer[path->String.Length / sizeof(WCHAR)] = UNICODE_NULL;
        // Short names are replaced by long ones, with the related device as hint; the result goes
        // straight to *Result.
        status = RebuildLongPath(&path->String, related, Result);
        // An empty rebuilt path counts as not found, and the empty result is released.
        if (NT_SUCCESS(status) && !(*Result)->String.Length) {
            FreeOwnedString(Result);
            status = STATUS_OBJECT_PATH_NOT_FOUND;
        }
    }
    // Reached after any outcome past the device check, so the temporaries and the device reference
    // from 182 are each released once.
    FreeOwnedString(&path);
    FreeOwnedString(&deviceName);
    DereferenceObjectTagged(storage);
    return status;
}

NTSTATUS ResolveDevicePath(PCUNICODE_STRING Path, OwnedUnicodeString** Result) {
    if (!Path || !Result) return STATUS_INVALID_PARAMETER;
    PFILE_OBJECT file;
    NTSTATUS status = OpenForReading(Path, &file);
    if (!NT_SUCCESS(status)) return status;
    status = BuildFileDevicePath(file, nullptr, 2, Result);
    DereferenceObjectTagged(file);
    return status;
}

NTSTATUS ResolveDosPath(PCUNICODE_STRING Path, BOOLEAN ThroughLinkOnly, OwnedUnicodeString** Result) {
    if (!Path || !Result || (Path->Length && !Path->Buffer)) return STATUS_INVALID_PARAMETER;
    // count is in characters; letterAt and restStart below are in characters too.
    USHORT count = Path->Length / sizeof(WCHAR);
    USHORT letterAt = 0xFFFF;
    // The "C:" form needs at least 2 characters (4 bytes), and its letter is character 0.
    if (Path->Length >= 4 && Path->Buffer[1] == u':' && IsAsciiLetter(Path->Buffer[0])) {
        letterAt = 0;
    } else {
        UNICODE_STRING longForm = *Path, shortForm = *Path;
        if (longForm.Length > 28) longForm.Length = 28;
        if (shortForm.Length > 12) shortForm.Length = 12;
        if (IsDriveLetterLinkName(&longForm))
            letterAt = 12;
        else if (IsDriveLetterLinkName(&shortForm))
            letterAt = 4;
    }
    if (letterAt == 0xFFFF)
        return ThroughLinkOnly ? DuplicateUnicodeString(Result, Path) : ResolveDevicePath(Path, Result);
    WCHAR letter = Path->Buffer[letterAt];
    // Only the "X:" form had its letter checked above; the letter found at 12 or 4 is checked
    // here.
    if (!IsAsciiLetter(letter)) return STATUS_OBJECT_NAME_INVALID;
    WCHAR linkText[7] = {u'\\', u'?', u'?', u'\\', letter, u':', UNICODE_NULL};
    // Length 12 covers the six characters; MaximumLength 14 adds the null.
    UNICODE_STRING link{12, 14, linkText};
    OwnedUnicodeString* target;
    NTSTATUS status = QuerySymbolicLink(&link, &target);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING rest{};
    // The rest starts after the letter and colon. For "\DosDevices\C:\dir", letterAt is 12,
    // restStart 14 and count 18, so the rest is "\dir" in 8 bytes.
    USHORT restStart = (USHORT)(letterAt + 2);
    if (restStart < count) {
        rest.Buffer = Path->Buffer + restStart;
        rest.Length = rest.MaximumLength = (USHORT)((count - restStart) * sizeof(WCHAR));
    }
    // A path that is only the drive yields the link's target alone.
    status = JoinPath(&target->String, rest.Length ? &rest : nullptr, Result);
    FreeOwnedString(&target);
    return status;
}

PDEVICE_OBJECT GetSystemVolumeDevice() {
    UNICODE_STRING systemRoot = RTL_CONSTANT_STRING(u"\\SystemRoot");
    HANDLE handle;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = OpenFileInSystem(&systemRoot, nullptr, FILE_OPEN, nullptr, nullptr, FILE_LIST_ACCESS,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_DIRECTORY_FILE, 0, 0, &handle, nullptr);
    if (NT_SUCCESS(status)) {
        PVOID object = nullptr;
        if (NT_SUCCESS(ReferenceObjectByHandleTagged(handle, 0, *IoFileObjectType, KernelMode, &object, nullptr))) {
            device = GetFileStorageDevice(static_cast<PFILE_OBJECT>(object));
            if (device) DereferenceObjectTagged(device); // the system volume lasts as long as the system
            DereferenceObjectTagged(object);
        }
        ZwClose(handle);
        return device;
    }
    // This fallback runs only when "\SystemRoot" cannot be opened: the device named by the setup
    // key's SystemPartition value.
    UNICODE_STRING setup = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\Setup");
    UNICODE_STRING value = RTL_CONSTANT_STRING(u"SystemPartition");
    OwnedUnicodeString* partition = nullptr;
    if (!NT_SUCCESS(QueryRegistryStringByPath(&setup, &value, &partition))) return nullptr;
    PFILE_OBJECT file;
    PDEVICE_OBJECT top;
    if (NT_SUCCESS(IoGetDeviceObjectPointer(&partition->String, FILE_READ_ATTRIBUTES, &file, &top))) {
        PDEVICE_OBJECT bottom = top;
        // The same bottom-of-stack walk as GetDeviceObjectByName, with an extra reference so each
        // level is dropped alike.
        ObfReferenceObject(bottom);
        while (PDEVICE_OBJECT lower = IoGetLowerDeviceObject(bottom)) {
            ObfDereferenceObject(bottom);
            bottom = lower;
        }
        DEVICE_TYPE type = bottom->DeviceType;
        // This is the same set of types that IsFileSystemType in the device lookup tests.
        if (type == 0x03 || type == FILE_DEVICE_DISK_FILE_SYSTEM || type == FILE_DEVICE_FILE_SYSTEM || type == 0x20 ||
            type == 0x35) {
            PDEVICE_OBJECT disk = nullptr;
            if (NT_SUCCESS(IoGetDiskDeviceObject(bottom, &disk))) {
                device = disk;
                // The disk's reference is dropped at once, as on 276, so the pointer is returned
                // without a reference.
                DereferenceObjectTagged(disk);
            }
        } else {
            device = bottom;
        }
        // The bottom's reference is dropped in both branches, so a non-file-system bottom is also
        // returned without a reference.
        ObfDereferenceObject(bottom);
        DereferenceObjectTagged(file);
    }
    FreeOwnedString(&partition);
    return device;
}
