// The text helpers the managers share: UTF-8 and UTF-16, trimming and ASCII case, the hexadecimal field
// of the error texts, and the system's message texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// UTF-8 to UTF-16 and back. Every byte of an ill-formed sequence (an overlong form, a surrogate, a value
// above U+10FFFF, a stray or missing continuation byte) becomes U+FFFD, and so does an unpaired surrogate.
std::u16string Utf8ToUtf16(const std::string& text);
std::string Utf16ToUtf8(const std::u16string& text);
// UTF-8 to the system's ANSI code page (the 8-bit texts of the control library) and back; a character the
// code page lacks becomes '?'.
std::string Utf8ToAnsi(const std::string& text);
std::string AnsiToUtf8(const std::string& text);

// The text without its leading and trailing blanks and control characters (all characters up to ' ').
std::string Trim(const std::string& text);
char UpperAscii(char c);
std::string UpperAscii(const std::string& text);
// Equal without regard to ASCII case.
bool SameText(const std::string& a, const std::string& b);

// The value in upper-case hexadecimal, right-aligned in at least 8 characters ("%8X").
std::string HexField8(uint32_t value);

// A system text with its inserts filled: "%1" to "%99" (with or without a "!format!") by their number, the
// printf-like "%hs", "%ws" and "%s" of ntdll's texts in order, "%%" as "%". Empty when an insert has no value:
// a text with a hole in it says nothing the user could act on.
std::string FillSystemInserts(const std::string& text, const std::vector<std::string>& values);
// The system's text for a Win32 error code, its trailing line break and blanks removed; empty when the
// system has none or when it has inserts (there are no values for them).
std::string SystemErrorMessage(uint32_t code);
// ntdll's text for an NTSTATUS as the system gives it (with its trailing line break), its inserts filled with
// the values; empty when there is none or when an insert has no value.
std::string NtStatusMessage(uint32_t status, const std::vector<std::string>& values = {});
