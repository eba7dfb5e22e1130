#pragma once
// The texts the windows show for sizes, speeds and numbers, and the colour of links.
#include "LocaleSeparators.h"

#include <QColor>

#include <cstdint>
#include <string>

// Bytes in MB below 1 GiB, in GB below 1 TiB, else in TB: at most one decimal (none when it is zero), the
// locale's decimal separator, no thousands separator, a blank and the translated unit ("1.5 MB").
std::string FormatSize(uint64_t bytes, const TLocaleSeparators& separators = LocaleSeparators());
// The same for a speed, with "MB/s", "GB/s" and "TB/s".
std::string FormatSpeed(uint64_t bytesPerSecond, const TLocaleSeparators& separators = LocaleSeparators());
// `text` split at single blanks; every piece that is an unsigned 64-bit decimal number is written again with
// the locale's thousands separator (exactly, whatever its size); the pieces joined with one blank and
// trailing blanks removed.
std::string FormatNumbers(const std::string& text, const TLocaleSeparators& separators = LocaleSeparators());

// The colour of link labels: light blue on the dark theme, royal blue otherwise.
QColor LinkColor(bool darkTheme);
// For the theme shown now.
QColor LinkColor();
