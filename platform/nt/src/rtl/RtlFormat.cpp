// Run-time helpers: bounded formatting into counted strings, path dissection.
#include "Kernel.h"

#include <ntstrsafe.h>

#include <cstdarg>
#include <cstring>

namespace {

// Right-justifies with pad by default. With '-' the field is left-justified and always padded with
// spaces: "7" at width 3 gives "007" with the '0' flag and "7  " with '-'. A field longer than
// width is kept whole.
void Emit(std::u16string& out, const std::u16string& field, int width, bool left, char16_t pad) {
    if (!left) {
        for (int i = (int)field.size(); i < width; i++) out += pad;
        out += field;
    } else {
        out += field;
        for (int i = (int)field.size(); i < width; i++) out += u' ';
    }
}

// Builds the digits by prepending, most significant last placed first; a value of 0 gives "0".
std::u16string Number(uint64_t value, unsigned base, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::u16string text;
    do {
        text.insert(text.begin(), (char16_t)digits[value % base]);
        value /= base;
    } while (value);
    return text;
}

} // namespace

extern "C" NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, PCWSTR Format, ...) {
    // MaximumLength must be even, so it holds whole characters, and may be non-zero only with a
    // buffer.
    if (!DestinationString || !Format || (DestinationString->MaximumLength & 1) ||
        (DestinationString->MaximumLength && !DestinationString->Buffer)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string out;
    va_list args;
    va_start(args, Format);
    for (const WCHAR* p = Format; *p; p++) {
        if (*p != u'%') {
            out += *p;
            continue;
        }
        p++;
        bool left = false;
        char16_t pad = u' ';
        // Takes the '-' and '0' flags in any order, then a decimal width. A '*' width reaches the
        // switch as an unknown conversion.
        for (;; p++) {
            if (*p == u'-')
                left = true;
            else if (*p == u'0')
                pad = u'0';
            else
                break;
        }
        int width = 0;
        while (*p >= u'0' && *p <= u'9') width = width * 10 + (*p++ - u'0');
        int size = 0; // 0 int, 1 long (32-bit here), 2 64-bit
        bool wide = false, narrow = false;
        // "l" gives 32 bits, and "ll" or "I64" gives 64. "h" only makes %c and %s read narrow
        // characters.
        for (;; p++) {
            if (*p == u'l')
                size = size ? 2 : 1, wide = true;
            else if (*p == u'h')
                narrow = true;
            else if (*p == u'w')
                wide = true;
            else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4')
                size = 2, p += 2;
            else
                break;
        }
        // A format that ends inside a conversion stops there, and that conversion emits nothing.
        if (*p == 0) break;
        std::u16string field;
        switch (*p) {
        case u'%': field = u"%"; break;
        case u'c':
        case u'C':
            field =
                std::u16string(1, narrow ? (char16_t)(unsigned char)va_arg(args, int) : (char16_t)va_arg(args, int));
            break;
        case u'd':
        case u'i': {
            int64_t v = size == 2 ? va_arg(args, int64_t) : va_arg(args, int32_t);
            // -(v + 1) + 1 takes the magnitude without overflow at the most negative 64-bit value:
            // -5 gives 4 + 1 = 5, written as "-5".
            field = v < 0 ? u"-" + Number((uint64_t)(-(v + 1)) + 1, 10, false) : Number((uint64_t)v, 10, false);
            break;
        }
        case u'u':
        case u'x':
        case u'X': {
            uint64_t v = size == 2 ? va_arg(args, uint64_t) : va_arg(args, uint32_t);
            field = Number(v, *p == u'u' ? 10 : 16, *p == u'X');
            break;
        }
        case u'p':
            // Pointers print in uppercase hex, padded by default to 16 digits with zeros.
            field = Number((uint64_t)va_arg(args, void*), 16, true);
            if (!width) width = 16, pad = u'0';
            break;
        case u's':
        case u'S':
            if (narrow) {
                const char* s = va_arg(args, const char*);
                for (; s && *s; s++) field += (char16_t)(unsigned char)*s;
            } else {
                const WCHAR* s = va_arg(args, const WCHAR*);
                for (; s && *s; s++) field += *s;
            }
            break;
        case u'Z': {
            PCUNICODE_STRING s = va_arg(args, PCUNICODE_STRING);
            if (s && s->Buffer) field.assign(s->Buffer, s->Length / sizeof(WCHAR));
            break;
        }
        // An unknown conversion fails the whole call, and Destination is left untouched.
        default: va_end(args); return STATUS_INVALID_PARAMETER;
        }
        (void)wide;
        Emit(out, field, width, left, pad);
    }
    va_end(args);
    // The whole text is built first, then cut to whole characters of room. A MaximumLength of 10
    // holds 5, so a 7-character result keeps 5 with no terminator, sets Length to 10 and returns
    // STATUS_BUFFER_OVERFLOW.
    size_t room = DestinationString->MaximumLength / sizeof(WCHAR);
    size_t count = out.size() < room ? out.size() : room;
    if (count) std::memcpy(DestinationString->Buffer, out.data(), count * sizeof(WCHAR));
    if (count < room) DestinationString->Buffer[count] = 0;
    DestinationString->Length = (USHORT)(count * sizeof(WCHAR));
    return count < out.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// For \A\B\C, one leading separator is skipped: FirstName is A and RemainingName is B\C, both
// views into Path. For A alone, RemainingName is empty with a null Buffer.
extern "C" VOID FsRtlDissectName(UNICODE_STRING Path, PUNICODE_STRING FirstName, PUNICODE_STRING RemainingName) {
    USHORT count = Path.Buffer ? Path.Length / sizeof(WCHAR) : 0;
    USHORT i = 0;
    if (i < count && Path.Buffer[i] == u'\\') i++; // one leading separator
    USHORT start = i;
    while (i < count && Path.Buffer[i] != u'\\') i++;
    FirstName->Buffer = count ? Path.Buffer + start : nullptr;
    FirstName->Length = FirstName->MaximumLength = (USHORT)((i - start) * sizeof(WCHAR));
    if (i < count) i++; // the separator between the two
    RemainingName->Buffer = i < count ? Path.Buffer + i : nullptr;
    RemainingName->Length = RemainingName->MaximumLength = (USHORT)((count - i) * sizeof(WCHAR));
}
