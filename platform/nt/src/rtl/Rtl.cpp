// Run-time library routines: memory comparison, counted strings, the library's random generators.
#include <wdm.h>

#include <nt/nls.h>

#include <atomic>
#include <cstring>

// Counts the leading bytes on which both blocks agree, so the result equals Length only when they
// match throughout; "abcd" against "abxd" gives 2.
extern "C" SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
    auto* a = static_cast<const UCHAR*>(Source1);
    auto* b = static_cast<const UCHAR*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i]) i++;
    return i;
}

// Makes Destination a view of Source with no copy: Length leaves out the terminator and
// MaximumLength counts it, so u"ab" gives 4 and 6. A null Source gives an empty string with a null
// Buffer.
extern "C" VOID RtlInitUnicodeString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (!Source) {
        Destination->Length = Destination->MaximumLength = 0;
        Destination->Buffer = nullptr;
        return;
    }
    size_t n = 0;
    while (Source[n]) n++;
    // An over-long string is cut, not refused, to the most characters whose bytes plus the
    // terminator's still fit UNICODE_STRING_MAX_BYTES.
    if (n * sizeof(WCHAR) > UNICODE_STRING_MAX_BYTES - sizeof(WCHAR))
        n = (UNICODE_STRING_MAX_BYTES - sizeof(WCHAR)) / sizeof(WCHAR);
    Destination->Length = (USHORT)(n * sizeof(WCHAR));
    Destination->MaximumLength = (USHORT)(Destination->Length + sizeof(WCHAR));
    Destination->Buffer = (PWSTR)Source;
}

extern "C" NTSTATUS RtlInitUnicodeStringEx(PUNICODE_STRING Destination, PCWSTR Source) {
    if (Source) {
        size_t n = 0;
        while (Source[n]) n++;
        // Here an over-long string is refused with STATUS_NAME_TOO_LONG and Destination is left
        // unchanged.
        if (n * sizeof(WCHAR) > UNICODE_STRING_MAX_BYTES - sizeof(WCHAR)) return STATUS_NAME_TOO_LONG;
    }
    RtlInitUnicodeString(Destination, Source);
    return STATUS_SUCCESS;
}

extern "C" VOID RtlInitAnsiString(PANSI_STRING Destination, PCSTR Source) {
    size_t n = Source ? std::strlen(Source) : 0;
    // 65534 leaves room for the terminator in the USHORT MaximumLength. A null Source gives both
    // lengths 0.
    if (n > 65534) n = 65534;
    Destination->Length = (USHORT)n;
    Destination->MaximumLength = Source ? (USHORT)(n + 1) : 0;
    Destination->Buffer = (PCHAR)Source;
}

extern "C" VOID RtlInitString(PSTRING Destination, PCSTR Source) { RtlInitAnsiString(Destination, Source); }

extern "C" VOID RtlCopyUnicodeString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    if (!Source || !Source->Buffer) {
        Destination->Length = 0;
        return;
    }
    // Copies only what the destination holds. A 10-byte source into a MaximumLength of 8 keeps 8
    // bytes and no terminator; into 12 it keeps 10 and puts a terminator at character 5. A missing
    // source only sets Length to 0.
    USHORT n = Source->Length < Destination->MaximumLength ? Source->Length : Destination->MaximumLength;
    std::memmove(Destination->Buffer, Source->Buffer, n);
    Destination->Length = n;
    if (n + sizeof(WCHAR) <= Destination->MaximumLength) Destination->Buffer[n / sizeof(WCHAR)] = 0;
}

extern "C" NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    if (!Source->Length) return STATUS_SUCCESS;
    // All or nothing: the sum is taken in ULONG so two lengths near 65535 cannot wrap and pass,
    // and a refusal leaves Destination unchanged. A terminator follows only when room for one
    // remains.
    if ((ULONG)Destination->Length + Source->Length > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    std::memmove((PCHAR)Destination->Buffer + Destination->Length, Source->Buffer, Source->Length);
    Destination->Length += Source->Length;
    if ((ULONG)Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength) {
        Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
    }
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (!Source) return STATUS_SUCCESS;
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, Source);
    return RtlAppendUnicodeStringToString(Destination, &s);
}

// Upper case for the Basic Latin, Latin-1 and Latin Extended-A, Greek and Cyrillic ranges, as the
// system's up-case table maps them.
extern "C" WCHAR RtlUpcaseUnicodeChar(WCHAR c) {
    if (c >= u'a' && c <= u'z') return (WCHAR)(c - 32);
    if (c < 0x80) return c;
    // Latin-1 small letters sit 32 above their capitals; 0xF7, the division sign, has no capital.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return (WCHAR)(c - 32);
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F) {
        // In these two runs the capital is odd and the small letter the next even code point, so
        // 0x13A becomes 0x139. In the rest of the block the capital is even, so 0x101 becomes
        // 0x100.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : (WCHAR)(c - 1);
        if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        return (c & 1) ? (WCHAR)(c - 1) : c;
    }
    // Greek small letters sit 32 above their capitals, except final sigma 0x3C2, which stays as it
    // is.
    if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return (WCHAR)(c - 32);
    if (c >= 0x430 && c <= 0x44F) return (WCHAR)(c - 32);
    // These Cyrillic small letters map 80 down, onto 0x400–0x40F.
    if (c >= 0x450 && c <= 0x45F) return (WCHAR)(c - 80);
    if (c >= 0xFF41 && c <= 0xFF5A) return (WCHAR)(c - 32);
    return c;
}

