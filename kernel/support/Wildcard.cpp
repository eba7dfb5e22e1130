// Wildcard matching. Iterative, with one backtrack point at the last '*': no recursion, so long names
// cannot exhaust the kernel stack.
#include "Wildcard.h"

#include "OwnedUnicodeString.h"

namespace {

BOOLEAN IsAnyOne(WCHAR C) { return C == u'?' || C == u'>'; }

// A NUL-terminated copy of a counted string, upper-cased on request.
NTSTATUS TerminatedCopy(PCUNICODE_STRING Source, BOOLEAN Upcase, OwnedUnicodeString** Copy) {
    NTSTATUS status = DuplicateUnicodeString(Copy, Source);
    if (!NT_SUCCESS(status) || !Upcase) return status;
    UNICODE_STRING target = (*Copy)->String;
    status = RtlUpcaseUnicodeString(&target, &(*Copy)->String, FALSE);
    if (!NT_SUCCESS(status)) FreeOwnedString(Copy);
    return status;
}

} // namespace

BOOLEAN MatchWildcardCore(PCWSTR String, PCWSTR Pattern, ULONG Reserved1, ULONG Reserved2) {
    UNREFERENCED_PARAMETER(Reserved1);
    UNREFERENCED_PARAMETER(Reserved2);
    if (!String || !Pattern) return FALSE;
    PCWSTR s = String, p = Pattern;
    PCWSTR starPattern = nullptr, starString = nullptr;
    while (*s) {
        if (*p == u'*') {
            if (p[1] == UNICODE_NULL) return TRUE; // a final '*' takes the rest at once
            starPattern = p++;
            starString = s;
            continue;
        }
        if (*p && (IsAnyOne(*p) || *p == *s)) {
            p++;
            s++;
            continue;
        }
        if (!starPattern) return FALSE;
        p = starPattern + 1; // let the last '*' take one more character
        s = ++starString;
    }
    while (*p == u'*' || IsAnyOne(*p)) p++;
    return *p == UNICODE_NULL;
}

BOOLEAN MatchWildcard(PCUNICODE_STRING String, PCUNICODE_STRING Pattern, ULONG Flags) {
    if (!String || !Pattern) return FALSE;
    if (Pattern->Length < sizeof(WCHAR) || (Pattern->Length & 1) || !Pattern->Buffer) return FALSE;
    if (String->Length && !String->Buffer) return FALSE;
    BOOLEAN upcase = (Flags & MATCH_IGNORE_CASE) != 0;
    OwnedUnicodeString* string = nullptr;
    OwnedUnicodeString* pattern = nullptr;
    BOOLEAN match = FALSE;
    if (NT_SUCCESS(TerminatedCopy(String, upcase, &string)) && NT_SUCCESS(TerminatedCopy(Pattern, upcase, &pattern))) {
        match = MatchWildcardCore(string->String.Buffer, pattern->String.Buffer, 0, 0);
    }
    FreeOwnedString(&pattern);
    FreeOwnedString(&string);
    return match;
}
