// Counted strings with their characters in the same pool block.
#include "OwnedUnicodeString.h"

#include "PoolTags.h"

NTSTATUS AllocateOwnedString(USHORT MaximumLength, OwnedUnicodeString** String) {
    // At least 2 bytes are required, room for the terminator.
    if (!String || MaximumLength < sizeof(WCHAR)) return STATUS_INVALID_PARAMETER;
    *String = nullptr;
    auto* string = static_cast<OwnedUnicodeString*>(
        PoolAllocateRoutine(sizeof(OwnedUnicodeString) + MaximumLength, TAG_OWNED_STRING, NonPagedPoolNx));
    if (!string) return STATUS_INSUFFICIENT_RESOURCES;
    string->String.Length = 0;
    string->String.MaximumLength = MaximumLength;
    string->String.Buffer = OwnedCharacters(string);
    // The string starts empty and NUL-terminated, so it can be used as soon as it is returned.
    string->String.Buffer[0] = UNICODE_NULL;
    *String = string;
    return STATUS_SUCCESS;
}

VOID FreeOwnedString(OwnedUnicodeString** String) {
    if (!String || !*String) return;
    OwnedUnicodeString* string = *String;
    // A Buffer that points anywhere other than the built-in characters belongs to a separate block
    // and is freed first.
    if (string->String.Buffer && string->String.Buffer != OwnedCharacters(string)) {
        PVOID separate = string->String.Buffer;
        PoolFreeRoutine(&separate);
        string->String.Buffer = nullptr;
    }
    PoolFreeRoutine(reinterpret_cast<PVOID*>(String));
}

NTSTATUS DuplicateUnicodeString(OwnedUnicodeString** String, PCUNICODE_STRING Source) {
    if (!String) return STATUS_INVALID_PARAMETER;
    if (Source && Source->Length && !Source->Buffer) return STATUS_INVALID_PARAMETER;
    // A NULL source, or one without a buffer, is copied as an empty string.
    USHORT length = (Source && Source->Buffer) ? Source->Length : 0;
    // The terminator must fit a USHORT: for example, a 0xFFFE-byte source needs 0x10000 bytes and
    // is refused.
    if ((ULONG)length + sizeof(WCHAR) > kMaximumCountedStringBytes) return STATUS_NAME_TOO_LONG;
    OwnedUnicodeString* copy;
    NTSTATUS status = AllocateOwnedString((USHORT)(length + sizeof(WCHAR)), &copy);
    if (!NT_SUCCESS(status)) return status;
    if (length) RtlCopyMemory(copy->String.Buffer, Source->Buffer, length);
    copy->String.Length = length;
    // The terminator sits right behind the copied bytes, also for an odd length.
    RtlZeroMemory(reinterpret_cast<PUCHAR>(copy->String.Buffer) + length, sizeof(WCHAR));
    *String = copy;
    return STATUS_SUCCESS;
}