// Maps only ASCII capitals, Latin-1 capitals other than 0xD7, and Cyrillic 0x410–0x42F. Greek and
// every other character come back unchanged, so this is not the inverse of RtlUpcaseUnicodeChar.
extern "C" WCHAR RtlDowncaseUnicodeChar(WCHAR c) {
    if (c >= u'A' && c <= u'Z') return (WCHAR)(c + 32);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return (WCHAR)(c + 32);
    if (c >= 0x410 && c <= 0x42F) return (WCHAR)(c + 32);
    return c;
}

// Returns the difference of the first pair of code units that differ, both upcased first when
// CaseInSensitive. Failing that, it returns the difference of the character counts: "ab" against
// "abc" gives -1, and "b" against "a" gives 1.
extern "C" LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    size_t n1 = String1->Length / sizeof(WCHAR), n2 = String2->Length / sizeof(WCHAR);
    size_t n = n1 < n2 ? n1 : n2;
    for (size_t i = 0; i < n; i++) {
        WCHAR a = String1->Buffer[i], b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = RtlUpcaseUnicodeChar(a);
            b = RtlUpcaseUnicodeChar(b);
        }
        if (a != b) return (LONG)a - (LONG)b;
    }
    return (LONG)n1 - (LONG)n2;
}

extern "C" BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    if (String1->Length != String2->Length) return FALSE;
    return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

extern "C" BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    if (String1->Length > String2->Length) return FALSE;
    // A view of String2 cut to String1's length, so only that prefix is compared; an empty String1
    // is a prefix of any string.
    UNICODE_STRING head{String1->Length, String1->Length, String2->Buffer};
    return RtlCompareUnicodeString(String1, &head, CaseInSensitive) == 0;
}

extern "C" NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING Destination, PCUNICODE_STRING Source, BOOLEAN Allocate) {
    // With Allocate, the buffer comes from paged pool, at least 2 bytes so an empty source still
    // gets one, and RtlFreeUnicodeString releases it. Without Allocate, Destination must already
    // hold Source->Length bytes. No terminator is written.
    if (Allocate) {
        Destination->Buffer =
            (PWSTR)ExAllocatePoolWithTag(PagedPool, Source->Length ? Source->Length : 2, 0x72747355 /* "Ustr" */);
        if (!Destination->Buffer) return STATUS_NO_MEMORY;
        Destination->MaximumLength = Source->Length;
    } else if (Source->Length > Destination->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < Source->Length / sizeof(WCHAR); i++)
        Destination->Buffer[i] = RtlUpcaseUnicodeChar(Source->Buffer[i]);
    Destination->Length = Source->Length;
    return STATUS_SUCCESS;
}

extern "C" VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    // The string is emptied after the release, so a second free does nothing more. Views made by
    // RtlInitUnicodeString must not come here.
    if (UnicodeString->Buffer) ExFreePoolWithTag(UnicodeString->Buffer, 0);
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

extern "C" VOID RtlFreeAnsiString(PANSI_STRING AnsiString) {
    if (AnsiString->Buffer) ExFreePoolWithTag(AnsiString->Buffer, 0);
    AnsiString->Buffer = nullptr;
    AnsiString->Length = AnsiString->MaximumLength = 0;
}

