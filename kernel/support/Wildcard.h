// Wildcard matching of names: '*' any run of characters (none included), '?' and '>' one character.
#pragma once

#include "LibraryState.h"

constexpr ULONG MATCH_IGNORE_CASE = 0x1;

// Whole-string match of two NUL-terminated arrays. At the end of the string the rest of the pattern matches
// only when it holds nothing but '*', '?' and '>' (so "?" matches an empty string). The two further
// arguments are unused (0).
BOOLEAN MatchWildcardCore(PCWSTR String, PCWSTR Pattern, ULONG Reserved1, ULONG Reserved2);

// FALSE for a NULL argument or a pattern shorter than 2 bytes or of odd length. Both strings are copied
// into NUL-terminated blocks first (upper-cased with MATCH_IGNORE_CASE), so counted strings without a
// terminator are never read past their length; FALSE when the copies cannot be made.
BOOLEAN MatchWildcard(PCUNICODE_STRING String, PCUNICODE_STRING Pattern, ULONG Flags);
