#pragma once
// The program's texts through the translation engine: the English text is the key, the translation is
// formatted with the arguments (only %s, %d and %u) and comes back as a Qt string.
#include "core/Lang.h"
#include "core/TextFormat.h"

#include <QString>

#include <initializer_list>
#include <string>

inline std::u16string Utf16(const QString& text) { return text.toStdU16String(); }
inline QString FromUtf16(const std::u16string& text) { return QString::fromStdU16String(text); }

// The translation of an English text.
QString Tr(const char* english);
// The translation formatted with the arguments.
QString Tr(const char* english, std::initializer_list<lang::FormatArg> args);
