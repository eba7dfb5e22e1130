// Path joining and the canonical form of the driver's image path.
#include "Paths.h"

#include "DevicePaths.h"
#include "FileAccess.h"
#include "TaggedReference.h"

namespace {

constexpr WCHAR kBackslash = u'\\';

// NULL strings and strings without a buffer count as 0 characters; an odd byte length drops its
// last byte.
USHORT CharacterCount(PCUNICODE_STRING String) {
    return (String && String->Buffer) ? (USHORT)(String->Length / sizeof(WCHAR)) : 0;
}

// Appends characters to a string built with enough room (the builders size it first).
void Append(OwnedUnicodeString* String, const WCHAR* Characters, USHORT Count) {
    // No bounds check is made here; each builder sizes the string before appending.
    RtlCopyMemory(reinterpret_cast<PUCHAR>(String->String.Buffer) + String->String.Length, Characters,
                  Count * sizeof(WCHAR));
    String->String.Length = (USHORT)(String->String.Length + Count * sizeof(WCHAR));
}

void Terminate(OwnedUnicodeString* String) {
    String->String.Buffer[String->String.Length / sizeof(WCHAR)] = UNICODE_NULL;
}

// Concatenates the parts (NULL ones skipped) into a new string with MaximumLength = their lengths + 2.
NTSTATUS Concatenate(const PCUNICODE_STRING* Parts, ULONG Count, OwnedUnicodeString** Result) {
    ULONG bytes = 0;
    for (ULONG i = 0; i < Count; i++) bytes += CharacterCount(Parts[i]) * sizeof(WCHAR);
    // The lengths are summed in a ULONG and checked against the USHORT limit before any
    // allocation.
    if (bytes + sizeof(WCHAR) > kMaximumCountedStringBytes) return STATUS_NAME_TOO_LONG;
    OwnedUnicodeString* string;
    NTSTATUS status = AllocateOwnedString((USHORT)(bytes + sizeof(WCHAR)), &string);
    if (!NT_SUCCESS(status)) return status;
    for (ULONG i = 0; i < Count; i++) {
        if (CharacterCount(Parts[i])) Append(string, Parts[i]->Buffer, CharacterCount(Parts[i]));
    }
    Terminate(string);
    *Result = string;
    return STATUS_SUCCESS;
}

BOOLEAN IsLetter(WCHAR C) { return (C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z'); }

// The comparison is character by character after upcasing both sides; a longer String can still
// match.
BOOLEAN StartsWithIgnoringCase(PCUNICODE_STRING String, PCUNICODE_STRING Prefix) {
    USHORT count = CharacterCount(Prefix);
    if (CharacterCount(String) < count) return FALSE;
    for (USHORT i = 0; i < count; i++) {
        if (RtlUpcaseUnicodeChar(String->Buffer[i]) != RtlUpcaseUnicodeChar(Prefix->Buffer[i])) return FALSE;
    }
    return TRUE;
}

// The first Bytes bytes of a string (the whole string when it is shorter).
UNICODE_STRING Prefix(PCUNICODE_STRING String, USHORT Bytes) {
    // The result shares the source's buffer and no characters are copied.
    UNICODE_STRING prefix = *String;
    if (prefix.Length > Bytes) prefix.Length = Bytes;
    prefix.MaximumLength = prefix.Length;
    return prefix;
}

// An absolute path: the long-name device path of the file it opens; one that does not open is taken as
// relative to the system volume.
NTSTATUS CanonicalizeAbsolutePath(PCUNICODE_STRING Path, OwnedUnicodeString** Result) {
    HANDLE handle;
    // A path that opens is turned into a file object and then into a device path built from that
    // file.
    NTSTATUS status = OpenFileInSystem(Path, nullptr, FILE_OPEN, nullptr, nullptr,
                                       SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_READ_EA | FILE_READ_DATA,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, 0, 0, 0, &handle, nullptr);
    if (NT_SUCCESS(status)) {
        PVOID file = nullptr;
        status = ReferenceObjectByHandleTagged(handle, 0, *IoFileObjectType, KernelMode, &file, nullptr);
        ZwClose(handle);
        if (!NT_SUCCESS(status)) return status;
        status = BuildFileDevicePath(static_cast<PFILE_OBJECT>(file), nullptr, 20, Result);
        DereferenceObjectTagged(file);
        return status;
    }
    // A path that fails to open is joined under the system volume name and then tried again.
    if (!SystemVolumeName) return STATUS_REINITIALIZATION_NEEDED;
    OwnedUnicodeString* joined;
    status = JoinPath(&SystemVolumeName->String, Path, &joined);
    if (!NT_SUCCESS(status)) return status;
    status = OpenFileInSystem(&joined->String, nullptr, FILE_OPEN, nullptr, nullptr, SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, 0, 0, 0, &handle, nullptr);
    if (NT_SUCCESS(status)) ZwClose(handle);
    // Only the two not-found statuses fail here; any other open failure still returns the joined
    // path.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND) {
        FreeOwnedString(&joined);
        return status;
    }
    *Result = joined;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS JoinPath(PCUNICODE_STRING First, PCUNICODE_STRING Second, OwnedUnicodeString** Result) {
    if (!Result) return STATUS_INVALID_PARAMETER;
    if ((First && First->Length && !First->Buffer) || (Second && Second->Length && !Second->Buffer)) {
        return STATUS_INVALID_PARAMETER;
    }
    USHORT firstCount = CharacterCount(First);
    USHORT secondCount = CharacterCount(Second);
    // The extra 6 bytes cover the separator and the terminator, with one character to spare.
    ULONG maximum = (firstCount + secondCount) * sizeof(WCHAR) + 6;
    if (maximum > kMaximumCountedStringBytes) return STATUS_NAME_TOO_LONG;
    OwnedUnicodeString* path;
    NTSTATUS status = AllocateOwnedString((USHORT)maximum, &path);
    if (!NT_SUCCESS(status)) return status;

    // Leading backslashes of Second and trailing ones of First are dropped, so exactly one
    // separator joins the parts. For example, "\A\" and "\\b" give "\A\b".
    USHORT secondStart = 0;
    while (secondStart < secondCount && Second->Buffer[secondStart] == kBackslash) secondStart++;
    if (firstCount) {
        USHORT firstEnd = firstCount;
        while (firstEnd > 0 && First->Buffer[firstEnd - 1] == kBackslash) firstEnd--;
        Append(path, First->Buffer, firstEnd);
        Append(path, &kBackslash, 1);
    } else if (secondStart > 0) {
        // When First is empty, a run of leading backslashes in Second is kept as a single
        // backslash.
        Append(path, &kBackslash, 1); // a leading run of the second part alone keeps one backslash
    }
    if (secondStart < secondCount) Append(path, Second->Buffer + secondStart, (USHORT)(secondCount - secondStart));
    Terminate(path);
    *Result = path;
    return STATUS_SUCCESS;
}

BOOLEAN IsDriveLetterLinkName(PCUNICODE_STRING String) {
    if (!String || !String->Buffer) return FALSE;
    const WCHAR* c = String->Buffer;
    if (String->Length == 12) {
        return c[0] == u'\\' && c[1] == u'?' && c[2] == u'?' && c[3] == u'\\' && IsLetter(c[4]) && c[5] == u':';
    }
    if (String->Length == 28) {
        UNICODE_STRING dosDevices = RTL_CONSTANT_STRING(u"\\DosDevices\\");
        return StartsWithIgnoringCase(String, &dosDevices) && IsLetter(c[12]) && c[13] == u':';
    }
    return FALSE;
}

NTSTATUS CanonicalizeImagePath(PCUNICODE_STRING Path, OwnedUnicodeString** Result) {
    if (!Path || !Result || !Path->Buffer || Path->Length < 2) return STATUS_INVALID_PARAMETER;
    *Result = nullptr;
    // Both prefixes are cut to those lengths, so a longer path is tested by its start alone.
    UNICODE_STRING dosDevicesForm = Prefix(Path, 28);
    UNICODE_STRING linkForm = Prefix(Path, 12);
    if (IsDriveLetterLinkName(&dosDevicesForm) || IsDriveLetterLinkName(&linkForm)) {
        return ResolveDosPath(Path, FALSE, Result);
    }

    UNICODE_STRING systemRoot = RTL_CONSTANT_STRING(u"\\SystemRoot");
    // A \SystemRoot prefix is replaced by SystemRootPath, and the rest of the path is kept from
    // the character right after it.
    if (StartsWithIgnoringCase(Path, &systemRoot)) {
        if (!SystemRootPath) return STATUS_REINITIALIZATION_NEEDED;
        UNICODE_STRING rest = *Path;
        rest.Buffer += CharacterCount(&systemRoot);
        rest.Length = (USHORT)(rest.Length - systemRoot.Length);
        rest.MaximumLength = rest.Length;
        const PCUNICODE_STRING parts[] = {&SystemRootPath->String, &rest};
        return Concatenate(parts, ARRAYSIZE(parts), Result);
    }

    USHORT count = CharacterCount(Path);
    // A path with a leading backslash is absolute and goes through the open-and-resolve route.
    if (Path->Buffer[0] == kBackslash) return CanonicalizeAbsolutePath(Path, Result);

    BOOLEAN hasBackslash = FALSE;
    BOOLEAN hasDot = FALSE;
    for (USHORT i = 0; i < count; i++) {
        if (Path->Buffer[i] == kBackslash) hasBackslash = TRUE;
        if (Path->Buffer[i] == u'.') hasDot = TRUE;
    }
    if (!SystemRootPath) return STATUS_REINITIALIZATION_NEEDED;
    // A relative path containing a backslash is joined under the system root.
    if (hasBackslash) return JoinPath(&SystemRootPath->String, Path, Result);

    UNICODE_STRING drivers = RTL_CONSTANT_STRING(u"\\System32\\Drivers\\");
    UNICODE_STRING extension = RTL_CONSTANT_STRING(u".sys");
    // A bare name becomes a driver path, with ".sys" added unless it has a dot. For example, "foo"
    // becomes SystemRootPath + "\System32\Drivers\foo.sys".
    const PCUNICODE_STRING parts[] = {&SystemRootPath->String, &drivers, Path, hasDot ? nullptr : &extension};
    return Concatenate(parts, ARRAYSIZE(parts), Result);
}
