// Initial folders, made one level at a time: the path is checked whole first, then each of its prefixes
// that ends a component is opened as a folder, created when missing.
#include "InitialFolders.h"

#include "VolumeLifecycle.h"

#include "FileAccess.h"
#include "InitialFolderRules.h"
#include "Paths.h"

namespace {

// Rights that list and traverse a folder; a folder that exists is opened with them and closed again.
constexpr ACCESS_MASK kFolderAccess =
    FILE_LIST_DIRECTORY | FILE_READ_EA | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// Opens the folder named Path, creating it when missing, and closes it at once. Sharing all three ways lets
// a folder that something else holds open count as made.
NTSTATUS OpenOrCreateFolder(PCUNICODE_STRING Path) {
    return OpenFileInSystem(Path, nullptr, FILE_OPEN_IF, nullptr, nullptr, kFolderAccess,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_DIRECTORY_FILE, 0, 0, nullptr,
                            nullptr);
}

// Makes the folder Path and its missing parents below its first Start characters (the volume's root), parents
// first: each backslash after the root, and the end, closes a level.
NTSTATUS CreateFolderPath(PCUNICODE_STRING Path, USHORT Start) {
    const USHORT characters = Path->Length / sizeof(WCHAR);
    USHORT at = Start;
    while (at < characters && Path->Buffer[at] == u'\\') at++;
    NTSTATUS status = STATUS_SUCCESS;
    for (; NT_SUCCESS(status) && at <= characters; at++) {
        if (at < characters && Path->Buffer[at] != u'\\') continue;
        UNICODE_STRING level = *Path;
        level.Length = (USHORT)(at * sizeof(WCHAR));
        status = OpenOrCreateFolder(&level);
    }
    return status;
}

} // namespace

NTSTATUS CreateInitialFolders(PCUNICODE_STRING Root, PCUNICODE_STRING Folder) {
    PAGED_CODE();
    if (!Root || !Root->Length || !Root->Buffer || !Folder) return STATUS_INVALID_PARAMETER;
    if (!IsInitialFolderValid(Folder->Buffer, Folder->Length / sizeof(WCHAR))) return STATUS_OBJECT_NAME_INVALID;
    OwnedUnicodeString* path = nullptr;
    NTSTATUS status = JoinPath(Root, Folder, &path);
    if (!NT_SUCCESS(status)) return status;
    status = CreateFolderPath(&path->String, (USHORT)(Root->Length / sizeof(WCHAR)));
    FreeOwnedString(&path);
    return status;
}

namespace {

NTSTATUS CreateInitialFoldersCallback(VolumeObject*, ULONG_PTR Folder, ULONG, ULONG, PDEVICE_OBJECT,
                                      PCUNICODE_STRING NtName, PCUNICODE_STRING, LONGLONG, LONGLONG) {
    return CreateInitialFolders(NtName, reinterpret_cast<PCUNICODE_STRING>(Folder));
}

} // namespace

NTSTATUS CreatePartitionFolders(VolumeObject* Volume, PCUNICODE_STRING Folder) {
    PAGED_CODE();
    return ForEachDiskVolume(Volume, CreateInitialFoldersCallback, reinterpret_cast<ULONG_PTR>(Folder));
}
