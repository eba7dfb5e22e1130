// A counted string that owns its characters: one pool block holding the UNICODE_STRING header, then the
// characters and a terminating NUL, with Buffer pointing at them.
#pragma once

#include "LibraryState.h"

struct OwnedUnicodeString {
    UNICODE_STRING String;
    // The characters follow in the same block.
};
static_assert(sizeof(OwnedUnicodeString) == 16);

// The largest byte count a UNICODE_STRING length field holds; builders refuse results beyond it with
// STATUS_NAME_TOO_LONG instead of letting the lengths wrap.
constexpr ULONG kMaximumCountedStringBytes = 0xFFFF;

// Allocates an empty string (tag "Xsu ") with room for MaximumLength bytes of characters, the terminator
// included; Length 0 and the first character NUL.
NTSTATUS AllocateOwnedString(USHORT MaximumLength, OwnedUnicodeString** String);

// The string's own characters, right behind its header.
inline PWCHAR OwnedCharacters(OwnedUnicodeString* String) { return reinterpret_cast<PWCHAR>(String + 1); }

// Frees the string and clears the caller's pointer; when a holder has replaced Buffer by a block of its own,
// that block is freed first. A NULL pointer does nothing.
VOID FreeOwnedString(OwnedUnicodeString** String);

// Copies Source (NULL for an empty string): Length as the source's, MaximumLength = Length + 2.
// STATUS_INVALID_PARAMETER for a NULL out pointer or a source with a length and no buffer.
NTSTATUS DuplicateUnicodeString(OwnedUnicodeString** String, PCUNICODE_STRING Source);
