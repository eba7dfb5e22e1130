/*
 * Looks up an English text in lang::Lang()'s current language and returns it as a Qt string,
 * formatting any arguments.
 */
#include "Translation.h"

QString Tr(const char* english) { return FromUtf16(lang::Lang().Translate(Utf16(QString::fromUtf8(english)))); }

QString Tr(const char* english, std::initializer_list<lang::FormatArg> args) {
    std::u16string format = lang::Lang().Translate(Utf16(QString::fromUtf8(english)));
    return FromUtf16(lang::FormatText(format, args));
}
