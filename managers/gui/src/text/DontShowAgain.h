#pragma once
// Where the shell remembers the message boxes a user asked not to see again: under the machine user's
// "Software\Microsoft\Windows\CurrentVersion\Explorer\DontShowMeThisDialogAgain", one value per text, named
// by the SHA-1 digest of the text's UTF-8 bytes in 40 lower-case hexadecimal digits.
#include <cstdint>
#include <optional>
#include <string>

// The value name of `text`.
std::string DontShowAgainKey(const std::string& text);

// The answer remembered for `text` (IDOK, IDYES, IDNO, ...), none when the box is still shown.
std::optional<uint32_t> RememberedAnswer(const std::string& text);
// Remembers `answer` for `text`; a failing registry leaves the box shown next time.
void RememberAnswer(const std::string& text, uint32_t answer);