extern "C" NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING Destination, PCANSI_STRING Source, BOOLEAN Allocate) {
    // One wide character per byte, through nls::AnsiToUnicode. A 3-byte source needs 6 bytes, and
    // Allocate adds 2 for a terminator at character 3.
    ULONG bytes = (ULONG)Source->Length * sizeof(WCHAR);
    if (bytes > UNICODE_STRING_MAX_BYTES) return STATUS_INVALID_PARAMETER_2;
    if (Allocate) {
        Destination->Buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), 0x72747355);
        if (!Destination->Buffer) return STATUS_NO_MEMORY;
        Destination->MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
    } else if (bytes > Destination->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (USHORT i = 0; i < Source->Length; i++) Destination->Buffer[i] = nls::AnsiToUnicode((UCHAR)Source->Buffer[i]);
    Destination->Length = (USHORT)bytes;
    if (bytes + sizeof(WCHAR) <= Destination->MaximumLength) Destination->Buffer[Source->Length] = 0;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING Destination, PCUNICODE_STRING Source, BOOLEAN Allocate) {
    // One byte per character, with an odd trailing byte dropped; Allocate adds one byte for the
    // terminator.
    USHORT n = (USHORT)(Source->Length / sizeof(WCHAR));
    if (Allocate) {
        Destination->Buffer = (PCHAR)ExAllocatePoolWithTag(PagedPool, n + 1u, 0x72747341 /* "Astr" */);
        if (!Destination->Buffer) return STATUS_NO_MEMORY;
        Destination->MaximumLength = (USHORT)(n + 1);
    } else if (n > Destination->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (USHORT i = 0; i < n; i++) {
        // The byte starts as '?', so a character that nls::UnicodeToAnsi leaves unset comes out as
        // '?'.
        UCHAR byte = '?';
        nls::UnicodeToAnsi(Source->Buffer[i], &byte);
        Destination->Buffer[i] = (CHAR)byte;
    }
    Destination->Length = n;
    if (n < Destination->MaximumLength) Destination->Buffer[n] = 0;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
    if (Base == 0) Base = 10;
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
    // 33 holds the 32 binary digits of a ULONG. Digits are produced least significant first and
    // reversed on copy: 255 in base 16 gives "FF", Length 4, with a terminator if MaximumLength is
    // 6 or more. A buffer too small for the digits gets nothing.
    WCHAR digits[33];
    int n = 0;
    do {
        ULONG d = Value % Base;
        digits[n++] = (WCHAR)(d < 10 ? u'0' + d : u'A' + d - 10);
        Value /= Base;
    } while (Value);
    if ((ULONG)n * sizeof(WCHAR) > String->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    for (int i = 0; i < n; i++) String->Buffer[i] = digits[n - 1 - i];
    String->Length = (USHORT)(n * sizeof(WCHAR));
    if ((ULONG)String->Length + sizeof(WCHAR) <= String->MaximumLength) String->Buffer[n] = 0;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
    // Skips leading spaces and one sign; with Base 0, a lowercase "0x", "0o" or "0b" prefix picks
    // the base. Parsing stops silently at the first non-digit, values wrap modulo 2^32, and a
    // string with no digits yields 0. For example, "  -0x1A" gives 26, stored as 0xFFFFFFE6.
    size_t n = String->Length / sizeof(WCHAR), i = 0;
    while (i < n && String->Buffer[i] == u' ') i++;
    bool negative = false;
    if (i < n && (String->Buffer[i] == u'-' || String->Buffer[i] == u'+')) negative = String->Buffer[i++] == u'-';
    if (Base == 0) {
        Base = 10;
        if (i + 1 < n && String->Buffer[i] == u'0') {
            WCHAR p = String->Buffer[i + 1];
            if (p == u'x')
                Base = 16, i += 2;
            else if (p == u'o')
                Base = 8, i += 2;
            else if (p == u'b')
                Base = 2, i += 2;
        }
    } else if (Base != 2 && Base != 8 && Base != 10 && Base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG result = 0;
    for (; i < n; i++) {
        WCHAR c = String->Buffer[i];
        ULONG d;
        if (c >= u'0' && c <= u'9')
            d = c - u'0';
        else if (c >= u'a' && c <= u'f')
            d = c - u'a' + 10;
        else if (c >= u'A' && c <= u'F')
            d = c - u'A' + 10;
        else
            break;
        if (d >= Base) break;
        result = result * Base + d;
    }
    *Value = negative ? (ULONG)(-(LONG)result) : result;
    return STATUS_SUCCESS;
}

// The run-time library's generator: a Lehmer step modulo 2^31-1 shuffled through a small table.
namespace {
constexpr ULONG kMultiplier = 0x7FFFFFED;
constexpr ULONG kIncrement = 0x7FFFFFC3;
constexpr ULONG kModulus = 0x7FFFFFFF;
// Computes one step in 64 bits so the product cannot overflow. *Seed takes the result, which lies
// between 0 and kModulus - 1.
ULONG UniformMacro(PULONG Seed) {
    *Seed = (ULONG)(((ULONGLONG)*Seed * kMultiplier + kIncrement) % kModulus);
    return *Seed;
}
// Shared by every caller of RtlRandomEx and filled once, on its first call, from a fixed seed.
// These three values change only under that function's spin lock.
ULONG g_Vector[128];
ULONG g_Auxiliary;
bool g_VectorReady = false;
} // namespace

extern "C" ULONG RtlRandom(PULONG Seed) { return UniformMacro(Seed); }

extern "C" ULONG RtlRandomEx(PULONG Seed) {
    // The shuffle table is shared, as in the system library; tests only rely on the result range.
    static std::atomic_flag lock = ATOMIC_FLAG_INIT;
    // Every caller busy-waits until the flag clears, which also keeps the fill below to a single
    // run.
    while (lock.test_and_set(std::memory_order_acquire)) {}
    if (!g_VectorReady) {
        ULONG s = 0x12345678;
        for (auto& v : g_Vector) v = UniformMacro(&s);
        g_Auxiliary = UniformMacro(&s);
        g_VectorReady = true;
    }
    // The low 7 bits of the last returned value pick a slot. That slot's stored value is returned
    // and replaced by the caller's new step, so each call returns a value stored earlier, not its
    // own step.
    ULONG index = g_Auxiliary & 127;
    g_Auxiliary = g_Vector[index];
    ULONG result = UniformMacro(Seed);
    g_Vector[index] = result;
    lock.clear(std::memory_order_release);
    return g_Auxiliary % kModulus;
}
