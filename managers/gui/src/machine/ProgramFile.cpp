/*
 * Returns the running program's full path as UTF-8, retrying with a doubled buffer while
 * GetModuleFileNameW fills it completely, since that means the name was cut off.
 */
#include "ProgramFile.h"

#include "core/Utf8Text.h"

#include <windows.h>

std::string ProgramFileName() {
    std::u16string buffer(MAX_PATH, u'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (length == 0) return {};
        if (length < buffer.size()) {
            buffer.resize(length);
            return lang::Utf16ToUtf8(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}
