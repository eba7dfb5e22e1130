// Long-name expansion through directory queries.
#include "LongNames.h"

#include "FileAccess.h"
#include "Paths.h"
#include "PoolTags.h"

namespace {

constexpr ULONG kDirectoryQueryBytes = 0x20060;

// Lengths are in characters, and unequal lengths fail before any character is upcased.
BOOLEAN EqualNoCase(const WCHAR* A, ULONG ACount, const WCHAR* B, ULONG BCount) {
    if (ACount != BCount) return FALSE;
    for (ULONG i = 0; i < ACount; i++) {
        if (RtlUpcaseUnicodeChar(A[i]) != RtlUpcaseUnicodeChar(B[i])) return FALSE;
    }
    return TRUE;
}

} // namespace

NTSTATUS ExpandShortNameComponent(PCUNICODE_STRING Directory, PCUNICODE_STRING Name, PDEVICE_OBJECT DeviceHint,
                                  OwnedUnicodeString** Result) {
    if (!Directory || !Name || !Result) return STATUS_INVALID_PARAMETER;
    if (!Name->Length || !Directory->Length) return STATUS_UNSUCCESSFUL;
    HANDLE directory;
    // FILE_LIST_ACCESS is what ZwQueryDirectoryFile needs on the directory handle.
    NTSTATUS status = OpenFileInSystem(Directory, DeviceHint, FILE_OPEN, nullptr, nullptr, FILE_LIST_ACCESS,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_DIRECTORY_FILE, 0,
                                       0, &directory, nullptr);
    if (!NT_SUCCESS(status)) return status;
    auto* entry = static_cast<PFILE_BOTH_DIR_INFORMATION>(
        PoolAllocateRoutine(kDirectoryQueryBytes, TAG_QUERY_BUFFER, NonPagedPoolNx));
    if (!entry) {
        ZwClose(directory);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IO_STATUS_BLOCK iosb{};
    // Name is the search pattern, and only one entry is returned. RestartScan TRUE starts the
    // search from the beginning of the directory.
    status = ZwQueryDirectoryFile(directory, nullptr, nullptr, nullptr, &iosb, entry, kDirectoryQueryBytes,
                                  FileBothDirectoryInformation, TRUE, const_cast<PUNICODE_STRING>(Name), TRUE);
    // ShortNameLength is in bytes. For example, "PROGRA~1" has 16 bytes, so 8 characters are
    // compared against Name's 8 characters, ignoring case.
    if (NT_SUCCESS(status) && entry->ShortNameLength &&
        EqualNoCase(entry->ShortName, (UCHAR)entry->ShortNameLength / sizeof(WCHAR), Name->Buffer,
                    Name->Length / sizeof(WCHAR))) {
        // FileName has no terminator, so both lengths come from FileNameLength.
        UNICODE_STRING longName{(USHORT)entry->FileNameLength, (USHORT)entry->FileNameLength, entry->FileName};
        status = DuplicateUnicodeString(Result, &longName);
    } else {
        // A failed query, an entry without a short name, or a short name that differs all give a
        // copy of Name. A failure of the query itself is therefore not returned.
        status = DuplicateUnicodeString(Result, Name);
    }
    // PoolFreeRoutine takes a PVOID*, so the typed pointer is passed through a PVOID variable.
    PVOID block = entry;
    PoolFreeRoutine(&block);
    ZwClose(directory);
    return status;
}

NTSTATUS RebuildLongPath(PCUNICODE_STRING Path, PDEVICE_OBJECT DeviceHint, OwnedUnicodeString** Result) {
    if (!Path || !Result) return STATUS_INVALID_PARAMETER;
    // A NULL buffer counts as an empty path.
    USHORT count = Path->Buffer ? Path->Length / sizeof(WCHAR) : 0;
    BOOLEAN leading = count && Path->Buffer[0] == u'\\';
    // Requiring more than one character keeps "\" alone as leading only, so it is returned as a
    // single backslash.
    BOOLEAN trailing = count > 1 && Path->Buffer[count - 1] == u'\\';
    UNICODE_STRING backslash = RTL_CONSTANT_STRING(u"\\");
    OwnedUnicodeString* built;
    // A path with no components returns this starting string unchanged.
    NTSTATUS status = DuplicateUnicodeString(&built, leading ? &backslash : nullptr);
    if (!NT_SUCCESS(status)) return status;

    UNICODE_STRING rest = *Path;
    BOOLEAN first = TRUE;
    while (NT_SUCCESS(status) && rest.Length) {
        UNICODE_STRING component, remaining;
        FsRtlDissectName(rest, &component, &remaining);
        rest = remaining;
        // An empty component is skipped, so it adds no join and no lookup.
        if (!component.Length) continue;
        OwnedUnicodeString* next = nullptr;
        if (first) {
            // The first component is joined without any lookup. For "\A\B~1" this gives "\A".
            status = JoinPath(leading ? &backslash : nullptr, &component, &next);
            first = FALSE;
        } else {
            OwnedUnicodeString* directory = nullptr;
            // For "\A\B~1" the directory is "\A\". B~1 becomes its long name when it is a short
            // name there; otherwise it is kept as given.
            status = JoinPath(&built->String, &backslash, &directory); // exactly one backslash at the end
            OwnedUnicodeString* longName = nullptr;
            if (NT_SUCCESS(status)) {
                if (!NT_SUCCESS(ExpandShortNameComponent(&directory->String, &component, DeviceHint, &longName)))
                    longName = nullptr;
                status = JoinPath(&directory->String, longName ? &longName->String : &component, &next);
            }
            FreeOwnedString(&longName);
            FreeOwnedString(&directory);
        }
        // On failure, built keeps the last good path and the loop ends; the code below frees it.
        if (NT_SUCCESS(status)) {
            FreeOwnedString(&built);
            built = next;
        }
    }
    // The ending is checked first, so a path that already ends in a backslash does not get a
    // second one.
    if (NT_SUCCESS(status) && trailing && built->String.Length &&
        built->String.Buffer[built->String.Length / sizeof(WCHAR) - 1] != u'\\') {
        OwnedUnicodeString* withSlash = nullptr;
        status = JoinPath(&built->String, nullptr, &withSlash);
        if (NT_SUCCESS(status)) {
            FreeOwnedString(&built);
            built = withSlash;
        }
    }
    if (!NT_SUCCESS(status)) {
        FreeOwnedString(&built);
        return status;
    }
    *Result = built;
    return STATUS_SUCCESS;
}
